/*
 * Encodes display-list commands and the records they point at (vertices, matrices, lights,
 * viewports) straight into a zero-filled RDRAM image, so tests can build scenes by hand. Rdram
 * owns the bytes and sends each game-order access through zaziridured's readers and writers, after
 * ga turns a physical offset into a game address. DisplayList keeps a reference to one Rdram and
 * appends 8-byte commands at its pc; each command builder returns the list, so calls chain. A test
 * first writes records at offsets of its choosing and then emits commands that name those offsets;
 * the Rdram must outlive every DisplayList built on it.
 */
#pragma once
// Test-side display-list builder: our own encoders for the F3DEX2 commands the
// interpreter handles, writing into an 8 MiB RDRAM block in the game's byte
// order (32-bit words in host order, bytes at a^3, halfwords at a^2).
// Shared by the graphics tests and the renderer benchmark.

#include <zaziridured/rdram.hpp>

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

// Sets bit 31 so the zaziridured accessors get an address with the top bit set: physical 0x100
// becomes 0x80000100, which is negative as an int32.
inline std::int32_t ga(u32 physical) { return static_cast<std::int32_t>(physical | 0x80000000u); }

// An 8 MiB RDRAM block with game-order writers at physical offsets.
struct Rdram {
    // Sized to zaziridured::rdram_size and zero-filled, so any memory a test never writes reads
    // back as 0.
    std::vector<u8> bytes = std::vector<u8>(zaziridured::rdram_size, 0);
    u8* data() { return bytes.data(); }

