/*
 * Writes test fixtures into an RDRAM byte image through zaziridured's game-order accessors. Rdram
 * places vertices, matrices, lights, viewports and raw bytes at physical offsets, and DisplayList
 * appends 8-byte command pairs built by the krvl_gbi.h macros at a cursor that starts at a chosen
 * address. Physical offsets become game addresses through ga before each accessor call, while
 * Rdram's pixel helpers skip that mapping and touch host-order halfwords directly. A DisplayList
 * keeps a reference to its Rdram, so the Rdram must outlive it, and commands land in memory in the
 * order the calls are made.
 */
#pragma once
// Test-side display-list builder for the F3DEX2 commands the interpreter
// handles, writing into an 8 MiB RDRAM block in the game's byte order
// (32-bit words in host order, bytes at a^3, halfwords at a^2). The command
// encodings are the conformance game's own (krvl_gbi.h).
// Shared by the graphics tests and the renderer benchmark.

#include <zaziridured/rdram.hpp>

// The command encodings live with the conformance game, which uses the same.
#include "../../conformance/include/krvl_gbi.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace gfxtest {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i16 = std::int16_t;

// ORs the top bit into the physical offset, so 0x1000 becomes 0x80001000 viewed as a signed int,
// the address form the zaziridured accessors are called with here; an offset that already has the
// top bit set comes out unchanged.
inline std::int32_t ga(u32 physical) { return static_cast<std::int32_t>(physical | 0x80000000u); }

// An 8 MiB RDRAM block with game-order writers at physical offsets.
struct Rdram {
    // Zero-filled and rdram_size bytes long, so any area a test never writes reads back as zero.
    std::vector<u8> bytes = std::vector<u8>(zaziridured::rdram_size, 0);
    u8* data() { return bytes.data(); }

