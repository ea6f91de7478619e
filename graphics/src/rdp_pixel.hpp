/*
 * Inline per-pixel stages: texel decode from TMEM for each texel kind, point and bilinear
 * sampling, sampling from a pre-decoded texel table, the colour combiner and the blender. sample()
 * maps incoming coordinates through the Sampler's per-axis scale and offset, rejects out-of-range
 * values, and dispatches on the kind to sample_kind, which wraps coordinates and calls decode_kind
 * for up to four texels. combine() and blend() read only fields filled by Combiner::prepare and
 * Blender::prepare. In particular, combine() expects the pass fields to already be compact row
 * indices into constants16, not slot identifiers.
 */
#pragma once
// Inline forms of the per-pixel stages, shared by the pixel-path functions
// and the rasteriser loops (so that the loops can inline them).

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "graphics/rdp.hpp"

#if defined(__GNUC__)
// Forces inlining under GCC and Clang so the rasteriser loops avoid a call per pixel.
#define KRVL_PIXEL_INLINE __attribute__((always_inline)) inline
#else
#define KRVL_PIXEL_INLINE inline
#endif

namespace krvl::rdp::detail {

// floor() for values already known to be within +-1e7 (no library call).
inline float floor_small(float v) {
    // Truncation rounds toward zero, so negative non-integers step down one: -1.5 truncates to -1
    // and returns -2. The +-1e7 bound keeps the int conversion in range.
    const float t = static_cast<float>(static_cast<int>(v));
    return t > v ? t - 1.0f : t;
}

inline void decode5551(u32 v, u8 out[4]) {
    out[0] = expand5(v >> 11);
    out[1] = expand5(v >> 6);
    out[2] = expand5(v >> 1);
    // A set low bit gives alpha 255, a clear one 0.
    out[3] = (v & 1) ? 255 : 0;
}


template <Sampler::Kind K>
inline void decode_kind(const Sampler& sm, u32 ws, u32 wt, u8 out[4]) {
    const u8* tmem = sm.tmem;
    // Odd rows read with address bit 2 flipped, and every address wraps at 4 KiB.
    const u32 row = sm.base + sm.stride * wt;
    const u32 x = (wt & 1) ? 4 : 0;
    auto A = [&](u32 o) { return ((row + o) ^ x) & 0xFFF; };
    auto nibble = [&](u32 addr) -> u32 {
        const u32 v = tmem[addr];
        // Even s reads the high nibble of the byte and odd s the low one.
        return (ws & 1) ? (v & 15) : (v >> 4);
    };
    auto palette = [&](u32 entry) {
        // Palette reads stay inside TMEM: the entry address wraps at 4 KiB.
        const u32 p = entry & 0xFFF;
        decode5551((static_cast<u32>(tmem[p]) << 8) | tmem[(p + 1) & 0xFFF], out);
    };
    if constexpr (K == Sampler::decoded) {
        // Decoded tables are row-major with table_width texels per row.
        std::memcpy(out, sm.table[wt * sm.table_width + ws], 4);
    } else if constexpr (K == Sampler::rgba16) {
        const u32 a = A(2 * ws);
        decode5551((static_cast<u32>(tmem[a]) << 8) | tmem[(a + 1) & 0xFFF], out);
    } else if constexpr (K == Sampler::rgba32) {
        // The address wraps within the low 2 KiB, which holds red and green. Blue and alpha sit at
        // the same offsets 2048 bytes higher.
        const u32 a = ((row + 2 * ws) ^ x) & 0x7FF;
        const u32 a1 = (a + 1) & 0x7FF;
        out[0] = tmem[a];
        out[1] = tmem[a1];
        out[2] = tmem[a + 2048];
        out[3] = tmem[a1 + 2048];
    } else if constexpr (K == Sampler::ia16) {
        const u32 a = A(2 * ws);
        out[0] = out[1] = out[2] = tmem[a];
        out[3] = tmem[(a + 1) & 0xFFF];
    } else if constexpr (K == Sampler::ia8) {
        const u32 v = tmem[A(ws)];
        out[0] = out[1] = out[2] = expand4(v >> 4);
        out[3] = expand4(v);
    } else if constexpr (K == Sampler::ia4) {
        const u32 n = nibble(A(ws >> 1));
        // The high three bits are intensity and the low bit alpha (255 or 0).
        out[0] = out[1] = out[2] = expand3(n >> 1);
        out[3] = (n & 1) ? 255 : 0;
    } else if constexpr (K == Sampler::ci8) {
        // Palette entries are two bytes each, so index 5 reads tlut_base + 10.
        palette(sm.tlut_base + 2 * tmem[A(ws)]);
    } else if constexpr (K == Sampler::ci4) {
        palette(sm.tlut_base + sm.palette_offset + 2 * nibble(A(ws >> 1)));
    } else if constexpr (K == Sampler::i8) {
        out[0] = out[1] = out[2] = out[3] = tmem[A(ws)];
    } else if constexpr (K == Sampler::i4) {
        out[0] = out[1] = out[2] = out[3] = expand4(nibble(A(ws >> 1)));
    } else {
        // Remaining kinds decode as 5551 but with alpha forced to 255.
        const u32 a = A(2 * ws);
        decode5551((static_cast<u32>(tmem[a]) << 8) | tmem[(a + 1) & 0xFFF], out);
        out[3] = 255;
    }
}

template <Sampler::Kind K>
bool sample_kind(const Sampler& sm, float sf, float tf, bool bilinear, bool average, u8 out[4]) {
    // Point sampling takes the floored texel; bilinear also uses its right, lower and diagonal
    // neighbours.
    const float s0f = floor_small(sf), t0f = floor_small(tf);
    const i32 s0 = static_cast<i32>(s0f), t0 = static_cast<i32>(t0f);
    if (!bilinear) {
        decode_kind<K>(sm, Sampler::wrap(sm.s, s0), Sampler::wrap(sm.t, t0), out);
        return true;
    }
    // The fraction in 1/32 steps: 0.3 becomes 9.
    const i32 fs = static_cast<i32>((sf - s0f) * 32.0f);  // non-negative: truncation is floor
    const i32 ft = static_cast<i32>((tf - t0f) * 32.0f);
    const u32 sa = Sampler::wrap(sm.s, s0), sb = Sampler::wrap(sm.s, s0 + 1);
    const u32 ta = Sampler::wrap(sm.t, t0), tb = Sampler::wrap(sm.t, t0 + 1);
    u8 t00[4], t10[4], t01[4];
    decode_kind<K>(sm, sa, ta, t00);
    decode_kind<K>(sm, sb, ta, t10);
    decode_kind<K>(sm, sa, tb, t01);
    // At the exact centre with averaging, all four texels have equal weight.
    if (average && fs == 16 && ft == 16) {
        u8 t11[4];
        decode_kind<K>(sm, sb, tb, t11);
        for (int c = 0; c < 4; ++c) out[c] = static_cast<u8>((t00[c] + t10[c] + t01[c] + t11[c]) >> 2);
        return true;
    }
    // Weights are multiples of 1/32, so the integer form is exact.
    if (fs + ft < 32) {
        const i32 w00 = 32 - fs - ft;
        for (int c = 0; c < 4; ++c) out[c] = static_cast<u8>((t00[c] * w00 + t10[c] * fs + t01[c] * ft) >> 5);
    } else {
        u8 t11[4];
        decode_kind<K>(sm, sb, tb, t11);
        const i32 w10 = 32 - ft, w01 = 32 - fs, w11 = fs + ft - 32;
        for (int c = 0; c < 4; ++c) out[c] = static_cast<u8>((t10[c] * w10 + t01[c] * w01 + t11[c] * w11) >> 5);
    }
    return true;
}

// Decoded-table sample from wrapped coordinates: columns sa, sb = wrap(s0),
// wrap(s0 + 1), rows ta, tb likewise, and the 1/32 fractions (fs, ft).
KRVL_PIXEL_INLINE void sample_decoded_wrapped(const Sampler& sm, u32 sa, u32 sb, u32 ta, u32 tb, i32 fs, i32 ft,
                                              bool bilinear, bool average, u8 out[4]) {
    const u8(*tab)[4] = sm.table;
    const u32 w = sm.table_width;
    if (!bilinear) {
        std::memcpy(out, tab[ta * w + sa], 4);
        return;
    }
    const u32 ra = ta * w, rb = tb * w;
    i32 w00, w10, w01, w11;
    // The same three weightings as sample_kind; the average is four weights of 8.
    if (average && fs == 16 && ft == 16) w00 = w10 = w01 = w11 = 8;
    else if (fs + ft < 32) w00 = 32 - fs - ft, w10 = fs, w01 = ft, w11 = 0;
    else w00 = 0, w10 = 32 - ft, w01 = 32 - fs, w11 = fs + ft - 32;
#if defined(__SSE2__)
    // Four weighted texels in 16-bit lanes. The unused triangle gets weight 0
    // and the average is (sum * 8) >> 5, so all three forms are one sum.
    u32 a, b, c, d;
    std::memcpy(&a, tab[ra + sa], 4);
    std::memcpy(&b, tab[ra + sb], 4);
    std::memcpy(&c, tab[rb + sa], 4);
    std::memcpy(&d, tab[rb + sb], 4);
    const __m128i zero = _mm_setzero_si128();
    // Widens texel a's bytes to 16-bit lanes 0-3 and texel b's to lanes 4-7, with matching weights
    // in wab.
    const __m128i ab = _mm_unpacklo_epi8(
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b))), zero);
    const __m128i cd = _mm_unpacklo_epi8(
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(c)), _mm_cvtsi32_si128(static_cast<int>(d))), zero);
    const __m128i wab =
        _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<short>(w00)), _mm_set1_epi16(static_cast<short>(w10)));
    const __m128i wcd =
        _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<short>(w01)), _mm_set1_epi16(static_cast<short>(w11)));
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(ab, wab), _mm_mullo_epi16(cd, wcd));
    // Folding the high half onto the low gives the per-channel sums in lanes 0-3. At most 255 * 32
    // = 8160, so 16 bits suffice.
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
    const u32 v = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_srli_epi16(sum, 5), zero)));
    std::memcpy(out, &v, 4);
