// The software rasteriser driven from a draw context alone (as an executor of
// recorded primitives drives it: its own colour and depth buffers, its own
// TMEM copy and statistics sink) draws the same bits and counts the same
// pixels as the interpreter's primitive functions.
#include <gtest/gtest.h>

#include <graphics/f3dex2.hpp>
#include <graphics/software_raster.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dl_builder.hpp"

namespace {

using namespace gfxtest;
using krvl::raster::DrawContext;
using u64 = std::uint64_t;
using krvl::raster::PixelCounts;
using krvl::raster::Primitive;
using krvl::raster::SoftwareRaster;

constexpr u32 CIMG = 0x200000, ZIMG = 0x300000, WIDTH = 320, HEIGHT = 240;

// A statistics sink that keeps every event.
struct CountingStatistics : krvl::raster::DrawStatistics {
    u64 triangles = 0, lines = 0, untextured = 0, textured = 0, two_textures = 0;
    u64 by_cycle[4] = {};
    PixelCounts pixels, line_pixels;
    void triangle_cycle(u32 cycle, bool two) override {
        ++by_cycle[cycle & 3];
        two_textures += two;
    }
    void triangle_texture(u32, u32) override { ++textured; }
    void untextured_triangle() override { ++untextured; }
    void triangle_drawn(const PixelCounts& c) override {
        ++triangles;
        add(pixels, c);
    }
    void line_drawn(const PixelCounts& c) override {
        ++lines;
        add(pixels, c);
        line_pixels.written += c.written;
    }
    static void add(PixelCounts& to, const PixelCounts& c) {
        to.written += c.written, to.rejected_depth += c.rejected_depth, to.rejected_texel += c.rejected_texel;
    }
};

// An executor's own copy of what a primitive needs, built from the
// interpreter's public state the way a command recorder would capture it,
// with colour and depth buffers the size of the interpreter's targets.
struct Executor {
    RenderTarget colour_shape, depth_shape;  // sizes and scales of the interpreter's targets
    std::vector<u16> colour, depth;
    u8 tmem[4096] = {};
    krvl::rdp::Tile tiles[8] = {};
    krvl::rdp::TexelCache texel_cache;
    CountingStatistics statistics;
    SoftwareRaster raster;

    DrawContext context(const F3DEX2Interpreter& g, Primitive primitive, bool with_cache) {
        std::memcpy(tmem, g.tmem, sizeof tmem);
        std::memcpy(tiles, g.tiles, sizeof tiles);
        ++texel_cache.generation;
        DrawContext c;
        c.rdp = g.rdp_state();
        c.rdp.tmem = tmem;
        c.tiles = tiles;
        c.texel_cache = with_cache ? &texel_cache : nullptr;
        c.colour = colour_shape, c.colour.pixels = colour.data();
        if (g.depth_image != 0 && krvl::raster::uses_depth_image(primitive, g.geometry_mode, g.othermode_h))
            c.depth = depth_shape, c.depth.pixels = depth.data();
        c.scissor = {g.scissor.ulx, g.scissor.uly, g.scissor.lrx, g.scissor.lry};
        c.image_width = WIDTH, c.image_height = HEIGHT;
        c.geometry_mode = g.geometry_mode;
        c.texture_tile = g.texture_tile, c.texture_on = g.texture_on;
        c.fill_color = g.fill_color, c.prim_depth = g.prim_depth;
        c.fast_spans = g.fast_spans;
        c.statistics = &statistics;
        return c;
    }
};

Vertex3D screen_vertex(std::mt19937& rng) {
    auto unit = [&] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); };
    Vertex3D v;
    v.screen_x = -30.0f + unit() * 380.0f, v.screen_y = -30.0f + unit() * 300.0f;
    v.screen_z = unit() * 1500.0f;
    v.clip_w = 0.5f + unit() * 4.0f;
    v.s = -40.0f + unit() * 200.0f, v.t = -40.0f + unit() * 200.0f;
    v.r = static_cast<u8>(rng()), v.g = static_cast<u8>(rng()), v.b = static_cast<u8>(rng());
    v.a = static_cast<u8>(rng());
    v.screen_fixed = 1;
    return v;
}

