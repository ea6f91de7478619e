#pragma once
// The console clock (46.875 MHz count register) and libultra timers.
//
// Every time here is measured on the host's monotonic clock from program
// start, so a change of the wall clock never moves ticks, expiries or the VI
// grid.

#include <chrono>
#include <cstdint>

#include "zaziridured/rdram.hpp"

namespace zaziridured {

using clock_type = std::chrono::steady_clock;

inline constexpr uint64_t count_rate_hz = 46875000;

// Field offsets of the libultra timer record (OSTimer) in RDRAM.
namespace timer_field {
inline constexpr int32_t interval = 8; // native 64-bit
inline constexpr int32_t expiry = 16;  // native 64-bit
inline constexpr int32_t mq = 24;
inline constexpr int32_t msg = 28;
inline constexpr int32_t record_size = 32;
} // namespace timer_field

// Starts the timer thread once per process; later calls do nothing.
void init_timers(uint8_t* rdram);

clock_type::time_point get_start();
std::chrono::nanoseconds time_since_start();
uint32_t get_speed_multiplier();

void sleep_milliseconds(uint32_t millis);
// Returns at once when the time point is not in the future; never returns
// before it.
void sleep_until(clock_type::time_point time_point);

// ((ns / 1000) * 46875) / 1000, both divisions truncating; negative durations
// give 0.
uint64_t duration_to_ticks(std::chrono::nanoseconds duration);
// ticks * 1000 / 46875 microseconds, truncated, without overflow.
std::chrono::microseconds ticks_to_duration(uint64_t ticks);
clock_type::time_point ticks_to_timepoint(uint64_t ticks);
// Ticks since program start.
uint64_t time_now();

} // namespace zaziridured

extern "C" {
uint32_t osGetCount();
void osSetCount(uint32_t count);
uint64_t osGetTime();
void osSetTime(uint64_t time);
int32_t osSetTimer(uint8_t* rdram, zaziridured::PTR timer, uint64_t countdown, uint64_t interval,
                   zaziridured::PTR mq, uint32_t msg);
int32_t osStopTimer(uint8_t* rdram, zaziridured::PTR timer);
}
