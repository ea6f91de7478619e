// Rasteriser: coverage, culling, clipping, depth, rectangles, texturing.
#include <cmath>

#include "gfx_fixture.hpp"

using namespace gfxtest;

namespace {
constexpr u16 RED = 0xF801, GREEN = 0x07C1, BLUE = 0x003F, WHITE = 0xFFFF;
}

TEST_F(GfxTest, SharedEdgePixelsBelongToBoth) {
    frame();
    gi->color_image = {CIMG, 320, 0, 2};
    gi->texture_on = false;
    // Square 0..10 split along its diagonal; centres (i+.5, i+.5) lie on it.
    gi->rasterize_triangle_screen(sv(0, 0), sv(10, 0), sv(10, 10));
    EXPECT_EQ(gi->written_pixels, 55u);
    gi->rasterize_triangle_screen(sv(0, 0), sv(10, 10), sv(0, 10));
    EXPECT_EQ(gi->written_pixels, 110u);
    EXPECT_EQ(count_pixels(WHITE), 100u);
    EXPECT_EQ(gi->triangle_count, 2u);
}

TEST_F(GfxTest, CullingTable) {
    struct Case {
        u32 mode;
        bool reversed;
        bool drawn;
    } cases[] = {
        {0, false, true},      {0, true, true},        {0x200, false, true},  {0x200, true, false},
        {0x400, false, false}, {0x400, true, true},    {0x600, false, false}, {0x600, true, false},
        {0x1000, true, false}, {0x2000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " reversed " << c.reversed);
        gi->reset();
        frame();
        gi->color_image = {CIMG, 320, 0, 2};
        gi->geometry_mode = c.mode;
        gi->texture_on = false;
        // (0,0), (10,0), (0,10) has L < 0; reversed order L > 0.
        if (c.reversed) gi->rasterize_triangle_screen(sv(0, 10), sv(10, 0), sv(0, 0));
        else gi->rasterize_triangle_screen(sv(0, 0), sv(10, 0), sv(0, 10));
        EXPECT_EQ(gi->triangle_count, c.drawn ? 1u : 0u);
        EXPECT_EQ(gi->culled_triangles, c.drawn ? 0u : 1u);
        EXPECT_EQ(count_pixels(WHITE) > 0, c.drawn);
    }
}

TEST_F(GfxTest, DepthCompareAndUpdate) {
    ram->fill_image(ZIMG, 320 * 240, 0xFFFC);
    auto quad = [&](DisplayList& d, u32 at, int z, u8 r, u8 g, u8 b) {
        ram->vertex(at, 0, 0, z, 0, 0, r, g, b, 255);
        ram->vertex(at + 16, 20, 0, z, 0, 0, r, g, b, 255);
        ram->vertex(at + 32, 20, 20, z, 0, 0, r, g, b, 255);
        ram->vertex(at + 48, 0, 20, z, 0, 0, r, g, b, 255);
        d.vtx(at, 4, 0).tri2(0, 1, 2, 0, 2, 3);
    };
    DisplayList d = frame();
    pixel_space(d);
    d.zimg(ZIMG).geometry_mode(0, G_ZBUFFER).texture(0, 0, 0, 0, false);
    d.set_othermode_l(mode::z_cmp | mode::z_upd);
    quad(d, VTX, 100, 255, 0, 0);          // written, depth 3200
    quad(d, VTX + 64, 200, 0, 255, 0);     // farther: rejected
    d.set_othermode_l(mode::z_cmp);
    quad(d, VTX + 128, 50, 0, 0, 255);     // nearer: written, depth not updated
    d.end();
    run(d);
    EXPECT_EQ(px(5, 5), BLUE);
    EXPECT_EQ(zpx(5, 5), 3200);
    EXPECT_EQ(zpx(25, 5), 0xFFFC);
    EXPECT_EQ(gi->depth_rejected_pixels, 420u);  // the shared diagonal is tested twice
    EXPECT_EQ(gi->untextured_triangles, 6u);

    // Primitive depth source: every pixel gets prim_depth & 0x7FFF.
    gi->reset();
    ram->fill_image(ZIMG, 320 * 240, 0xFFFC);
    DisplayList e = frame();
    pixel_space(e);
    e.zimg(ZIMG).geometry_mode(0, G_ZBUFFER).prim_depth(0x8123, 0);
    e.set_othermode_l(mode::z_cmp | mode::z_upd | mode::zsrc_prim);
    quad(e, VTX, 100, 255, 255, 255);
    e.end();
    run(e);
    EXPECT_EQ(zpx(10, 10), 0x0123);
}

