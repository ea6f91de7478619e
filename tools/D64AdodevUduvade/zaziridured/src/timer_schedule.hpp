#pragma once
// The timer thread's set of armed timers. It keeps its own copy of each
// timer's expiry, interval and message, so the game rewriting a record while
// the timer is armed cannot disturb the order or make a timer fire twice.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "zaziridured/rdram.hpp"

namespace zaziridured {

struct ArmedTimer {
    PTR timer = 0;
    uint64_t expiry = 0;
    uint64_t interval = 0;
    PTR mq = 0;
    uint32_t msg = 0;
};

// What the timer thread does next: fire a timer that is due, or wait for an
// action at most `wait` (whole milliseconds, rounded up, so that the timer is
// due when the wait ends); without `wait` no timer is armed and the wait has
// no limit.
struct TimerStep {
    std::optional<ArmedTimer> fired;
    std::optional<std::chrono::milliseconds> wait;
};

inline constexpr uint64_t ticks_per_millisecond = 46875;
// Longer waits are cut here and simply taken again.
inline constexpr std::chrono::milliseconds longest_timer_wait = std::chrono::hours(1);

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

class TimerSchedule {
public:
    // Arms the timer; a timer already armed is replaced, so each address is
    // in the set at most once.
    void add(const ArmedTimer& t) {
        remove(t.timer);
        by_address_[t.timer] = t;
        order_.emplace(t.expiry, t.timer);
    }
    bool remove(PTR timer) {
        auto it = by_address_.find(timer);
        if (it == by_address_.end()) {
            return false;
        }
        order_.erase({it->second.expiry, timer});
        by_address_.erase(it);
        return true;
    }
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    // The earliest timer: lowest expiry, then lowest record address.
    const ArmedTimer* earliest() const {
        if (order_.empty()) {
            return nullptr;
        }
        return &by_address_.at(static_cast<PTR>(order_.begin()->address));
    }

    // One step of the timer thread at `now` (ticks since start). A timer is
    // due once `now` has reached its expiry, never before; the earliest due
    // timer is taken out and, when periodic, armed again `interval` ticks
    // after `now`, the moment it fires.
    TimerStep step(uint64_t now) {
        TimerStep result;
        const ArmedTimer* next = earliest();
        if (next == nullptr) {
            return result;
        }
        if (next->expiry > now) {
            const uint64_t left = next->expiry - now;
            const uint64_t ms = left / ticks_per_millisecond + (left % ticks_per_millisecond != 0 ? 1 : 0);
            const auto longest = static_cast<uint64_t>(longest_timer_wait.count());
            result.wait = std::chrono::milliseconds(static_cast<int64_t>(ms < longest ? ms : longest));
            return result;
        }
        ArmedTimer fired = *next;
        remove(fired.timer);
        if (fired.interval != 0) {
            ArmedTimer again = fired;
            again.expiry = saturating_add(now, fired.interval);
            add(again);
        }
        result.fired = fired;
        return result;
    }

private:
    // Compare addresses as unsigned so that game addresses (negative as
    // signed values) keep their memory order.
    struct Key {
        uint64_t expiry;
        uint32_t address;
        Key(uint64_t e, PTR a) : expiry(e), address(static_cast<uint32_t>(a)) {}
        friend bool operator<(const Key& a, const Key& b) {
            return a.expiry != b.expiry ? a.expiry < b.expiry : a.address < b.address;
        }
    };
    std::set<Key> order_;
    std::map<PTR, ArmedTimer> by_address_;
};

} // namespace zaziridured
