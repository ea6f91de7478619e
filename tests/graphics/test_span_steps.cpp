// The four-coordinate steps of the span loops against their one-coordinate
// rules: the wrap of a decoded-table sampler (clamp, mask, mirror and the
// shortcuts taken when an axis neither clamps nor mirrors).
#include <gtest/gtest.h>

#include "raster/pixel_steps.hpp"

#include <climits>

#if KRVL_RASTER_SSE2
namespace {

using krvl::rdp::Sampler;

TEST(SpanSteps, FourCoordinateWrapMatchesWrap) {
    krvl::rdp::State state;
    krvl::rdp::u8 tmem[4096] = {};
    state.tmem = tmem;
    int rows = 0;
    for (krvl::rdp::u32 clamp = 0; clamp < 2; ++clamp)
        for (krvl::rdp::u32 mirror = 0; mirror < 2; ++mirror)
            for (krvl::rdp::u32 mask = 0; mask < 16; ++mask)
                for (int limit : {0, 5, 31, 200}) {
                    krvl::rdp::Tile tile;
                    tile.clamp_s = clamp, tile.mirror_s = mirror, tile.mask_s = mask, tile.lrs = limit;
                    tile.clamp_t = clamp, tile.mirror_t = mirror, tile.mask_t = mask, tile.lrt = limit;
                    const Sampler sampler(state, tile);
                    const krvl::raster::TableSampler4 four(sampler);
                    // Around zero one by one, then strides out to both ends of the int range.
                    std::vector<int> values;
                    for (int v = -70000; v <= 70000; v += (v > -300 && v < 300) ? 1 : 97) values.push_back(v);
                    for (int v : {INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1, -1, 0, 1}) values.push_back(v);
                    while (values.size() % 4 != 0) values.push_back(0);
                    for (std::size_t i = 0; i < values.size(); i += 4) {
                        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&values[i]));
                        alignas(16) int s[4], t[4];
                        _mm_store_si128(reinterpret_cast<__m128i*>(s), krvl::raster::wrap4(four.s, v));
                        _mm_store_si128(reinterpret_cast<__m128i*>(t), krvl::raster::wrap4(four.t, v));
                        for (int k = 0; k < 4; ++k) {
                            ASSERT_EQ(static_cast<krvl::rdp::u32>(s[k]), Sampler::wrap(sampler.s, values[i + k]))
                                << clamp << mirror << mask << " " << limit << " " << values[i + k];
                            ASSERT_EQ(static_cast<krvl::rdp::u32>(t[k]), Sampler::wrap(sampler.t, values[i + k]));
                        }
                    }
                    ++rows;
                }
    EXPECT_EQ(rows, 2 * 2 * 16 * 4);
}

} // namespace
#endif