TEST_F(GfxTest, FillRectangles) {
    struct Case {
        u32 ulx, uly, lrx, lry;
        u32 expect;
    } cases[] = {{0, 0, 320, 240, 320 * 240}, {0, 0, 319, 239, 319 * 239}, {10, 10, 20, 30, 200}, {30, 30, 20, 20, 0}};
    for (const Case& c : cases) {
        gi->reset();
        DisplayList d = frame();
        d.set_othermode_h(mode::cycle_fill).fill_color((u32(RED) << 16) | RED).fillrect(c.ulx, c.uly, c.lrx, c.lry).end();
        run(d);
        EXPECT_EQ(count_pixels(RED), c.expect) << c.lrx;
        EXPECT_EQ(gi->rect_count, 1u);
    }
    // Scissor clips; a colour image that is not 16-bit draws nothing.
    gi->reset();
    DisplayList d = frame();
    d.scissor(5, 5, 15, 25).fill_color(RED).fillrect(0, 0, 100, 100).end();
    run(d);
    EXPECT_EQ(count_pixels(RED), 200u);
    gi->reset();
    DisplayList e = frame();
    e.cimg(0, 3, 320, CIMG).fill_color(RED).fillrect(0, 0, 100, 100).end();
    run(e);
    EXPECT_EQ(count_pixels(RED), 0u);
    EXPECT_EQ(gi->rect_count, 0u);
}

TEST_F(GfxTest, TextureRectangleModes) {
    // An 8x8 RGBA16 texture, all green.
    ram->write_halves(TEX, std::vector<u16>(64, 0x07C1));
    struct Case {
        const char* name;
        u32 cycle;
        bool combine;
        u32 expect_pixels;
        u16 colour;
    } cases[] = {
        {"copy", mode::cycle_copy, false, 100, GREEN},
        {"one-cycle before combine: white shade", mode::cycle_1, false, 81, GREEN},
        {"one-cycle after combine: black shade", mode::cycle_1, true, 81, 0x0001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gi->reset();
        DisplayList d = frame();
        d.load_texture(TEX, 0, 2, 8, 8, 0, 0, 3, 3);
        if (c.combine) d.combine(combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7));  // TEXEL0 * SHADE
        d.set_othermode_h(c.cycle);
        if (c.cycle == mode::cycle_copy) d.texrect_copy(10, 10, 19, 19, 0, 0, 0);
        else d.texrect(10, 10, 19, 19, 0, 0, 0, 1, 1);
        d.end();
        run(d);
        EXPECT_EQ(count_pixels(c.colour), c.expect_pixels);
    }
}

TEST_F(GfxTest, CopyModeTextureRectangleCopiesTexels) {
    // 4x4 RGBA16 texture with distinct texels; flip exchanges the axes.
    std::vector<u16> tex(16);
    for (u32 i = 0; i < 16; ++i) tex[i] = u16((i << 1) | 1);
    ram->write_halves(TEX, tex);
    DisplayList d = frame();
    d.load_texture(TEX, 0, 2, 4, 4, 0, 0, 2, 2).set_othermode_h(mode::cycle_copy);
    d.texrect_copy(100, 100, 103, 103, 0, 0, 0);
    d.end();
    run(d);
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x) EXPECT_EQ(px(100 + x, 100 + y), tex[y * 4 + x]) << x << "," << y;
}

TEST_F(GfxTest, TexturedTriangleSamplesTexels) {
    // 8x8 RGBA16 texture whose texel (s, t) encodes s and t in red and green.
    std::vector<u16> tex(64);
    for (u32 t = 0; t < 8; ++t)
        for (u32 s = 0; s < 8; ++s) tex[t * 8 + s] = u16(((s * 4) << 11) | ((t * 4) << 6) | 1);
    ram->write_halves(TEX, tex);
    DisplayList d = frame();
    pixel_space(d);
    // Quad at (40,40)-(48,48) with s,t 0..8: each pixel centre samples one texel.
    ram->vertex(VTX, 40, 40, 0, 0, 0, 255, 255, 255, 255);
    ram->vertex(VTX + 16, 48, 40, 0, 8, 0, 255, 255, 255, 255);
    ram->vertex(VTX + 32, 48, 48, 0, 8, 8, 255, 255, 255, 255);
    ram->vertex(VTX + 48, 40, 48, 0, 0, 8, 255, 255, 255, 255);
    d.texture(0xFFFF, 0xFFFF, 0, 0, true).load_texture(TEX, 0, 2, 8, 8, 0, 0, 3, 3);
    d.set_othermode_h(mode::cycle_1 | mode::persp).vtx(VTX, 4, 0).tri2(0, 1, 2, 0, 2, 3).end();
    run(d);
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 8; ++x) EXPECT_EQ(px(40 + x, 40 + y), tex[y * 8 + x]) << x << "," << y;
    EXPECT_EQ(gi->texture_format_counts[0][2], 2u);
    EXPECT_EQ(gi->triangles_by_cycle[0], 0u);  // no combiner set: not counted by cycle
}

