// What the software rasteriser's loops share: the pixel value rules, the
// depth target of a primitive, the statistics sink and the four-pixel
// coordinates of a decoded-table sampler.
#pragma once

#include "graphics/gbi.hpp"
#include "graphics/software_raster.hpp"
#include "raster/covered_run.hpp"
#include "rdp_pixel.hpp"

#include <cstdint>
#include <cstring>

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
    // Neither axis clamps or mirrors: every coordinate only wraps (the
    // common form, which has a loop of its own).
    bool wraps_only;
    // Both axes clamp, neither mirrors, and the clamp ranges lie inside
    // [-32767, 32766]: the coordinates of both axes are clamped together in
    // 16-bit lanes (see clamp16), in a loop of its own.
    bool clamps_only;
    // The 16-bit clamp constants: s in the low four lanes, t in the high four.
    __m128i lo16, hi16, half_mask16;

    TableSampler4() = default;
    explicit TableSampler4(const Sampler& sampler) : s(axis(sampler.s)), t(axis(sampler.t)) {
        table_width = _mm_set1_epi32(static_cast<int>(sampler.table_width));
        wraps_only = !s.clamps && !s.mirrors && !t.clamps && !t.mirrors;
        auto inside16 = [](const Sampler::Axis& a) { return a.lo >= -32767 && a.hi <= 32766; };
        clamps_only = s.clamps && t.clamps && !s.mirrors && !t.mirrors && inside16(sampler.s) && inside16(sampler.t);
        auto pair16 = [](std::int32_t s_value, std::int32_t t_value) {
            const short s16 = static_cast<short>(s_value), t16 = static_cast<short>(t_value);
            return _mm_setr_epi16(s16, s16, s16, s16, t16, t16, t16, t16);
        };
        lo16 = pair16(sampler.s.lo, sampler.t.lo);
        hi16 = pair16(sampler.s.hi, sampler.t.hi);
        half_mask16 = pair16(sampler.s.half - 1, sampler.t.half - 1);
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
// v & (half - 1). WrapsOnly: the sampler's wraps_only holds, known at
// compile time.
template <bool WrapsOnly = false>
KRVL_PIXEL_INLINE __m128i wrap4(const TableSampler4::Axis& a, __m128i v) {
    if constexpr (WrapsOnly) return _mm_and_si128(v, a.half_mask);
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

// The wrapped coordinates of a clamps_only sampler: s in the low four 16-bit
// lanes of `coordinates`, t in the high four, each saturated to 16 bits.
// Saturation keeps the order of the values and both clamp limits lie inside
// the 16-bit range, so the clamped values are those of the 32-bit clamp; the
// mask keeps the low 16 bits of each, as the 32-bit mask (half - 1 fits 16
// bits) does.
KRVL_PIXEL_INLINE __m128i clamp16(const TableSampler4& sm, __m128i coordinates) {
    return _mm_and_si128(_mm_min_epi16(_mm_max_epi16(coordinates, sm.lo16), sm.hi16), sm.half_mask16);
}

// WrapsOnly / ClampsOnly: the sampler's wraps_only / clamps_only holds, known
// at compile time.
template <bool WrapsOnly = false, bool ClampsOnly = false>
KRVL_PIXEL_INLINE void sampler_coords4(const TableSampler4& sm, bool bilinear, bool average, __m128 sv, __m128 tv,
                                       SampleCoords& out, int k) {
    const __m128 sf = _mm_sub_ps(_mm_mul_ps(sv, sm.s.scale), sm.s.offset);
    const __m128 tf = _mm_sub_ps(_mm_mul_ps(tv, sm.t.scale), sm.t.offset);
    const __m128 sign = _mm_set1_ps(-0.0f), lim = _mm_set1_ps(1e7f);
    const __m128 usable =
        _mm_and_ps(_mm_cmple_ps(_mm_andnot_ps(sign, sf), lim), _mm_cmple_ps(_mm_andnot_ps(sign, tf), lim));
    // floor_small: truncate, then one less where that rounded up; the
    // integer floor and the floor as a float (exact: a usable coordinate is
    // below 2^24). An unusable lane's floor may differ from the float one,
    // but its indices are wrapped into the table all the same.
    auto floor4 = [](__m128 v, __m128& floor_float) {
        const __m128i truncated = _mm_cvttps_epi32(v);
        const __m128i rounded_up = _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(truncated), v));
        const __m128i floor_int = _mm_add_epi32(truncated, rounded_up);  // all ones is -1
        floor_float = _mm_cvtepi32_ps(floor_int);
        return floor_int;
    };
    __m128 s0f, t0f;
    const __m128i s0 = floor4(sf, s0f), t0 = floor4(tf, t0f), one = _mm_set1_epi32(1);
    auto store = [k](std::int32_t* a, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(a + k), v); };
    store(out.ok, _mm_castps_si128(usable));
    // Wrapped coordinates of a table are below 1024 and so is its width: the
    // row offsets fit a 16-bit multiply with a 32-bit result.
    const __m128i width = sm.table_width;
    __m128i sa, ra, sb, rb;
    if constexpr (ClampsOnly) {
        // Both axes in one vector of 16-bit lanes; the neighbours' + 1
        // saturates too (a coordinate at the top saturates either way and is
        // clamped to the same limit).
        const __m128i zero = _mm_setzero_si128();
        const __m128i packed = _mm_packs_epi32(s0, t0);
        const __m128i first = clamp16(sm, packed);
        sa = _mm_unpacklo_epi16(first, zero);
        ra = _mm_madd_epi16(_mm_unpackhi_epi16(first, zero), width);
        store(out.i00, _mm_add_epi32(ra, sa));
        if (!bilinear) return;  // one texel: the neighbours and weights are not read
        const __m128i second = clamp16(sm, _mm_adds_epi16(packed, _mm_set1_epi16(1)));
        sb = _mm_unpacklo_epi16(second, zero);
        rb = _mm_madd_epi16(_mm_unpackhi_epi16(second, zero), width);
    } else {
        sa = wrap4<WrapsOnly>(sm.s, s0);
        ra = _mm_madd_epi16(wrap4<WrapsOnly>(sm.t, t0), width);
        store(out.i00, _mm_add_epi32(ra, sa));
        if (!bilinear) return;  // one texel: the neighbours and weights are not read
        sb = wrap4<WrapsOnly>(sm.s, _mm_add_epi32(s0, one));
        rb = _mm_madd_epi16(wrap4<WrapsOnly>(sm.t, _mm_add_epi32(t0, one)), width);
    }
    store(out.i10, _mm_add_epi32(ra, sb));
    store(out.i01, _mm_add_epi32(rb, sa));
    store(out.i11, _mm_add_epi32(rb, sb));
    // Bilinear weights in 1/32: the upper-left triangle or the lower-right
    // one, or the four-texel average at the exact centre.
    const __m128i fs = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(sf, s0f), _mm_set1_ps(32.0f)));
    const __m128i ft = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(tf, t0f), _mm_set1_ps(32.0f)));
    // The weights as the bytes w00 w10 w01 w11: upper-left (fs + ft < 32)
    // (32 - fs - ft, fs, ft, 0), lower-right (0, 32 - ft, 32 - fs,
    // fs + ft - 32). With d = fs + ft - 32, lower = max(d, 0) and
    // upper = lower - d (one of them 0), both are (upper, fs - lower,
    // ft - lower, lower), summed as one integer (a linear identity, so
    // exact whatever the bytes).
    const __m128i excess = _mm_sub_epi32(_mm_add_epi32(fs, ft), _mm_set1_epi32(32));
    const __m128i lower = _mm_andnot_si128(_mm_srai_epi32(excess, 31), excess);
    const __m128i upper = _mm_sub_epi32(lower, excess);
    // lower x 0x101 in the low 16 bits of each lane: lower is at most 30 for
    // a usable coordinate (an unusable one's weights are never used).
    const __m128i lower_x101 = _mm_mullo_epi16(lower, _mm_set1_epi32(0x0101));
    const __m128i fs_ft = _mm_or_si128(_mm_slli_epi32(fs, 8), _mm_slli_epi32(ft, 16));
    __m128i weights = _mm_add_epi32(_mm_add_epi32(upper, fs_ft),
                                    _mm_sub_epi32(_mm_slli_epi32(lower, 24), _mm_slli_epi32(lower_x101, 8)));
    if (average) {
        auto pick = [](__m128i m, __m128i a, __m128i b) {
            return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
        };
        const __m128i c16 = _mm_set1_epi32(16);
        const __m128i centre = _mm_and_si128(_mm_cmpeq_epi32(fs, c16), _mm_cmpeq_epi32(ft, c16));
        weights = pick(centre, _mm_set1_epi32(0x08080808), weights);
    }
    store(out.w, weights);
}

