// Per-pixel colour path: texel decode, sampling, LOD, combiner, blender.
#include "graphics/rdp.hpp"

#include "rdp_pixel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <type_traits>

namespace krvl::rdp {

// Row-major 4x4 threshold matrix indexed by (y & 3) * 4 + (x & 3). blend() multiplies an entry by
// 16, so thresholds run from 0 to 240 in steps of 16.
const u8 bayer[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

// Checks at compile time that expand5_table holds v * 255 / 31 for each 5-bit v (16 gives 131).
// The SSE2 RGBA16 table decode computes the same values as (v * 1053) >> 7, and the two must
// agree.
static_assert([] {
    for (u32 v = 0; v < 32; ++v)
        if (expand5_table[v] != v * 255 / 31) return false;
    return true;
}());

namespace {

// Maps a 4-bit shift code to a coordinate scale. Codes 1..10 divide by 2^shift (3 gives 1/8).
// Codes 11..15 multiply by 2^(16 - shift) (11 gives 32, 15 gives 2). Code 0 leaves coordinates
// unscaled.
inline float shift_factor(u32 shift) {
    if (shift >= 1 && shift <= 10) return 1.0f / static_cast<float>(1u << shift);
    if (shift >= 11) return static_cast<float>(1u << (16 - shift));
    return 1.0f;
}

} // namespace

// Fills every field sample(), decode() and the table decoders read, so it must run before any of
// them. Nothing here reads TMEM contents; only the pointer is copied.
void Sampler::prepare(const State& state, const Tile& tile) {
    tmem = state.tmem;
    table = nullptr;
    table_width = 0;
    tlut_base = state.tlut_base;
    base = tile.tmem;
    const u32 s_extent = static_cast<u32>(tile.lrs - tile.uls);
    const u32 t_extent = static_cast<u32>(tile.lrt - tile.ult);
    // A tile whose lower-right corner lies before its upper-left makes the unsigned extent huge,
    // so it fails the 1023 bound just as an oversized tile does.
    valid = tmem != nullptr && s_extent <= 1023 && t_extent <= 1023;

    const u32 fmt = tile.format, siz = tile.size;
    // Any format/size pair not listed becomes other16, which decodes as 5551 with alpha forced to
    // 255.
    if (fmt == 0 && siz == 2) kind = rgba16;
    else if (fmt == 0 && siz == 3) kind = rgba32;
    else if (fmt == 3 && siz == 2) kind = ia16;
    else if (fmt == 3 && siz == 1) kind = ia8;
    else if (fmt == 3 && siz == 0) kind = ia4;
    else if (fmt == 2 && siz == 1) kind = ci8;
    else if (fmt == 2 && siz == 0) kind = ci4;
    else if (fmt == 4 && siz == 1) kind = i8;
    else if (fmt == 4 && siz == 0) kind = i4;
    else kind = other16;

    // An explicit line length is in 8-byte words. Otherwise the stride is the byte width of one
    // row of s_extent + 1 texels, rounded up. For example, 32 texels at size 2 give ((32 << 2) +
    // 1) >> 1 = 64 bytes, and 32 texels at size 0 give 33 >> 1 = 16 bytes.
    if (tile.line != 0) {
        stride = tile.line * 8;
    } else {
        const u32 size_shift = (fmt == 0 && siz == 3) ? 2 : (siz & 3);
        stride = (((s_extent + 1) << size_shift) + 1) >> 1;
    }
    // Each palette is 16 two-byte entries, so palette 3 starts 96 bytes past tlut_base. Only the
    // ci4 decode adds this offset.
    palette_offset = 32 * (tile.palette & 15);

    s.clamp = tile.clamp_s != 0;
    s.mirror = tile.mirror_s != 0;
    s.mask = tile.mask_s & 15;
    s.limit = static_cast<i32>(s_extent);
    s.scale = shift_factor(tile.shift_s & 15);
    // The fractional part of the tile origin is in quarters, so uls 5 with uls_frac 2 gives an
    // offset of 5.5.
    s.offset = static_cast<float>(tile.uls) + static_cast<float>(tile.uls_frac) / 4.0f;
    t.clamp = tile.clamp_t != 0;
    t.mirror = tile.mirror_t != 0;
    t.mask = tile.mask_t & 15;
    t.limit = static_cast<i32>(t_extent);
    t.scale = shift_factor(tile.shift_t & 15);
    t.offset = static_cast<float>(tile.ult) + static_cast<float>(tile.ult_frac) / 4.0f;
    // Clamped axes are bounded to [0, limit]; others get the full int range. A mask of m gives
    // pmask 2^(m+1) - 1 and half 2^m (m = 5: 63 and 32), and flip equals pmask only when
    // mirroring. Mask 0 means pmask 0xFFFF, half 0x10000 and no flip.
    for (Axis* a : {&s, &t}) {
        a->lo = a->clamp ? 0 : INT32_MIN;
        a->hi = a->clamp ? a->limit : INT32_MAX;
        a->pmask = a->mask != 0 ? (2 << a->mask) - 1 : 0xFFFF;
        a->half = a->mask != 0 ? (1 << a->mask) : 0x10000;
        a->flip = (a->mask != 0 && a->mirror) ? (2 << a->mask) - 1 : 0;
    }
}

// Turns the runtime kind into a compile-time template argument. Kinds without their own case fall
// to the other16 decode.
void Sampler::decode(u32 ws, u32 wt, u8 out[4]) const {
    switch (kind) {
    case rgba16: detail::decode_kind<rgba16>(*this, ws, wt, out); break;
    case rgba32: detail::decode_kind<rgba32>(*this, ws, wt, out); break;
    case ia16: detail::decode_kind<ia16>(*this, ws, wt, out); break;
    case ia8: detail::decode_kind<ia8>(*this, ws, wt, out); break;
    case ia4: detail::decode_kind<ia4>(*this, ws, wt, out); break;
    case ci8: detail::decode_kind<ci8>(*this, ws, wt, out); break;
    case ci4: detail::decode_kind<ci4>(*this, ws, wt, out); break;
    case i8: detail::decode_kind<i8>(*this, ws, wt, out); break;
    case i4: detail::decode_kind<i4>(*this, ws, wt, out); break;
    case decoded: detail::decode_kind<decoded>(*this, ws, wt, out); break;
    default: detail::decode_kind<other16>(*this, ws, wt, out); break;
    }
}

bool Sampler::sample(float fs_in, float ft_in, bool bilinear, bool average, u8 out[4]) const {
    return detail::sample(*this, fs_in, ft_in, bilinear, average, out);
}

namespace {

// Compares every tile field that changes decoded texels. Shift and fractional origin are left out
// because they only move coordinates, so tiles that differ only in those share one cached table.
bool same_tile(const Tile& a, const Tile& b) {
    return a.format == b.format && a.size == b.size && a.line == b.line && a.tmem == b.tmem &&
           a.palette == b.palette && a.clamp_s == b.clamp_s && a.mirror_s == b.mirror_s && a.mask_s == b.mask_s &&
           a.clamp_t == b.clamp_t && a.mirror_t == b.mirror_t && a.mask_t == b.mask_t && a.uls == b.uls &&
           a.ult == b.ult && a.lrs == b.lrs && a.lrt == b.lrt;
}

// Number of distinct wrapped coordinates on an axis, or 0 when unbounded.
u32 axis_range(const Sampler::Axis& a) {
    // Only masks 1..10 bound the table (mask 6 gives 64 columns). A clamp without a mask gives
    // limit + 1 (extent 31 gives 32). Anything else returns 0, and the caller then builds no
    // table.
    if (a.mask != 0) return a.mask <= 10 ? (1u << a.mask) : 0;
    if (a.clamp) return static_cast<u32>(a.limit) + 1;
    return 0;
}

#if defined(__SSE2__)
// Sixteen bytes of TMEM row `row` (a multiple of 4) from byte `offset` (a
// multiple of 16) as they read after the swizzle of odd rows, which exchanges
// the 4-byte halves of each 8-byte word. The swizzle moves whole 4-byte groups
// and a group never crosses the end of TMEM, so the bytes are four 32-bit
// loads, or one 16-byte load when they are two whole words before the end.
inline __m128i load_tmem_row16(const u8* tmem, u32 row, u32 offset, bool odd_row) {
    // TMEM is 4 KiB and row addresses wrap at its end.
    const u32 start = (row + offset) & 0xFFF;
    // Row is a multiple of 4 and offset a multiple of 16, so an 8-aligned start means the bytes
    // are two whole 8-byte words. The odd-row swizzle is then the lane swap (1, 0, 3, 2), and
    // 0xFF0 is the last start whose 16 bytes end at 0x1000.
    if (start % 8 == 0 && start <= 0xFF0) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tmem + start));
        return odd_row ? _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)) : v;
    }
    const u32 swizzle = odd_row ? 4 : 0;
    u32 group[4];
    // Each 4-byte group is swizzled and wrapped on its own, which is correct even when the run
    // straddles the end of TMEM.
    for (u32 k = 0; k < 4; ++k) std::memcpy(&group[k], tmem + (((row + offset + 4 * k) ^ swizzle) & 0xFFF), 4);
    return _mm_set_epi32(static_cast<int>(group[3]), static_cast<int>(group[2]), static_cast<int>(group[1]),
                         static_cast<int>(group[0]));
}
#endif

