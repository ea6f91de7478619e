#pragma once
// The reference for rounded colour channels: halves away from zero, limited
// to 0-255. The sum is taken in double, where v + 0.5 is exact: a C library
// whose roundf adds 0.5 in float (as the Windows build's does) rounds
// 0.49999997 up to 1.

#include <cmath>
#include <cstdint>

namespace gfxtest {

inline std::uint8_t rounded_half_away(float v) {
    const double r = std::floor(static_cast<double>(v) + 0.5);
    if (!(r > 0.0)) return 0;
    return r >= 255.0 ? 255 : static_cast<std::uint8_t>(r);
}

} // namespace gfxtest
