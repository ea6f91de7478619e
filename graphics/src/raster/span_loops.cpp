// The fixed-pipeline span loops and their choice.
#include "raster/span_kernels.hpp"

#include <algorithm>
#include <type_traits>

#if KRVL_RASTER_SSE2
namespace krvl::raster {
namespace {

using namespace span_kernels;

// The span loop of a colour and blend for the request's texture filter (the
// shade loop samples nothing).
template <SpanColour C, SpanBlend B>
SpanFn span_loop(const SpanRequest& request) {
    if (C == SpanColour::shade || !request.bilinear) return &simple_span<C, B, SpanFilter::point>;
    return &simple_span<C, B, SpanFilter::bilinear>;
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
        choice.loop = span_loop<SpanColour::texel, SpanBlend::store>(request);
    } else {
        if (!(blend.passthrough || mixes) || !comb.set || comb.cycle == krvl::rdp::cycle_copy) return choice;
        const bool tex_ok = request.textured && request.fast_texture;
        auto pick = [&](auto colour) {
            constexpr SpanColour C = decltype(colour)::value;
            choice.loop = mixes ? span_loop<C, SpanBlend::mix>(request) : span_loop<C, SpanBlend::store>(request);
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