// The decoded table of an RGBA16 tile, w x h texels from wrapped (0, 0).
void decode_rgba16_table(const Sampler& sm, u32 w, u32 h, u8* out) {
    // The output is row-major, four bytes per texel, with w texels per row.
    for (u32 t = 0; t < h; ++t) {
        u32 s = 0;
#if defined(__SSE2__)
        const u32 row = sm.base + sm.stride * t;
        // load_tmem_row16 needs a row that is a multiple of 4. Other rows, and the last w % 8
        // texels of any row, go through the scalar decode.
        if (row % 4 == 0) {
            // Texels 2p and 2p + 1 are the four bytes at (row + 4p) ^ x, so
            // eight texels are sixteen bytes of the row.
            const __m128i m5 = _mm_set1_epi16(31), scale = _mm_set1_epi16(1053), one = _mm_set1_epi16(1);
            const __m128i low = _mm_set1_epi16(0xFF);
            for (; s + 8 <= w; s += 8, out += 32) {
                __m128i v = load_tmem_row16(sm.tmem, row, 2 * s, t & 1);
                // TMEM holds each 16-bit texel high byte first, so the bytes of every lane are
                // swapped before the fields are extracted.
                v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));  // big-endian halves
                // expand5(c) = c * 255 / 31 = (c * 1053) >> 7 for c < 32.
                auto expand = [&](int shift) {
                    return _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(v, shift), m5), scale), 7);
                };
                const __m128i r = expand(11), gr = expand(6), b = expand(1);
                // 0 minus the low bit is 0xFFFF when the bit is set, masked to 0xFF. Alpha is
                // therefore 255 or 0, matching decode5551.
                const __m128i a = _mm_and_si128(_mm_sub_epi16(_mm_setzero_si128(), _mm_and_si128(v, one)), low);
                // Packs each texel's channels as R | G << 8 in one lane and B | A << 8 in another.
                // Interleaving the two lane sets yields RGBA bytes for texels 0-3 and then 4-7.
                const __m128i rg = _mm_or_si128(r, _mm_slli_epi16(gr, 8));
                const __m128i ba = _mm_or_si128(b, _mm_slli_epi16(a, 8));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rg, ba));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rg, ba));
            }
        }