TEST_F(GfxTest, TileFallbacks) {
    frame();
    gi->color_image = {CIMG, 320, 0, 2};
    gi->tiles[0].lrs = 3, gi->tiles[0].lrt = 3, gi->tiles[0].line = 1;
    gi->texture_tile = 9;  // beyond 7: tile 0
    gi->rasterize_triangle_screen(sv(0, 0), sv(4, 0), sv(0, 4));
    EXPECT_EQ(gi->texture_format_counts[0][0], 1u);
    gi->texture_tile = 2;
    gi->tiles[2].format = 4, gi->tiles[2].size = 1, gi->tiles[2].lrs = 1024;  // oversized: tile 0
    gi->rasterize_triangle_screen(sv(0, 0), sv(4, 0), sv(0, 4));
    EXPECT_EQ(gi->texture_format_counts[0][0], 2u);
    gi->tiles[0].lrs = 2000;  // both oversized: untextured
    gi->rasterize_triangle_screen(sv(0, 0), sv(4, 0), sv(0, 4));
    EXPECT_EQ(gi->untextured_triangles, 1u);
    EXPECT_EQ(gi->triangle_count, 3u);
}

TEST_F(GfxTest, NearPlaneClippingDrawsFan) {
    DisplayList d = frame();
    pixel_space(d);
    // One vertex beyond the near plane (z < -512 in pixel space): a quad remains.
    ram->vertex(VTX, 10, 10, 0, 0, 0, 255, 255, 255, 255);
    ram->vertex(VTX + 16, 100, 10, -1000, 0, 0, 255, 255, 255, 255);
    ram->vertex(VTX + 32, 10, 100, 0, 0, 0, 255, 255, 255, 255);
    // Entirely behind: nothing.
    ram->vertex(VTX + 48, 10, 10, -600, 0, 0, 255, 255, 255, 255);
    ram->vertex(VTX + 64, 100, 10, -600, 0, 0, 255, 255, 255, 255);
    ram->vertex(VTX + 80, 10, 100, -600, 0, 0, 255, 255, 255, 255);
    d.texture(0, 0, 0, 0, false).vtx(VTX, 6, 0).tri1(0, 1, 2).tri1(3, 4, 5).end();
    run(d);
    EXPECT_EQ(gi->vertices[1].clipped, 1);
    EXPECT_EQ(gi->triangle_count, 2u);
    EXPECT_GT(count_pixels(WHITE), 1000u);
    EXPECT_EQ(px(80, 12), 0);  // the far part beyond the cut is not drawn
}

