// What the software rasteriser's loops share: the pixel value rules, the
// depth target of a primitive, the statistics sink and the four-pixel
// coordinates of a decoded-table sampler.
#pragma once

#include "graphics/gbi.hpp"
#include "graphics/software_raster.hpp"
#include "raster/covered_run.hpp"
#include "rdp_pixel.hpp"

#include <cstdint>

namespace krvl::raster {

using krvl::rdp::Blender;
using krvl::rdp::Combiner;
using krvl::rdp::Sampler;
namespace om = krvl::rdp::om;

// A shade channel from an interpolated value: truncation toward zero, then
// clamped; NaN gives 0.
inline u8 clamp_channel(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<u8>(v);
}

// Depth value of an interpolated screen z.
inline u16 depth_value(float z) {
    const float v = z * 32.0f;
    if (!(v > 0.0f)) return 0;
    if (v >= 65532.0f) return 0xFFFC;
    return static_cast<u16>(v);
}

struct DepthTarget {
    u16* pixels = nullptr;
    u32 width = 0;
    bool cmp = false, upd = false;
};

// The depth image is used only when it matches the colour image in size and
// scale; otherwise depth is neither compared nor updated.
inline DepthTarget depth_target_for(const RenderTarget& colour, const RenderTarget& depth, u32 othermode_l) {
    DepthTarget target;
    if (depth.pixels && depth.scale_x == colour.scale_x && depth.scale_y == colour.scale_y &&
        depth.width == colour.width && depth.height == colour.height) {
        target.pixels = depth.pixels;
        target.width = depth.width;
        target.cmp = (othermode_l & om::l_z_cmp) != 0;
        target.upd = (othermode_l & om::l_z_upd) != 0;
    }
    return target;
}

// The context's statistics sink, or one that counts nothing.
DrawStatistics& statistics_of(const DrawContext& context);

// Points a sampler at the decoded copy of its tile, when the context has a
// texel cache.
void attach_texels(const DrawContext& context, Sampler& sampler, const krvl::rdp::Tile& tile);

#if KRVL_RASTER_SSE2
// A decoded-table sampler's constants broadcast for four coordinates at a
// time, once per primitive.
struct TableSampler4 {
    // Sampler::Axis as vectors (half_mask = half - 1).
    struct Axis {
        __m128i lo, hi, half, pmask, flip, half_mask;
        __m128 scale, offset;
        bool clamps;   // lo and hi limit the coordinate
        bool mirrors;  // flip is not 0
    };
    Axis s, t;
    __m128i table_width;

