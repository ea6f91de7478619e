// Software rectangles: texture rectangles (with a span loop for the common
// modes) and fill rectangles.
#include "raster/primitive_setup.hpp"
#include "raster/span_loops.hpp"

#include <algorithm>

namespace krvl::raster {


void SoftwareRaster::rectangle(const DrawContext& context, int x0, int y0, int x1, int y1, bool fill, u32 tile,
                               float s, float t, float dsdx, float dtdy, bool flip) {
    if (fill) fill_rectangle(context, x0, y0, x1, y1);
    else texture_rectangle(context, x0, y0, x1, y1, tile, s, t, dsdx, dtdy, flip);
}

void SoftwareRaster::texture_rectangle(const DrawContext& context, int x0, int y0, int x1, int y1, u32 tile,
                                       float s0, float t0, float dsdx, float dtdy, bool flip) {
    const krvl::rdp::State& state = context.rdp;
    const u32 othermode_h = state.othermode_h, othermode_l = state.othermode_l;
    const u32 cycle = state.cycle_type();
    const bool copy = cycle == krvl::rdp::cycle_copy;
    if (copy) {
        ++x1;
        ++y1;
    }
    const RenderTarget& target = context.colour;
    if (!target.pixels) return;
    DepthTarget depth_target;
    if (context.depth.pixels) depth_target = depth_target_for(target, context.depth, othermode_l);
    const u16 z = (othermode_l & om::l_zsrc_prim) ? u16(context.prim_depth & 0x7FFF) : u16(0);
    const ScissorBox& scissor = context.scissor;
    const float lo_x = static_cast<float>(std::max(x0, scissor.ulx));
    const float hi_x = static_cast<float>(std::min({x1, scissor.lrx, static_cast<int>(context.image_width)}));
    const float lo_y = static_cast<float>(std::max(y0, scissor.uly));
    const float hi_y = static_cast<float>(std::min({y1, scissor.lry, static_cast<int>(context.image_height)}));
    if (!(hi_x > lo_x) || !(hi_y > lo_y) || lo_x < 0 || lo_y < 0) return;
    int cx0, cx1, cy0, cy1;
    pixel_range(lo_x, hi_x, target.scale_x, target.width, cx0, cx1, true);
    pixel_range(lo_y, hi_y, target.scale_y, target.height, cy0, cy1, true);

    const Combiner& comb = prepared_combiner(state);
    const Blender blend(state);
    Sampler first(state, context.tiles[tile & 7]);
    attach_texels(context, first, context.tiles[tile & 7]);
    const bool lod_on = (othermode_h & om::h_lod) != 0;
    const bool second_used =
        cycle == krvl::rdp::cycle_2 && !lod_on && Combiner::uses_texel1(state.combine_w0, state.combine_w1);
    Sampler second;
    if (second_used) {
        second.prepare(state, context.tiles[(tile + 1) & 7]);
        attach_texels(context, second, context.tiles[(tile + 1) & 7]);
    }
    const bool bilinear = !copy && (othermode_h & om::h_bilerp);
    const bool average = (othermode_h & (om::h_bilerp | om::h_average)) == (om::h_bilerp | om::h_average);
    const u8 shade[4] = {u8(state.combine_set ? 0 : 255), u8(state.combine_set ? 0 : 255), u8(state.combine_set ? 0 : 255),
                         u8(state.combine_set ? 0 : 255)};
    [[maybe_unused]] const bool fast = context.fast_spans && first.valid && first.kind == Sampler::decoded;
#if KRVL_RASTER_SSE2
    // Texel colour stored as it is, after an optional alpha threshold: its
    // own span loop.
    const SpanChoice span_choice =
        choose_span_loop({true, fast, true, true, &comb, &blend, &first, bilinear, average, depth_target, true, z});
    const SpanFn simple = span_choice.loop;
    const SimpleSpan& simple_base = span_choice.base;
#endif
    for (int j = cy0; j < cy1; ++j) {
        const float fy = j / target.scale_y;
        const float dy = fy - y0;
        u16* row = target.pixels + std::size_t(j) * target.width;
        u16* zrow = depth_target.pixels ? depth_target.pixels + std::size_t(j) * depth_target.width : nullptr;
#if KRVL_RASTER_SSE2
        if (fast) {
            // Coordinates of a chunk four pixels at a time (the same float
            // operations as the loop below), then the integer stages.
            constexpr int chunk = 64;
            alignas(16) float s_arr[chunk], t_arr[chunk];
            alignas(16) std::int32_t x_arr[chunk];
            SampleCoords sc;
            const float s_row = s0 + dsdx * dy, t_row = t0 + dtdy * dy;
            for (int c0 = cx0; c0 < cx1; c0 += chunk) {
                const int n = std::min(chunk, cx1 - c0);
                for (int k = 0; k < n; k += 4) {
                    const __m128 fx = _mm_div_ps(
                        _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(c0 + k), _mm_setr_epi32(0, 1, 2, 3))),
                        _mm_set1_ps(target.scale_x));
                    const __m128 dx = _mm_sub_ps(fx, _mm_set1_ps(static_cast<float>(x0)));
                    const __m128 sv = flip ? _mm_set1_ps(s_row) : _mm_add_ps(_mm_set1_ps(s0), _mm_mul_ps(_mm_set1_ps(dsdx), dx));
                    const __m128 tv = flip ? _mm_add_ps(_mm_set1_ps(t0), _mm_mul_ps(_mm_set1_ps(dtdy), dx)) : _mm_set1_ps(t_row);
                    _mm_store_si128(reinterpret_cast<__m128i*>(x_arr + k), _mm_cvttps_epi32(fx));
                    _mm_store_ps(s_arr + k, sv);
                    _mm_store_ps(t_arr + k, tv);
                    sampler_coords4(first, bilinear, average, sv, tv, sc, k);
                }
                if (simple) {
                    SimpleSpan sp = simple_base;
                    sp.row = row, sp.zrow = zrow, sp.sc = &sc;
                    u64 unused_written = 0, unused_depth = 0, unused_texel = 0;
                    simple(sp, c0, n, unused_written, unused_depth, unused_texel);
                    continue;
                }
                for (int k = 0; k < n; ++k) {
                    const int i = c0 + k;
                    if (zrow && depth_target.cmp && zrow[i] < z) continue;
                    if (!sc.ok[k]) continue;
                    u8 tex0[4], tex1[4];
                    krvl::rdp::detail::sample_decoded_packed(first, sc.i00[k], sc.i10[k], sc.i01[k], sc.i11[k],
                                                             static_cast<u32>(sc.w[k]), bilinear, tex0);
                    const u8* t1 = tex0;
                    if (second_used) {
                        if (!krvl::rdp::detail::sample(second, s_arr[k], t_arr[k], bilinear, average, tex1))
                            tex1[0] = tex1[1] = tex1[2] = tex1[3] = 0;
                        t1 = tex1;
                    }
                    u8 out[4];
                    const u8 cvg = krvl::rdp::detail::combine(comb, tex0, t1, shade, 255, out);
                    u16 result;
                    if (!krvl::rdp::detail::blend(blend, out, shade[3], cvg, row[i], x_arr[k], static_cast<int>(fy),
                                                  result))
                        continue;
                    row[i] = result;
                    if (zrow && depth_target.upd) zrow[i] = z;
                }
            }
            continue;
        }
#endif
        for (int i = cx0; i < cx1; ++i) {
            const float fx = i / target.scale_x;
            const float dx = fx - x0;
            if (zrow && depth_target.cmp && zrow[i] < z) continue;
            const float s = flip ? s0 + dsdx * dy : s0 + dsdx * dx;
            const float t = flip ? t0 + dtdy * dx : t0 + dtdy * dy;
            u8 tex0[4], tex1[4];
            if (!krvl::rdp::detail::sample(first, s, t, bilinear, average, tex0)) continue;
            const u8* t1 = tex0;
            if (second_used) {
                if (!krvl::rdp::detail::sample(second, s, t, bilinear, average, tex1)) tex1[0] = tex1[1] = tex1[2] = tex1[3] = 0;
                t1 = tex1;
            }
            u8 out[4];
            const u8 cvg = krvl::rdp::detail::combine(comb, tex0, t1, shade, 255, out);
            u16 result;
            if (!krvl::rdp::detail::blend(blend, out, shade[3], cvg, row[i], static_cast<int>(fx), static_cast<int>(fy), result))
                continue;
            row[i] = result;
            if (zrow && depth_target.upd) zrow[i] = z;
        }
    }
}

void SoftwareRaster::fill_rectangle(const DrawContext& context, int x0, int y0, int x1, int y1) {
    const RenderTarget& target = context.colour;
    if (!target.pixels) return;
    if (x1 <= x0 || y1 <= y0 || x1 <= 0 || y1 <= 0) return;
    int cx0, cx1, cy0, cy1;
    pixel_range(static_cast<float>(std::max(x0, 0)), static_cast<float>(x1), target.scale_x, target.width, cx0, cx1, true);
    pixel_range(static_cast<float>(std::max(y0, 0)), static_cast<float>(y1), target.scale_y, target.height, cy0, cy1, true);
    const u16 value = static_cast<u16>(context.fill_color);
    for (int j = cy0; j < cy1; ++j) std::fill(target.pixels + std::size_t(j) * target.width + cx0,
                                              target.pixels + std::size_t(j) * target.width + cx1, value);
}


} // namespace krvl::raster
