// Names of the display-list commands (the opcode byte, w0 >> 24) and of the
// geometry-mode bits, shared by the interpreter, the vertex pipeline and the
// rasteriser.
#pragma once

#include <cstdint>

namespace gbi {

// Command opcodes.
enum Opcode : std::uint32_t {
    G_VTX = 0x01,
    G_MODIFYVTX = 0x02,
    G_TRI1 = 0x05,
    G_TRI2 = 0x06,
    G_LINE3D = 0x08,  // L3DEX2 only
    G_TEXTURE = 0xD7,
    G_POPMTX = 0xD8,
    G_GEOMETRYMODE = 0xD9,
    G_MTX = 0xDA,
    G_MOVEWORD = 0xDB,
    G_MOVEMEM = 0xDC,
    G_LOAD_UCODE = 0xDD,
    G_DL = 0xDE,
    G_ENDDL = 0xDF,
    G_RDPHALF_1 = 0xE1,
    G_SETOTHERMODE_L = 0xE2,
    G_SETOTHERMODE_H = 0xE3,
    G_TEXRECT = 0xE4,
    G_TEXRECTFLIP = 0xE5,
    G_RDPLOADSYNC = 0xE6,
    G_RDPPIPESYNC = 0xE7,
    G_RDPTILESYNC = 0xE8,
    G_RDPFULLSYNC = 0xE9,
    G_SETSCISSOR = 0xED,
    G_SETPRIMDEPTH = 0xEE,
    G_LOADTLUT = 0xF0,
    G_RDPHALF_2 = 0xF1,
    G_SETTILESIZE = 0xF2,
    G_LOADBLOCK = 0xF3,
    G_SETTILE = 0xF5,
    G_FILLRECT = 0xF6,
    G_SETFILLCOLOR = 0xF7,
    G_SETFOGCOLOR = 0xF8,
    G_SETBLENDCOLOR = 0xF9,
    G_SETPRIMCOLOR = 0xFA,
    G_SETENVCOLOR = 0xFB,
    G_SETCOMBINE = 0xFC,
    G_SETTIMG = 0xFD,
    G_SETZIMG = 0xFE,
    G_SETCIMG = 0xFF,
};

// The second half of a texture rectangle as older microcodes encode it.
constexpr std::uint32_t G_RDPHALF_2_OLD = 0xB3;

// G_MOVEWORD indices.
constexpr std::uint32_t G_MW_NUMLIGHT = 2;
constexpr std::uint32_t G_MW_SEGMENT = 6;
constexpr std::uint32_t G_MW_LIGHTCOL = 10;

// G_MOVEMEM indices.
constexpr std::uint32_t G_MV_VIEWPORT = 8;
constexpr std::uint32_t G_MV_LIGHT = 10;

// G_MODIFYVTX fields.
constexpr std::uint32_t G_MWO_POINT_RGBA = 0x10;
constexpr std::uint32_t G_MWO_POINT_ST = 0x14;
constexpr std::uint32_t G_MWO_POINT_XYSCREEN = 0x18;
constexpr std::uint32_t G_MWO_POINT_ZSCREEN = 0x1C;

// Geometry-mode bits.
constexpr std::uint32_t G_ZBUFFER = 0x1;
constexpr std::uint32_t G_SHADE = 0x4;
constexpr std::uint32_t G_LIGHTING = 0x20000;
constexpr std::uint32_t G_TEXTURE_GEN = 0x40000;
constexpr std::uint32_t G_TEXTURE_GEN_LINEAR = 0x80000;
constexpr std::uint32_t G_SHADING_SMOOTH = 0x200000;
// Culling, in the two encodings lists use (0x200/0x400 and 0x1000/0x2000).
constexpr std::uint32_t G_CULL_FRONT = 0x200 | 0x1000;
constexpr std::uint32_t G_CULL_BACK = 0x400 | 0x2000;

} // namespace gbi
