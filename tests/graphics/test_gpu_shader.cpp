// The HLSL raster shader, compiled to SPIR-V and run through Vulkan, against
// the CPU executor on the same recorded command batches: integer paths must
// give the same pixels bit for bit. Then GPURaster's own records through the
// shader, whole frames against the software HD replay. Skipped where no
// Vulkan device exists.
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <graphics/command_executor.hpp>
#include <graphics/gbi.hpp>
#include <graphics/gpu_commands.hpp>

#include "gfx_fixture.hpp"
#include "hd_scenes.hpp"
#include "race_frame.hpp"
#include "raster/primitive_setup.hpp"
#include "shader_batches.hpp"

using namespace gfxtest;
namespace gpu = krvl::gpu;
namespace om = krvl::rdp::om;
using gputest::CheckedCommandRaster;
using gputest::differences;
using gputest::run_shader;
using gputest::widened;

namespace {

constexpr u32 native_width = 320, native_height = 240;
constexpr u32 color_address = 0x200000, depth_address = 0x300000;

constexpr u32 cycle(u32 type) { return type << om::h_cycle_shift; }
// Blender selectors of the first cycle, in othermode_l's layout.
constexpr u32 blender(u32 p, u32 a, u32 m, u32 b) { return p << 30 | a << 26 | m << 22 | b << 18; }
// Colour = colour * shade alpha + memory * (1 - shade alpha).
constexpr u32 blend_with_memory = om::l_force_blend | blender(0, 2, 1, 0);

// An HD surface pair at a height of 720 or 1080 lines.
struct Surfaces {
    u32 width, height;
    float scale;
    std::vector<u16> color, depth;
    RenderTarget color_target() { return {color.data(), width, height, scale, scale}; }
    RenderTarget depth_target() { return {depth.data(), width, height, scale, scale}; }
};

Surfaces surfaces_for(u32 lines) {
    const float scale = float(lines) / native_height;
    const u32 width = u32(std::lround(native_width * scale));
    Surfaces s{width, lines, scale, {}, {}};
    s.color.resize(std::size_t(width) * lines);
    s.depth.assign(std::size_t(width) * lines, 0xFFFC);
    // A pattern under the primitives, so blending reads varied memory.
    for (std::size_t i = 0; i < s.color.size(); ++i) s.color[i] = u16((i * 2654435761u) >> 7) | 1;
    return s;
}

// Records primitives as the recording back end does: the box is the
// primitive's pixel bounds on the surface.
class Recording {
public:
    Recording(F3DEX2Interpreter& gi, gpu::CommandBatch& batch, Surfaces& surfaces, bool depth_in_color)
        : gi_(gi), recorder_(batch), depth_in_color_(depth_in_color) {
        context_.colour = surfaces.color_target();
        context_.scissor = {0, 0, int(native_width), int(native_height)};
        context_.image_width = native_width;
        context_.image_height = native_height;
    }
    void triangle(const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) {
        krvl::raster::TriangleSetup setup;
        if (!krvl::raster::setup_triangle(context_, a, b, c, setup)) return;
        const krvl::raster::PixelBounds& box = setup.bounds;
        recorder_.triangle(gi_, a, b, c, {box.x0, box.y0, box.x1, box.y1}, depth_mode());
    }
    void line(const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat, float width) {
        krvl::raster::LineSetup setup;
        if (!krvl::raster::setup_line(context_, a, b, width, setup)) return;
        const krvl::raster::PixelBounds& box = setup.bounds;
        recorder_.line(gi_, a, b, flat, width, {box.x0, box.y0, box.x1, box.y1}, depth_mode());
    }
    void fill(int x0, int y0, int x1, int y1) {
        krvl::raster::PixelBounds box;
        if (!krvl::raster::fill_rectangle_bounds(context_, x0, y0, x1, y1, box)) return;
        recorder_.fill_rectangle(gi_, x0, y0, {box.x0, box.y0, box.x1, box.y1});
    }
    void texture_rectangle(int x0, int y0, int x1, int y1, u32 tile, float s, float t, float dsdx, float dtdy,
                           bool flip = false) {
        context_.rdp.othermode_h = gi_.othermode_h;
        krvl::raster::PixelBounds box;
        if (!krvl::raster::texture_rectangle_bounds(context_, x0, y0, x1, y1, box)) return;
        // Rectangles read the depth image in every mode but copy.
        const bool copy = ((gi_.othermode_h >> om::h_cycle_shift) & 3) == krvl::rdp::cycle_copy;
        const gpu::DepthMode depth = copy ? gpu::depth_none : depth_in_color_ ? gpu::depth_in_color : gpu::depth_separate;
        recorder_.texture_rectangle(gi_, x0, y0, tile, s, t, dsdx, dtdy, flip, {box.x0, box.y0, box.x1, box.y1},
                                    depth);
    }

private:
    gpu::DepthMode depth_mode() const {
        if (!(gi_.geometry_mode & gbi::G_ZBUFFER)) return gpu::depth_none;
        return depth_in_color_ ? gpu::depth_in_color : gpu::depth_separate;
    }

