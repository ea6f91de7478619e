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
    std::vector<std::string> run(recomp_func_t* program) {
        PTR t = h.new_thread(1, program, 0, 10);
        h.boot(t);
        EXPECT_TRUE(h.wait_done());
        return h.trace();
    }
    GuestHarness h;
};

using Trace = std::vector<std::string>;

TEST_F(Timers, OneShotImmediateAndSentinelInExpiryOrder) {
    Trace trace = run([](uint8_t* rdram, recomp_context*) {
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
    Trace trace = run([](uint8_t* rdram, recomp_context*) {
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
    run([](uint8_t* rdram, recomp_context*) {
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
    Trace trace = run([](uint8_t* rdram, recomp_context*) {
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
    Trace trace = run([](uint8_t* rdram, recomp_context*) {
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
    Trace trace = run([](uint8_t* rdram, recomp_context*) {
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