#else
    const u8* t00 = tab[ra + sa];
    const u8* t10 = tab[ra + sb];
    const u8* t01 = tab[rb + sa];
    const u8* t11 = tab[rb + sb];
    for (int c = 0; c < 4; ++c)
        out[c] = static_cast<u8>((t00[c] * w00 + t10[c] * w10 + t01[c] * w01 + t11[c] * w11) >> 5);
#endif
}

#if defined(__SSE2__)
// Decoded-table sample from precomputed table indices (texel, right, lower
// and diagonal neighbour) and bilinear weights packed as the bytes
// w00 | w10 << 8 | w01 << 16 | w11 << 24 (in 1/32, summing to 32; the unused
// triangle of the footprint has weight 0). The channels come back as 16-bit
// lanes 0-3.
KRVL_PIXEL_INLINE __m128i sample_decoded16(const Sampler& sm, i32 i00, i32 i10, i32 i01, i32 i11, u32 weights,
                                           bool bilinear) {
    const u8(*tab)[4] = sm.table;
    const __m128i zero = _mm_setzero_si128();
    u32 a;
    std::memcpy(&a, tab[i00], 4);
    // Point sampling returns the first texel widened, without reading the other three.
    if (!bilinear) return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(a)), zero);
    u32 b, c, d;
    std::memcpy(&b, tab[i10], 4);
    std::memcpy(&c, tab[i01], 4);
    std::memcpy(&d, tab[i11], 4);
    const __m128i ab = _mm_unpacklo_epi8(
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b))), zero);
    const __m128i cd = _mm_unpacklo_epi8(
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(c)), _mm_cvtsi32_si128(static_cast<int>(d))), zero);
    // Weights to 16-bit lanes, then each repeated over the four channels.
    const __m128i w16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(weights)), zero);
    // Each weight appears twice as a 16-bit pair, so 32-bit elements 0 and 1 become w00 and w10.
    // The shuffles then repeat them across the four channels of texels a and b.
    const __m128i w32 = _mm_unpacklo_epi16(w16, w16);
    const __m128i wab = _mm_shuffle_epi32(w32, _MM_SHUFFLE(1, 1, 0, 0));
    const __m128i wcd = _mm_shuffle_epi32(w32, _MM_SHUFFLE(3, 3, 2, 2));
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(ab, wab), _mm_mullo_epi16(cd, wcd));
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
    return _mm_srli_epi16(sum, 5);
}

