#pragma once
// Display lists for the HD replay tests (lines, rectangles, copy mode, depth
// in the colour image, a rendered image read back mid-list, an unusual image
// width and more images than the HD surface cache holds), the comparison of a
// software HD replay with a replay through a raster back end, and the same
// for GPURaster on a given device.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <graphics/gpu_raster.hpp>
#include <graphics/gpu_raster_device.hpp>

#include "gfx_fixture.hpp"
#include "race_frame.hpp"

namespace gfxtest {

// Lines (L3DEX2 and triangle edges), fill and texture rectangles, copy mode,
// a depth image that is the colour image, scissoring and a rendered image
// read back as a texture in the middle of the list.
inline u32 build_mixed_scene(Rdram& ram) {
    constexpr u32 DL = GfxTest::DL, VTX = GfxTest::VTX, MTX = GfxTest::MTX, TEX = GfxTest::TEX, MISC = GfxTest::MISC,
                  CIMG = GfxTest::CIMG, ZIMG = GfxTest::ZIMG, OFFSCREEN = 0x380000;
    std::vector<u8> ucode(64, 0);
    std::memcpy(ucode.data(), "RSP Gfx ucode L3DEX fifo 2.0", 28);
    ram.write_bytes(MISC + 0x100, ucode);
    std::vector<u16> texels(32 * 32);
    for (u32 i = 0; i < texels.size(); ++i) texels[i] = u16(gfxbench::detail::hash(i) | 1);
    ram.write_halves(TEX, texels);
    const float m[16] = {1.0f / 512, 0, 0, 0, 0, 1.0f / 512, 0, 0, 0, 0, 1.0f / 512, 0, 0, 0, 0, 1};
    ram.matrix(MTX, m);
    ram.identity_matrix(MTX + 64);
    ram.viewport(MISC, 2048, -2048, 512, 0, 0, 0);
    ram.vertex(VTX, 10, 20, 100, 0, 0, 255, 0, 0, 255);
    ram.vertex(VTX + 16, 300, 37, 300, 0, 0, 0, 255, 0, 255);
    ram.vertex(VTX + 32, 33, 230, 500, 0, 0, 0, 0, 255, 128);
    ram.vertex(VTX + 48, 250, 200, 50, 0, 0, 255, 255, 255, 255);

    DisplayList d(ram, DL);
    // An off-screen 320x240 image drawn first, then read as a texture.
    d.set_othermode_h(mode::cycle_fill).set_othermode_l(0).scissor(0, 0, 320, 240);
    d.cimg(0, 2, 320, OFFSCREEN).fill_color(0xF001F001).fillrect(0, 0, 319, 239).pipesync();
    d.fill_color(0x07C107C1).fillrect(3, 5, 17, 29).pipesync();
    d.cimg(0, 2, 320, ZIMG).fill_color(0xFFFCFFFC).fillrect(0, 0, 319, 239).pipesync();
    d.cimg(0, 2, 320, CIMG).fill_color(0x00010001).fillrect(0, 0, 319, 239).pipesync();
    d.zimg(ZIMG);
    d.viewport(MISC);
    d.mtx(MTX + 64, DisplayList::MTX_PROJECTION | DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);
    d.mtx(MTX, DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);
    d.set_othermode_h(mode::cycle_1).set_othermode_l(mode::z_cmp | mode::z_upd);
    d.geometry_mode(0xFFFFFF, G_ZBUFFER | G_SHADE | G_SHADING_SMOOTH);
    d.combine(combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 4, 7, 7, 7, 4));
    d.prim_color(0xFF0000FF).vtx(VTX, 4, 0).line3d(0, 1, 0).tri1(0, 1, 2).line3d(0, 2, 6).line3d(1, 3, 3);
    // Scissored texture rectangles, one flipped, then copy mode; the
    // off-screen image as the texture.
    d.pipesync().scissor(20, 10, 300, 220).set_othermode_h(mode::cycle_1 | mode::bilerp);
    d.combine(combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1));
    d.load_texture(TEX, 0, 2, 32, 32, 0, 0, 5, 5);
    d.texrect(5, 3, 140, 90, 0, 0, 0, 0.5f, 0.75f);
    d.texrect(100, 100, 231, 237, 0, 3, 7, 1.0f, 0.25f, true);
    d.pipesync().set_othermode_h(mode::cycle_copy).load_texture(OFFSCREEN, 0, 2, 32, 32, 0, 0, 5, 5);
    d.texrect_copy(200, 12, 263, 75, 0, 0, 0);
    // Depth in the colour image itself.
    d.pipesync().zimg(CIMG).set_othermode_h(mode::cycle_1);
    d.set_othermode_l(mode::z_cmp | mode::z_upd).tri1(1, 3, 2);
    // The colour image itself as a texture while it is still being drawn.
    d.pipesync().set_othermode_h(mode::cycle_copy).load_texture(CIMG, 0, 2, 32, 32, 0, 0, 5, 5);
    d.texrect_copy(150, 150, 213, 213, 0, 0, 0);
    d.fullsync().end();
    return DL;
}

