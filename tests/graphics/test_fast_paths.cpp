// The specialised span loops and per-pixel shortcuts must give the same bits
// as the general per-pixel path: race frames, random primitives and modes are
// drawn both ways and compared image for image. The fixed-pipeline span loops
// (texel x shade, texel, shade; stored or mixed with memory), the decoded
// texel tables and the two-cycle pass-through combiner shortcut are checked
// the same way.
#include <gtest/gtest.h>

#include <graphics/f3dex2.hpp>
#include <graphics/rdp.hpp>

#include <cstring>
#include <memory>
#include <random>

#include "dl_builder.hpp"
#include "race_frame.hpp"

namespace {

using namespace gfxtest;
using krvl::rdp::Blender;
using krvl::rdp::Combiner;
using krvl::rdp::Sampler;

constexpr u32 CIMG = 0x200000, ZIMG = 0x300000;

// A renderer with its own memory, so that two can draw the same thing;
// target_height > 0 draws into HD surfaces of that height.
struct Side {
    std::unique_ptr<Rdram> ram = std::make_unique<Rdram>();
    std::unique_ptr<F3DEX2Interpreter> gi = std::make_unique<F3DEX2Interpreter>(ram->data());
    explicit Side(bool fast, u32 target_height = 0) {
        gi->log_enabled = false;
        gi->fast_spans = fast;
        gi->surfaces.target_height = target_height;
    }
    // The 320 x 240 colour and depth images at CIMG and ZIMG, filled.
    void use_images(u16 colour, u16 depth) {
        ram->fill_image(CIMG, 320 * 240, colour);
        ram->fill_image(ZIMG, 320 * 240, depth);
        gi->color_image = {CIMG, 320, 0, 2};
        gi->depth_image = ZIMG;
    }
};

// The target height of a random round: the first native_rounds native,
// then HD heights in turn with an integer (3) and a fractional (4.5) scale.
u32 round_height(int round, int native_rounds) {
    return round < native_rounds ? 0 : (round % 2 ? 720 : 1080);
}

// Whether a decoded table holds, texel by texel over width x height, what the
// sampler decodes from TMEM.
testing::AssertionResult table_matches_decode(const Sampler& plain, const Sampler& cached, u32 width, u32 height) {
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x) {
            u8 expect[4];
            plain.decode(x, y, expect);
            if (std::memcmp(expect, cached.table[y * width + x], 4) != 0)
                return testing::AssertionFailure() << "texel " << x << "," << y;
        }
    return testing::AssertionSuccess();
}

void expect_same_memory(const Side& a, const Side& b, const char* what) {
    ASSERT_EQ(a.ram->bytes.size(), b.ram->bytes.size());
    const bool same = std::memcmp(a.ram->bytes.data(), b.ram->bytes.data(), a.ram->bytes.size()) == 0;
    EXPECT_TRUE(same) << what;
    EXPECT_EQ(a.gi->written_pixels, b.gi->written_pixels) << what;
    EXPECT_EQ(a.gi->depth_rejected_pixels, b.gi->depth_rejected_pixels) << what;
    EXPECT_EQ(a.gi->invalid_texel_pixels, b.gi->invalid_texel_pixels) << what;
    // HD surfaces, pixel for pixel.
    const auto& sa = a.gi->surfaces.surfaces;
    const auto& sb = b.gi->surfaces.surfaces;
    ASSERT_EQ(sa.size(), sb.size()) << what;
    for (auto ia = sa.begin(), ib = sb.begin(); ia != sa.end(); ++ia, ++ib) {
        ASSERT_EQ(ia->first, ib->first) << what;
        EXPECT_TRUE(ia->second.hd_pixels == ib->second.hd_pixels)
            << what << ": HD surface 0x" << std::hex << ia->second.address;
    }
}

// Four texture rectangles at random places, drawn the same on both sides in
// their current state, one in `copy_one_in` in copy mode.
void draw_random_rectangles(Side& fast, Side& general, std::mt19937& rng, u32 tile, u32 copy_one_in) {
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    auto unit = [&] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); };
    for (int n = 0; n < 4; ++n) {
        const int x0 = static_cast<int>(pick(360)) - 20, y0 = static_cast<int>(pick(280)) - 20;
        const int x1 = x0 + static_cast<int>(pick(120)), y1 = y0 + static_cast<int>(pick(60));
        const float s0 = -64.0f + unit() * 128.0f, t0 = -64.0f + unit() * 128.0f;
        const float dsdx = -2.0f + unit() * 4.0f, dtdy = -2.0f + unit() * 4.0f;
        const bool flip = pick(4) == 0, copy = pick(copy_one_in) == 0;
        for (Side* s : {&fast, &general}) {
            const u32 h = s->gi->othermode_h;
            if (copy) s->gi->othermode_h = (h & ~(3u << 20)) | mode::cycle_copy;
            s->gi->draw_texture_rectangle(x0, y0, x1, y1, tile, s0, t0, dsdx, dtdy, flip);
            s->gi->othermode_h = h;
        }
    }
}

// Three screen-space vertices around a 320 x 240 image, some off it.
void random_screen_vertices(std::mt19937& rng, Vertex3D (&v)[3]) {
    auto unit = [&] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); };
    for (Vertex3D& p : v) {
        p.screen_x = -20.0f + unit() * 360.0f, p.screen_y = -20.0f + unit() * 280.0f;
        p.screen_z = unit() * 2047.0f;
        p.clip_w = 0.2f + unit() * 4.0f;
        p.r = static_cast<u8>(rng()), p.g = static_cast<u8>(rng()), p.b = static_cast<u8>(rng());
        p.a = static_cast<u8>(rng());
        p.s = -64.0f + unit() * 256.0f, p.t = -64.0f + unit() * 256.0f;
        p.screen_fixed = 1;
    }
}