KRVL_PIXEL_INLINE void sample_decoded_packed(const Sampler& sm, i32 i00, i32 i10, i32 i01, i32 i11, u32 weights,
                                             bool bilinear, u8 out[4]) {
    const __m128i v = sample_decoded16(sm, i00, i10, i01, i11, weights, bilinear);
    // The sums are at most 255 after the shift, so saturating packs leave them unchanged.
    const u32 packed = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
    std::memcpy(out, &packed, 4);
}
#endif

KRVL_PIXEL_INLINE bool sample(const Sampler& sm, float fs_in, float ft_in, bool bilinear, bool average, u8 out[4]) {
    // Zeroing first means a rejected sample returns false with a black, transparent texel.
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!sm.valid) return false;
    // Scale and offset come from the tile. With shift 1 and uls 2, an input of 10 becomes 10 * 0.5
    // - 2 = 3.
    const float sf = fs_in * sm.s.scale - sm.s.offset;
    const float tf = ft_in * sm.t.scale - sm.t.offset;
    // The 1e7 bound is the precondition floor_small needs.
    if (!(std::fabs(sf) <= 1e7f) || !(std::fabs(tf) <= 1e7f)) return false;  // also rejects NaN
    switch (sm.kind) {
    case Sampler::rgba16: return sample_kind<Sampler::rgba16>(sm, sf, tf, bilinear, average, out);
    case Sampler::rgba32: return sample_kind<Sampler::rgba32>(sm, sf, tf, bilinear, average, out);
    case Sampler::ia16: return sample_kind<Sampler::ia16>(sm, sf, tf, bilinear, average, out);
    case Sampler::ia8: return sample_kind<Sampler::ia8>(sm, sf, tf, bilinear, average, out);
    case Sampler::ia4: return sample_kind<Sampler::ia4>(sm, sf, tf, bilinear, average, out);
    case Sampler::ci8: return sample_kind<Sampler::ci8>(sm, sf, tf, bilinear, average, out);
    case Sampler::ci4: return sample_kind<Sampler::ci4>(sm, sf, tf, bilinear, average, out);
    case Sampler::i8: return sample_kind<Sampler::i8>(sm, sf, tf, bilinear, average, out);
    case Sampler::i4: return sample_kind<Sampler::i4>(sm, sf, tf, bilinear, average, out);
    case Sampler::decoded: return sample_kind<Sampler::decoded>(sm, sf, tf, bilinear, average, out);
    default: return sample_kind<Sampler::other16>(sm, sf, tf, bilinear, average, out);
    }
}

