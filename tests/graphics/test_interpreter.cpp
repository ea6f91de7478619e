// Display-list interpreter: command decode, control flow, loads, microcode.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "gfx_fixture.hpp"

using namespace gfxtest;

namespace {

// Records what the interpreter hands to a back end.
struct RecordingBackend : RasterBackend {
    int triangles = 0, lines = 0, rects = 0, finishes = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> readbacks;
    void triangle(F3DEX2Interpreter&, const Vertex3D&, const Vertex3D&, const Vertex3D&) override { ++triangles; }
    void line(F3DEX2Interpreter&, const Vertex3D&, const Vertex3D&, const Vertex3D&, float) override { ++lines; }
    void rectangle(F3DEX2Interpreter&, int, int, int, int, bool, std::uint32_t, float, float, float, float,
                   bool) override {
        ++rects;
    }
    void readback(F3DEX2Interpreter&, std::uint64_t a, std::uint64_t l) override { readbacks.emplace_back(a, l); }
    void finish(F3DEX2Interpreter& gi) override {
        ++finishes;
        RasterBackend::finish(gi);
    }
};

struct DecodeCase {
    const char* name;
    u32 w0, w1;
    std::function<void(const F3DEX2Interpreter&)> check;
};

} // namespace

TEST_F(GfxTest, StateCommandsDecode) {
    const DecodeCase cases[] = {
        {"texture", 0xD7000000 | (3 << 11) | (5 << 8) | 2, 0x80004000,
         [](const F3DEX2Interpreter& g) {
             EXPECT_EQ(g.texture_tile, 5);
             EXPECT_EQ(g.texture_max_level, 3);
             EXPECT_TRUE(g.texture_on);
             EXPECT_EQ(g.texture_scale_s, 0x8000u);
             EXPECT_EQ(g.texture_scale_t, 0x4000u);
         }},
        {"texture off", 0xD7000000, 0, [](const F3DEX2Interpreter& g) { EXPECT_FALSE(g.texture_on); }},
        {"geometry mode", 0xD9FFFFFE, 0x1000204,
         [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.geometry_mode, 0x000204u); }},
        {"othermode_l bits 4-5", 0xE2000000 | ((32 - 4 - 2) << 8) | 1, 0xFFFFFFFF,
         [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.othermode_l, 0x30u); }},
        {"othermode_h whole word", 0xE300001F, 0x12345678,
         [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.othermode_h, 0x12345678u); }},
        {"othermode beyond 32 bits ignored", 0xE3001010, 0xFFFFFFFF,
         [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.othermode_h, 0u); }},
        {"scissor", 0xED000000 | (10 << 14) | (20 << 2) | 3, (300u << 14) | (200u << 2) | 1,
         [](const F3DEX2Interpreter& g) {
             EXPECT_EQ(g.scissor.ulx, 10);
             EXPECT_EQ(g.scissor.uly, 20);
             EXPECT_EQ(g.scissor.lrx, 300);
             EXPECT_EQ(g.scissor.lry, 200);
         }},
        {"prim depth", 0xEE000000, 0x12345678,
         [](const F3DEX2Interpreter& g) {
             EXPECT_EQ(g.prim_depth, 0x1234);
             EXPECT_EQ(g.prim_depth_delta, 0x5678);
         }},
        {"settilesize", 0xF2000000 | (5u << 14) | (2u << 12) | (7u << 2) | 1, (3u << 24) | (63u << 14) | (31u << 2),
         [](const F3DEX2Interpreter& g) {
             const auto& t = g.tiles[3];
             EXPECT_EQ(t.uls, 5);
             EXPECT_EQ(t.uls_frac, 2);
             EXPECT_EQ(t.ult, 7);
             EXPECT_EQ(t.ult_frac, 1);
             EXPECT_EQ(t.lrs, 63);
             EXPECT_EQ(t.lrt, 31);
         }},
        {"settile", 0xF5000000 | (2u << 21) | (1u << 19) | (4u << 9) | 0x100,
         (6u << 24) | (9u << 20) | (1u << 19) | (1u << 18) | (5u << 14) | (3u << 10) | (0u << 9) | (1u << 8) |
             (4u << 4) | 12u,
         [](const F3DEX2Interpreter& g) {
             const auto& t = g.tiles[6];
             EXPECT_EQ(t.format, 2u);
             EXPECT_EQ(t.size, 1u);
             EXPECT_EQ(t.line, 4u);
             EXPECT_EQ(t.tmem, 0x800u);
             EXPECT_EQ(t.palette, 9u);
             EXPECT_EQ(t.clamp_t, 1u);
             EXPECT_EQ(t.mirror_t, 1u);
             EXPECT_EQ(t.mask_t, 5u);
             EXPECT_EQ(t.shift_t, 3u);
             EXPECT_EQ(t.clamp_s, 0u);
             EXPECT_EQ(t.mirror_s, 1u);
             EXPECT_EQ(t.mask_s, 4u);
             EXPECT_EQ(t.shift_s, 12u);
         }},
        {"fill colour", 0xF7000000, 0xAABBCCDD, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.fill_color, 0xAABBCCDDu); }},
        {"fog colour", 0xF8000000, 0x11223344, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.fog_color, 0x11223344u); }},
        {"blend colour", 0xF9000000, 0x55667788, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.blend_color, 0x55667788u); }},
        {"prim colour", 0xFA000000 | (0x1F << 8) | 0x80, 0x01020304,
         [](const F3DEX2Interpreter& g) {
             EXPECT_EQ(g.prim_color, 0x01020304u);
             EXPECT_EQ(g.prim_min_level, 0x1F);
             EXPECT_EQ(g.prim_lod_frac, 0x80);
         }},
        {"env colour", 0xFB000000, 0x0A0B0C0D, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.env_color, 0x0A0B0C0Du); }},
        {"combine", 0xFC123456, 0x789ABCDE,
         [](const F3DEX2Interpreter& g) {
             EXPECT_EQ(g.combine_w0, 0x123456u);
             EXPECT_EQ(g.combine_w1, 0x789ABCDEu);
             EXPECT_TRUE(g.combine_set);
             EXPECT_EQ(g.combine_count, 1u);
         }},
        {"texture image", 0xFD000000 | (3u << 21) | (1u << 19) | 63, 0x05000100,
         [](const F3DEX2Interpreter& g) {
             EXPECT_EQ(g.texture_image.address, 0x40100u);  // segment 5 = 0x40000
             EXPECT_EQ(g.texture_image.format, 3u);
             EXPECT_EQ(g.texture_image.size, 1u);
             EXPECT_EQ(g.texture_image.width, 64u);
         }},
        {"depth image", 0xFE000000, 0x05000200, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.depth_image, 0x40200u); }},
        {"colour image", 0xFF000000 | (0u << 21) | (2u << 19) | 639, 0x00300000,
         [](const F3DEX2Interpreter& g) {
             EXPECT_EQ(g.color_image.address, 0x300000u);
             EXPECT_EQ(g.color_image.width, 640u);
             EXPECT_EQ(g.color_image.size, 2u);
         }},
        {"segment", 0xDB060000 | (9 * 4), 0x123456, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.segments[9], 0x123456u); }},
        {"num lights 192", 0xDB020000, 0xC0, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.num_lights, 7u); }},
        {"num lights 72", 0xDB020000, 72, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.num_lights, 3u); }},
        {"light colour", 0xDB0A0000 | 48, 0x10203040,
         [](const F3DEX2Interpreter& g) {
             EXPECT_EQ(g.lights[2].r, 0x10);
             EXPECT_EQ(g.lights[2].g, 0x20);
             EXPECT_EQ(g.lights[2].b, 0x30);
         }},
        {"rdp half 1", 0xE1000000, 0xCAFEBABE, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.rdp_half_1, 0xCAFEBABEu); }},
        {"rdp half 2", 0xF1000000, 0xDEADBEEF, [](const F3DEX2Interpreter& g) { EXPECT_EQ(g.rdp_half_2, 0xDEADBEEFu); }},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        gi->reset();
        DisplayList d = list();
        d.segment(5, 0x40000);
        d.raw(c.w0, c.w1).end();
        run(d);
        c.check(*gi);
        EXPECT_EQ(gi->op_counts[c.w0 >> 24], (c.w0 >> 24) == 0xDB ? 2u : 1u);
    }
}