// Random primitives in random modes, drawn by the interpreter into its targets
// (the RDRAM images, or HD surfaces of the given height) and by an executor
// into its own buffers of the same size.
void draw_both_ways(u32 target_height, int rounds) {
    std::mt19937 rng(1915 + target_height);
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    auto unit = [&] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); };
    const CombineMode modes[] = {
        combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7),        // texel0 x shade
        combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1),      // texel0
        combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 4, 7, 7, 7, 4),      // shade
        combine_mode(1, 2, 4, 3, 1, 2, 4, 3, 1, 15, 4, 7, 1, 7, 4, 7),        // a general two-texel mode
    };
    auto g = std::make_unique<F3DEX2Interpreter>();
    std::unique_ptr<Rdram> ram = std::make_unique<Rdram>();
    g->rdram = ram->data();
    g->log_enabled = false;
    g->surfaces.target_height = target_height;
    Executor executor;
    u64 counts_compared = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const CombineMode& m = modes[pick(std::size(modes))];
        g->color_image = {CIMG, WIDTH, 0, 2};
        g->depth_image = pick(5) ? ZIMG : 0;
        g->othermode_h = (pick(3) << 20) | (pick(2) ? mode::persp : 0) | (pick(2) ? mode::bilerp : 0) |
                         (pick(5) == 0 ? mode::lod : 0);
        g->othermode_l = (pick(2) ? mode::z_cmp : 0) | (pick(2) ? mode::z_upd : 0) |
                         (pick(6) == 0 ? mode::zsrc_prim : 0) | pick(2) |
                         (pick(3) == 0 ? mode::force_blend | mode::blend(0, 0, pick(3), 1, 0) : 0);
        g->combine_w0 = m.w0, g->combine_w1 = m.w1, g->combine_set = pick(5) != 0;
        g->prim_color = rng(), g->env_color = rng(), g->blend_color = rng(), g->fog_color = rng();
        g->fill_color = rng();
        g->prim_depth = static_cast<u16>(rng());
        g->geometry_mode = (pick(2) ? G_SHADE : 0) | (pick(2) ? G_SHADING_SMOOTH : 0) | (pick(4) ? G_ZBUFFER : 0);
        g->texture_on = pick(5) != 0, g->texture_tile = static_cast<u8>(pick(10));
        g->texture_max_level = static_cast<u8>(pick(3));
        g->fast_spans = pick(4) != 0;
        g->scissor = {static_cast<int>(pick(40)), static_cast<int>(pick(40)), 280 + static_cast<int>(pick(40)),
                      200 + static_cast<int>(pick(40))};
        for (u8& b : g->tmem) b = static_cast<u8>(rng());
        for (auto& t : g->tiles) {
            t = {};
            t.format = pick(2) ? 0 : 3, t.size = t.format == 0 ? 2 : 1;
            t.line = 1 + pick(8), t.tmem = pick(256) * 8;
            t.clamp_s = pick(2), t.mask_s = 1 + pick(5), t.clamp_t = pick(2), t.mask_t = 1 + pick(5);
            t.lrs = static_cast<int>(pick(64)), t.lrt = static_cast<int>(pick(64));
        }
        ++g->texel_cache.generation;
        // Both sides start from the same colour and depth pixels.
        const RenderTarget colour = g->render_buffer(CIMG, true), depth = g->render_buffer(ZIMG, true);
        ASSERT_TRUE(colour.pixels && depth.pixels);
        ASSERT_EQ(colour.scale_y, target_height ? target_height / 240.0f : 1.0f);
        executor.colour_shape = colour, executor.depth_shape = depth;
        const std::size_t colour_count = std::size_t(colour.width) * colour.height;
        const std::size_t depth_count = std::size_t(depth.width) * depth.height;
        executor.colour.assign(colour_count, static_cast<u16>(rng()));
        executor.depth.resize(depth_count);
        for (std::size_t i = 0; i < depth_count; ++i) executor.depth[i] = static_cast<u16>(0x4000 + (i * 7) % 0x8000);
        std::copy(executor.colour.begin(), executor.colour.end(), colour.pixels);
        std::copy(executor.depth.begin(), executor.depth.end(), depth.pixels);
        const bool with_cache = pick(2) != 0;
        switch (pick(4)) {
        case 0: {
            const Vertex3D a = screen_vertex(rng), b = screen_vertex(rng), c = screen_vertex(rng);
            g->rasterize_triangle_screen(a, b, c);
            executor.raster.triangle(executor.context(*g, Primitive::triangle, with_cache), a, b, c);
            break;
        }
        case 1: {
            const Vertex3D a = screen_vertex(rng), b = screen_vertex(rng), flat = screen_vertex(rng);
            const std::int8_t width = static_cast<std::int8_t>(static_cast<int>(pick(16)) - 4);  // -3 and below: no line
            g->rasterize_line(a, b, width, flat);
            executor.raster.line(executor.context(*g, Primitive::line, with_cache), a, b, flat, width * 0.5f + 1.5f);
            break;
        }
        case 2: {
            const int x0 = static_cast<int>(pick(360)) - 20, y0 = static_cast<int>(pick(280)) - 20;
            const int x1 = x0 + static_cast<int>(pick(120)), y1 = y0 + static_cast<int>(pick(60));
            const float s = -64.0f + unit() * 128.0f, t = -64.0f + unit() * 128.0f;
            const float dsdx = -2.0f + unit() * 4.0f, dtdy = -2.0f + unit() * 4.0f;
            const bool flip = pick(4) == 0;
            const u32 tile = pick(8);
            g->draw_texture_rectangle(x0, y0, x1, y1, tile, s, t, dsdx, dtdy, flip);
            executor.raster.rectangle(executor.context(*g, Primitive::texture_rectangle, with_cache), x0, y0, x1, y1,
                                      false, tile, s, t, dsdx, dtdy, flip);
            break;
        }
        default: {
            const int x0 = static_cast<int>(pick(360)) - 20, y0 = static_cast<int>(pick(280)) - 20;
            const int x1 = x0 + static_cast<int>(pick(120)), y1 = y0 + static_cast<int>(pick(60));
            g->draw_fill_rectangle(x0, y0, x1, y1);
            executor.raster.rectangle(executor.context(*g, Primitive::fill_rectangle, with_cache), x0, y0, x1, y1,
                                      true, 0, 0, 0, 0, 0, false);
            break;
        }
        }
        for (std::size_t i = 0; i < colour_count; ++i) ASSERT_EQ(colour.pixels[i], executor.colour[i]) << "colour " << i;
        for (std::size_t i = 0; i < depth_count; ++i) ASSERT_EQ(depth.pixels[i], executor.depth[i]) << "depth " << i;
        const CountingStatistics& counted = executor.statistics;
        EXPECT_EQ(g->written_pixels, counted.pixels.written);
        EXPECT_EQ(g->depth_rejected_pixels, counted.pixels.rejected_depth);
        EXPECT_EQ(g->invalid_texel_pixels, counted.pixels.rejected_texel);
        EXPECT_EQ(g->line_pixel_count, counted.line_pixels.written);
        EXPECT_EQ(g->triangle_count, counted.triangles);
        EXPECT_EQ(g->untextured_triangles, counted.untextured);
        EXPECT_EQ(g->two_texture_triangles, counted.two_textures);
        for (u32 c = 0; c < 4; ++c) EXPECT_EQ(g->triangles_by_cycle[c], counted.by_cycle[c]);
        counts_compared += counted.pixels.written;
    }
    EXPECT_GT(counts_compared, 0u);  // the rounds drew something
}

