// The console clock and libultra timers on the real timer thread.
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "../../tools/D64AdodevUduvade/zaziridured/src/timer_schedule.hpp"
#include "guest_harness.hpp"
#include "zaziridured/timers.hpp"

using namespace krvl_test;
using namespace std::chrono_literals;
using zaziridured::PTR;

namespace {

constexpr uint64_t ms_ticks(double ms) { return static_cast<uint64_t>(ms * 46875.0); }

struct ToTicks {
    int64_t ns;
    uint64_t ticks;
};

TEST(Clock, DurationToTicksTruncatesTwice) {
    const ToTicks cases[] = {
        {0, 0},
        {999, 0},                      // under a microsecond
        {1000, 46},                    // 46.875 truncated
        {21999, 984},                  // 21 us -> 984.375
        {1000000, 46875},              // 1 ms
        {1000000000, 46875000},        // 1 s
        {91625000000, 4294921875ull},  // about where the 32-bit count wraps
        {-5000, 0},                    // before start
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zaziridured::duration_to_ticks(std::chrono::nanoseconds(c.ns)), c.ticks) << c.ns;
    }
}

TEST(Clock, TicksToDurationWithoutOverflow) {
    struct Case {
        uint64_t ticks;
        int64_t us;
    };
    const Case cases[] = {
        {0, 0}, {46, 0}, {47, 1}, {46875, 1000}, {46875000, 1000000}, {93749, 1999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zaziridured::ticks_to_duration(c.ticks).count(), c.us) << c.ticks;
    }
    // A countdown the game may pass (the full 64-bit range) must not wrap
    // around to a short wait.
    const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
    EXPECT_GT(zaziridured::ticks_to_duration(huge), std::chrono::hours(24 * 365));
    EXPECT_GT(zaziridured::ticks_to_timepoint(huge), zaziridured::get_start() + std::chrono::hours(24 * 365));
}

TEST(Clock, CountFollowsTheMonotonicClock) {
    static_assert(zaziridured::clock_type::is_steady);
    // Readings from several threads never go back.
    std::vector<std::thread> threads;
    std::atomic<bool> went_back{false};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            uint64_t last = 0;
            for (int i = 0; i < 20000; i++) {
                uint64_t now = zaziridured::time_now();
                if (now < last) {
                    went_back = true;
                }
                last = now;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(went_back);
    uint64_t before = zaziridured::time_now();
    std::this_thread::sleep_for(2ms);
    uint32_t count = osGetCount();
    EXPECT_GE(count - static_cast<uint32_t>(before), ms_ticks(2)); // the low 32 bits of the tick count
}

TEST(Clock, SetTimeOffsetsGetTime) {
    osSetTime(0);
    uint64_t a = osGetTime();
    std::this_thread::sleep_for(2ms);
    uint64_t b = osGetTime();
    EXPECT_LT(a, ms_ticks(1000));
    EXPECT_GE(b - a, ms_ticks(2));
    osSetTime(uint64_t{1} << 40);
    EXPECT_GE(osGetTime(), uint64_t{1} << 40);
    EXPECT_LT(osGetTime(), (uint64_t{1} << 40) + ms_ticks(60000));
}

TEST(TimerSchedule, OrdersByExpiryThenAddressAndReplacesRearmedTimers) {
    zaziridured::TimerSchedule s;
    const PTR lo = static_cast<PTR>(0x80100000u);
    const PTR hi = static_cast<PTR>(0x80100040u);
    const PTR mid = 0x00000100; // positive as a signed value, lower than both as memory
    s.add({hi, 500, 0, 1, 1});
    s.add({lo, 500, 0, 1, 2});
    s.add({mid, 900, 0, 1, 3});
    ASSERT_EQ(s.earliest()->timer, lo); // equal expiry: lower address first
    s.remove(lo);
    EXPECT_EQ(s.earliest()->timer, hi);
    // Re-arming an armed timer replaces it rather than adding a second entry.
    s.add({hi, 1000, 0, 1, 4});
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.earliest()->timer, mid);
    EXPECT_TRUE(s.remove(mid));
    EXPECT_FALSE(s.remove(mid));
    EXPECT_EQ(s.earliest()->msg, 4u);
    EXPECT_TRUE(s.remove(hi));
    EXPECT_TRUE(s.empty());
}