TEST_F(GfxTest, MoveMemViewportAndLights) {
    ram->viewport(MISC, 100, -200, 300, 400, 500, 600);
    ram->light(MISC + 0x40, 10, 20, 30, 1, -2, 3);
    ram->light(MISC + 0x80, 0, 0, 0, 7, 8, -9);
    DisplayList d = list();
    d.viewport(MISC).light(4, MISC + 0x40).lookat(1, MISC + 0x80).light(8, MISC + 0x40).end();
    run(d);
    EXPECT_EQ(gi->viewport.scale[0], 100);
    EXPECT_EQ(gi->viewport.scale[1], -200);
    EXPECT_EQ(gi->viewport.scale[2], 300);
    EXPECT_EQ(gi->viewport.translate[0], 400);
    EXPECT_EQ(gi->viewport.translate[2], 600);
    EXPECT_EQ(gi->lights[4].r, 10);
    EXPECT_EQ(gi->lights[4].b, 30);
    EXPECT_EQ(gi->lights[4].dir_y, -2.0f);
    EXPECT_EQ(gi->lookat_y[0], 7.0f);
    EXPECT_EQ(gi->lookat_y[2], -9.0f);
    EXPECT_EQ(gi->lookat_x[0], 1.0f);  // untouched
    EXPECT_EQ(gi->light_loads, 3u);   // light 8 is beyond the table and only counted
}

