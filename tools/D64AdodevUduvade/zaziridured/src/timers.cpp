#include "zaziridured/timers.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "threads_internal.hpp"
#include "timer_schedule.hpp"
#include "zaziridured/ultra.hpp"

namespace zaziridured {

namespace {

const clock_type::time_point start_time = clock_type::now();

// Written and read by game threads only, which run one at a time.
uint64_t ostime_offset = 0;

struct AddTimerAction {
    ArmedTimer timer;
};
struct RemoveTimerAction {
    PTR timer;
};
using TimerAction = std::variant<AddTimerAction, RemoveTimerAction>;

struct TimerContext {
    std::once_flag started;
    moodycamel::BlockingConcurrentQueue<TimerAction> actions;
};

TimerContext& timer_context() {
    static auto* context = new TimerContext; // lives as long as its detached thread
    return *context;
}

void apply_action(TimerSchedule& schedule, const TimerAction& action) {
    if (const auto* add = std::get_if<AddTimerAction>(&action)) {
        schedule.add(add->timer);
    } else {
        schedule.remove(std::get<RemoveTimerAction>(action).timer);
    }
}

void timer_thread() {
    set_native_thread_name("Timer Thread");
    set_native_thread_priority(ThreadPriority::VeryHigh);

    auto& actions = timer_context().actions;
    TimerSchedule schedule;
    TimerAction action;
    for (;;) {
        while (actions.try_dequeue(action)) {
            apply_action(schedule, action);
        }
        // The clock is read again after every wait, so a wait that ends early
        // only leads to another wait of at least a millisecond: no timer fires
        // before its expiry, and the thread never spins.
        const TimerStep step = schedule.step(time_now());
        if (step.fired) {
            if (step.fired->mq != 0) {
                enqueue_external_message_src(step.fired->mq, step.fired->msg, false, EventMessageSource::Timer);
            }
        } else if (!step.wait) {
            actions.wait_dequeue(action);
            apply_action(schedule, action);
        } else if (actions.wait_dequeue_timed(action, *step.wait)) {
            apply_action(schedule, action);
        }
    }
}

} // namespace

void init_timers(uint8_t* /*rdram*/) {
    std::call_once(timer_context().started, [] { std::thread(timer_thread).detach(); });
}

clock_type::time_point get_start() { return start_time; }

std::chrono::nanoseconds time_since_start() { return clock_type::now() - start_time; }

uint32_t get_speed_multiplier() { return 1; }

void sleep_milliseconds(uint32_t millis) { std::this_thread::sleep_for(std::chrono::milliseconds(millis)); }

void sleep_until(clock_type::time_point time_point) {
    // Whole milliseconds, rounded up: a shorter sleep is rounded down to
    // nothing on some platforms and would spin. Should the sleep still end
    // early, sleep again, so that this never returns before the point.
    for (auto now = clock_type::now(); now < time_point; now = clock_type::now()) {
        std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(time_point - now));
    }
}

uint64_t duration_to_ticks(std::chrono::nanoseconds duration) {
    int64_t ns = duration.count();
    if (ns <= 0) {
        return 0;
    }
    uint64_t us = static_cast<uint64_t>(ns / 1000);
    return us * 46875 / 1000;
}

std::chrono::microseconds ticks_to_duration(uint64_t ticks) {
    // ticks * 1000 / 46875, split so that the product cannot overflow.
    uint64_t whole = ticks / 46875;
    uint64_t rest = ticks % 46875;
    uint64_t us = whole * 1000 + rest * 1000 / 46875;
    constexpr uint64_t max_us = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000);
    return std::chrono::microseconds(static_cast<int64_t>(std::min(us, max_us)));
}

clock_type::time_point ticks_to_timepoint(uint64_t ticks) {
    // Capped far in the future so that the sum cannot overflow.
    auto d = std::min<std::chrono::microseconds>(ticks_to_duration(ticks), std::chrono::hours(24 * 365 * 100));
    return start_time + d;
}

uint64_t time_now() { return duration_to_ticks(time_since_start()); }

} // namespace zaziridured

using namespace zaziridured;

extern "C" uint32_t osGetCount() { return static_cast<uint32_t>(time_now()); }

extern "C" void osSetCount(uint32_t) {}

extern "C" uint64_t osGetTime() { return time_now() - ostime_offset; }

extern "C" void osSetTime(uint64_t time) { ostime_offset = time_now() - time; }

extern "C" int32_t osSetTimer(uint8_t* rdram, PTR timer, uint64_t countdown, uint64_t interval, PTR mq, uint32_t msg) {
    check_record_address(timer, timer_field::record_size, "timer", "osSetTimer");
    ArmedTimer armed;
    armed.timer = timer;
    armed.expiry = saturating_add(time_now(), countdown != 0 ? countdown : interval);
    armed.interval = interval;
    armed.mq = mq;
    armed.msg = msg;

    uint8_t* rec = host_ptr(rdram, timer);
    std::memcpy(rec + timer_field::interval, &armed.interval, sizeof(uint64_t));
    std::memcpy(rec + timer_field::expiry, &armed.expiry, sizeof(uint64_t));
    write_u32(rdram, timer + timer_field::mq, static_cast<uint32_t>(mq));
    write_u32(rdram, timer + timer_field::msg, msg);

    timer_context().actions.enqueue(AddTimerAction{armed});
    return 0;
}

extern "C" int32_t osStopTimer(uint8_t* /*rdram*/, PTR timer) {
    timer_context().actions.enqueue(RemoveTimerAction{timer});
    return 0;
}
