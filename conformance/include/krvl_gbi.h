/* Display-list command encodings of the conformance game (F3DEX2 geometry
 * commands, the L3DEX2 line command and the RDP commands), usable from C and
 * C++. Every KG_* command macro expands to a braced initializer of one
 * KGfx (two 32-bit words); the multi-command macros expand to several,
 * separated by commas, for use inside array initializers.
 *
 * Conventions: rectangle and scissor coordinates are whole pixels; texture
 * coordinates of texture rectangles are s10.5 and their steps s5.10 fixed
 * point; tile sizes are in quarter texels; addresses are passed as they go
 * into the command word (physical, segmented or KSEG0). */
#ifndef KRVL_GBI_H
#define KRVL_GBI_H

/* The opcode bytes and mode bits, shared with the renderer's own names. */
#include "../../graphics/include/graphics/gbi_opcodes.h"

#ifdef __cplusplus
#include <cstdint>
typedef std::uint32_t kg_u32;
#else
typedef unsigned int kg_u32;
#endif

typedef struct KGfx {
    kg_u32 w0;
    kg_u32 w1;
} KGfx;

#define KG_OP(op) ((kg_u32)(op) << 24)
#define KG_U16(v) ((kg_u32)(v) & 0xFFFFu)

/* ---- Geometry (RSP) commands ---- */
#define KG_VTX(addr, n, v0) \
    { KG_OP(KRVL_G_VTX) | ((kg_u32)(n) << 12) | ((((kg_u32)(v0) + (kg_u32)(n)) & 0x7Fu) << 1), (kg_u32)(addr) }
#define KG_MODIFY_VTX(where, vtx, value) \
    { KG_OP(KRVL_G_MODIFYVTX) | ((kg_u32)(where) << 16) | ((kg_u32)(vtx) * 2u), (kg_u32)(value) }
#define KG_TRI_WORD(a, b, c) \
    ((((kg_u32)(a) * 2u) << 16) | (((kg_u32)(b) * 2u) << 8) | ((kg_u32)(c) * 2u))
#define KG_TRI1(a, b, c) { KG_OP(KRVL_G_TRI1) | KG_TRI_WORD(a, b, c), 0u }
#define KG_TRI2(a, b, c, d, e, f) { KG_OP(KRVL_G_TRI2) | KG_TRI_WORD(a, b, c), KG_TRI_WORD(d, e, f) }
/* L3DEX2 line between vertices a and b; width in half pixels beyond 1. */
#define KG_LINE3D(a, b, width) \
    { KG_OP(KRVL_G_LINE3D) | (((kg_u32)(a) * 2u) << 16) | (((kg_u32)(b) * 2u) << 8) | ((kg_u32)(width) & 0xFFu), 0u }
#define KG_TEXTURE(scale_s, scale_t, level, tile, on)                                                     \
    { KG_OP(KRVL_G_TEXTURE) | (((kg_u32)(level) & 7u) << 11) | (((kg_u32)(tile) & 7u) << 8) | ((on) ? 2u : 0u), \
      ((kg_u32)(scale_s) << 16) | (kg_u32)(scale_t) }
#define KG_POPMTX(count) { KG_OP(KRVL_G_POPMTX) | 0x380002u, (kg_u32)(count) * 64u }
#define KG_GEOMETRYMODE(clear, set) { KG_OP(KRVL_G_GEOMETRYMODE) | (~(kg_u32)(clear) & 0xFFFFFFu), (kg_u32)(set) }
#define KG_MTX_NOPUSH 1u
#define KG_MTX_PUSH 0u
#define KG_MTX_LOAD 2u
#define KG_MTX_MUL 0u
#define KG_MTX_PROJECTION 4u
#define KG_MTX_MODELVIEW 0u
#define KG_MTX(addr, params) { KG_OP(KRVL_G_MTX) | 0x380000u | ((kg_u32)(params) & 0xFFu), (kg_u32)(addr) }
#define KG_MOVEWORD(index, offset, value) \
    { KG_OP(KRVL_G_MOVEWORD) | ((kg_u32)(index) << 16) | (kg_u32)(offset), (kg_u32)(value) }
#define KG_SEGMENT(seg, base) KG_MOVEWORD(KRVL_G_MW_SEGMENT, (seg) * 4, base)
#define KG_NUMLIGHTS(n) KG_MOVEWORD(KRVL_G_MW_NUMLIGHT, 0, (n) * 24)
#define KG_LIGHTCOLOR(light, rgba) KG_MOVEWORD(KRVL_G_MW_LIGHTCOL, (light) * 24, rgba)
#define KG_MOVEMEM(index, offset8, addr) \
    { KG_OP(KRVL_G_MOVEMEM) | ((kg_u32)(offset8) << 8) | (kg_u32)(index), (kg_u32)(addr) }
