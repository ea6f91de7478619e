// The conformance game's build outputs: its ROM image matches its ELF file,
// and its display lists, taken from the ELF data as the game compiled them,
// draw what its layout header documents and the same pixels as the scene
// built independently with the renderer tests' display-list builder.
#include <gtest/gtest.h>

#include <graphics/command_executor.hpp>
#include <graphics/f3dex2.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <memory>

#include "conformance_image.hpp"
#include "conformance_scene.hpp"
#include "dl_builder.hpp"
#include "krvl_conformance_layout.h"

namespace {

using namespace gfxtest;
using conformance_image::ElfImage;
using namespace conformance_scene;
using u64 = std::uint64_t;

// Physical offsets of the frame and depth buffers, with the top three address bits cleared in the
// same way conformance_scene treats section addresses.
constexpr u32 kFb = KRVL_FB0 & 0x1FFFFFFFu;
constexpr u32 kZb = KRVL_ZBUFFER & 0x1FFFFFFFu;
constexpr u32 W = KRVL_FB_WIDTH, H = KRVL_FB_HEIGHT;

// Keeps the top five bits of red, green and blue and sets the alpha bit for any non-zero alpha
// byte; for example, 0xFF0000FF gives 0xF801.
u16 rgba5551(u32 rgba8888) {
    return u16(((rgba8888 >> 27) << 11) | (((rgba8888 >> 19) & 31) << 6) | (((rgba8888 >> 11) & 31) << 1) |
               ((rgba8888 & 0xFF) ? 1 : 0));
}

// Reads the 16-bit frame-buffer pixel at column x, row y of a W-wide image.
u16 pixel(Rdram& ram, u32 x, u32 y) { return ram.pixel(kFb, y * W + x); }

TEST(ConformanceRom, HoldsTheResidentImageAndTheDataBlobs) {
    ASSERT_EQ(conformance_image::rom_size, std::size_t(KRVL_ROM_SIZE));
    // These 0x40 bytes come from rom_head; the test checks four magic bytes, the big-endian word
    // at 8 against the resident load address, and the name at 0x20.
    const auto header = conformance_image::rom_bytes(0, 0x40);
    EXPECT_EQ((std::vector<u8>{header[0], header[1], header[2], header[3]}), (std::vector<u8>{0x80, 0x37, 0x12, 0x40}));
    EXPECT_EQ((u32(header[8]) << 24) | (u32(header[9]) << 16) | (u32(header[10]) << 8) | header[11],
              KRVL_RESIDENT_VRAM);
    EXPECT_EQ(std::string(header.begin() + 0x20, header.begin() + 0x20 + std::strlen(KRVL_ROM_NAME)),
              KRVL_ROM_NAME);

    // The entry function comes first; every loaded section lies in ROM at
    // its own offset from it, inside the range the host copies at boot.
    const auto& entry = game().symbols.at("game_boot");
    EXPECT_EQ(entry.value, KRVL_RESIDENT_VRAM);
    EXPECT_TRUE(entry.function);
    for (const auto& s : game().sections) {
        if (!s.has_bits) {
            // Sections without file bytes must start past the end of the resident image, so they
            // lie outside the range copied from ROM.
            EXPECT_GE(s.vram, KRVL_RESIDENT_VRAM + KRVL_RESIDENT_SIZE) << s.name;
            continue;
        }
        // Each loaded section's offset from the resident image's ROM start must equal its offset
        // from the resident VRAM base, so a single block copy places all of them.
        EXPECT_EQ(s.rom - KRVL_ROM_RESIDENT, s.vram - KRVL_RESIDENT_VRAM) << s.name;
        EXPECT_LE(s.vram + s.size, KRVL_PORT_MASK) << s.name << " runs into the host-visible variables";
        EXPECT_EQ(conformance_image::rom_bytes(s.rom, s.size), s.bytes) << s.name;
    }

    // The first record of each catalogue carries the bound the host checks.
    const u32 bounds[KRVL_CAT_COUNT] = {KRVL_CAT0_BOUND, KRVL_CAT1_BOUND, KRVL_CAT2_BOUND, KRVL_CAT3_BOUND};
    for (u32 i = 0; i < KRVL_CAT_COUNT; ++i) {
        // Record i starts i strides past the catalogue base, and its bytes 12 to 15, read
        // big-endian, hold the bound.
        const auto rec = conformance_image::rom_bytes(KRVL_ROM_CATALOGUES + i * KRVL_ROM_CATALOGUE_STRIDE, 16);
        EXPECT_EQ((u32(rec[12]) << 24) | (u32(rec[13]) << 16) | (u32(rec[14]) << 8) | rec[15], bounds[i]) << i;
    }
}

// The linker script places the variables the host reads where the layout
// header (and the host) expects them.
TEST(ConformanceElf, PlacesTheHostVisibleVariables) {
    const std::pair<const char*, u32> places[] = {
        {"krvl_game_mode", KRVL_GAME_MODE},
        {"krvl_submenu", KRVL_SUBMENU},
        {"krvl_transition_flag", KRVL_TRANSITION_FLAG},
        {"krvl_prev_submenu", KRVL_PREV_SUBMENU},
        {"krvl_state0_init", KRVL_STATE0_INIT},
        {"krvl_stage", KRVL_STAGE},
        {"krvl_stage_timer", KRVL_STAGE_TIMER},
        {"krvl_cont_pads", KRVL_CONT_PADS},
        {"krvl_eeprom_probe_done", KRVL_EEPROM_PROBE_DONE},
        {"krvl_port_mask", KRVL_PORT_MASK},
        {"krvl_display_setting", KRVL_DISPLAY_SETTING},
        {"krvl_engine_pad", KRVL_ENGINE_PAD},
        {"krvl_debug_pad", KRVL_DEBUG_PAD},
        {"krvl_frame_width", KRVL_FRAME_WIDTH},
        {"krvl_frame_height", KRVL_FRAME_HEIGHT},
        {"krvl_vi_buffer_index", KRVL_VI_BUFFER_INDEX},
        {"krvl_gfx_task_index", KRVL_GFX_TASK_INDEX},
        {"krvl_thread7_flag", KRVL_THREAD7_FLAG},
        {"krvl_rsp_busy", KRVL_RSP_BUSY},
        {"krvl_main_entry_mark", KRVL_MAIN_ENTRY_MARK},
        {"krvl_loader_entry_mark", KRVL_LOADER_ENTRY_MARK},
        {"krvl_decompressor_ptr", KRVL_DECOMPRESSOR_PTR},
    };
    // symbol throws for a missing name, which gtest reports as a failure of the whole test.
    for (const auto& [name, address] : places) EXPECT_EQ(game().symbol(name), address) << name;

    // The game's own state stays clear of them, of the host's boot stack and
    // of the frame buffers.
    const auto bss = std::find_if(game().sections.begin(), game().sections.end(),
                                  [](const conformance_image::Section& s) { return !s.has_bits; });
    // The first section without file bytes is taken as the game's zero-initialised state; the test
    // stops here if there is none.
    ASSERT_NE(bss, game().sections.end());
    for (const auto& [name, address] : places) {
        EXPECT_FALSE(address >= bss->vram && address < bss->vram + bss->size) << name;
    }
    EXPECT_LT(bss->vram + bss->size, KRVL_SI_BUFFER);
}

TEST(ConformanceRaceScene, DrawsWhatTheLayoutHeaderDocuments) {
    auto ram = game_memory();
    // Native height, no primitive colour, software rasteriser.
    const auto gi = render_game_scene(*ram, "krvl_dl_race");

    struct Probe {
        const char* what;
        u32 x, y;
        u16 colour;
    };
    const Probe probes[] = {
        {"marker", KRVL_RACE_PROBE_MARK_X, KRVL_RACE_PROBE_MARK_Y, KRVL_RACE_MARK_COLOR},
        {"sky", KRVL_RACE_PROBE_SKY_X, KRVL_RACE_PROBE_SKY_Y, KRVL_RACE_SKY},
        {"ground", KRVL_RACE_PROBE_GROUND_X, KRVL_RACE_PROBE_GROUND_Y, KRVL_RACE_GROUND},
        {"quad", KRVL_RACE_PROBE_QUAD_X, KRVL_RACE_PROBE_QUAD_Y, KRVL_RACE_QUAD_COLOR},
        {"red texel", KRVL_RACE_PROBE_RED_X, KRVL_RACE_PROBE_RED_Y, KRVL_TEX_CHECKER_C0},
        {"white texel", KRVL_RACE_PROBE_WHITE_X, KRVL_RACE_PROBE_WHITE_Y, KRVL_TEX_CHECKER_C1},
    };
    // Each probe compares one pixel exactly, as RGBA 5551.
    for (const Probe& p : probes)
        EXPECT_EQ(pixel(*ram, p.x, p.y), p.colour) << p.what << " at " << p.x << "," << p.y;

    // The frame list ran on to its end after the scene (a microcode load in
    // a called list would cut it short).
    EXPECT_EQ(gi->op_counts[0xE9], 1u);
    // Every feature the scene stands for was exercised.
    // (Triangles cut at the screen's edges may be drawn in several parts.)
    EXPECT_GE(gi->triangle_count, u64(KRVL_RACE_TRIANGLE_COMMANDS - KRVL_RACE_CULLED_TRIANGLES));
    EXPECT_EQ(gi->culled_triangles, u64(KRVL_RACE_CULLED_TRIANGLES));
    EXPECT_GT(gi->triangles_by_cycle[0], 0u);      // one cycle
    EXPECT_GT(gi->triangles_by_cycle[1], 0u);      // two cycles
    EXPECT_GT(gi->two_texture_triangles, 0u);
    EXPECT_GT(gi->untextured_triangles, 0u);
    EXPECT_GT(gi->lit_vertices, 0u);
    EXPECT_GT(gi->light_loads, 0u);
    EXPECT_GT(gi->texgen_vertices, 0u);
    EXPECT_EQ(gi->line_count, u64(KRVL_RACE_LINES));
    EXPECT_GT(gi->line_pixel_count, 0u);
    EXPECT_EQ(gi->ucode_load_count, u64(KRVL_RACE_UCODE_LOADS));
    EXPECT_EQ(gi->ucode_unsupported_count, 0u);
    EXPECT_EQ(gi->invalid_texel_pixels, 0u);
    // Textured triangles are the total minus the untextured ones, and every one of them must have
    // sampled RGBA16.
    EXPECT_EQ(gi->texture_format_counts[0][2], gi->triangle_count - gi->untextured_triangles);  // RGBA16
}

// The menu and the four intro stages draw without faults, and each shows
// its documented colour (the intro's from the stage's primitive colour).
TEST(ConformanceOtherScenes, RenderCleanly) {
    struct Case {
        const char* scene;
        u32 prim;
        u32 x, y;
        u16 colour;
    };
    // The intro list is run once for each stage colour passed as prim, and the expected pixel is
    // that colour converted to 5551.
    const Case cases[] = {
        {"krvl_dl_menu", 0, KRVL_MENU_PROBE_X, KRVL_MENU_PROBE_Y, KRVL_MENU_HIGHLIGHT_COLOR},
        {"krvl_dl_intro", KRVL_INTRO_COLOR_0, KRVL_INTRO_PROBE_X, KRVL_INTRO_PROBE_Y, rgba5551(KRVL_INTRO_COLOR_0)},
        {"krvl_dl_intro", KRVL_INTRO_COLOR_1, KRVL_INTRO_PROBE_X, KRVL_INTRO_PROBE_Y, rgba5551(KRVL_INTRO_COLOR_1)},
        {"krvl_dl_intro", KRVL_INTRO_COLOR_2, KRVL_INTRO_PROBE_X, KRVL_INTRO_PROBE_Y, rgba5551(KRVL_INTRO_COLOR_2)},
        {"krvl_dl_intro", KRVL_INTRO_COLOR_3, KRVL_INTRO_PROBE_X, KRVL_INTRO_PROBE_Y, rgba5551(KRVL_INTRO_COLOR_3)},
    };
    for (const Case& c : cases) {
        // Fresh memory for each case, so one scene's drawing cannot reach the next probe.
        auto ram = game_memory();
        const auto gi = render_game_scene(*ram, c.scene, c.prim);
        EXPECT_EQ(gi->ucode_unsupported_count, 0u) << c.scene;
        EXPECT_EQ(gi->invalid_texel_pixels, 0u) << c.scene;
        EXPECT_EQ(gi->op_counts[0xE9], 1u) << c.scene << ": the frame list did not run to its end";
        EXPECT_EQ(pixel(*ram, c.x, c.y), c.colour) << c.scene << " " << std::hex << c.prim;
    }
}

// ---------------------------------------------------------------------------
// The race scene again, written with the test builder and the test-side
// record writers from the scene's description.

// A matrix from doubles, rounded half away from zero into s15.16.
void matrix_d(Rdram& ram, u32 p, const double (&m)[16]) {
    // Writes the split fixed-point layout: the high 16 bits of all sixteen entries fill the first
    // 32 bytes and the low 16 bits the next 32. For example, 1.5 becomes 0x00018000, stored as
    // 0x0001 and 0x8000, and -0.5 becomes 0xFFFF8000, stored as 0xFFFF and 0x8000.
    for (u32 k = 0; k < 16; ++k) {
        const auto v = static_cast<std::int32_t>(std::llround(m[k] * 65536.0));
        ram.w16(p + 2 * k, u16(u32(v) >> 16));
        ram.w16(p + 32 + 2 * k, u16(u32(v) & 0xFFFF));
    }
}

Scene build_race_replica(Rdram& ram) {
    // All replica data sits in one block at 0x600000, below the 0x700000 scratch frame list:
    // lists, matrices, vertices, viewports and light, textures, then the two microcode name
    // strings.
    constexpr u32 base = 0x600000, dl = base, mtx = base + 0x8000, vtx = base + 0x9000, misc = base + 0xA000,
                  tex = base + 0xB000, ucode = base + 0xC000;
    // The same texture bytes that game_memory copies, placed at tex and tex + 0x800.
    ram.write_bytes(tex, conformance_image::rom_bytes(KRVL_ROM_TEX_CHECKER, KRVL_TEX_CHECKER_BYTES));
    ram.write_bytes(tex + 0x800, conformance_image::rom_bytes(KRVL_ROM_TEX_GRADIENT, KRVL_TEX_GRADIENT_BYTES));
    const std::string l3dex2 = "RSP Gfx ucode L3DEX2 fifo 2.08 replica";
    const std::string f3dex2 = "RSP Gfx ucode F3DEX2 fifo 2.08 replica";
    // Each microcode text is just its name string plus the terminating NUL; the Scene returned at
    // the end gives size + 1 as its length.
    ram.write_bytes(ucode, std::vector<u8>(l3dex2.begin(), l3dex2.end() + 1));
    ram.write_bytes(ucode + 0x40, std::vector<u8>(f3dex2.begin(), f3dex2.end() + 1));

    const double c30 = 0.8660254, s30 = 0.5;
    const double projection[16] = {1.29903811, 0, 0, 0, 0, 1.73205081, 0, 0, 0, 0, -1.01005025, -1, 0, 0, -20.10050251, 0};
    const double camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -40, 0, 1};
    // Rotates by 30 degrees about Y and moves to (20, 0, -140); the translation sits in the last
    // row, as the camera's -40 in Y does.
    const double car[16] = {c30, 0, -s30, 0, 0, 1, 0, 0, s30, 0, c30, 0, 20, 0, -140, 1};
    // Centres screen-style coordinates: x 160 gives 160/256 - 0.625 = 0, y 120 gives -120/256 +
    // 0.46875 = 0, and y is flipped.
    const double ortho[16] = {1.0 / 256, 0, 0, 0, 0, -1.0 / 256, 0, 0, 0, 0, 1.0 / 256, 0, -0.625, 0.46875, 0, 1};
    const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    matrix_d(ram, mtx, projection);
    matrix_d(ram, mtx + 64, camera);
    matrix_d(ram, mtx + 128, car);
    matrix_d(ram, mtx + 192, ortho);
    matrix_d(ram, mtx + 256, identity);
    ram.viewport(misc, 640, 480, 511, 640, 480, 511);
    ram.viewport(misc + 16, 1024, 1024, 511, 640, 480, 511);
    ram.light(misc + 32, 230, 220, 200, 40, 90, 60);