TEST(SoftwareRaster, DrawsFromAContextAloneAsTheInterpreterDoes) {
    // Native targets, and HD surfaces at scale 3 (720 lines) and 4.5 (1080).
    const struct {
        u32 target_height;
        int rounds;
    } targets[] = {{0, 120}, {720, 40}, {1080, 25}};
    for (const auto& target : targets) {
        SCOPED_TRACE(testing::Message() << "target height " << target.target_height);
        draw_both_ways(target.target_height, target.rounds);
    }
}

// A context without a statistics sink or a texel cache draws the same pixels.
TEST(SoftwareRaster, OptionalSinkAndCacheChangeNoPixel) {
    auto g = std::make_unique<F3DEX2Interpreter>();
    std::unique_ptr<Rdram> ram = std::make_unique<Rdram>();
    g->rdram = ram->data();
    g->color_image = {CIMG, WIDTH, 0, 2};
    g->combine_w0 = combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7).w0;
    g->combine_w1 = combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 1, 15, 4, 7, 1, 7, 4, 7).w1;
    g->combine_set = true;
    for (u32 i = 0; i < 4096; ++i) g->tmem[i] = static_cast<u8>(i * 37);
    g->tiles[0].size = 2, g->tiles[0].line = 2, g->tiles[0].lrs = 7, g->tiles[0].lrt = 7;
    g->tiles[0].mask_s = 3, g->tiles[0].mask_t = 3;
    Vertex3D a, b, c;
    a.screen_x = 2, a.screen_y = 3, b.screen_x = 90, b.screen_y = 10, c.screen_x = 30, c.screen_y = 70;
    a.clip_w = b.clip_w = c.clip_w = 1;
    b.s = 40, c.t = 40;
    a.r = b.g = c.b = 255, a.a = b.a = c.a = 255;
    Executor counted, bare;
    for (Executor* e : {&counted, &bare}) {
        e->colour_shape = e->depth_shape = {nullptr, WIDTH, HEIGHT, 1.0f, 1.0f};
        e->colour.assign(WIDTH * HEIGHT, 0), e->depth.assign(WIDTH * HEIGHT, 0);
    }
    DrawContext counted_context = counted.context(*g, Primitive::triangle, true);
    DrawContext bare_context = bare.context(*g, Primitive::triangle, false);
    bare_context.statistics = nullptr;
    counted.raster.triangle(counted_context, a, b, c);
    bare.raster.triangle(bare_context, a, b, c);
    EXPECT_GT(counted.statistics.pixels.written, 0u);
    EXPECT_EQ(counted.colour, bare.colour);
    EXPECT_EQ(bare.statistics.triangles, 0u);
}