#define KG_VIEWPORT(addr) KG_MOVEMEM(KRVL_G_MV_VIEWPORT, 0, addr)
/* Light i (0-based); slots 0 and 1 hold the look-at directions. */
#define KG_LIGHT(i, addr) KG_MOVEMEM(KRVL_G_MV_LIGHT, ((i) + 2) * 3, addr)
#define KG_LOOKAT(axis, addr) KG_MOVEMEM(KRVL_G_MV_LIGHT, (axis) * 3, addr)
#define KG_RDPHALF1(word) { KG_OP(KRVL_G_RDPHALF_1), (kg_u32)(word) }
#define KG_RDPHALF2(word) { KG_OP(KRVL_G_RDPHALF_2), (kg_u32)(word) }
#define KG_LOAD_UCODE_CMD(size) { KG_OP(KRVL_G_LOAD_UCODE) | (((kg_u32)(size) - 1u) & 0xFFFFu), 0u }
/* Switches the geometry microcode to the one whose data block is at addr. */
#define KG_LOAD_UCODE(addr, size) KG_RDPHALF1(addr), KG_LOAD_UCODE_CMD(size)
#define KG_DL(addr) { KG_OP(KRVL_G_DL), (kg_u32)(addr) }
#define KG_BRANCH_DL(addr) { KG_OP(KRVL_G_DL) | 0x010000u, (kg_u32)(addr) }
#define KG_ENDDL() { KG_OP(KRVL_G_ENDDL), 0u }

/* Geometry mode bits. */
#define KG_ZBUFFER KRVL_G_ZBUFFER
#define KG_SHADE KRVL_G_SHADE
#define KG_CULL_FRONT KRVL_G_CULL_FRONT
#define KG_CULL_BACK KRVL_G_CULL_BACK
#define KG_LIGHTING KRVL_G_LIGHTING
#define KG_TEXTURE_GEN KRVL_G_TEXTURE_GEN
#define KG_TEXTURE_GEN_LINEAR KRVL_G_TEXTURE_GEN_LINEAR
#define KG_SHADING_SMOOTH KRVL_G_SHADING_SMOOTH

/* ---- RDP commands ---- */
#define KG_SETOTHERMODE_L(shift, len, data) \
    { KG_OP(KRVL_G_SETOTHERMODE_L) | ((32u - (kg_u32)(shift) - (kg_u32)(len)) << 8) | ((kg_u32)(len) - 1u), (kg_u32)(data) }
#define KG_SETOTHERMODE_H(shift, len, data) \
    { KG_OP(KRVL_G_SETOTHERMODE_H) | ((32u - (kg_u32)(shift) - (kg_u32)(len)) << 8) | ((kg_u32)(len) - 1u), (kg_u32)(data) }
#define KG_OTHERMODE_L_ALL(word) KG_SETOTHERMODE_L(0, 32, word)
#define KG_OTHERMODE_H_ALL(word) KG_SETOTHERMODE_H(0, 32, word)
/* Texture rectangle command word pair (the two half words follow it). */
#define KG_TEXRECT_CMD(ulx, uly, lrx, lry, tile, flip)                                                   \
    { KG_OP((flip) ? KRVL_G_TEXRECTFLIP : KRVL_G_TEXRECT) | (((kg_u32)(lrx) & 0x3FFu) << 14) | (((kg_u32)(lry) & 0x3FFu) << 2), \
      (((kg_u32)(tile) & 7u) << 24) | (((kg_u32)(ulx) & 0x3FFu) << 14) | (((kg_u32)(uly) & 0x3FFu) << 2) }
#define KG_PAIR16(hi, lo) ((KG_U16(hi) << 16) | KG_U16(lo))
/* A full texture rectangle: s, t in s10.5, dsdx, dtdy in s5.10. */
#define KG_TEXRECT(ulx, uly, lrx, lry, tile, s, t, dsdx, dtdy) \
    KG_TEXRECT_CMD(ulx, uly, lrx, lry, tile, 0), KG_RDPHALF1(KG_PAIR16(s, t)), KG_RDPHALF2(KG_PAIR16(dsdx, dtdy))
#define KG_TEXRECT_FLIP(ulx, uly, lrx, lry, tile, s, t, dsdx, dtdy) \
    KG_TEXRECT_CMD(ulx, uly, lrx, lry, tile, 1), KG_RDPHALF1(KG_PAIR16(s, t)), KG_RDPHALF2(KG_PAIR16(dsdx, dtdy))