// Each of the six clip planes cuts a triangle whose tip lies beyond it, and
// leaves it whole when the tip lies on it. The viewport is the middle of the
// image, so an uncut tip beyond the x and y planes would still be drawn.
TEST_F(GfxTest, EveryClipPlaneCutsATipBeyondIt) {
    struct Case {
        int axis;     // 0 x, 1 y, 2 z
        float tip;    // the tip's coordinate on that axis (w = 1)
        bool drawn;   // whether the point near the tip is drawn
    };
    const Case cases[] = {{0, 1.5f, false}, {0, 1.0f, true}, {0, -1.5f, false}, {0, -1.0f, true},
                          {1, 1.5f, false}, {1, 1.0f, true}, {1, -1.5f, false}, {1, -1.0f, true},
                          {2, 1.5f, false}, {2, 1.0f, true}, {2, -1.5f, false}, {2, -1.0f, true}};
    auto clip_vertex = [](float x, float y, float z) {
        Vertex3D v;
        v.clip_x = x, v.clip_y = y, v.clip_z = z, v.clip_w = 1.0f;
        v.r = v.g = v.b = v.a = 255;
        return v;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis << " tip " << c.tip);
        frame();
        gi->color_image = {CIMG, 320, 0, 2};
        gi->geometry_mode = 0;
        // Clip space [-1, 1] onto pixels 120..200 x 80..160 (quarter pixels).
        gi->viewport.scale[0] = 160, gi->viewport.scale[1] = 160, gi->viewport.scale[2] = 511;
        gi->viewport.translate[0] = 640, gi->viewport.translate[1] = 480, gi->viewport.translate[2] = 511;
        // A base across the middle and a tip along the axis (for z: the tip
        // stays on screen above the base).
        float tip[3] = {0.0f, c.axis == 2 ? 0.5f : 0.0f, 0.0f};
        tip[c.axis] = c.tip;
        const bool along_y = c.axis == 1;
        const float base = c.axis == 2 ? -0.5f : (c.tip > 0 ? -0.5f : 0.5f);
        const Vertex3D a = along_y ? clip_vertex(-0.5f, base, 0) : clip_vertex(base, -0.5f, 0);
        const Vertex3D b = along_y ? clip_vertex(0.5f, base, 0) : (c.axis == 2 ? clip_vertex(0.5f, base, 0)
                                                                               : clip_vertex(base, 0.5f, 0));
        const Vertex3D t = clip_vertex(tip[0], tip[1], tip[2]);
        gi->rasterize_triangle(a, b, t);
        // The point nine tenths of the way from the middle of the base to the tip.
        const float mid_x = (a.clip_x + b.clip_x) / 2, mid_y = (a.clip_y + b.clip_y) / 2;
        const float near_x = mid_x + 0.9f * (t.clip_x - mid_x), near_y = mid_y + 0.9f * (t.clip_y - mid_y);
        const u32 x = static_cast<u32>(160 + near_x * 40), y = static_cast<u32>(120 - near_y * 40);
        EXPECT_EQ(px(x, y) != 0, c.drawn) << "pixel " << x << "," << y;
        EXPECT_GT(count_pixels(0), 0u);
        // Nothing outside the viewport, cut or not.
        for (u32 row = 0; row < 240; ++row)
            for (u32 col = 0; col < 320; ++col)
                if (col < 120 || col > 200 || row < 80 || row > 160) {
                    ASSERT_EQ(px(col, row), 0) << col << "," << row;
                }
    }
}

TEST_F(GfxTest, HugeScreenCoordinatesStayInBounds) {
    // Stale or extreme screen positions must neither overflow the pixel
    // bounds conversion nor write outside the image.
    ram->fill_image(CIMG + 320 * 240 * 2, 64, 0xABCD);  // canary after the image
    ram->fill_image(CIMG - 128, 64, 0xABCD);            // and before it
    frame();
    gi->color_image = {CIMG, 320, 0, 2};
    gi->rasterize_triangle_screen(sv(1e20f, 1e20f), sv(3e20f, 1e20f), sv(1e20f, 3e20f));
    gi->rasterize_triangle_screen(sv(-1e20f, -1e20f), sv(-3e20f, -1e20f), sv(-1e20f, -3e20f));
    gi->rasterize_triangle_screen(sv(-1e9f, -1e9f), sv(1e9f, -1e9f), sv(0, 1e9f));
    gi->rasterize_triangle_screen(sv(std::nanf(""), 0), sv(10, 0), sv(0, 10));
    gi->rasterize_triangle_screen(sv(INFINITY, 0), sv(10, 0), sv(0, 10));
    Vertex3D a = sv(-1e30f, 5), b = sv(1e30f, 5);
    gi->rasterize_line(a, b, 0, a);
    for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(ram->pixel(CIMG + 320 * 240 * 2, i), 0xABCD);
        EXPECT_EQ(ram->pixel(CIMG - 128, i), 0xABCD);
    }
    EXPECT_LE(gi->written_pixels, 320u * 240u + 320u);
}

TEST_F(GfxTest, RenderTargetOutsideRdramDrawsNothing) {
    frame();
    gi->color_image = {0x7FF000, 320, 0, 2};  // 320x240x2 bytes would pass 8 MiB
    gi->rasterize_triangle_screen(sv(0, 0), sv(10, 0), sv(0, 10));
    EXPECT_EQ(gi->triangle_count, 0u);
    EXPECT_EQ(gi->render_buffer(0x7FF000, true).pixels, nullptr);
    gi->frame_width = 640, gi->frame_height = 480;
    gi->color_image.width = 640;
    EXPECT_EQ(gi->render_buffer(CIMG, false).height, 480u);
    gi->color_image.width = 512;
    EXPECT_EQ(gi->render_buffer(CIMG, false).height, 240u);
    EXPECT_EQ(gi->render_buffer(CIMG + 1, false).pixels, nullptr);  // odd address
}

