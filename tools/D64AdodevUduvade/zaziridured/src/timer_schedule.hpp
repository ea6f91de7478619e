#pragma once
// The timer thread's set of armed timers. It keeps its own copy of each
// timer's expiry, interval and message, so the game rewriting a record while
// the timer is armed cannot disturb the order or make a timer fire twice.

#include <cstdint>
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