#endif
        for (; s < w; ++s, out += 4) detail::decode_kind<Sampler::rgba16>(sm, s, t, out);
    }
}

// The decoded table of an 8-bit IA or I tile, w x h texels from wrapped (0, 0).
template <Sampler::Kind K>
void decode_8bit_table(const Sampler& sm, u32 w, u32 h, u8* out) {
    // Only these two kinds have one byte per texel with the layouts below.
    static_assert(K == Sampler::ia8 || K == Sampler::i8);
    for (u32 t = 0; t < h; ++t) {
        u32 s = 0;
#if defined(__SSE2__)
        const u32 row = sm.base + sm.stride * t;
        if (row % 4 == 0) {
            // Sixteen texels are sixteen bytes of the row.
            const __m128i nibble = _mm_set1_epi8(15);
            for (; s + 16 <= w; s += 16, out += 64) {
                const __m128i v = load_tmem_row16(sm.tmem, row, s, t & 1);
                // For i8 the byte is both the intensity and the alpha.
                __m128i intensity = v, alpha = v;
                if constexpr (K == Sampler::ia8) {
                    // expand4(n) = n * 17 = n | n << 4 for n < 16, byte by byte.
                    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
                    const __m128i low = _mm_and_si128(v, nibble);
                    intensity = _mm_or_si128(high, _mm_slli_epi16(high, 4));
                    alpha = _mm_or_si128(low, _mm_slli_epi16(low, 4));
                }
                // Pairing intensity with itself and with alpha, then interleaving the pairs, gives
                // I, I, I, A for each of the sixteen texels in order.
                const __m128i ii_lo = _mm_unpacklo_epi8(intensity, intensity);
                const __m128i ii_hi = _mm_unpackhi_epi8(intensity, intensity);
                const __m128i ia_lo = _mm_unpacklo_epi8(intensity, alpha);
                const __m128i ia_hi = _mm_unpackhi_epi8(intensity, alpha);
                __m128i* to = reinterpret_cast<__m128i*>(out);
                _mm_storeu_si128(to, _mm_unpacklo_epi16(ii_lo, ia_lo));
                _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(ii_lo, ia_lo));
                _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(ii_hi, ia_hi));
                _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(ii_hi, ia_hi));
            }
        }
#endif
        for (; s < w; ++s, out += 4) detail::decode_kind<K>(sm, s, t, out);
    }
}