    void w32(u32 p, u32 v) { zaziridured::write_u32(data(), ga(p), v); }
    u32 r32(u32 p) { return zaziridured::read_u32(data(), ga(p)); }
    void w16(u32 p, u16 v) { zaziridured::write_u16(data(), ga(p), v); }
    void w8(u32 p, u8 v) { zaziridured::write_u8(data(), ga(p), v); }
    u8 r8(u32 p) { return zaziridured::read_u8(data(), ga(p)); }
    // Writes one byte at a time through w8 so that every byte goes through the game-order byte
    // mapping; a plain memcpy into bytes would leave the data in host order.
    void write_bytes(u32 p, const std::vector<u8>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) w8(p + static_cast<u32>(i), v[i]);
    }
    // Texels of 16 bits in game order (high byte first).
    void write_halves(u32 p, const std::vector<u16>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) w16(p + 2 * static_cast<u32>(i), v[i]);
    }
    // Host-order 16-bit pixel of a colour or depth image (pixel i at byte 2i).
    u16 pixel(u32 image, u32 index) const {
        u16 v;
        std::memcpy(&v, bytes.data() + image + 2 * index, 2);
        return v;
    }
    void set_pixel(u32 image, u32 index, u16 v) { std::memcpy(bytes.data() + image + 2 * index, &v, 2); }
    // The count is in pixels, not bytes: each pixel covers two bytes.
    void fill_image(u32 image, u32 count, u16 v) {
        for (u32 i = 0; i < count; ++i) set_pixel(image, i, v);
    }

    // One vertex record (16 bytes).
    void vertex(u32 p, int x, int y, int z, float s, float t, u8 r, u8 g, u8 b, u8 a) {
        // Positions are stored as signed halfwords at bytes 0, 2 and 4, with byte 6 zeroed as
        // padding.
        w16(p + 0, static_cast<u16>(static_cast<i16>(x)));
        w16(p + 2, static_cast<u16>(static_cast<i16>(y)));
        w16(p + 4, static_cast<u16>(static_cast<i16>(z)));
        w16(p + 6, 0);
        // Texture coordinates are scaled by 32 and rounded, so s = 1.5 stores 48; the colour and
        // alpha bytes then fill bytes 12 to 15.
        w16(p + 8, static_cast<u16>(static_cast<i16>(std::lround(s * 32))));
        w16(p + 10, static_cast<u16>(static_cast<i16>(std::lround(t * 32))));
        w8(p + 12, r);
        w8(p + 13, g);
        w8(p + 14, b);
        w8(p + 15, a);
    }
    // A 4x4 matrix (row-major floats) in the fixed-point layout.
    void matrix(u32 p, const float (&m)[16]) {
        // Each element becomes 16.16 fixed point, with the integer halves filling bytes 0 to 31
        // and the fraction halves bytes 32 to 63, element k at 2k in each half. For example, 1.5
        // gives 0x00018000, so 0x0001 goes to p+2k and 0x8000 to p+32+2k; -1.0 gives 0xFFFF0000.
        for (u32 k = 0; k < 16; ++k) {
            const std::int32_t v = static_cast<std::int32_t>(std::lround(static_cast<double>(m[k]) * 65536.0));
            w16(p + 2 * k, static_cast<u16>(static_cast<u32>(v) >> 16));
            w16(p + 32 + 2 * k, static_cast<u16>(static_cast<u32>(v) & 0xFFFF));
        }
    }
    void identity_matrix(u32 p) {
        const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        matrix(p, m);
    }
    // Light record: colour and direction.
    void light(u32 p, u8 r, u8 g, u8 b, std::int8_t dx, std::int8_t dy, std::int8_t dz) {
        // The colour is written twice, at bytes 0 to 2 and again at 4 to 6, with bytes 3, 7 and 11
        // zeroed; the direction goes in as signed bytes at 8 to 10.
        w8(p + 0, r), w8(p + 1, g), w8(p + 2, b), w8(p + 3, 0);
        w8(p + 4, r), w8(p + 5, g), w8(p + 6, b), w8(p + 7, 0);
        w8(p + 8, static_cast<u8>(dx)), w8(p + 9, static_cast<u8>(dy)), w8(p + 10, static_cast<u8>(dz));
        w8(p + 11, 0);
    }
    // Viewport record in quarter pixels.
    void viewport(u32 p, int sx, int sy, int sz, int tx, int ty, int tz) {
        // Eight signed halfwords: the scale at slots 0 to 2 and the translation at slots 4 to 6,
        // with slots 3 and 7 zeroed.
        const int v[8] = {sx, sy, sz, 0, tx, ty, tz, 0};
        for (u32 k = 0; k < 8; ++k) w16(p + 2 * k, static_cast<u16>(static_cast<i16>(v[k])));
    }
};

// Combiner mode words from the sixteen selector values.
struct CombineMode {
    u32 w0, w1;
};
inline CombineMode combine_mode(u32 a0, u32 b0, u32 c0, u32 d0, u32 aa0, u32 ab0, u32 ac0, u32 ad0, u32 a1, u32 b1,
                                u32 c1, u32 d1, u32 aa1, u32 ab1, u32 ac1, u32 ad1) {
    // Both words come from the conformance game's own macros, fed the same sixteen selectors in
    // the same order.
    CombineMode m;
    m.w0 = KG_CC_W0(a0, b0, c0, d0, aa0, ab0, ac0, ad0, a1, b1, c1, d1, aa1, ab1, ac1, ad1);
    m.w1 = KG_CC_W1(a0, b0, c0, d0, aa0, ab0, ac0, ad0, a1, b1, c1, d1, aa1, ab1, ac1, ad1);
    return m;
}