    F3DEX2Interpreter& gi_;
    gpu::CommandRecorder recorder_;
    bool depth_in_color_;
    krvl::raster::DrawContext context_;
};

struct Case {
    const char* name;
    std::function<void(F3DEX2Interpreter&, Recording&)> draw;
    bool depth_in_color = false;  // the depth image is the colour image
};

Vertex3D vertex(float x, float y, float z = 0, u32 rgba = 0xFFFFFFFF) {
    return GfxTest::sv(x, y, z, u8(rgba >> 24), u8(rgba >> 16), u8(rgba >> 8), u8(rgba));
}

// Combiner operands of both cycles: colour A, B, C, D, then alpha A, B, C, D,
// as the G_SETCOMBINE words hold them.
struct CombinerCycle {
    u32 a, b, c, d, alpha_a, alpha_b, alpha_c, alpha_d;
};
void set_combiner(F3DEX2Interpreter& gi, const CombinerCycle& first, const CombinerCycle& second) {
    gi.combine_set = true;
    gi.combine_w0 = (first.a & 15) << 20 | (first.c & 31) << 15 | (first.alpha_a & 7) << 12 |
                    (first.alpha_c & 7) << 9 | (second.a & 15) << 5 | (second.c & 31);
    gi.combine_w1 = (first.b & 15) << 28 | (second.b & 15) << 24 | (second.alpha_a & 7) << 21 |
                    (second.alpha_c & 7) << 18 | (first.d & 7) << 15 | (first.alpha_b & 7) << 12 |
                    (first.alpha_d & 7) << 9 | (second.d & 7) << 6 | (second.alpha_b & 7) << 3 |
                    (second.alpha_d & 7);
}
// Operand codes.
enum : u32 { cc_combined = 0, cc_texel0 = 1, cc_texel1 = 2, cc_prim = 3, cc_shade = 4, cc_env = 5, cc_one = 6, cc_zero = 7 };
enum : u32 { cc_combined_alpha = 7, cc_prim_alpha = 10, cc_shade_alpha = 11, cc_lod = 13, cc_prim_lod = 14 };
enum : u32 { cc_texel0_alpha = 8 };
enum : u32 { ac_lod = 0, ac_prim_lod = 6 };

// Texel formats and sizes of a tile.
enum : u32 { fmt_rgba = 0, fmt_yuv = 1, fmt_ci = 2, fmt_ia = 3, fmt_i = 4 };
enum : u32 { size_4 = 0, size_8 = 1, size_16 = 2, size_32 = 3 };

// TMEM filled with varied bytes (palettes included).
void varied_tmem(F3DEX2Interpreter& gi, u32 seed) {
    for (u32 i = 0; i < sizeof gi.tmem; ++i) gi.tmem[i] = u8(gfxbench::detail::hash(i + seed));
}

// A tile of width x height texels at a TMEM byte address, rows of `line`
// 8-byte words (0: as wide as the tile).
F3DEX2Interpreter::Tile& set_tile(F3DEX2Interpreter& gi, u32 index, u32 format, u32 size, u32 tmem, u32 line,
                                  u32 width, u32 height) {
    F3DEX2Interpreter::Tile& tile = gi.tiles[index];
    tile = {};
    tile.format = format, tile.size = size, tile.tmem = tmem, tile.line = line;
    tile.lrs = int(width) - 1, tile.lrt = int(height) - 1;
    return tile;
}

Vertex3D textured_vertex(float x, float y, float s, float t, float w, u32 rgba = 0xFFFFFFFF, float z = 0) {
    Vertex3D v = GfxTest::sv(x, y, z, u8(rgba >> 24), u8(rgba >> 16), u8(rgba >> 8), u8(rgba), s, t);
    v.clip_w = w;
    return v;
}

// Textured triangles over the whole image: a perspective-corrected pair
// (with its far side minified), a sliver and one reaching off the image.
void textured_fan(Recording& scene) {
    scene.triangle(textured_vertex(10, 10, 0, 0, 1.0f, 0xFF8040FF), textured_vertex(310, 20, 250, -8, 4.0f),
                   textured_vertex(20, 230, -12, 190, 0.5f, 0x4080FF80));
    scene.triangle(textured_vertex(310, 20, 250, -8, 4.0f, 0x20C0A0FF), textured_vertex(20, 230, -12, 190, 0.5f),
                   textured_vertex(300, 235, 400, 300, 2.5f, 0xFFFFFF40));
    scene.triangle(textured_vertex(5, 120, 3.5f, 7.25f, 1.0f), textured_vertex(315, 121, 90, 9, 1.0f),
                   textured_vertex(160, 119.5f, 40, 40, 1.0f));
    scene.triangle(textured_vertex(-50, 60, -30, 0, 2.0f, 0x80808080), textured_vertex(200, -40, 70, -20, 1.0f),
                   textured_vertex(360, 280, 500, 600, 0.25f, 0x10F0F0FF));
}

// Untextured triangles in one-cycle mode with an unset combiner (the shade
// colour) and the given blender modes.
void shaded_mode(F3DEX2Interpreter& gi, u32 othermode_l, u32 geometry_mode = 0) {
    gi.othermode_h = cycle(krvl::rdp::cycle_1);
    gi.othermode_l = othermode_l;
    gi.geometry_mode = geometry_mode;
}

// A fan of shaded triangles in both windings, with shared edges, fractional
// corners, a sliver and a triangle reaching off the image.
void shaded_fan(Recording& scene) {
    scene.triangle(vertex(10.25f, 12.5f, 0, 0xFF000080), vertex(150.75f, 20.0f, 0, 0x00FF00FF),
                   vertex(40.5f, 170.125f, 0, 0x0000FF40));
    scene.triangle(vertex(150.75f, 20.0f, 0, 0x00FF00FF), vertex(40.5f, 170.125f, 0, 0x0000FF40),
                   vertex(300.0f, 200.5f, 0, 0xFFFFFF00));
    scene.triangle(vertex(5.0f, 230.0f, 0, 0x80808080), vertex(315.0f, 231.0f, 0, 0x10203040),
                   vertex(160.0f, 229.5f, 0, 0xF0E0D0C0));
    scene.triangle(vertex(-40.0f, -20.0f, 0, 0x204060FF), vertex(360.0f, 100.0f, 0, 0xFF6040FF),
                   vertex(200.0f, 280.0f, 0, 0x40FF20FF));
    scene.triangle(vertex(33.0f, 33.0f, 0, 0x123456FF), vertex(97.0f, 33.0f, 0, 0x123456FF),
                   vertex(33.0f, 97.0f, 0, 0x123456FF));  // flat, on pixel edges
}

std::vector<Case> cases() {
    return {
        {"fill rectangles",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             gi.othermode_h = cycle(krvl::rdp::cycle_fill);
             gi.fill_color = 0xF801F801;
             scene.fill(0, 0, 320, 240);
             gi.fill_color = 0x07C107C1;
             scene.fill(13, 7, 101, 233);
             gi.fill_color = 0x003E003E;
             scene.fill(300, 200, 400, 300);  // past the image
             gi.fill_color = 0xAAAB5555;
             scene.fill(-5, -5, 1, 1);        // one native pixel in the corner
             scene.fill(64, 64, 64, 90);      // empty
         }},
        {"flat and shaded triangles",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             shaded_mode(gi, 0);
             shaded_fan(scene);
         }},
        {"triangles blended with memory",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             shaded_mode(gi, blend_with_memory);
             shaded_fan(scene);
         }},
        {"alpha compare against the blend alpha, coverage times alpha",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             gi.blend_color = 0x00000070;
             shaded_mode(gi, 1 | blend_with_memory);
             shaded_fan(scene);
             shaded_mode(gi, om::l_cvg_x_alpha | blend_with_memory);
             shaded_fan(scene);
         }},
        {"dithered alpha compare",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             shaded_mode(gi, 3);
             shaded_fan(scene);
         }},
        {"two-cycle blending with the fog and blend colours",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             gi.fog_color = 0x80402060;
             gi.blend_color = 0x2080C0A0;
             shaded_mode(gi, blender(3, 1, 0, 0) | (2u << 28 | 2u << 24 | 0u << 20 | 1u << 16));
             gi.othermode_h = cycle(krvl::rdp::cycle_2);
             shaded_fan(scene);
         }},
        {"one-cycle combiners: plain inputs, products above and below zero",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             gi.prim_color = 0x60A0E080;
             gi.env_color = 0xF0301040;
             shaded_mode(gi, blend_with_memory);
             set_combiner(gi, {}, {cc_zero, cc_zero, cc_zero, cc_prim, cc_zero, cc_zero, cc_zero, cc_shade});
             shaded_fan(scene);
             // (ENV - SHADE) x PRIM alpha + SHADE, alpha (PRIM - SHADE) x ENV + SHADE.
             set_combiner(gi, {}, {cc_env, cc_shade, cc_prim_alpha, cc_shade, cc_prim, cc_shade, cc_env, cc_shade});
             shaded_fan(scene);
             // (SHADE - ENV) x SHADE alpha + ONE clamps high, (ZERO - ONE) x ... clamps low.
             set_combiner(gi, {}, {cc_shade, cc_env, cc_shade_alpha, cc_one, cc_zero, cc_one, cc_shade, cc_shade});
             shaded_fan(scene);
         }},
        {"two-cycle combiner feeding the combined colour on",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             gi.prim_color = 0x30C05090;
             gi.env_color = 0x8020F060;
             gi.prim_lod_frac = 0x70;
             gi.blend_color = 0x00000050;
             // Alpha compare on the first cycle's alpha; the first blender
             // cycle mixes with memory by the combined alpha.
             shaded_mode(gi, 1 | om::l_force_blend | blender(0, 0, 1, 0));
             gi.othermode_h = cycle(krvl::rdp::cycle_2);
             set_combiner(gi, {cc_prim, cc_shade, cc_shade_alpha, cc_env, cc_shade, cc_zero, ac_prim_lod, cc_env},
                          {cc_combined, cc_env, cc_combined_alpha, cc_shade, cc_combined, cc_zero, cc_shade, cc_prim});
             shaded_fan(scene);
             // LOD fractions, and a second cycle that hands the first on.
             set_combiner(gi, {cc_one, cc_shade, cc_lod, cc_zero, cc_one, cc_shade, ac_lod, cc_zero},
                          {cc_zero, cc_zero, cc_zero, cc_combined, cc_zero, cc_zero, cc_zero, cc_combined});
             shaded_fan(scene);
         }},
        {"texturing on with oversized tiles draws untextured",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             gi.texture_on = true;
             gi.texture_tile = 2;
             gi.tiles[2].uls = 4;
             gi.tiles[2].lrs = 1028;  // 1025 texels wide: one too many
             gi.tiles[0].lrt = 1024;
             shaded_mode(gi, 0);
             shaded_fan(scene);
         }},
        {"lines: smooth, flat and unshaded, across widths and directions",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             gi.prim_color = 0xC0408020;
             const Vertex3D flat = vertex(0, 0, 0, 0x40C0A0FF);
             auto star = [&](float width) {
                 scene.line(vertex(160, 120, 10, 0xFF0000FF), vertex(300.5f, 130.25f, 900, 0x00FF0080), flat, width);
                 scene.line(vertex(160, 120, 10, 0x0000FFFF), vertex(161.0f, 10.0f, 900, 0xFFFFFF00), flat, width);
                 scene.line(vertex(20, 230, 500, 0x808080FF), vertex(160, 120, 10, 0x10203040), flat, width);
                 scene.line(vertex(5.5f, 40.5f, 300, 0xFFFFFFFF), vertex(315.5f, 40.5f, 300, 0x000000FF), flat, width);
                 scene.line(vertex(-30, -30, 0, 0xFF00FFFF), vertex(350, 270, 2500, 0x00FF00FF), flat, width);
             };
             shaded_mode(gi, blend_with_memory, gbi::G_SHADE | gbi::G_SHADING_SMOOTH);
             star(1.0f);
             shaded_mode(gi, 0, gbi::G_SHADE);
             star(2.5f);
             shaded_mode(gi, om::l_z_cmp | om::l_z_upd, gbi::G_ZBUFFER);
             star(1.5f);
             shaded_mode(gi, 3 | om::l_z_upd, gbi::G_ZBUFFER | gbi::G_SHADE | gbi::G_SHADING_SMOOTH);
             star(4.0f);
         }},
        {"depth compare and update, then primitive depth",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             shaded_mode(gi, om::l_z_cmp | om::l_z_upd, gbi::G_ZBUFFER);
             scene.triangle(vertex(0, 0, 900.0f, 0xFF0000FF), vertex(320, 0, 100.0f, 0xFF0000FF),
                            vertex(0, 240, 500.0f, 0xFF0000FF));
             scene.triangle(vertex(320, 0, 900.0f, 0x00FF00FF), vertex(320, 240, 100.0f, 0x00FF00FF),
                            vertex(0, 0, 300.0f, 0x00FF00FF));
             gi.prim_depth = 0x1400;
             shaded_mode(gi, om::l_z_cmp | om::l_z_upd | om::l_zsrc_prim, gbi::G_ZBUFFER);
             scene.triangle(vertex(100, 50, 0, 0x0000FFFF), vertex(250, 60, 0, 0x0000FFFF),
                            vertex(120, 220, 0, 0x0000FFFF));
         }},
        {"depth written without compare, up to the far limit",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             shaded_mode(gi, om::l_z_upd, gbi::G_ZBUFFER);
             scene.triangle(vertex(0, 0, 1900.0f, 0xFF00FFFF), vertex(320, 10, 2200.0f, 0x00FFFFFF),
                            vertex(10, 240, -50.0f, 0xFFFF00FF));
         }},
        {"depth compared with and written into the colour image",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             shaded_mode(gi, om::l_z_cmp | om::l_z_upd, gbi::G_ZBUFFER);
             scene.triangle(vertex(0, 0, 900.0f, 0xFF0000FF), vertex(320, 0, 100.0f, 0xFF0000FF),
                            vertex(0, 240, 1500.0f, 0xFF0000FF));
             scene.triangle(vertex(320, 0, 1900.0f, 0x00FF00FF), vertex(320, 240, 100.0f, 0x00FF00FF),
                            vertex(0, 0, 300.0f, 0x00FF00FF));
         },
         true},
    };
}