TEST(FastPathsMatchGeneralPath, RaceFramesMatchTheGeneralLoop) {
    struct Case {
        gfxbench::RaceFrameOptions options;
        u32 target_height;
    };
    const Case cases[] = {{{320, 240, true}, 0},    {{320, 240, false}, 0},  {{640, 480, true}, 0},
                          {{320, 240, true}, 720},  {{320, 240, false}, 720}, {{320, 240, true}, 1080},
                          {{640, 480, true}, 1080}, {{320, 240, true}, 2160}};
    for (const auto& [opt, height] : cases) {
        SCOPED_TRACE(testing::Message() << opt.width << " wide at " << height << " lines");
        Side fast(true, height), general(false, height);
        for (Side* s : {&fast, &general}) {
            const gfxbench::RaceFrame rf = gfxbench::build_race_frame(*s->ram, opt);
            s->gi->frame_width = opt.width;
            s->gi->frame_height = opt.height;
            s->gi->process_display_list(rf.list, 0, 0);
        }
        EXPECT_GT(fast.gi->written_pixels, 0u);
        expect_same_memory(fast, general, opt.textured ? "textured frame" : "untextured frame");
    }
}

// Random state and screen-space triangles, applied identically to both sides.
TEST(FastPathsMatchGeneralPath, RandomTrianglesMatchTheGeneralLoop) {
    std::mt19937 rng(20261214);
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    const CombineMode combines[] = {
        combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7),          // texel0 x shade
        combine_mode(1, 15, 4, 7, 1, 7, 4, 7, 15, 15, 31, 0, 7, 7, 7, 0),       // same, then combined
        combine_mode(15, 15, 31, 4, 7, 7, 7, 4, 15, 15, 31, 4, 7, 7, 7, 4),     // shade
        combine_mode(15, 15, 31, 1, 7, 7, 7, 1, 15, 15, 31, 1, 7, 7, 7, 1),     // texel0
        combine_mode(1, 4, 8, 3, 1, 4, 6, 3, 1, 2, 4, 5, 1, 2, 4, 5),           // general
        combine_mode(1, 2, 10, 4, 1, 2, 0, 4, 0, 3, 9, 1, 0, 3, 3, 1),          // general, texel1, combined
        combine_mode(3, 4, 13, 6, 3, 4, 5, 2, 5, 1, 7, 2, 5, 1, 1, 2),          // constants
    };
    for (int round = 0; round < 60 + 12; ++round) {
        const u32 height = round_height(round, 60);
        Side fast(true, height), general(false, height);
        // One random state for the round.
        const u32 cycle = pick(2);
        const u32 om_h = (cycle << 20) | (pick(2) ? mode::persp : 0) |
                         (pick(3) == 0 ? 0 : pick(2) ? mode::bilerp : mode::average);
        const u32 om_l = (rng() & 0xFFFF0000u) | (pick(2) ? mode::z_cmp : 0) | (pick(2) ? mode::z_upd : 0) |
                         (pick(4) == 0 ? mode::force_blend : 0) | (pick(3) == 0 ? 0x2000u : 0) |
                         (pick(4) == 0 ? 0x1000u : 0) | (pick(5) == 0 ? 0x4u : 0) | pick(4);
        const CombineMode cm = combines[pick(std::size(combines))];
        u8 tmem[4096];
        for (u8& b : tmem) b = static_cast<u8>(rng());
        krvl::rdp::Tile tiles[8];
        for (auto& t : tiles) {
            const u32 fmt_size[][2] = {{0, 2}, {0, 3}, {3, 2}, {3, 1}, {3, 0}, {2, 1}, {2, 0}, {4, 1}, {4, 0}};
            const auto& fs = fmt_size[pick(9)];
            t.format = fs[0], t.size = fs[1];
            t.line = pick(4) == 0 ? 0 : 1 + pick(8);
            t.tmem = pick(512) * 8;
            t.palette = pick(16);
            t.clamp_s = pick(2), t.mirror_s = pick(2), t.mask_s = pick(7), t.shift_s = pick(3) == 0 ? pick(16) : 0;
            t.clamp_t = pick(2), t.mirror_t = pick(2), t.mask_t = pick(7), t.shift_t = pick(3) == 0 ? pick(16) : 0;
            t.uls = static_cast<int>(pick(8)), t.ult = static_cast<int>(pick(8));
            t.lrs = t.uls + static_cast<int>(pick(64)), t.lrt = t.ult + static_cast<int>(pick(64));
            t.uls_frac = static_cast<u8>(pick(4)), t.ult_frac = static_cast<u8>(pick(4));
        }
        const u32 prim = rng(), env = rng(), blend = rng(), fog = rng(), tile = pick(8);
        const u32 geometry = G_SHADE | G_SHADING_SMOOTH | (pick(4) ? G_ZBUFFER : 0);
        const bool textured = pick(5) != 0;
        for (Side* s : {&fast, &general}) {
            F3DEX2Interpreter& g = *s->gi;
            s->ram->fill_image(CIMG, 320 * 240, 0x1235);
            s->ram->fill_image(ZIMG, 320 * 240, 0x8000);
            g.color_image = {CIMG, 320, 0, 2};
            g.depth_image = ZIMG;
            g.othermode_h = om_h, g.othermode_l = om_l;
            g.combine_w0 = cm.w0, g.combine_w1 = cm.w1, g.combine_set = true;
            g.prim_color = prim, g.env_color = env, g.blend_color = blend, g.fog_color = fog;
            g.geometry_mode = geometry;
            g.texture_on = textured, g.texture_tile = static_cast<u8>(tile);
            std::memcpy(g.tmem, tmem, sizeof tmem);
            std::memcpy(g.tiles, tiles, sizeof tiles);
            ++g.texel_cache.generation;
        }
        // Texture rectangles in the same state (and in copy mode).
        draw_random_rectangles(fast, general, rng, tile, 3);
        for (int n = 0; n < 12; ++n) {
            Vertex3D v[3];
            random_screen_vertices(rng, v);
            fast.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
            general.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
        }
        SCOPED_TRACE(round);
        expect_same_memory(fast, general, "random triangles");
    }
}

