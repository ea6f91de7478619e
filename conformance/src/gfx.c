/* The conformance game's display lists. The scenes are static data; the
 * frame list built each field clears the buffers and calls the scene of the
 * current game mode. */
#include "game.h"
#include "krvl_conformance_layout.h"

/* Data blocks of the geometry microcodes (identified by their text). */
const char krvl_f3dex2_data[] __attribute__((aligned(16))) =
    "RSP Gfx ucode F3DEX2 fifo 2.08 Karvelo conformance build";
const u32 krvl_f3dex2_data_size = sizeof krvl_f3dex2_data;
const char krvl_l3dex2_data[] __attribute__((aligned(16))) =
    "RSP Gfx ucode L3DEX2 fifo 2.08 Karvelo conformance build";
#define F3DEX2_SIZE sizeof krvl_f3dex2_data
#define L3DEX2_SIZE sizeof krvl_l3dex2_data

/* Combiner modes (both cycles alike unless named otherwise). */
#define CC_TEXEL_SHADE_W0 KG_CC_W0(1, 15, 4, 7, 1, 7, 4, 7, 1, 15, 4, 7, 1, 7, 4, 7)
#define CC_TEXEL_SHADE_W1 KG_CC_W1(1, 15, 4, 7, 1, 7, 4, 7, 1, 15, 4, 7, 1, 7, 4, 7)
#define CC_SHADE_W0 KG_CC_W0(15, 15, 31, 4, 7, 7, 7, 4, 15, 15, 31, 4, 7, 7, 7, 4)
#define CC_SHADE_W1 KG_CC_W1(15, 15, 31, 4, 7, 7, 7, 4, 15, 15, 31, 4, 7, 7, 7, 4)
#define CC_TEXEL_W0 KG_CC_W0(15, 15, 31, 1, 7, 7, 7, 1, 15, 15, 31, 1, 7, 7, 7, 1)
#define CC_TEXEL_W1 KG_CC_W1(15, 15, 31, 1, 7, 7, 7, 1, 15, 15, 31, 1, 7, 7, 7, 1)
#define CC_PRIM_W0 KG_CC_W0(15, 15, 31, 3, 7, 7, 7, 3, 15, 15, 31, 3, 7, 7, 7, 3)
#define CC_PRIM_W1 KG_CC_W1(15, 15, 31, 3, 7, 7, 7, 3, 15, 15, 31, 3, 7, 7, 7, 3)
/* Two cycles: texel 0 times shade, then the second texture times that (in
 * the second cycle the first texel selector reads the second texture). */
#define CC_TWO_TEX_W0 KG_CC_W0(1, 15, 4, 7, 7, 7, 7, 4, 1, 15, 0, 7, 7, 7, 7, 0)
#define CC_TWO_TEX_W1 KG_CC_W1(1, 15, 4, 7, 7, 7, 7, 4, 1, 15, 0, 7, 7, 7, 7, 0)

#define BLEND_PASS (KG_BLEND(0, 0, 0, 0, 0) | KG_BLEND(1, 0, 0, 0, 0))

/* ---- Geometry data ---- */
static const KVp viewport_3d = {{640, 480, 511, 0}, {640, 480, 511, 0}};
/* 2D: x and y in pixels map 1:1 onto the screen with the 2D matrices. */
static const KVp viewport_2d = {{1024, 1024, 511, 0}, {640, 480, 511, 0}};

/* Perspective: 60 degrees vertical, 4:3, near 10, far 2000. */
static const KMtx projection_3d = KG_MATRIX(1.29903811, 0, 0, 0, 0, 1.73205081, 0, 0, 0, 0, -1.01005025, -1, 0,
                                            0, -20.10050251, 0);
/* The camera 40 units above the road. */
static const KMtx camera = KG_MATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -40, 0, 1);
/* The car: turned 30 degrees about the vertical axis, placed on the road. */
static const KMtx car_place = KG_MATRIX(0.8660254, 0, -0.5, 0, 0, 1, 0, 0, 0.5, 0, 0.8660254, 0, 20, 0, -140, 1);
/* Screen-space projection for the 2D parts (see viewport_2d). */
static const KMtx projection_2d = KG_MATRIX(1.0 / 256, 0, 0, 0, 0, -1.0 / 256, 0, 0, 0, 0, 1.0 / 256, 0, -0.625,
                                            0.46875, 0, 1);
