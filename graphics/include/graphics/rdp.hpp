#pragma once
// Per-pixel colour path of the software RDP: texel fetch from TMEM, mip
// selection, sampling, colour combiner and blender.
//
// Everything here works on a small RDP-state record (`krvl::rdp::State`) and
// not on the display-list interpreter, so that any executor (the software
// rasteriser or a GPU command recorder) can reuse the exact same arithmetic.
// The "prepared" forms (Sampler, Combiner, Blender) decode the mode words once
// per primitive; the plain functions are thin wrappers over them.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace krvl::rdp {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;
using u64 = std::uint64_t;

inline constexpr u32 tmem_size = 4096;

// Other-mode bits used by the pixel path.
namespace om {
inline constexpr u32 h_cycle_shift = 20;      // 0 one-cycle, 1 two-cycle, 2 copy, 3 fill
inline constexpr u32 h_persp = 1u << 19;      // perspective texture correction
inline constexpr u32 h_sharpen = 1u << 18;
inline constexpr u32 h_detail = 1u << 17;
inline constexpr u32 h_lod = 1u << 16;        // texture LOD on
inline constexpr u32 h_bilerp = 1u << 13;     // bilinear filtering
inline constexpr u32 h_average = 1u << 12;    // with bit 13: average filter
inline constexpr u32 l_force_blend = 1u << 14;
inline constexpr u32 l_alpha_cvg_sel = 1u << 13;
inline constexpr u32 l_cvg_x_alpha = 1u << 12;
inline constexpr u32 l_z_upd = 1u << 5;
inline constexpr u32 l_z_cmp = 1u << 4;
inline constexpr u32 l_zsrc_prim = 1u << 2;
} // namespace om

enum CycleType : u32 { cycle_1 = 0, cycle_2 = 1, cycle_copy = 2, cycle_fill = 3 };

// Tile descriptor as set by SETTILE / SETTILESIZE.
struct Tile {
    u32 format = 0;  // 0 RGBA, 1 YUV, 2 CI, 3 IA, 4 I
    u32 size = 0;    // 0 4-bit, 1 8-bit, 2 16-bit, 3 32-bit
    u32 line = 0;    // TMEM row stride in 8-byte words
    u32 tmem = 0;    // TMEM byte address
    u32 palette = 0;
    u32 clamp_s = 0, mirror_s = 0, mask_s = 0, shift_s = 0;
    u32 clamp_t = 0, mirror_t = 0, mask_t = 0, shift_t = 0;
    i32 uls = 0, ult = 0, lrs = 0, lrt = 0;  // whole texels
    u8 uls_frac = 0, ult_frac = 0;           // quarter texels
};

// Whether two tiles have the same bytes, so every field is equal (padding
// that differs only counts as a change); inline, without a call.
inline bool same_tile_bytes(const Tile& a, const Tile& b) {
#if defined(__SSE2__)
    static_assert(sizeof(Tile) >= 16);
    constexpr std::size_t size = sizeof(Tile);
    auto at = [](const Tile& tile, std::size_t offset) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const u8*>(&tile) + offset));
    };
    __m128i equal = _mm_cmpeq_epi8(at(a, size - 16), at(b, size - 16));
    for (std::size_t offset = 0; offset + 16 < size; offset += 16)
        equal = _mm_and_si128(equal, _mm_cmpeq_epi8(at(a, offset), at(b, offset)));
    return _mm_movemask_epi8(equal) == 0xFFFF;
#else
    return std::memcmp(&a, &b, sizeof(Tile)) == 0;
#endif
}

// The RDP state the pixel path reads.
struct State {
    const u8* tmem = nullptr;  // 4096 bytes
    u32 othermode_h = 0;
    u32 othermode_l = 0;
    u32 combine_w0 = 0;  // 24 bits
    u32 combine_w1 = 0;
    bool combine_set = false;
    u32 prim_color = 0xFFFFFFFF;
    u32 env_color = 0xFFFFFFFF;
    u32 blend_color = 0;
    u32 fog_color = 0;
    u8 prim_lod_frac = 0;
    u8 prim_min_level = 0;
    u8 texture_max_level = 0;
    u32 tlut_base = 2048;