    u32 v = vtx;
    auto vertex = [&](int x, int y, int z, float s, float t, int r, int g, int b) {
        ram.vertex(v, x, y, z, s, t, u8(r), u8(g), u8(b), 255);
        v += 16;
    };
    // Each vertex takes 16 bytes; road, box, chrome, quad and lines record where each group starts
    // so that vtx can load it.
    const u32 road = v;
    vertex(-100, 0, -60, 0, 0, 255, 255, 255);
    vertex(100, 0, -60, 64, 0, 255, 255, 255);
    vertex(100, 0, -900, 64, 256, 96, 96, 96);
    vertex(-100, 0, -900, 0, 256, 96, 96, 96);
    const u32 box = v;
    struct Face {
        int corners[4][3];
        int n[3];
    };
    const int X = 15, Y = 20, Z = 25;
    // Each face lists its corners counterclockwise as seen from outside, so the edge cross product
    // points along its outward normal of magnitude 127.
    const Face faces[6] = {
        {{{-X, 0, Z}, {X, 0, Z}, {X, Y, Z}, {-X, Y, Z}}, {0, 0, 127}},
        {{{X, 0, -Z}, {-X, 0, -Z}, {-X, Y, -Z}, {X, Y, -Z}}, {0, 0, -127}},
        {{{X, 0, Z}, {X, 0, -Z}, {X, Y, -Z}, {X, Y, Z}}, {127, 0, 0}},
        {{{-X, 0, -Z}, {-X, 0, Z}, {-X, Y, Z}, {-X, Y, -Z}}, {-127, 0, 0}},
        {{{-X, Y, Z}, {X, Y, Z}, {X, Y, -Z}, {-X, Y, -Z}}, {0, 127, 0}},
        {{{-X, 0, -Z}, {X, 0, -Z}, {X, 0, Z}, {-X, 0, Z}}, {0, -127, 0}},
    };
    const float st[4][2] = {{0, 0}, {32, 0}, {32, 32}, {0, 32}};
    for (const Face& f : faces)
        for (int k = 0; k < 4; ++k)
            vertex(f.corners[k][0], f.corners[k][1], f.corners[k][2], st[k][0], st[k][1], f.n[0] & 0xFF,
                   f.n[1] & 0xFF, f.n[2] & 0xFF);
    const u32 chrome = v;
    // Chrome uses the same normal encoding; it is drawn with texture generation on, so its s and t
    // are left at 0.
    vertex(-30, 30, -200, 0, 0, -90 & 0xFF, 90, 0);
    vertex(-10, 30, -200, 0, 0, 90, 90, 0);
    vertex(-20, 45, -200, 0, 0, 0, 127, 0);
    const u32 quad = v;
    vertex(KRVL_RACE_QUAD_X0, KRVL_RACE_QUAD_Y0, 0, 0, 0, 0, 255, 0);
    vertex(KRVL_RACE_QUAD_X1, KRVL_RACE_QUAD_Y0, 0, 0, 0, 0, 255, 0);
    vertex(KRVL_RACE_QUAD_X1, KRVL_RACE_QUAD_Y1, 0, 0, 0, 0, 255, 0);
    vertex(KRVL_RACE_QUAD_X0, KRVL_RACE_QUAD_Y1, 0, 0, 0, 0, 255, 0);
    const u32 lines = v;
    vertex(0, 120, 0, 0, 0, 255, 255, 255);
    vertex(319, 120, 0, 0, 0, 255, 255, 255);
    vertex(120, 30, 0, 0, 0, 255, 0, 255);
    vertex(200, 90, 0, 0, 0, 255, 0, 255);