static const KMtx identity = KG_MATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);

static const KLight sun = KG_LIGHT_REC(230, 220, 200, 40, 90, 60);

#define V(x, y, z, s, t, r, g, b, a) {x, y, z, 0, KG_ST(s), KG_ST(t), r, g, b, a}
#define N(v) ((u8)(s8)(v))

/* The road: a long textured strip, shaded darker into the distance. */
static const KVtx road_vtx[4] __attribute__((aligned(8))) = {
    V(-100, 0, -60, 0, 0, 255, 255, 255, 255),
    V(100, 0, -60, 64, 0, 255, 255, 255, 255),
    V(100, 0, -900, 64, 256, 96, 96, 96, 255),
    V(-100, 0, -900, 0, 256, 96, 96, 96, 255),
};

/* The car body: a lit box, normals in place of colours. */
#define CX 15
#define CY 20
#define CZ 25
static const KVtx car_vtx[24] __attribute__((aligned(8))) = {
    /* +z (rear, towards the camera) */
    V(-CX, 0, CZ, 0, 0, 0, 0, N(127), 255), V(CX, 0, CZ, 32, 0, 0, 0, N(127), 255),
    V(CX, CY, CZ, 32, 32, 0, 0, N(127), 255), V(-CX, CY, CZ, 0, 32, 0, 0, N(127), 255),
    /* -z (front) */
    V(CX, 0, -CZ, 0, 0, 0, 0, N(-127), 255), V(-CX, 0, -CZ, 32, 0, 0, 0, N(-127), 255),
    V(-CX, CY, -CZ, 32, 32, 0, 0, N(-127), 255), V(CX, CY, -CZ, 0, 32, 0, 0, N(-127), 255),
    /* +x */
    V(CX, 0, CZ, 0, 0, N(127), 0, 0, 255), V(CX, 0, -CZ, 32, 0, N(127), 0, 0, 255),
    V(CX, CY, -CZ, 32, 32, N(127), 0, 0, 255), V(CX, CY, CZ, 0, 32, N(127), 0, 0, 255),
    /* -x */
    V(-CX, 0, -CZ, 0, 0, N(-127), 0, 0, 255), V(-CX, 0, CZ, 32, 0, N(-127), 0, 0, 255),
    V(-CX, CY, CZ, 32, 32, N(-127), 0, 0, 255), V(-CX, CY, -CZ, 0, 32, N(-127), 0, 0, 255),
    /* top */
    V(-CX, CY, CZ, 0, 0, 0, N(127), 0, 255), V(CX, CY, CZ, 32, 0, 0, N(127), 0, 255),
    V(CX, CY, -CZ, 32, 32, 0, N(127), 0, 255), V(-CX, CY, -CZ, 0, 32, 0, N(127), 0, 255),
    /* bottom */
    V(-CX, 0, -CZ, 0, 0, 0, N(-127), 0, 255), V(CX, 0, -CZ, 32, 0, 0, N(-127), 0, 255),
    V(CX, 0, CZ, 32, 32, 0, N(-127), 0, 255), V(-CX, 0, CZ, 0, 32, 0, N(-127), 0, 255),
};

/* A chrome marker ball: texture coordinates generated from the normals. */
static const KVtx chrome_vtx[3] __attribute__((aligned(8))) = {
    V(-30, 30, -200, 0, 0, N(-90), N(90), N(0), 255),
    V(-10, 30, -200, 0, 0, N(90), N(90), N(0), 255),
    V(-20, 45, -200, 0, 0, N(0), N(127), N(0), 255),
};

/* 2D: the green quad (corners in pixels). */
static const KVtx quad_vtx[4] __attribute__((aligned(8))) = {
    V(KRVL_RACE_QUAD_X0, KRVL_RACE_QUAD_Y0, 0, 0, 0, 0, 255, 0, 255),
    V(KRVL_RACE_QUAD_X1, KRVL_RACE_QUAD_Y0, 0, 0, 0, 0, 255, 0, 255),
    V(KRVL_RACE_QUAD_X1, KRVL_RACE_QUAD_Y1, 0, 0, 0, 0, 255, 0, 255),
    V(KRVL_RACE_QUAD_X0, KRVL_RACE_QUAD_Y1, 0, 0, 0, 0, 255, 0, 255),
};