// The TMEM bytes a table of w x h texels reads, [begin, begin + size): the
// whole of TMEM when its rows wrap past the end or the kind reads a palette or
// both halves; otherwise the 8-byte words from the first row's to the end of
// the last (the swizzle of odd rows stays inside a word).
void table_source(const Sampler& sm, u32 w, u32 h, u32& begin, u32& size) {
    // rgba32 reads both 2 KiB halves and the palette kinds read the palette, so they leave
    // row_bytes at 0 and take the whole of TMEM.
    u64 row_bytes = 0;
    switch (sm.kind) {
    case Sampler::rgba16:
    case Sampler::ia16:
    case Sampler::other16: row_bytes = 2 * u64(w); break;
    case Sampler::ia8:
    case Sampler::i8: row_bytes = w; break;
    case Sampler::ia4:
    case Sampler::i4: row_bytes = (u64(w) + 1) / 2; break;
    default: break;  // rgba32 and the palette kinds
    }
    // The caller guarantees h is at least 1. For example, rgba16 with base 0, stride 64, h = 32, w
    // = 32 gives 64 * 31 + 64 = 2048, so the source is [0, 2048).
    const u64 end = (u64(sm.base) + u64(sm.stride) * (h - 1) + row_bytes + 7) & ~u64(7);
    if (row_bytes == 0 || end > tmem_size) {
        begin = 0, size = tmem_size;
        return;
    }
    begin = sm.base & ~7u;
    size = static_cast<u32>(end) - begin;
}

} // namespace

void TexelCache::attach_searching(Sampler& sampler, const State& state, const Tile& tile) {
    // Both axes must be bounded and the table at most 16384 texels (such as 128 x 128). Otherwise
    // the sampler is returned untouched and keeps decoding from TMEM.
    const u32 w = axis_range(sampler.s), h = axis_range(sampler.t);
    if (w == 0 || h == 0 || u64(w) * h > 16384) return;
    // At most one entry of this generation matches (a table is decoded only
    // when none does); runs of primitives mostly reuse the last one.
    auto same_inputs = [&](const Entry& e) {
        return !e.texels.empty() && e.tlut_base == state.tlut_base && same_tile(e.tile, tile);
    };
    auto matches = [&](const Entry& e) { return e.generation == generation && same_inputs(e); };
    // The entry used last is tested first, since consecutive primitives usually use the same tile.
    Entry* hit = last_ < std::size(entries_) && matches(entries_[last_]) ? &entries_[last_] : nullptr;
    if (generation >= unstamped_from_) {
        // No entry holds this generation yet.
    } else if (stamped_generation_ == generation && stamped_count_ <= capacity) {
        for (u32 i = 0; !hit && i < stamped_count_; ++i)
            if (matches(entries_[stamped_[i]])) hit = &entries_[stamped_[i]];
    } else {
        for (u32 i = 0; !hit && i < std::size(entries_); ++i)
            if (matches(entries_[i])) hit = &entries_[i];
    }
    u32 source_begin = 0, source_size = 0;
    // With no entry for this generation, an older entry is reused when its source range and bytes
    // match the current TMEM exactly. It is then stamped so the next search finds it in the fast
    // path.
    if (!hit) {
        // A table of an older generation decoded from the same bytes.
        table_source(sampler, w, h, source_begin, source_size);
        const u8* source = state.tmem + source_begin;
        for (u32 i = 0; !hit && i < std::size(entries_); ++i) {
            Entry& e = entries_[i];
            if (e.source_begin == source_begin && e.source.size() == source_size && same_inputs(e) &&
                std::memcmp(e.source.data(), source, source_size) == 0) {
                stamp(e);
                hit = &e;
            }
        }
    }
    if (!hit) {
        // Slots are reused round robin, but the slot that holds the last-used entry is skipped.
        if (next_ == last_) next_ = (next_ + 1) % capacity;
        hit = &entries_[next_];
        next_ = (next_ + 1) % capacity;
        stamp(*hit);
        hit->tile = tile;
        hit->tlut_base = state.tlut_base;
        hit->width = w;
        hit->height = h;
        hit->source_begin = source_begin;
        // The source bytes are kept so a later generation can reuse this table by a byte
        // comparison instead of decoding again.
        hit->source.assign(state.tmem + source_begin, state.tmem + source_begin + source_size);
        hit->texels.resize(std::size_t(w) * h * 4);
        u8* out = hit->texels.data();
    // The integral_constant argument carries the kind as a type, so each case instantiates
    // decode_kind for one kind.
    auto fill = [&](auto kind) {
            for (u32 t = 0; t < h; ++t)
                for (u32 s = 0; s < w; ++s, out += 4) detail::decode_kind<decltype(kind)::value>(sampler, s, t, out);
        };
        switch (sampler.kind) {
        case Sampler::rgba16: decode_rgba16_table(sampler, w, h, out); break;
        case Sampler::rgba32: fill(std::integral_constant<Sampler::Kind, Sampler::rgba32>{}); break;
        case Sampler::ia16: fill(std::integral_constant<Sampler::Kind, Sampler::ia16>{}); break;
        case Sampler::ia8: decode_8bit_table<Sampler::ia8>(sampler, w, h, out); break;
        case Sampler::ia4: fill(std::integral_constant<Sampler::Kind, Sampler::ia4>{}); break;
        case Sampler::ci8: fill(std::integral_constant<Sampler::Kind, Sampler::ci8>{}); break;
        case Sampler::ci4: fill(std::integral_constant<Sampler::Kind, Sampler::ci4>{}); break;
        case Sampler::i8: decode_8bit_table<Sampler::i8>(sampler, w, h, out); break;
        case Sampler::i4: fill(std::integral_constant<Sampler::Kind, Sampler::i4>{}); break;
        // other16 and decoded have no case of their own and go through the runtime dispatch in
        // decode().
        default:
            for (u32 t = 0; t < h; ++t)
                for (u32 s = 0; s < w; ++s, out += 4) sampler.decode(s, t, out);
        }
    }
    last_ = static_cast<u32>(hit - entries_);
    point(sampler, *hit);
}

