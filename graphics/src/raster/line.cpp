// Software lines: the pixels within half the width of the segment between
// the two ends, through the combiner and blender.
#include "raster/primitive_setup.hpp"
#include "raster/pixel_steps.hpp"

#include <algorithm>
#include <cmath>

namespace krvl::raster {

// The per-pixel overload below runs only when setup_line accepts the ends. It rejects ends that
// are too close, non-finite coordinates, or a box with no pixel inside the scissor and image. The
// bounds it returns may still be empty after clip_bounds; the loops then run zero times.
void SoftwareRaster::line(const DrawContext& context, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
                          float width) {
    LineSetup setup;
    if (setup_line(context, a, b, width, setup)) line(context, setup, a, b, flat);
}

void SoftwareRaster::line(const DrawContext& context, const LineSetup& setup, const Vertex3D& a, const Vertex3D& b,
                          const Vertex3D& flat) {
    const RenderTarget& target = context.colour;
    const u32 othermode_l = context.rdp.othermode_l, geometry_mode = context.geometry_mode;
    const u32 prim_color = context.rdp.prim_color;
    const float dx = setup.dx, dy = setup.dy, length_squared = setup.length_squared, half = setup.width / 2.0f;
    // Pixels within half the width of the segment, between its ends.
    const int bx0 = setup.bounds.x0, bx1 = setup.bounds.x1, by0 = setup.bounds.y0, by1 = setup.bounds.y1;
    DepthTarget depth_target;
    if (context.depth.pixels) depth_target = depth_target_for(target, context.depth, othermode_l);
    const bool zsrc_prim = (othermode_l & om::l_zsrc_prim) != 0;
    const krvl::rdp::State& state = context.rdp;
    const Combiner& combiner = prepared_combiner(state);
    const Blender blend(state);
    const u8 white[4] = {255, 255, 255, 255};
    // The perpendicular test compares |px*dy - py*dx|, which is the distance times the length,
    // against half times the length. This avoids a square root per pixel. Example: dx=3, dy=4
    // gives length 5; with width 2 the limit is 5, so a pixel exactly 1 away gives 5 and is
    // rejected.
    const float limit = half * std::sqrt(length_squared);
    const bool shade = (geometry_mode & gbi::G_SHADE) != 0;
    // Smooth colour needs G_SHADE as well. Shade without smooth uses the flat vertex; no shade
    // uses prim_color, unpacked high byte first as r, g, b, a.
    const bool smooth = shade && (geometry_mode & gbi::G_SHADING_SMOOTH);
    u8 fixed_colour[4];
    if (shade) {
        fixed_colour[0] = flat.r, fixed_colour[1] = flat.g, fixed_colour[2] = flat.b, fixed_colour[3] = flat.a;
    } else {
        fixed_colour[0] = u8(prim_color >> 24), fixed_colour[1] = u8(prim_color >> 16);
        fixed_colour[2] = u8(prim_color >> 8), fixed_colour[3] = u8(prim_color);
    }
    // These are used only when smooth: each channel is start + change * u, then clamp_channel
    // truncates it to 0-255.
    const float start_colour[4] = {float(a.r), float(a.g), float(a.b), float(a.a)};
    const float colour_change[4] = {float(b.r) - a.r, float(b.g) - a.g, float(b.b) - a.b, float(b.a) - a.a};
    u64 written = 0, rejected = 0;
    for (int j = by0; j < by1; ++j) {
        // The pixel centre is taken back to native coordinates and made relative to end a.
        const float py = (j + 0.5f) / target.scale_y - a.screen_y;
        for (int i = bx0; i < bx1; ++i) {
            const float px = (i + 0.5f) / target.scale_x - a.screen_x;
            // u is the projection of the pixel onto the segment: 0 at a and 1 at b. Example:
            // dx=10, dy=0, px=2.5 gives u=0.25.
            const float u = (dx * px + dy * py) / length_squared;
            // The range is half-open, so pixels projecting onto b itself or beyond are skipped;
            // the negated test also skips NaN.
            if (!(u >= 0.0f && u < 1.0f)) continue;
            if (!(std::fabs(px * dy - py * dx) < limit)) continue;
            u16 z = 0;
            u16* depth_pixel = depth_target.pixels ? depth_target.pixels + std::size_t(j) * depth_target.width + i : nullptr;
            if (depth_pixel) {
                // With zsrc_prim every pixel takes the 15-bit prim depth. Otherwise screen z is
                // interpolated along u and scaled by depth_value.
                z = zsrc_prim ? u16(context.prim_depth & 0x7FFF) : depth_value(a.screen_z + (b.screen_z - a.screen_z) * u);
                // Only a stored depth below z rejects the pixel, so equal depths pass; these
                // rejections are the only ones counted.
                if (depth_target.cmp && *depth_pixel < z) {
                    ++rejected;
                    continue;
                }
            }
            u8 colour[4];
            if (smooth)
                for (int c = 0; c < 4; ++c) colour[c] = clamp_channel(start_colour[c] + colour_change[c] * u);
            else
                for (int c = 0; c < 4; ++c) colour[c] = fixed_colour[c];
            u8 out[4];
            // No texels are read. White fills both inputs ahead of the line colour, and the
            // returned coverage goes to the blender.
            const u8 coverage = krvl::rdp::detail::combine(combiner, white, white, colour, 255, out);
            u16* colour_pixel = target.pixels + std::size_t(j) * target.width + i;
            u16 result;
            // The blender gets native pixel coordinates; a false result leaves both colour and
            // depth unchanged.
            if (!krvl::rdp::detail::blend(blend, out, colour[3], coverage, *colour_pixel, static_cast<int>(i / target.scale_x),
                             static_cast<int>(j / target.scale_y), result))
                continue;
            *colour_pixel = result;
            // Depth is written only after the colour is, and only when the mode enables updates.
            if (depth_pixel && depth_target.upd) *depth_pixel = z;
            ++written;
        }
    }
    // written counts pixels whose colour was stored; the third count is always 0 for lines.
    statistics_of(context).line_drawn({written, rejected, 0});
}

} // namespace krvl::raster
