// Set-up shared by every executor of primitives: the pixel bounds, edges and
// culling of a triangle and the geometry of a line, from the screen fields.
#pragma once

#include "graphics/software_raster.hpp"
#include "raster/covered_run.hpp"

namespace krvl::raster {

// Target pixels [x0, x1) x [y0, y1).
struct PixelBounds {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// The target pixel range [first, last) of a native range [low, high] already
// limited to [0, limit / scale]: the low end rounded down (or up, with
// round_low_up), the high end up, both clamped to [0, limit].
void pixel_range(float low, float high, float scale, u32 limit, int& first, int& last, bool round_low_up);

// Narrows bounds to the context's clip box.
inline void clip_bounds(const DrawContext& context, PixelBounds& bounds) {
    context.clip.limit(bounds.x0, bounds.x1, bounds.y0, bounds.y1);
}

// The target pixels of a texture rectangle (corners as decoded, before the
// copy-mode widening) and of a fill rectangle; false when there are none.
bool texture_rectangle_bounds(const DrawContext& context, int x0, int y0, int x1, int y1, PixelBounds& bounds);
bool fill_rectangle_bounds(const DrawContext& context, int x0, int y0, int x1, int y1, PixelBounds& bounds);

struct TriangleSetup {
    TriangleEdges edges;
    PixelBounds bounds;
};

// The edges and pixel bounds of a screen triangle; false when nothing is
// drawn (a coordinate not finite, no pixel inside the scissor and image, or
// an area below 1e-4).
bool setup_triangle(const DrawContext& context, const Vertex3D& v0, const Vertex3D& v1, const Vertex3D& v2,
                    TriangleSetup& setup);

// Whether the geometry mode culls a triangle of this doubled area.
inline bool culled(u32 geometry_mode, float doubled_area) {
    if (geometry_mode & gbi::G_CULL_FRONT) return (geometry_mode & gbi::G_CULL_BACK) || doubled_area > 0;
    return (geometry_mode & gbi::G_CULL_BACK) && doubled_area < 0;
}

// A colour channel (interpolated between two vertices, or lit): rounded to
// the nearest integer (halves away from zero, as std::round) and limited to
// 0-255; NaN gives 0. Inline and without a library call: std::round(v) is
// above 0 exactly from v = 0.5 and reaches 255 exactly from v = 254.5, and
// between them v less its truncation is exact.
inline u8 round_channel(float v) {
    if (!(v >= 0.5f)) return 0;
    if (v >= 254.5f) return 255;
    const int whole = static_cast<int>(v);
    return static_cast<u8>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

struct LineSetup {
    float width = 0;           // native pixels
    float dx = 0, dy = 0;      // end b - end a on the screen
    float length_squared = 0;  // dx^2 + dy^2
    PixelBounds bounds;
};

// The geometry of a line between ends with screen fields; false when nothing
// is drawn (too short, a value not finite, or no pixel inside the scissor
// and image).
bool setup_line(const DrawContext& context, const Vertex3D& a, const Vertex3D& b, float width, LineSetup& setup);

} // namespace krvl::raster