    const CombineMode texel_shade = combine_mode(1, 15, 4, 7, 1, 7, 4, 7, 1, 15, 4, 7, 1, 7, 4, 7);
    const CombineMode shade = combine_mode(15, 15, 31, 4, 7, 7, 7, 4, 15, 15, 31, 4, 7, 7, 7, 4);
    const CombineMode texel = combine_mode(15, 15, 31, 1, 7, 7, 7, 1, 15, 15, 31, 1, 7, 7, 7, 1);
    const CombineMode two_tex = combine_mode(1, 15, 4, 7, 7, 7, 7, 4, 1, 15, 0, 7, 7, 7, 7, 0);
    const u32 load_proj = DisplayList::MTX_PROJECTION | DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH;
    const u32 load_mv = DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH;

    DisplayList d(ram, dl);
    d.pipesync().set_othermode_h(mode::cycle_fill).set_othermode_l(0).scissor(0, 0, W, H);
    // Each fill colour repeats the 16-bit pixel in both halves of the word; sky fills rows above
    // 120 and ground fills from row 120 down.
    d.fill_color((u32(KRVL_RACE_SKY) << 16) | KRVL_RACE_SKY).fillrect(0, 0, W, 120);
    d.fill_color((u32(KRVL_RACE_GROUND) << 16) | KRVL_RACE_GROUND).fillrect(0, 120, W, H);
    d.fill_color((u32(KRVL_RACE_MARK_COLOR) << 16) | KRVL_RACE_MARK_COLOR);
    d.fillrect(KRVL_RACE_MARK_X0, KRVL_RACE_MARK_Y0, KRVL_RACE_MARK_X1, KRVL_RACE_MARK_Y1).pipesync();