// Textured cases: texel formats, wrap modes, filters, rectangles, copy mode,
// perspective, two textures and level of detail.
std::vector<Case> textured_cases() {
    return {
        {"texture rectangles in every texel format, point sampled and alpha compared",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 1);
             gi.blend_color = 0x00000060;
             // RGBA 16 and 32, IA 16, 8 and 4, CI 8 and 4, I 8 and 4, and two
             // formats read as opaque 16-bit colour.
             const u32 formats[][2] = {{fmt_rgba, size_16}, {fmt_rgba, size_32}, {fmt_ia, size_16},
                                       {fmt_ia, size_8},    {fmt_ia, size_4},    {fmt_ci, size_8},
                                       {fmt_ci, size_4},    {fmt_i, size_8},     {fmt_i, size_4},
                                       {fmt_yuv, size_16},  {fmt_rgba, size_8}};
             for (const u32 compare : {0u, 1u}) {
                 shaded_mode(gi, compare ? 1 | blend_with_memory : 0);
                 for (u32 k = 0; k < std::size(formats); ++k) {
                     F3DEX2Interpreter::Tile& tile =
                         set_tile(gi, 0, formats[k][0], formats[k][1], (k * 136) & 0x7F8, k % 3 == 0 ? 0 : 4, 16, 16);
                     tile.palette = k + 5;
                     tile.mask_s = tile.mask_t = 4;
                     gi.tlut_base = 2048 + 96 * k;
                     const int x = 8 + int(k % 4) * 78 + int(compare) * 20, y = 8 + int(k / 4) * 78 + int(compare) * 12;
                     scene.texture_rectangle(x, y, x + 50, y + 50, 0, -3.25f, 2.5f, 0.7f, 0.45f);
                 }
             }
         }},
        {"wrap, mirror and clamp under point, bilinear and average filtering",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 2);
             shaded_mode(gi, 0);
             struct AxisMode {
                 u32 clamp, mirror, mask, shift;
             };
             const AxisMode modes[] = {{0, 0, 3, 0}, {0, 1, 3, 2}, {1, 0, 0, 0}, {1, 1, 2, 12}};
             const u32 filters[] = {0, om::h_bilerp, om::h_bilerp | om::h_average};
             for (u32 f = 0; f < 3; ++f) {
                 for (u32 m = 0; m < 4; ++m) {
                     gi.othermode_h = cycle(krvl::rdp::cycle_1) | filters[f];
                     F3DEX2Interpreter::Tile& tile = set_tile(gi, 3, fmt_rgba, size_16, 256 * m, 2, 8, 8);
                     const AxisMode& s = modes[m], &t = modes[(m + f + 1) % 4];
                     tile.clamp_s = s.clamp, tile.mirror_s = s.mirror, tile.mask_s = s.mask, tile.shift_s = s.shift;
                     tile.clamp_t = t.clamp, tile.mirror_t = t.mirror, tile.mask_t = t.mask, tile.shift_t = t.shift;
                     tile.uls = int(m), tile.lrs = int(m) + 7, tile.uls_frac = u8(m), tile.ult_frac = u8(3 - m);
                     const int x = 4 + int(m) * 79, y = 4 + int(f) * 79;
                     // From before the tile's origin to well past its end; the
                     // average filter's exact texel centres included.
                     scene.texture_rectangle(x, y, x + 75, y + 75, 3, -6.5f, -4.5f, 0.25f, 0.3125f);
                 }
             }
         }},
        {"flipped rectangles, a second texel in two-cycle mode and the combiner's black shade",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 3);
             gi.prim_color = 0x9060C0A0;
             gi.env_color = 0x40F08020;
             set_tile(gi, 4, fmt_rgba, size_16, 0, 4, 16, 16).mask_s = 4;
             set_tile(gi, 5, fmt_i, size_8, 1024, 2, 16, 16).mirror_t = 1;
             gi.tiles[5].mask_t = 3;
             // Blended with memory by the combined alpha (the shade is black).
             shaded_mode(gi, om::l_force_blend | blender(0, 0, 1, 0));
             gi.othermode_h = cycle(krvl::rdp::cycle_2) | om::h_bilerp;
             // (TEXEL0 - TEXEL1) x PRIM + SHADE, then (ENV - COMBINED) x TEXEL0 alpha + COMBINED.
             set_combiner(gi, {cc_texel0, cc_texel1, cc_prim, cc_shade, cc_texel0, cc_texel1, 3, cc_shade},
                          {cc_env, cc_combined, cc_texel0_alpha, cc_combined, cc_zero, cc_zero, cc_zero, cc_combined});
             scene.texture_rectangle(10, 10, 150, 110, 4, 0.5f, 1.75f, 0.3f, 0.2f);
             scene.texture_rectangle(160, 20, 310, 200, 4, 2.0f, -1.0f, 0.15f, 0.4f, true);
             // One cycle with a combiner mode: the shade is black.
             gi.othermode_h = cycle(krvl::rdp::cycle_1);
             set_combiner(gi, {}, {cc_texel0, cc_zero, cc_shade, cc_texel0, cc_texel0, cc_zero, cc_shade, cc_prim});
             scene.texture_rectangle(30, 130, 200, 235, 4, 0, 0, 1.0f, 1.0f, true);
         }},
        {"copy mode with alpha compare",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 4);
             set_tile(gi, 1, fmt_rgba, size_16, 512, 8, 32, 8);
             gi.blend_color = 0x00000080;
             gi.othermode_h = cycle(krvl::rdp::cycle_copy);
             gi.othermode_l = 1;
             scene.texture_rectangle(0, 0, 63, 7, 1, 0, 0, 1.0f, 1.0f);
             scene.texture_rectangle(40, 50, 295, 81, 1, 3, 1, 0.5f, 0.25f);
             gi.othermode_l = 0;
             scene.texture_rectangle(100, 120, 319, 239, 1, 0, 0, 2.0f, 1.0f);
         }},
        {"texture rectangles against the depth surface with the primitive depth",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 5);
             set_tile(gi, 0, fmt_ia, size_16, 0, 0, 32, 32);
             shaded_mode(gi, om::l_z_cmp | om::l_z_upd, gbi::G_ZBUFFER);
             scene.triangle(vertex(0, 0, 100.0f, 0xFF0000FF), vertex(320, 0, 900.0f, 0xFF0000FF),
                            vertex(0, 240, 1500.0f, 0xFF0000FF));
             gi.prim_depth = 0x4000;  // depth 512 in screen units
             gi.othermode_l = om::l_z_cmp | om::l_z_upd | om::l_zsrc_prim;
             scene.texture_rectangle(20, 20, 300, 220, 0, 0, 0, 0.5f, 0.5f);
             gi.othermode_l = om::l_z_cmp;  // compares against 0: every pixel passes
             scene.texture_rectangle(100, 100, 140, 140, 0, 5, 5, 1.0f, 1.0f);
         }},
        {"textured triangles: perspective, point and bilinear, modulated by the shade",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 6);
             gi.texture_on = true;
             gi.texture_tile = 1;
             set_tile(gi, 1, fmt_rgba, size_16, 0, 8, 32, 32);
             gi.tiles[1].mask_s = gi.tiles[1].mask_t = 5;
             gi.tiles[1].mirror_t = 1;
             shaded_mode(gi, blend_with_memory);
             gi.othermode_h = cycle(krvl::rdp::cycle_1) | om::h_persp;
             textured_fan(scene);
             gi.othermode_h = cycle(krvl::rdp::cycle_1) | om::h_persp | om::h_bilerp;
             set_combiner(gi, {}, {cc_texel0, cc_zero, cc_shade, cc_zero, cc_texel0, cc_zero, cc_shade, cc_zero});
             textured_fan(scene);
             // Without perspective, a clamped CI4 tile and the average filter.
             set_tile(gi, 1, fmt_ci, size_4, 1024, 2, 16, 16).clamp_s = 1;
             gi.tiles[1].palette = 7;
             gi.othermode_h = cycle(krvl::rdp::cycle_1) | om::h_bilerp | om::h_average;
             textured_fan(scene);
         }},
        {"textured triangles: two textures, an oversized tile and tile 0 in its place",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 7);
             gi.texture_on = true;
             gi.texture_tile = 2;
             set_tile(gi, 2, fmt_i, size_8, 0, 4, 32, 16).mask_s = 5;
             set_tile(gi, 3, fmt_ia, size_8, 2048, 2, 16, 16).mask_t = 4;
             gi.env_color = 0x30A0F0C0;
             shaded_mode(gi, om::l_cvg_x_alpha | blend_with_memory);
             gi.othermode_h = cycle(krvl::rdp::cycle_2) | om::h_persp | om::h_bilerp;
             set_combiner(gi, {cc_texel1, cc_texel0, cc_env, cc_texel0, cc_texel1, cc_texel0, 5, cc_texel0},
                          {cc_combined, cc_zero, cc_shade, cc_zero, cc_combined, cc_zero, cc_shade, cc_zero});
             textured_fan(scene);
             // Tile 2 too wide: tile 0 is sampled instead.
             set_tile(gi, 0, fmt_rgba, size_16, 512, 4, 16, 16);
             gi.tiles[2].lrs = 1024;
             textured_fan(scene);
         }},
        {"textured triangles with level of detail: plain, detail and sharpen",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 8);
             gi.texture_on = true;
             gi.texture_tile = 0;
             gi.texture_max_level = 3;
             gi.prim_min_level = 12;
             for (u32 level = 0; level < 4; ++level) {
                 F3DEX2Interpreter::Tile& tile =
                     set_tile(gi, level, fmt_rgba, size_16, 1024 * level, 8 >> level, 32 >> level, 32 >> level);
                 tile.mask_s = tile.mask_t = 5 - level;
                 tile.shift_s = tile.shift_t = level;
             }
             shaded_mode(gi, 0);
             // TEXEL0 to TEXEL1 by the LOD fraction.
             set_combiner(gi, {cc_texel1, cc_texel0, cc_lod, cc_texel0, cc_texel1, cc_texel0, ac_lod, cc_texel0},
                          {cc_zero, cc_zero, cc_zero, cc_combined, cc_zero, cc_zero, cc_zero, cc_combined});
             for (const u32 mode : {0u, om::h_detail, om::h_sharpen}) {
                 gi.othermode_h = cycle(krvl::rdp::cycle_2) | om::h_persp | om::h_lod | om::h_bilerp | mode;
                 textured_fan(scene);
             }
             // An oversized base tile: the first level comes from tile 0 in its
             // place, the others from the tiles after the base.
             gi.texture_tile = 4;
             set_tile(gi, 4, fmt_rgba, size_16, 0, 8, 32, 32).lrs = 1100;
             for (u32 level = 1; level < 4; ++level) gi.tiles[4 + level] = gi.tiles[level];
             gi.tiles[0].tmem = 3072;
             gi.othermode_h = cycle(krvl::rdp::cycle_2) | om::h_persp | om::h_lod | om::h_bilerp;
             textured_fan(scene);
         }},
        // The passes above overwrite each other; here sharpen alone, over
        // texels magnified and minified: the LOD fraction of a magnified
        // texel (below the minimum level too) and of a minified one.
        {"textured triangles under sharpen, magnified and minified",
         [](F3DEX2Interpreter& gi, Recording& scene) {
             varied_tmem(gi, 9);
             gi.texture_on = true;
             gi.texture_tile = 0;
             gi.texture_max_level = 3;
             gi.prim_min_level = 3;  // 0.09375 texels per pixel
             for (u32 level = 0; level < 4; ++level) {
                 F3DEX2Interpreter::Tile& tile =
                     set_tile(gi, level, fmt_rgba, size_16, 1024 * level, 8 >> level, 32 >> level, 32 >> level);
                 tile.mask_s = tile.mask_t = 5 - level;
                 tile.shift_s = tile.shift_t = level;
             }
             shaded_mode(gi, 0);
             set_combiner(gi, {cc_texel1, cc_texel0, cc_lod, cc_texel0, cc_texel1, cc_texel0, ac_lod, cc_texel0},
                          {cc_zero, cc_zero, cc_zero, cc_combined, cc_zero, cc_zero, cc_zero, cc_combined});
             gi.othermode_h = cycle(krvl::rdp::cycle_2) | om::h_persp | om::h_lod | om::h_bilerp | om::h_sharpen;
             textured_fan(scene);
         }},
    };
}