#define KG_LOADSYNC() { KG_OP(KRVL_G_RDPLOADSYNC), 0u }
#define KG_PIPESYNC() { KG_OP(KRVL_G_RDPPIPESYNC), 0u }
#define KG_TILESYNC() { KG_OP(KRVL_G_RDPTILESYNC), 0u }
#define KG_FULLSYNC() { KG_OP(KRVL_G_RDPFULLSYNC), 0u }
#define KG_SCISSOR(ulx, uly, lrx, lry) \
    { KG_OP(KRVL_G_SETSCISSOR) | ((kg_u32)(ulx) << 14) | ((kg_u32)(uly) << 2), ((kg_u32)(lrx) << 14) | ((kg_u32)(lry) << 2) }
#define KG_PRIMDEPTH(z, dz) { KG_OP(KRVL_G_SETPRIMDEPTH), ((kg_u32)(z) << 16) | KG_U16(dz) }
#define KG_LOADTLUT(tile, count) \
    { KG_OP(KRVL_G_LOADTLUT), (((kg_u32)(tile) & 7u) << 24) | ((((kg_u32)(count) - 1u) & 0x3FFu) << 14) }
#define KG_SETTILESIZE(tile, uls4, ult4, lrs4, lrt4)                           \
    { KG_OP(KRVL_G_SETTILESIZE) | (((kg_u32)(uls4) & 0xFFFu) << 12) | ((kg_u32)(ult4) & 0xFFFu), \
      (((kg_u32)(tile) & 7u) << 24) | (((kg_u32)(lrs4) & 0xFFFu) << 12) | ((kg_u32)(lrt4) & 0xFFFu) }
#define KG_LOADBLOCK(tile, uls, ult, lrs, dxt)                                \
    { KG_OP(KRVL_G_LOADBLOCK) | (((kg_u32)(uls) & 0xFFFu) << 12) | ((kg_u32)(ult) & 0xFFFu), \
      (((kg_u32)(tile) & 7u) << 24) | (((kg_u32)(lrs) & 0xFFFu) << 12) | ((kg_u32)(dxt) & 0xFFFu) }
/* cms/cmt: bit 0 mirror, bit 1 clamp. tmem in bytes. */
#define KG_SETTILE(fmt, siz, line, tmem, tile, palette, cmt, mask_t, shift_t, cms, mask_s, shift_s)               \
    { KG_OP(KRVL_G_SETTILE) | (((kg_u32)(fmt) & 7u) << 21) | (((kg_u32)(siz) & 3u) << 19) | (((kg_u32)(line) & 0x1FFu) << 9) | \
          (((kg_u32)(tmem) / 8u) & 0x1FFu),                                                                        \
      (((kg_u32)(tile) & 7u) << 24) | (((kg_u32)(palette) & 15u) << 20) | (((kg_u32)(cmt) & 3u) << 18) |            \
          (((kg_u32)(mask_t) & 15u) << 14) | (((kg_u32)(shift_t) & 15u) << 10) | (((kg_u32)(cms) & 3u) << 8) |      \
          (((kg_u32)(mask_s) & 15u) << 4) | ((kg_u32)(shift_s) & 15u) }
#define KG_FILLRECT(ulx, uly, lrx, lry) \
    { KG_OP(KRVL_G_FILLRECT) | ((kg_u32)(lrx) << 14) | ((kg_u32)(lry) << 2), ((kg_u32)(ulx) << 14) | ((kg_u32)(uly) << 2) }
#define KG_FILLCOLOR(c) { KG_OP(KRVL_G_SETFILLCOLOR), (kg_u32)(c) }
/* A 16-bit fill colour repeated in both halves of the word. */
#define KG_FILL16(c) ((KG_U16(c) << 16) | KG_U16(c))
#define KG_FOGCOLOR(c) { KG_OP(KRVL_G_SETFOGCOLOR), (kg_u32)(c) }
#define KG_BLENDCOLOR(c) { KG_OP(KRVL_G_SETBLENDCOLOR), (kg_u32)(c) }
#define KG_PRIMCOLOR(c, min_level, lod_frac) \
    { KG_OP(KRVL_G_SETPRIMCOLOR) | (((kg_u32)(min_level) & 0x1Fu) << 8) | ((kg_u32)(lod_frac) & 0xFFu), (kg_u32)(c) }
