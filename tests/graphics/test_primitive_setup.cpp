// Primitive set-up helpers against the library functions they stand for.
#include "raster/primitive_setup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// What clipping computed before: std::round, then limited to 0-255.
std::uint8_t rounded_by_library(float v) {
    const float r = std::round(v);
    if (!(r > 0.0f)) return 0;
    return r >= 255.0f ? 255 : static_cast<std::uint8_t>(r);
}

float step(float v, int ulps) {
    std::int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits += v < 0 ? -ulps : ulps;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Every limit: the halves on either side of 0, 1, 254 and 255, the values
// one unit in the last place either side of them, the ends of the float
// range and NaN.
TEST(RoundChannel, EqualsTheLibraryRoundingAtEveryLimit) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float rows[] = {std::numeric_limits<float>::quiet_NaN(),
                          -inf,
                          -1e30f,
                          -254.5f,
                          -1.5f,
                          -0.5f,
                          -0.49999997f,
                          -0.0f,
                          0.0f,
                          std::numeric_limits<float>::denorm_min(),
                          0.49999997f,
                          0.5f,
                          0.50000006f,
                          0.99999994f,
                          1.0f,
                          1.4999999f,
                          1.5f,
                          2.5f,
                          127.49999f,
                          127.5f,
                          253.5f,
                          254.49998f,
                          254.5f,
                          254.50002f,
                          254.99998f,
                          255.0f,
                          255.5f,
                          8388608.5f,
                          3e9f,
                          1e30f,
                          inf};
    for (const float v : rows) EXPECT_EQ(krvl::raster::round_channel(v), rounded_by_library(v)) << v;
}

// Around every half from -0.5 to 256.5, 64 units in the last place either
// side, and every hundredth in between.
TEST(RoundChannel, EqualsTheLibraryRoundingAroundEveryHalf) {
    for (int k = -1; k <= 256; ++k) {
        const float half = static_cast<float>(k) + 0.5f;
        for (int ulps = -64; ulps <= 64; ++ulps) {
            const float v = step(half, ulps);
            ASSERT_EQ(krvl::raster::round_channel(v), rounded_by_library(v)) << v;
        }
        for (int hundredth = 0; hundredth < 100; ++hundredth) {
            const float v = static_cast<float>(k) + static_cast<float>(hundredth) / 100.0f;
            ASSERT_EQ(krvl::raster::round_channel(v), rounded_by_library(v)) << v;
        }
    }
}

} // namespace