// The table texels of four indices, as four bytes each.
KRVL_PIXEL_INLINE __m128i gather_texels4(const u8 (*table)[4], const std::int32_t* index) {
    u32 texel[4];
    for (int lane = 0; lane < 4; ++lane) std::memcpy(&texel[lane], table[index[lane]], 4);
    return _mm_setr_epi32(static_cast<int>(texel[0]), static_cast<int>(texel[1]), static_cast<int>(texel[2]),
                          static_cast<int>(texel[3]));
}

// The bilinear sums of four pixels whose right neighbours are the next table
// entries (i10 = i00 + 1 and i11 = i01 + 1 in every lane): each row's two
// texels are one 8-byte load, weighted in one multiply, and the columns'
// sums added. 16-bit channels, pixels 0-1 in `lo`, 2-3 in `hi`.
KRVL_PIXEL_INLINE void sum_adjacent_pairs4(const u8 (*table)[4], const SampleCoords& coords, int k, __m128i weights,
                                           __m128i& lo, __m128i& hi) {
    const __m128i zero = _mm_setzero_si128();
    const std::int32_t* const row_a = coords.i00 + k;
    const std::int32_t* const row_b = coords.i01 + k;
    // weights_doubled: the lane's 16-bit weights, each twice (w00 w00 w10
    // w10 w01 w01 w11 w11); its sum is (t00 w00 + t01 w01 | t10 w10 + t11
    // w11) over the four channels. Of the four weights one is 0 outside the
    // average mode's centre, but two 8-byte loads cost less than three
    // 4-byte ones.
    auto lane_sum = [&](int lane, __m128i weights_doubled) {
        const __m128i row_a_weights = _mm_shuffle_epi32(weights_doubled, _MM_SHUFFLE(1, 1, 0, 0));
        const __m128i row_b_weights = _mm_shuffle_epi32(weights_doubled, _MM_SHUFFLE(3, 3, 2, 2));
        const __m128i pair_a =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table[row_a[lane]])), zero);
        const __m128i pair_b =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table[row_b[lane]])), zero);
        return _mm_add_epi16(_mm_mullo_epi16(pair_a, row_a_weights), _mm_mullo_epi16(pair_b, row_b_weights));
    };
    const __m128i weights01 = _mm_unpacklo_epi8(weights, zero), weights23 = _mm_unpackhi_epi8(weights, zero);
    const __m128i sum0 = lane_sum(0, _mm_unpacklo_epi16(weights01, weights01));
    const __m128i sum1 = lane_sum(1, _mm_unpackhi_epi16(weights01, weights01));
    const __m128i sum2 = lane_sum(2, _mm_unpacklo_epi16(weights23, weights23));
    const __m128i sum3 = lane_sum(3, _mm_unpackhi_epi16(weights23, weights23));
    lo = _mm_add_epi16(_mm_unpacklo_epi64(sum0, sum1), _mm_unpackhi_epi64(sum0, sum1));
    hi = _mm_add_epi16(_mm_unpacklo_epi64(sum2, sum3), _mm_unpackhi_epi64(sum2, sum3));
}

