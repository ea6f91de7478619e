// The fixed-pipeline span loops themselves (see span_loops.hpp for their
// choice): in a header so that a triangle's row loop can call the loop of its
// pipeline directly, with no call per row.
#pragma once

#include "raster/span_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if KRVL_RASTER_SSE2
namespace krvl::raster::span_kernels {

#if defined(__GNUC__)
#define KRVL_PIXEL_INLINE_LAMBDA __attribute__((always_inline))
#else
#define KRVL_PIXEL_INLINE_LAMBDA
#endif

// Lanes of four pixels are held as the bits of a mask (bit k: lane k).
inline constexpr u8 lane_count[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

inline int lane_mask(__m128i all_ones_or_zero) { return _mm_movemask_ps(_mm_castsi128_ps(all_ones_or_zero)); }

// The 16-bit values of a partial group of `lanes` consecutive pixels (one
// to three) in the low 16-bit lanes, the other lanes 0: the first two pixels
// are one 32-bit read. Only the pixels of the run are read.
KRVL_PIXEL_INLINE __m128i load_partial_u16(const u16* pixels, int lanes) {
    if (lanes == 1) return _mm_cvtsi32_si128(pixels[0]);
    std::uint32_t pair;
    std::memcpy(&pair, pixels, sizeof pair);
    const __m128i first_two = _mm_cvtsi32_si128(static_cast<int>(pair));
    return lanes == 2 ? first_two : _mm_insert_epi16(first_two, pixels[2], 2);
}

// The 16-bit values of `lanes` consecutive pixels (at most four) in 32-bit
// lanes; the lanes past a partial group hold 0. Only the pixels of the run
// are read.
KRVL_PIXEL_INLINE __m128i load_u16x4(const u16* pixels, int lanes) {
    const __m128i values = lanes == 4 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels))
                                      : load_partial_u16(pixels, lanes);
    return _mm_unpacklo_epi16(values, _mm_setzero_si128());
}

// The 32-bit lanes of a group selected by `mask`, all ones, the others zero.
KRVL_PIXEL_INLINE __m128i lane_select(int mask) {
    const __m128i bits = _mm_setr_epi32(1, 2, 4, 8);
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(mask), bits), bits);
}

// Stores the 32-bit lanes selected by `mask`, each a 16-bit value
// sign-extended (which keeps it exact through the saturating pack), into
// consecutive pixels; the other pixels keep their values. A group is one
// read-modify-write of its pixels (of the run only: a partial group writes
// its first two pixels as one 32-bit word and a third alone).
KRVL_PIXEL_INLINE void store_extended_u16x4(u16* pixels, int lanes, int mask, __m128i halves) {
    const __m128i packed = _mm_packs_epi32(halves, halves);
    if (lanes == 4 && mask == 0xF) {  // every pixel of the group is written
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels), packed);
        return;
    }
    if (lanes == 1) {
        if (mask & 1) pixels[0] = static_cast<u16>(_mm_cvtsi128_si32(halves));
        return;
    }
    const __m128i selected = lane_select(mask);
    const __m128i select16 = _mm_packs_epi32(selected, selected);
    const __m128i old = lanes == 4 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels))
                                   : load_partial_u16(pixels, lanes);
    const __m128i merged = _mm_or_si128(_mm_and_si128(select16, packed), _mm_andnot_si128(select16, old));
    if (lanes == 4) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels), merged);
        return;
    }
    const std::uint32_t pair = static_cast<std::uint32_t>(_mm_cvtsi128_si32(merged));
    std::memcpy(pixels, &pair, sizeof pair);
    if (lanes == 3) pixels[2] = static_cast<u16>(_mm_extract_epi16(merged, 2));
}

// store_extended_u16x4 of the low 16 bits of each 32-bit lane.
KRVL_PIXEL_INLINE void store_u16x4(u16* pixels, int lanes, int mask, __m128i values) {
    store_extended_u16x4(pixels, lanes, mask, _mm_srai_epi32(_mm_slli_epi32(values, 16), 16));
}

// RGBA5551 of four colours held as four bytes each (pack_bytes per lane),
// sign-extended from 16 bits as store_extended_u16x4 takes it: each field is
// put in place 16 bits up, then the whole shifted down with its sign.
KRVL_PIXEL_INLINE __m128i pack_bytes4_extended(__m128i c) {
    const __m128i red = _mm_and_si128(_mm_slli_epi32(c, 24), _mm_set1_epi32(static_cast<int>(0xF8000000u)));
    const __m128i green = _mm_and_si128(_mm_slli_epi32(c, 11), _mm_set1_epi32(0x07C00000));
    const __m128i blue = _mm_and_si128(_mm_srli_epi32(c, 2), _mm_set1_epi32(0x003E0000));
    const __m128i pixel_high = _mm_or_si128(_mm_or_si128(red, green), _mm_or_si128(blue, _mm_set1_epi32(0x10000)));
    return _mm_srai_epi32(pixel_high, 16);
}