TEST(FastPathsMatchGeneralPath, BranchFreeWrapMatchesWrap) {
    krvl::rdp::State st;
    u8 tmem[4096] = {};
    st.tmem = tmem;
    for (u32 clamp = 0; clamp < 2; ++clamp)
        for (u32 mirror = 0; mirror < 2; ++mirror)
            for (u32 mask = 0; mask < 16; ++mask)
                for (int limit : {0, 5, 31, 200}) {
                    krvl::rdp::Tile t;
                    t.clamp_s = clamp, t.mirror_s = mirror, t.mask_s = mask, t.lrs = limit;
                    const Sampler sm(st, t);
                    for (int v = -70000; v <= 70000; v += (v > -300 && v < 300) ? 1 : 97)
                        ASSERT_EQ(Sampler::wrap_fast(sm.s, v), Sampler::wrap(sm.s, v))
                            << clamp << mirror << mask << " " << limit << " " << v;
                    for (int v : {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1})
                        ASSERT_EQ(Sampler::wrap_fast(sm.s, v), Sampler::wrap(sm.s, v));
                }
}

// The texel0 x shade shortcut of the combiner against the general equation.
TEST(FastPathsMatchGeneralPath, ModulateCombineMatchesTheEquation) {
    std::mt19937 rng(5);
    const CombineMode modes[] = {combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7),
                                 combine_mode(1, 15, 4, 7, 1, 7, 4, 7, 15, 15, 31, 0, 7, 7, 7, 0)};
    for (u32 cycle : {0u, 1u})
        for (const CombineMode& m : modes) {
            krvl::rdp::State st;
            st.othermode_h = cycle << 20;
            st.combine_w0 = m.w0, st.combine_w1 = m.w1, st.combine_set = true;
            const Combiner fast(st);
            EXPECT_EQ(fast.modulate, (cycle == 0) == (&m == &modes[0]));
            Combiner general = fast;
            general.modulate = false;
            // Every texel and shade value pair, in each channel.
            for (int i = 0; i < 65536; ++i) {
                const u8 x = u8(i), y = u8(i >> 8);
                u8 t0[4] = {x, y, u8(255 - x), u8(x ^ y)}, sh[4] = {y, x, u8(255 - y), u8(~x)};
                u8 t1[4], a[4], b[4];
                for (u8& c : t1) c = u8(rng());
                const int lod = static_cast<int>(rng() % 256);
                ASSERT_EQ(fast.combine(t0, t1, sh, lod, a), general.combine(t0, t1, sh, lod, b));
                ASSERT_EQ(0, std::memcmp(a, b, 4));
            }
        }
}

// Blender cycles whose P and M inputs are the same are skipped; the full
// equation must give the same colour for every A and B choice.
TEST(FastPathsMatchGeneralPath, BlenderIdentityCyclesMatchTheEquation) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        krvl::rdp::State st;
        const u32 cycle = rng() % 2;
        st.othermode_h = cycle << 20;
        u32 l = rng() & 0xFFFF7000u;
        l |= rng() % 4;
        if (rng() % 2) l |= 1u << 14;  // force blend
        // Make P == M in at least one cycle.
        const u32 p0 = (l >> 30) & 3, p1 = (l >> 28) & 3;
        l = (l & ~(3u << 22)) | (p0 << 22);
        if (rng() % 2) l = (l & ~(3u << 20)) | (p1 << 20);
        st.othermode_l = l;
        st.blend_color = rng(), st.fog_color = rng();
        const Blender fast(st);
        Blender general = fast;
        general.blend0 = cycle == 1 || (l & (1u << 14));
        general.blend1 = (l & (1u << 14)) != 0;
        general.passthrough = false;
        for (int i = 0; i < 500; ++i) {
            const u8 colour[4] = {u8(rng()), u8(rng()), u8(rng()), u8(rng())};
            const u8 shade_a = u8(rng()), cmp_a = u8(rng());
            const u16 dst = u16(rng());
            const int x = static_cast<int>(rng() % 320), y = static_cast<int>(rng() % 240);
            u16 a = 0, b = 0;
            const bool ka = fast.blend(colour, shade_a, cmp_a, dst, x, y, a);
            const bool kb = general.blend(colour, shade_a, cmp_a, dst, x, y, b);
            ASSERT_EQ(ka, kb);
            if (ka) {
                ASSERT_EQ(a, b) << std::hex << l;
            }
        }
    }
}

