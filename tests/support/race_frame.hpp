/*
 * build_race_frame writes textures, matrices, a viewport, a light and vertices into the given
 * Rdram at the fixed addresses in RaceFrame, then records one display list at DL that draws them.
 * The list runs in stages: clears, sky, ground, billboards, cars, translucent quads, HUD, and
 * extra texture loads, with each later stage setting its own modes after a pipesync. Vertices are
 * packed back to back from VTX at 16 bytes each, and each d.vtx call loads a batch that the tri2
 * calls after it index. With textured off, the sky, HUD and all texture loads are left out and the
 * combiners use shade only.
 */
#pragma once
// A synthetic race frame built with the test display-list builder: the mix of
// work a racing game's frame gives the software renderer.
//  - fill-mode clears of the colour and depth images
//  - copy-mode sky rectangles
//  - perspective, bilinear, depth-tested textured ground (one load per row)
//  - alpha-threshold billboards
//  - lit two-cycle car meshes placed with matrix push/pop
//  - force-blended translucent quads
//  - one-cycle HUD rectangles

#include <cmath>
#include <cstdint>

#include "dl_builder.hpp"

namespace gfxbench {

using namespace gfxtest;

// The width and height set the scissor, the clears, the viewport and the HUD positions.
struct RaceFrameOptions {
    u32 width = 320, height = 240;
    bool textured = true;
};

struct RaceFrame {
    // These are fixed byte addresses in the RDRAM image. At 320x240 each colour or depth image
    // takes 153600 bytes, so CIMG and ZIMG do not overlap; all vertex data ends near VTX + 0x8AE0,
    // below TEX.
    static constexpr u32 DL = 0x100000, SUB = 0x180000, MTX = 0x1C0000, VTX = 0x200000, TEX = 0x280000,
                         MISC = 0x2F0000, CIMG = 0x400000, ZIMG = 0x500000;
    u32 list = DL;
    // Counts the load_texture calls in the list: 0 untextured, and 100 textured after the final
    // padding.
    u32 texture_loads = 0;
};

namespace detail {

inline void perspective(float (&m)[16], float fovy_deg, float aspect, float n, float f) {
    // For a 60-degree fovy, t is about 1.732, so m[0] is about 1.299 at a 4:3 aspect.
    const float t = 1.0f / std::tan(fovy_deg * 3.14159265f / 360.0f);
    for (float& v : m) v = 0;
    m[0] = t / aspect;
    m[5] = t;
    m[10] = (f + n) / (n - f);
    m[11] = -1;
    m[14] = 2 * f * n / (n - f);
}

inline void translation(float (&m)[16], float x, float y, float z) {
    // Indices 0, 5, 10 and 15 satisfy i % 5 == 0, which gives the identity diagonal; the offset
    // then goes into elements 12 to 14.
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    m[12] = x, m[13] = y, m[14] = z;
}

// Deterministic pseudo-random texel data.
inline u32 hash(u32 x) {
    // The same input always gives the same output, so every build fills the textures identically.
    x ^= x >> 16;
    x *= 0x7FEB352D;
    x ^= x >> 15;
    x *= 0x846CA68B;
    x ^= x >> 16;
    return x;
}

} // namespace detail

inline RaceFrame build_race_frame(Rdram& ram, const RaceFrameOptions& opt) {
    RaceFrame rf;
    const u32 W = opt.width, H = opt.height;
    const bool tex = opt.textured;
    const CombineMode texel_shade = combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7);
    const CombineMode shade_only = combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 4, 7, 7, 7, 4);
    const CombineMode texel_only = combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1);

    // Textures: 16 ground/billboard textures of 32x32 RGBA16 (2 KiB each),
    // 8 IA8 billboard textures, 8 car textures 16x16, HUD 16x16.
    for (u32 k = 0; k < 16; ++k) {
        std::vector<u16> texels(32 * 32);
        // OR-ing with 1 sets the low bit of each RGBA16 texel, its alpha bit, so every ground
        // texel is opaque.
        for (u32 i = 0; i < texels.size(); ++i) texels[i] = u16(detail::hash(i + 977 * k) | 1);
        ram.write_halves(RaceFrame::TEX + k * 0x800, texels);
    }
    for (u32 k = 0; k < 8; ++k) {
        std::vector<u8> texels(32 * 32);
        for (u32 y = 0; y < 32; ++y)
            for (u32 x = 0; x < 32; ++x) {
                const int dx = int(x) - 16, dy = int(y) - 20;
                // The shape is a disc centred at (16, 20) whose squared radius grows by 10 per
                // texture, plus a trunk at x 15 to 17 below y 20.
                const bool inside = dx * dx + dy * dy < 150 + int(k) * 10 || (x > 14 && x < 18 && y > 20);
                // The high nibble is noise intensity and the low nibble is alpha, 0xF inside the
                // shape and 0 outside, so the alpha threshold cuts away the outside.
                texels[y * 32 + x] = u8((detail::hash(y * 32 + x + k) & 0xF0) | (inside ? 0xF : 0x0));
            }
        // Each 32x32 IA8 texture is 0x400 bytes, placed after the 16 RGBA16 textures that end at
        // TEX + 0x8000.
        ram.write_bytes(RaceFrame::TEX + 0x8000 + k * 0x400, texels);
    }
    for (u32 k = 0; k < 8; ++k) {
        std::vector<u16> texels(16 * 16);
        // Each 16x16 RGBA16 texture is 0x200 bytes, with the low alpha bit forced on.
        for (u32 i = 0; i < texels.size(); ++i) texels[i] = u16((detail::hash(i * 3 + k) & 0xFFFE) | 1);
        ram.write_halves(RaceFrame::TEX + 0xA000 + k * 0x200, texels);
    }

    // Matrices: identity, projection, camera, car placements.
    float m[16];
    // The matrix slots are 64 bytes apart: identity at 0, projection at 64, camera at 128, and one
    // placement per car from 192.
    ram.identity_matrix(RaceFrame::MTX);
    detail::perspective(m, 60.0f, 4.0f / 3.0f, 10.0f, 4000.0f);
    ram.matrix(RaceFrame::MTX + 64, m);
    detail::translation(m, 0, -40, 0);  // camera 40 units above the ground
    ram.matrix(RaceFrame::MTX + 128, m);
    for (u32 c = 0; c < 8; ++c) {
        // Car c sits at x = -120 + 35c and z = -120 - 60c; car 7 is at (125, -540).
        detail::translation(m, -120.0f + 35.0f * c, 0, -120.0f - 60.0f * c);
        ram.matrix(RaceFrame::MTX + 192 + 64 * c, m);
    }
    // Viewport for the chosen size; lights.
    ram.viewport(RaceFrame::MISC, int(W) * 2, int(H) * 2, 511, int(W) * 2, int(H) * 2, 511);
    ram.light(RaceFrame::MISC + 0x20, 200, 190, 180, 40, 90, 60);

    DisplayList d(ram, RaceFrame::DL);
    d.segment(0, 0);
    // Clears: depth through the colour path, then colour.
    d.set_othermode_h(mode::cycle_fill).set_othermode_l(0).scissor(0, 0, W, H);
    // Fill mode writes only the colour image, so the depth image is cleared by pointing the colour
    // image at ZIMG first; each 32-bit fill word covers two 16-bit pixels.
    d.cimg(0, 2, W, RaceFrame::ZIMG).fill_color(0xFFFCFFFC).fillrect(0, 0, W, H).pipesync();
    d.cimg(0, 2, W, RaceFrame::CIMG).fill_color(0x00010001).fillrect(0, 0, W, H).pipesync();
    // The depth image is set only after both clears have used the colour path.
    d.zimg(RaceFrame::ZIMG);
    d.viewport(RaceFrame::MISC);
    // The projection is loaded into its own stack, and the camera is loaded as the modelview
    // without a push.
    d.mtx(RaceFrame::MTX + 64, DisplayList::MTX_PROJECTION | DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);
    d.mtx(RaceFrame::MTX + 128, DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);

    // Sky: copy mode, 32x32 tiles across the top 96 lines.
    if (tex) {
        d.set_othermode_h(mode::cycle_copy).set_othermode_l(0);
        d.load_texture(RaceFrame::TEX + 15 * 0x800, 0, 2, 32, 32, 0, 0, 5, 5);
        ++rf.texture_loads;
        // The sky's rows are H * 2 / 5 / 32, rounded down, and its columns are rounded up: at
        // 320x240 that is 10 by 3 tiles.
        const u32 cols = (W + 31) / 32, rows = H * 2 / 5 / 32;
        for (u32 y = 0; y < rows; ++y)
            for (u32 x = 0; x < cols; ++x) d.texrect_copy(x * 32, y * 32, x * 32 + 31, y * 32 + 31, 0, 0, 0);
        d.pipesync();
    }

    // Ground: a 24 x 30 grid of quads from z = -20 to -1520, x in [-480, 480].
    d.geometry_mode(0xFFFFFF, G_ZBUFFER | G_SHADE | G_SHADING_SMOOTH | G_CULL_BACK);
    d.texture(0xFFFF, 0xFFFF, 0, 0, tex);
    d.combine(tex ? texel_shade : shade_only);
    d.set_othermode_h(mode::cycle_1 | mode::persp | (tex ? mode::bilerp : 0));
    d.set_othermode_l(mode::z_cmp | mode::z_upd);
    const u32 gcols = 24, grows = 30;
    u32 vtx = RaceFrame::VTX;
    // Each row loads two strips of 25 vertices, 50 in all, and rebuilds its shared edge rather
    // than reusing the last row. Shade falls by 5 per strip, from 255 at the front to 105 at the
    // back.
    for (u32 r = 0; r < grows; ++r) {
        for (u32 i = 0; i < 2; ++i)
            for (u32 c = 0; c <= gcols; ++c) {
                const int x = -480 + int(c) * 40, z = -20 - int(r + i) * 50;
                const u8 shade = u8(255 - (r + i) * 5);
                ram.vertex(vtx + 16 * (i * (gcols + 1) + c), x, 0, z, c * 32.0f, (r + i) * 32.0f, shade, shade,
                           shade, 255);
            }
        if (tex) {
            // Rows cycle through textures 0 to 14, leaving texture 15 to the sky.
            d.load_texture(RaceFrame::TEX + (r % 15) * 0x800, 0, 2, 32, 32, 0, 0, 5, 5);
            ++rf.texture_loads;
        }
        d.vtx(vtx, 2 * (gcols + 1), 0);
        for (u32 c = 0; c < gcols; ++c) {
            // a and b are neighbours in the near strip and e and f in the far strip, so each pair
            // of triangles covers one quad.
            const u32 a = c, b = c + 1, e = gcols + 1 + c, f = gcols + 2 + c;
            d.tri2(a, f, e, a, b, f);
        }
        // This steps past the 50 vertices just written (800 bytes).
        vtx += 16 * 2 * (gcols + 1);
    }

    // Billboards: 120 upright quads with an alpha threshold.
    d.pipesync().combine(tex ? texel_only : shade_only).blend_color(0x80);
    d.set_othermode_h(mode::cycle_1 | mode::persp | (tex ? mode::bilerp : 0));
    d.set_othermode_l(mode::z_cmp | mode::z_upd | (tex ? mode::alpha_compare_threshold : 0));
    // This follows the clear-then-set order used for geometry mode throughout, so back-face
    // culling is turned off and billboards show from both sides.
    d.geometry_mode(G_CULL_BACK, 0);
    for (u32 g = 0; g < 12; ++g) {
        if (tex) {
            d.load_texture(RaceFrame::TEX + 0x8000 + (g % 8) * 0x400, 3, 1, 32, 32, 0, 0, 5, 5, 2, 2);
            ++rf.texture_loads;
        }
        for (u32 q = 0; q < 10; ++q) {
            const u32 k = g * 10 + q;
            const int side = (k & 1) ? 1 : -1;
            // Billboards alternate sides by the parity of k, 180 to 299 units out, and step 11
            // units deeper each; billboard 119 sits at z = -1389.
            const int x = side * (180 + int(detail::hash(k) % 120)), z = -80 - int(k) * 11;
            const u32 base = vtx + 16 * 4 * q;
            ram.vertex(base, x - 20, 0, z, 0, 32, 200, 220, 200, 255);
            ram.vertex(base + 16, x + 20, 0, z, 32, 32, 200, 220, 200, 255);
            ram.vertex(base + 32, x + 20, 70, z, 32, 0, 200, 220, 200, 255);
            ram.vertex(base + 48, x - 20, 70, z, 0, 0, 200, 220, 200, 255);
        }
        // Each group of 10 quads needs 40 vertices.
        d.vtx(vtx, 40, 0);
        for (u32 q = 0; q < 10; ++q) d.tri2(4 * q, 4 * q + 1, 4 * q + 2, 4 * q, 4 * q + 2, 4 * q + 3);
        vtx += 16 * 40;
    }

    // Cars: 8 lit meshes of 5 x 6 quads on a half cylinder, two-cycle.
    d.pipesync();
    d.geometry_mode(0, G_LIGHTING | G_CULL_BACK).num_lights(1).light(0, RaceFrame::MISC + 0x20);
    d.light_color(1, 0x30303000);
    d.combine(tex ? combine_mode(1, 15, 4, 7, 1, 7, 4, 7, 15, 15, 31, 0, 7, 7, 7, 0)
                  : combine_mode(15, 15, 31, 4, 7, 7, 7, 4, 15, 15, 31, 0, 7, 7, 7, 0));
    d.set_othermode_h(mode::cycle_2 | mode::persp | (tex ? mode::bilerp : 0));
    d.set_othermode_l(mode::z_cmp | mode::z_upd | mode::blend(0, 0, 0, 0, 0) | mode::blend(1, 0, 0, 0, 0));
    const u32 car_vtx = vtx;
    // A half cylinder of 6 angles from 0 to pi by 7 rings gives 42 vertices, 22 units wide, 14
    // high and spanning z -24 to 24. The colour bytes carry the normal scaled by 120 as signed
    // bytes, because lighting is on.
    for (u32 j = 0; j <= 6; ++j)
        for (u32 i = 0; i <= 5; ++i) {
            const float a = 3.14159265f * float(i) / 5.0f;
            const int x = int(std::lround(std::cos(a) * 22)), y = int(std::lround(std::sin(a) * 14));
            const int z = -24 + int(j) * 8;
            const auto nx = std::int8_t(std::lround(std::cos(a) * 120)), ny = std::int8_t(std::lround(std::sin(a) * 120));
            ram.vertex(vtx + 16 * (j * 6 + i), x, y, z, i * 3.0f, j * 2.0f, u8(nx), u8(ny), 0, 255);
        }
    vtx += 16 * 42;
    // All 8 cars reuse the one mesh at car_vtx. Each car pushes its placement multiplied onto the
    // camera and pops it after drawing.
    for (u32 c = 0; c < 8; ++c) {
        if (tex) {
            d.load_texture(RaceFrame::TEX + 0xA000 + c * 0x200, 0, 2, 16, 16, 0, 0, 4, 4);
            ++rf.texture_loads;
        }
        d.mtx(RaceFrame::MTX + 192 + 64 * c, 0);  // push and multiply
        d.vtx(car_vtx, 42, 0);
        for (u32 j = 0; j < 6; ++j)
            for (u32 i = 0; i < 5; ++i) {
                // Rings hold 6 vertices, so e and f are the same two points one ring further
                // along.
                const u32 a = j * 6 + i, b = a + 1, e = a + 6, f = a + 7;
                d.tri2(a, b, f, a, f, e);
            }
        d.pop_mtx(1);
    }
    // Lighting is turned off again so the later stages use plain vertex colours.
    d.geometry_mode(G_LIGHTING, 0);

    // Translucent quads: force blend by shade alpha, depth compare only.
    d.pipesync().texture(0, 0, 0, 0, false).combine(shade_only);
    d.set_othermode_h(mode::cycle_1);
    d.set_othermode_l(mode::z_cmp | mode::force_blend | mode::blend(0, 0, 2, 1, 0));
    for (u32 g = 0; g < 5; ++g) {
        for (u32 q = 0; q < 10; ++q) {
            const u32 k = g * 10 + q;
            // The quads lie within x -100 to 99 and z -60 to -501. Vertex alpha is 110 at the
            // bottom and 60 at the top, and the blender mixes by that shade alpha.
            const int x = -100 + int(detail::hash(k + 99) % 200), z = -60 - int(k) * 9;
            const u32 base = vtx + 16 * 4 * q;
            ram.vertex(base, x - 15, 5, z, 0, 0, 180, 180, 190, 110);
            ram.vertex(base + 16, x + 15, 5, z, 0, 0, 180, 180, 190, 110);
            ram.vertex(base + 32, x + 15, 30, z, 0, 0, 200, 200, 210, 60);
            ram.vertex(base + 48, x - 15, 30, z, 0, 0, 200, 200, 210, 60);
        }
        d.vtx(vtx, 40, 0);
        for (u32 q = 0; q < 10; ++q) d.tri2(4 * q, 4 * q + 1, 4 * q + 2, 4 * q, 4 * q + 2, 4 * q + 3);
        vtx += 16 * 40;
    }

    // HUD: one-cycle rectangles with an alpha threshold, several textures.
    if (tex) {
        d.pipesync().combine(texel_only).set_othermode_h(mode::cycle_1);
        d.set_othermode_l(mode::alpha_compare_threshold).blend_color(0x01);
        for (u32 k = 0; k < 24; ++k) {
            // A new texture every third rectangle gives 8 HUD loads.
            if (k % 3 == 0) {
                d.load_texture(RaceFrame::TEX + 0xA000 + (k / 3) * 0x200, 0, 2, 16, 16, 0, 0, 4, 4);
                ++rf.texture_loads;
            }
            // The HUD has 12 rectangles per row spaced W / 13 apart. At 320x240, x runs from 8 to
            // 272, with rows at y 8 and y 216.
            const u32 x = 8 + (k % 12) * (W / 13), y = k < 12 ? 8 : H - 24;
            d.texrect(x, y, x + 16, y + 16, 0, 0, 0, 1, 1);
        }
    }
    // Texture loads to reach the usual count for a frame: palette-less reloads
    // of ground textures between pipe syncs, as a game does for each material.
    if (tex)
        while (rf.texture_loads < 100) {
            // The textured stages before this make 59 loads (1 sky, 30 ground, 12 billboard, 8
            // car, 8 HUD), so 41 reloads are added here.
            d.load_texture(RaceFrame::TEX + (rf.texture_loads % 16) * 0x800, 0, 2, 32, 32, 0, 0, 5, 5);
            ++rf.texture_loads;
        }
    d.fullsync().end();
    return rf;
}

} // namespace gfxbench