// The 16-bit values of `lanes` consecutive pixels (at most four) in the low
// four 16-bit lanes; the lanes past a partial group hold 0. Only the pixels
// of the run are read.
KRVL_PIXEL_INLINE __m128i load_u16x4_packed(const u16* pixels, int lanes) {
    if (lanes == 4) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels));
    return load_partial_u16(pixels, lanes);
}

// The 8-bit colour of four RGBA5551 pixels (in 16-bit lanes) as 16-bit
// channels with alpha 0, pixels 0-1 in `lo` and 2-3 in `hi`. The 5-bit
// fields are the high halves of the pixel times 2^5, 2^10 and 2^15;
// expand5(v) is v * 255 / 31, which for v < 32 is (v * 2106) >> 8 (the
// product fits 16 bits).
KRVL_PIXEL_INLINE void unpack_memory4(__m128i pixels, __m128i& lo, __m128i& hi) {
    const __m128i doubled = _mm_unpacklo_epi16(pixels, pixels);
    const __m128i field_shifts = _mm_setr_epi16(1 << 5, 1 << 10, -0x8000, 0, 1 << 5, 1 << 10, -0x8000, 0);
    auto expand = [&](__m128i pixel_per_channel) {
        const __m128i field = _mm_and_si128(_mm_mulhi_epu16(pixel_per_channel, field_shifts), _mm_set1_epi16(31));
        return _mm_srli_epi16(_mm_mullo_epi16(field, _mm_set1_epi16(2106)), 8);
    };
    lo = expand(_mm_unpacklo_epi32(doubled, doubled));
    hi = expand(_mm_unpackhi_epi32(doubled, doubled));
}

// colour x a + memory x (255 - a), rounded and divided by 255, per channel
// of four pixels (the memory colour as unpack_memory4 gives it). Every term
// fits 16 bits (the weights sum to 255), and for any 16-bit x,
// x / 255 == (x * 0x8081) >> 23.
KRVL_PIXEL_INLINE __m128i mix4(__m128i colour, __m128i memory_lo, __m128i memory_hi, __m128i alpha) {
    const __m128i zero = _mm_setzero_si128();
    // The weight of each pixel over its four 16-bit channels.
    const __m128i alpha16 = _mm_or_si128(alpha, _mm_slli_epi32(alpha, 16));
    const __m128i weight_lo = _mm_unpacklo_epi32(alpha16, alpha16), weight_hi = _mm_unpackhi_epi32(alpha16, alpha16);
    const __m128i full = _mm_set1_epi16(255), rounding = _mm_set1_epi16(127);
    const __m128i magic = _mm_set1_epi16(static_cast<short>(0x8081));
    auto half = [&](__m128i c, __m128i m, __m128i a) {
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c, a), _mm_mullo_epi16(m, _mm_sub_epi16(full, a))),
                                          rounding);
        return _mm_srli_epi16(_mm_mulhi_epu16(sum, magic), 7);
    };
    const __m128i lo = half(_mm_unpacklo_epi8(colour, zero), memory_lo, weight_lo);
    const __m128i hi = half(_mm_unpackhi_epi8(colour, zero), memory_hi, weight_hi);
    return _mm_packus_epi16(lo, hi);
}

// texel0 x shade of four pixels, (t * s + 127) / 255 per channel: t * s + 127
// fits 16 bits, and for any 16-bit x, x / 255 == (x * 0x8081) >> 23.
// The texels as 16-bit channels, pixels 0-1 in `texels_lo` and 2-3 in
// `texels_hi`.
KRVL_PIXEL_INLINE __m128i modulate4(__m128i texels_lo, __m128i texels_hi, __m128i shades) {
    const __m128i zero = _mm_setzero_si128();
    auto half = [](__m128i t, __m128i s) {
        const __m128i x = _mm_add_epi16(_mm_mullo_epi16(t, s), _mm_set1_epi16(127));
        return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
    };
    return _mm_packus_epi16(half(texels_lo, _mm_unpacklo_epi8(shades, zero)),
                            half(texels_hi, _mm_unpackhi_epi8(shades, zero)));
}

KRVL_PIXEL_INLINE __m128i modulate4(__m128i texels, __m128i shades) {
    const __m128i zero = _mm_setzero_si128();
    return modulate4(_mm_unpacklo_epi8(texels, zero), _mm_unpackhi_epi8(texels, zero), shades);
}

// The texture filter of a span loop, fixed at compile time: one texel or
// the bilinear sample (the average mode's weights are in the coordinates).
enum class SpanFilter { point, bilinear };