    d.viewport(misc).mtx(mtx, load_proj).mtx(mtx + 64, load_mv);
    d.geometry_mode(0xFFFFFF, G_ZBUFFER | G_SHADE | G_SHADING_SMOOTH | G_CULL_BACK);
    d.texture(0xFFFF, 0xFFFF, 0, 0, true);
    d.load_texture(tex, 0, 2, 32, 32, 0, 0, 5, 5);
    d.load_texture(tex + 0x800, 4, 1, 32, 32, 1, 2048, 5, 5);
    d.combine(texel_shade).set_othermode_h(mode::cycle_1 | mode::persp | mode::bilerp);
    d.set_othermode_l(mode::z_cmp | mode::z_upd);
    d.vtx(road, 4, 0).tri2(0, 1, 2, 0, 2, 3);

    d.pipesync().geometry_mode(0, G_LIGHTING).num_lights(1).light(0, misc + 32).light_color(1, 0x50505000);
    d.combine(two_tex).set_othermode_h(mode::cycle_2 | mode::persp | mode::bilerp);
    d.set_othermode_l(mode::z_cmp | mode::z_upd | mode::blend(0, 0, 0, 0, 0) | mode::blend(1, 0, 0, 0, 0));
    // All 24 box vertices, four per face, are loaded at slot 0 by one vtx; each tri2 splits a face
    // into two triangles with its winding.
    d.mtx(mtx + 128, 0).vtx(box, 24, 0);
    for (u32 f = 0; f < 6; ++f) d.tri2(4 * f, 4 * f + 1, 4 * f + 2, 4 * f, 4 * f + 2, 4 * f + 3);
    d.pop_mtx(1);