class RasterShader : public GfxTest {
protected:
    void SetUp() override {
        GfxTest::SetUp();
        std::string reason;
        vulkan_ = gputest::shared_device(reason);
        if (!vulkan_) GTEST_SKIP() << "no Vulkan: " << reason;
        spirv_ = gputest::read_spirv(KRVL_RASTER_SPIRV);
        ASSERT_FALSE(spirv_.empty()) << "the compiled shader is missing: " << KRVL_RASTER_SPIRV;
    }

    // Each case drawn at 720 and 1080 lines by the shader and by the CPU
    // executor from the same surfaces: colour and depth must be equal.
    void expect_same_as_executor(const std::vector<Case>& table) {
        gpu::CommandExecutor executor(2);
        for (const Case& c : table) {
            for (const u32 lines : {720u, 1080u}) {
                const std::string what = std::string(c.name) + " at " + std::to_string(lines) + " lines";
                gi = std::make_unique<F3DEX2Interpreter>(ram->data());
                gi->log_enabled = false;
                gi->texture_on = false;
                Surfaces cpu = surfaces_for(lines);
                gpu::CommandBatch batch;
                batch.begin(cpu.width, cpu.height, cpu.scale, cpu.scale);
                Recording scene(*gi, batch, cpu, c.depth_in_color);
                c.draw(*gi, scene);
                ASSERT_GT(batch.record_count(), 0u) << what;
                batch.build_bins();

                std::vector<u32> color = widened(cpu.color), depth = widened(cpu.depth);
                std::string error;
                ASSERT_TRUE(run_shader(*vulkan_, spirv_, batch, color, depth, error)) << what << ": " << error;

                gpu::SurfaceBinding binding;
                binding.color_address = color_address;
                binding.color = cpu.color_target();
                binding.depth_image = c.depth_in_color ? color_address : depth_address;
                binding.depth = cpu.depth_target();
                binding.image_width = native_width;
                binding.image_height = native_height;
                const std::vector<u16> before = cpu.color;
                executor.execute(batch, binding);
                EXPECT_NE(cpu.color, before) << what << ": the executor drew nothing";
                EXPECT_EQ(differences(cpu.color, color, cpu.width), "") << what << " (colour)";
                EXPECT_EQ(differences(cpu.depth, depth, cpu.width), "") << what << " (depth)";
            }
        }
    }