TEST_F(GfxTest, EndDlFirstEndsAndFinishes) {
    RecordingBackend be;
    gi->raster = &be;
    DisplayList d = list();
    d.end().fill_color(0x1234);
    run(d);
    EXPECT_EQ(be.finishes, 1);
    ASSERT_EQ(be.readbacks.size(), 1u);
    EXPECT_EQ(be.readbacks[0].second, 0x800000u);
    EXPECT_EQ(gi->fill_color, 0u);
    EXPECT_EQ(gi->op_counts[0xDF], 1u);
}

TEST_F(GfxTest, NestedCallsStopAtEighteen) {
    // List k calls list k+1; each one after its call sets bit k of the fill
    // colour through a prim colour write sequence recorded in env colour.
    // Lists at DL + 0x100 * k: [call next, env_color(k), end].
    const u32 lists = 20;
    for (u32 k = 0; k < lists; ++k) {
        DisplayList d = list(DL + 0x100 * k);
        if (k + 1 < lists) d.call(DL + 0x100 * (k + 1));
        d.fog_color(k).end();
    }
    gi->process_display_list(DL, 0, 0);
    // The 19th call (from depth 18) is skipped: list 18 runs only its own
    // commands after the skipped call; list 19 never runs.
    EXPECT_EQ(gi->op_counts[0xDE], 19u);
    EXPECT_EQ(gi->op_counts[0xF8], 19u);  // lists 0..18
    EXPECT_EQ(gi->fog_color, 0u);         // list 0 runs last
    EXPECT_EQ(gi->dl_depth, 0u);
}

TEST_F(GfxTest, BranchAtFullDepthStillJumps) {
    for (u32 k = 0; k < 18; ++k) list(DL + 0x100 * k).call(DL + 0x100 * (k + 1)).end();
    list(DL + 0x100 * 18).branch(DL2).end();
    list(DL2).blend_color(0x77).end();
    gi->process_display_list(DL, 0, 0);
    EXPECT_EQ(gi->blend_color, 0x77u);
}