    // Chrome: back-face culling off, texture generation on at a smaller texture scale; lighting
    // and texgen are both cleared again after its triangle.
    d.pipesync().geometry_mode(G_CULL_BACK, G_TEXTURE_GEN).texture(0x07C0, 0x07C0, 0, 0, true);
    d.combine(texel_shade).set_othermode_h(mode::cycle_1 | mode::persp | mode::bilerp);
    d.set_othermode_l(mode::z_cmp | mode::z_upd).vtx(chrome, 3, 0).tri1(0, 1, 2);
    d.geometry_mode(G_LIGHTING | G_TEXTURE_GEN, 0);

    d.pipesync().viewport(misc + 16).mtx(mtx + 192, load_proj).mtx(mtx + 256, load_mv);
    // geometry_mode clears its first mask and then sets its second, so only G_SHADE stays on here:
    // no depth test, no culling, no lighting.
    d.geometry_mode(0xFFFFFF, G_SHADE).texture(0, 0, 0, 0, false).combine(shade);
    d.set_othermode_h(mode::cycle_1).set_othermode_l(0).vtx(quad, 4, 0).tri2(0, 2, 1, 0, 3, 2);

    d.pipesync().set_othermode_h(mode::cycle_copy).set_othermode_l(0);
    d.texrect_copy(KRVL_RACE_TEXRECT_X0, KRVL_RACE_TEXRECT_Y0, KRVL_RACE_TEXRECT_X0 + KRVL_RACE_TEXRECT_SIZE - 1,
                   KRVL_RACE_TEXRECT_Y0 + KRVL_RACE_TEXRECT_SIZE - 1, 0, 0, 0);
    d.pipesync().set_othermode_h(mode::cycle_1).combine(texel).texrect(200, 8, 264, 24, 1, 0, 0, 0.5f, 0.5f);
    d.end();