// The bilinear decoded-table samples of group k of a chunk (pixels k to
// k + 3) as 16-bit channels, pixels 0-1 in `lo` and 2-3 in `hi`: the sums of
// sample_decoded16 for four pixels at once. Every lane of a group holds
// coordinates from sampler_coords4, and a table holds every wrapped
// coordinate, so all four lanes are read whether used or not. Every weighted
// sum fits 16 bits (255 x 32), so the order of the sums is free.
KRVL_PIXEL_INLINE void sample_bilinear4(const Sampler& sampler, const SampleCoords& coords, int k, __m128i& lo,
                                        __m128i& hi) {
    const u8(*table)[4] = sampler.table;
    auto load = [k](const std::int32_t* values) { return _mm_load_si128(reinterpret_cast<const __m128i*>(values + k)); };
    const __m128i weights = load(coords.w);
    __m128i sum_lo, sum_hi;
    const __m128i adjacent = _mm_cmpeq_epi32(load(coords.i10), _mm_add_epi32(load(coords.i00), _mm_set1_epi32(1)));
    if (_mm_movemask_ps(_mm_castsi128_ps(adjacent)) == 0xF) {
        sum_adjacent_pairs4(table, coords, k, weights, sum_lo, sum_hi);
    } else {
        // Some lane's s wraps, clamps or mirrors between its two columns.
        const __m128i zero = _mm_setzero_si128();
        sum_lo = sum_hi = zero;
        auto add = [&](__m128i texels, __m128i weight_bytes, int weight_byte) {
            const __m128i weight = _mm_and_si128(_mm_srli_epi32(weight_bytes, 8 * weight_byte), _mm_set1_epi32(0xFF));
            const __m128i weight16 = _mm_or_si128(weight, _mm_slli_epi32(weight, 16));
            sum_lo = _mm_add_epi16(sum_lo, _mm_mullo_epi16(_mm_unpacklo_epi8(texels, zero),
                                                           _mm_unpacklo_epi32(weight16, weight16)));
            sum_hi = _mm_add_epi16(sum_hi, _mm_mullo_epi16(_mm_unpackhi_epi8(texels, zero),
                                                           _mm_unpackhi_epi32(weight16, weight16)));
        };
        add(gather_texels4(table, coords.i00 + k), weights, 0);
        add(gather_texels4(table, coords.i10 + k), weights, 1);
        add(gather_texels4(table, coords.i01 + k), weights, 2);
        add(gather_texels4(table, coords.i11 + k), weights, 3);
    }
    lo = _mm_srli_epi16(sum_lo, 5);
    hi = _mm_srli_epi16(sum_hi, 5);
}

// The decoded-table samples of group k of a chunk, as four bytes each (see
// sample_bilinear4).
KRVL_PIXEL_INLINE __m128i sample_decoded4(const Sampler& sampler, const SampleCoords& coords, int k, bool bilinear) {
    const u8(*table)[4] = sampler.table;
    if (!bilinear) {
        // Four consecutive table entries (a rectangle drawn texel for pixel)
        // are one load.
        const __m128i index = _mm_load_si128(reinterpret_cast<const __m128i*>(coords.i00 + k));
        const __m128i run = _mm_add_epi32(_mm_shuffle_epi32(index, 0), _mm_setr_epi32(0, 1, 2, 3));
        if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(index, run))) == 0xF)
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table[coords.i00[k]]));
        return gather_texels4(table, coords.i00 + k);
    }
    __m128i lo, hi;
    sample_bilinear4(sampler, coords, k, lo, hi);
    return _mm_packus_epi16(lo, hi);
}
#endif

} // namespace krvl::raster