// Modes picked so that the fixed pipelines are taken often, with the
// neighbouring modes (dither compare, coverage x alpha, other blends) mixed in
// so that the choice between the loops is exercised too.
TEST(FastPathsMatchGeneralPath, FixedPipelinesMatchTheGeneralLoop) {
    std::mt19937 rng(1214);
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    struct Mode {
        CombineMode cm;
        u32 cycle;
    };
    const Mode modes[] = {
        {combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7), 0},         // texel0 x shade
        {combine_mode(1, 15, 4, 7, 1, 7, 4, 7, 15, 15, 31, 0, 7, 7, 7, 0), 1},      // the same, then combined
        {combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1), 0},       // texel0
        {combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 4, 7, 7, 7, 4), 0},       // shade
        {combine_mode(15, 15, 31, 4, 7, 7, 7, 4, 15, 15, 31, 0, 7, 7, 7, 0), 1},    // shade, then combined
        {combine_mode(15, 15, 31, 1, 7, 7, 7, 1, 15, 15, 31, 0, 7, 7, 7, 0), 1},    // texel0, then combined
        {combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 4, 7, 7, 7, 1), 0},       // shade colour, texel alpha
    };
    int rounds_with_mix = 0;
    for (int round = 0; round < 150 + 24; ++round) {
        const u32 height = round_height(round, 150);
        Side fast(true, height), general(false, height);
        const Mode& m = modes[pick(std::size(modes))];
        const u32 filter = pick(3);
        const u32 om_h = (m.cycle << 20) | (pick(3) ? mode::persp : 0) |
                         (filter == 0 ? 0u : filter == 1 ? mode::bilerp : mode::average);
        u32 om_l = (pick(2) ? mode::z_cmp : 0) | (pick(2) ? mode::z_upd : 0) | (pick(6) == 0 ? mode::zsrc_prim : 0);
        const u32 compare = pick(5) == 0 ? 3 : pick(2);
        om_l |= compare;
        if (pick(6) == 0) om_l |= mode::cvg_x_alpha;
        if (pick(4) == 0) om_l |= mode::alpha_cvg_sel;
        const u32 blend_kind = pick(4);
        if (blend_kind == 1 || blend_kind == 2) {
            // colour x A + memory x (1 - A), A from the pixel, fog or shade alpha.
            om_l |= mode::force_blend | mode::blend(0, 0, pick(3), 1, 0) | mode::blend(1, 0, pick(3), 1, 0);
            ++rounds_with_mix;
        } else if (blend_kind == 3) {
            om_l |= mode::force_blend | (rng() & 0xFFFF0000u);
        }
        u8 tmem[4096];
        for (u8& b : tmem) b = static_cast<u8>(rng());
        krvl::rdp::Tile tiles[8];
        for (auto& t : tiles) {
            const u32 fmt_size[][2] = {{0, 2}, {0, 2}, {3, 1}, {2, 1}, {4, 0}};
            const auto& fs = fmt_size[pick(5)];
            t.format = fs[0], t.size = fs[1];
            t.line = pick(4) == 0 ? 0 : 1 + pick(8);
            t.tmem = pick(512) * 8;
            t.palette = pick(16);
            // Masked or clamped, so that the tile gets a decoded table.
            t.clamp_s = pick(2), t.mirror_s = pick(2), t.mask_s = t.clamp_s && pick(2) ? 0 : 1 + pick(6);
            t.clamp_t = pick(2), t.mirror_t = pick(2), t.mask_t = t.clamp_t && pick(2) ? 0 : 1 + pick(6);
            t.shift_s = pick(4) == 0 ? pick(16) : 0, t.shift_t = pick(4) == 0 ? pick(16) : 0;
            t.uls = static_cast<int>(pick(8)), t.ult = static_cast<int>(pick(8));
            t.lrs = t.uls + static_cast<int>(pick(64)), t.lrt = t.ult + static_cast<int>(pick(64));
            t.uls_frac = static_cast<u8>(pick(4)), t.ult_frac = static_cast<u8>(pick(4));
        }
        const u32 prim = rng(), env = rng(), blend = rng(), fog = rng(), tile = pick(8);
        const u32 geometry = G_SHADE | G_SHADING_SMOOTH | (pick(4) ? G_ZBUFFER : 0);
        const bool textured = pick(6) != 0;
        const u16 prim_depth = static_cast<u16>(rng());
        for (Side* s : {&fast, &general}) {
            F3DEX2Interpreter& g = *s->gi;
            s->ram->fill_image(CIMG, 320 * 240, static_cast<u16>(0x1235 + round));
            s->ram->fill_image(ZIMG, 320 * 240, 0x8000);
            g.color_image = {CIMG, 320, 0, 2};
            g.depth_image = ZIMG;
            g.othermode_h = om_h, g.othermode_l = om_l;
            g.combine_w0 = m.cm.w0, g.combine_w1 = m.cm.w1, g.combine_set = true;
            g.prim_color = prim, g.env_color = env, g.blend_color = blend, g.fog_color = fog;
            g.prim_depth = prim_depth;
            g.geometry_mode = geometry;
            g.texture_on = textured, g.texture_tile = static_cast<u8>(tile);
            std::memcpy(g.tmem, tmem, sizeof tmem);
            std::memcpy(g.tiles, tiles, sizeof tiles);
            ++g.texel_cache.generation;
        }
        draw_random_rectangles(fast, general, rng, tile, 2);
        for (int n = 0; n < 12; ++n) {
            Vertex3D v[3];
            random_screen_vertices(rng, v);
            // Grey shading and alpha equal to a colour channel (channels the
            // span loop shares), some edges exactly horizontal or vertical.
            const bool grey = pick(3) == 0, alpha_as_green = pick(4) == 0;
            for (Vertex3D& p : v) {
                if (grey) p.g = p.b = p.r;
                if (alpha_as_green) p.a = p.g;
            }
            if (pick(4) == 0) v[1].screen_y = v[0].screen_y;
            if (pick(4) == 0) v[2].screen_x = v[1].screen_x;
            fast.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
            general.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
        }
        SCOPED_TRACE(round);
        expect_same_memory(fast, general, "fixed-pipeline round");
        if (HasFailure()) return;
    }
    EXPECT_GT(rounds_with_mix, 20);
}

// A decoded table holds exactly what decoding TMEM gives, for every format,
// TMEM address, row stride (including strides that are not a multiple of four
// bytes) and odd-row swizzle.
TEST(FastPathsMatchGeneralPath, DecodedTablesMatchTmemDecoding) {
    std::mt19937 rng(77);
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    const u32 fmt_size[][2] = {{0, 2}, {0, 3}, {3, 2}, {3, 1}, {3, 0}, {2, 1}, {2, 0}, {4, 1}, {4, 0}, {1, 2}};
    std::vector<u8> tmem(4096);
    krvl::rdp::State st;
    st.tmem = tmem.data();
    krvl::rdp::TexelCache cache;
    int tables = 0;
    for (int round = 0; round < 600; ++round) {
        for (u8& b : tmem) b = static_cast<u8>(rng());
        ++cache.generation;
        st.tlut_base = pick(2) ? 2048 : pick(512) * 8;
        krvl::rdp::Tile t;
        const auto& fs = fmt_size[round < 300 ? 0 : pick(std::size(fmt_size))];
        t.format = fs[0], t.size = fs[1];
        t.line = pick(3) == 0 ? 0 : 1 + pick(16);
        t.tmem = pick(512) * 8;
        t.palette = pick(16);
        t.mirror_s = pick(2), t.mirror_t = pick(2);
        t.clamp_s = pick(2), t.clamp_t = pick(2);
        t.mask_s = t.clamp_s && pick(2) ? 0 : 1 + pick(7);
        t.mask_t = t.clamp_t && pick(2) ? 0 : 1 + pick(7);
        t.uls = static_cast<int>(pick(4)), t.ult = static_cast<int>(pick(4));
        t.lrs = t.uls + static_cast<int>(pick(70)), t.lrt = t.ult + static_cast<int>(pick(70));
        const Sampler plain(st, t);
        Sampler cached(st, t);
        cache.attach(cached, st, t);
        if (cached.kind != Sampler::decoded) continue;
        ++tables;
        const u32 w = cached.table_width;
        const u32 h = static_cast<u32>(cached.t.mask ? 1u << cached.t.mask : cached.t.limit + 1);
        ASSERT_TRUE(table_matches_decode(plain, cached, w, h)) << "round " << round << " stride " << plain.stride;
    }
    EXPECT_GT(tables, 300);
}