// Images the HD cache does not hold (512 wide: drawn at native size) and a
// ninth 320-wide image, which evicts the least recently used surface.
inline u32 build_many_images_scene(Rdram& ram, u32 DL = GfxTest::DL) {
    constexpr u32 TEX = GfxTest::TEX, FIRST_IMAGE = 0x400000, IMAGE_BYTES = 320 * 240 * 2;
    constexpr u32 WIDE = 0x780000;
    std::vector<u16> texels(32 * 32);
    for (u32 i = 0; i < texels.size(); ++i) texels[i] = u16(gfxbench::detail::hash(i + 5) | 1);
    ram.write_halves(TEX, texels);
    DisplayList d(ram, DL);
    d.scissor(0, 0, 640, 480);
    for (u32 k = 0; k < 9; ++k) {
        d.set_othermode_h(mode::cycle_fill).set_othermode_l(0);
        d.cimg(0, 2, 320, FIRST_IMAGE + k * IMAGE_BYTES).fill_color(0x00010001 * (k + 1) * 0x41);
        d.fillrect(0, 0, 319, 239).fillrect(10 * k, 5, 10 * k + 40, 60).pipesync();
        d.set_othermode_h(mode::cycle_1 | mode::bilerp);
        d.combine(combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1));
        d.load_texture(TEX, 0, 2, 32, 32, 0, 0, 5, 5);
        d.texrect(7 * k, 100, 7 * k + 150, 200, 0, 0, 0, 0.37f, 0.21f).pipesync();
    }
    d.set_othermode_h(mode::cycle_fill).cimg(0, 2, 512, WIDE).fill_color(0x12341234).fillrect(0, 0, 511, 239);
    d.pipesync().set_othermode_h(mode::cycle_1 | mode::bilerp).texrect(30, 30, 500, 200, 0, 0, 0, 0.5f, 0.5f);
    d.fullsync().end();
    return DL;
}

// A list built into an RDRAM block, with the microcode data it runs under.
struct Scene {
    const char* name;
    std::function<u32(Rdram&)> build;  // returns the list address
    u32 ucode_data = 0, ucode_size = 0;
};

struct Replay {
    std::unique_ptr<Rdram> ram;
    std::unique_ptr<F3DEX2Interpreter> gi;
};

inline Replay replay(const Rdram& source, u32 list, const Scene& scene, u32 height, RasterBackend* backend) {
    Replay r{std::make_unique<Rdram>(source), nullptr};
    r.gi = std::make_unique<F3DEX2Interpreter>(r.ram->data());
    r.gi->log_enabled = false;
    r.gi->surfaces.target_height = height;
    r.gi->raster = backend;
    r.gi->process_display_list(list, scene.ucode_data, scene.ucode_size);
    r.gi->raster = nullptr;
    return r;
}