    void w32(u32 p, u32 v) { zaziridured::write_u32(data(), ga(p), v); }
    u32 r32(u32 p) { return zaziridured::read_u32(data(), ga(p)); }
    void w16(u32 p, u16 v) { zaziridured::write_u16(data(), ga(p), v); }
    void w8(u32 p, u8 v) { zaziridured::write_u8(data(), ga(p), v); }
    u8 r8(u32 p) { return zaziridured::read_u8(data(), ga(p)); }
    void write_bytes(u32 p, const std::vector<u8>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) w8(p + static_cast<u32>(i), v[i]);
    }
    // Texels of 16 bits in game order (high byte first).
    void write_halves(u32 p, const std::vector<u16>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) w16(p + 2 * static_cast<u32>(i), v[i]);
    }
    // Host-order 16-bit pixel of a colour or depth image (pixel i at byte 2i).
    u16 pixel(u32 image, u32 index) const {
        // Unlike the game-order accessors, this uses image as a raw offset into bytes, without ga,
        // and reads in host order.
        u16 v;
        std::memcpy(&v, bytes.data() + image + 2 * index, 2);
        return v;
    }
    void set_pixel(u32 image, u32 index, u16 v) { std::memcpy(bytes.data() + image + 2 * index, &v, 2); }
    void fill_image(u32 image, u32 count, u16 v) {
        for (u32 i = 0; i < count; ++i) set_pixel(image, i, v);
    }

    // One vertex record (16 bytes).
    void vertex(u32 p, int x, int y, int z, float s, float t, u8 r, u8 g, u8 b, u8 a) {
        // x, y and z are signed halfwords at 0, 2 and 4, and byte 6 is zeroed. s and t are stored
        // times 32: s = 1.5 gives 48, and 0.02 rounds to 1.
        w16(p + 0, static_cast<u16>(static_cast<i16>(x)));
        w16(p + 2, static_cast<u16>(static_cast<i16>(y)));
        w16(p + 4, static_cast<u16>(static_cast<i16>(z)));
        w16(p + 6, 0);
        w16(p + 8, static_cast<u16>(static_cast<i16>(std::lround(s * 32))));
        w16(p + 10, static_cast<u16>(static_cast<i16>(std::lround(t * 32))));
        w8(p + 12, r);
        w8(p + 13, g);
        w8(p + 14, b);
        w8(p + 15, a);
    }
    // A 4x4 matrix (row-major floats) in the fixed-point layout.
    void matrix(u32 p, const float (&m)[16]) {
        for (u32 k = 0; k < 16; ++k) {
            // Each entry becomes 16.16 fixed point: the 16 integer halves fill the first 32 bytes
            // and the 16 fraction halves the next 32. For example, 1.0 gives 65536 (high 1, low
            // 0), and -0.5 gives 0xFFFF8000 (high 0xFFFF, low 0x8000).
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
        // The colour is written twice, at bytes 0-2 and again at 4-6, with zero padding at bytes
        // 3, 7 and 11. The signed direction bytes sit at 8-10.
        w8(p + 0, r), w8(p + 1, g), w8(p + 2, b), w8(p + 3, 0);
        w8(p + 4, r), w8(p + 5, g), w8(p + 6, b), w8(p + 7, 0);
        w8(p + 8, static_cast<u8>(dx)), w8(p + 9, static_cast<u8>(dy)), w8(p + 10, static_cast<u8>(dz));
        w8(p + 11, 0);
    }
    // Viewport record in quarter pixels.
    void viewport(u32 p, int sx, int sy, int sz, int tx, int ty, int tz) {
        // Scale comes first, then translate, each as three signed halfwords plus a zero fourth;
        // values outside the int16 range wrap.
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
    CombineMode m;
    // Field widths are 4 bits for a and b, 5 for c, and 3 for d and every alpha selector. The
    // masks keep an oversized selector inside its own field, so c0 = 31 fills bits 15-19 only.
    m.w0 = ((a0 & 15) << 20) | ((c0 & 31) << 15) | ((aa0 & 7) << 12) | ((ac0 & 7) << 9) | ((a1 & 15) << 5) |
           (c1 & 31);
    m.w1 = ((b0 & 15) << 28) | ((b1 & 15) << 24) | ((aa1 & 7) << 21) | ((ac1 & 7) << 18) | ((d0 & 7) << 15) |
           ((ab0 & 7) << 12) | ((ad0 & 7) << 9) | ((d1 & 7) << 6) | ((ab1 & 7) << 3) | (ad1 & 7);
    return m;
}

// Other-mode field helpers (bit positions in the high and low words).
namespace mode {
// The cycle type takes bits 20-21 of the high other-mode word, from 0 (one cycle) to 3 (fill).
inline constexpr u32 cycle_1 = 0u << 20, cycle_2 = 1u << 20, cycle_copy = 2u << 20, cycle_fill = 3u << 20;
inline constexpr u32 persp = 1u << 19, lod = 1u << 16, detail = 1u << 17, sharpen = 1u << 18;
inline constexpr u32 bilerp = 1u << 13, average = 3u << 12;
inline constexpr u32 z_cmp = 1u << 4, z_upd = 1u << 5, zsrc_prim = 1u << 2;
inline constexpr u32 force_blend = 1u << 14, alpha_cvg_sel = 1u << 13, cvg_x_alpha = 1u << 12;
inline constexpr u32 alpha_compare_threshold = 1, alpha_compare_dither = 3;
// Blender selectors of cycle 0 (c = 0) or cycle 1 (c = 1).
inline constexpr u32 blend(int c, u32 p, u32 a, u32 m, u32 b) {
    // Each selector field is 2 bits wide, with cycle 0 two bits above cycle 1: p sits at bit 30 or
    // 28, a at 26 or 24, and so on. The inputs are not masked, so each must fit in two bits.
    return c == 0 ? (p << 30) | (a << 26) | (m << 22) | (b << 18) : (p << 28) | (a << 24) | (m << 20) | (b << 16);
}
} // namespace mode

inline constexpr u32 G_ZBUFFER = 0x1, G_SHADE = 0x4, G_CULL_FRONT = 0x200, G_CULL_BACK = 0x400,
                     G_LIGHTING = 0x20000, G_TEXTURE_GEN = 0x40000, G_TEXTURE_GEN_LINEAR = 0x80000,
                     G_SHADING_SMOOTH = 0x200000;

// Appends commands at a physical address.
class DisplayList {
public:
    // start_ and pc_ begin equal. count() is the distance between them in 8-byte commands.
    DisplayList(Rdram& rdram, u32 address) : rdram_(rdram), start_(address), pc_(address) {}
    u32 start() const { return start_; }
    u32 pc() const { return pc_; }
    u32 count() const { return (pc_ - start_) / 8; }

    // Writes w0 and then w1 as game-order words and moves the pc on by 8. Nothing limits how far
    // the list may grow.
    DisplayList& raw(u32 w0, u32 w1) {
        rdram_.w32(pc_, w0);
        rdram_.w32(pc_ + 4, w1);
        pc_ += 8;
        return *this;
    }
    // Places the opcode in the top byte of the first word.
    static u32 op(u32 opcode) { return opcode << 24; }

    // RSP commands
    DisplayList& vtx(u32 address, u32 n, u32 v0) { return raw(op(0x01) | (n << 12) | (((v0 + n) & 0x7F) << 1), address); }
    DisplayList& modify_vtx(u32 where, u32 vertex, u32 value) { return raw(op(0x02) | (where << 16) | (vertex * 2), value); }
    // Each index is doubled into its own byte: (0, 1, 2) gives 0x000204.
    static u32 tri_word(u32 a, u32 b, u32 c) { return ((a * 2) << 16) | ((b * 2) << 8) | (c * 2); }
    DisplayList& tri1(u32 a, u32 b, u32 c) { return raw(op(0x05) | tri_word(a, b, c), 0); }
    DisplayList& tri2(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
        return raw(op(0x06) | tri_word(a, b, c), tri_word(d, e, f));
    }
    DisplayList& line3d(u32 a, u32 b, std::int8_t width) {
        return raw(op(0x08) | ((a * 2) << 16) | ((b * 2) << 8) | static_cast<u8>(width), 0);
    }
    DisplayList& texture(u32 scale_s, u32 scale_t, u32 level, u32 tile, bool on) {
        return raw(op(0xD7) | ((level & 7) << 11) | ((tile & 7) << 8) | (on ? 2 : 0), (scale_s << 16) | scale_t);
    }
    // One matrix is 64 bytes, the size matrix() writes, so the second word counts bytes.
    DisplayList& pop_mtx(u32 count) { return raw(op(0xD8) | 0x380002, count * 64); }
    // The first word carries the bits to keep, as the complement of clear in 24 bits. Clearing
    // G_LIGHTING gives 0xFDFFFF.
    DisplayList& geometry_mode(u32 clear, u32 set) { return raw(op(0xD9) | (~clear & 0xFFFFFF), set); }
    static constexpr u32 MTX_NOPUSH = 1, MTX_LOAD = 2, MTX_PROJECTION = 4;
    // Only the low byte of params is used, so the MTX_ flags combine by OR.
    DisplayList& mtx(u32 address, u32 params) { return raw(op(0xDA) | 0x380000 | (params & 0xFF), address); }
    DisplayList& moveword(u32 index, u32 offset, u32 value) { return raw(op(0xDB) | (index << 16) | offset, value); }
    DisplayList& segment(u32 seg, u32 base) { return moveword(6, seg * 4, base); }
    // Each light takes 24 bytes, so n lights give n*24.
    DisplayList& num_lights(u32 n) { return moveword(2, 0, n * 24); }
    DisplayList& light_color(u32 light, u32 rgba) { return moveword(10, light * 24, rgba); }
    DisplayList& movemem(u32 index, u32 offset8, u32 address) {
        return raw(op(0xDC) | (offset8 << 8) | index, address);
    }
    DisplayList& viewport(u32 address) { return movemem(8, 0, address); }
    // Light i (0-based); slot 0 and 1 are the look-at directions.
    DisplayList& light(u32 i, u32 address) { return movemem(10, (i + 2) * 3, address); }
    DisplayList& lookat(u32 axis, u32 address) { return movemem(10, axis * 3, address); }
    // Emits two commands: 0xE1 carries the address, then 0xDD carries size-1 in its low 16 bits.
    DisplayList& load_ucode(u32 address, u32 size) {
        raw(op(0xE1), address);
        return raw(op(0xDD) | ((size - 1) & 0xFFFF), 0);
    }
    DisplayList& call(u32 address) { return raw(op(0xDE), address); }
    // Uses the same opcode as call, with 0x01 in bits 16-23 marking the branch.
    DisplayList& branch(u32 address) { return raw(op(0xDE) | 0x010000, address); }
    DisplayList& end() { return raw(op(0xDF), 0); }

    // RDP commands
    DisplayList& othermode_l(u32 shift, u32 len, u32 data) {
        // The field position is counted from the top of the word as 32-shift-len, and the length
        // is stored as len-1. The full-word form (shift 0, len 32) gives 0xE200001F.
        return raw(op(0xE2) | ((32 - shift - len) << 8) | (len - 1), data);
    }
    DisplayList& othermode_h(u32 shift, u32 len, u32 data) {
        return raw(op(0xE3) | ((32 - shift - len) << 8) | (len - 1), data);
    }
    DisplayList& set_othermode_l(u32 word) { return othermode_l(0, 32, word); }
    DisplayList& set_othermode_h(u32 word) { return othermode_h(0, 32, word); }
    DisplayList& texrect(u32 ulx, u32 uly, u32 lrx, u32 lry, u32 tile, float s, float t, float dsdx, float dtdy,
                         bool flip = false) {
        // Corners are whole pixels, masked to 10 bits and moved up two bits so the quarter-pixel
        // fraction stays zero. The second and third commands carry s and t times 32, and dsdx and
        // dtdy times 1024 (1.0 becomes 1024).
        raw(op(flip ? 0xE5 : 0xE4) | ((lrx & 0x3FF) << 14) | ((lry & 0x3FF) << 2),
            ((tile & 7) << 24) | ((ulx & 0x3FF) << 14) | ((uly & 0x3FF) << 2));
        raw(op(0xE1), (u32(u16(i16(std::lround(s * 32)))) << 16) | u16(i16(std::lround(t * 32))));
        return raw(op(0xF1), (u32(u16(i16(std::lround(dsdx * 1024)))) << 16) | u16(i16(std::lround(dtdy * 1024))));
    }
    // Copy mode expresses dsdx in 1/4096 units.
    DisplayList& texrect_copy(u32 ulx, u32 uly, u32 lrx, u32 lry, u32 tile, float s, float t) {
        raw(op(0xE4) | ((lrx & 0x3FF) << 14) | ((lry & 0x3FF) << 2),
            ((tile & 7) << 24) | ((ulx & 0x3FF) << 14) | ((uly & 0x3FF) << 2));
        raw(op(0xE1), (u32(u16(i16(std::lround(s * 32)))) << 16) | u16(i16(std::lround(t * 32))));
        // Both steps are fixed here: 4096 for dsdx and 1024 for dtdy, whatever the rectangle.
        return raw(op(0xF1), (4096u << 16) | 1024u);
    }
    DisplayList& pipesync() { return raw(op(0xE7), 0); }
    DisplayList& loadsync() { return raw(op(0xE6), 0); }
    DisplayList& tilesync() { return raw(op(0xE8), 0); }
    DisplayList& fullsync() { return raw(op(0xE9), 0); }
    DisplayList& scissor(u32 ulx, u32 uly, u32 lrx, u32 lry) {
        // Whole-pixel coordinates are shifted into quarter-pixel fields without masking.
        return raw(op(0xED) | (ulx << 14) | (uly << 2), (lrx << 14) | (lry << 2));
    }
    DisplayList& prim_depth(u16 z, u16 dz) { return raw(op(0xEE), (u32(z) << 16) | dz); }
    // The stored count is count-1 in 10 bits, so a count of 0 wraps to 0x3FF.
    DisplayList& loadtlut(u32 tile, u32 count) { return raw(op(0xF0), ((tile & 7) << 24) | (((count - 1) & 0x3FF) << 14)); }
    // Tile size in quarter texels.
    DisplayList& settilesize(u32 tile, u32 uls4, u32 ult4, u32 lrs4, u32 lrt4) {
        return raw(op(0xF2) | ((uls4 & 0xFFF) << 12) | (ult4 & 0xFFF), ((tile & 7) << 24) | ((lrs4 & 0xFFF) << 12) | (lrt4 & 0xFFF));
    }
    DisplayList& loadblock(u32 tile, u32 uls, u32 ult, u32 lrs, u32 dxt) {
        return raw(op(0xF3) | ((uls & 0xFFF) << 12) | (ult & 0xFFF), ((tile & 7) << 24) | ((lrs & 0xFFF) << 12) | (dxt & 0xFFF));
    }
    struct TileParams {
        u32 fmt = 0, siz = 2, line = 0, tmem = 0, tile = 0, palette = 0;
        u32 cms = 0, mask_s = 0, shift_s = 0;  // cms bit 0 mirror, bit 1 clamp
        u32 cmt = 0, mask_t = 0, shift_t = 0;
    };
    DisplayList& settile(const TileParams& p) {
        // tmem is a byte address stored in 8-byte words (tmem/8), and line is also counted in
        // 8-byte words.
        return raw(op(0xF5) | ((p.fmt & 7) << 21) | ((p.siz & 3) << 19) | ((p.line & 0x1FF) << 9) | ((p.tmem / 8) & 0x1FF),
                   ((p.tile & 7) << 24) | ((p.palette & 15) << 20) | ((p.cmt & 3) << 18) | ((p.mask_t & 15) << 14) |
                       ((p.shift_t & 15) << 10) | ((p.cms & 3) << 8) | ((p.mask_s & 15) << 4) | (p.shift_s & 15));
    }
    DisplayList& fillrect(u32 ulx, u32 uly, u32 lrx, u32 lry) {
        return raw(op(0xF6) | (lrx << 14) | (lry << 2), (ulx << 14) | (uly << 2));
    }
    DisplayList& fill_color(u32 c) { return raw(op(0xF7), c); }
    DisplayList& fog_color(u32 c) { return raw(op(0xF8), c); }
    DisplayList& blend_color(u32 c) { return raw(op(0xF9), c); }
    DisplayList& prim_color(u32 c, u32 min_level = 0, u32 lod_frac = 0) {
        return raw(op(0xFA) | ((min_level & 0x1F) << 8) | (lod_frac & 0xFF), c);
    }
    DisplayList& env_color(u32 c) { return raw(op(0xFB), c); }
    DisplayList& combine(CombineMode m) { return raw(op(0xFC) | m.w0, m.w1); }
    DisplayList& timg(u32 fmt, u32 siz, u32 width, u32 address) {
        return raw(op(0xFD) | (fmt << 21) | (siz << 19) | ((width - 1) & 0xFFF), address);
    }
    DisplayList& zimg(u32 address) { return raw(op(0xFE), address); }
    DisplayList& cimg(u32 fmt, u32 siz, u32 width, u32 address) {
        return raw(op(0xFF) | (fmt << 21) | (siz << 19) | ((width - 1) & 0xFFF), address);
    }

    // The usual sequence for a 16-bit (or smaller) texture of w x h texels
    // loaded in one block into TMEM at 0 and described by render tile `tile`.
    DisplayList& load_texture(u32 address, u32 fmt, u32 siz, u32 w, u32 h, u32 tile, u32 tmem = 0,
                              u32 mask_s = 0, u32 mask_t = 0, u32 cms = 0, u32 cmt = 0) {
        // The load runs through tile 7 as 16-bit words, so the render tile's own size and format
        // are set afterwards without clashing with it.
        const u32 load_siz = 2;  // loaded as 16-bit words
        // The siz code 0, 1 or 2 means 4, 8 or 16 bits per texel. With w = 32, siz 2 gives 64
        // bytes per row, and siz 0 gives 16.
        const u32 bytes_per_row = (w << siz) >> 1;
        // Counts 16-bit units: a 32x32 16-bit texture gives (1024 << 2) / 4 = 1024.
        const u32 texels16 = (w * h << siz) / 4;  // 16-bit units
        // Rows shorter than 8 bytes still count as one word, which keeps the dxt division away
        // from zero.
        const u32 words_per_row = bytes_per_row / 8 ? bytes_per_row / 8 : 1;
        timg(fmt, load_siz, 1, address);
        TileParams lp;
        lp.fmt = fmt, lp.siz = load_siz, lp.tile = 7, lp.tmem = tmem;
        settile(lp);
        loadsync();
        // lrs is the last 16-bit unit, and never below 0. dxt is 2048 divided by words per row,
        // rounded up: 64-byte rows are 8 words, which gives 256.
        loadblock(7, 0, 0, (texels16 ? texels16 : 1) - 1, (2048 + words_per_row - 1) / words_per_row);
        pipesync();
        TileParams rp;
        // Rounds the row up to whole 8-byte words: 4 texels of 16 bits (8 bytes) give 1, and 12
        // bytes give 2.
        rp.fmt = fmt, rp.siz = siz, rp.line = (bytes_per_row + 7) / 8, rp.tmem = tmem, rp.tile = tile;
        rp.mask_s = mask_s, rp.mask_t = mask_t, rp.cms = cms, rp.cmt = cmt;
        settile(rp);
        // The lower-right corner is (w-1, h-1) in quarter texels, so a 32-texel width gives 124.
        return settilesize(tile, 0, 0, (w - 1) * 4, (h - 1) * 4);
    }

private:
    Rdram& rdram_;
    u32 start_;
    u32 pc_;
};

} // namespace gfxtest