    TableSampler4() = default;
    explicit TableSampler4(const Sampler& sampler) : s(axis(sampler.s)), t(axis(sampler.t)) {
        table_width = _mm_set1_epi32(static_cast<int>(sampler.table_width));
    }

private:
    static Axis axis(const Sampler::Axis& a) {
        return {_mm_set1_epi32(a.lo),   _mm_set1_epi32(a.hi),       _mm_set1_epi32(a.half),
                _mm_set1_epi32(a.pmask), _mm_set1_epi32(a.flip),    _mm_set1_epi32(a.half - 1),
                _mm_set1_ps(a.scale),    _mm_set1_ps(a.offset),     a.lo != INT32_MIN || a.hi != INT32_MAX,
                a.flip != 0};
    }
};

// Sampler::wrap_fast on four coordinates (SSE2 has no 32-bit min/max). The
// steps that change nothing for the axis are left out: the clamp to the whole
// int range, and without mirroring (flip 0) v & pmask & (half - 1), which is
// v & (half - 1).
inline __m128i wrap4(const TableSampler4::Axis& a, __m128i v) {
    if (a.clamps) {
        const __m128i below = _mm_cmpgt_epi32(a.lo, v);
        v = _mm_or_si128(_mm_and_si128(below, a.lo), _mm_andnot_si128(below, v));
        const __m128i above = _mm_cmpgt_epi32(v, a.hi);
        v = _mm_or_si128(_mm_and_si128(above, a.hi), _mm_andnot_si128(above, v));
    }
    if (!a.mirrors) return _mm_and_si128(v, a.half_mask);
    const __m128i m = _mm_and_si128(v, a.pmask);
    const __m128i upper = _mm_cmpeq_epi32(_mm_and_si128(m, a.half), a.half);
    return _mm_and_si128(_mm_xor_si128(m, _mm_and_si128(upper, a.flip)), a.half_mask);
}

// Four sample positions of a decoded-table sampler, with the same float
// operations as detail::sample(): the table indices of the texel and of its
// right, lower and diagonal neighbours, the four bilinear weights (bytes
// w00 w10 w01 w11, see detail::sample_decoded16) and whether the
// coordinates are usable.
struct SampleCoords {
    static constexpr int chunk = 64;
    alignas(16) std::int32_t i00[chunk], i10[chunk], i01[chunk], i11[chunk], w[chunk], ok[chunk];
};

inline void sampler_coords4(const TableSampler4& sm, bool bilinear, bool average, __m128 sv, __m128 tv, SampleCoords& out,
                            int k) {
    const __m128 sf = _mm_sub_ps(_mm_mul_ps(sv, sm.s.scale), sm.s.offset);
    const __m128 tf = _mm_sub_ps(_mm_mul_ps(tv, sm.t.scale), sm.t.offset);
    const __m128 sign = _mm_set1_ps(-0.0f), lim = _mm_set1_ps(1e7f);
    const __m128 usable =
        _mm_and_ps(_mm_cmple_ps(_mm_andnot_ps(sign, sf), lim), _mm_cmple_ps(_mm_andnot_ps(sign, tf), lim));
    // floor_small: truncate, then one less where that rounded up.
    auto floor4 = [](__m128 v) {
        const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
        return _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, v), _mm_set1_ps(1.0f)));
    };
    const __m128 s0f = floor4(sf), t0f = floor4(tf);
    auto store = [k](std::int32_t* a, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(a + k), v); };
    const __m128i s0 = _mm_cvttps_epi32(s0f), t0 = _mm_cvttps_epi32(t0f), one = _mm_set1_epi32(1);
    store(out.ok, _mm_castps_si128(usable));
    // Wrapped coordinates of a table are below 1024 and so is its width: the
    // row offsets fit a 16-bit multiply with a 32-bit result.
    const __m128i width = sm.table_width;
    const __m128i sa = wrap4(sm.s, s0);
    const __m128i ra = _mm_madd_epi16(wrap4(sm.t, t0), width);
    store(out.i00, _mm_add_epi32(ra, sa));
    if (!bilinear) return;  // one texel: the neighbours and weights are not read
    const __m128i sb = wrap4(sm.s, _mm_add_epi32(s0, one));
    const __m128i rb = _mm_madd_epi16(wrap4(sm.t, _mm_add_epi32(t0, one)), width);
    store(out.i10, _mm_add_epi32(ra, sb));
    store(out.i01, _mm_add_epi32(rb, sa));
    store(out.i11, _mm_add_epi32(rb, sb));
    // Bilinear weights in 1/32: the upper-left triangle (fs + ft < 32) or the
    // lower-right one, or the four-texel average at the exact centre.
    const __m128i fs = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(sf, s0f), _mm_set1_ps(32.0f)));
    const __m128i ft = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(tf, t0f), _mm_set1_ps(32.0f)));
    const __m128i c32 = _mm_set1_epi32(32), sum = _mm_add_epi32(fs, ft);
    const __m128i upper = _mm_cmpgt_epi32(c32, sum);
    auto pick = [](__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); };
    __m128i w00 = _mm_and_si128(upper, _mm_sub_epi32(c32, sum));
    __m128i w10 = pick(upper, fs, _mm_sub_epi32(c32, ft));
    __m128i w01 = pick(upper, ft, _mm_sub_epi32(c32, fs));
    __m128i w11 = _mm_andnot_si128(upper, _mm_sub_epi32(sum, c32));
    if (average) {
        const __m128i c16 = _mm_set1_epi32(16), c8 = _mm_set1_epi32(8);
        const __m128i centre = _mm_and_si128(_mm_cmpeq_epi32(fs, c16), _mm_cmpeq_epi32(ft, c16));
        w00 = pick(centre, c8, w00), w10 = pick(centre, c8, w10);
        w01 = pick(centre, c8, w01), w11 = pick(centre, c8, w11);
    }
    const __m128i byte = _mm_set1_epi32(0xFF);
    store(out.w, _mm_or_si128(_mm_or_si128(_mm_and_si128(w00, byte), _mm_slli_epi32(_mm_and_si128(w10, byte), 8)),
                              _mm_or_si128(_mm_slli_epi32(_mm_and_si128(w01, byte), 16), _mm_slli_epi32(w11, 24))));
}
#endif

} // namespace krvl::raster