// A primitive and everything it reads, owned by the test: TMEM, tiles, texel
// cache, colour and depth buffers, and the raster that draws it.
struct ModeScene {
    u8 tmem[4096] = {};
    krvl::rdp::Tile tiles[8] = {};
    krvl::rdp::TexelCache texel_cache;
    std::vector<u16> colour, depth;
    DrawContext context;
    SoftwareRaster raster;

    ModeScene() {
        for (u32 i = 0; i < 4096; ++i) tmem[i] = static_cast<u8>((i * 2654435761u) >> 13);
        for (u32 i = 0; i < 8; ++i) {
            krvl::rdp::Tile& t = tiles[i];
            t.size = 2, t.line = 2, t.tmem = 256 * i, t.lrs = 7, t.lrt = 7, t.mask_s = 3, t.mask_t = 3;
        }
        const CombineMode modulate = combine_mode(1, 15, 4, 7, 1, 7, 4, 7, 1, 15, 4, 7, 1, 7, 4, 7);
        krvl::rdp::State& rdp = context.rdp;
        rdp.tmem = tmem;
        rdp.othermode_h = mode::cycle_1 | mode::bilerp | mode::persp;
        rdp.othermode_l = mode::z_cmp | mode::z_upd | mode::force_blend | mode::blend(0, 0, 0, 1, 0);
        rdp.combine_w0 = modulate.w0, rdp.combine_w1 = modulate.w1, rdp.combine_set = true;
        rdp.prim_color = 0x80C040A0, rdp.env_color = 0x2060E0C0, rdp.blend_color = 0x40404040;
        rdp.fog_color = 0xC0804060, rdp.prim_lod_frac = 0x60;
        context.tiles = tiles;
        context.texel_cache = &texel_cache;
        context.colour = {nullptr, WIDTH, HEIGHT, 1.0f, 1.0f};
        context.depth = context.colour;
        context.image_width = WIDTH, context.image_height = HEIGHT;
        context.geometry_mode = G_ZBUFFER | G_SHADE | G_SHADING_SMOOTH;
        context.prim_depth = 0x1234;
    }