/* Lines: the horizon and a wide diagonal in the sky. */
static const KVtx line_vtx[4] __attribute__((aligned(8))) = {
    V(0, 120, 0, 0, 0, 255, 255, 255, 255),
    V(319, 120, 0, 0, 0, 255, 255, 255, 255),
    V(120, 30, 0, 0, 0, 255, 0, 255, 255),
    V(200, 90, 0, 0, 0, 255, 0, 255, 255),
};

/* Menu: a panel of two shaded triangles. */
static const KVtx menu_vtx[4] __attribute__((aligned(8))) = {
    V(60, 60, 0, 0, 0, 255, 0, 0, 255),
    V(260, 60, 0, 0, 0, 0, 255, 0, 255),
    V(260, 180, 0, 0, 0, 0, 0, 255, 255),
    V(60, 180, 0, 0, 0, 255, 255, 255, 255),
};

/* ---- Scenes ---- */
#define LOAD_CHECKER(tile, tmem) \
    KG_LOAD_TEXTURE_BLOCK(krvl_tex_checker, KG_IM_FMT_RGBA, KG_IM_SIZ_16b, 32, 32, tile, tmem, 5, 5, 0, 0)
#define LOAD_GRADIENT(tile, tmem) \
    KG_LOAD_TEXTURE_BLOCK(krvl_tex_gradient, KG_IM_FMT_I, KG_IM_SIZ_8b, 32, 32, tile, tmem, 5, 5, 0, 0)
#define SETUP_2D()                                                            \
    KG_VIEWPORT(&viewport_2d), KG_MTX(&projection_2d, KG_MTX_PROJECTION | KG_MTX_LOAD | KG_MTX_NOPUSH), \
        KG_MTX(&identity, KG_MTX_MODELVIEW | KG_MTX_LOAD | KG_MTX_NOPUSH)

