// Target pixel ranges of native float ranges.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace krvl::raster {

// Integer pixel range [a, b) of a float range already limited to [0, limit].
inline void span(float lo, float hi, float scale, std::uint32_t limit, int& a, int& b, bool ceil_lo) {
    const float l = ceil_lo ? std::ceil(lo * scale) : std::floor(lo * scale);
    const float h = std::ceil(hi * scale);
    const float lim = static_cast<float>(limit);
    a = static_cast<int>(std::clamp(l, 0.0f, lim));
    b = static_cast<int>(std::clamp(h, 0.0f, lim));
}

} // namespace krvl::raster