// One step of the timer thread at a given time: a timer fires only once the
// clock has reached its expiry, a wait is whole milliseconds that end no
// earlier than the expiry, and a periodic timer is armed again from the
// moment it fires, not from the expiry it was late for.
TEST(TimerSchedule, StepFiresWhenDueAndWaitsWholeMillisecondsOtherwise) {
    constexpr uint64_t ms = zaziridured::ticks_per_millisecond;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    const PTR a = static_cast<PTR>(0x80100000u);
    struct Case {
        const char* name;
        uint64_t expiry;
        uint64_t interval;
        uint64_t now;
        bool fires;
        int64_t wait_ms;          // when it does not fire
        uint64_t rearmed_expiry;  // when it fires periodically; 0 = not armed again
    };
    const Case cases[] = {
        {"one tick before expiry", 1000, 0, 999, false, 1, 0},
        {"at expiry", 1000, 0, 1000, true, 0, 0},
        {"late one-shot", 1000, 0, 5000, true, 0, 0},
        {"exactly one millisecond left", 10 + ms, 0, 10, false, 1, 0},
        {"one tick over a millisecond", 11 + ms, 0, 10, false, 2, 0},
        {"one tick under a millisecond", 9 + ms, 0, 10, false, 1, 0},
        {"three and a half milliseconds", 7 * ms / 2, 0, 0, false, 4, 0},
        {"far future is cut to the longest wait", max, 0, 0, false, 3600 * 1000, 0},
        {"periodic at expiry", 3 * ms, 3 * ms, 3 * ms, true, 0, 6 * ms},
        {"periodic fired late counts from the firing", 3 * ms, 3 * ms, 3 * ms + 700, true, 0, 6 * ms + 700},
        {"periodic one tick early", 3 * ms, 3 * ms, 3 * ms - 1, false, 1, 0},
        {"periodic near the end of the clock", max - 5, 100, max - 2, true, 0, max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zaziridured::TimerSchedule s;
        s.add({a, c.expiry, c.interval, 1, 7});
        const zaziridured::TimerStep step = s.step(c.now);
        ASSERT_EQ(step.fired.has_value(), c.fires);
        if (!c.fires) {
            ASSERT_TRUE(step.wait.has_value());
            EXPECT_EQ(step.wait->count(), c.wait_ms);
            // The wait never ends before the expiry.
            EXPECT_GE(c.now + static_cast<uint64_t>(step.wait->count()) * ms, std::min(c.expiry, c.now + 3600 * 1000 * ms));
            EXPECT_EQ(s.size(), 1u); // still armed, unchanged
            EXPECT_EQ(s.earliest()->expiry, c.expiry);
            continue;
        }
        EXPECT_EQ(step.fired->timer, a);
        EXPECT_EQ(step.fired->msg, 7u);
        EXPECT_FALSE(step.wait.has_value());
        if (c.rearmed_expiry == 0) {
            EXPECT_TRUE(s.empty());
        } else {
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s.earliest()->expiry, c.rearmed_expiry);
            EXPECT_EQ(s.earliest()->interval, c.interval);
        }
    }
}

TEST(TimerSchedule, StepTakesDueTimersInOrderAndHasNoLimitWhenIdle) {
    zaziridured::TimerSchedule s;
    EXPECT_FALSE(s.step(0).fired.has_value());
    EXPECT_FALSE(s.step(0).wait.has_value()); // nothing armed: wait for an action
    const PTR lo = static_cast<PTR>(0x80100000u);
    const PTR hi = static_cast<PTR>(0x80100040u);
    s.add({hi, 500, 0, 1, 2});
    s.add({lo, 500, 0, 1, 1});
    s.add({static_cast<PTR>(0x80100080u), 900, 0, 1, 3});
    std::vector<uint32_t> fired;
    for (auto step = s.step(600); step.fired; step = s.step(600)) {
        fired.push_back(step.fired->msg);
    }
    EXPECT_EQ(fired, (std::vector<uint32_t>{1, 2})); // equal expiry: lower address first; 900 not yet due
    EXPECT_EQ(s.size(), 1u);
}

// --- Real timers -----------------------------------------------------------

PTR q, out_word;
PTR timers[8];
std::vector<uint64_t> waits;

uint32_t recv(uint8_t* rdram) {
    osRecvMesg(rdram, q, out_word, OS_MESG_BLOCK);
    return zaziridured::read_u32(rdram, out_word);
}

void log_msg(uint32_t m) { H().log(std::to_string(m)); }

// Receives until the message `last`, logging every message.
void recv_until(uint8_t* rdram, uint32_t last) {
    for (;;) {
        uint32_t m = recv(rdram);
        log_msg(m);
        if (m == last) {
            return;
        }
    }
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        zaziridured::init_timers(h.rdram);
        q = h.new_queue(16);
        out_word = h.alloc(4);
        for (auto& t : timers) {
            t = h.alloc(32);
        }
        waits.clear();
    }
    GuestHarness h;
};

using Trace = std::vector<std::string>;

TEST_F(Timers, OneShotImmediateAndSentinelInExpiryOrder) {
    Trace trace = h.run([](uint8_t* rdram, recomp_context*) {
        uint64_t t0 = osGetTime();
        osSetTimer(rdram, timers[0], ms_ticks(300), 0, q, 9);  // sentinel
        osSetTimer(rdram, timers[1], ms_ticks(5), 0, q, 1);    // one-shot
        osSetTimer(rdram, timers[2], 0, 0, q, 2);               // both zero: at once
        recv_until(rdram, 9);
        waits.push_back(osGetTime() - t0);
        H().finish();
    });
    EXPECT_EQ(trace, (Trace{"2", "1", "9"}));
    EXPECT_GE(waits.at(0), ms_ticks(300));
}

