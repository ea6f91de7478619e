#pragma once
// Common fixture of the renderer tests: one RDRAM block, one interpreter and
// fixed places for the list, images, vertices and matrices.

#include <gtest/gtest.h>

#include <graphics/f3dex2.hpp>

#include <memory>

#include "dl_builder.hpp"

namespace gfxtest {

struct GfxTest : ::testing::Test {
    static constexpr u32 DL = 0x100000, DL2 = 0x108000, VTX = 0x110000, MTX = 0x120000, TEX = 0x130000,
                         MISC = 0x140000, CIMG = 0x200000, ZIMG = 0x300000;
    std::unique_ptr<Rdram> ram = std::make_unique<Rdram>();
    std::unique_ptr<F3DEX2Interpreter> gi = std::make_unique<F3DEX2Interpreter>(ram->data());

    void SetUp() override { gi->log_enabled = false; }

    DisplayList list(u32 at = DL) { return DisplayList(*ram, at); }
    void run(const DisplayList& d) { gi->process_display_list(d.start(), 0, 0); }

    // A 320x240 16-bit colour image at CIMG, cleared to `clear`, 1-cycle mode,
    // identity matrices and the default viewport.
    DisplayList frame(u16 clear = 0) {
        ram->fill_image(CIMG, 320 * 240, clear);
        DisplayList d = list();
        d.cimg(0, 2, 320, CIMG);
        return d;
    }
    u16 px(u32 x, u32 y, u32 width = 320) const { return ram->pixel(CIMG, y * width + x); }
    u16 zpx(u32 x, u32 y, u32 width = 320) const { return ram->pixel(ZIMG, y * width + x); }
    u32 count_pixels(u16 value, u32 width = 320, u32 height = 240) const {
        u32 n = 0;
        for (u32 i = 0; i < width * height; ++i) n += ram->pixel(CIMG, i) == value;
        return n;
    }
    // Screen-space vertex (pixel units) for direct rasteriser calls.
    static Vertex3D sv(float x, float y, float z = 0, u8 r = 255, u8 g = 255, u8 b = 255, u8 a = 255,
                       float s = 0, float t = 0) {
        Vertex3D v;
        v.screen_x = x, v.screen_y = y, v.screen_z = z;
        v.clip_w = 1;
        v.r = r, v.g = g, v.b = b, v.a = a;
        v.s = s, v.t = t;
        v.screen_fixed = 1;
        return v;
    }
    // Pixel-space set-up: modelview scales by 1/512 (exact in fixed point) and
    // the viewport maps clip space back, so object (x, y, z) lands on screen
    // pixel (x, y) with screen_z = z.
    void pixel_space(DisplayList& d) {
        const float m[16] = {1.0f / 512, 0, 0, 0, 0, 1.0f / 512, 0, 0, 0, 0, 1.0f / 512, 0, 0, 0, 0, 1};
        ram->matrix(MTX, m);
        ram->identity_matrix(MTX + 64);
        ram->viewport(MISC, 2048, -2048, 512, 0, 0, 0);
        d.viewport(MISC);
        d.mtx(MTX + 64, DisplayList::MTX_PROJECTION | DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);
        d.mtx(MTX, DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);
    }
};

} // namespace gfxtest