    // The line list begins where the main list ended, so both share the dl block.
    const u32 line_list = d.pc();
    DisplayList l(ram, line_list);
    l.pipesync().viewport(misc + 16).mtx(mtx + 192, load_proj).mtx(mtx + 256, load_mv);
    l.geometry_mode(0xFFFFFF, G_SHADE).combine(shade).set_othermode_h(mode::cycle_1).set_othermode_l(0);
    // The same overlay setup as the quad, so the line endpoints are screen-style; the first line
    // spans row 120 from column 0 to 319.
    l.vtx(lines, 4, 0).line3d(0, 1, 0).line3d(2, 3, 4).end();
    // In order: the main list, the F3DEX2 string at ucode + 0x40 with its length including the
    // NUL, the line list, then the L3DEX2 string at ucode with its length.
    return {dl, ucode + 0x40, u32(f3dex2.size() + 1), line_list, ucode, u32(l3dex2.size() + 1)};
}

TEST(ConformanceRaceScene, MatchesTheSceneBuiltWithTheTestBuilder) {
    auto game_ram = game_memory();
    const auto game_gi = render_game_scene(*game_ram, "krvl_dl_race");

    auto replica_ram = std::make_unique<Rdram>();
    const auto replica_gi = render(*replica_ram, build_race_replica(*replica_ram));

    // first keeps W * H as a "none found" value until the first differing index replaces it; the
    // message splits it into column and row.
    u32 different = 0, first = W * H;
    for (u32 i = 0; i < W * H; ++i)
        if (game_ram->pixel(kFb, i) != replica_ram->pixel(kFb, i)) {
            ++different;
            if (first == W * H) first = i;
        }
    EXPECT_EQ(different, 0u) << "first difference at " << first % W << "," << first / W;
    // Equal triangle and written-pixel counts show the two lists did the same work, not only that
    // they reached the same final image.
    EXPECT_EQ(game_gi->triangle_count, replica_gi->triangle_count);
    EXPECT_EQ(game_gi->written_pixels, replica_gi->written_pixels);
    // Rules out two empty frames that would compare equal trivially.
    EXPECT_GT(game_gi->written_pixels, 0u);
}