    // The triangle drawn into buffers laid afresh (a colour pattern, and a
    // depth ramp across the triangle's depths).
    std::vector<u16> draw() {
        colour.resize(std::size_t(WIDTH) * HEIGHT), depth.resize(colour.size());
        for (std::size_t i = 0; i < colour.size(); ++i) {
            colour[i] = static_cast<u16>(i * 2654435761u >> 7);
            depth[i] = static_cast<u16>(0x3000 + (i % WIDTH) * 180);
        }
        context.colour.pixels = colour.data();
        if (context.depth.width) context.depth.pixels = depth.data();
        Vertex3D a, b, c;
        a.screen_x = 3.3f, a.screen_y = 4.6f, a.screen_z = 200.0f, a.clip_w = 1.0f;
        b.screen_x = 93.1f, b.screen_y = 15.2f, b.screen_z = 900.0f, b.clip_w = 2.5f, b.s = 45.0f, b.t = 3.0f;
        c.screen_x = 37.8f, c.screen_y = 81.4f, c.screen_z = 1400.0f, c.clip_w = 0.7f, c.s = -6.0f, c.t = 41.0f;
        a.r = 250, a.g = 30, a.b = 90, a.a = 255, b.r = 20, b.g = 240, b.b = 140, b.a = 60;
        c.r = 120, c.g = 70, c.b = 230, c.a = 170;
        raster.triangle(context, a, b, c);
        std::vector<u16> image = colour;
        image.insert(image.end(), depth.begin(), depth.end());
        return image;
    }
};

// A one-cycle combiner mode A x C (colour) and AA x AC (alpha), the same in
// both cycles.
void combine(krvl::rdp::State& rdp, u32 a, u32 c, u32 aa, u32 ac) {
    const CombineMode m = combine_mode(a, 15, c, 7, aa, 7, ac, 7, a, 15, c, 7, aa, 7, ac, 7);
    rdp.combine_w0 = m.w0, rdp.combine_w1 = m.w1;
}

