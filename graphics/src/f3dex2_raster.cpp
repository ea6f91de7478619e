// The interpreter's primitives: clipping, set-up and culling, then the raster
// back end or the software rasteriser ("no back end means software").
#include "graphics/f3dex2.hpp"
#include "graphics/gbi.hpp"

#include "raster/primitive_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using krvl::raster::DrawContext;
using krvl::raster::PixelCounts;
using krvl::raster::Primitive;
using krvl::raster::round_channel;
namespace om = krvl::rdp::om;

// The interpreter's counters as the software rasteriser's statistics sink.
class InterpreterStatistics final : public krvl::raster::DrawStatistics {
public:
    explicit InterpreterStatistics(F3DEX2Interpreter& interpreter) : interpreter_(interpreter) {}
    void triangle_cycle(u32 cycle, bool two_textures) override { count_cycle(interpreter_, cycle, two_textures); }
    void triangle_texture(u32 format, u32 size) override { count_texture(interpreter_, format, size); }
    void untextured_triangle() override { ++interpreter_.untextured_triangles; }
    void triangle_drawn(const PixelCounts& counts) override { count_drawn(interpreter_, counts); }
    void line_drawn(const PixelCounts& counts) override {
        add_pixels(interpreter_, counts);
        interpreter_.line_pixel_count += counts.written;
    }
    // The interpreter is held in a local: each counter's store would
    // otherwise read the member again.
    void triangle_counted(const krvl::raster::TriangleCounts& counts) override {
        F3DEX2Interpreter& counted = interpreter_;
        if (counts.mode_set) count_cycle(counted, counts.cycle, counts.two_textures);
        if (counts.textured) count_texture(counted, counts.format, counts.size);
        else ++counted.untextured_triangles;
        count_drawn(counted, counts.pixels);
    }

private:
    static void count_cycle(F3DEX2Interpreter& counted, u32 cycle, bool two_textures) {
        ++counted.triangles_by_cycle[cycle & 3];
        if (two_textures) ++counted.two_texture_triangles;
    }
    static void count_texture(F3DEX2Interpreter& counted, u32 format, u32 size) {
        ++counted.texture_format_counts[format & 7][size & 3];
    }
    static void count_drawn(F3DEX2Interpreter& counted, const PixelCounts& counts) {
        add_pixels(counted, counts);
        ++counted.triangle_count;
    }
    static void add_pixels(F3DEX2Interpreter& counted, const PixelCounts& counts) {
        counted.written_pixels += counts.written;
        counted.depth_rejected_pixels += counts.rejected_depth;
        counted.invalid_texel_pixels += counts.rejected_texel;
    }
    F3DEX2Interpreter& interpreter_;
};

// Distance of a vertex from clip plane `plane` (0-5: -x, +x, -y, +y, -z, +z);
// inside when not negative. The axis comes from an array rather than a jump
// table: the clipping loops run through the planes for every clipped vertex.
float plane_distance(const Vertex3D& v, int plane) {
    const float axis[3] = {v.clip_x, v.clip_y, v.clip_z};
    const float value = axis[plane >> 1];
    return (plane & 1) ? v.clip_w - value : v.clip_w + value;
}

// Whether a vertex lies inside all six clip planes (plane_distance not
// negative and not NaN), without a branch per plane.
bool inside_clip_volume(const Vertex3D& v) {
    const float w = v.clip_w;
#if defined(__SSE2__)
    // The six sums and differences at once: w + x and w - x, for x, y, z
    // (the fourth lanes, w + w and w - w, are ignored).
    static_assert(offsetof(Vertex3D, clip_w) == offsetof(Vertex3D, clip_x) + 3 * sizeof(float));
    float clip[4];
    std::memcpy(clip, &v.clip_x, sizeof clip);
    const __m128 xyzw = _mm_loadu_ps(clip), wwww = _mm_set1_ps(w), zero = _mm_setzero_ps();
    const int plus = _mm_movemask_ps(_mm_cmpge_ps(_mm_add_ps(wwww, xyzw), zero));
    const int minus = _mm_movemask_ps(_mm_cmpge_ps(_mm_sub_ps(wwww, xyzw), zero));
    return (plus & minus & 7) == 7;
#else
    return (w + v.clip_x >= 0.0f) & (w - v.clip_x >= 0.0f) & (w + v.clip_y >= 0.0f) & (w - v.clip_y >= 0.0f) &
           (w + v.clip_z >= 0.0f) & (w - v.clip_z >= 0.0f);
#endif
}