#define KG_ENVCOLOR(c) { KG_OP(KRVL_G_SETENVCOLOR), (kg_u32)(c) }
#define KG_COMBINE(w0, w1) { KG_OP(KRVL_G_SETCOMBINE) | ((kg_u32)(w0) & 0xFFFFFFu), (kg_u32)(w1) }
#define KG_SETTIMG(fmt, siz, width, addr) \
    { KG_OP(KRVL_G_SETTIMG) | ((kg_u32)(fmt) << 21) | ((kg_u32)(siz) << 19) | (((kg_u32)(width) - 1u) & 0xFFFu), (kg_u32)(addr) }
#define KG_SETZIMG(addr) { KG_OP(KRVL_G_SETZIMG), (kg_u32)(addr) }
#define KG_SETCIMG(fmt, siz, width, addr) \
    { KG_OP(KRVL_G_SETCIMG) | ((kg_u32)(fmt) << 21) | ((kg_u32)(siz) << 19) | (((kg_u32)(width) - 1u) & 0xFFFu), (kg_u32)(addr) }

/* Combiner words from the sixteen selectors (cycle 0: a b c d of colour,
 * then of alpha; the same for cycle 1). */
#define KG_CC_W0(a0, b0, c0, d0, aa0, ab0, ac0, ad0, a1, b1, c1, d1, aa1, ab1, ac1, ad1)                        \
    ((((kg_u32)(a0) & 15u) << 20) | (((kg_u32)(c0) & 31u) << 15) | (((kg_u32)(aa0) & 7u) << 12) |               \
     (((kg_u32)(ac0) & 7u) << 9) | (((kg_u32)(a1) & 15u) << 5) | ((kg_u32)(c1) & 31u))
#define KG_CC_W1(a0, b0, c0, d0, aa0, ab0, ac0, ad0, a1, b1, c1, d1, aa1, ab1, ac1, ad1)                        \
    ((((kg_u32)(b0) & 15u) << 28) | (((kg_u32)(b1) & 15u) << 24) | (((kg_u32)(aa1) & 7u) << 21) |               \
     (((kg_u32)(ac1) & 7u) << 18) | (((kg_u32)(d0) & 7u) << 15) | (((kg_u32)(ab0) & 7u) << 12) |                \
     (((kg_u32)(ad0) & 7u) << 9) | (((kg_u32)(d1) & 7u) << 6) | (((kg_u32)(ab1) & 7u) << 3) | ((kg_u32)(ad1) & 7u))

/* Image formats and sizes. */
#define KG_IM_FMT_RGBA 0u
#define KG_IM_FMT_YUV 1u
#define KG_IM_FMT_CI 2u
#define KG_IM_FMT_IA 3u
#define KG_IM_FMT_I 4u
#define KG_IM_SIZ_4b 0u
#define KG_IM_SIZ_8b 1u
#define KG_IM_SIZ_16b 2u
#define KG_IM_SIZ_32b 3u

/* Other-mode fields (high word). */
#define KG_CYC_1CYCLE (0u << 20)
#define KG_CYC_2CYCLE (1u << 20)
#define KG_CYC_COPY (2u << 20)
#define KG_CYC_FILL (3u << 20)
#define KG_TP_PERSP (1u << 19)
#define KG_TD_DETAIL (1u << 17)
#define KG_TL_LOD (1u << 16)
#define KG_TD_SHARPEN (1u << 18)
#define KG_TF_BILERP (1u << 13)
#define KG_TF_AVERAGE (3u << 12)
/* Other-mode fields (low word). */
#define KG_ZS_PRIM (1u << 2)
#define KG_Z_CMP (1u << 4)
#define KG_Z_UPD (1u << 5)
#define KG_CVG_X_ALPHA (1u << 12)
#define KG_ALPHA_CVG_SEL (1u << 13)
#define KG_FORCE_BL (1u << 14)
#define KG_AC_THRESHOLD 1u
#define KG_AC_DITHER 3u
/* Blender selectors of cycle 0 (c = 0) or cycle 1 (c = 1). */
#define KG_BLEND(c, p, a, m, b)                                                                                  \
    ((c) == 0 ? (((kg_u32)(p) << 30) | ((kg_u32)(a) << 26) | ((kg_u32)(m) << 22) | ((kg_u32)(b) << 18))         \
              : (((kg_u32)(p) << 28) | ((kg_u32)(a) << 24) | ((kg_u32)(m) << 20) | ((kg_u32)(b) << 16)))

/* Loads a w x h texture of format fmt and texel size siz (4, 8 or 16 bits)
 * in one block into TMEM at tmem and describes it with render tile `tile`:
 * seven commands. */