const KGfx krvl_dl_race[] __attribute__((aligned(8))) = {
    /* Background and marker. */
    KG_PIPESYNC(),
    KG_OTHERMODE_H_ALL(KG_CYC_FILL),
    KG_OTHERMODE_L_ALL(0),
    KG_SCISSOR(0, 0, KRVL_FB_WIDTH, KRVL_FB_HEIGHT),
    KG_FILLCOLOR(KG_FILL16(KRVL_RACE_SKY)),
    KG_FILLRECT(0, 0, KRVL_FB_WIDTH, 120),
    KG_FILLCOLOR(KG_FILL16(KRVL_RACE_GROUND)),
    KG_FILLRECT(0, 120, KRVL_FB_WIDTH, KRVL_FB_HEIGHT),
    KG_FILLCOLOR(KG_FILL16(KRVL_RACE_MARK_COLOR)),
    KG_FILLRECT(KRVL_RACE_MARK_X0, KRVL_RACE_MARK_Y0, KRVL_RACE_MARK_X1, KRVL_RACE_MARK_Y1),
    KG_PIPESYNC(),

    /* Road: textured, shaded, perspective-correct, depth-tested, one cycle. */
    KG_VIEWPORT(&viewport_3d),
    KG_MTX(&projection_3d, KG_MTX_PROJECTION | KG_MTX_LOAD | KG_MTX_NOPUSH),
    KG_MTX(&camera, KG_MTX_MODELVIEW | KG_MTX_LOAD | KG_MTX_NOPUSH),
    KG_GEOMETRYMODE(0xFFFFFF, KG_ZBUFFER | KG_SHADE | KG_SHADING_SMOOTH | KG_CULL_BACK),
    KG_TEXTURE(0xFFFF, 0xFFFF, 0, 0, 1),
    LOAD_CHECKER(0, 0),
    LOAD_GRADIENT(1, 2048),
    KG_COMBINE(CC_TEXEL_SHADE_W0, CC_TEXEL_SHADE_W1),
    KG_OTHERMODE_H_ALL(KG_CYC_1CYCLE | KG_TP_PERSP | KG_TF_BILERP),
    KG_OTHERMODE_L_ALL(KG_Z_CMP | KG_Z_UPD),
    KG_VTX(road_vtx, 4, 0),
    KG_TRI2(0, 1, 2, 0, 2, 3),

    /* Car: lit, two textures in two cycles, placed with a pushed matrix. */
    KG_PIPESYNC(),
    KG_GEOMETRYMODE(0, KG_LIGHTING),
    KG_NUMLIGHTS(1),
    KG_LIGHT(0, &sun),
    KG_LIGHTCOLOR(1, 0x50505000),
    KG_COMBINE(CC_TWO_TEX_W0, CC_TWO_TEX_W1),
    KG_OTHERMODE_H_ALL(KG_CYC_2CYCLE | KG_TP_PERSP | KG_TF_BILERP),
    KG_OTHERMODE_L_ALL(KG_Z_CMP | KG_Z_UPD | BLEND_PASS),
    KG_MTX(&car_place, KG_MTX_MODELVIEW | KG_MTX_MUL | KG_MTX_PUSH),
    KG_VTX(car_vtx, 24, 0),
    KG_TRI2(0, 1, 2, 0, 2, 3),
    KG_TRI2(4, 5, 6, 4, 6, 7),
    KG_TRI2(8, 9, 10, 8, 10, 11),
    KG_TRI2(12, 13, 14, 12, 14, 15),
    KG_TRI2(16, 17, 18, 16, 18, 19),
    KG_TRI2(20, 21, 22, 20, 22, 23),
    KG_POPMTX(1),

    /* Chrome marker: generated texture coordinates, one cycle. */
    KG_PIPESYNC(),
    KG_GEOMETRYMODE(KG_CULL_BACK, KG_TEXTURE_GEN),
    KG_TEXTURE(0x07C0, 0x07C0, 0, 0, 1),
    KG_COMBINE(CC_TEXEL_SHADE_W0, CC_TEXEL_SHADE_W1),
    KG_OTHERMODE_H_ALL(KG_CYC_1CYCLE | KG_TP_PERSP | KG_TF_BILERP),
    KG_OTHERMODE_L_ALL(KG_Z_CMP | KG_Z_UPD),
    KG_VTX(chrome_vtx, 3, 0),
    KG_TRI1(0, 1, 2),
    KG_GEOMETRYMODE(KG_LIGHTING | KG_TEXTURE_GEN, 0),

    /* 2D: a flat green quad, no depth. */
    KG_PIPESYNC(),
    SETUP_2D(),
    KG_GEOMETRYMODE(0xFFFFFF, KG_SHADE),
    KG_TEXTURE(0, 0, 0, 0, 0),
    KG_COMBINE(CC_SHADE_W0, CC_SHADE_W1),
    KG_OTHERMODE_H_ALL(KG_CYC_1CYCLE),
    KG_OTHERMODE_L_ALL(0),
    KG_VTX(quad_vtx, 4, 0),
    KG_TRI2(0, 2, 1, 0, 3, 2),

    /* HUD: the checker texture copied 1:1, then the ramp scaled by two. */
    KG_PIPESYNC(),
    KG_OTHERMODE_H_ALL(KG_CYC_COPY),
    KG_OTHERMODE_L_ALL(0),
    KG_TEXRECT(KRVL_RACE_TEXRECT_X0, KRVL_RACE_TEXRECT_Y0, KRVL_RACE_TEXRECT_X0 + KRVL_RACE_TEXRECT_SIZE - 1,
               KRVL_RACE_TEXRECT_Y0 + KRVL_RACE_TEXRECT_SIZE - 1, 0, 0, 0, 4096, 1024),
    KG_PIPESYNC(),
    KG_OTHERMODE_H_ALL(KG_CYC_1CYCLE),
    KG_COMBINE(CC_TEXEL_W0, CC_TEXEL_W1),
    KG_TEXRECT(200, 8, 264, 24, 1, 0, 0, 512, 512),
    KG_ENDDL(),
};

/* The race's lines, drawn with the line microcode. A microcode load starts
 * the command processor afresh (its list stack included), so the frame list
 * itself switches microcodes around this call. */