// Returns false, leaving r, g, b and a unwritten, when the sampler's fetch fails.
bool fetch_tile_texel(const State& state, const Tile& tile, int s, int t, u8& r, u8& g, u8& b, u8& a) {
    Sampler sampler(state, tile);
    u8 out[4];
    if (!sampler.fetch(s, t, out)) return false;
    r = out[0];
    g = out[1];
    b = out[2];
    a = out[3];
    return true;
}

bool sample_tile(const State& state, const Tile& tile, float s, float t, bool bilinear, u8 (&out)[4]) {
    Sampler sampler(state, tile);
    // The four-texel average applies only when both the bilerp and the average bits are set.
    const bool average = (state.othermode_h & (om::h_bilerp | om::h_average)) == (om::h_bilerp | om::h_average);
    return sampler.sample(s, t, bilinear, average, out);
}

LodSelection select_texture_lod(const State& state, float x) {
    LodSelection r;
    const u32 h = state.othermode_h;
    const int n = state.texture_max_level;
    // With LOD off, the default-constructed selection is returned.
    if (!(h & om::h_lod)) return r;
    const bool detail = (h & om::h_detail) != 0, sharpen = (h & om::h_sharpen) != 0;
    if (detail || sharpen) {
        // Detail and sharpen raise x to at least prim_min_level / 32 (16 gives 0.5). The negated
        // compare also replaces a NaN x with that minimum.
        const float minimum = static_cast<float>(state.prim_min_level) / 32.0f;
        if (!(x >= minimum)) x = minimum;
    }
    // An infinite input (a vanishing w) counts as the largest finite one, and
    // log2 of the largest ones may round up to 128: the level stays at 127 so
    // that 2^p and the fraction are finite.
    constexpr int largest_level = std::numeric_limits<float>::max_exponent - 1;
    // Values at or below 1e-8, and NaN, become 1e-8, so log2 is always finite.
    const float a = x > 1e-8f ? std::min(x, std::numeric_limits<float>::max()) : 1e-8f;
    const int c = std::min(static_cast<int>(std::floor(std::log2(a))), largest_level);
    const int p = c > 0 ? c : 0;
    // The fraction of a within its power of two. For x = 3: c = 1, p = 1, l = 0.5. For x = 0.25: c
    // = -2, p = 0, l = -0.75.
    const float l = a / std::ldexp(1.0f, p) - 1.0f;
    auto clampn = [n](int v) { return static_cast<u8>(v < n ? v : n); };
    // Sharpen uses a itself as the fraction below 1 and starts one level above c. With x = 3 and n
    // = 5 this gives levels 2 and 3 with fraction 0.5.
    if (sharpen) {
        r.fraction = l < 0 ? a : l;
        const int k = c + 1 > 0 ? c + 1 : 0;
        r.first = clampn(k);
        r.second = clampn(k + 1);
    } else if (detail) {
        r.fraction = c >= n ? 1.0f : l;
        r.first = clampn(p);
        r.second = clampn(p + 1);
    } else {
        // Past the last level the fraction is pinned to 1, and a negative l becomes 0. With x = 3
        // and n = 5: levels 1 and 2, fraction 0.5. With x = 0.25: levels 0 and 0, fraction 0.
        r.fraction = c >= n ? 1.0f : (l > 0 ? l : 0.0f);
        r.first = clampn(p);
        r.second = clampn(c + 1 > 0 ? c + 1 : 0);
    }
    return r;
}

// ---------------------------------------------------------------------------