TEST_F(GfxTest, SelfBranchHitsLimitWithWarning) {
    gi->log_enabled = true;
    list(DL2).segment(1, DL).end();
    gi->process_display_list(DL2, 0, 0);
    list().raw(0xDE010000, 0x01000000);  // branch to itself through segment 1
    testing::internal::CaptureStdout();
    gi->process_display_list(0x01000000, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[F3DEX2 WARNING] Hit MAX_INSTRUCTIONS (250000) on DL 0x1000000!\n"), std::string::npos)
        << out;
    EXPECT_EQ(gi->op_counts[0xDE], 250000u);
}

TEST_F(GfxTest, ListRunningPastEndOfRdramEnds) {
    DisplayList d(*ram, 0x7FFFF8);
    d.fill_color(0x42);  // the last command of RDRAM; the next pc is past the end
    gi->process_display_list(0x7FFFF8, 0, 0);
    EXPECT_EQ(gi->fill_color, 0x42u);
    gi->process_display_list(0x7FFFFC, 0, 0);  // a command straddling the end is not read
    EXPECT_EQ(gi->op_counts[0xF7], 1u);
    gi->process_display_list(0x1FFFFF0, 0, 0);  // far outside
    EXPECT_EQ(gi->op_counts[0xF7], 1u);
}

TEST_F(GfxTest, UnknownOpcodeLoggedOncePerThread) {
    gi->log_enabled = true;
    DisplayList d = list();
    d.raw(0x00000000, 0x11).raw(0x00000000, 0x22).raw(0xEF000000, 0).end();
    // The logged-opcode flags are per thread: run on a fresh one.
    testing::internal::CaptureStdout();
    std::thread([&] {
        run(d);
        run(d);
    }).join();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected = "[F3DEX2 Unknown Op] 0x0 at PC=0x100000 (w0=0x0 w1=0x11)\n";
    const auto first = out.find(expected);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("[F3DEX2 Unknown Op] 0x0 ", first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("[F3DEX2 Unknown Op] 0xef at PC=0x100010"), std::string::npos) << out;
    EXPECT_EQ(gi->op_counts[0x00], 4u);
}

TEST_F(GfxTest, TexRectSwallowsItsHalves) {
    DisplayList d = frame();
    d.texrect(10, 10, 20, 20, 0, 1.5f, 2.0f, 1.0f, 0.5f).fog_color(0x99).end();
    run(d);
    EXPECT_EQ(gi->op_counts[0xE4], 1u);
    EXPECT_EQ(gi->op_counts[0xE1], 0u);
    EXPECT_EQ(gi->op_counts[0xF1], 0u);
    EXPECT_EQ(gi->fog_color, 0x99u);
    EXPECT_EQ(gi->rdp_half_1, (48u << 16) | 64u);
    EXPECT_EQ(gi->rdp_half_2, (1024u << 16) | 512u);
    EXPECT_EQ(gi->rect_count, 1u);

    // A lone half-2 (0xB3 form) is consumed too; an unrelated command is not.
    gi->reset();
    DisplayList e = frame();
    e.raw(0xE4000000 | (20 << 14) | (20 << 2), (10 << 14) | (10 << 2)).raw(0xB3000000, 0x00020003).fog_color(1).end();
    run(e);
    EXPECT_EQ(gi->rdp_half_2, 0x00020003u);
    EXPECT_EQ(gi->op_counts[0xB3], 0u);
    EXPECT_EQ(gi->op_counts[0xF8], 1u);
}

TEST_F(GfxTest, VertexLoadBounds) {
    for (u32 i = 0; i < 64; ++i) ram->vertex(VTX + 16 * i, int(i) + 1, 0, 0, 0, 0, 0, 0, 0, 0);
    {
        // n = 32, end = 8: first clamps to 0, vertices 0..31.
        DisplayList d = list();
        d.raw(0x01000000 | (32 << 12) | (8 << 1), VTX).end();
        run(d);
        EXPECT_EQ(gi->vertices[0].x, 1.0f);
        EXPECT_EQ(gi->vertices[31].x, 32.0f);
        EXPECT_EQ(gi->vertices[32].x, 0.0f);
    }
    {
        gi->reset();
        DisplayList d = list();
        d.vtx(VTX, 40, 30).end();  // 30 + 40 > 64: stops at index 63
        run(d);
        EXPECT_EQ(gi->vertices[30].x, 1.0f);
        EXPECT_EQ(gi->vertices[63].x, 34.0f);
        EXPECT_EQ(gi->vertices[29].x, 0.0f);
    }
    {
        // The source runs past the end of RDRAM: complete records load, the rest stay.
        gi->reset();
        ram->vertex(0x7FFFE0, 7, 0, 0, 0, 0, 0, 0, 0, 0);
        ram->vertex(0x7FFFF0, 8, 0, 0, 0, 0, 0, 0, 0, 0);  // ends at the last byte
        DisplayList d = list();
        d.vtx(0x7FFFE0, 4, 0).end();
        run(d);
        EXPECT_EQ(gi->vertices[0].x, 7.0f);
        EXPECT_EQ(gi->vertices[1].x, 8.0f);
        EXPECT_EQ(gi->vertices[2].x, 0.0f);
    }
    {
        // Index bytes with bit 7 set skip the triangle.
        gi->reset();
        DisplayList d = frame();
        d.raw(0x05000000 | (0x80 << 16) | (2 << 8) | 4, 0).end();
        run(d);
        EXPECT_EQ(gi->triangle_count, 0u);
    }
}

TEST_F(GfxTest, VertexScaleAndModify) {
    ram->vertex(VTX, 1, 2, 3, 4.0f, -8.0f, 9, 8, 7, 6);
    DisplayList d = list();
    d.texture(0x8000, 0, 0, 0, true).vtx(VTX, 1, 5);
    d.modify_vtx(0x10, 6, 0x11223344).modify_vtx(0x14, 6, (u32(u16(i16(-64))) << 16) | 96);
    d.modify_vtx(0x18, 6, (u32(u16(i16(40))) << 16) | u16(i16(-12))).modify_vtx(0x1C, 6, 0x00018000);
    d.raw(0x02000000 | (0x10 << 16) | 0x80, 0xFFFFFFFF);  // vertex 64: ignored
    d.end();
    run(d);
    const Vertex3D& v = gi->vertices[5];
    EXPECT_EQ(v.s, 2.0f);   // 4 * 0.5
    EXPECT_EQ(v.t, -8.0f);  // scale 0 counts as 1
    EXPECT_EQ(v.r, 9);
    const Vertex3D& m = gi->vertices[6];
    EXPECT_EQ(m.r, 0x11);
    EXPECT_EQ(m.a, 0x44);
    EXPECT_EQ(m.s, -2.0f);
    EXPECT_EQ(m.t, 3.0f);
    EXPECT_EQ(m.screen_x, 10.0f);
    EXPECT_EQ(m.screen_y, -3.0f);
    EXPECT_EQ(m.screen_z, 1.5f);
    EXPECT_EQ(m.screen_fixed, 1);
}

TEST_F(GfxTest, LoadBlockIntoTmem) {
    // 16 bytes of texture: two 64-bit words, odd-line swap after one word per line.
    std::vector<u8> bytes(32);
    for (u32 i = 0; i < 32; ++i) bytes[i] = u8(0xA0 + i);
    ram->write_bytes(TEX, bytes);
    RecordingBackend be;
    gi->raster = &be;
    DisplayList d = list();
    DisplayList::TileParams lp;
    lp.tile = 7, lp.tmem = 0x100, lp.siz = 2;
    d.timg(0, 2, 1, TEX).settile(lp).loadblock(7, 0, 0, 15, 2048).end();  // 16 texels = 4 words, dxt 1 word/line
    run(d);
    ASSERT_GE(be.readbacks.size(), 1u);
    EXPECT_EQ(be.readbacks[0].first, TEX);
    EXPECT_EQ(be.readbacks[0].second, 32u);
    // Word 0 at 0x100 plain, word 1 at 0x108 swapped by 4, word 2 plain, word 3 swapped.
    for (u32 k = 0; k < 8; ++k) {
        EXPECT_EQ(gi->tmem[0x100 + k], 0xA0 + k);
        EXPECT_EQ(gi->tmem[0x108 + (k ^ 4)], 0xA8 + k);
        EXPECT_EQ(gi->tmem[0x110 + k], 0xB0 + k);
        EXPECT_EQ(gi->tmem[0x118 + (k ^ 4)], 0xB8 + k);
    }
    EXPECT_EQ(gi->tmem[0x120], 0);
}

TEST_F(GfxTest, LoadBlockSplitsRgba32AndHonoursOrigin) {
    std::vector<u8> bytes(64);
    for (u32 i = 0; i < 64; ++i) bytes[i] = u8(i);
    ram->write_bytes(TEX, bytes);
    DisplayList d = list();
    DisplayList::TileParams lp;
    lp.tile = 7, lp.fmt = 0, lp.siz = 3, lp.tmem = 0x10;
    // Source origin: ult 1 on a 4-texel-wide 32-bit image = 16 bytes in.
    d.timg(0, 3, 4, TEX).settile(lp).loadblock(7, 0, 1, 3, 0).end();  // 4 texels, 2 words
    run(d);
    // Texel bytes r g b a; low half gets r g, high half b a.
    const u8 expect_lo[8] = {16, 17, 20, 21, 24, 25, 28, 29};
    const u8 expect_hi[8] = {18, 19, 22, 23, 26, 27, 30, 31};
    for (u32 k = 0; k < 8; ++k) {
        EXPECT_EQ(gi->tmem[0x10 + k], expect_lo[k]) << k;
        EXPECT_EQ(gi->tmem[0x810 + k], expect_hi[k]) << k;
    }
}

// Loads from a 4-byte-aligned source take whole host words at once; any
// other source goes byte by byte. The same texture bytes must land in the
// same TMEM bytes either way, for every line step, wrap and length.
TEST_F(GfxTest, LoadBlockWordAndByteSourcesAgree) {
    struct Case {
        u32 tmem, line, texels, dxt;
    };
    const Case cases[] = {
        {0x000, 0, 4, 0},         // one word, no line step
        {0x100, 0, 20, 2048},     // a line per word: every other word swapped
        {0x100, 1, 40, 0x400},    // two words per line, one line of gap
        {0x040, 2, 400, 0x7FF},   // a line step just after every word but the first
        {0x200, 1, 400, 0x800},   // a line step after each word, with gaps
        {0x080, 0, 64, 0xFFF},    // one line, then two per word (no swap, a line skipped)
        {0xFF8, 0, 32, 0x155},    // starts in the last TMEM word and wraps to 0
        {0x000, 0, 2048, 0x100},  // all of TMEM and past it (wraps)
        {0xF00, 0, 160, 0x200},   // whole lines of four words up to the end of TMEM, then from 0
        {0xFF0, 0, 64, 0x200},    // a line of four words across the end of TMEM
        {0x100, 1, 152, 0x200},   // nine whole lines with gaps, then half a line
    };
    std::vector<u8> bytes(2048 * 2 + 8);
    for (u32 i = 0; i < bytes.size(); ++i) bytes[i] = u8(i * 7 + (i >> 8));
    auto load = [&](const Case& c, u32 address) {
        std::memset(gi->tmem, 0, sizeof(gi->tmem));
        DisplayList d = list();
        DisplayList::TileParams lp;
        lp.tile = 7, lp.tmem = c.tmem, lp.siz = 2, lp.line = c.line;
        d.timg(0, 2, 1, address).settile(lp).loadblock(7, 0, 0, c.texels - 1, c.dxt).end();
        run(d);
        return std::vector<u8>(gi->tmem, gi->tmem + sizeof(gi->tmem));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tmem " << c.tmem << " dxt " << c.dxt << " texels " << c.texels);
        ram->write_bytes(TEX, bytes);
        const std::vector<u8> words = load(c, TEX);
        EXPECT_NE(std::count(words.begin(), words.end(), 0), static_cast<long>(words.size()));
        for (u32 offset : {1u, 2u, 3u}) {
            ram->write_bytes(TEX + 8 + offset, bytes);
            EXPECT_EQ(load(c, TEX + 8 + offset), words) << "offset " << offset;
        }
        ram->write_bytes(TEX + 4, bytes);
        EXPECT_EQ(load(c, TEX + 4), words) << "offset 4";
    }
}

// A load that ends exactly at the end of RDRAM loads every word.
TEST_F(GfxTest, LoadBlockReachesTheEndOfRdram) {
    for (u32 i = 0; i < 16; ++i) ram->w8(0x7FFFF0 + i, u8(0x30 + i));
    DisplayList d = list();
    DisplayList::TileParams lp;
    lp.tile = 7;
    d.timg(0, 2, 1, 0x7FFFF0).settile(lp).loadblock(7, 0, 0, 7, 0).end();  // 8 texels, 2 words
    run(d);
    for (u32 k = 0; k < 16; ++k) EXPECT_EQ(gi->tmem[k], 0x30 + k) << k;
}

TEST_F(GfxTest, LoadBlockRejectsBadRanges) {
    DisplayList d = list();
    DisplayList::TileParams lp;
    lp.tile = 7;
    ram->w8(0x7FFFF8, 0x5A);
    d.timg(0, 2, 1, 0x7FFFF8).settile(lp).loadblock(7, 8, 0, 4, 0);  // lrs < uls: nothing
    d.loadblock(7, 0, 0, 15, 0);  // second word passes the end: only the first loads
    d.end();
    run(d);
    EXPECT_EQ(gi->tmem[0], 0x5A);
    EXPECT_EQ(gi->tmem[8], 0);
}

TEST_F(GfxTest, LoadTlutCopiesPalette) {
    std::vector<u16> pal(16);
    for (u32 i = 0; i < 16; ++i) pal[i] = u16(0x1000 + i);
    ram->write_halves(TEX, pal);
    DisplayList d = list();
    DisplayList::TileParams lp;
    lp.tile = 7, lp.tmem = 0x900;
    d.timg(0, 2, 1, TEX).settile(lp).loadtlut(7, 16).end();
    run(d);
    EXPECT_EQ(gi->tlut_base, 0x900u);
    EXPECT_EQ(gi->tmem[0x900], 0x10);
    EXPECT_EQ(gi->tmem[0x901], 0x00);
    EXPECT_EQ(gi->tmem[0x91E], 0x10);
    EXPECT_EQ(gi->tmem[0x91F], 0x0F);
    // A palette that would pass the end of TMEM is not loaded (base still set).
    gi->reset();
    DisplayList e = list();
    lp.tmem = 0xFF8;
    e.timg(0, 2, 1, TEX).settile(lp).loadtlut(7, 16).end();
    run(e);
    EXPECT_EQ(gi->tlut_base, 0xFF8u);
    EXPECT_EQ(gi->tmem[0xFF8], 0);
}

TEST_F(GfxTest, MicrocodeIdentification) {
    struct Case {
        const char* text;
        MicrocodeKind kind;
    } cases[] = {
        {"xxRSP Gfx ucode F3DEX       fifo 2.08  Yoshitaka Yasumoto 1999", MicrocodeKind::F3DEX2},
        {"RSP Gfx ucode L3DEX       fifo 2.08", MicrocodeKind::L3DEX2},
        {"RSP Gfx ucode F3DEX       xbus 2.08", MicrocodeKind::Unsupported},
        {"RSP Gfx ucode S2DEX  fifo 2.05", MicrocodeKind::Unsupported},
        {"no identification at all", MicrocodeKind::Unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        gi->reset();
        std::vector<u8> data(256, 0);
        std::memcpy(data.data() + 40, c.text, std::strlen(c.text));
        ram->write_bytes(MISC, data);
        EXPECT_EQ(gi->load_microcode(0x80000000 | MISC, 256), c.kind != MicrocodeKind::Unsupported);
        EXPECT_EQ(gi->microcode.load(), c.kind);
    }
    // The text ends at the first NUL: "fifo 2." after it does not count.
    gi->reset();
    std::vector<u8> data(128, 0);
    std::memcpy(data.data(), "RSP Gfx ucode F3DEX\0fifo 2.", 27);
    ram->write_bytes(MISC, data);
    EXPECT_FALSE(gi->load_microcode(MISC, 128));
    // Refusals: size 0, above 4096, past the end.
    EXPECT_FALSE(gi->load_microcode(MISC, 0));
    EXPECT_FALSE(gi->load_microcode(MISC, 4097));
    EXPECT_FALSE(gi->load_microcode(0x7FFF00, 0x200));
    EXPECT_EQ(gi->ucode_unsupported_count, 4u);
}

TEST_F(GfxTest, UnsupportedMicrocodeDrawsNoTrianglesAndLogsOnce) {
    gi->log_enabled = true;
    std::vector<u8> data(64, 0);
    std::memcpy(data.data(), "RSP Gfx ucode F3DEX  2.08", 25);
    ram->write_bytes(MISC, data);
    for (u32 i = 0; i < 3; ++i) ram->vertex(VTX + 16 * i, i == 1 ? 100 : 0, i == 2 ? 100 : 0, 0, 0, 0, 255, 255, 255, 255);
    DisplayList d = frame();
    d.load_ucode(MISC, 64).vtx(VTX, 3, 0).tri1(0, 1, 2).fill_color(0x5).end();
    testing::internal::CaptureStdout();
    run(d);
    gi->process_display_list(DL, MISC, 64);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(gi->triangle_count, 0u);
    EXPECT_EQ(gi->fill_color, 5u);  // other commands still work
    EXPECT_EQ(gi->ucode_load_count, 2u);
    EXPECT_EQ(gi->ucode_unsupported_count, 3u);
    const std::string line = "[RSP] Unsupported microcode data at 0x140000 (size 0x40)\n";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("[RSP]", out.find(line) + 1), std::string::npos) << out;
}

TEST_F(GfxTest, LoadUcodeClearsDepthsAndGeometry) {
    std::vector<u8> data(64, 0);
    std::memcpy(data.data(), "RSP Gfx ucode F3DEX fifo 2.0", 28);
    ram->write_bytes(MISC, data);
    ram->identity_matrix(MTX);
    DisplayList d = list();
    d.geometry_mode(0, 0x205).mtx(MTX, 0).mtx(MTX, 0).load_ucode(MISC, 64).end();
    run(d);
    EXPECT_EQ(gi->modelview_depth, 0u);
    EXPECT_EQ(gi->geometry_mode, 0u);
    EXPECT_EQ(gi->microcode.load(), MicrocodeKind::F3DEX2);
}

TEST_F(GfxTest, CombinerLoggedOncePerDistinctPair) {
    gi->log_enabled = true;
    DisplayList d = list();
    d.set_othermode_h(0x100000).raw(0xFC111111, 0x22222222).raw(0xFC111111, 0x22222222).raw(0xFC333333, 0x4).end();
    testing::internal::CaptureStdout();
    std::thread([&] { run(d); }).join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[RDP Combine #0] W0=0x111111 W1=0x22222222 modeH=0x100000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[RDP Combine #2] W0=0x333333 W1=0x4 modeH=0x100000\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[RDP Combine #1]"), std::string::npos) << out;
}

TEST_F(GfxTest, LinesUnderL3dex2) {
    std::vector<u8> data(64, 0);
    std::memcpy(data.data(), "RSP Gfx ucode L3DEX fifo 2.0", 28);
    ram->write_bytes(MISC + 0x100, data);
    DisplayList d = frame();
    pixel_space(d);
    ram->vertex(VTX, 10, 20, 0, 0, 0, 255, 255, 255, 255);
    ram->vertex(VTX + 16, 110, 20, 0, 0, 0, 255, 255, 255, 255);
    ram->vertex(VTX + 32, 10, 60, 0, 0, 0, 255, 255, 255, 255);
    d.prim_color(0xFF0000FF).vtx(VTX, 3, 0).line3d(0, 1, 0).tri1(0, 1, 2).line3d(0, 2, -3).end();
    gi->process_display_list(DL, MISC + 0x100, 64);
    EXPECT_EQ(gi->line_count, 4u);  // one LINE3D + three triangle edges; width -3 draws nothing
    EXPECT_EQ(gi->triangle_count, 0u);
    EXPECT_GT(gi->line_pixel_count, 100u);
    // A horizontal line of width 1.5 at y = 20 covers rows 19 and 20 (centres 19.5, 20.5).
    EXPECT_EQ(px(50, 20), 0xF801);
    EXPECT_EQ(px(50, 19), 0xF801);
    EXPECT_EQ(px(50, 21), 0);
    EXPECT_EQ(px(50, 18), 0);
}