TEST_F(GfxTest, AlphaThresholdBillboard) {
    // IA8 texture: left half opaque, right half transparent; threshold 128.
    std::vector<u8> tex(64);
    for (u32 t = 0; t < 8; ++t)
        for (u32 s = 0; s < 8; ++s) tex[t * 8 + s] = s < 4 ? 0xFF : 0xF0;
    ram->write_bytes(TEX, tex);
    DisplayList d = frame(BLUE);
    d.load_texture(TEX, 3, 1, 8, 8, 0, 0, 3, 3).blend_color(0x80);
    d.combine(combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 1, 7, 7, 7, 1));  // TEXEL0
    d.set_othermode_h(mode::cycle_1).set_othermode_l(mode::alpha_compare_threshold);
    d.texrect(0, 0, 8, 8, 0, 0, 0, 1, 1).end();
    run(d);
    EXPECT_EQ(px(1, 1), WHITE);
    EXPECT_EQ(px(6, 1), BLUE);
}

TEST_F(GfxTest, FramebufferReadAsTextureSwapsPixelPairs) {
    frame();
    ram->set_pixel(CIMG, 0, 0x1234);
    ram->set_pixel(CIMG, 1, 0x5678);
    ram->set_pixel(CIMG, 2, 0x9ABC);
    ram->set_pixel(CIMG, 3, 0xDEF0);
    DisplayList d = list(DL);
    d.load_texture(CIMG, 0, 2, 4, 1, 0).end();
    run(d);
    u8 r, g, b, a;
    auto texel = [&](int s) {
        EXPECT_TRUE(gi->fetch_tile_texel(gi->tiles[0], s, 0, r, g, b, a));
        return u16(((r >> 3) << 11) | ((g >> 3) << 6) | ((b >> 3) << 1) | (a ? 1 : 0));
    };
    EXPECT_EQ(texel(0), 0x5678);
    EXPECT_EQ(texel(1), 0x1234);
    EXPECT_EQ(texel(2), 0xDEF0);
    EXPECT_EQ(texel(3), 0x9ABC);
}

TEST_F(GfxTest, TwoCycleLitCarWithSecondTexture) {
    // Two textures in TMEM (tiles 0 and 1); 2-cycle combiner TEXEL0 then
    // (TEXEL1 from the first pass's view) lerp; counts as a two-texture triangle.
    ram->write_halves(TEX, std::vector<u16>(16, RED));
    ram->write_halves(TEX + 0x100, std::vector<u16>(16, GREEN));
    DisplayList d = frame();
    d.load_texture(TEX, 0, 2, 4, 4, 0, 0).load_texture(TEX + 0x100, 0, 2, 4, 4, 1, 0x100);
    // Cycle 0: colour TEXEL1 (D=2); cycle 1: combined (D=0).
    d.combine(combine_mode(15, 15, 31, 2, 7, 7, 7, 2, 15, 15, 31, 0, 7, 7, 7, 0));
    d.set_othermode_h(mode::cycle_2).set_othermode_l(mode::blend(0, 0, 0, 0, 0) | mode::blend(1, 0, 0, 0, 0));
    d.end();
    run(d);
    gi->color_image = {CIMG, 320, 0, 2};
    gi->rasterize_triangle_screen(sv(0, 0), sv(4, 0), sv(0, 4));
    EXPECT_EQ(gi->two_texture_triangles, 1u);
    EXPECT_EQ(gi->triangles_by_cycle[1], 1u);
    EXPECT_EQ(px(0, 0), GREEN);
}

TEST_F(GfxTest, TextureRectangleFlipExchangesAxes) {
    std::vector<u16> tex(16);
    for (u32 i = 0; i < 16; ++i) tex[i] = u16((i << 1) | 1);
    ram->write_halves(TEX, tex);
    DisplayList d = frame();
    d.load_texture(TEX, 0, 2, 4, 4, 0, 0, 2, 2).set_othermode_h(mode::cycle_1);
    d.texrect(100, 100, 104, 104, 0, 0, 0, 1, 1, false);
    d.texrect(200, 100, 204, 104, 0, 0, 0, 1, 1, true);
    d.end();
    run(d);
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x) {
            EXPECT_EQ(px(100 + x, 100 + y), tex[y * 4 + x]) << x << "," << y;
            EXPECT_EQ(px(200 + x, 100 + y), tex[x * 4 + y]) << x << "," << y;
        }
    EXPECT_EQ(gi->op_counts[0xE5], 1u);
}

