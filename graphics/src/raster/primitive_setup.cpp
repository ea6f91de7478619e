// Triangle and line set-up.
#include "raster/primitive_setup.hpp"

#include "graphics/gbi.hpp"

#include <algorithm>
#include <cmath>

namespace krvl::raster {

namespace {

// A value limited to [0, limit] (NaN: 0). Rounding after the limit gives
// what rounding before it gives, the limits being whole numbers.
float limited(float value, float limit) { return value > 0.0f ? (value < limit ? value : limit) : 0.0f; }

// The floor and the ceiling of a value in [0, limit]: its truncation, plus
// one for the ceiling where that fell short (exact below 2^31: from 2^23 on
// every float is whole).
int floor_of_limited(float value) { return static_cast<int>(value); }
// If truncation falls short of the value, one is added: 2.3 gives 2 + 1 = 3, while 4.0 stays 4.
int ceiling_of_limited(float value) {
    const int whole = static_cast<int>(value);
    return whole + (static_cast<float>(whole) < value ? 1 : 0);
}

} // namespace

// Example: low 1.5, high 10.2, scale 2, limit 100 give 3.0 and 20.4, so the range is [3, 21). With
// round_low_up, a low of 1.25 scales to 2.5 and gives 3 instead of 2.
void pixel_range(float low, float high, float scale, u32 limit, int& first, int& last, bool round_low_up) {
    const float limit_f = static_cast<float>(limit);
    const float low_limited = limited(low * scale, limit_f);
    first = round_low_up ? ceiling_of_limited(low_limited) : floor_of_limited(low_limited);
    last = ceiling_of_limited(limited(high * scale, limit_f));
}

bool setup_triangle(const DrawContext& context, const Vertex3D& v0, const Vertex3D& v1, const Vertex3D& v2,
                    TriangleSetup& setup) {
    // Only x and y are checked here; screen z is not used by triangle set-up.
    for (const Vertex3D* v : {&v0, &v1, &v2})
        if (!std::isfinite(v->screen_x) || !std::isfinite(v->screen_y)) return false;

    // Bounds in target pixels (the float range is limited before conversion).
    const ScissorBox& scissor = context.scissor;
    const float min_x = std::min({v0.screen_x, v1.screen_x, v2.screen_x});
    const float max_x = std::max({v0.screen_x, v1.screen_x, v2.screen_x});
    const float min_y = std::min({v0.screen_y, v1.screen_y, v2.screen_y});
    const float max_y = std::max({v0.screen_y, v1.screen_y, v2.screen_y});
    // The box is the vertex extent intersected with the scissor and the image, with 0 as a further
    // lower limit, all before any pixel rounding.
    const float lo_x = std::max({static_cast<float>(scissor.ulx), min_x, 0.0f});
    const float hi_x = std::min({static_cast<float>(context.image_width), static_cast<float>(scissor.lrx), max_x});
    const float lo_y = std::max({static_cast<float>(scissor.uly), min_y, 0.0f});
    const float hi_y = std::min({static_cast<float>(context.image_height), static_cast<float>(scissor.lry), max_y});
    // A triangle whose vertices share one x or one y gives an empty box and is dropped here.
    if (!(hi_x > lo_x) || !(hi_y > lo_y)) return false;
    PixelBounds& bounds = setup.bounds;
    const RenderTarget& target = context.colour;
    pixel_range(lo_x, hi_x, target.scale_x, target.width, bounds.x0, bounds.x1, false);
    pixel_range(lo_y, hi_y, target.scale_y, target.height, bounds.y0, bounds.y1, false);
    clip_bounds(context, bounds);
    // clip_bounds may empty a box that was non-empty before it.
    if (bounds.x1 <= bounds.x0 || bounds.y1 <= bounds.y0) return false;

    setup.edges = TriangleEdges::of(v0.screen_x, v0.screen_y, v1.screen_x, v1.screen_y, v2.screen_x, v2.screen_y);
    // The signed area is kept in setup.edges so culled() can read its sign; only its size is
    // tested here.
    return std::fabs(setup.edges.doubled_area) >= 1e-4f;
}

bool setup_line(const DrawContext& context, const Vertex3D& a, const Vertex3D& b, float width, LineSetup& setup) {
    const float dx = b.screen_x - a.screen_x, dy = b.screen_y - a.screen_y;
    const float length_squared = dx * dx + dy * dy;
    // A squared length of at least 1e-8 means the ends are at least 1e-4 apart. z must be finite
    // because the line loop interpolates it for depth.
    if (!std::isfinite(length_squared) || !(length_squared >= 1e-8f) || !std::isfinite(a.screen_z) ||
        !std::isfinite(b.screen_z))
        return false;
    const ScissorBox& scissor = context.scissor;
    const float half = width / 2.0f;
    // The segment's box grows by half the width on each side, so it holds every pixel the width
    // test can accept. Example: ends at x 10 and 20 with width 4 give x from 8 to 22.
    const float x_low = std::max({std::min(a.screen_x, b.screen_x) - half, float(scissor.ulx), 0.0f});
    const float x_high = std::min({std::max(a.screen_x, b.screen_x) + half, float(scissor.lrx), float(context.image_width)});
    const float y_low = std::max({std::min(a.screen_y, b.screen_y) - half, float(scissor.uly), 0.0f});
    const float y_high =
        std::min({std::max(a.screen_y, b.screen_y) + half, float(scissor.lry), float(context.image_height)});
    if (!(x_high > x_low) || !(y_high > y_low)) return false;
    const RenderTarget& target = context.colour;
    pixel_range(x_low, x_high, target.scale_x, target.width, setup.bounds.x0, setup.bounds.x1, false);
    pixel_range(y_low, y_high, target.scale_y, target.height, setup.bounds.y0, setup.bounds.y1, false);
    // Unlike the other set-ups, this one does not test for an empty result after clipping; the
    // caller's loops then simply do nothing.
    clip_bounds(context, setup.bounds);
    setup.width = width, setup.dx = dx, setup.dy = dy, setup.length_squared = length_squared;
    return true;
}

bool texture_rectangle_bounds(const DrawContext& context, int x0, int y0, int x1, int y1, PixelBounds& bounds) {
    // Example: x0=10 and x1=19 cover 10 columns in copy mode, not 9.
    if (context.rdp.cycle_type() == rdp::cycle_copy) {
        // Copy mode includes the lower-right edge.
        ++x1;
        ++y1;
    }
    const RenderTarget& target = context.colour;
    const ScissorBox& scissor = context.scissor;
    const float lo_x = static_cast<float>(std::max(x0, scissor.ulx));
    const float hi_x = static_cast<float>(std::min({x1, scissor.lrx, static_cast<int>(context.image_width)}));
    const float lo_y = static_cast<float>(std::max(y0, scissor.uly));
    const float hi_y = static_cast<float>(std::min({y1, scissor.lry, static_cast<int>(context.image_height)}));
    // A negative upper-left corner left after the scissor drops the whole rectangle rather than
    // clamping it.
    if (!(hi_x > lo_x) || !(hi_y > lo_y) || lo_x < 0 || lo_y < 0) return false;
    // With round_low_up, a low edge that does not fall on a target pixel starts at the next whole
    // pixel.
    pixel_range(lo_x, hi_x, target.scale_x, target.width, bounds.x0, bounds.x1, true);
    pixel_range(lo_y, hi_y, target.scale_y, target.height, bounds.y0, bounds.y1, true);
    clip_bounds(context, bounds);
    return bounds.x1 > bounds.x0 && bounds.y1 > bounds.y0;
}

bool fill_rectangle_bounds(const DrawContext& context, int x0, int y0, int x1, int y1, PixelBounds& bounds) {
    // Negative x0 or y0 are clamped to 0 below, unlike texture rectangles. The scissor is not
    // applied here; only the target size and clip_bounds limit the box.
    if (x1 <= x0 || y1 <= y0 || x1 <= 0 || y1 <= 0) return false;
    const RenderTarget& target = context.colour;
    pixel_range(static_cast<float>(std::max(x0, 0)), static_cast<float>(x1), target.scale_x, target.width, bounds.x0,
                bounds.x1, true);
    pixel_range(static_cast<float>(std::max(y0, 0)), static_cast<float>(y1), target.scale_y, target.height, bounds.y0,
                bounds.y1, true);
    clip_bounds(context, bounds);
    return bounds.x1 > bounds.x0 && bounds.y1 > bounds.y0;
}

} // namespace krvl::raster
