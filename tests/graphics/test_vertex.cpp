// Vertex pipeline: fixed-point matrices, stacks, transform, lighting, texgen.
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <tuple>
#include <vector>

#include "channel_rounding.hpp"
#include "gfx_fixture.hpp"

using namespace gfxtest;

// from_n64_fixed joins each signed integer halfword with its unsigned fraction halfword as ip + fp
// / 65536. A negative value therefore keeps a positive fraction: -2 + 0x8000/65536 = -1.5, and 0 +
// 1/65536 is the smallest step.
TEST(Matrix, FixedPointLayoutAndProduct) {
    std::int16_t ip[16] = {};
    std::uint16_t fp[16] = {};
    ip[0] = -2, fp[0] = 0x8000;  // -1.5
    ip[5] = 3, fp[5] = 0x4000;   // 3.25
    ip[12] = 0, fp[12] = 1;      // 1/65536
    Matrix4x4 m;
    m.from_n64_fixed(ip, fp);
    EXPECT_EQ(m.m[0], -1.5f);
    EXPECT_EQ(m.m[5], 3.25f);
    EXPECT_EQ(m.m[12], 1.0f / 65536);
    // An element whose two halves are both zero comes out as exactly 0.
    EXPECT_EQ(m.m[1], 0.0f);

    // A x B applies A first: scale by 2 then translate by (10, 0, 0).
    Matrix4x4 s, t;
    s.identity();
    s.m[0] = s.m[5] = s.m[10] = 2;
    t.identity();
    t.m[12] = 10;
    float x, y, z, w;
    (s * t).transform(1, 1, 1, x, y, z, w);
    EXPECT_EQ(x, 12.0f);
    EXPECT_EQ(y, 2.0f);
    EXPECT_EQ(w, 1.0f);
    (t * s).transform(1, 1, 1, x, y, z, w);
    EXPECT_EQ(x, 22.0f);
}