// Returns an alpha separate from out: in two-cycle mode it is the first pass's alpha, otherwise
// the final one.
KRVL_PIXEL_INLINE u8 combine(const Combiner& cb, const u8 texel0[4], const u8 texel1[4], const u8 shade[4], int lod_fraction, u8 out[4]) {
    if (cb.cycle == cycle_copy) {
        for (int c = 0; c < 4; ++c) out[c] = texel0[c];
        return texel0[3];
    }
    if (!cb.set) {
        // Without a combine set, texel0 times shade truncates (200 * 128 / 255 = 100). The
        // modulate shortcut below rounds instead (+127 gives 100 as well, but 101 for 201 * 128).
        for (int c = 0; c < 4; ++c) out[c] = static_cast<u8>(texel0[c] * shade[c] / 255);
        return out[3];
    }
    if (cb.modulate) {
        for (int c = 0; c < 4; ++c) out[c] = static_cast<u8>((texel0[c] * shade[c] + 127) / 255);
        return out[3];
    }
    // Inputs are copied directly, with colour and alpha possibly from different sources.
    if (cb.direct_colour != 0xFF) {
        const u8* srcs[4] = {texel0, texel1, shade, cb.direct_constant};
        const u8* col = srcs[cb.direct_colour];
        out[0] = col[0], out[1] = col[1], out[2] = col[2];
        out[3] = srcs[cb.direct_alpha][3];
        return out[3];
    }
    // Rows of four 16-bit values (the LOD fraction may be negative): a row is
    // copied as one 64-bit move.
    alignas(16) std::int16_t src[Combiner::slot_count][4];
    // Only rows prepare assigned are initialised. Each pass field names one of them.
    for (int r = 0; r < cb.used; ++r) std::memcpy(src[r], cb.constants16[r], sizeof(src[r]));
    auto put = [&](u8 slot, const u8 v[4]) {
        if (cb.index[slot] != 0xFF)
            for (int c = 0; c < 4; ++c) src[cb.index[slot]][c] = v[c];
    };
    auto splat = [&](u8 slot, int v) {
        if (cb.index[slot] != 0xFF)
            for (int c = 0; c < 4; ++c) src[cb.index[slot]][c] = static_cast<std::int16_t>(v);
    };
    put(Combiner::s_tex0, texel0);
    put(Combiner::s_tex1, texel1);
    put(Combiner::s_shade, shade);
    splat(Combiner::s_tex0_a, texel0[3]);
    splat(Combiner::s_tex1_a, texel1[3]);
    splat(Combiner::s_shade_a, shade[3]);
    // The LOD fraction goes in unclamped, which is why the rows are signed 16-bit.
    splat(Combiner::s_lod, lod_fraction);
    const u8 i_comb = cb.index[Combiner::s_combined], i_comb_a = cb.index[Combiner::s_combined_a];
    int comb[4] = {0, 0, 0, 0};
    int first_alpha = 0;
    for (int p = 0; p < cb.passes; ++p) {
        const Combiner::Pass& q = cb.pass[p];
        // The first pass reads combined as zero; the second reads the first pass's result.
        if (i_comb != 0xFF)
            for (int c = 0; c < 4; ++c) src[i_comb][c] = static_cast<std::int16_t>(comb[c]);
        if (i_comb_a != 0xFF)
            for (int c = 0; c < 4; ++c) src[i_comb_a][c] = static_cast<std::int16_t>(comb[3]);
        if (q.colour_form == 1) {
            // (A - B) * C is 0 and 127 / 255 truncates to 0: the result is D.
            for (int c = 0; c < 3; ++c) comb[c] = src[q.d][c];
        } else {
            for (int c = 0; c < 3; ++c) {
                // (A - B) * C / 255 + D, clamped to 0..255. For A = 200, B = 50, C = 128, D = 10:
                // (150 * 128 + 127) / 255 = 75, plus 10 gives 85. A negative product divides
                // toward zero.
                const int v = ((src[q.a][c] - src[q.b][c]) * src[q.c][c] + 127) / 255 + src[q.d][c];
                comb[c] = v < 0 ? 0 : (v > 255 ? 255 : v);
            }
        }
        if (q.alpha_form == 1) {
            comb[3] = src[q.ad][3];
        } else {
            const int v = ((src[q.aa][3] - src[q.ab][3]) * src[q.ac][3] + 127) / 255 + src[q.ad][3];
            comb[3] = v < 0 ? 0 : (v > 255 ? 255 : v);
        }
        if (p == 0) first_alpha = comb[3];
    }
    for (int c = 0; c < 4; ++c) out[c] = static_cast<u8>(comb[c]);
    return static_cast<u8>(cb.passes == 2 ? first_alpha : comb[3]);
}