    u32 cycle_type() const { return (othermode_h >> om::h_cycle_shift) & 3; }
};

// 8-bit expansions used by the texel decoders and the blender.
inline constexpr u8 expand5_table[32] = {0,   8,   16,  24,  32,  41,  49,  57,  65,  74,  82,
                                         90,  98,  106, 115, 123, 131, 139, 148, 156, 164, 172,
                                         180, 189, 197, 205, 213, 222, 230, 238, 246, 255};
constexpr u8 expand5(u32 v) { return expand5_table[v & 31]; }
constexpr u8 expand3(u32 v) { return static_cast<u8>((v & 7) * 255 / 7); }
constexpr u8 expand4(u32 v) { return static_cast<u8>((v & 15) * 17); }

// RGBA5551 packing of an 8-bit colour: the stored coverage bit is always 1.
constexpr u16 pack_rgba5551(u8 r, u8 g, u8 b) {
    return static_cast<u16>(((r >> 3) << 11) | ((g >> 3) << 6) | ((b >> 3) << 1) | 1);
}

extern const u8 bayer[16];

// ---------------------------------------------------------------------------
// Texel fetch and sampling

// A tile prepared for fetching: wrap rules, stride and decoder chosen once.
struct Sampler {
    // `decoded` reads a table of already decoded texels (see TexelCache).
    enum Kind : u8 { rgba16, rgba32, ia16, ia8, ia4, ci8, ci4, i8, i4, other16, decoded };
    // Fields are set by prepare(); a default-constructed sampler is unset.
    const u8* tmem;
    u32 tlut_base;
    u32 base;     // tile.tmem
    u32 stride;   // bytes per row
    u32 palette_offset;
    Kind kind;
    bool valid;  // false when the tile is larger than 1024 texels
    const u8 (*table)[4];  // decoded texels, row-major, for kind `decoded`
    u32 table_width;
    // Per axis: clamp limit, mask, mirror, shift factor and origin.
    struct Axis {
        bool clamp;
        bool mirror;
        u32 mask;     // 0 = no mask
        i32 limit;    // lr - ul
        float scale;  // shift factor
        float offset; // ul + frac / 4
        // The same wrap rules as branch-free constants (see wrap_fast).
        i32 lo, hi;   // clamp range (the whole int range without clamp)
        i32 pmask;    // period - 1 (0xFFFF without mask)
        i32 half;     // half period (0x10000 without mask)
        i32 flip;     // period - 1 when mirrored, else 0
    } s, t;

    Sampler() = default;
    Sampler(const State& state, const Tile& tile) { prepare(state, tile); }
    void prepare(const State& state, const Tile& tile);

    // Wraps one coordinate (returns the unsigned 16-bit result).
    static u32 wrap(const Axis& a, i32 v) {
        if (a.clamp) v = v < 0 ? 0 : (v > a.limit ? a.limit : v);
        if (a.mask != 0) {
            // Periods are powers of two: the mask gives the non-negative modulo.
            const i32 period = 2 << a.mask;
            const i32 half = 1 << a.mask;
            const i32 m = v & (period - 1);
            v = (a.mirror && m >= half) ? period - 1 - m : (m & (half - 1));
        }
        return static_cast<u32>(v) & 0xFFFF;
    }
    // wrap() from the precomputed constants: a mirrored value m >= half is
    // period - 1 - m, which for m < period is m XOR (period - 1).
    static u32 wrap_fast(const Axis& a, i32 v) {
        v = v < a.lo ? a.lo : (v > a.hi ? a.hi : v);
        const i32 m = v & a.pmask;
        return static_cast<u32>((m ^ ((m & a.half) ? a.flip : 0)) & (a.half - 1));
    }
    // Decodes the texel at wrapped coordinates.
    void decode(u32 s, u32 t, u8 out[4]) const;
    // One texel at integer tile coordinates; false for an oversized tile.
    bool fetch(i32 s, i32 t, u8 out[4]) const {
        if (!valid) return false;
        decode(wrap(this->s, s), wrap(this->t, t), out);
        return true;
    }
    // One sample; false when the coordinates are unusable or a fetch fails.
    bool sample(float s, float t, bool bilinear, bool average, u8 out[4]) const;
};