const KGfx krvl_dl_race_lines[] __attribute__((aligned(8))) = {
    KG_PIPESYNC(),
    SETUP_2D(),
    KG_GEOMETRYMODE(0xFFFFFF, KG_SHADE),
    KG_COMBINE(CC_SHADE_W0, CC_SHADE_W1),
    KG_OTHERMODE_H_ALL(KG_CYC_1CYCLE),
    KG_OTHERMODE_L_ALL(0),
    KG_VTX(line_vtx, 4, 0),
    KG_LINE3D(0, 1, 0),
    KG_LINE3D(2, 3, 4),
    KG_ENDDL(),
};

/* Menus: a gradient backdrop, a shaded panel and a highlighted item. */
const KGfx krvl_dl_menu[] __attribute__((aligned(8))) = {
    KG_PIPESYNC(),
    KG_OTHERMODE_H_ALL(KG_CYC_FILL),
    KG_OTHERMODE_L_ALL(0),
    KG_SCISSOR(0, 0, KRVL_FB_WIDTH, KRVL_FB_HEIGHT),
    KG_FILLCOLOR(KG_FILL16(0x1085)),
    KG_FILLRECT(0, 0, KRVL_FB_WIDTH, KRVL_FB_HEIGHT),
    KG_PIPESYNC(),
    KG_TEXTURE(0xFFFF, 0xFFFF, 0, 0, 1),
    LOAD_GRADIENT(0, 0),
    KG_OTHERMODE_H_ALL(KG_CYC_1CYCLE | KG_TF_BILERP),
    KG_COMBINE(CC_TEXEL_W0, CC_TEXEL_W1),
    KG_TEXRECT(0, 0, KRVL_FB_WIDTH, 40, 0, 0, 0, 102, 1024),
    KG_PIPESYNC(),
    SETUP_2D(),
    KG_GEOMETRYMODE(0xFFFFFF, KG_SHADE | KG_SHADING_SMOOTH),
    KG_TEXTURE(0, 0, 0, 0, 0),
    KG_COMBINE(CC_SHADE_W0, CC_SHADE_W1),
    KG_OTHERMODE_H_ALL(KG_CYC_1CYCLE),
    KG_OTHERMODE_L_ALL(0),
    KG_VTX(menu_vtx, 4, 0),
    KG_TRI2(0, 2, 1, 0, 3, 2),
    KG_PIPESYNC(),
    KG_OTHERMODE_H_ALL(KG_CYC_FILL),
    KG_FILLCOLOR(KG_FILL16(KRVL_MENU_HIGHLIGHT_COLOR)),
    KG_FILLRECT(KRVL_MENU_HIGHLIGHT_X0, KRVL_MENU_HIGHLIGHT_Y0, KRVL_MENU_HIGHLIGHT_X1, KRVL_MENU_HIGHLIGHT_Y1),
    KG_ENDDL(),
};

/* Intro: the stage's colour comes from the primitive colour. */
const KGfx krvl_dl_intro[] __attribute__((aligned(8))) = {
    KG_PIPESYNC(),
    KG_OTHERMODE_H_ALL(KG_CYC_1CYCLE),
    KG_OTHERMODE_L_ALL(0),
    KG_SCISSOR(0, 0, KRVL_FB_WIDTH, KRVL_FB_HEIGHT),
    KG_TEXTURE(0xFFFF, 0xFFFF, 0, 0, 1),
    LOAD_CHECKER(0, 0),
    KG_COMBINE(CC_PRIM_W0, CC_PRIM_W1),
    KG_TEXRECT(0, 0, KRVL_FB_WIDTH, KRVL_FB_HEIGHT, 0, 0, 0, 1024, 1024),
    KG_COMBINE(CC_TEXEL_W0, CC_TEXEL_W1),
    KG_TEXRECT(128, 88, 192, 152, 0, 0, 0, 512, 512),
    KG_ENDDL(),
};

static const u32 intro_colours[4] = {KRVL_INTRO_COLOR_0, KRVL_INTRO_COLOR_1, KRVL_INTRO_COLOR_2, KRVL_INTRO_COLOR_3};

static KGfx* put(KGfx* p, KGfx g) {
    *p = g;
    return p + 1;
}