// New screen fields of a clipped vertex; false when it lies on or behind the
// eye plane (clip_w <= 1e-7).
bool project_to_screen(const F3DEX2Interpreter::Viewport& viewport, Vertex3D& v) {
    if (!(v.clip_w > 1e-7f)) return false;
    const float sx = viewport.scale[0] / 4.0f, tx = viewport.translate[0] / 4.0f;
    const float sy = viewport.scale[1] / 4.0f, ty = viewport.translate[1] / 4.0f;
    const float sz = viewport.scale[2], tz = viewport.translate[2];
    const float inv = 1.0f / v.clip_w;
    v.screen_x = v.clip_x * inv * sx + tx;
    v.screen_y = -(v.clip_y * inv) * sy + ty;
    v.screen_z = v.clip_z * inv * sz + tz;
    return true;
}

// Copies a target field by field: render_buffer's result was just stored
// field by field, and a whole-struct copy reads it back in wider loads than
// the stores (a stalled load per primitive).
void copy_target(RenderTarget& to, const RenderTarget& from) {
    to.pixels = from.pixels, to.width = from.width, to.height = from.height;
    to.scale_x = from.scale_x, to.scale_y = from.scale_y;
}

} // namespace

DrawContext F3DEX2Interpreter::draw_context(const RenderTarget& colour) {
    DrawContext context;
    context.rdp = rdp_state();
    context.tiles = tiles;
    context.texel_cache = &texel_cache;
    copy_target(context.colour, colour);
    context.scissor = {scissor.ulx, scissor.uly, scissor.lrx, scissor.lry};
    context.image_width = color_image.width;
    context.image_height = image_height(color_image.width);
    context.geometry_mode = geometry_mode;
    context.texture_tile = texture_tile;
    context.texture_on = texture_on;
    context.fill_color = fill_color;
    context.prim_depth = prim_depth;
    context.fast_spans = fast_spans;
    return context;
}

// Inline into each primitive (the only callers are in this file): one call
// fewer per triangle.
[[gnu::always_inline]] inline void F3DEX2Interpreter::attach_depth_image(DrawContext& context, Primitive primitive) {
    if (depth_image != 0 && krvl::raster::uses_depth_image(primitive, geometry_mode, othermode_h))
        copy_target(context.depth, render_buffer(depth_image, (othermode_l & om::l_z_upd) != 0));
}

// ---------------------------------------------------------------------------
// Triangles

void F3DEX2Interpreter::rasterize_triangle(const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) {
    if (a.screen_fixed || b.screen_fixed || c.screen_fixed) {
        rasterize_triangle_screen(a, b, c);
        return;
    }
    constexpr int max_poly = 15;
    const bool inside = inside_clip_volume(a) & inside_clip_volume(b) & inside_clip_volume(c);
    // Screen fields for the polygon, then a fan from its first vertex.
    auto draw = [&](Vertex3D* poly, int n) {
        for (int i = 0; i < n; ++i)
            if (!project_to_screen(viewport, poly[i])) return;
        for (int i = 1; i + 1 < n; ++i) rasterize_triangle_screen(poly[0], poly[i], poly[i + 1]);
    };
    if (inside) {
        Vertex3D tri[3] = {a, b, c};
        draw(tri, 3);
    } else {
        // The polygon in two buffers, clipped by each plane in turn. The
        // buffers are left uninitialised: only the first n entries are read.
        union Buffers {
            Buffers() {}
            Vertex3D poly[2][max_poly];
        } buffers;
        buffers.poly[0][0] = a, buffers.poly[0][1] = b, buffers.poly[0][2] = c;
        Vertex3D(&buf)[2][max_poly] = buffers.poly;
        int n = 3;
        int cur = 0;
        for (int plane = 0; plane < 6; ++plane) {
            const Vertex3D* in = buf[cur];
            // A plane with every vertex inside it (none negative or NaN)
            // would hand the polygon on unchanged.
            float distance[max_poly];
            bool all_inside = true;
            for (int i = 0; i < n; ++i) {
                distance[i] = plane_distance(in[i], plane);
                all_inside &= distance[i] >= 0.0f;
            }
            if (all_inside) continue;
            Vertex3D* out = buf[cur ^ 1];
            int m = 0;
            for (int i = 0; i < n; ++i) {
                const int previous = i == 0 ? n - 1 : i - 1;
                const Vertex3D& P = in[previous];
                const Vertex3D& C = in[i];
                const float dP = distance[previous], dC = distance[i];
                if ((dP >= 0.0f) != (dC >= 0.0f) && std::fabs(dP - dC) > 1e-7f) {
                    const float f = dP / (dP - dC);
                    if (m < max_poly) {
                        Vertex3D& v = out[m++];
                        v = Vertex3D{};
                        v.clip_x = P.clip_x + (C.clip_x - P.clip_x) * f;
                        v.clip_y = P.clip_y + (C.clip_y - P.clip_y) * f;
                        v.clip_z = P.clip_z + (C.clip_z - P.clip_z) * f;
                        v.clip_w = P.clip_w + (C.clip_w - P.clip_w) * f;
                        v.s = P.s + (C.s - P.s) * f;
                        v.t = P.t + (C.t - P.t) * f;
                        v.r = round_channel(P.r + (C.r - P.r) * f);
                        v.g = round_channel(P.g + (C.g - P.g) * f);
                        v.b = round_channel(P.b + (C.b - P.b) * f);
                        v.a = round_channel(P.a + (C.a - P.a) * f);
                    }
                }
                if (dC >= 0.0f && m < max_poly) out[m++] = C;
            }
            n = m;
            cur ^= 1;
            if (n < 3) return;
        }
        draw(buf[cur], n);
    }
}

