// The four-coordinate steps of the span loops against their one-coordinate
// rules: the wrap of a decoded-table sampler (clamp, mask, mirror and the
// shortcuts taken when an axis neither clamps nor mirrors), and the
// four-pixel sample of a decoded table (a row's two texels in one load where
// every lane's columns are neighbours, else four gathers; the average mode's
// centre) against the one-pixel sample.
#include <gtest/gtest.h>

#include "raster/pixel_steps.hpp"

#include <climits>
#include <cmath>
#include <random>
#include <vector>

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

// Coordinates stepped by 1/64 of a texel and by whole texels over the whole
// table and past both ends (groups whose columns are all neighbours, and
// groups across a wrap, clamp or mirror edge), plus the limits of the 1/32
// fractions: 0 and 31/32 of a texel, the upper/lower triangle border
// (fs + ft at 31, 32 and 33), the exact centre and values just below a whole
// texel whose fraction rounds up to 32.
TEST(SpanSteps, FourPixelTableSampleMatchesSample) {
    krvl::rdp::State state;
    std::vector<krvl::rdp::u8> tmem(4096);
    std::mt19937 rng(1915);
    for (krvl::rdp::u8& b : tmem) b = static_cast<krvl::rdp::u8>(rng());
    state.tmem = tmem.data();
    krvl::rdp::TexelCache cache;
    struct Axis {
        krvl::rdp::u32 clamp, mirror, mask;
        int limit;
    };
    // One texel, two, an odd clamped width, masked and mirrored periods,
    // and a clamp inside a larger mask.
    const Axis axes[] = {{1, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 0, 4}, {0, 0, 1, 0},  {0, 1, 1, 0},
                         {0, 0, 3, 0}, {0, 1, 3, 0}, {1, 0, 3, 5}, {1, 1, 2, 9}, {0, 0, 5, 0}};
    std::vector<float> values;
    for (int step = -3 * 64; step <= 40 * 64; ++step) values.push_back(static_cast<float>(step) / 64.0f);
    for (float whole : {-2.0f, 0.0f, 1.0f, 7.0f, 8.0f, 31.0f, 32.0f})
        for (float fraction : {0.0f, 1.0f / 32, 15.0f / 32, 16.0f / 32, 17.0f / 32, 31.0f / 32, -1e-6f})
            values.push_back(whole + fraction);
    values.push_back(-1e-9f);  // floor -1, fraction 1 - 1e-9: rounds to 32/32
    values.push_back(-1e-30f);
    while (values.size() % 4 != 0) values.push_back(0.0f);
    // Whole texels one after another: groups of four consecutive table
    // entries, and groups across the table's end.
    for (int texel = -8; texel < 48; ++texel) values.push_back(static_cast<float>(texel) + 0.25f);
    int samples = 0, centre = 0, full_fraction = 0;
    for (const Axis& s_axis : axes)
        for (const Axis& t_axis : axes) {
            krvl::rdp::Tile tile;
            tile.format = 0, tile.size = 2, tile.line = 4;
            tile.clamp_s = s_axis.clamp, tile.mirror_s = s_axis.mirror, tile.mask_s = s_axis.mask;
            tile.lrs = s_axis.limit;
            tile.clamp_t = t_axis.clamp, tile.mirror_t = t_axis.mirror, tile.mask_t = t_axis.mask;
            tile.lrt = t_axis.limit;
            Sampler sampler(state, tile);
            ++cache.generation;
            cache.attach(sampler, state, tile);
            ASSERT_EQ(sampler.kind, Sampler::decoded);
            const krvl::raster::TableSampler4 four(sampler);
            for (const auto& [bilinear, average] : {std::pair{false, false}, {true, false}, {true, true}}) {
                krvl::raster::SampleCoords coords;
                // Each s with a t from the list in turn, four lanes at a time.
                for (std::size_t i = 0; i + 4 <= values.size(); i += 4) {
                    alignas(16) float s[4], t[4];
                    for (int lane = 0; lane < 4; ++lane) {
                        s[lane] = values[i + lane];
                        t[lane] = values[(i * 7 + lane * 13) % values.size()];
                    }
                    krvl::raster::sampler_coords4(four, bilinear, average, _mm_load_ps(s), _mm_load_ps(t), coords,
                                                  0);
                    alignas(16) krvl::rdp::u32 got[4];
                    _mm_store_si128(reinterpret_cast<__m128i*>(got),
                                    krvl::raster::sample_decoded4(sampler, coords, 0, bilinear));
                    for (int lane = 0; lane < 4; ++lane) {
                        ASSERT_TRUE(coords.ok[lane]);
                        krvl::rdp::u8 expect[4];
                        ASSERT_TRUE(krvl::rdp::detail::sample(sampler, s[lane], t[lane], bilinear, average, expect));
                        krvl::rdp::u8 bytes[4];
                        std::memcpy(bytes, &got[lane], 4);
                        ASSERT_EQ(0, std::memcmp(expect, bytes, 4))
                            << "s " << s[lane] << " t " << t[lane] << " bilinear " << bilinear << " average "
                            << average << " axes " << s_axis.mask << "/" << s_axis.limit << " "
                            << t_axis.mask << "/" << t_axis.limit;
                        // The one-pixel reader of the same coordinates (the general chunk path).
                        krvl::rdp::u8 one[4];
                        krvl::rdp::detail::sample_decoded_packed(sampler, coords.i00[lane], coords.i10[lane],
                                                                 coords.i01[lane], coords.i11[lane],
                                                                 static_cast<krvl::rdp::u32>(coords.w[lane]),
                                                                 bilinear, one);
                        ASSERT_EQ(0, std::memcmp(expect, one, 4)) << "s " << s[lane] << " t " << t[lane];
                        ++samples;
                        const auto weights = static_cast<krvl::rdp::u32>(coords.w[lane]);
                        if (average) centre += weights == 0x08080808u;
                        // An s whose fraction rounds up to a whole texel (fs = 32).
                        if (bilinear && !average) full_fraction += s[lane] < 0.0f && s[lane] > -1e-6f;
                    }
                }
            }
        }
    EXPECT_GT(samples, 0);
    EXPECT_GT(full_fraction, 0);
    EXPECT_GT(centre, 0);
}

} // namespace
#endif