namespace {

// Maps the 4-bit A field to a slot; codes 8..15 select zero.
constexpr u8 colour_a_slot(u32 v) {
    constexpr u8 t[8] = {Combiner::s_combined, Combiner::s_tex0, Combiner::s_tex1, Combiner::s_prim,
                         Combiner::s_shade, Combiner::s_env, Combiner::s_one, Combiner::s_zero};
    return v < 8 ? t[v] : u8(Combiner::s_zero);
}
// B matches A except that code 6 selects zero instead of one.
constexpr u8 colour_b_slot(u32 v) {
    return v == 6 ? u8(Combiner::s_zero) : colour_a_slot(v);
}
// The 5-bit C field adds the alpha and LOD inputs; codes 16..31 select zero.
constexpr u8 colour_c_slot(u32 v) {
    constexpr u8 t[16] = {Combiner::s_combined, Combiner::s_tex0,   Combiner::s_tex1,   Combiner::s_prim,
                          Combiner::s_shade,    Combiner::s_env,    Combiner::s_zero,   Combiner::s_combined_a,
                          Combiner::s_tex0_a,   Combiner::s_tex1_a, Combiner::s_prim_a, Combiner::s_shade_a,
                          Combiner::s_env_a,    Combiner::s_lod,    Combiner::s_prim_lod, Combiner::s_zero};
    return v < 16 ? t[v] : u8(Combiner::s_zero);
}
constexpr u8 colour_d_slot(u32 v) { return colour_a_slot(v & 7); }
constexpr u8 alpha_abd_slot(u32 v) { return colour_a_slot(v & 7); }
// Alpha C differs from the other alpha fields: code 0 is the LOD fraction and code 6 the primitive
// LOD fraction.
constexpr u8 alpha_c_slot(u32 v) {
    constexpr u8 t[8] = {Combiner::s_lod,   Combiner::s_tex0, Combiner::s_tex1,     Combiner::s_prim,
                         Combiner::s_shade, Combiner::s_env,  Combiner::s_prim_lod, Combiner::s_zero};
    return t[v & 7];
}

// Applied to the second pass of a two-cycle combine, whose texel 0 and texel 1 codes then select
// the other texel.
u8 swap_texels(u8 slot) {
    switch (slot) {
    case Combiner::s_tex0: return Combiner::s_tex1;
    case Combiner::s_tex1: return Combiner::s_tex0;
    case Combiner::s_tex0_a: return Combiner::s_tex1_a;
    case Combiner::s_tex1_a: return Combiner::s_tex0_a;
    default: return slot;
    }
}

// Splits a word with R in the high byte, so 0xFF804000 gives 255, 128, 64, 0.
inline void unpack_color(u32 w, u8 out[4]) {
    out[0] = static_cast<u8>(w >> 24);
    out[1] = static_cast<u8>(w >> 16);
    out[2] = static_cast<u8>(w >> 8);
    out[3] = static_cast<u8>(w);
}

} // namespace

// Colour and alpha write separate bytes, so a direct colour from prim and a direct alpha from env
// can share the one constant row.
void Combiner::direct_constant_set(bool alpha, const u8 v[4]) {
    if (alpha) direct_constant[3] = v[3];
    else direct_constant[0] = v[0], direct_constant[1] = v[1], direct_constant[2] = v[2];
}