// Other-mode field helpers (bit positions in the high and low words).
namespace mode {
// These names alias the krvl_gbi.h values, so the tests and the conformance game build the same
// other-mode bits.
inline constexpr u32 cycle_1 = KG_CYC_1CYCLE, cycle_2 = KG_CYC_2CYCLE, cycle_copy = KG_CYC_COPY,
                     cycle_fill = KG_CYC_FILL;
inline constexpr u32 persp = KG_TP_PERSP, lod = KG_TL_LOD, detail = KG_TD_DETAIL, sharpen = KG_TD_SHARPEN;
inline constexpr u32 bilerp = KG_TF_BILERP, average = KG_TF_AVERAGE;
inline constexpr u32 z_cmp = KG_Z_CMP, z_upd = KG_Z_UPD, zsrc_prim = KG_ZS_PRIM;
inline constexpr u32 force_blend = KG_FORCE_BL, alpha_cvg_sel = KG_ALPHA_CVG_SEL, cvg_x_alpha = KG_CVG_X_ALPHA;
inline constexpr u32 alpha_compare_threshold = KG_AC_THRESHOLD, alpha_compare_dither = KG_AC_DITHER;
// Blender selectors of cycle 0 (c = 0) or cycle 1 (c = 1).
inline constexpr u32 blend(int c, u32 p, u32 a, u32 m, u32 b) { return KG_BLEND(c, p, a, m, b); }
} // namespace mode

// Geometry-mode flags under G_ names, meant as the clear and set masks of geometry_mode.
inline constexpr u32 G_ZBUFFER = KG_ZBUFFER, G_SHADE = KG_SHADE, G_CULL_FRONT = KG_CULL_FRONT,
                     G_CULL_BACK = KG_CULL_BACK, G_LIGHTING = KG_LIGHTING, G_TEXTURE_GEN = KG_TEXTURE_GEN,
                     G_TEXTURE_GEN_LINEAR = KG_TEXTURE_GEN_LINEAR, G_SHADING_SMOOTH = KG_SHADING_SMOOTH;

// Appends commands at a physical address.
class DisplayList {
public:
    // The cursor pc_ starts at start_, and each emitted command moves it forward 8 bytes.
    DisplayList(Rdram& rdram, u32 address) : rdram_(rdram), start_(address), pc_(address) {}
    u32 start() const { return start_; }
    u32 pc() const { return pc_; }
    // The number of 8-byte commands emitted so far; for example, pc 0x2018 from start 0x2000 gives
    // 3. Helpers such as texrect and load_ucode add more than one.
    u32 count() const { return (pc_ - start_) / 8; }

    // Writes w0 at pc_ and w1 at pc_+4, each as a game-order 32-bit word, then moves the cursor
    // past the pair.
    DisplayList& raw(u32 w0, u32 w1) {
        rdram_.w32(pc_, w0);
        rdram_.w32(pc_ + 4, w1);
        pc_ += 8;
        return *this;
    }
    static u32 op(u32 opcode) { return opcode << 24; }
    DisplayList& put(const KGfx& g) { return raw(g.w0, g.w1); }
    // Rounds v * unit into a signed halfword; for example, fixed(0.5, 1024) is 512.
    static i16 fixed(float v, float unit) { return i16(std::lround(v * unit)); }