    // A display list replayed at each height through the checking back end.
    void expect_batches_same_as_executor(const Scene& scene, const std::vector<u32>& heights) {
        auto source = std::make_unique<Rdram>();
        const u32 list = scene.build(*source);
        for (const u32 lines : heights) {
            CheckedCommandRaster checked(*vulkan_, spirv_);
            replay(*source, list, scene, lines, &checked);
            const std::string what = std::string(scene.name) + " at " + std::to_string(lines) + " lines";
            EXPECT_GT(checked.batches(), 1u) << what;
            for (const std::string& failure : checked.failures) ADD_FAILURE() << what << ": " << failure;
        }
    }

    gputest::VulkanCompute* vulkan_ = nullptr;
    std::vector<u32> spirv_;
};

using GPURasterReplay = RasterShader;

} // namespace

TEST_F(RasterShader, EqualsCpuExecutorOnIntegerPaths) {
    RecordProperty("vulkan_device", vulkan_->device_name());
    expect_same_as_executor(cases());
}

TEST_F(RasterShader, EqualsCpuExecutorOnTexturedPaths) { expect_same_as_executor(textured_cases()); }

TEST_F(RasterShader, EqualsCpuExecutorOnTheUntexturedRaceFrame) {
    auto source = std::make_unique<Rdram>();
    const gfxtest::Scene race{"untextured race frame", [](Rdram& ram) {
                         return gfxbench::build_race_frame(ram, {native_width, native_height, false}).list;
                     }};
    const u32 list = race.build(*source);
    for (const u32 lines : {720u, 1080u}) {
        CheckedCommandRaster checked(*vulkan_, spirv_);
        replay(*source, list, race, lines, &checked);
        const std::string what = "at " + std::to_string(lines) + " lines";
        EXPECT_GT(checked.batches(), 1u) << what;
        EXPECT_GT(checked.records(), 100u) << what;
        for (const std::string& failure : checked.failures) ADD_FAILURE() << what << ": " << failure;
    }
}