// Decoded copies of tiles, so that sampling reads four bytes per texel instead
// of decoding TMEM. The owner bumps `generation` on every texture or palette
// load; a table of an older generation is used again only when the TMEM bytes
// it was decoded from are still the same (a game loads the same textures
// every frame).
class TexelCache {
public:
    u64 generation = 0;
    // Points the sampler at a decoded table when the tile's wrapped texel
    // range is small enough; otherwise leaves it decoding TMEM. A run of
    // primitives on one tile finds the table of the last attach at once.
    void attach(Sampler& sampler, const State& state, const Tile& tile) {
        if (!sampler.valid || sampler.kind == Sampler::decoded) return;
        if (last_ < std::size(entries_)) {
            const Entry& last = entries_[last_];
            // Padding that differs only takes the search, which compares the
            // fields.
            if (last.generation == generation && last.tlut_base == state.tlut_base &&
                same_tile_bytes(last.tile, tile)) {
                point(sampler, last);
                return;
            }
        }
        attach_searching(sampler, state, tile);
    }

private:
    // Leaves the bytes a vector grows by unwritten: a table is decoded in
    // full right after it is sized.
    template <class T>
    struct UnfilledAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UnfilledAllocator<U>;
        };
        UnfilledAllocator() = default;
        template <class U>
        UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    struct Entry {
        u64 generation = ~u64(0);
        Tile tile;
        u32 tlut_base = 0;
        u32 width = 0, height = 0;
        std::vector<u8, UnfilledAllocator<u8>> texels;  // width * height * 4
        // The TMEM bytes the table was decoded from, from `source_begin`.
        u32 source_begin = 0;
        std::vector<u8> source;
    };
    // Enough for the distinct tables of a frame, so that the next frame finds
    // them all.
    static constexpr u32 capacity = 64;
    Entry entries_[capacity];
    void attach_searching(Sampler& sampler, const State& state, const Tile& tile);
    static void point(Sampler& sampler, const Entry& entry) {
        sampler.table = reinterpret_cast<const u8(*)[4]>(entry.texels.data());
        sampler.table_width = entry.width;
        sampler.kind = Sampler::decoded;
    }
    // The entries stamped with `stamped_generation_`, in stamping order (one
    // may appear twice when a decode reuses it). The list holds all of them
    // only for a generation first stamped after every earlier one; a count
    // above capacity (a full list, or a generation returned to) leaves the
    // search to all entries.
    u64 stamped_generation_ = ~u64(0);
    u64 unstamped_from_ = 0;  // no entry holds this generation or a later one
    u32 stamped_count_ = capacity + 1;
    u8 stamped_[capacity];
    void stamp(Entry& entry) {
        entry.generation = generation;
        if (stamped_generation_ != generation) {
            stamped_generation_ = generation;
            stamped_count_ = generation >= unstamped_from_ ? 0 : capacity + 1;
            if (generation >= unstamped_from_) unstamped_from_ = generation + 1;
        }
        if (stamped_count_ < capacity) stamped_[stamped_count_] = static_cast<u8>(&entry - entries_);
        if (stamped_count_ <= capacity) ++stamped_count_;
    }
    u32 next_ = 0;
    // The entry the last attach pointed a sampler at. It is never the one
    // replaced next, so the two samplers of one primitive keep their tables.
    u32 last_ = capacity;
};

bool fetch_tile_texel(const State& state, const Tile& tile, int s, int t, u8& r, u8& g, u8& b, u8& a);
bool sample_tile(const State& state, const Tile& tile, float s, float t, bool bilinear, u8 (&out)[4]);