    // RSP commands
    DisplayList& vtx(u32 address, u32 n, u32 v0) { return put(KG_VTX(address, n, v0)); }
    DisplayList& modify_vtx(u32 where, u32 vertex, u32 value) { return put(KG_MODIFY_VTX(where, vertex, value)); }
    static u32 tri_word(u32 a, u32 b, u32 c) { return KG_TRI_WORD(a, b, c); }
    DisplayList& tri1(u32 a, u32 b, u32 c) { return put(KG_TRI1(a, b, c)); }
    DisplayList& tri2(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) { return put(KG_TRI2(a, b, c, d, e, f)); }
    DisplayList& line3d(u32 a, u32 b, std::int8_t width) { return put(KG_LINE3D(a, b, u8(width))); }
    DisplayList& texture(u32 scale_s, u32 scale_t, u32 level, u32 tile, bool on) {
        return put(KG_TEXTURE(scale_s, scale_t, level, tile, on));
    }
    DisplayList& pop_mtx(u32 count) { return put(KG_POPMTX(count)); }
    DisplayList& geometry_mode(u32 clear, u32 set) { return put(KG_GEOMETRYMODE(clear, set)); }
    static constexpr u32 MTX_NOPUSH = KG_MTX_NOPUSH, MTX_LOAD = KG_MTX_LOAD, MTX_PROJECTION = KG_MTX_PROJECTION;
    DisplayList& mtx(u32 address, u32 params) { return put(KG_MTX(address, params)); }
    DisplayList& moveword(u32 index, u32 offset, u32 value) { return put(KG_MOVEWORD(index, offset, value)); }
    DisplayList& segment(u32 seg, u32 base) { return put(KG_SEGMENT(seg, base)); }
    DisplayList& num_lights(u32 n) { return put(KG_NUMLIGHTS(n)); }
    DisplayList& light_color(u32 light, u32 rgba) { return put(KG_LIGHTCOLOR(light, rgba)); }
    DisplayList& movemem(u32 index, u32 offset8, u32 address) { return put(KG_MOVEMEM(index, offset8, address)); }
    DisplayList& viewport(u32 address) { return put(KG_VIEWPORT(address)); }
    // Light i (0-based); slot 0 and 1 are the look-at directions.
    DisplayList& light(u32 i, u32 address) { return put(KG_LIGHT(i, address)); }
    DisplayList& lookat(u32 axis, u32 address) { return put(KG_LOOKAT(axis, address)); }
    // Emits two commands: an RDPHALF1 that carries the address, followed by the load command that
    // carries the size.
    DisplayList& load_ucode(u32 address, u32 size) { return put(KG_RDPHALF1(address)).put(KG_LOAD_UCODE_CMD(size)); }
    DisplayList& call(u32 address) { return put(KG_DL(address)); }
    DisplayList& branch(u32 address) { return put(KG_BRANCH_DL(address)); }
    DisplayList& end() { return put(KG_ENDDL()); }