// The matrix commands read 64-byte matrices from RAM at MTX and MTX + 64. Without MTX_LOAD the
// matrix is multiplied on; without MTX_NOPUSH the old top is pushed first.
TEST_F(GfxTest, MatrixStacksPushLoadMultiplyPop) {
    const float scale2[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    const float move[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    ram->matrix(MTX, scale2);
    ram->matrix(MTX + 64, move);
    DisplayList d = list();
    d.mtx(MTX, DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);  // modelview = S
    d.mtx(MTX + 64, 0);                                            // push S; modelview = T x S
    d.end();
    run(d);
    EXPECT_EQ(gi->modelview_depth, 1u);
    // T x S applies the move (5, 6, 7) before the scale by 2, so the x translation becomes 5 x 2 =
    // 10.
    EXPECT_EQ(gi->modelview.m[12], 10.0f);  // translation scaled
    EXPECT_EQ(gi->modelview.m[0], 2.0f);
    // mvp already carries the new modelview's translation, so the multiply also recomputed mvp.
    EXPECT_EQ(gi->mvp.m[12], 10.0f);

    DisplayList e = list(DL2);
    // Popping restores the pushed S: the translation is gone and the scale is kept.
    e.pop_mtx(0).end();  // pops one
    gi->process_display_list(DL2, 0, 0);
    EXPECT_EQ(gi->modelview_depth, 0u);
    EXPECT_EQ(gi->modelview.m[12], 0.0f);
    EXPECT_EQ(gi->modelview.m[0], 2.0f);

    // Pop on an empty stack leaves modelview and recomputes mvp.
    gi->mvp.identity();
    // This re-runs the same pop-one list, now with the stack empty.
    gi->process_display_list(DL2, 0, 0);
    EXPECT_EQ(gi->modelview.m[0], 2.0f);
    EXPECT_EQ(gi->mvp.m[0], 2.0f);

    // A count larger than the stack empties it; modelview is the last popped.
    gi->reset();
    DisplayList f = list(DL2 + 0x100);
    // Load T without a push (depth 0), then make two loads of S that each push. The stack then
    // holds T and S, at depth 2.
    f.mtx(MTX + 64, DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);
    f.mtx(MTX, DisplayList::MTX_LOAD).mtx(MTX, DisplayList::MTX_LOAD).pop_mtx(5).end();
    gi->process_display_list(DL2 + 0x100, 0, 0);
    EXPECT_EQ(gi->modelview_depth, 0u);
    // Popping five takes S and then T. The stack ends empty and the modelview is T, whose x
    // translation is 5.
    EXPECT_EQ(gi->modelview.m[12], 5.0f);

    // Projection: multiply onto it; pushes beyond 4 are dropped.
    gi->reset();
    DisplayList g = list(DL2 + 0x200);
    // Each of the six commands multiplies the projection by S and pushes. Pushes past depth 4 are
    // dropped but the multiplies are not, so m[0] is 2^6 = 64.
    for (int i = 0; i < 6; ++i) g.mtx(MTX, DisplayList::MTX_PROJECTION);
    g.end();
    gi->process_display_list(DL2 + 0x200, 0, 0);
    EXPECT_EQ(gi->projection_depth, 4u);
    EXPECT_EQ(gi->projection.m[0], 64.0f);
    EXPECT_EQ(gi->mvp.m[0], 64.0f);

    // 32 modelview pushes at most; a matrix passing the end of RDRAM is ignored.
    gi->reset();
    DisplayList h = list(DL2 + 0x300);
    // Forty pushes multiply S on forty times, so m[0] reaches 2^40 while the depth stops at 32.
    for (int i = 0; i < 40; ++i) h.mtx(MTX, 0);
    // If this load applied, m[0] would be 2 rather than 2^40.
    h.mtx(0x7FFFE0, DisplayList::MTX_LOAD).end();
    gi->process_display_list(DL2 + 0x300, 0, 0);
    EXPECT_EQ(gi->modelview_depth, 32u);
    EXPECT_EQ(gi->modelview.m[0], std::ldexp(1.0f, 40));
}

// A vertex is clipped when its clip w is at or below 0.0001. At w = 0.0001 it is clipped and keeps
// the stale screen_x 77. At w = 0.00011 it passes, and screen_x is recomputed to the viewport's x
// centre, 160, because x is 0.
TEST_F(GfxTest, TransformClipFlagsAndStaleScreen) {
    Vertex3D v;
    v.screen_x = 77, v.screen_y = 88;
    gi->mvp.identity();
    gi->mvp.m[15] = 0.0001f;
    gi->transform_vertex(v);
    EXPECT_EQ(v.clipped, 1);
    EXPECT_EQ(v.screen_x, 77.0f);
    gi->mvp.m[15] = 0.00011f;
    gi->transform_vertex(v);
    EXPECT_EQ(v.clipped, 0);
    EXPECT_FLOAT_EQ(v.screen_x, 160.0f);

    // Default viewport: clip (0.5, 0.5, z) -> screen (240, 60); z on the far plane is not clipped.
    gi->mvp.identity();
    v.x = 0.5f, v.y = 0.5f, v.z = 1.0f;
    gi->transform_vertex(v);
    // Screen x is x/w times scale/4 plus translate/4. Here 0.5 x 160 + 160 = 240, so the default
    // viewport has 160 for both quarters in x.
    EXPECT_EQ(v.screen_x, 240.0f);
    // y is negated before scaling (see the formula in the next test), so a positive clip y lands
    // above the centre.
    EXPECT_EQ(v.screen_y, 60.0f);
    // z uses the viewport's z scale and translate whole, not in quarters: 1 x scale + translate =
    // 1022.
    EXPECT_EQ(v.screen_z, 1022.0f);
    EXPECT_EQ(v.clipped, 0);
    v.z = 1.5f;
    gi->transform_vertex(v);
    // With w = 1, z = 1.5 lies past the far plane and sets the clip flag.
    EXPECT_EQ(v.clipped, 1);
}

// Clip and screen coordinates are the sums and products in the written
// order, bit for bit (no reassociation, no fused multiply-add), for random
// matrices, viewports and points of every magnitude and sign.
TEST_F(GfxTest, TransformIsBitExactInTheWrittenOrder) {
    // A fixed seed makes every run produce the same 2000 rounds, so a failing round number can be
    // replayed.
    std::mt19937 rng(4101);
    auto value = [&] {
        const float mantissa = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        // Magnitudes run from 2^-20 up to just under 2^19, with either sign.
        return std::ldexp(mantissa, static_cast<int>(rng() % 40) - 20);
    };
    for (int round = 0; round < 2000; ++round) {
        for (float& m : gi->mvp.m) m = value();
        for (int k = 0; k < 3; ++k) {
            // Casting a random 32-bit word to int16 wraps it, giving any scale or translate,
            // negatives included.
            gi->viewport.scale[k] = static_cast<std::int16_t>(rng());
            gi->viewport.translate[k] = static_cast<std::int16_t>(rng());
        }
        Vertex3D v;
        v.x = value(), v.y = value(), v.z = value();
        const float* m = gi->mvp.m;
        const float x = v.x, y = v.y, z = v.z;
        // This is the row-vector product summed left to right, the order the vertex code is held
        // to bit for bit.
        const float clip[4] = {x * m[0] + y * m[4] + z * m[8] + m[12], x * m[1] + y * m[5] + z * m[9] + m[13],
                               x * m[2] + y * m[6] + z * m[10] + m[14], x * m[3] + y * m[7] + z * m[11] + m[15]};
        gi->transform_vertex(v);
        const float got[4] = {v.clip_x, v.clip_y, v.clip_z, v.clip_w};
        // memcmp compares bit patterns, so a signed zero or a last-bit difference from a fused or
        // reordered sum fails the round.
        ASSERT_EQ(0, std::memcmp(clip, got, sizeof clip)) << "round " << round;
        // Only vertices clipped for a tiny or negative w keep stale screen coordinates, so only
        // those are skipped. Vertices clipped by x, y or z are still checked.
        if (v.clipped && clip[3] <= 0.0001f) continue;
        const auto& vp = gi->viewport;
        // One reciprocal is multiplied in rather than dividing per axis; the two round
        // differently.
        const float inv = 1.0f / clip[3];
        // x and y take the viewport's scale and translate in quarters, while z takes them whole. y
        // is negated after the divide.
        const float screen[3] = {clip[0] * inv * (vp.scale[0] / 4.0f) + vp.translate[0] / 4.0f,
                                 -(clip[1] * inv) * (vp.scale[1] / 4.0f) + vp.translate[1] / 4.0f,
                                 clip[2] * inv * vp.scale[2] + vp.translate[2]};
        const float got_screen[3] = {v.screen_x, v.screen_y, v.screen_z};
        ASSERT_EQ(0, std::memcmp(screen, got_screen, sizeof screen)) << "round " << round;
    }
}

// The ambient colour is the entry just after the directional lights, lights[num_lights]. With no
// lights it is lights[0] (200); with one it is lights[1] (10).
TEST_F(GfxTest, DirectionalLighting) {
    struct Case {
        const char* name;
        u32 lights;
        std::int8_t dx, dy, dz;
        u8 r;
    } cases[] = {
        {"ambient only with no lights", 0, 0, 0, 127, 200},
        {"facing light adds its colour", 1, 0, 0, 127, 210},
        {"light from behind adds nothing", 1, 0, 0, -127, 10},
        {"45 degrees", 1, 0, 127, 127, 10 + 141},
        {"degenerate direction", 1, 0, 0, 0, 10},
    };
    // Each case starts from reset. In the 45 degree case, d = (0, 127, 127) against the normal (0,
    // 0, 127) gives a cosine of 1/sqrt(2). Red then gets 200 x 0.7071 = 141.4, rounded to 141, on
    // top of the ambient 10. The zero direction adds nothing instead of dividing by zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gi->reset();
        gi->geometry_mode = G_LIGHTING;
        gi->num_lights = c.lights;
        gi->lights[0] = {200, 100, 50, float(c.dx), float(c.dy), float(c.dz)};
        gi->lights[1] = {10, 20, 30, 0, 0, 0};
        Vertex3D v;
        v.a = 77;
        // The normal arrives as signed bytes, with 127 standing for 1 (the bit-exact test divides
        // by 127).
        gi->light_and_texgen_vertex(v, 0, 0, 127);
        EXPECT_EQ(v.r, c.r);
        // Lighting writes only r, g and b; the vertex alpha is kept.
        EXPECT_EQ(v.a, 77);
    }
    // The modelview turns light directions: a 90 degree turn about x.
    gi->reset();
    gi->geometry_mode = G_LIGHTING;
    gi->num_lights = 1;
    gi->lights[0] = {100, 100, 100, 0, 127, 0};
    // The direction is turned by the modelview's upper 3x3 as d'_i = m[4i] dx + m[4i+1] dy +
    // m[4i+2] dz. So (0, 127, 0) gives d'_z = m[9] x 127 = -127.
    gi->modelview.m[5] = 0, gi->modelview.m[6] = 1, gi->modelview.m[9] = -1, gi->modelview.m[10] = 0;
    Vertex3D v;
    gi->light_and_texgen_vertex(v, 0, 0, -127);  // d' = (0, 0, -127)
    // The turned direction matches the normal (0, 0, -127) at cosine 1, so red gets all of 100.
    EXPECT_EQ(v.r, 100);

    // Channels round halves away from zero, on every target: a light of
    // colour 1, 2 and 3 at the cosine 0.49999997 (the largest float below
    // one half) adds 0.49999997, 0.99999994 and 1.4999999, which round to 0, 1
    // and 1. The turned direction is d' = (5.19615316, 0, 3), the normal
    // (0, 0, 1).
    gi->reset();
    gi->geometry_mode = G_LIGHTING;
    gi->num_lights = 1;
    gi->lights[0] = {1, 2, 3, 1, 0, 0};
    // For the direction (1, 0, 0), d' = (m[0], m[4], m[8]). 5.19615316 squares to a little above
    // 27, so |d'| is a little above 6 and 3 / |d'| falls just below one half.
    gi->modelview.m[0] = 5.19615316f, gi->modelview.m[8] = 3;
    Vertex3D half;
    gi->light_and_texgen_vertex(half, 0, 0, 127);
    EXPECT_EQ(half.r, 0);
    EXPECT_EQ(half.g, 1);
    EXPECT_EQ(half.b, 1);
}

// Lit colours and generated coordinates are the sums, quotients and square
// roots in the written order, bit for bit, for random modelviews, lights,
// look-at directions and normals (degenerate directions included).
TEST_F(GfxTest, LightingAndTexgenAreBitExactInTheWrittenOrder) {
    // The expected values are rebuilt here step by step, so any change to the order of operations
    // in the lighting or texgen code fails the bit comparison.
    std::mt19937 rng(4103);
    auto value = [&] {
        const float mantissa = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        // Modelview entries run from 2^-6 up to just under 2^5.
        return std::ldexp(mantissa, static_cast<int>(rng() % 12) - 6);
    };
    auto direction = [&](float& x, float& y, float& z) {
        // One direction in eight is all zero, to reach the degenerate path; the rest are random
        // signed bytes.
        const bool degenerate = rng() % 8 == 0;
        x = degenerate ? 0.0f : float(std::int8_t(rng())), y = degenerate ? 0.0f : float(std::int8_t(rng()));
        z = degenerate ? 0.0f : float(std::int8_t(rng()));
    };
    for (int round = 0; round < 2000; ++round) {
        gi->reset();
        for (float& m : gi->modelview.m) m = value();
        gi->geometry_mode = G_LIGHTING | G_TEXTURE_GEN | (round % 2 ? G_TEXTURE_GEN_LINEAR : 0);
        // From zero to eight lights: one more than the seven the lighting uses.
        gi->num_lights = rng() % 9;
        for (auto& light : gi->lights) {
            light.r = u8(rng()), light.g = u8(rng()), light.b = u8(rng());
            direction(light.dir_x, light.dir_y, light.dir_z);
        }
        direction(gi->lookat_x[0], gi->lookat_x[1], gi->lookat_x[2]);
        direction(gi->lookat_y[0], gi->lookat_y[1], gi->lookat_y[2]);
        gi->texture_scale_s = rng() % 0x10001, gi->texture_scale_t = rng() % 0x10001;
        const std::int8_t normal[3] = {std::int8_t(rng()), std::int8_t(rng()), std::int8_t(rng())};

        const float* m = gi->modelview.m;
        // Normal bytes are scaled by 1/127, so 127 is exactly 1.
        const float n[3] = {normal[0] / 127.0f, normal[1] / 127.0f, normal[2] / 127.0f};
        auto cosine = [&](float dx, float dy, float dz, bool& ok) {
            const float d[3] = {m[0] * dx + m[1] * dy + m[2] * dz, m[4] * dx + m[5] * dy + m[6] * dz,
                                m[8] * dx + m[9] * dy + m[10] * dz};
            const float len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            // A squared length under 1e-12 counts as degenerate. Such lights are skipped, and
            // texgen takes a cosine of 0.
            ok = len2 >= 1e-12f;
            if (!ok) return 0.0f;
            const float c = (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / std::sqrt(len2);
            // Rounding can push the cosine slightly past ±1; clamping keeps acos in its domain.
            return c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c);
        };
        // More than seven lights are treated as seven, and the ambient then comes from lights[7].
        const u32 count = gi->num_lights > 7 ? 7 : gi->num_lights;
        float acc[3] = {float(gi->lights[count].r), float(gi->lights[count].g), float(gi->lights[count].b)};
        for (u32 i = 0; i < count; ++i) {
            const auto& l = gi->lights[i];
            bool ok;
            const float c = cosine(l.dir_x, l.dir_y, l.dir_z, ok);
            // !(c > 0) also skips a NaN cosine, not only back-facing lights.
            if (!ok || !(c > 0.0f)) continue;
            acc[0] += l.r * c, acc[1] += l.g * c, acc[2] += l.b * c;
        }
        float coord[2];
        for (int k = 0; k < 2; ++k) {
            const float* dir = k == 0 ? gi->lookat_x : gi->lookat_y;
            bool ok;
            const float c = cosine(dir[0], dir[1], dir[2], ok);
            // Spherical mapping takes the cosine -1..1 linearly to 0..1024. Linear mapping takes
            // acos(-c), which runs 0..pi, times 325.9493, about 1024/pi. A zero cosine gives 512
            // in both.
            coord[k] = round % 2 ? std::acos(-c) * 325.9493f : (c + 1.0f) * 512.0f;
        }
        // Texture scales are 16.16 fractions: 0x10000 keeps the coordinate and 0x8000 halves it.
        // The product is taken before the divide.
        const float s = coord[0] * float(gi->texture_scale_s) / 65536.0f;
        const float t = coord[1] * float(gi->texture_scale_t) / 65536.0f;

        Vertex3D v;
        gi->light_and_texgen_vertex(v, normal[0], normal[1], normal[2]);
        const u8 colour[3] = {v.r, v.g, v.b};
        // Each channel is compared after rounding halves away from zero.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(colour[k], rounded_half_away(acc[k])) << "round " << round;
        ASSERT_EQ(0, std::memcmp(&s, &v.s, sizeof s)) << "round " << round;
        ASSERT_EQ(0, std::memcmp(&t, &v.t, sizeof t)) << "round " << round;
    }
}

// With the normal (127, 0, 0) and the look-at directions reset leaves, the s cosine is 1 and the t
// cosine is 0. Spherical gives 1024 and 512, halved by the 0x8000 scale to 512 and 256. Linear
// gives acos(-1) x 325.9493 ≈ 1024 and 512 at full scale.
TEST_F(GfxTest, TextureGeneration) {
    struct Case {
        const char* name;
        u32 mode;
        u32 scale;
        float s, t;
    } cases[] = {
        {"spherical", G_TEXTURE_GEN, 0x8000, 512.0f, 256.0f},
        {"linear", G_TEXTURE_GEN | G_TEXTURE_GEN_LINEAR, 0x10000, 1024.0f, 512.0f},
        {"zero scale gives zero", G_TEXTURE_GEN, 0, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gi->reset();
        gi->geometry_mode = c.mode;
        gi->texture_scale_s = c.scale, gi->texture_scale_t = c.scale;
        Vertex3D v;
        gi->light_and_texgen_vertex(v, 127, 0, 0);
        EXPECT_NEAR(v.s, c.s, 0.01f);
        // For any nonzero scale the two factors cancel to c.t; for a zero scale the expected t is
        // 0.
        EXPECT_NEAR(v.t, c.t * (c.scale ? 65536.0f / c.scale : 1.0f) * (c.scale / 65536.0f), 0.01f);
    }
    // Only the vertex since the last reset is counted.
    EXPECT_EQ(gi->texgen_vertices, 1u);
    // A degenerate look-at direction gives the middle coordinate in both mappings.
    for (u32 mode : {G_TEXTURE_GEN, G_TEXTURE_GEN | G_TEXTURE_GEN_LINEAR}) {
        gi->reset();
        gi->geometry_mode = mode;
        // With x zeroed, the look-at x direction is degenerate, so its cosine is taken as 0 and
        // both mappings give 512.
        gi->lookat_x[0] = 0;
        Vertex3D v;
        gi->light_and_texgen_vertex(v, 127, 0, 0);
        EXPECT_NEAR(v.s, 512.0f, 0.01f);
    }
}

// The light's direction (0, 0, 127) faces the normal (0, 0, 1), so red gets the full 255. The
// ambient set by light_color for slot 1 gives green 0x10, and alpha 9 comes from the vertex
// record.
TEST_F(GfxTest, LitVerticesThroughTheList) {
    ram->light(MISC, 255, 0, 0, 0, 0, 127);
    ram->vertex(VTX, 0, 0, 0, 0, 0, 0, 0, 127, 9);  // normal (0, 0, 1)
    DisplayList d = list();
    d.geometry_mode(0, G_LIGHTING).num_lights(1).light(0, MISC).light_color(1, 0x00100000);
    d.vtx(VTX, 1, 0).end();
    run(d);
    EXPECT_EQ(gi->vertices[0].r, 255);
    EXPECT_EQ(gi->vertices[0].g, 0x10);
    EXPECT_EQ(gi->vertices[0].a, 9);
    EXPECT_EQ(gi->lit_vertices, 1u);
    EXPECT_EQ(gi->light_loads, 1u);
}

// Vertex records are read as whole words from word-aligned addresses and
// halfword by halfword otherwise: both give the same fields, including
// negative coordinates and texture coordinates and every colour byte.
TEST_F(GfxTest, VerticesReadAlikeFromAlignedAndHalfwordAddresses) {
    struct Record {
        int x, y, z;
        float s, t;
        u8 r, g, b, a;
    };
    // The second record holds the int16 extremes, with s and t at -32768/32 and 32767/32.
    const Record records[] = {{1, -2, 3, 0.5f, -0.25f, 0x12, 0x34, 0x56, 0x78},
                              {-32768, 32767, -1, -1024.0f, 1023.96875f, 0xFF, 0x00, 0x80, 0x7F},
                              {0, 0, 0, 0.0f, 0.0f, 0, 0, 0, 0}};
    auto load = [&](u32 address) {
        for (u32 i = 0; i < std::size(records); ++i) {
            const Record& r = records[i];
            // Records lie 16 bytes apart.
            ram->vertex(address + 16 * i, r.x, r.y, r.z, r.s, r.t, r.r, r.g, r.b, r.a);
        }
        DisplayList d = list();
        d.texture(0, 0, 0, 0, true).vtx(address, std::size(records), 0).end();
        run(d);
        std::vector<Vertex3D> loaded(gi->vertices, gi->vertices + std::size(records));
        return loaded;
    };
    const std::vector<Vertex3D> aligned = load(VTX);
    // VTX + 0x102 is two bytes past a word boundary, so these copies go through the halfword
    // reads.
    const std::vector<Vertex3D> halfword = load(VTX + 0x102);
    for (u32 i = 0; i < std::size(records); ++i) {
        SCOPED_TRACE(i);
        const Vertex3D &w = aligned[i], &h = halfword[i];
        EXPECT_EQ(w.x, static_cast<float>(records[i].x));
        EXPECT_EQ(w.y, static_cast<float>(records[i].y));
        EXPECT_EQ(w.z, static_cast<float>(records[i].z));
        EXPECT_EQ(w.s, records[i].s);
        EXPECT_EQ(w.t, records[i].t);
        EXPECT_EQ(w.r, records[i].r);
        EXPECT_EQ(w.a, records[i].a);
        auto fields = [](const Vertex3D& v) {
            return std::make_tuple(v.x, v.y, v.z, v.s, v.t, v.r, v.g, v.b, v.a, v.clip_x, v.clip_y, v.clip_z,
                                   v.clip_w, v.screen_x, v.screen_y, v.screen_z, v.clipped);
        };
        // The whole tuple, clip and screen results included, must match between the two reads.
        EXPECT_EQ(fields(w), fields(h));
    }
}