struct LodSelection {
    u8 first = 0;
    u8 second = 1;
    float fraction = 1.0f;
};
LodSelection select_texture_lod(const State& state, float texels_per_pixel);

// ---------------------------------------------------------------------------
// Colour combiner

struct Combiner {
    // Source slots of the per-pixel input table (4 channels each).
    enum Slot : u8 {
        s_combined, s_tex0, s_tex1, s_prim, s_shade, s_env, s_one, s_zero,
        s_combined_a, s_tex0_a, s_tex1_a, s_prim_a, s_shade_a, s_env_a, s_lod, s_prim_lod,
        slot_count
    };
    struct Pass {
        u8 a, b, c, d;          // colour slots
        u8 aa, ab, ac, ad;      // alpha slots (channel 3 of the slot)
        // Shape of the colour and alpha equations: 0 general, 1 the result is
        // D alone ((A - B) * C is 0: A and B the same input or C zero).
        u8 colour_form, alpha_form;
    };
    u32 cycle = 0;
    bool set = false;
    int passes = 1;
    Pass pass[2] = {};  // slots remapped to the compact table below
    u8 prim[4] = {}, env[4] = {};
    u8 prim_lod_frac = 0;
    // One pass whose colour and alpha are both a plain input: where each comes
    // from (0 texel0, 1 texel1, 2 shade, 3 the constant below; 0xFF: no).
    u8 direct_colour = 0xFF, direct_alpha = 0xFF;
    u8 direct_constant[4] = {};
    // The mode is texel0 x shade (colour and alpha): (t * s + 127) / 255.
    bool modulate = false;
    // Compact input table: only the slots the mode reads, constants prefilled.
    u8 used = 0;
    u8 index[slot_count] = {};
    std::int16_t constants16[slot_count][4];  // rows below `used` are written by prepare
    Combiner() = default;
    explicit Combiner(const State& state) { prepare(state); }
    void prepare(const State& state);
    void direct_constant_set(bool alpha, const u8 v[4]);
    // Returns the alpha used for the alpha compare.
    u8 combine(const u8 texel0[4], const u8 texel1[4], const u8 shade[4], int lod_fraction, u8 out[4]) const;
    // True when the mode reads the second texel (TEXEL1 in cycle 0, TEXEL0 in cycle 1).
    static bool uses_texel1(u32 w0, u32 w1);
};

u8 combine_colors(const State& state, const u8 (&texel0)[4], const u8 (&texel1)[4], const u8 (&shade)[4],
                  int lod_fraction, u8 (&out)[4]);

// ---------------------------------------------------------------------------
// Blender

struct Blender {
    u32 l = 0;
    u32 cycle = 0;
    u8 compare = 0;        // othermode_l bits 0-1
    u8 blend_alpha = 0;    // blend colour alpha (threshold)
    u8 sel_p[2] = {}, sel_a[2] = {}, sel_m[2] = {}, sel_b[2] = {};
    // blend0/blend1: the cycle evaluates the blend equation (false also when
    // the equation gives P back unchanged); run1: the second cycle runs.
    bool blend0 = false, run1 = false, blend1 = false;
    bool cvg_x_alpha = false, alpha_cvg_sel = false;
    bool passthrough = false;  // the blender keeps the input colour
    u8 blend_rgb[3] = {}, fog_rgb[3] = {};
    u8 fog_a = 0;

    Blender() = default;
    explicit Blender(const State& state) { prepare(state); }
    void prepare(const State& state);
    // False rejects the pixel; true gives the RGBA5551 value to store.
    bool blend(const u8 color[4], u8 shade_alpha, u8 compare_alpha, u16 dst, int x, int y, u16& out) const;
};

bool blend_colors(const State& state, const u8 (&color)[4], u8 shade_alpha, u8 compare_alpha, u16 dst, int x,
                  int y, u16& out);

} // namespace krvl::rdp
