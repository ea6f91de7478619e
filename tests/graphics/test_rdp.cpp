// Pixel path on the RDP-state record: texel formats, wrapping, sampling, LOD,
// combiner and blender.
#include <gtest/gtest.h>

#include <graphics/rdp.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

using namespace krvl::rdp;

namespace {

struct Tmem {
    std::array<u8, 4096> bytes{};
    State state() const {
        State s;
        s.tmem = bytes.data();
        return s;
    }
};

Tile tile(u32 fmt, u32 siz, i32 lrs = 7, i32 lrt = 7, u32 line = 0) {
    Tile t;
    t.format = fmt, t.size = siz, t.lrs = lrs, t.lrt = lrt, t.line = line;
    return t;
}

std::array<u8, 4> fetch(const State& s, const Tile& t, int x, int y) {
    std::array<u8, 4> c{};
    EXPECT_TRUE(fetch_tile_texel(s, t, x, y, c[0], c[1], c[2], c[3]));
    return c;
}

using C = std::array<u8, 4>;

} // namespace

TEST(RdpTexel, EveryFormatAndSize) {
    Tmem m;
    // Row 0 at 0 (8 bytes per row with line 1), row 1 at 8 (odd rows XOR 4).
    const u8 row0[8] = {0xF8, 0x01, 0x07, 0xC0, 0x12, 0x34, 0x56, 0x78};
    std::memcpy(m.bytes.data(), row0, 8);
    m.bytes[8 + (0 ^ 4)] = 0xAB;  // row 1, byte 0 lives at 8 + 4
    m.bytes[2048 + 0] = 0x33;     // 32-bit blue/alpha half
    m.bytes[2048 + 1] = 0x44;
    // Palette at 0x800 (entries 16 bits, high byte first).
    State s = m.state();
    s.tlut_base = 0x800;
    m.bytes[0x800 + 2 * 0x12] = 0xF8, m.bytes[0x800 + 2 * 0x12 + 1] = 0x01;    // CI8 index 0x12 -> red, a 255
    m.bytes[0x800 + 32 * 3 + 2] = 0x07, m.bytes[0x800 + 32 * 3 + 3] = 0xC0;    // CI4 palette 3 entry 1 -> green, a 0

    struct Case {
        const char* name;
        Tile t;
        int s, t_;
        C expect;
    } cases[] = {
        {"rgba16 red", tile(0, 2, 7, 7, 1), 0, 0, {255, 0, 0, 255}},
        {"rgba16 green no alpha", tile(0, 2, 7, 7, 1), 1, 0, {0, 255, 0, 0}},
        {"rgba32", tile(0, 3, 7, 7, 1), 0, 0, {0xF8, 0x01, 0x33, 0x44}},
        {"ia16", tile(3, 2, 7, 7, 1), 2, 0, {0x12, 0x12, 0x12, 0x34}},
        {"ia8", tile(3, 1, 7, 7, 1), 5, 0, {0x3 * 17, 0x3 * 17, 0x3 * 17, 0x4 * 17}},
        {"ia4 high nibble", tile(3, 0, 7, 7, 1), 8, 0, {expand3(0x1 >> 1), expand3(0), 0, 255}},
        {"ia4 low nibble", tile(3, 0, 7, 7, 1), 9, 0, {expand3(1), expand3(1), expand3(1), 0}},
        {"ci8", tile(2, 1, 7, 7, 1), 4, 0, {255, 0, 0, 255}},
        {"i8", tile(4, 1, 7, 7, 1), 6, 0, {0x56, 0x56, 0x56, 0x56}},
        {"i4", tile(4, 0, 7, 7, 1), 13, 0, {0x6 * 17, 0x6 * 17, 0x6 * 17, 0x6 * 17}},
        {"yuv16 as rgba, alpha 255", tile(1, 2, 7, 7, 1), 1, 0, {0, 255, 0, 255}},
        {"odd row xor 4", tile(4, 1, 7, 7, 1), 0, 1, {0xAB, 0xAB, 0xAB, 0xAB}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tile t = c.t;
        if (std::strcmp(c.name, "ci4") == 0) t.palette = 3;
        EXPECT_EQ(fetch(s, t, c.s, c.t_), c.expect);
    }
    // CI4 with palette 3: byte 0x07 at s = 4 -> low nibble of byte 2 (s = 5) is 7;
    // use byte 0 = 0xF8: s = 1 -> nibble 8. Place a nibble 1 instead.
    m.bytes[7] = 0x10;  // s = 14 -> high nibble 1
    Tile ci4 = tile(2, 0, 15, 7, 1);
    ci4.palette = 3;
    EXPECT_EQ(fetch(s, ci4, 14, 0), (C{0, 255, 0, 0}));
}

TEST(RdpTexel, Ia4NibblesAndCi4PaletteAddress) {
    Tmem m;
    m.bytes[0] = 0xFE;  // nibbles F, E
    State s = m.state();
    EXPECT_EQ(fetch(s, tile(3, 0), 0, 0), (C{255, 255, 255, 255}));
    EXPECT_EQ(fetch(s, tile(3, 0), 1, 0), (C{255, 255, 255, 0}));
    // CI4 palette 2, nibble 5 reads tlut_base + 74.
    m.bytes[0] = 0x50;
    s.tlut_base = 0x400;
    m.bytes[0x400 + 74] = 0x00, m.bytes[0x400 + 75] = 0x3F;  // blue + alpha
    Tile t = tile(2, 0);
    t.palette = 2;
    EXPECT_EQ(fetch(s, t, 0, 0), (C{0, 0, 255, 255}));
}

TEST(RdpTexel, PaletteReadsStayInsideTmem) {
    // A palette base near the end of TMEM with a large index wraps at 4 KiB
    // instead of reading past the texture memory.
    Tmem m;
    m.bytes[0] = 0xFF;  // CI8 index 255 -> entry at 0xFF8 + 510 = 0x11F6 -> 0x1F6
    m.bytes[0x1F6] = 0xF8, m.bytes[0x1F7] = 0x01;
    State s = m.state();
    s.tlut_base = 0xFF8;
    EXPECT_EQ(fetch(s, tile(2, 1), 0, 0), (C{255, 0, 0, 255}));
    // CI4 palette 15 nibble 15 from base 0xFF8: 0xFF8 + 480 + 30 -> wraps too.
    m.bytes[0] = 0xF0;
    Tile t = tile(2, 0);
    t.palette = 15;
    const u32 p = (0xFF8 + 480 + 30) & 0xFFF;
    m.bytes[p] = 0x07, m.bytes[p + 1] = 0xC1;
    EXPECT_EQ(fetch(s, t, 0, 0), (C{0, 255, 0, 255}));
}

TEST(RdpTexel, ClampMirrorMaskShift) {
    Tmem m;
    for (u32 i = 0; i < 32; ++i) m.bytes[i] = u8(i);  // I8 row 0, texel value = s
    State s = m.state();
    struct Case {
        const char* name;
        u32 clamp, mirror, mask;
        i32 lrs;
        int s;
        u8 expect;
    } cases[] = {
        {"clamp before mirror", 1, 1, 3, 7, 9, 7},
        {"mirror", 0, 1, 3, 7, 12, 3},
        {"mirror negative", 0, 1, 2, 7, -1, 0},
        {"wrap", 0, 0, 2, 7, 5, 1},
        {"wrap negative", 0, 0, 2, 7, -1, 3},
        {"clamp low", 1, 0, 0, 7, -5, 0},
        {"no mask", 0, 0, 0, 31, 20, 20},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tile t = tile(4, 1, c.lrs, 0, 4);
        t.clamp_s = c.clamp, t.mirror_s = c.mirror, t.mask_s = c.mask;
        EXPECT_EQ(fetch(s, t, c.s, 0)[0], c.expect);
    }
    // Oversized tiles fail.
    u8 r, g, b, a;
    EXPECT_FALSE(fetch_tile_texel(s, tile(4, 1, 1024, 0), 0, 0, r, g, b, a));
    EXPECT_FALSE(fetch_tile_texel(s, tile(4, 1, 0, -1), 0, 0, r, g, b, a));
    EXPECT_TRUE(fetch_tile_texel(s, tile(4, 1, 1023, 0), 0, 0, r, g, b, a));

    // Shift: 1 halves, 15 doubles; uls with fraction moves the origin.
    u8 out[4];
    Tile t = tile(4, 1, 31, 0, 4);
    t.shift_s = 1;
    ASSERT_TRUE(sample_tile(s, t, 10.0f, 0.0f, false, out));
    EXPECT_EQ(out[0], 5);
    t.shift_s = 15;
    ASSERT_TRUE(sample_tile(s, t, 3.0f, 0.0f, false, out));
    EXPECT_EQ(out[0], 6);
    t.shift_s = 0;
    t.uls = 2, t.uls_frac = 2;  // origin 2.5
    ASSERT_TRUE(sample_tile(s, t, 10.0f, 0.0f, false, out));
    EXPECT_EQ(out[0], 7);
    EXPECT_FALSE(sample_tile(s, t, 2e7f, 0.0f, false, out));
    EXPECT_FALSE(sample_tile(s, t, std::nanf(""), 0.0f, false, out));
}

// Tiles equal in every field are the same; a change in any one field (the
// first, the last bytes, each in between) is seen. Fields are set one at a
// time on a tile whose other fields hold distinct values.
TEST(RdpTile, SameBytesSeesEveryField) {
    Tile base;
    base.format = 1, base.size = 2, base.line = 3, base.tmem = 4, base.palette = 5;
    base.clamp_s = 6, base.mirror_s = 7, base.mask_s = 8, base.shift_s = 9;
    base.clamp_t = 10, base.mirror_t = 11, base.mask_t = 12, base.shift_t = 13;
    base.uls = 14, base.ult = 15, base.lrs = 16, base.lrt = 17;
    base.uls_frac = 18, base.ult_frac = 19;
    Tile copy;
    std::memcpy(&copy, &base, sizeof copy);  // padding included
    EXPECT_TRUE(same_tile_bytes(base, copy));
    u32 Tile::*const words[] = {&Tile::format,  &Tile::size,     &Tile::line,   &Tile::tmem,    &Tile::palette,
                                &Tile::clamp_s, &Tile::mirror_s, &Tile::mask_s, &Tile::shift_s, &Tile::clamp_t,
                                &Tile::mirror_t, &Tile::mask_t,  &Tile::shift_t};
    for (std::size_t k = 0; k < std::size(words); ++k) {
        Tile changed = copy;
        changed.*words[k] ^= 0x100;
        EXPECT_FALSE(same_tile_bytes(base, changed)) << "field " << k;
    }
    i32 Tile::*const edges[] = {&Tile::uls, &Tile::ult, &Tile::lrs, &Tile::lrt};
    for (std::size_t k = 0; k < std::size(edges); ++k) {
        Tile changed = copy;
        changed.*edges[k] = -(changed.*edges[k]);
        EXPECT_FALSE(same_tile_bytes(base, changed)) << "edge " << k;
    }
    for (u8 Tile::*const fraction : {&Tile::uls_frac, &Tile::ult_frac}) {
        Tile changed = copy;
        changed.*fraction ^= 1;
        EXPECT_FALSE(same_tile_bytes(base, changed));
    }
}

TEST(RdpSampling, BilinearThreePointAndAverage) {
    Tmem m;
    // I8 2x2 block: row0 = 0, 100; row1 = 200, 40 (odd row at +4 via XOR, line 1).
    m.bytes[0] = 0, m.bytes[1] = 100;
    m.bytes[8 + 4] = 200, m.bytes[8 + 5] = 40;
    State s = m.state();
    Tile t = tile(4, 1, 7, 7, 1);
    u8 out[4];
    ASSERT_TRUE(sample_tile(s, t, 0.0f, 0.0f, true, out));
    EXPECT_EQ(out[0], 0);  // exact texel centre: T00
    ASSERT_TRUE(sample_tile(s, t, 0.25f, 0.5f, true, out));
    // fs + ft < 1: 0 * 0.25 + 100 * 0.25 + 200 * 0.5 = 125
    EXPECT_EQ(out[0], 125);
    ASSERT_TRUE(sample_tile(s, t, 0.75f, 0.5f, true, out));
    // else: T10 (1 - ft) + T01 (1 - fs) + T11 (fs + ft - 1) = 50 + 50 + 10 = 110
    EXPECT_EQ(out[0], 110);
    s.othermode_h = om::h_bilerp | om::h_average;
    ASSERT_TRUE(sample_tile(s, t, 0.5f, 0.5f, true, out));
    EXPECT_EQ(out[0], (0 + 100 + 200 + 40) / 4);
}

TEST(RdpLod, SelectionModes) {
    State s;
    s.texture_max_level = 3;
    struct Case {
        const char* name;
        u32 h;
        u8 min_level;
        float x;
        u8 first, second;
        float fraction;
    } cases[] = {
        {"lod off", 0, 0, 5.0f, 0, 1, 1.0f},
        {"magnified", om::h_lod, 0, 0.5f, 0, 0, 0.0f},
        {"level 1.5", om::h_lod, 0, 3.0f, 1, 2, 0.5f},
        {"beyond max", om::h_lod, 0, 64.0f, 3, 3, 1.0f},
        {"sharpen magnified", om::h_lod | om::h_sharpen, 0, 0.125f, 0, 1, 0.125f},
        {"sharpen level 1", om::h_lod | om::h_sharpen, 0, 2.5f, 2, 3, 0.25f},
        {"detail magnified", om::h_lod | om::h_detail, 0, 0.5f, 0, 1, -0.5f},
        {"detail min level", om::h_lod | om::h_detail, 64, 0.5f, 1, 2, 0.0f},
        // A vanishing w gives an infinite input: finite levels and fraction.
        {"infinite", om::h_lod, 0, INFINITY, 3, 3, 1.0f},
        {"sharpen infinite", om::h_lod | om::h_sharpen, 0, INFINITY, 3, 3, 1.0f},
        {"detail infinite", om::h_lod | om::h_detail, 0, INFINITY, 3, 3, 1.0f},
        {"sharpen 3e38", om::h_lod | om::h_sharpen, 0, 3.0e38f, 3, 3, 0.7632415f},
        {"sharpen largest float", om::h_lod | om::h_sharpen, 0, 3.4028235e38f, 3, 3, 1.0f},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.othermode_h = c.h;
        s.prim_min_level = c.min_level;
        const LodSelection r = select_texture_lod(s, c.x);
        EXPECT_EQ(r.first, c.first);
        EXPECT_EQ(r.second, c.second);
        EXPECT_FLOAT_EQ(r.fraction, c.fraction);
    }
}

TEST(RdpCombiner, Cases) {
    const u8 t0[4] = {200, 100, 50, 128}, t1[4] = {10, 20, 30, 40}, sh[4] = {255, 128, 0, 64};
    struct Case {
        const char* name;
        u32 cycle;
        bool set;
        u32 w0, w1;
        C expect;
        u8 ret;
    } cases[] = {
        {"copy passes texel0", cycle_copy, true, 0, 0, {200, 100, 50, 128}, 128},
        {"unset modulates", cycle_1, false, 0, 0, {200, 50, 0, 32}, 32},
        // 1-cycle (second-cycle fields): (TEXEL0 - 0) * SHADE + 0; alpha TEXEL0 * SHADE.
        {"modulate", cycle_1, true, (1u << 5) | 4u, (15u << 24) | (1u << 21) | (7u << 3) | (4u << 18) | (7u << 6) | 7u,
         {200, 50, 0, 32}, 32},
        // (PRIM - ENV) * LOD_FRACTION(13) + ENV with prim white env black, lod 64.
        {"lod fraction lerp", cycle_1, true, (3u << 5) | 13u, (5u << 24) | (5u << 6) | (6u << 21) | (7u << 3) | (7u << 18) | 6u,
         {64, 64, 64, 255}, 255},
        // D = 6 in colour means 255, clamped: (TEXEL0 - 0) * 0 + 255.
        {"constant one", cycle_1, true, (1u << 5) | 15u, (15u << 24) | (6u << 6) | (7u << 21) | (7u << 3) | (7u << 18) | 6u,
         {255, 255, 255, 255}, 255},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        State s;
        s.othermode_h = c.cycle << 20;
        s.combine_set = c.set;
        s.combine_w0 = c.w0, s.combine_w1 = c.w1;
        s.prim_color = 0xFFFFFFFF, s.env_color = 0x000000FF;
        u8 out[4];
        const u8 r = combine_colors(s, t0, t1, sh, 64, out);
        EXPECT_EQ((C{out[0], out[1], out[2], out[3]}), c.expect);
        EXPECT_EQ(r, c.ret);
    }
}

TEST(RdpCombiner, TwoCycleSwapsTexelsInSecondPass) {
    const u8 t0[4] = {200, 100, 50, 128}, t1[4] = {10, 20, 30, 40}, sh[4] = {255, 255, 255, 255};
    State s;
    s.othermode_h = cycle_2 << 20;
    s.combine_set = true;
    // Cycle 0: TEXEL0 (D=1), alpha D=1. Cycle 1: A=7,B=6,C=15,D=1 -> 0*0 + TEXEL0 (reads texel1).
    // Alpha cycle 1: D = 0 (combined alpha from cycle 0).
    s.combine_w0 = (7u << 20) | (15u << 15) | (7u << 12) | (7u << 9) | (7u << 5) | 15u;
    s.combine_w1 = (6u << 28) | (6u << 24) | (7u << 21) | (7u << 18) | (1u << 15) | (7u << 12) | (1u << 9) |
                   (1u << 6) | (7u << 3) | 0u;
    u8 out[4];
    const u8 r = combine_colors(s, t0, t1, sh, 255, out);
    EXPECT_EQ((C{out[0], out[1], out[2], out[3]}), (C{10, 20, 30, 128}));
    EXPECT_EQ(r, 128);  // alpha of the first pass
}

TEST(RdpBlender, Cases) {
    const u16 dst = pack_rgba5551(0, 0, 248);  // blue
    struct Case {
        const char* name;
        u32 h, l, blend;
        C color;
        u8 shade_a, cvg;
        int x, y;
        bool accept;
        u16 out;
    } cases[] = {
        {"no blend keeps colour, alpha bit 1", 0, 0, 0, {255, 0, 0, 0}, 0, 0, 0, 0, true, 0xF801},
        {"threshold rejects 127", 0, 1, 128, {255, 255, 255, 255}, 0, 127, 0, 0, false, 0},
        {"threshold keeps 128", 0, 1, 128, {255, 255, 255, 255}, 0, 128, 0, 0, true, 0xFFFF},
        {"dither at 0,0 accepts 1", 0, 3, 0, {0, 0, 0, 255}, 0, 1, 0, 0, true, 0x0001},
        {"dither at 2,0 rejects 32", 0, 3, 0, {0, 0, 0, 255}, 0, 32, 2, 0, false, 0},
        {"dither at 2,0 accepts 33", 0, 3, 0, {0, 0, 0, 255}, 0, 33, 2, 0, true, 0x0001},
        {"cvg x alpha rejects alpha 0", 0, om::l_cvg_x_alpha, 0, {255, 0, 0, 0}, 0, 0, 0, 0, false, 0},
        // Force blend: P = input, A = pixel alpha, M = memory, B = 1 - A.
        {"force blend half", 0, om::l_force_blend | (0u << 30) | (0u << 26) | (1u << 22) | (0u << 18), 0,
         {255, 0, 0, 128}, 0, 0, 0, 0, true, pack_rgba5551(128, 0, 127)},
        {"alpha cvg sel makes opaque", 0, om::l_force_blend | om::l_alpha_cvg_sel | (1u << 22), 0,
         {255, 0, 0, 0}, 0, 0, 0, 0, true, 0xF801},
        {"A = 0 gives M", 0, om::l_force_blend | (3u << 26) | (1u << 22), 0, {255, 0, 0, 255}, 0, 0, 0, 0, true,
         dst},
        {"fog colour as P", 0, om::l_force_blend | (3u << 30) | (2u << 26) | (1u << 22), 0, {0, 0, 0, 0}, 255, 0, 0,
         0, true, pack_rgba5551(0, 255, 0)},
        // Two-cycle: cycle 0 blends (input with memory by shade alpha 0 -> memory), cycle 1 passes P = input.
        {"two-cycle", cycle_2 << 20, (0u << 30) | (2u << 26) | (1u << 22) | (0u << 18), 0, {255, 0, 0, 255}, 0, 0, 0,
         0, true, dst},
        {"copy mode packs", cycle_copy << 20, om::l_force_blend | (1u << 22), 0, {8, 16, 24, 0}, 0, 0, 0, 0, true,
         pack_rgba5551(8, 16, 24)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        State s;
        s.othermode_h = c.h;
        s.othermode_l = c.l;
        s.blend_color = c.blend;
        s.fog_color = 0x00FF0000;
        const u8 col[4] = {c.color[0], c.color[1], c.color[2], c.color[3]};
        u16 out = 0xDEAD;
        EXPECT_EQ(blend_colors(s, col, c.shade_a, c.cvg, dst, c.x, c.y, out), c.accept);
        if (c.accept) {
            EXPECT_EQ(out, c.out);
        }
    }
}
