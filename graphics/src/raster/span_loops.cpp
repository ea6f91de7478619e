// The fixed-pipeline span loops and their choice.
#include "raster/span_loops.hpp"

#include <type_traits>

#if KRVL_RASTER_SSE2
namespace krvl::raster {
namespace {

// One chunk of a run through a fixed pipeline: depth test, texel, combiner
// and a one-cycle blender (after an optional alpha threshold).
template <SpanColour C, SpanBlend B>
void simple_span(const SimpleSpan& p, int c0, int n, u64& written, u64& rejected_depth, u64& rejected_texel) {
    // Everything the loop reads, in locals (the stores below go to memory).
    u16* const row = p.colour_row;
    u16* const zrow = p.depth_row;
    const SampleCoords& sc = *p.coords;
    const Sampler& sm = *p.sampler;
    const std::int32_t* const zv = p.depth_values;
    const std::int32_t* const shade = p.shade_values;
    const bool z_cmp = zrow && p.z_cmp, z_upd = zrow && p.z_upd, zsrc_prim = p.zsrc_prim, textured = p.textured;
    const bool bilinear = p.bilinear;
    const u16 prim_z = p.prim_z;
    const u32 threshold = p.threshold;
    const u8 mix_source = p.mix_alpha_source;
    const int mix_constant = p.mix_alpha_constant;
    u64 n_written = 0, n_depth = 0, n_texel = 0;
    for (int k = 0; k < n; ++k) {
        const int i = c0 + k;
        u16 z = 0;
        if (zrow) {
            z = zsrc_prim ? prim_z : static_cast<u16>(zv[k]);
            if (z_cmp && zrow[i] < z) {
                ++n_depth;
                continue;
            }
        }
        u32 colour;
        if constexpr (C == SpanColour::shade) {
            if (textured && !sc.ok[k]) {
                ++n_texel;
                continue;
            }
            colour = static_cast<u32>(shade[k]);
        } else {
            if (!sc.ok[k]) {
                ++n_texel;
                continue;
            }
            __m128i tex = krvl::rdp::detail::sample_decoded16(sm, sc.i00[k], sc.i10[k], sc.i01[k], sc.i11[k],
                                                              static_cast<u32>(sc.w[k]), bilinear);
            if constexpr (C == SpanColour::modulate) {
                // (t * s + 127) / 255 per channel: t * s + 127 fits 16 bits,
                // and for any 16-bit x, x / 255 == (x * 0x8081) >> 23.
                const __m128i s16 =
                    _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(shade[k])), _mm_setzero_si128());
                const __m128i x = _mm_add_epi16(_mm_mullo_epi16(tex, s16), _mm_set1_epi16(127));
                tex = _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
            }
            colour = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(tex, tex)));
        }
        if ((colour >> 24) < threshold) continue;
        if constexpr (B == SpanBlend::mix) {
            // With B = 1 - A the divisor is 255 and the sum stays below 2^16.
            const int a = mix_source == 2   ? static_cast<int>(static_cast<u32>(shade[k]) >> 24)
                          : mix_source == 1 ? mix_constant
                                            : static_cast<int>(colour >> 24);
            const int b = 255 - a;
            const u16 dst = row[i];
            const int r = (static_cast<int>(colour & 0xFF) * a + krvl::rdp::expand5(dst >> 11) * b + 127) / 255;
            const int g = (static_cast<int>((colour >> 8) & 0xFF) * a + krvl::rdp::expand5(dst >> 6) * b + 127) / 255;
            const int bl = (static_cast<int>((colour >> 16) & 0xFF) * a + krvl::rdp::expand5(dst >> 1) * b + 127) / 255;
            colour = static_cast<u32>(r | (g << 8) | (bl << 16));
        }
        row[i] = pack_bytes(colour);
        if (z_upd) zrow[i] = z;
        ++n_written;
    }
    written += n_written;
    rejected_depth += n_depth;
    rejected_texel += n_texel;
}

} // namespace

// The one choice of a fixed-pipeline span loop for triangles and
// rectangles: the combiner passes texel 0 (or modulates it by the shade, or
// passes the shade), the blender stores the colour or mixes it with memory,
// with at most an alpha threshold.
SpanChoice choose_span_loop(const SpanRequest& request) {
    SpanChoice choice;
    const Combiner& comb = *request.combiner;
    const Blender& blend = *request.blender;
    if (!request.allowed || blend.cvg_x_alpha || !(blend.compare == 0 || blend.compare == 1)) return choice;
    // The one-cycle blend colour x A + memory x (1 - A).
    const bool mixes = blend.cycle == krvl::rdp::cycle_1 && blend.blend0 && blend.sel_p[0] == 0 &&
                       blend.sel_m[0] == 1 && blend.sel_a[0] != 3 && blend.sel_b[0] == 0;
    if (request.rectangle) {
        // Texel colour stored as it is (copy mode, or a one-cycle mode
        // passing texel 0 through).
        const bool texel_colour = comb.cycle == krvl::rdp::cycle_copy ||
                                  (comb.set && !comb.modulate && comb.direct_colour == 0 && comb.direct_alpha == 0);
        if (!texel_colour || !(blend.passthrough || blend.cycle == krvl::rdp::cycle_copy ||
                               blend.cycle == krvl::rdp::cycle_fill))
            return choice;
        choice.loop = &simple_span<SpanColour::texel, SpanBlend::store>;
    } else {
        if (!(blend.passthrough || mixes) || !comb.set || comb.cycle == krvl::rdp::cycle_copy) return choice;
        const bool tex_ok = request.textured && request.fast_texture;
        auto pick = [&](auto colour) {
            constexpr SpanColour C = decltype(colour)::value;
            choice.loop = mixes ? &simple_span<C, SpanBlend::mix> : &simple_span<C, SpanBlend::store>;
        };
        if (comb.modulate) {
            if (tex_ok) pick(std::integral_constant<SpanColour, SpanColour::modulate>{});
        } else if (comb.direct_colour == 0 && comb.direct_alpha == 0) {
            if (tex_ok) pick(std::integral_constant<SpanColour, SpanColour::texel>{});
        } else if (comb.direct_colour == 2 && comb.direct_alpha == 2) {
            if (!request.textured || request.fast_texture) pick(std::integral_constant<SpanColour, SpanColour::shade>{});
        }
        choice.base.mix_alpha_source = blend.sel_a[0] == 0 ? (blend.alpha_cvg_sel ? 1 : 0) : blend.sel_a[0];
        choice.base.mix_alpha_constant = blend.sel_a[0] == 1 ? blend.fog_a : 255;
    }
    SimpleSpan& base = choice.base;
    base.sampler = request.sampler;
    base.bilinear = request.bilinear, base.average = request.average, base.textured = request.textured;
    base.z_cmp = request.depth.cmp, base.z_upd = request.depth.upd, base.zsrc_prim = request.zsrc_prim;
    base.prim_z = request.prim_z;
    base.threshold = blend.compare == 1 ? blend.blend_alpha : 0;
    return choice;
}

} // namespace krvl::raster
#endif