    // RDP commands
    DisplayList& othermode_l(u32 shift, u32 len, u32 data) { return put(KG_SETOTHERMODE_L(shift, len, data)); }
    DisplayList& othermode_h(u32 shift, u32 len, u32 data) { return put(KG_SETOTHERMODE_H(shift, len, data)); }
    // Shift 0 with length 32 replaces the whole low other-mode word rather than a single field.
    DisplayList& set_othermode_l(u32 word) { return othermode_l(0, 32, word); }
    DisplayList& set_othermode_h(u32 word) { return othermode_h(0, 32, word); }
    // Emits three commands: the rectangle, then an RDPHALF1 with s and t in 1/32 texel, then an
    // RDPHALF2 with dsdx and dtdy in 1/1024. With dsdx = 1.0 the stored step is 1024.
    DisplayList& texrect(u32 ulx, u32 uly, u32 lrx, u32 lry, u32 tile, float s, float t, float dsdx, float dtdy,
                         bool flip = false) {
        put(KG_TEXRECT_CMD(ulx, uly, lrx, lry, tile, flip));
        put(KG_RDPHALF1(KG_PAIR16(fixed(s, 32), fixed(t, 32))));
        return put(KG_RDPHALF2(KG_PAIR16(fixed(dsdx, 1024), fixed(dtdy, 1024))));
    }
    // Copy mode expresses dsdx in 1/4096 units.
    DisplayList& texrect_copy(u32 ulx, u32 uly, u32 lrx, u32 lry, u32 tile, float s, float t) {
        // The steps are fixed at 4096 for dsdx and 1024 for dtdy, which is one texel per pixel on
        // each axis in these units, and flip is always off.
        put(KG_TEXRECT_CMD(ulx, uly, lrx, lry, tile, false));
        put(KG_RDPHALF1(KG_PAIR16(fixed(s, 32), fixed(t, 32))));
        return put(KG_RDPHALF2(KG_PAIR16(4096, 1024)));
    }
    DisplayList& pipesync() { return put(KG_PIPESYNC()); }
    DisplayList& loadsync() { return put(KG_LOADSYNC()); }
    DisplayList& tilesync() { return put(KG_TILESYNC()); }
    DisplayList& fullsync() { return put(KG_FULLSYNC()); }
    DisplayList& scissor(u32 ulx, u32 uly, u32 lrx, u32 lry) { return put(KG_SCISSOR(ulx, uly, lrx, lry)); }
    DisplayList& prim_depth(u16 z, u16 dz) { return put(KG_PRIMDEPTH(z, dz)); }
    DisplayList& loadtlut(u32 tile, u32 count) { return put(KG_LOADTLUT(tile, count)); }
    // Tile size in quarter texels.
    DisplayList& settilesize(u32 tile, u32 uls4, u32 ult4, u32 lrs4, u32 lrt4) {
        return put(KG_SETTILESIZE(tile, uls4, ult4, lrs4, lrt4));
    }
    DisplayList& loadblock(u32 tile, u32 uls, u32 ult, u32 lrs, u32 dxt) {
        return put(KG_LOADBLOCK(tile, uls, ult, lrs, dxt));
    }
    struct TileParams {
        // The defaults are siz 2 with every other field 0, so a test only sets the fields it
        // needs.
        u32 fmt = 0, siz = 2, line = 0, tmem = 0, tile = 0, palette = 0;
        u32 cms = 0, mask_s = 0, shift_s = 0;  // cms bit 0 mirror, bit 1 clamp
        u32 cmt = 0, mask_t = 0, shift_t = 0;
    };
    DisplayList& settile(const TileParams& p) {
        // KG_SETTILE takes the t-axis fields before the s-axis ones, so the argument order here
        // differs from the field order in TileParams.
        return put(KG_SETTILE(p.fmt, p.siz, p.line, p.tmem, p.tile, p.palette, p.cmt, p.mask_t, p.shift_t, p.cms,
                              p.mask_s, p.shift_s));
    }
    DisplayList& fillrect(u32 ulx, u32 uly, u32 lrx, u32 lry) { return put(KG_FILLRECT(ulx, uly, lrx, lry)); }
    DisplayList& fill_color(u32 c) { return put(KG_FILLCOLOR(c)); }
    DisplayList& fog_color(u32 c) { return put(KG_FOGCOLOR(c)); }
    DisplayList& blend_color(u32 c) { return put(KG_BLENDCOLOR(c)); }
    DisplayList& prim_color(u32 c, u32 min_level = 0, u32 lod_frac = 0) {
        return put(KG_PRIMCOLOR(c, min_level, lod_frac));
    }
    DisplayList& env_color(u32 c) { return put(KG_ENVCOLOR(c)); }
    DisplayList& combine(CombineMode m) { return put(KG_COMBINE(m.w0, m.w1)); }
    DisplayList& timg(u32 fmt, u32 siz, u32 width, u32 address) { return put(KG_SETTIMG(fmt, siz, width, address)); }
    DisplayList& zimg(u32 address) { return put(KG_SETZIMG(address)); }
    DisplayList& cimg(u32 fmt, u32 siz, u32 width, u32 address) { return put(KG_SETCIMG(fmt, siz, width, address)); }

    // The usual sequence for a 16-bit (or smaller) texture of w x h texels
    // loaded in one block into TMEM at `tmem` and described by render tile `tile`.
    DisplayList& load_texture(u32 address, u32 fmt, u32 siz, u32 w, u32 h, u32 tile, u32 tmem = 0,
                              u32 mask_s = 0, u32 mask_t = 0, u32 cms = 0, u32 cmt = 0) {
        // The macro expands to a list of commands, which are put in order, so count grows by
        // however many that list holds.
        const KGfx cmds[] = {KG_LOAD_TEXTURE_BLOCK(address, fmt, siz, w, h, tile, tmem, mask_s, mask_t, cms, cmt)};
        for (const KGfx& g : cmds) put(g);
        return *this;
    }

private:
    Rdram& rdram_;
    u32 start_;
    u32 pc_;
};

} // namespace gfxtest