#define KG_TEX_ROW_BYTES(w, siz) ((((kg_u32)(w)) << (siz)) >> 1)
#define KG_TEX_WORDS16(w, h, siz) ((((kg_u32)(w) * (kg_u32)(h)) << (siz)) / 4u)
#define KG_TEX_ROW_WORDS(w, siz) (KG_TEX_ROW_BYTES(w, siz) / 8u ? KG_TEX_ROW_BYTES(w, siz) / 8u : 1u)
#define KG_LOAD_TEXTURE_BLOCK(addr, fmt, siz, w, h, tile, tmem, mask_s, mask_t, cms, cmt)                       \
    KG_SETTIMG(fmt, KG_IM_SIZ_16b, 1, addr), KG_SETTILE(fmt, KG_IM_SIZ_16b, 0, tmem, 7, 0, 0, 0, 0, 0, 0, 0),   \
        KG_LOADSYNC(),                                                                                          \
        KG_LOADBLOCK(7, 0, 0, (KG_TEX_WORDS16(w, h, siz) ? KG_TEX_WORDS16(w, h, siz) : 1u) - 1u,                \
                     (2048u + KG_TEX_ROW_WORDS(w, siz) - 1u) / KG_TEX_ROW_WORDS(w, siz)),                       \
        KG_PIPESYNC(),                                                                                          \
        KG_SETTILE(fmt, siz, (KG_TEX_ROW_BYTES(w, siz) + 7u) / 8u, tmem, tile, 0, cmt, mask_t, 0, cms, mask_s, 0), \
        KG_SETTILESIZE(tile, 0, 0, ((kg_u32)(w) - 1u) * 4u, ((kg_u32)(h) - 1u) * 4u)

/* ---- Data records the commands point at ---- */
#ifdef __cplusplus
typedef std::int16_t kg_s16;
typedef std::uint16_t kg_u16;
typedef std::uint8_t kg_u8;
typedef std::int32_t kg_s32;
#else
typedef signed short kg_s16;
typedef unsigned short kg_u16;
typedef unsigned char kg_u8;
typedef signed int kg_s32;
#endif

/* Vertex: position, flag, s and t in s10.5, colour (or normal) and alpha. */
typedef struct KVtx {
    kg_s16 x, y, z;
    kg_u16 flag;
    kg_s16 s, t;
    kg_u8 r, g, b, a;
} KVtx;
#define KG_ST(v) ((kg_s16)((v) * 32))

/* 4x4 matrix in the s15.16 split layout: the sixteen integer halves, then
 * the sixteen fraction halves, both row-major. */
typedef struct KMtx {
    kg_u16 i[16];
    kg_u16 f[16];
} __attribute__((aligned(8))) KMtx;
#define KG_FX(v) ((kg_s32)((v) * 65536.0 + ((v) < 0 ? -0.5 : 0.5)))
#define KG_FXI(v) ((kg_u16)(((kg_u32)KG_FX(v) >> 16) & 0xFFFFu))
#define KG_FXF(v) ((kg_u16)((kg_u32)KG_FX(v) & 0xFFFFu))
#define KG_MATRIX(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p)                                              \
    {{KG_FXI(a), KG_FXI(b), KG_FXI(c), KG_FXI(d), KG_FXI(e), KG_FXI(f), KG_FXI(g), KG_FXI(h), KG_FXI(i), KG_FXI(j), \
      KG_FXI(k), KG_FXI(l), KG_FXI(m), KG_FXI(n), KG_FXI(o), KG_FXI(p)},                                          \
     {KG_FXF(a), KG_FXF(b), KG_FXF(c), KG_FXF(d), KG_FXF(e), KG_FXF(f), KG_FXF(g), KG_FXF(h), KG_FXF(i), KG_FXF(j), \
      KG_FXF(k), KG_FXF(l), KG_FXF(m), KG_FXF(n), KG_FXF(o), KG_FXF(p)}}

/* Viewport: scale and translation in quarter pixels (z in depth units). */
typedef struct KVp {
    kg_s16 scale[4];
    kg_s16 trans[4];
} __attribute__((aligned(8))) KVp;

/* Directional light: colour twice, then the direction. */
typedef struct KLight {
    kg_u8 col[4];
    kg_u8 colc[4];
    kg_u8 dir[4];
    kg_u8 pad[4];
} __attribute__((aligned(8))) KLight;
#define KG_LIGHT_REC(r, g, b, dx, dy, dz) \
    {{r, g, b, 0}, {r, g, b, 0}, {(kg_u8)(dx), (kg_u8)(dy), (kg_u8)(dz), 0}, {0, 0, 0, 0}}

#endif