void Combiner::prepare(const State& state) {
    cycle = state.cycle_type();
    set = state.combine_set;
    // Only the low 24 bits of w0 carry combiner fields.
    const u32 w0 = state.combine_w0 & 0xFFFFFF, w1 = state.combine_w1;
    Pass first{colour_a_slot((w0 >> 20) & 15), colour_b_slot((w1 >> 28) & 15), colour_c_slot((w0 >> 15) & 31),
               colour_d_slot((w1 >> 15) & 7),  alpha_abd_slot((w0 >> 12) & 7), alpha_abd_slot((w1 >> 12) & 7),
               alpha_c_slot((w0 >> 9) & 7),    alpha_abd_slot((w1 >> 9) & 7), 0, 0};
    Pass second{colour_a_slot((w0 >> 5) & 15), colour_b_slot((w1 >> 24) & 15), colour_c_slot(w0 & 31),
                colour_d_slot((w1 >> 6) & 7),  alpha_abd_slot((w1 >> 21) & 7), alpha_abd_slot((w1 >> 3) & 7),
                alpha_c_slot((w1 >> 18) & 7),  alpha_abd_slot(w1 & 7), 0, 0};
    // Two-cycle mode runs the first-cycle fields and then the swapped second-cycle fields.
    // One-cycle mode runs the second-cycle fields alone, without the swap.
    if (cycle == cycle_2) {
        passes = 2;
        pass[0] = first;
        Pass& p = pass[1];
        p = second;
        for (u8* f : {&p.a, &p.b, &p.c, &p.d, &p.aa, &p.ab, &p.ac, &p.ad}) *f = swap_texels(*f);
    } else {
        passes = 1;
        pass[0] = second;
    }
    unpack_color(state.prim_color, prim);
    unpack_color(state.env_color, env);
    prim_lod_frac = state.prim_lod_frac;

    for (int p = 0; p < passes; ++p) {
        Pass& q = pass[p];
        // Form 1 marks a pass whose A - B or C term is always zero, so its result is D alone.
        q.colour_form = (q.a == q.b || q.c == s_zero) ? 1 : 0;
        q.alpha_form = (q.aa == q.ab || q.ac == s_zero) ? 1 : 0;
    }
    // A second cycle that hands the combined colour and alpha on unchanged
    // leaves the result (and the first-cycle alpha) to the first.
    const bool second_passes_through =
        passes == 2 && pass[1].colour_form == 1 && pass[1].d == s_combined && pass[1].alpha_form == 1 &&
        (pass[1].ad == s_combined || pass[1].ad == s_combined_a);
    // A single pass that only passes inputs through needs no arithmetic.
    direct_colour = direct_alpha = 0xFF;
    // These checks run before the slot remap below, because they compare slot identifiers, not
    // rows.
    if ((passes == 1 || second_passes_through) && pass[0].colour_form == 1 && pass[0].alpha_form == 1) {
        // Returns the index into combine()'s source list: texel 0, texel 1, shade, or 3 for the
        // constant row filled here. Any other slot returns 0xFF, which rules out the direct path.
        auto source = [&](u8 slot, bool alpha) -> u8 {
            switch (slot) {
            case s_tex0: return 0;
            case s_tex1: return 1;
            case s_shade: return 2;
            case s_prim: direct_constant_set(alpha, prim); return 3;
            case s_env: direct_constant_set(alpha, env); return 3;
            case s_one: { const u8 v[4] = {255, 255, 255, 255}; direct_constant_set(alpha, v); return 3; }
            case s_zero: { const u8 v[4] = {0, 0, 0, 0}; direct_constant_set(alpha, v); return 3; }
            default: return 0xFF;
            }
        };
        const u8 dc = source(pass[0].d, false);
        const u8 da = source(pass[0].ad, true);
        if (dc != 0xFF && da != 0xFF) direct_colour = dc, direct_alpha = da;
    }
    // texel0 x shade in colour and alpha, in one cycle or followed by a cycle
    // that passes the combined value through.
    auto modulates = [](const Pass& q) {
        return q.a == s_tex0 && q.b == s_zero && q.c == s_shade && q.d == s_zero && q.aa == s_tex0 &&
               q.ab == s_zero && q.ac == s_shade && q.ad == s_zero;
    };
    // The modulate shortcut applies only when the combiner set flag is on and the mode is not
    // copy.
    modulate = set && cycle != cycle_copy && modulates(pass[0]) && (passes == 1 || second_passes_through);
    // Compact table: slot -> row, in order of first use; constants prefilled.
    for (u8& i : index) i = 0xFF;
    used = 0;
    for (int p = 0; p < passes; ++p)
        for (u8* f : {&pass[p].a, &pass[p].b, &pass[p].c, &pass[p].d, &pass[p].aa, &pass[p].ab, &pass[p].ac,
                      &pass[p].ad}) {
            // Each distinct slot gets the next row in order of first use. Every pass field is
            // rewritten from a slot to that row, which combine() indexes directly.
            if (index[*f] == 0xFF) index[*f] = used++;
            *f = index[*f];
        }
    for (int r = 0; r < used; ++r)
        for (std::int16_t& v : constants16[r]) v = 0;
    // Constants are written only for slots some pass reads. The other used rows stay zero until
    // combine() fills them per pixel.
    auto constant = [&](u8 slot, int r, int g, int b, int a) {
        if (index[slot] == 0xFF) return;
        std::int16_t* row = constants16[index[slot]];
        row[0] = std::int16_t(r), row[1] = std::int16_t(g), row[2] = std::int16_t(b), row[3] = std::int16_t(a);
    };
    constant(s_prim, prim[0], prim[1], prim[2], prim[3]);
    constant(s_env, env[0], env[1], env[2], env[3]);
    constant(s_one, 255, 255, 255, 255);
    constant(s_zero, 0, 0, 0, 0);
    constant(s_prim_a, prim[3], prim[3], prim[3], prim[3]);
    constant(s_env_a, env[3], env[3], env[3], env[3]);
    constant(s_prim_lod, prim_lod_frac, prim_lod_frac, prim_lod_frac, prim_lod_frac);
}

