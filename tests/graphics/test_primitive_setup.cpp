// Primitive set-up helpers against the library functions they stand for.
#include "raster/primitive_setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "channel_rounding.hpp"

namespace {

using gfxtest::rounded_half_away;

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
TEST(RoundChannel, RoundsHalvesAwayFromZeroAtEveryLimit) {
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
    for (const float v : rows) EXPECT_EQ(krvl::raster::round_channel(v), rounded_half_away(v)) << v;
}

// Around every half from -0.5 to 256.5, 64 units in the last place either
// side, and every hundredth in between.
TEST(RoundChannel, RoundsHalvesAwayFromZeroAroundEveryHalf) {
    for (int k = -1; k <= 256; ++k) {
        const float half = static_cast<float>(k) + 0.5f;
        for (int ulps = -64; ulps <= 64; ++ulps) {
            const float v = step(half, ulps);
            ASSERT_EQ(krvl::raster::round_channel(v), rounded_half_away(v)) << v;
        }
        for (int hundredth = 0; hundredth < 100; ++hundredth) {
            const float v = static_cast<float>(k) + static_cast<float>(hundredth) / 100.0f;
            ASSERT_EQ(krvl::raster::round_channel(v), rounded_half_away(v)) << v;
        }
    }
}

// The pixel range of a native range as std::floor and std::ceil give it,
// limited afterwards.
void range_by_library(float low, float high, float scale, std::uint32_t limit, int& first, int& last,
                      bool round_low_up) {
    const float low_scaled = round_low_up ? std::ceil(low * scale) : std::floor(low * scale);
    const float limit_f = static_cast<float>(limit);
    first = static_cast<int>(std::min(std::max(low_scaled, 0.0f), limit_f));
    last = static_cast<int>(std::min(std::max(std::ceil(high * scale), 0.0f), limit_f));
}

// Ends on whole pixels, a unit in the last place either side of them, at
// and beyond both limits, negative, huge and infinite, native and at scale,
// rounding the low end down and up.
TEST(PixelRange, EqualsTheLibraryRoundingAtEveryLimit) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float ends[] = {-inf,        -1e30f, -3.5f, -1.0f,         -0.0f,       0.0f,        1e-30f,
                          0.99999994f, 1.0f,   1.0000001f, 12.5f,    159.99998f,  160.0f,      160.00002f,
                          319.99997f,  320.0f, 320.00003f, 321.0f,   16777216.0f, 3e9f,        1e30f, inf};
    const float scales[] = {1.0f, 2.0f, 0.75f, 4.5f};
    for (const float scale : scales)
        for (const float low : ends)
            for (const float high : ends)
                for (const bool round_low_up : {false, true}) {
                    int first = -7, last = -7, expected_first = -7, expected_last = -7;
                    krvl::raster::pixel_range(low, high, scale, 320, first, last, round_low_up);
                    range_by_library(low, high, scale, 320, expected_first, expected_last, round_low_up);
                    ASSERT_EQ(first, expected_first) << low << " x " << scale << (round_low_up ? " up" : " down");
                    ASSERT_EQ(last, expected_last) << high << " x " << scale;
                }
}

} // namespace