void F3DEX2Interpreter::rasterize_triangle_screen(const Vertex3D& v0, const Vertex3D& v1, const Vertex3D& v2) {
    if (!rdram || color_image.size != 2) return;
    const RenderTarget target = render_buffer(color_image.address, true);
    if (!target.pixels) return;
    DrawContext context = draw_context(target);
    krvl::raster::TriangleSetup setup;
    if (!krvl::raster::setup_triangle(context, v0, v1, v2, setup)) return;
    if (krvl::raster::culled(geometry_mode, setup.edges.doubled_area)) {
        ++culled_triangles;
        return;
    }
    if (raster) {
        raster->triangle(*this, v0, v1, v2);
        ++triangle_count;
        return;
    }
    InterpreterStatistics statistics(*this);
    context.statistics = &statistics;
    attach_depth_image(context, Primitive::triangle);
    software_raster_.triangle(context, setup, v0, v1, v2);
}

// ---------------------------------------------------------------------------
// Lines

void F3DEX2Interpreter::rasterize_line(const Vertex3D& a_in, const Vertex3D& b_in, i8 width, const Vertex3D& flat) {
    if (!rdram || color_image.size != 2 || color_image.width == 0) return;
    const float line_width = width * 0.5f + 1.5f;
    if (!(line_width > 0.0f)) return;
    const RenderTarget target = render_buffer(color_image.address, true);
    if (!target.pixels) return;

    Vertex3D a = a_in, b = b_in;
    if (!a.screen_fixed && !b.screen_fixed) {
        for (int plane = 0; plane < 6; ++plane) {
            const float da = plane_distance(a, plane), db = plane_distance(b, plane);
            if (!std::isfinite(da) || !std::isfinite(db)) return;
            if (da < 0 && db < 0) return;
            if (da >= 0 && db >= 0) continue;
            const float f = da / (da - db);
            Vertex3D n = a;
            n.clip_x = a.clip_x + (b.clip_x - a.clip_x) * f;
            n.clip_y = a.clip_y + (b.clip_y - a.clip_y) * f;
            n.clip_z = a.clip_z + (b.clip_z - a.clip_z) * f;
            n.clip_w = a.clip_w + (b.clip_w - a.clip_w) * f;
            n.r = round_channel(a.r + (b.r - a.r) * f);
            n.g = round_channel(a.g + (b.g - a.g) * f);
            n.b = round_channel(a.b + (b.b - a.b) * f);
            n.a = round_channel(a.a + (b.a - a.a) * f);
            if (da < 0) a = n;
            else b = n;
        }
        for (Vertex3D* end : {&a, &b})
            if (!project_to_screen(viewport, *end)) return;
    }
    DrawContext context = draw_context(target);
    krvl::raster::LineSetup setup;
    if (!krvl::raster::setup_line(context, a, b, line_width, setup)) return;

    ++line_count;
    if (raster) {
        raster->line(*this, a, b, flat, line_width);
        return;
    }
    InterpreterStatistics statistics(*this);
    context.statistics = &statistics;
    attach_depth_image(context, Primitive::line);
    software_raster_.line(context, setup, a, b, flat);
}

// ---------------------------------------------------------------------------
// Rectangles

void F3DEX2Interpreter::draw_texture_rectangle(int x0, int y0, int x1, int y1, u32 tile, float s, float t,
                                               float dsdx, float dtdy, bool flip) {
    if (!rdram || color_image.size != 2) return;
    if (raster) {
        raster->rectangle(*this, x0, y0, x1, y1, false, tile, s, t, dsdx, dtdy, flip);
        return;
    }
    const RenderTarget target = render_buffer(color_image.address, true);
    if (!target.pixels) return;
    DrawContext context = draw_context(target);
    attach_depth_image(context, Primitive::texture_rectangle);
    software_raster_.texture_rectangle(context, x0, y0, x1, y1, tile, s, t, dsdx, dtdy, flip);
}

void F3DEX2Interpreter::draw_fill_rectangle(int x0, int y0, int x1, int y1) {
    if (!rdram || color_image.size != 2) return;
    if (raster) {
        raster->rectangle(*this, x0, y0, x1, y1, true, 0, 0.0f, 0.0f, 0.0f, 0.0f, false);
        ++rect_count;
        return;
    }
    const RenderTarget target = render_buffer(color_image.address, true);
    if (!target.pixels) return;
    ++rect_count;
    software_raster_.fill_rectangle(draw_context(target), x0, y0, x1, y1);
}