// A raster keeps what it prepared for one primitive (the combiner, the
// blender and the like) for the next in the same mode. A primitive that
// differs from the one before in a single field draws exactly what a fresh
// raster draws: every field is part of what decides whether the kept
// preparation still holds. Each row changes one field, in a set-up where
// that field changes the pixels.
TEST(SoftwareRaster, KeptPreparationFollowsEveryModeField) {
    using Change = void (*)(ModeScene&);
    const struct Row {
        const char* field;
        Change setup;   // applied before both draws
        Change change;  // applied before the second
    } rows[] = {
        {"blender selectors", nullptr,
         [](ModeScene& m) { m.context.rdp.othermode_l ^= mode::blend(0, 0, 0, 1, 0) ^ mode::blend(0, 0, 2, 1, 0); }},
        {"force blend", nullptr, [](ModeScene& m) { m.context.rdp.othermode_l &= ~mode::force_blend; }},
        {"alpha compare", nullptr,
         [](ModeScene& m) { m.context.rdp.othermode_l |= mode::alpha_compare_threshold; }},
        {"coverage times alpha", nullptr, [](ModeScene& m) { m.context.rdp.othermode_l |= mode::cvg_x_alpha; }},
        {"alpha coverage select", nullptr,
         [](ModeScene& m) { m.context.rdp.othermode_l |= mode::alpha_cvg_sel; }},
        {"blend colour", [](ModeScene& m) { m.context.rdp.othermode_l |= mode::alpha_compare_threshold; },
         [](ModeScene& m) { m.context.rdp.blend_color = 0x404040C0; }},
        {"fog colour",
         [](ModeScene& m) {
             m.context.rdp.othermode_l ^= mode::blend(0, 0, 0, 1, 0) ^ mode::blend(0, 0, 1, 1, 0);
         },
         [](ModeScene& m) { m.context.rdp.fog_color = 0xC08040E0; }},
        {"two cycles", nullptr, [](ModeScene& m) { m.context.rdp.othermode_h ^= mode::cycle_1 ^ mode::cycle_2; }},
        {"combiner mode", nullptr, [](ModeScene& m) { combine(m.context.rdp, 1, 31, 1, 7); }},
        {"combiner set", nullptr, [](ModeScene& m) { m.context.rdp.combine_set = false; }},
        {"primitive colour", [](ModeScene& m) { combine(m.context.rdp, 1, 3, 1, 3); },
         [](ModeScene& m) { m.context.rdp.prim_color = 0x30F09050; }},
        {"environment colour", [](ModeScene& m) { combine(m.context.rdp, 1, 5, 1, 5); },
         [](ModeScene& m) { m.context.rdp.env_color = 0x30F09050; }},
        {"primitive LOD fraction", [](ModeScene& m) { combine(m.context.rdp, 1, 14, 1, 4); },
         [](ModeScene& m) { m.context.rdp.prim_lod_frac = 0xD0; }},
        {"bilinear filter", nullptr, [](ModeScene& m) { m.context.rdp.othermode_h &= ~mode::bilerp; }},
        {"perspective", nullptr, [](ModeScene& m) { m.context.rdp.othermode_h &= ~mode::persp; }},
        {"depth compare", nullptr, [](ModeScene& m) { m.context.rdp.othermode_l &= ~mode::z_cmp; }},
        {"depth update", nullptr, [](ModeScene& m) { m.context.rdp.othermode_l &= ~mode::z_upd; }},
        {"primitive depth source", nullptr, [](ModeScene& m) { m.context.rdp.othermode_l |= mode::zsrc_prim; }},
        {"primitive depth", [](ModeScene& m) { m.context.rdp.othermode_l |= mode::zsrc_prim; },
         [](ModeScene& m) { m.context.prim_depth = 0x2345; }},
        {"depth image", nullptr, [](ModeScene& m) { m.context.depth = {}; }},
        {"target scale", nullptr,
         [](ModeScene& m) {
             for (RenderTarget* target : {&m.context.colour, &m.context.depth})
                 target->scale_x = target->scale_y = 2.0f;
         }},
        {"shade-only combiner", nullptr, [](ModeScene& m) { combine(m.context.rdp, 15, 31, 7, 7); }},
        {"texture off", nullptr, [](ModeScene& m) { m.context.texture_on = false; }},
        {"texture tile", nullptr, [](ModeScene& m) { m.context.texture_tile = 3; }},
        {"tile mask", nullptr, [](ModeScene& m) { m.tiles[0].mask_s = 2; }},
        {"tile clamp", nullptr, [](ModeScene& m) { m.tiles[0].clamp_t = 1; }},
        {"tile mirror", nullptr, [](ModeScene& m) { m.tiles[0].mirror_s = 1; }},
        {"tile shift", nullptr, [](ModeScene& m) { m.tiles[0].shift_s = 15; }},
        {"tile origin", nullptr, [](ModeScene& m) { m.tiles[0].uls = 3, m.tiles[0].lrs = 10; }},
        {"tile origin fraction", nullptr, [](ModeScene& m) { m.tiles[0].ult_frac = 2; }},
        {"tile address", nullptr, [](ModeScene& m) { m.tiles[0].tmem += 8; }},
        {"tile row stride", nullptr, [](ModeScene& m) { m.tiles[0].line = 3; }},
        {"tile format", nullptr, [](ModeScene& m) { m.tiles[0].format = 3; }},
        {"texels reloaded",  nullptr,
         [](ModeScene& m) {
             for (u32 i = 0; i < 128; ++i) m.tmem[i] ^= 0x5A;
             ++m.texel_cache.generation;
         }},
        {"palette address",
         [](ModeScene& m) {
             m.tiles[0].format = 2, m.tiles[0].size = 1;  // 8-bit colour-indexed
             m.context.rdp.othermode_h |= 2u << 14;       // RGBA16 palette
         },
         [](ModeScene& m) { m.context.rdp.tlut_base = 2048 + 512; }},
        {"second texture tile",
         [](ModeScene& m) {
             m.context.rdp.othermode_h ^= mode::cycle_1 ^ mode::cycle_2;
             const CombineMode two = combine_mode(1, 2, 4, 2, 1, 7, 4, 2, 0, 15, 4, 7, 0, 7, 4, 7);
             m.context.rdp.combine_w0 = two.w0, m.context.rdp.combine_w1 = two.w1;
         },
         [](ModeScene& m) { m.tiles[1].tmem = 3000; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        ModeScene before, kept, fresh;
        for (ModeScene* scene : {&before, &kept, &fresh})
            if (row.setup) row.setup(*scene);
        const std::vector<u16> unchanged = before.draw();
        kept.draw();  // prepares the first mode
        row.change(kept), row.change(fresh);
        const std::vector<u16> expected = fresh.draw();
        EXPECT_NE(expected, unchanged) << "the field changes no pixel";
        const std::vector<u16> drawn = kept.draw();
        const auto mismatch = std::mismatch(drawn.begin(), drawn.end(), expected.begin());
        EXPECT_EQ(mismatch.first, drawn.end()) << "first differing value at " << (mismatch.first - drawn.begin());
    }
}

// A raster keeps a triangle's samplers, decoded tables attached, for the
// next triangle of the same tiles. Primitives drawn in between that decode
// other tiles take the texel cache's entries, the kept table's among them
// (one, or more than the cache holds), or reuse it as it is (none): the next
// triangle draws what sampling TMEM directly draws.
TEST(SoftwareRaster, KeptTexelTablesFollowOtherPrimitivesDecoding) {
    const std::vector<std::vector<u32>> between = {{}, {2}, {2, 3, 4, 5}, {2, 3, 4, 5, 6, 7, 1}};
    for (const std::vector<u32>& tiles : between) {
        SCOPED_TRACE(testing::Message() << tiles.size() << " rectangles between");
        ModeScene cached, direct;
        direct.context.texel_cache = nullptr;
        cached.draw();  // tile 0's table, kept
        for (const u32 tile : tiles)
            cached.raster.texture_rectangle(cached.context, 100, 100, 108, 108, tile, 0.0f, 0.0f, 1.0f, 1.0f, false);
        const std::vector<u16> expected = direct.draw(), drawn = cached.draw();
        const auto mismatch = std::mismatch(drawn.begin(), drawn.end(), expected.begin());
        EXPECT_EQ(mismatch.first, drawn.end()) << "first differing value at " << (mismatch.first - drawn.begin());
    }
}

// A two-texture triangle whose first tile's decoded table is the oldest in
// the texel cache: decoding the second tile (larger, so its table needs more
// room) must not take the place of the first tile's table while the triangle
// samples it. The triangle draws what sampling TMEM directly draws.
TEST(SoftwareRaster, SecondTextureLeavesTheFirstTexturesTable) {
    ModeScene cached, direct;
    direct.context.texel_cache = nullptr;
    for (ModeScene* scene : {&cached, &direct}) {
        krvl::rdp::Tile& second = scene->tiles[1];
        second.line = 4, second.lrs = 15, second.lrt = 15, second.mask_s = 4, second.mask_t = 4;
    }
    // Tile 0's table first (the oldest), then three more fill the cache.
    for (const u32 tile : {0u, 2u, 3u, 4u}) {
        cached.context.texture_tile = tile;
        cached.draw();
    }
    for (ModeScene* scene : {&cached, &direct}) {
        krvl::rdp::State& rdp = scene->context.rdp;
        rdp.othermode_h ^= mode::cycle_1 ^ mode::cycle_2;
        const CombineMode two = combine_mode(1, 2, 4, 2, 1, 7, 4, 2, 0, 15, 4, 7, 0, 7, 4, 7);
        rdp.combine_w0 = two.w0, rdp.combine_w1 = two.w1;
        scene->context.texture_tile = 0;
    }
    const std::vector<u16> expected = direct.draw(), drawn = cached.draw();
    const auto mismatch = std::mismatch(drawn.begin(), drawn.end(), expected.begin());
    EXPECT_EQ(mismatch.first, drawn.end()) << "first differing value at " << (mismatch.first - drawn.begin());
}

} // namespace