// The cache hands a sampler the table of the last attach at once when that
// attach had the same inputs: after one tile is attached, each row changes one
// input (a TMEM load, the palette address, one field of the tile) and attaches
// again, twice (the second finds the new table as the last one); every table
// must hold what decoding TMEM gives.
TEST(FastPathsMatchGeneralPath, TexelCacheReusesATableOnlyForTheSameInputs) {
    const struct Change {
        const char* name;
        void (*apply)(krvl::rdp::State&, krvl::rdp::Tile&, std::vector<u8>& tmem, krvl::rdp::TexelCache&);
    } changes[] = {
        {"nothing", [](auto&, auto&, auto&, auto&) {}},
        {"TMEM loaded", [](auto&, auto&, std::vector<u8>& tmem, krvl::rdp::TexelCache& cache) {
             for (u8& b : tmem) b = static_cast<u8>(b * 5 + 1);
             ++cache.generation;
         }},
        {"palette address", [](krvl::rdp::State& st, auto&, auto&, auto&) { st.tlut_base = 3072; }},
        {"format", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.format = 3, t.size = 1; }},
        {"line", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.line = 3; }},
        {"TMEM address", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.tmem = 64; }},
        {"palette", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.palette = 5; }},
        {"mask s", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.mask_s = 3; }},
        {"mirror t", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.mirror_t = 1; }},
        {"clamp s, no mask", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.mask_s = 0, t.clamp_s = 1; }},
        {"upper-left t", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.ult = 2; }},
        {"shift s (no change to the table)", [](auto&, krvl::rdp::Tile& t, auto&, auto&) { t.shift_s = 3; }},
    };
    for (const u32 format : {0u, 2u})  // RGBA16; CI4 (which reads the palette)
        for (const Change& change : changes) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", " << change.name);
            std::vector<u8> tmem(4096);
            for (u32 i = 0; i < tmem.size(); ++i) tmem[i] = static_cast<u8>(i * 29 + (i >> 8));
            krvl::rdp::State st;
            st.tmem = tmem.data();
            krvl::rdp::Tile t;
            t.format = format, t.size = format == 0 ? 2 : 0, t.line = 2;
            t.mask_s = t.mask_t = 4;
            t.lrs = t.lrt = 15;
            krvl::rdp::TexelCache cache;
            Sampler first(st, t);
            cache.attach(first, st, t);
            change.apply(st, t, tmem, cache);
            for (int attach = 0; attach < 2; ++attach) {
                const Sampler plain(st, t);
                Sampler cached(st, t);
                cache.attach(cached, st, t);
                ASSERT_EQ(cached.kind, Sampler::decoded);
                const u32 w = cached.table_width;
                const u32 h = static_cast<u32>(cached.t.mask ? 1u << cached.t.mask : cached.t.limit + 1);
                ASSERT_TRUE(table_matches_decode(plain, cached, w, h)) << "attach " << attach;
            }
        }
}

// The replay's executor sets the generation per recorded TMEM snapshot, so
// generations come back out of order: each attach, on two snapshots taken in
// turn with two tiles each, must hand out the table of its own snapshot and
// tile, and a generation returned to finds its tables again.
TEST(FastPathsMatchGeneralPath, TexelCacheFollowsGenerationsThatComeBack) {
    std::vector<u8> snapshots[2] = {std::vector<u8>(4096), std::vector<u8>(4096)};
    for (u32 i = 0; i < 4096; ++i) {
        snapshots[0][i] = static_cast<u8>(i * 29 + (i >> 8));
        snapshots[1][i] = static_cast<u8>(i * 13 + 7);
    }
    krvl::rdp::Tile tiles[2];
    for (u32 k = 0; k < 2; ++k) {
        tiles[k].format = 0, tiles[k].size = 2, tiles[k].line = 2, tiles[k].tmem = 512 * k;
        tiles[k].mask_s = tiles[k].mask_t = 4;
        tiles[k].lrs = tiles[k].lrt = 15;
    }
    krvl::rdp::TexelCache cache;
    const u8(*first_table[2][2])[4] = {};
    for (int round = 0; round < 6; ++round)
        for (u32 snapshot = 0; snapshot < 2; ++snapshot)
            for (u32 k = 0; k < 2; ++k) {
                SCOPED_TRACE(testing::Message() << "round " << round << " snapshot " << snapshot << " tile " << k);
                krvl::rdp::State st;
                st.tmem = snapshots[snapshot].data();
                cache.generation = (std::uint64_t(1) << 32) + snapshot;
                const Sampler plain(st, tiles[k]);
                Sampler cached(st, tiles[k]);
                cache.attach(cached, st, tiles[k]);
                ASSERT_EQ(cached.kind, Sampler::decoded);
                if (round == 0) first_table[snapshot][k] = cached.table;
                EXPECT_EQ(cached.table, first_table[snapshot][k]);
                ASSERT_TRUE(table_matches_decode(plain, cached, 16, 16));
            }
}

