/* Opcode bytes of the display-list commands (w0 >> 24), the G_MOVEWORD and
 * G_MOVEMEM indices, the G_MODIFYVTX fields and the geometry-mode bits, for C
 * and C++: the interpreter's names (gbi.hpp) and the conformance game's
 * command macros (krvl_gbi.h) are both built on these. */
#ifndef KRVL_GBI_OPCODES_H
#define KRVL_GBI_OPCODES_H

/* Geometry (RSP) commands. */
#define KRVL_G_VTX 0x01u
#define KRVL_G_MODIFYVTX 0x02u
#define KRVL_G_TRI1 0x05u
#define KRVL_G_TRI2 0x06u
#define KRVL_G_LINE3D 0x08u /* L3DEX2 only */
#define KRVL_G_TEXTURE 0xD7u
#define KRVL_G_POPMTX 0xD8u
#define KRVL_G_GEOMETRYMODE 0xD9u
#define KRVL_G_MTX 0xDAu
#define KRVL_G_MOVEWORD 0xDBu
#define KRVL_G_MOVEMEM 0xDCu
#define KRVL_G_LOAD_UCODE 0xDDu
#define KRVL_G_DL 0xDEu
#define KRVL_G_ENDDL 0xDFu
#define KRVL_G_RDPHALF_1 0xE1u
#define KRVL_G_SETOTHERMODE_L 0xE2u
#define KRVL_G_SETOTHERMODE_H 0xE3u

/* RDP commands. */
#define KRVL_G_TEXRECT 0xE4u
#define KRVL_G_TEXRECTFLIP 0xE5u
#define KRVL_G_RDPLOADSYNC 0xE6u
#define KRVL_G_RDPPIPESYNC 0xE7u
#define KRVL_G_RDPTILESYNC 0xE8u
#define KRVL_G_RDPFULLSYNC 0xE9u
#define KRVL_G_SETSCISSOR 0xEDu
#define KRVL_G_SETPRIMDEPTH 0xEEu
#define KRVL_G_LOADTLUT 0xF0u
#define KRVL_G_RDPHALF_2 0xF1u
#define KRVL_G_SETTILESIZE 0xF2u
#define KRVL_G_LOADBLOCK 0xF3u
#define KRVL_G_SETTILE 0xF5u
#define KRVL_G_FILLRECT 0xF6u
#define KRVL_G_SETFILLCOLOR 0xF7u
#define KRVL_G_SETFOGCOLOR 0xF8u
#define KRVL_G_SETBLENDCOLOR 0xF9u
#define KRVL_G_SETPRIMCOLOR 0xFAu
#define KRVL_G_SETENVCOLOR 0xFBu
#define KRVL_G_SETCOMBINE 0xFCu
#define KRVL_G_SETTIMG 0xFDu
#define KRVL_G_SETZIMG 0xFEu
#define KRVL_G_SETCIMG 0xFFu

/* The second half of a texture rectangle as older microcodes encode it. */
#define KRVL_G_RDPHALF_2_OLD 0xB3u

/* G_MOVEWORD indices. */
#define KRVL_G_MW_NUMLIGHT 2u
#define KRVL_G_MW_SEGMENT 6u
#define KRVL_G_MW_LIGHTCOL 10u

/* G_MOVEMEM indices. */
#define KRVL_G_MV_VIEWPORT 8u
#define KRVL_G_MV_LIGHT 10u

/* G_MODIFYVTX fields. */
#define KRVL_G_MWO_POINT_RGBA 0x10u
#define KRVL_G_MWO_POINT_ST 0x14u
#define KRVL_G_MWO_POINT_XYSCREEN 0x18u
#define KRVL_G_MWO_POINT_ZSCREEN 0x1Cu

/* Geometry-mode bits. Culling has two encodings: the one F3DEX2 lists use
 * and the older one (0x1000 front, 0x2000 back). */
#define KRVL_G_ZBUFFER 0x1u
#define KRVL_G_SHADE 0x4u
#define KRVL_G_CULL_FRONT 0x200u
#define KRVL_G_CULL_BACK 0x400u
#define KRVL_G_CULL_FRONT_OLD 0x1000u
#define KRVL_G_CULL_BACK_OLD 0x2000u
#define KRVL_G_LIGHTING 0x20000u
#define KRVL_G_TEXTURE_GEN 0x40000u
#define KRVL_G_TEXTURE_GEN_LINEAR 0x80000u
#define KRVL_G_SHADING_SMOOTH 0x200000u

#endif