// same_use_order: the surfaces were also last used in the same order (a back
// end that reads surfaces back at the end of the list touches them again).
inline void expect_same_pixels(const Replay& software, const Replay& commands, const std::string& what,
                               bool same_use_order = true) {
    const auto& a = software.gi->surfaces.surfaces;
    const auto& b = commands.gi->surfaces.surfaces;
    ASSERT_EQ(a.size(), b.size()) << what;
    ASSERT_FALSE(a.empty()) << what;
    for (const auto& [key, s] : a) {
        const auto it = b.find(key);
        ASSERT_NE(it, b.end()) << what;
        ASSERT_EQ(s.hd_pixels.size(), it->second.hd_pixels.size()) << what;
        // Compared whole first (one memcmp); the walk, pixel by pixel, is for
        // the report, and an unoptimised sanitizer build takes long over it.
        std::size_t differing = 0, first = 0;
        if (s.hd_pixels != it->second.hd_pixels) {
            for (std::size_t i = 0; i < s.hd_pixels.size(); ++i)
                if (s.hd_pixels[i] != it->second.hd_pixels[i] && differing++ == 0) first = i;
        }
        EXPECT_EQ(differing, 0u) << what << ": surface 0x" << std::hex << s.address << std::dec
                                 << ", first difference at pixel " << first << " (" << first % s.hd_width << ", "
                                 << first / s.hd_width << ")";
    }
    // The same order of use (what scan-out picks by).
    auto use_order = [](const auto& surfaces) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
        for (const auto& [key, s] : surfaces) order.emplace_back(s.last_use, key);
        std::sort(order.begin(), order.end());
        std::vector<std::uint64_t> keys;
        for (const auto& [tick, key] : order) keys.push_back(key);
        return keys;
    };
    if (same_use_order) {
        EXPECT_EQ(use_order(a), use_order(b)) << what;
    }
    EXPECT_TRUE(software.ram->bytes == commands.ram->bytes) << what << ": RDRAM after the list";
}

// Race frames (textured and not, 320 and 640 wide) and the mixed scene,
// each replayed at the given heights by a GPURaster on a device from
// `make_device`, not resident: its surfaces and RDRAM equal the software HD
// replay's.
inline void expect_gpu_raster_equals_software(
    const std::function<std::unique_ptr<krvl::gpu::RasterDevice>()>& make_device, const std::vector<u32>& heights) {
    auto race = [](u32 w, u32 h, bool textured) {
        return [=](Rdram& ram) { return gfxbench::build_race_frame(ram, {w, h, textured}).list; };
    };
    const Scene scenes[] = {
        {"race frame 320x240", race(320, 240, true)},
        {"race frame 640x480", race(640, 480, true)},
        {"untextured race frame 320x240", race(320, 240, false)},
        {"lines, rectangles and read-back", build_mixed_scene, GfxTest::MISC + 0x100, 64},
    };
    for (const Scene& scene : scenes) {
        auto source = std::make_unique<Rdram>();
        const u32 list = scene.build(*source);
        for (const u32 height : heights) {
            const std::string what = std::string(scene.name) + " at " + std::to_string(height) + " lines";
            const Replay software = replay(*source, list, scene, height, nullptr);
            GPURaster raster(make_device());
            ASSERT_TRUE(raster.available()) << what;
            raster.begin_frame(false);
            const Replay gpu_replay = replay(*source, list, scene, height, &raster);
            EXPECT_GT(raster.statistics().dispatches, 0u) << what;
            EXPECT_EQ(raster.statistics().final_readbacks, 1u) << what;
            EXPECT_GT(raster.statistics().readback_bytes, 0u) << what;
            // The final read-back touches every drawn surface again, in
            // address order.
            expect_same_pixels(software, gpu_replay, what, false);
        }
    }
}

} // namespace gfxtest