// The game's race frame replayed at HD heights through recorded raster
// commands gives the software HD replay's pixels exactly.
TEST(ConformanceRaceScene, CommandReplayEqualsSoftwareHdReplay) {
    // At each height the software HD replay is rendered once, then compared with the command
    // replay run with 1 and with 4 executor lanes.
    for (const u32 height : {720u, 1080u, 2160u}) {
        auto software_ram = game_memory();
        const auto software = render_game_scene(*software_ram, "krvl_dl_race", 0, height);
        for (const unsigned lanes : {1u, 4u}) {
            krvl::gpu::CommandExecutor executor(lanes);
            // raster is passed to render as the backend and detached before render returns, so it
            // only has to outlive that call.
            krvl::gpu::CommandRaster raster(executor);
            auto ram = game_memory();
            const auto replayed = render_game_scene(*ram, "krvl_dl_race", 0, height, &raster);
            const std::string what = std::to_string(height) + " lines, " + std::to_string(lanes) + " lanes";
            // More records than the race has lines shows that more than the lines alone were
            // recorded.
            EXPECT_GT(raster.records(), u64(KRVL_RACE_LINES)) << what;
            const auto& expected = software->surfaces.surfaces;
            const auto& actual = replayed->surfaces.surfaces;
            // Surfaces are matched by key: the counts must match, every expected key must be
            // present, and each pair must have the same HD width and identical HD pixels.
            ASSERT_EQ(expected.size(), actual.size()) << what;
            ASSERT_FALSE(expected.empty()) << what;
            for (const auto& [key, surface] : expected) {
                const auto it = actual.find(key);
                ASSERT_NE(it, actual.end()) << what;
                EXPECT_EQ(it->second.hd_width, surface.hd_width) << what;
                EXPECT_TRUE(it->second.hd_pixels == surface.hd_pixels) << what << ", surface 0x" << std::hex
                                                                       << surface.address;
            }
            // Console memory left by the frame must match byte for byte as well.
            EXPECT_TRUE(ram->bytes == software_ram->bytes) << what << ": RDRAM after the frame";
        }
    }
}

} // namespace