// A table of an older generation is used again only while the TMEM bytes it
// reads are the same: after a table is made, each byte of TMEM in turn is
// changed and the tile attached again in a new generation; the table must
// always hold what decoding TMEM gives. Every format, rows that are and are
// not whole words, and tiles whose rows wrap past the end of TMEM.
TEST(FastPathsMatchGeneralPath, TexelCacheSeesEveryTmemByteATableReads) {
    const u32 fmt_size[][2] = {{0, 2}, {0, 3}, {3, 2}, {3, 1}, {3, 0}, {2, 1}, {2, 0}, {4, 1}, {4, 0}, {1, 2}};
    std::vector<u8> tmem(4096);
    for (u32 i = 0; i < tmem.size(); ++i) tmem[i] = static_cast<u8>(i * 37 + (i >> 7));
    krvl::rdp::State st;
    st.tmem = tmem.data();
    st.tlut_base = 3072;
    for (const auto& fs : fmt_size)
        for (const u32 width : {5u, 8u})
            for (const u32 at : {0x100u, 0xFE8u}) {
                SCOPED_TRACE(testing::Message() << "format " << fs[0] << "/" << fs[1] << " width " << width
                                                << " tmem " << at);
                krvl::rdp::Tile t;
                t.format = fs[0], t.size = fs[1], t.tmem = at, t.palette = 3;
                t.clamp_s = t.clamp_t = 1;
                t.lrs = static_cast<int>(width) - 1, t.lrt = 2;
                krvl::rdp::TexelCache cache;
                for (u32 changed = 0; changed < tmem.size(); ++changed) {
                    Sampler first(st, t);
                    cache.attach(first, st, t);
                    tmem[changed] ^= 0x5A;
                    ++cache.generation;
                    const Sampler plain(st, t);
                    Sampler cached(st, t);
                    cache.attach(cached, st, t);
                    ASSERT_EQ(cached.kind, Sampler::decoded);
                    ASSERT_TRUE(table_matches_decode(plain, cached, width, 3)) << "byte " << changed << " changed";
                    tmem[changed] ^= 0x5A;
                    ++cache.generation;
                }
            }
}

// The decoders that take whole TMEM words at once, at the limits of a group:
// rows one texel short of a group, exactly one, one over; tiles whose group
// ends exactly at the end of TMEM, and that start in the last TMEM word and
// wrap; strides that are and are not whole words, and odd rows that start
// half-way through a word.
TEST(FastPathsMatchGeneralPath, WordDecodersMatchAtGroupAndTmemLimits) {
    std::vector<u8> tmem(4096);
    for (u32 i = 0; i < tmem.size(); ++i) tmem[i] = static_cast<u8>(i * 37 + (i >> 7));
    krvl::rdp::State st;
    st.tmem = tmem.data();
    const u32 fmt_size[][2] = {{0, 2}, {3, 1}, {4, 1}};  // RGBA16, IA8, I8
    for (const auto& fs : fmt_size)
        for (u32 width : {7u, 8u, 9u, 10u, 15u, 16u, 17u, 20u, 33u})
            for (u32 at : {0u, 0x7F8u, 0xFF0u, 0xFF8u})
                for (u32 line : {0u, 1u, 3u, 5u}) {
                    krvl::rdp::TexelCache cache;
                    krvl::rdp::Tile t;
                    t.format = fs[0], t.size = fs[1], t.tmem = at, t.line = line;
                    t.clamp_s = t.clamp_t = 1;
                    t.lrs = static_cast<int>(width) - 1, t.lrt = 4;
                    const Sampler plain(st, t);
                    Sampler cached(st, t);
                    cache.attach(cached, st, t);
                    ASSERT_EQ(cached.kind, Sampler::decoded);
                    ASSERT_TRUE(table_matches_decode(plain, cached, width, 5))
                        << "format " << fs[0] << "/" << fs[1] << " width " << width << " tmem " << at << " line " << line;
                }
}

// A two-cycle mode whose second cycle hands the combined value on is the
// first cycle alone; with a first cycle that only selects inputs the
// combiner takes its no-arithmetic path, which must match the equation.
TEST(FastPathsMatchGeneralPath, TwoCyclePassThroughCombineMatchesTheEquation) {
    std::mt19937 rng(31);
    int direct = 0;
    for (int round = 0; round < 400; ++round) {
        // First cycle: D inputs only (A = B), random sources; second cycle:
        // combined colour and alpha (or an arbitrary second cycle).
        const u32 d0 = rng() % 8, ad0 = rng() % 8, same = rng() % 8, asame = rng() % 8;
        const bool pass_on = rng() % 4 != 0;
        const CombineMode cm =
            pass_on ? combine_mode(same, same, rng() % 32, d0, asame, asame, rng() % 8, ad0, 15, 15, 31, 0, 7, 7, 7, 0)
                    : combine_mode(same, same, rng() % 32, d0, asame, asame, rng() % 8, ad0, rng() % 16, rng() % 16,
                                   rng() % 32, rng() % 8, rng() % 8, rng() % 8, rng() % 8, rng() % 8);
        krvl::rdp::State st;
        st.othermode_h = 1u << 20;
        st.combine_w0 = cm.w0, st.combine_w1 = cm.w1, st.combine_set = true;
        st.prim_color = rng(), st.env_color = rng(), st.prim_lod_frac = static_cast<u8>(rng());
        const Combiner fast(st);
        if (fast.direct_colour != 0xFF) ++direct;
        Combiner general = fast;
        general.direct_colour = general.direct_alpha = 0xFF;
        for (int i = 0; i < 300; ++i) {
            u8 t0[4], t1[4], sh[4], a[4], b[4];
            for (int c = 0; c < 4; ++c) t0[c] = u8(rng()), t1[c] = u8(rng()), sh[c] = u8(rng());
            const int lod = static_cast<int>(rng() % 256);
            ASSERT_EQ(fast.combine(t0, t1, sh, lod, a), general.combine(t0, t1, sh, lod, b)) << round;
            ASSERT_EQ(0, std::memcmp(a, b, 4)) << round;
        }
    }
    EXPECT_GT(direct, 100);
}