// One chunk of a run through a fixed pipeline: depth test, texel, combiner
// and a one-cycle blender (after an optional alpha threshold), four pixels
// at a time; only the texel fetch goes pixel by pixel. The commonest depth
// settings (the chunk's values, compared) get a copy of the loop with those
// tests compiled out.
template <SpanColour C, SpanBlend B, SpanFilter F>
KRVL_PIXEL_INLINE void simple_span(const SimpleSpan& p, int c0, int n, u64& written, u64& rejected_depth, u64& rejected_texel) {
    // Everything the loop reads, in locals (the stores below go to memory).
    u16* const row = p.colour_row;
    u16* const zrow = p.depth_row;
    const SampleCoords& sc = *p.coords;
    const Sampler& sm = *p.sampler;
    const std::int32_t* const zv = p.depth_values;
    const std::int32_t* const shade = p.shade_values;
    const bool z_cmp = zrow && p.z_cmp, z_upd = zrow && p.z_upd, zsrc_prim = p.zsrc_prim;
    const bool texel_test = C != SpanColour::shade || p.textured;
    const __m128i prim_z = _mm_set1_epi32(p.prim_z);
    const u32 threshold = p.threshold;
    const u8 mix_source = p.mix_alpha_source;
    const __m128i mix_constant = _mm_set1_epi32(p.mix_alpha_constant);
    auto load = [](const std::int32_t* values) { return _mm_load_si128(reinterpret_cast<const __m128i*>(values)); };
    u64 n_written = 0, n_depth = 0, n_texel = 0;
    // Pixels [k, k + lanes) of the chunk (lanes at most 4). Common: the
    // depth comes from the chunk's values and is compared; Untextured: the
    // shade is passed through and there is no texel to test; MixSource: the
    // source of the blend factor (see SimpleSpan::mix_alpha_source) when
    // known at compile time (the untextured shade loops with compared
    // depth), else -1.
    auto group = [&]<bool Common, bool Untextured, int MixSource>(int k, int lanes) KRVL_PIXEL_INLINE_LAMBDA {
        u16* const pixels = row + c0 + k;
        int pass = (1 << lanes) - 1;
        __m128i z = _mm_setzero_si128();
        if (Common || zrow) {
            z = !Common && zsrc_prim ? prim_z : load(zv + k);
            if (Common || z_cmp) {
                const int behind = lane_mask(_mm_cmpgt_epi32(z, load_u16x4(zrow + c0 + k, lanes))) & pass;
                n_depth += lane_count[behind];
                pass &= ~behind;
            }
        }
        if (!Untextured && texel_test) {
            const int unusable = ~lane_mask(load(sc.ok + k)) & pass;
            n_texel += lane_count[unusable];
            pass &= ~unusable;
        }
        if (!pass) return;
        __m128i colour;
        if constexpr (C == SpanColour::shade) {
            colour = load(shade + k);
        } else {
            if constexpr (C == SpanColour::modulate && F == SpanFilter::bilinear) {
                __m128i texels_lo, texels_hi;  // the bilinear sums go to the multiply unpacked
                sample_bilinear4(sm, sc, k, texels_lo, texels_hi);
                colour = modulate4(texels_lo, texels_hi, load(shade + k));
            } else {
                colour = sample_decoded4(sm, sc, k, F == SpanFilter::bilinear);
                if constexpr (C == SpanColour::modulate) colour = modulate4(colour, load(shade + k));
            }
        }
        const __m128i alpha = _mm_srli_epi32(colour, 24);
        if (threshold) {
            pass &= ~lane_mask(_mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(threshold)), alpha));
            if (!pass) return;
        }
        if constexpr (B == SpanBlend::mix) {
            const int source = MixSource >= 0 ? MixSource : mix_source;
            const __m128i weight = source == 2 ? _mm_srli_epi32(load(shade + k), 24)
                                   : source == 1 ? mix_constant
                                                 : alpha;
            __m128i memory_lo, memory_hi;
            unpack_memory4(load_u16x4_packed(pixels, lanes), memory_lo, memory_hi);
            colour = mix4(colour, memory_lo, memory_hi, weight);
        }
        store_extended_u16x4(pixels, lanes, pass, pack_bytes4_extended(colour));
        if (z_upd) store_u16x4(zrow + c0 + k, lanes, pass, z);
        n_written += lane_count[pass];
    };
    // Whole groups, then the partial one: each copy of the group is compiled
    // for its own lane count.
    auto groups = [&]<bool Common, bool Untextured = false, int MixSource = -1>() KRVL_PIXEL_INLINE_LAMBDA {
        int k = 0;
        for (; k + 4 <= n; k += 4) group.template operator()<Common, Untextured, MixSource>(k, 4);
        switch (n - k) {
        case 1: group.template operator()<Common, Untextured, MixSource>(k, 1); break;
        case 2: group.template operator()<Common, Untextured, MixSource>(k, 2); break;
        case 3: group.template operator()<Common, Untextured, MixSource>(k, 3); break;
        default: break;
        }
    };
    if (!(z_cmp && !zsrc_prim)) groups.template operator()<false>();
    else if (texel_test) groups.template operator()<true>();
    else if constexpr (C == SpanColour::shade) {
        // The shade passed through: its alpha is the combined alpha (source 0
        // and source 2 give the same factor).
        if constexpr (B == SpanBlend::mix) {
            if (mix_source != 1) groups.template operator()<true, true, 0>();
            else groups.template operator()<true, true>();
        } else {
            groups.template operator()<true, true>();
        }
    }
    written += n_written;
    rejected_depth += n_depth;
    rejected_texel += n_texel;
}

} // namespace krvl::raster::span_kernels
#endif