// The textured race frame (copy-mode sky, perspective bilinear ground,
// alpha-tested billboards, two-cycle cars, translucent quads and HUD
// rectangles): every batch drawn by the shader and the CPU executor from the
// same surfaces.
TEST_F(RasterShader, EqualsCpuExecutorOnTheTexturedRaceFrame) {
    expect_batches_same_as_executor({"textured race frame", [](Rdram& ram) {
                                         return gfxbench::build_race_frame(ram, {native_width, native_height, true})
                                             .list;
                                     }},
                                    {720u, 1080u});
}

// The other HD replay fixtures: lines with fill and texture rectangles, copy
// mode and a rendered image read back as a texture; images the HD cache does
// not hold.
TEST_F(RasterShader, EqualsCpuExecutorOnTheOtherHdFixtures) {
    expect_batches_same_as_executor(
        {"lines, rectangles and read-back", gfxtest::build_mixed_scene, GfxTest::MISC + 0x100, 64}, {720u, 1080u});
    expect_batches_same_as_executor(
        {"a 512-wide image and nine 320-wide images", [](Rdram& ram) { return gfxtest::build_many_images_scene(ram); }},
        {720u});
}

// GPURaster's own records (their depth modes, tiles and snapshots as it
// uploads them) drawn by the raster shader, whole frames against the
// software HD replay. At 720 lines only: the shader's 1080-line arithmetic is
// checked batch by batch above, and each height costs lavapipe about a minute.
TEST_F(GPURasterReplay, EqualsSoftwareHdReplayThroughTheShader) {
    expect_gpu_raster_equals_software(
        [&] { return std::make_unique<gputest::ShaderRasterDevice>(*vulkan_, spirv_); }, {720u});
}