// Reads the raw fields of both cycles whatever the cycle type. Texel 1 is code 2 in the first
// cycle (9 for C's texel-1 alpha), and code 1 (8 for C) in the second, matching the swap prepare
// applies there.
bool Combiner::uses_texel1(u32 w0, u32 w1) {
    const u32 ca0 = (w0 >> 20) & 15, cb0 = (w1 >> 28) & 15, cc0 = (w0 >> 15) & 31, cd0 = (w1 >> 15) & 7;
    const u32 aa0 = (w0 >> 12) & 7, ab0 = (w1 >> 12) & 7, ac0 = (w0 >> 9) & 7, ad0 = (w1 >> 9) & 7;
    const u32 ca1 = (w0 >> 5) & 15, cb1 = (w1 >> 24) & 15, cc1 = w0 & 31, cd1 = (w1 >> 6) & 7;
    const u32 aa1 = (w1 >> 21) & 7, ab1 = (w1 >> 3) & 7, ac1 = (w1 >> 18) & 7, ad1 = w1 & 7;
    return ca0 == 2 || cb0 == 2 || cc0 == 2 || cc0 == 9 || cd0 == 2 || aa0 == 2 || ab0 == 2 || ac0 == 2 ||
           ad0 == 2 || ca1 == 1 || cb1 == 1 || cc1 == 1 || cc1 == 8 || cd1 == 1 || aa1 == 1 || ab1 == 1 ||
           ac1 == 1 || ad1 == 1;
}

u8 Combiner::combine(const u8 texel0[4], const u8 texel1[4], const u8 shade[4], int lod_fraction, u8 out[4]) const {
    return detail::combine(*this, texel0, texel1, shade, lod_fraction, out);
}

u8 combine_colors(const State& state, const u8 (&texel0)[4], const u8 (&texel1)[4], const u8 (&shade)[4],
                  int lod_fraction, u8 (&out)[4]) {
    // Builds a fresh Combiner for every call, so loops should keep a prepared one instead.
    return Combiner(state).combine(texel0, texel1, shade, lod_fraction, out);
}

// ---------------------------------------------------------------------------

void Blender::prepare(const State& state) {
    l = state.othermode_l;
    cycle = state.cycle_type();
    // The low two bits select the alpha compare mode that blend() tests: 1 against blend alpha, 3
    // against the threshold matrix.
    compare = static_cast<u8>(l & 3);
    // unpack_color puts alpha in the low byte, so the low byte of blend_color is its alpha.
    blend_alpha = static_cast<u8>(state.blend_color);
    // The first cycle's P, A, M, B selectors sit in bits 30, 26, 22, 18, and the second cycle's
    // two bits lower.
    sel_p[0] = (l >> 30) & 3;
    sel_a[0] = (l >> 26) & 3;
    sel_m[0] = (l >> 22) & 3;
    sel_b[0] = (l >> 18) & 3;
    sel_p[1] = (l >> 28) & 3;
    sel_a[1] = (l >> 24) & 3;
    sel_m[1] = (l >> 20) & 3;
    sel_b[1] = (l >> 16) & 3;
    const bool force = (l & om::l_force_blend) != 0;
    // The first cycle blends in two-cycle mode or when forced. The second cycle runs only in
    // two-cycle mode and blends only when forced.
    blend0 = cycle == cycle_2 || force;
    run1 = cycle == cycle_2;
    blend1 = force;
    // With P and M the same input the equation gives P back exactly, for every
    // A and B: (x * a + x * b + d / 2) / d with d = a + b (or 255), or x itself.
    if (sel_p[0] == sel_m[0]) blend0 = false;
    if (sel_p[1] == sel_m[1]) blend1 = false;
    cvg_x_alpha = (l & om::l_cvg_x_alpha) != 0;
    // Passthrough holds when P selects the incoming colour (row 0) and no cycle blends. blend()
    // then packs the colour without reading memory.
    passthrough = (cycle == cycle_1 && !blend0 && sel_p[0] == 0) ||
                  (cycle == cycle_2 && !blend0 && sel_p[0] == 0 && !blend1 && sel_p[1] == 0);
    alpha_cvg_sel = (l & om::l_alpha_cvg_sel) != 0;
    u8 tmp[4];
    unpack_color(state.blend_color, tmp);
    for (int c = 0; c < 3; ++c) blend_rgb[c] = tmp[c];
    unpack_color(state.fog_color, tmp);
    for (int c = 0; c < 3; ++c) fog_rgb[c] = tmp[c];
    fog_a = tmp[3];
}

bool Blender::blend(const u8 color[4], u8 shade_alpha, u8 compare_alpha, u16 dst, int x, int y, u16& out) const {
    return detail::blend(*this, color, shade_alpha, compare_alpha, dst, x, y, out);
}

bool blend_colors(const State& state, const u8 (&color)[4], u8 shade_alpha, u8 compare_alpha, u16 dst, int x,
                  int y, u16& out) {
    return Blender(state).blend(color, shade_alpha, compare_alpha, dst, x, y, out);
}

} // namespace krvl::rdp