u32 gfx_build_frame(KGfx* out, const FrameInput* in, u32 framebuffer) {
    KGfx* p = out;
    const u32 mode = in->mode, stage = in->stage, buttons = in->buttons;
    {
        const KGfx g[] = {
            KG_SEGMENT(0, 0),
            KG_PIPESYNC(),
            KG_OTHERMODE_H_ALL(KG_CYC_FILL),
            KG_OTHERMODE_L_ALL(0),
            KG_SCISSOR(0, 0, KRVL_FB_WIDTH, KRVL_FB_HEIGHT),
            KG_SETCIMG(KG_IM_FMT_RGBA, KG_IM_SIZ_16b, KRVL_FB_WIDTH, KRVL_ZBUFFER),
            KG_FILLCOLOR(KG_FILL16(0xFFFC)),
            KG_FILLRECT(0, 0, KRVL_FB_WIDTH, KRVL_FB_HEIGHT),
            KG_PIPESYNC(),
            KG_SETZIMG(KRVL_ZBUFFER),
        };
        u32 i;
        for (i = 0; i < sizeof g / sizeof g[0]; i++) p = put(p, g[i]);
    }
    {
        const KGfx cimg = KG_SETCIMG(KG_IM_FMT_RGBA, KG_IM_SIZ_16b, KRVL_FB_WIDTH, 0);
        const KGfx prim = KG_PRIMCOLOR(0, 0, 0);
        const KGfx call = KG_DL(0);
        p->w0 = cimg.w0;
        p->w1 = framebuffer;
        p++;
        if (mode == 2) {
            /* The race, then the pad indicator: green A, red B, blue Z. */
            const u32 r = (buttons & CONT_B) ? 31 : 8, g = (buttons & CONT_A) ? 31 : 8,
                      b = (buttons & CONT_G) ? 31 : 8;
            const u32 c = (r << 11) | (g << 6) | (b << 1) | 1;
            const KGfx ind[] = {
                KG_PIPESYNC(),
                KG_OTHERMODE_H_ALL(KG_CYC_FILL),
                KG_OTHERMODE_L_ALL(0),
                KG_FILLRECT(KRVL_RACE_INPUT_X0, KRVL_RACE_INPUT_Y0, KRVL_RACE_INPUT_X1, KRVL_RACE_INPUT_Y1),
            };
            u32 i;
            p->w0 = call.w0;
            p->w1 = (u32)krvl_dl_race;
            p++;
            for (i = 0; i < 3; i++) p = put(p, ind[i]);
            p->w0 = KG_OP(0xF7);
            p->w1 = (c << 16) | c;
            p++;
            p = put(p, ind[3]);
            /* The stick: a white bar from the middle of the bottom edge. */
            {
                const s32 x = in->stick_x < -80 ? -80 : (in->stick_x > 80 ? 80 : in->stick_x);
                const u32 x0 = (u32)(160 + (x < 0 ? x : 0)), x1 = (u32)(160 + (x > 0 ? x : 0)) + 1;
                const KGfx bar[] = {
                    KG_FILLCOLOR(KG_FILL16(0xFFFF)),
                    KG_FILLRECT(0, KRVL_RACE_STICK_Y0, 0, KRVL_RACE_STICK_Y1),
                };
                p = put(p, bar[0]);
                p->w0 = bar[1].w0;
                p->w1 = bar[1].w1 | (x0 << 14);
                p->w0 = (p->w0 & ~(0x3FFu << 14)) | (x1 << 14);
                p++;
            }
            {
                const KGfx lines[] = {
                    KG_LOAD_UCODE(krvl_l3dex2_data, L3DEX2_SIZE),
                    KG_DL(krvl_dl_race_lines),
                    KG_LOAD_UCODE(krvl_f3dex2_data, F3DEX2_SIZE),
                };
                for (i = 0; i < 4; i++) p = put(p, lines[i]);
                p->w0 = lines[4].w0;
                p->w1 = lines[4].w1;
            }
        } else if (mode == 1) {
            p->w0 = call.w0;
            p->w1 = (u32)krvl_dl_menu;
        } else {
            p->w0 = prim.w0;
            p->w1 = intro_colours[stage & 3];
            p++;
            p->w0 = call.w0;
            p->w1 = (u32)krvl_dl_intro;
        }
        p++;
    }
    {
        const KGfx end[] = {KG_FULLSYNC(), KG_ENDDL()};
        p = put(p, end[0]);
        p = put(p, end[1]);
    }
    return (u32)(p - out);
}