TEST_F(GfxTest, CopiedInterpreterRendersIntoItsOwnRdram) {
    DisplayList d = frame();
    d.set_othermode_h(mode::cycle_fill).fill_color(RED).fillrect(0, 0, 10, 10).end();
    auto other = std::make_unique<Rdram>();
    other->bytes = ram->bytes;  // same list and image contents
    F3DEX2Interpreter copy = *gi;
    copy.rdram = other->data();
    copy.process_display_list(DL, 0, 0);
    EXPECT_EQ(other->pixel(CIMG, 0), RED);
    EXPECT_EQ(px(0, 0), 0);  // the original's RDRAM is untouched
    EXPECT_EQ(copy.rect_count, 1u);
    EXPECT_EQ(gi->rect_count, 0u);
}

TEST_F(GfxTest, TextureLodPicksMipTile) {
    // Tile 0: red 8x8, tile 1: green 8x8 (both wrap); max level 1.
    ram->write_halves(TEX, std::vector<u16>(64, RED));
    ram->write_halves(TEX + 0x200, std::vector<u16>(64, GREEN));
    DisplayList d = frame();
    d.load_texture(TEX, 0, 2, 8, 8, 0, 0, 3, 3).load_texture(TEX + 0x200, 0, 2, 8, 8, 1, 0x100, 3, 3);
    d.texture(0xFFFF, 0xFFFF, 1, 0, true).set_othermode_h(mode::cycle_1 | mode::lod).end();
    run(d);
    // Minified: 2 texels per pixel -> level 1 (green). Magnified: 0.5 -> level 0 (red).
    gi->rasterize_triangle_screen(sv(0, 0, 0, 255, 255, 255, 255, 0, 0), sv(8, 0, 0, 255, 255, 255, 255, 16, 0),
                                  sv(0, 8, 0, 255, 255, 255, 255, 0, 16));
    gi->rasterize_triangle_screen(sv(20, 0, 0, 255, 255, 255, 255, 0, 0), sv(28, 0, 0, 255, 255, 255, 255, 4, 0),
                                  sv(20, 8, 0, 255, 255, 255, 255, 0, 4));
    EXPECT_EQ(px(1, 1), GREEN);
    EXPECT_EQ(px(21, 1), RED);
}

TEST_F(GfxTest, ReloadedTextureIsSeenByLaterPrimitives) {
    // Same tile and TMEM place, new contents: decoded copies must not go stale.
    ram->write_halves(TEX, std::vector<u16>(16, RED));
    ram->write_halves(TEX + 0x100, std::vector<u16>(16, GREEN));
    std::vector<u16> pal(16, BLUE);
    ram->write_halves(TEX + 0x200, pal);
    DisplayList d = frame();
    d.set_othermode_h(mode::cycle_copy);
    d.load_texture(TEX, 0, 2, 4, 4, 0, 0, 2, 2).texrect_copy(0, 0, 3, 3, 0, 0, 0);
    d.load_texture(TEX + 0x100, 0, 2, 4, 4, 0, 0, 2, 2).texrect_copy(10, 0, 13, 3, 0, 0, 0);
    // CI4 texture reading a palette that is then replaced.
    ram->write_bytes(TEX + 0x300, std::vector<u8>(8, 0x00));
    DisplayList::TileParams lp;
    lp.tile = 6, lp.tmem = 0x800;
    d.timg(0, 2, 1, TEX + 0x200).settile(lp).loadtlut(6, 16);
    d.load_texture(TEX + 0x300, 2, 0, 4, 4, 1, 0x200, 2, 2).texrect_copy(20, 0, 23, 3, 1, 0, 0);
    pal.assign(16, WHITE);
    ram->write_halves(TEX + 0x240, pal);
    d.timg(0, 2, 1, TEX + 0x240).loadtlut(6, 16).texrect_copy(30, 0, 33, 3, 1, 0, 0);
    d.end();
    run(d);
    EXPECT_EQ(px(1, 1), RED);
    EXPECT_EQ(px(11, 1), GREEN);
    EXPECT_EQ(px(21, 1), BLUE);
    EXPECT_EQ(px(31, 1), WHITE);
}