KRVL_PIXEL_INLINE bool blend(const Blender& bl, const u8 color[4], u8 shade_alpha, u8 compare_alpha, u16 dst, int x, int y, u16& out) {
    if (bl.compare == 1) {
        // Rejected when the compare alpha is below the blend colour's alpha.
        if (compare_alpha < bl.blend_alpha) return false;
    } else if (bl.compare == 3) {
        // Threshold mode: an entry of 8 gives 128, so the pixel survives only with compare alpha
        // above 128.
        if (16 * bayer[(y & 3) * 4 + (x & 3)] >= compare_alpha) return false;
    }
    int pixel_alpha;
    if (bl.cvg_x_alpha) {
        pixel_alpha = color[3];
        // With coverage times alpha on, zero alpha discards the pixel.
        if (pixel_alpha == 0) return false;
    } else {
        pixel_alpha = bl.alpha_cvg_sel ? 255 : color[3];
    }
    // Packs the colour without reading dst, for passthrough and for copy and fill modes.
    if (bl.passthrough || bl.cycle == cycle_copy || bl.cycle == cycle_fill) {
        out = pack_rgba5551(color[0], color[1], color[2]);
        return true;
    }
    // Rows the selectors read: 0 the current colour, 1 memory, 2 blend colour, 3 fog.
    int rows[4][3] = {{color[0], color[1], color[2]},
                      {expand5(dst >> 11), expand5(dst >> 6), expand5(dst >> 1)},
                      {bl.blend_rgb[0], bl.blend_rgb[1], bl.blend_rgb[2]},
                      {bl.fog_rgb[0], bl.fog_rgb[1], bl.fog_rgb[2]}};
    // Each cycle's result replaces row 0, so the second cycle reads the first cycle's output as
    // the incoming colour.
    for (int cyc = 0; cyc < (bl.run1 ? 2 : 1); ++cyc) {
        const bool blends = cyc == 0 ? bl.blend0 : bl.blend1;
        const int* P = rows[bl.sel_p[cyc] & 3];
        int res[3];
        if (!blends) {
            for (int c = 0; c < 3; ++c) res[c] = P[c];
        } else {
            const int* M = rows[bl.sel_m[cyc] & 3];
            const u8 as = bl.sel_a[cyc], bs = bl.sel_b[cyc];
            // A selects pixel alpha, fog alpha, shade alpha or zero. B selects 255 - A, zero, or
            // 255 for codes 1 and 2. The divisor never falls below 1.
            const int av = as == 0 ? pixel_alpha : as == 1 ? bl.fog_a : as == 2 ? shade_alpha : 0;
            const int bv = bs == 0 ? 255 - av : bs == 3 ? 0 : 255;
            const int d = av + bv > 1 ? av + bv : 1;
            // A zero gives M and B zero gives P, without a division.
            if (as == 3) {
                for (int c = 0; c < 3; ++c) res[c] = M[c];
            } else if (bs == 3) {
                for (int c = 0; c < 3; ++c) res[c] = P[c];
            } else if (d == 255) {
                for (int c = 0; c < 3; ++c) {
                    const int v = (P[c] * av + M[c] * bv + 127) / 255;
                    res[c] = v > 255 ? 255 : v;
                }
            } else {
                for (int c = 0; c < 3; ++c) {
                    // Other divisors round by d / 2. For A = 128, B = 255, P = 200, M = 100:
                    // (25600 + 25500 + 191) / 383 = 133.
                    const int v = (P[c] * av + M[c] * bv + d / 2) / d;
                    res[c] = v > 255 ? 255 : v;
                }
            }
        }
        for (int c = 0; c < 3; ++c) rows[0][c] = res[c];
    }
    out = pack_rgba5551(static_cast<u8>(rows[0][0]), static_cast<u8>(rows[0][1]), static_cast<u8>(rows[0][2]));
    return true;
}

} // namespace krvl::rdp::detail
