// The monotonic clock in nanoseconds that frame and replay timings read.
#pragma once

#include <chrono>
#include <cstdint>

namespace krvl {

inline std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace krvl
