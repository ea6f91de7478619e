// Names of the display-list commands (the opcode byte, w0 >> 24) and of the
// geometry-mode bits, shared by the interpreter, the vertex pipeline and the
// rasteriser. The values come from gbi_opcodes.h, which the conformance
// game's command macros use as well.
#pragma once

#include <cstdint>

#include "graphics/gbi_opcodes.h"

namespace gbi {

// Command opcodes.
enum Opcode : std::uint32_t {
    G_VTX = KRVL_G_VTX,
    G_MODIFYVTX = KRVL_G_MODIFYVTX,
    G_TRI1 = KRVL_G_TRI1,
    G_TRI2 = KRVL_G_TRI2,
    G_LINE3D = KRVL_G_LINE3D,
    G_TEXTURE = KRVL_G_TEXTURE,
    G_POPMTX = KRVL_G_POPMTX,
    G_GEOMETRYMODE = KRVL_G_GEOMETRYMODE,
    G_MTX = KRVL_G_MTX,
    G_MOVEWORD = KRVL_G_MOVEWORD,
    G_MOVEMEM = KRVL_G_MOVEMEM,
    G_LOAD_UCODE = KRVL_G_LOAD_UCODE,
    G_DL = KRVL_G_DL,
    G_ENDDL = KRVL_G_ENDDL,
    G_RDPHALF_1 = KRVL_G_RDPHALF_1,
    G_SETOTHERMODE_L = KRVL_G_SETOTHERMODE_L,
    G_SETOTHERMODE_H = KRVL_G_SETOTHERMODE_H,
    G_TEXRECT = KRVL_G_TEXRECT,
    G_TEXRECTFLIP = KRVL_G_TEXRECTFLIP,
    G_RDPLOADSYNC = KRVL_G_RDPLOADSYNC,
    G_RDPPIPESYNC = KRVL_G_RDPPIPESYNC,
    G_RDPTILESYNC = KRVL_G_RDPTILESYNC,
    G_RDPFULLSYNC = KRVL_G_RDPFULLSYNC,
    G_SETSCISSOR = KRVL_G_SETSCISSOR,
    G_SETPRIMDEPTH = KRVL_G_SETPRIMDEPTH,
    G_LOADTLUT = KRVL_G_LOADTLUT,
    G_RDPHALF_2 = KRVL_G_RDPHALF_2,
    G_SETTILESIZE = KRVL_G_SETTILESIZE,
    G_LOADBLOCK = KRVL_G_LOADBLOCK,
    G_SETTILE = KRVL_G_SETTILE,
    G_FILLRECT = KRVL_G_FILLRECT,
    G_SETFILLCOLOR = KRVL_G_SETFILLCOLOR,
    G_SETFOGCOLOR = KRVL_G_SETFOGCOLOR,
    G_SETBLENDCOLOR = KRVL_G_SETBLENDCOLOR,
    G_SETPRIMCOLOR = KRVL_G_SETPRIMCOLOR,
    G_SETENVCOLOR = KRVL_G_SETENVCOLOR,
    G_SETCOMBINE = KRVL_G_SETCOMBINE,
    G_SETTIMG = KRVL_G_SETTIMG,
    G_SETZIMG = KRVL_G_SETZIMG,
    G_SETCIMG = KRVL_G_SETCIMG,
};

// The second half of a texture rectangle as older microcodes encode it.
constexpr std::uint32_t G_RDPHALF_2_OLD = KRVL_G_RDPHALF_2_OLD;

// G_MOVEWORD indices.
constexpr std::uint32_t G_MW_NUMLIGHT = KRVL_G_MW_NUMLIGHT;
constexpr std::uint32_t G_MW_SEGMENT = KRVL_G_MW_SEGMENT;
constexpr std::uint32_t G_MW_LIGHTCOL = KRVL_G_MW_LIGHTCOL;

// G_MOVEMEM indices.
constexpr std::uint32_t G_MV_VIEWPORT = KRVL_G_MV_VIEWPORT;
constexpr std::uint32_t G_MV_LIGHT = KRVL_G_MV_LIGHT;

// G_MODIFYVTX fields.
constexpr std::uint32_t G_MWO_POINT_RGBA = KRVL_G_MWO_POINT_RGBA;
constexpr std::uint32_t G_MWO_POINT_ST = KRVL_G_MWO_POINT_ST;
constexpr std::uint32_t G_MWO_POINT_XYSCREEN = KRVL_G_MWO_POINT_XYSCREEN;
constexpr std::uint32_t G_MWO_POINT_ZSCREEN = KRVL_G_MWO_POINT_ZSCREEN;

// Geometry-mode bits.
constexpr std::uint32_t G_ZBUFFER = KRVL_G_ZBUFFER;
constexpr std::uint32_t G_SHADE = KRVL_G_SHADE;
constexpr std::uint32_t G_LIGHTING = KRVL_G_LIGHTING;
constexpr std::uint32_t G_TEXTURE_GEN = KRVL_G_TEXTURE_GEN;
constexpr std::uint32_t G_TEXTURE_GEN_LINEAR = KRVL_G_TEXTURE_GEN_LINEAR;
constexpr std::uint32_t G_SHADING_SMOOTH = KRVL_G_SHADING_SMOOTH;
// Culling, in the two encodings lists use (0x200/0x400 and 0x1000/0x2000).
constexpr std::uint32_t G_CULL_FRONT = KRVL_G_CULL_FRONT | KRVL_G_CULL_FRONT_OLD;
constexpr std::uint32_t G_CULL_BACK = KRVL_G_CULL_BACK | KRVL_G_CULL_BACK_OLD;

} // namespace gbi