TEST_F(Timers, PeriodicCountsFromEachFiringAndStops) {
    Trace trace = h.run([](uint8_t* rdram, recomp_context*) {
        const uint64_t period = ms_ticks(15);
        const uint64_t t0 = osGetTime();
        osSetTimer(rdram, timers[0], 0, period, q, 4); // countdown 0: first after one period
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(recv(rdram), 4u);
            waits.push_back(osGetTime() - t0);
        }
        osStopTimer(rdram, timers[0]);
        // At most one message may have been on its way when the stop was
        // posted; after a sentinel nothing more may come.
        osSetTimer(rdram, timers[1], ms_ticks(100), 0, q, 5);
        int late = 0;
        while (recv(rdram) != 5) {
            late++;
        }
        EXPECT_LE(late, 1);
        osSetTimer(rdram, timers[1], ms_ticks(100), 0, q, 6);
        log_msg(recv(rdram));
        H().finish();
    });
    EXPECT_EQ(trace, (Trace{"6"}));
    ASSERT_EQ(waits.size(), 4u);
    // Each firing comes a period after the one before it (a late receipt may
    // shorten one gap between receipts, but never the running total).
    for (std::size_t k = 0; k < waits.size(); k++) {
        EXPECT_GE(waits[k], (k + 1) * ms_ticks(15)) << k;
    }
}

TEST_F(Timers, NeverFiresBeforeItsExpiry) {
    h.run([](uint8_t* rdram, recomp_context*) {
        // Fractions of a millisecond would be cut off by a whole-millisecond
        // wait.
        const double countdowns_ms[] = {0.3, 1.5, 2.7, 3.9, 1.01, 4.99, 2.5, 0.9};
        for (double ms : countdowns_ms) {
            uint64_t t0 = osGetTime();
            osSetTimer(rdram, timers[0], ms_ticks(ms), 0, q, 1);
            recv(rdram);
            uint64_t got = osGetTime() - t0;
            EXPECT_GE(got, ms_ticks(ms)) << ms << " ms";
        }
        H().finish();
    });
}

TEST_F(Timers, StoppedBeforeExpiryNeverPosts) {
    Trace trace = h.run([](uint8_t* rdram, recomp_context*) {
        EXPECT_EQ(osStopTimer(rdram, timers[3]), 0); // idle: no effect
        osSetTimer(rdram, timers[0], ms_ticks(400), 0, q, 1);
        EXPECT_EQ(osStopTimer(rdram, timers[0]), 0);
        osSetTimer(rdram, timers[1], ms_ticks(600), 0, q, 9);
        recv_until(rdram, 9);
        H().finish();
    });
    EXPECT_EQ(trace, (Trace{"9"}));
}

TEST_F(Timers, EarlierTimerArmedWhileALaterOneIsAwaited) {
    Trace trace = h.run([](uint8_t* rdram, recomp_context*) {
        osSetTimer(rdram, timers[0], ms_ticks(1000), 0, q, 2);
        std::this_thread::sleep_for(30ms); // the timer thread now waits for it
        uint64_t t0 = osGetTime();
        osSetTimer(rdram, timers[1], ms_ticks(20), 0, q, 1);
        log_msg(recv(rdram));
        waits.push_back(osGetTime() - t0);
        log_msg(recv(rdram));
        H().finish();
    });
    EXPECT_EQ(trace, (Trace{"1", "2"}));
    EXPECT_GE(waits.at(0), ms_ticks(20));
}

TEST_F(Timers, StopAndRearmWhileHeldFiresExactlyOnce) {
    Trace trace = h.run([](uint8_t* rdram, recomp_context*) {
        osSetTimer(rdram, timers[1], ms_ticks(1000), 0, q, 101);
        osSetTimer(rdram, timers[2], ms_ticks(1100), 0, q, 102);
        osSetTimer(rdram, timers[0], ms_ticks(100), 0, q, 1);
        std::this_thread::sleep_for(20ms); // timer 0 is the one being waited on
        for (uint32_t i = 0; i < 50; i++) {
            osStopTimer(rdram, timers[0]);
            // Each re-arm rewrites the record while the thread may hold it.
            osSetTimer(rdram, timers[0], ms_ticks(3000 + i), 0, q, 10 + i);
        }
        // Re-armed without a stop: replaces the armed timer.
        osSetTimer(rdram, timers[0], ms_ticks(5000), 0, q, 99);
        osStopTimer(rdram, timers[0]);
        osSetTimer(rdram, timers[0], ms_ticks(30), 0, q, 7);
        osSetTimer(rdram, timers[3], ms_ticks(1300), 0, q, 9);
        recv_until(rdram, 9);
        H().finish();
    });
    EXPECT_EQ(trace, (Trace{"7", "101", "102", "9"}));
}

} // namespace