// The span path interpolates a shade channel once when the vertices repeat it
// (grey shading: green and blue equal red at every vertex; alpha equal red
// too). Each row keeps or breaks that sharing at one vertex; the fast side
// must match the general one with the shade colour passed through (stored,
// and mixed with memory by the shade alpha), native and at scale.
TEST(FastPathsMatchGeneralPath, SharedShadeChannelsMatchTheGeneralLoop) {
    using Vertices = Vertex3D[3];
    const struct Row {
        const char* shading;
        void (*colour)(Vertices&);
    } rows[] = {
        {"every channel its own", [](Vertices&) {}},
        {"grey", [](Vertices& v) { for (Vertex3D& p : v) p.g = p.b = p.r; }},
        {"grey, alpha as red", [](Vertices& v) { for (Vertex3D& p : v) p.g = p.b = p.a = p.r; }},
        {"grey but blue at the last vertex",
         [](Vertices& v) {
             for (Vertex3D& p : v) p.g = p.b = p.r;
             v[2].b = static_cast<u8>(v[2].r + 40);
         }},
        {"grey but green at the first vertex",
         [](Vertices& v) {
             for (Vertex3D& p : v) p.g = p.b = p.r;
             v[0].g = static_cast<u8>(v[0].r ^ 0x80);
         }},
        {"grey, alpha as red but at the middle vertex",
         [](Vertices& v) {
             for (Vertex3D& p : v) p.g = p.b = p.a = p.r;
             v[1].a = static_cast<u8>(v[1].r + 1);
         }},
        {"green as red, blue its own", [](Vertices& v) { for (Vertex3D& p : v) p.g = p.r; }},
        {"alpha as red, colour its own", [](Vertices& v) { for (Vertex3D& p : v) p.a = p.r; }},
    };
    const CombineMode shade = combine_mode(15, 15, 31, 4, 7, 7, 7, 4, 15, 15, 31, 4, 7, 7, 7, 4);
    const u32 blends[] = {0, mode::force_blend | mode::blend(0, 0, 2, 1, 0)};
    std::mt19937 rng(5150);
    for (const Row& row : rows)
        for (const u32 height : {0u, 720u, 1080u})
            for (const u32 blend : blends) {
                SCOPED_TRACE(testing::Message() << row.shading << " at " << height << " lines, blend " << blend);
                Side fast(true, height), general(false, height);
                for (Side* s : {&fast, &general}) {
                    F3DEX2Interpreter& g = *s->gi;
                    s->use_images(0x5A5B, 0x8000);
                    g.othermode_h = mode::cycle_1, g.othermode_l = mode::z_cmp | mode::z_upd | blend;
                    g.combine_w0 = shade.w0, g.combine_w1 = shade.w1, g.combine_set = true;
                    g.geometry_mode = G_SHADE | G_SHADING_SMOOTH | G_ZBUFFER;
                    g.texture_on = false;
                }
                for (int n = 0; n < 6; ++n) {
                    Vertex3D v[3];
                    random_screen_vertices(rng, v);
                    row.colour(v);
                    fast.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
                    general.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
                }
                EXPECT_GT(fast.gi->written_pixels, 0u);
                expect_same_memory(fast, general, row.shading);
            }
}

} // namespace

namespace {

// The span path compiles the coordinates of a decoded-table sampler whose
// axes only wrap (no clamp, no mirror) separately from the other forms, and
// inlines the span loop into the rows of the commonest pipelines. Every
// pairing of the axis forms of s and t, through the texel and the
// texel x shade pipelines (shade grey with alpha, and every channel its own)
// with each filter, native and at scale, must match the general loop, and so
// must texture rectangles; the coordinates cross the tile's edges in both
// directions.
TEST(FastPathsMatchGeneralPath, TableSamplerAxisFormsMatchTheGeneralLoop) {
    const struct AxisForm {
        const char* name;
        u32 clamp, mirror;
    } forms[] = {{"wraps", 0, 0}, {"clamps", 1, 0}, {"mirrors", 0, 1}, {"clamps and mirrors", 1, 1}};
    const struct Pipeline {
        const char* name;
        CombineMode combine;
        bool grey;
    } pipelines[] = {
        {"texel", combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1), false},
        {"texel x grey shade", combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7), true},
        {"texel x shade", combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7), false},
    };
    const u32 filters[] = {0, mode::bilerp, mode::average};
    std::mt19937 rng(1927);
    u8 tmem[4096];
    for (u8& b : tmem) b = static_cast<u8>(rng());
    for (const AxisForm& s_form : forms)
        for (const AxisForm& t_form : forms)
            for (const Pipeline& pipeline : pipelines)
                for (const u32 filter : filters)
                    for (const u32 height : {0u, 720u}) {
                        SCOPED_TRACE(testing::Message() << "s " << s_form.name << ", t " << t_form.name << ", "
                                                        << pipeline.name << ", filter " << filter << ", " << height
                                                        << " lines");
                        krvl::rdp::Tile tiles[8];
                        for (auto& t : tiles) {
                            t.format = 0, t.size = 2, t.line = 4, t.tmem = 0;  // RGBA16, 16 texels a row
                            t.clamp_s = s_form.clamp, t.mirror_s = s_form.mirror, t.mask_s = 4;
                            t.clamp_t = t_form.clamp, t.mirror_t = t_form.mirror, t.mask_t = 4;
                            t.uls = 0, t.ult = 0, t.lrs = 15, t.lrt = 15;
                        }
                        Side fast(true, height), general(false, height);
                        for (Side* s : {&fast, &general}) {
                            F3DEX2Interpreter& g = *s->gi;
                            s->use_images(0x5A5B, 0x8000);
                            g.othermode_h = mode::cycle_1 | mode::persp | filter;
                            g.othermode_l = mode::z_cmp | mode::z_upd;
                            g.combine_w0 = pipeline.combine.w0, g.combine_w1 = pipeline.combine.w1;
                            g.combine_set = true;
                            g.geometry_mode = G_SHADE | G_SHADING_SMOOTH | G_ZBUFFER;
                            g.texture_on = true, g.texture_tile = 0;
                            std::memcpy(g.tmem, tmem, sizeof tmem);
                            std::memcpy(g.tiles, tiles, sizeof tiles);
                            ++g.texel_cache.generation;
                        }
                        draw_random_rectangles(fast, general, rng, 0, 4);
                        for (int n = 0; n < 4; ++n) {
                            Vertex3D v[3];
                            random_screen_vertices(rng, v);
                            if (pipeline.grey)
                                for (Vertex3D& p : v) p.g = p.b = p.r;
                            fast.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
                            general.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
                        }
                        EXPECT_GT(fast.gi->written_pixels, 0u);
                        expect_same_memory(fast, general, "axis forms");
                        if (HasFailure()) return;
                    }
}

// A point-sampled texture rectangle takes its table index as a part from the
// column and a part from the row: a pixel is drawn only where both texture
// coordinates are usable (magnitude at most 1e7). Each row crosses that limit
// on one axis, along x or down y, flipped or not, above or below zero; the
// pixels on both sides of it must match the general loop.
TEST(FastPathsMatchGeneralPath, PointRectanglesStopAtTheUsableLimitOnEitherAxis) {
    const struct Crossing {
        const char* name;
        float s0, t0, dsdx, dtdy;
        bool flip;
    } crossings[] = {
        {"s along x", 1e7f - 40.0f, 3.0f, 1.0f, 0.5f, false},
        {"s along x, below zero", -1e7f + 40.0f, 3.0f, -1.0f, 0.5f, false},
        {"t down y", 3.0f, 1e7f - 20.0f, 0.5f, 1.0f, false},
        {"s down y, flipped", 1e7f - 20.0f, 3.0f, 1.0f, 0.5f, true},
        {"t along x, flipped", 3.0f, -1e7f + 40.0f, 0.5f, -1.0f, true},
    };
    std::mt19937 rng(77);
    u8 tmem[4096];
    for (u8& b : tmem) b = static_cast<u8>(rng() | 1);  // every texel's alpha bit set
    constexpr u16 background = 0x0002;
    for (const Crossing& crossing : crossings)
        for (const u32 cycle : {mode::cycle_1, mode::cycle_copy}) {
            SCOPED_TRACE(testing::Message() << crossing.name << (cycle == mode::cycle_copy ? ", copy" : ""));
            Side fast(true), general(false);
            for (Side* side : {&fast, &general}) {
                F3DEX2Interpreter& g = *side->gi;
                side->use_images(background, 0x8000);
                g.othermode_h = cycle;
                g.othermode_l = 0;
                const CombineMode texel = combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1);
                g.combine_w0 = texel.w0, g.combine_w1 = texel.w1, g.combine_set = true;
                std::memcpy(g.tmem, tmem, sizeof tmem);
                g.tiles[0].format = 0, g.tiles[0].size = 2, g.tiles[0].line = 4;  // RGBA16, 16 x 16 texels
                g.tiles[0].mask_s = g.tiles[0].mask_t = 4;
                g.tiles[0].lrs = g.tiles[0].lrt = 15;
                ++g.texel_cache.generation;
                g.draw_texture_rectangle(10, 10, 90, 50, 0, crossing.s0, crossing.t0, crossing.dsdx, crossing.dtdy,
                                         crossing.flip);
            }
            expect_same_memory(fast, general, crossing.name);
            u32 drawn = 0;
            for (u32 i = 0; i < 320 * 240; ++i) drawn += fast.ram->pixel(CIMG, i) != background;
            EXPECT_GT(drawn, 0u);
            EXPECT_LT(drawn, 80u * 40u);
        }
}

// A sampler that clamps both axes (and mirrors neither) clamps the
// coordinates of both axes together in 16-bit lanes, after saturating them
// to 16 bits. Coordinates far past the 16-bit range, and rows straddling its
// ends (where a neighbour's + 1 meets the saturation), must sample what the
// general loop samples, masked or not, with each filter.
TEST(FastPathsMatchGeneralPath, ClampedCoordinatesPastSixteenBitsMatchTheGeneralLoop) {
    const struct Range {
        const char* name;
        float low, high;  // of the vertices' s and t
    } ranges[] = {{"inside the tile", -8.0f, 24.0f},         {"straddling 32767", 32740.0f, 32800.0f},
                  {"straddling -32768", -32800.0f, -32740.0f}, {"past both ends", -90000.0f, 90000.0f},
                  {"past 1e7 (unusable)", -3e7f, 3e7f}};
    const u32 filters[] = {0, mode::bilerp, mode::average};
    std::mt19937 rng(3276);
    u8 tmem[4096];
    for (u8& b : tmem) b = static_cast<u8>(rng());
    for (const Range& range : ranges)
        for (const u32 mask : {0u, 4u})
            for (const u32 filter : filters) {
                SCOPED_TRACE(testing::Message() << range.name << ", mask " << mask << ", filter " << filter);
                krvl::rdp::Tile tiles[8];
                for (auto& t : tiles) {
                    t.format = 0, t.size = 2, t.line = 4, t.tmem = 0;  // RGBA16, 16 texels a row
                    t.clamp_s = t.clamp_t = 1, t.mirror_s = t.mirror_t = 0, t.mask_s = t.mask_t = mask;
                    t.uls = 0, t.ult = 0, t.lrs = 15, t.lrt = 15;
                }
                Side fast(true), general(false);
                for (Side* s : {&fast, &general}) {
                    F3DEX2Interpreter& g = *s->gi;
                    s->use_images(0x5A5B, 0x8000);
                    g.othermode_h = mode::cycle_1 | filter;
                    g.othermode_l = 0;
                    // texel 0 passed through
                    const CombineMode texel = combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1);
                    g.combine_w0 = texel.w0, g.combine_w1 = texel.w1, g.combine_set = true;
                    g.geometry_mode = G_SHADE | G_SHADING_SMOOTH;
                    g.texture_on = true, g.texture_tile = 0;
                    std::memcpy(g.tmem, tmem, sizeof tmem);
                    std::memcpy(g.tiles, tiles, sizeof tiles);
                    ++g.texel_cache.generation;
                }
                auto coordinate = [&] {
                    return std::uniform_real_distribution<float>(range.low, range.high)(rng);
                };
                for (int n = 0; n < 4; ++n) {
                    Vertex3D v[3];
                    random_screen_vertices(rng, v);
                    for (Vertex3D& p : v) p.s = coordinate(), p.t = coordinate();
                    fast.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
                    general.gi->rasterize_triangle_screen(v[0], v[1], v[2]);
                }
                expect_same_memory(fast, general, "clamped coordinates");
                if (HasFailure()) return;
            }
}

} // namespace
