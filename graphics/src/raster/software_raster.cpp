// The software rasteriser: the per-pixel loops of triangles, lines and
// rectangles, with span loops for the common pixel pipelines.
#include "graphics/software_raster.hpp"
#include "graphics/gbi.hpp"

#include "raster/covered_run.hpp"
#include "raster/primitive_setup.hpp"
#include "rdp_pixel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>


namespace krvl::raster {
namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using krvl::rdp::Blender;
using krvl::rdp::Combiner;
using krvl::rdp::Sampler;
namespace om = krvl::rdp::om;

using gbi::G_CULL_BACK;
using gbi::G_CULL_FRONT;
using gbi::G_SHADE;
using gbi::G_SHADING_SMOOTH;
using gbi::G_ZBUFFER;

inline u8 clamp_channel(float v) {
    // Truncation toward zero, then clamped; NaN gives 0.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<u8>(v);
}

// Depth value of an interpolated screen z.
inline u16 depth_value(float z) {
    const float v = z * 32.0f;
    if (!(v > 0.0f)) return 0;
    if (v >= 65532.0f) return 0xFFFC;
    return static_cast<u16>(v);
}

#if KRVL_RASTER_SSE2
// Sampler::wrap_fast on four coordinates (SSE2 has no 32-bit min/max).
inline __m128i wrap4(const Sampler::Axis& a, __m128i v) {
    const __m128i lo = _mm_set1_epi32(a.lo), hi = _mm_set1_epi32(a.hi);
    const __m128i below = _mm_cmpgt_epi32(lo, v);
    v = _mm_or_si128(_mm_and_si128(below, lo), _mm_andnot_si128(below, v));
    const __m128i above = _mm_cmpgt_epi32(v, hi);
    v = _mm_or_si128(_mm_and_si128(above, hi), _mm_andnot_si128(above, v));
    const __m128i half = _mm_set1_epi32(a.half);
    const __m128i m = _mm_and_si128(v, _mm_set1_epi32(a.pmask));
    const __m128i upper = _mm_cmpeq_epi32(_mm_and_si128(m, half), half);
    return _mm_and_si128(_mm_xor_si128(m, _mm_and_si128(upper, _mm_set1_epi32(a.flip))),
                         _mm_set1_epi32(a.half - 1));
}

// Four sample positions of a decoded-table sampler, with the same float
// operations as detail::sample(): the table indices of the texel and of its
// right, lower and diagonal neighbours, the four bilinear weights (bytes
// w00 w10 w01 w11, see detail::sample_decoded16) and whether the
// coordinates are usable.
struct SampleCoords {
    static constexpr int chunk = 64;
    alignas(16) std::int32_t i00[chunk], i10[chunk], i01[chunk], i11[chunk], w[chunk], ok[chunk];
};

inline void sampler_coords4(const Sampler& sm, bool bilinear, bool average, __m128 sv, __m128 tv, SampleCoords& out,
                            int k) {
    const __m128 sf = _mm_sub_ps(_mm_mul_ps(sv, _mm_set1_ps(sm.s.scale)), _mm_set1_ps(sm.s.offset));
    const __m128 tf = _mm_sub_ps(_mm_mul_ps(tv, _mm_set1_ps(sm.t.scale)), _mm_set1_ps(sm.t.offset));
    const __m128 sign = _mm_set1_ps(-0.0f), lim = _mm_set1_ps(1e7f);
    const __m128 usable =
        _mm_and_ps(_mm_cmple_ps(_mm_andnot_ps(sign, sf), lim), _mm_cmple_ps(_mm_andnot_ps(sign, tf), lim));
    // floor_small: truncate, then one less where that rounded up.
    auto floor4 = [](__m128 v) {
        const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
        return _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, v), _mm_set1_ps(1.0f)));
    };
    const __m128 s0f = floor4(sf), t0f = floor4(tf);
    auto store = [k](std::int32_t* a, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(a + k), v); };
    const __m128i s0 = _mm_cvttps_epi32(s0f), t0 = _mm_cvttps_epi32(t0f), one = _mm_set1_epi32(1);
    store(out.ok, _mm_castps_si128(usable));
    // Wrapped coordinates of a table are below 1024 and so is its width: the
    // row offsets fit a 16-bit multiply with a 32-bit result.
    const __m128i width = _mm_set1_epi32(static_cast<int>(sm.table_width));
    const __m128i sa = wrap4(sm.s, s0);
    const __m128i ra = _mm_madd_epi16(wrap4(sm.t, t0), width);
    store(out.i00, _mm_add_epi32(ra, sa));
    if (!bilinear) return;  // one texel: the neighbours and weights are not read
    const __m128i sb = wrap4(sm.s, _mm_add_epi32(s0, one));
    const __m128i rb = _mm_madd_epi16(wrap4(sm.t, _mm_add_epi32(t0, one)), width);
    store(out.i10, _mm_add_epi32(ra, sb));
    store(out.i01, _mm_add_epi32(rb, sa));
    store(out.i11, _mm_add_epi32(rb, sb));
    // Bilinear weights in 1/32: the upper-left triangle (fs + ft < 32) or the
    // lower-right one, or the four-texel average at the exact centre.
    const __m128i fs = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(sf, s0f), _mm_set1_ps(32.0f)));
    const __m128i ft = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(tf, t0f), _mm_set1_ps(32.0f)));
    const __m128i c32 = _mm_set1_epi32(32), sum = _mm_add_epi32(fs, ft);
    const __m128i upper = _mm_cmpgt_epi32(c32, sum);
    auto pick = [](__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); };
    __m128i w00 = _mm_and_si128(upper, _mm_sub_epi32(c32, sum));
    __m128i w10 = pick(upper, fs, _mm_sub_epi32(c32, ft));
    __m128i w01 = pick(upper, ft, _mm_sub_epi32(c32, fs));
    __m128i w11 = _mm_andnot_si128(upper, _mm_sub_epi32(sum, c32));
    if (average) {
        const __m128i c16 = _mm_set1_epi32(16), c8 = _mm_set1_epi32(8);
        const __m128i centre = _mm_and_si128(_mm_cmpeq_epi32(fs, c16), _mm_cmpeq_epi32(ft, c16));
        w00 = pick(centre, c8, w00), w10 = pick(centre, c8, w10);
        w01 = pick(centre, c8, w01), w11 = pick(centre, c8, w11);
    }
    const __m128i byte = _mm_set1_epi32(0xFF);
    store(out.w, _mm_or_si128(_mm_or_si128(_mm_and_si128(w00, byte), _mm_slli_epi32(_mm_and_si128(w10, byte), 8)),
                              _mm_or_si128(_mm_slli_epi32(_mm_and_si128(w01, byte), 16), _mm_slli_epi32(w11, 24))));
}

// Pixel pipelines common enough to get their own span loop: the combiner and
// blender choices are fixed at compile time, so the loop carries no mode tests.
enum class SpanColour {
    modulate,  // texel0 x shade, colour and alpha
    texel,     // texel0 passed through
    shade,     // shade passed through
};

// RGBA5551 of a colour held as four bytes (red in the lowest).
KRVL_PIXEL_INLINE u16 pack_bytes(u32 c) {
    return static_cast<u16>(((c & 0xF8) << 8) | ((c >> 5) & 0x7C0) | ((c >> 18) & 0x3E) | 1);
}

struct SimpleSpan {
    const Sampler* sampler;
    bool bilinear, average, textured;
    u16* row;
    u16* zrow;
    bool z_cmp, z_upd, zsrc_prim;
    u16 prim_z;
    u8 threshold;  // alpha-compare threshold (0 passes everything)
    // Blending with memory: where the blend factor comes from (0 the
    // combined alpha, 1 a constant, 2 the shade alpha) and the constant.
    u8 mix_alpha_source, mix_alpha_constant;
    const std::int32_t* z;
    const std::int32_t* shade;
    const SampleCoords* sc;
};

enum class SpanBlend {
    store,  // the colour is stored as it is
    mix,    // colour x a + memory x (1 - a)
};

// One chunk of a run through a fixed pipeline: depth test, texel, combiner
// and a one-cycle blender (after an optional alpha threshold).
template <SpanColour C, SpanBlend B>
void simple_span(const SimpleSpan& p, int c0, int n, u64& written, u64& rejected_depth, u64& rejected_texel) {
    // Everything the loop reads, in locals (the stores below go to memory).
    u16* const row = p.row;
    u16* const zrow = p.zrow;
    const SampleCoords& sc = *p.sc;
    const Sampler& sm = *p.sampler;
    const std::int32_t* const zv = p.z;
    const std::int32_t* const shade = p.shade;
    const bool z_cmp = zrow && p.z_cmp, z_upd = zrow && p.z_upd, zsrc_prim = p.zsrc_prim, textured = p.textured;
    const bool bilinear = p.bilinear;
    const u16 prim_z = p.prim_z;
    const u32 threshold = p.threshold;
    const u8 mix_source = p.mix_alpha_source;
    const int mix_constant = p.mix_alpha_constant;
    u64 n_written = 0, n_depth = 0, n_texel = 0;
    for (int k = 0; k < n; ++k) {
        const int i = c0 + k;
        u16 z = 0;
        if (zrow) {
            z = zsrc_prim ? prim_z : static_cast<u16>(zv[k]);
            if (z_cmp && zrow[i] < z) {
                ++n_depth;
                continue;
            }
        }
        u32 colour;
        if constexpr (C == SpanColour::shade) {
            if (textured && !sc.ok[k]) {
                ++n_texel;
                continue;
            }
            colour = static_cast<u32>(shade[k]);
        } else {
            if (!sc.ok[k]) {
                ++n_texel;
                continue;
            }
            __m128i tex = krvl::rdp::detail::sample_decoded16(sm, sc.i00[k], sc.i10[k], sc.i01[k], sc.i11[k],
                                                              static_cast<u32>(sc.w[k]), bilinear);
            if constexpr (C == SpanColour::modulate) {
                // (t * s + 127) / 255 per channel: t * s + 127 fits 16 bits,
                // and for any 16-bit x, x / 255 == (x * 0x8081) >> 23.
                const __m128i s16 =
                    _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(shade[k])), _mm_setzero_si128());
                const __m128i x = _mm_add_epi16(_mm_mullo_epi16(tex, s16), _mm_set1_epi16(127));
                tex = _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
            }
            colour = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(tex, tex)));
        }
        if ((colour >> 24) < threshold) continue;
        if constexpr (B == SpanBlend::mix) {
            // With B = 1 - A the divisor is 255 and the sum stays below 2^16.
            const int a = mix_source == 2   ? static_cast<int>(static_cast<u32>(shade[k]) >> 24)
                          : mix_source == 1 ? mix_constant
                                            : static_cast<int>(colour >> 24);
            const int b = 255 - a;
            const u16 dst = row[i];
            const int r = (static_cast<int>(colour & 0xFF) * a + krvl::rdp::expand5(dst >> 11) * b + 127) / 255;
            const int g = (static_cast<int>((colour >> 8) & 0xFF) * a + krvl::rdp::expand5(dst >> 6) * b + 127) / 255;
            const int bl = (static_cast<int>((colour >> 16) & 0xFF) * a + krvl::rdp::expand5(dst >> 1) * b + 127) / 255;
            colour = static_cast<u32>(r | (g << 8) | (bl << 16));
        }
        row[i] = pack_bytes(colour);
        if (z_upd) zrow[i] = z;
        ++n_written;
    }
    written += n_written;
    rejected_depth += n_depth;
    rejected_texel += n_texel;
}
#endif

#if KRVL_RASTER_SSE2
// Per-triangle constants of the four-pixel interpolation, broadcast once.
struct TriangleAttributes4 {
    __m128 x0, x1, x2, dy21, dy02, dy10, doubled_area;
    __m128 zz[3], cr[3], cg[3], cb[3], ca[3], q[3], s[3], t[3];
};

// What a chunk of a run needs interpolated, fixed per triangle.
struct ChunkInterpolation {
    const TriangleAttributes4* attributes;
    const Sampler* sampler;  // the first texture, for decoded-table coordinates
    bool depth;              // the interpolated depth (a depth image, depth from the pixels)
    bool need_shade, textured, fast_tex, bilinear, average;
    // Shade channels whose vertex values repeat an earlier channel's: the
    // index of that channel, else the own one.
    int g_from, b_from, a_from;
};

// The interpolated values of one chunk of a run.
struct ChunkValues {
    static constexpr int chunk = SampleCoords::chunk;
    alignas(16) float s[chunk], t[chunk];
    alignas(16) std::int32_t z[chunk], shade[chunk];
    // Decoded-table sampling: integer texel position, 1/32 fractions and
    // whether the coordinates are usable, as sample() finds them.
    SampleCoords coords;
};

// The row's edge offsets, broadcast.
struct RowOffsets4 {
    __m128 r0, r1, r2;
};

// Interpolation of pixels [c0, c0 + n) of a row four pixels at a time: the
// same float operations in the same order as the per-pixel loop, so the
// results are identical.
void interpolate_chunk(const ChunkInterpolation& p, const RowOffsets4& row, int c0, int n, ChunkValues& out) {
    const TriangleAttributes4& a = *p.attributes;
    for (int k = 0; k < n; k += 4) {
        const __m128 x = _mm_add_ps(
            _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(c0 + k), _mm_setr_epi32(0, 1, 2, 3))),
            _mm_set1_ps(0.5f));
        const __m128 E0 = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(x, a.x1), a.dy21),
                                     row.r0);
        const __m128 E1 = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(x, a.x2), a.dy02),
                                     row.r1);
        const __m128 E2 = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(x, a.x0), a.dy10),
                                     row.r2);
        const __m128 vL = a.doubled_area;
        const __m128 b0 = _mm_div_ps(E0, vL), b1 = _mm_div_ps(E1, vL), b2 = _mm_div_ps(E2, vL);
        auto interp = [&](const __m128* a3) {
            return _mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, a3[0]), _mm_mul_ps(b1, a3[1])), _mm_mul_ps(b2, a3[2]));
        };
        // max(v, 0) gives 0 for NaN (the second operand), as the scalar tests do.
        auto clamp_to = [](__m128 v, float hi) {
            return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(hi)));
        };
        if (p.depth)
            _mm_store_si128(reinterpret_cast<__m128i*>(out.z + k),
                            clamp_to(_mm_mul_ps(interp(a.zz), _mm_set1_ps(32.0f)), 65532.0f));
        // Channels 0-255 packed as the bytes of the shade colour (x86 is little-endian).
        // A channel with the same three vertex values as an
        // earlier one has the same result: it is copied.
        __m128i shade4 = _mm_setzero_si128();
        if (p.need_shade) {
            const __m128i ch_r = clamp_to(interp(a.cr), 255.0f);
            const __m128i ch_g = p.g_from == 0 ? ch_r : clamp_to(interp(a.cg), 255.0f);
            const __m128i ch_b = p.b_from == 0   ? ch_r
                                 : p.b_from == 1 ? ch_g
                                               : clamp_to(interp(a.cb), 255.0f);
            const __m128i ch_a = p.a_from == 0   ? ch_r
                                 : p.a_from == 1 ? ch_g
                                 : p.a_from == 2 ? ch_b
                                               : clamp_to(interp(a.ca), 255.0f);
            shade4 = _mm_or_si128(_mm_or_si128(ch_r, _mm_slli_epi32(ch_g, 8)),
                                  _mm_or_si128(_mm_slli_epi32(ch_b, 16), _mm_slli_epi32(ch_a, 24)));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(out.shade + k), shade4);
        if (p.textured) {
            const __m128 w0 = _mm_mul_ps(E0, a.q[0]);
            const __m128 w1 = _mm_mul_ps(E1, a.q[1]);
            const __m128 w2 = _mm_mul_ps(E2, a.q[2]);
            const __m128 wsum = _mm_add_ps(_mm_add_ps(w0, w1), w2);
            const __m128 absw = _mm_andnot_ps(_mm_set1_ps(-0.0f), wsum);
            const __m128 big = _mm_cmpgt_ps(absw, _mm_set1_ps(1e-7f));
            const __m128 e = _mm_or_ps(_mm_and_ps(big, _mm_div_ps(_mm_set1_ps(1.0f), wsum)),
                                       _mm_andnot_ps(big, _mm_set1_ps(1.0f)));
            const __m128 ns = _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, a.s[0]), _mm_mul_ps(w1, a.s[1])),
                                         _mm_mul_ps(w2, a.s[2]));
            const __m128 nt = _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, a.t[0]), _mm_mul_ps(w1, a.t[1])),
                                         _mm_mul_ps(w2, a.t[2]));
            const __m128 sv = _mm_mul_ps(e, ns), tv = _mm_mul_ps(e, nt);
            _mm_store_ps(out.s + k, sv);
            _mm_store_ps(out.t + k, tv);
            if (p.fast_tex) sampler_coords4(*p.sampler, p.bilinear, p.average, sv, tv, out.coords, k);
        }
    }
}

#endif

#if KRVL_RASTER_SSE2
// The general pipeline of a triangle chunk, fixed per triangle.
struct ChunkPipeline {
    const Combiner* combiner;
    const Blender* blender;
    const Sampler* first;
    const Sampler* second;  // read only with two_tex
    bool textured, fast_tex, two_tex, bilinear, average;
    bool depth_cmp, depth_upd, zsrc_prim;
    u16 prim_z;
};

// Pixels [c0, c0 + n) of row j through the general combiner and blender, from
// the chunk's interpolated values.
void shade_chunk_general(const ChunkPipeline& p, const ChunkValues& values, u16* row, u16* zrow, int c0, int n, int j,
                         PixelCounts& counts) {
    static constexpr u8 white[4] = {255, 255, 255, 255};
    for (int k = 0; k < n; ++k) {
        const int i = c0 + k;
        u16 z = 0;
        if (zrow) {
            z = p.zsrc_prim ? p.prim_z : static_cast<u16>(values.z[k]);
            if (p.depth_cmp && zrow[i] < z) {
                ++counts.rejected_depth;
                continue;
            }
        }
        u8 shade[4];
        std::memcpy(shade, &values.shade[k], 4);
        u8 tex0[4], tex1[4];
        const u8* t0 = white;
        const u8* t1 = white;
        if (p.textured) {
            if (p.fast_tex) {
                if (!values.coords.ok[k]) {
                    ++counts.rejected_texel;
                    continue;
                }
                krvl::rdp::detail::sample_decoded_packed(*p.first, values.coords.i00[k], values.coords.i10[k], values.coords.i01[k],
                                                         values.coords.i11[k], static_cast<u32>(values.coords.w[k]), p.bilinear,
                                                         tex0);
            } else if (!krvl::rdp::detail::sample(*p.first, values.s[k], values.t[k], p.bilinear, p.average,
                                                  tex0)) {
                ++counts.rejected_texel;
                continue;
            }
            t0 = tex0;
            if (p.two_tex) {
                if (!krvl::rdp::detail::sample(*p.second, values.s[k], values.t[k], p.bilinear, p.average, tex1))
                    tex1[0] = tex1[1] = tex1[2] = tex1[3] = 0;
                t1 = tex1;
            } else {
                t1 = tex0;
            }
        }
        u8 out[4];
        const u8 cvg = krvl::rdp::detail::combine(*p.combiner, t0, t1, shade, 255, out);
        u16 result;
        if (!krvl::rdp::detail::blend(*p.blender, out, shade[3], cvg, row[i], i, j, result)) continue;
        row[i] = result;
        if (zrow && p.depth_upd) zrow[i] = z;
        ++counts.written;
    }
}

#endif

struct DepthTarget {
    u16* pixels = nullptr;
    u32 width = 0;
    bool cmp = false, upd = false;
};

// The depth image is used only when it matches the colour image in size and
// scale; otherwise depth is neither compared nor updated.
DepthTarget depth_target_for(const RenderTarget& colour, const RenderTarget& depth, u32 othermode_l) {
    DepthTarget target;
    if (depth.pixels && depth.scale_x == colour.scale_x && depth.scale_y == colour.scale_y &&
        depth.width == colour.width && depth.height == colour.height) {
        target.pixels = depth.pixels;
        target.width = depth.width;
        target.cmp = (othermode_l & om::l_z_cmp) != 0;
        target.upd = (othermode_l & om::l_z_upd) != 0;
    }
    return target;
}

#if KRVL_RASTER_SSE2
using SpanFn = void (*)(const SimpleSpan&, int, int, u64&, u64&, u64&);

// What picks a span loop: the primitive, its pipeline and its targets.
struct SpanRequest {
    bool rectangle;     // a texture rectangle (no shade); else a triangle
    bool allowed;       // the primitive's own conditions for a span loop hold
    bool textured;      // the primitive samples a texture
    bool fast_texture;  // the texture is a decoded table (sampler_coords4)
    const Combiner* combiner;
    const Blender* blender;
    const Sampler* sampler;
    bool bilinear, average;
    DepthTarget depth;
    bool zsrc_prim;
    u16 prim_z;
};

// A span loop with its per-primitive settings (loop null: none fits).
struct SpanChoice {
    SpanFn loop = nullptr;
    SimpleSpan base{};
};

// The one choice of a fixed-pipeline span loop for triangles and
// rectangles: the combiner passes texel 0 (or modulates it by the shade, or
// passes the shade), the blender stores the colour or mixes it with memory,
// with at most an alpha threshold.
SpanChoice choose_span_loop(const SpanRequest& r) {
    SpanChoice choice;
    const Combiner& comb = *r.combiner;
    const Blender& blend = *r.blender;
    if (!r.allowed || blend.cvg_x_alpha || !(blend.compare == 0 || blend.compare == 1)) return choice;
    // The one-cycle blend colour x A + memory x (1 - A).
    const bool mixes = blend.cycle == krvl::rdp::cycle_1 && blend.blend0 && blend.sel_p[0] == 0 &&
                       blend.sel_m[0] == 1 && blend.sel_a[0] != 3 && blend.sel_b[0] == 0;
    if (r.rectangle) {
        // Texel colour stored as it is (copy mode, or a one-cycle mode
        // passing texel 0 through).
        const bool texel_colour = comb.cycle == krvl::rdp::cycle_copy ||
                                  (comb.set && !comb.modulate && comb.direct_colour == 0 && comb.direct_alpha == 0);
        if (!texel_colour || !(blend.passthrough || blend.cycle == krvl::rdp::cycle_copy ||
                               blend.cycle == krvl::rdp::cycle_fill))
            return choice;
        choice.loop = &simple_span<SpanColour::texel, SpanBlend::store>;
    } else {
        if (!(blend.passthrough || mixes) || !comb.set || comb.cycle == krvl::rdp::cycle_copy) return choice;
        const bool tex_ok = r.textured && r.fast_texture;
        auto pick = [&](auto colour) {
            constexpr SpanColour C = decltype(colour)::value;
            choice.loop = mixes ? &simple_span<C, SpanBlend::mix> : &simple_span<C, SpanBlend::store>;
        };
        if (comb.modulate) {
            if (tex_ok) pick(std::integral_constant<SpanColour, SpanColour::modulate>{});
        } else if (comb.direct_colour == 0 && comb.direct_alpha == 0) {
            if (tex_ok) pick(std::integral_constant<SpanColour, SpanColour::texel>{});
        } else if (comb.direct_colour == 2 && comb.direct_alpha == 2) {
            if (!r.textured || r.fast_texture) pick(std::integral_constant<SpanColour, SpanColour::shade>{});
        }
        choice.base.mix_alpha_source = blend.sel_a[0] == 0 ? (blend.alpha_cvg_sel ? 1 : 0) : blend.sel_a[0];
        choice.base.mix_alpha_constant = blend.sel_a[0] == 1 ? blend.fog_a : 255;
    }
    SimpleSpan& base = choice.base;
    base.sampler = r.sampler;
    base.bilinear = r.bilinear, base.average = r.average, base.textured = r.textured;
    base.z_cmp = r.depth.cmp, base.z_upd = r.depth.upd, base.zsrc_prim = r.zsrc_prim;
    base.prim_z = r.prim_z;
    base.threshold = blend.compare == 1 ? blend.blend_alpha : 0;
    return choice;
}
#endif


#if KRVL_RASTER_SSE2
// Everything the fast run loop of a triangle needs, fixed per triangle.
struct FastRunSetup {
    ChunkInterpolation interpolation;
    ChunkPipeline pipeline;
    SpanFn simple;  // the fixed-pipeline span loop, or null for the general one
    const SimpleSpan* simple_base;
};

// The covered run [run0, run1) of row j: interpolation of a chunk four pixels
// at a time (the same float operations in the same order as the per-pixel
// loop, so the results are identical), then the integer stages per pixel.
void draw_fast_run(const FastRunSetup& f, const krvl::raster::RowOffsets& offsets, u16* row, u16* zrow, int run0,
                   int run1, int j, PixelCounts& counts) {
    constexpr int chunk = ChunkValues::chunk;
    ChunkValues values;
    const RowOffsets4 row4{_mm_set1_ps(offsets.r0), _mm_set1_ps(offsets.r1), _mm_set1_ps(offsets.r2)};
    for (int c0 = run0; c0 < run1; c0 += chunk) {
        const int n = std::min(chunk, run1 - c0);
        interpolate_chunk(f.interpolation, row4, c0, n, values);
        if (f.simple) {
            SimpleSpan span = *f.simple_base;
            span.row = row, span.zrow = zrow, span.z = values.z, span.shade = values.shade, span.sc = &values.coords;
            f.simple(span, c0, n, counts.written, counts.rejected_depth, counts.rejected_texel);
            continue;
        }
        shade_chunk_general(f.pipeline, values, row, zrow, c0, n, j, counts);
    }
}
#endif

// Whether the combiner or the blender reads the shade colour at all.
bool reads_shade(const Combiner& comb, const Blender& blend) {
    return !comb.set || comb.modulate || comb.cycle == krvl::rdp::cycle_copy ||
           (comb.direct_colour != 0xFF
                ? (comb.direct_colour == 2 || comb.direct_alpha == 2)
                : (comb.index[Combiner::s_shade] != 0xFF || comb.index[Combiner::s_shade_a] != 0xFF)) ||
           (blend.blend0 && blend.sel_a[0] == 2) || (blend.run1 && blend.blend1 && blend.sel_a[1] == 2);
}

#if KRVL_RASTER_SSE2
// The per-triangle constants of the span loop, broadcast once.
TriangleAttributes4 broadcast_attributes(const krvl::raster::TriangleEdges& edges, const Vertex3D* const (&v)[3],
                                         const float (&zz)[3], const float (&cr)[3], const float (&cg)[3],
                                         const float (&cb)[3], const float (&ca)[3], const float (&q)[3]) {
    TriangleAttributes4 a;
    a.x0 = _mm_set1_ps(edges.x0), a.x1 = _mm_set1_ps(edges.x1), a.x2 = _mm_set1_ps(edges.x2);
    a.dy21 = _mm_set1_ps(edges.dy21), a.dy02 = _mm_set1_ps(edges.dy02), a.dy10 = _mm_set1_ps(edges.dy10);
    a.doubled_area = _mm_set1_ps(edges.doubled_area);
    for (int k = 0; k < 3; ++k) {
        a.zz[k] = _mm_set1_ps(zz[k]);
        a.cr[k] = _mm_set1_ps(cr[k]), a.cg[k] = _mm_set1_ps(cg[k]);
        a.cb[k] = _mm_set1_ps(cb[k]), a.ca[k] = _mm_set1_ps(ca[k]);
        a.q[k] = _mm_set1_ps(q[k]);
        a.s[k] = _mm_set1_ps(v[k]->s), a.t[k] = _mm_set1_ps(v[k]->t);
    }
    return a;
}
#endif


// The texture tiles and samplers of a triangle.
struct TriangleTextures {
    u32 base = 0;  // the first texture's tile
    bool lod_on = false, two_tex = false, textured = false;
    Sampler first, second;
    Sampler lod[8];  // every tile, for level-of-detail selection
};

DrawStatistics& statistics_of(const DrawContext& context) {
    static DrawStatistics uncounted;
    return context.statistics ? *context.statistics : uncounted;
}

// Points a sampler at the decoded copy of its tile, when there is a cache.
void attach_texels(const DrawContext& context, Sampler& sampler, const krvl::rdp::Tile& tile) {
    if (context.texel_cache) context.texel_cache->attach(sampler, context.rdp, tile);
}

void prepare_triangle_textures(const DrawContext& context, TriangleTextures& textures) {
    const krvl::rdp::State& state = context.rdp;
    DrawStatistics& statistics = statistics_of(context);
    const u32 cycle = state.cycle_type();
    const u32 base = context.texture_tile > 7 ? 0 : context.texture_tile;
    const bool lod_on = (state.othermode_h & om::h_lod) != 0;
    bool two_tex = false;
    u32 second_tile = base;
    if (state.combine_set) {
        second_tile = (lod_on && state.texture_max_level == 0) ? base : ((base + 1) & 7);
        two_tex = cycle == krvl::rdp::cycle_2 && Combiner::uses_texel1(state.combine_w0, state.combine_w1) &&
                  second_tile != base;
        statistics.triangle_cycle(cycle, two_tex);
    }
    auto oversized = [](const krvl::rdp::Tile& t) {
        return static_cast<u32>(t.lrs - t.uls) > 1023 || static_cast<u32>(t.lrt - t.ult) > 1023;
    };
    bool textured = context.texture_on;
    const krvl::rdp::Tile* tex_tile = &context.tiles[base];
    if (oversized(*tex_tile)) {
        tex_tile = &context.tiles[0];
        if (oversized(*tex_tile)) textured = false;
    }
    if (textured) statistics.triangle_texture(tex_tile->format, tex_tile->size);
    else statistics.untextured_triangle();

    textures.base = base, textures.lod_on = lod_on, textures.two_tex = two_tex, textures.textured = textured;
    if (textured) {
        textures.first.prepare(state, *tex_tile);
        attach_texels(context, textures.first, *tex_tile);
        if (two_tex) {
            textures.second.prepare(state, context.tiles[second_tile]);
            attach_texels(context, textures.second, context.tiles[second_tile]);
        }
        if (lod_on)
            for (u32 i = 0; i < 8; ++i) textures.lod[i].prepare(state, context.tiles[i]);
    }
}

} // namespace

const krvl::rdp::Combiner& SoftwareRaster::prepared_combiner(const krvl::rdp::State& state) {
    const CombinerKey key{state.cycle_type(), state.combine_w0, state.combine_w1, state.prim_color, state.env_color, state.combine_set,
                          state.prim_lod_frac};
    if (!(key == combiner_key_)) {
        combiner_.prepare(state);
        combiner_key_ = key;
    }
    return combiner_;
}

// ---------------------------------------------------------------------------
// Triangles

void SoftwareRaster::triangle(const DrawContext& context, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) {
    TriangleSetup setup;
    if (context.colour.pixels && setup_triangle(context, a, b, c, setup)) triangle(context, setup, a, b, c);
}

// The texture and pipeline set-up, then row by row the covered run and its
// pixels.
void SoftwareRaster::triangle(const DrawContext& context, const TriangleSetup& setup, const Vertex3D& v0,
                              const Vertex3D& v1, const Vertex3D& v2) {
    const RenderTarget& target = context.colour;
    const TriangleEdges& edges = setup.edges;
    const int bx0 = setup.bounds.x0, bx1 = setup.bounds.x1, by0 = setup.bounds.y0, by1 = setup.bounds.y1;
    const u32 othermode_h = context.rdp.othermode_h, othermode_l = context.rdp.othermode_l;
    const Vertex3D* v[3] = {&v0, &v1, &v2};
    const float x0 = edges.x0, y0 = edges.y0, x1 = edges.x1, y1 = edges.y1, x2 = edges.x2, y2 = edges.y2;
    const float doubled_area = edges.doubled_area;
    const krvl::rdp::State& state = context.rdp;
    const u32 cycle = state.cycle_type();
    TriangleTextures textures;
    prepare_triangle_textures(context, textures);
    const u32 base = textures.base;
    const bool lod_on = textures.lod_on, two_tex = textures.two_tex, textured = textures.textured;
    const Sampler& first_sampler = textures.first;
    const Sampler& second_sampler = textures.second;
    const Sampler* const lod_samplers = textures.lod;
    const bool bilinear = (othermode_h & om::h_bilerp) && cycle != krvl::rdp::cycle_copy;
    const bool average = (othermode_h & (om::h_bilerp | om::h_average)) == (om::h_bilerp | om::h_average);
    const Combiner& comb = prepared_combiner(state);
    const Blender blend(state);

    float q[3] = {1.0f, 1.0f, 1.0f};
    if (othermode_h & om::h_persp)
        for (int k = 0; k < 3; ++k) {
            const float w = std::fabs(v[k]->clip_w);
            q[k] = w > 1e-4f ? 1.0f / w : 1.0f;
        }

    DepthTarget depth_target;
    if (context.depth.pixels) depth_target = depth_target_for(target, context.depth, othermode_l);
    const bool zsrc_prim = (othermode_l & om::l_zsrc_prim) != 0;
    const u16 prim_z = context.prim_depth & 0x7FFF;

    // Edge-function derivatives (for the LOD input).
    const float dy21 = y2 - y1, dx21 = x2 - x1;
    const float dy02 = y0 - y2, dx02 = x0 - x2;
    const float dy10 = y1 - y0, dx10 = x1 - x0;
    const float cr[3] = {float(v0.r), float(v1.r), float(v2.r)}, cg[3] = {float(v0.g), float(v1.g), float(v2.g)};
    const float cb[3] = {float(v0.b), float(v1.b), float(v2.b)}, ca[3] = {float(v0.a), float(v1.a), float(v2.a)};
    const float zz[3] = {v0.screen_z, v1.screen_z, v2.screen_z};
    const float ws[3] = {q[0] * v0.s, q[1] * v1.s, q[2] * v2.s};
    const float wt[3] = {q[0] * v0.t, q[1] * v1.t, q[2] * v2.t};
    const float dEdx[3] = {dy21, dy02, dy10}, dEdy[3] = {-dx21, -dx02, -dx10};
    const bool positive = edges.positive;
    const float inv_sx = 1.0f / target.scale_x, inv_sy = 1.0f / target.scale_y;
    const bool native = target.scale_x == 1.0f && target.scale_y == 1.0f;
    const u8 white[4] = {255, 255, 255, 255};
    PixelCounts counts;
    u64& written = counts.written;
    u64& rejected_depth = counts.rejected_depth;
    u64& rejected_texel = counts.rejected_texel;

    // Each evaluated edge value is monotonic along a row (a subtraction, a
    // product by a constant and a subtraction of a constant), so the covered
    // pixels of a row form one run: its ends are found by evaluating the edge
    // values themselves, exactly as the per-pixel test would. Huge coordinates
    // could overflow the products, so those triangles test every pixel.
    const float extent = std::max({std::fabs(x0), std::fabs(x1), std::fabs(x2), std::fabs(y0), std::fabs(y1),
                                   std::fabs(y2)});
    const bool use_runs = extent < 1e15f;
#if KRVL_RASTER_SSE2
    // Per-triangle constants of the span loop, broadcast once.
    const TriangleAttributes4 attributes4 = broadcast_attributes(edges, v, zz, cr, cg, cb, ca, q);
#endif
    [[maybe_unused]] const bool fast = context.fast_spans && use_runs && native && !lod_on;
    // Shade channels whose vertex values repeat an earlier channel's (grey
    // shading, equal alphas): the index of that channel, else the own one.
    auto same3 = [](const float* p, const float* q) { return p[0] == q[0] && p[1] == q[1] && p[2] == q[2]; };
    [[maybe_unused]] const int g_from = same3(cg, cr) ? 0 : 1;
    [[maybe_unused]] const int b_from = same3(cb, cr) ? 0 : same3(cb, cg) ? 1 : 2;
    [[maybe_unused]] const int a_from = same3(ca, cr) ? 0 : same3(ca, cg) ? 1 : same3(ca, cb) ? 2 : 3;
    [[maybe_unused]] const bool fast_tex = textured && first_sampler.valid && first_sampler.kind == Sampler::decoded;
    [[maybe_unused]] const bool need_shade = reads_shade(comb, blend);
#if KRVL_RASTER_SSE2
    // A pipeline with its own span loop, when the modes allow one.
    const SpanChoice span_choice = choose_span_loop({false, fast, textured, fast_tex, &comb, &blend, &first_sampler,
                                                     bilinear, average, depth_target, zsrc_prim, prim_z});
    const FastRunSetup fast_run{
        {&attributes4, &first_sampler, depth_target.pixels != nullptr && !zsrc_prim, need_shade, textured, fast_tex,
         bilinear, average, g_from, b_from, a_from},
        {&comb, &blend, &first_sampler, &second_sampler, textured, fast_tex, two_tex, bilinear, average,
         depth_target.cmp, depth_target.upd, zsrc_prim, prim_z},
        span_choice.loop,
        &span_choice.base};
#endif
    const krvl::raster::CoveredRunFinder run_finder(edges, bx0, bx1, native, target.scale_x);
    for (int j = by0; j < by1; ++j) {
        const float y = native ? j + 0.5f : (j + 0.5f) / target.scale_y;
        const krvl::raster::RowOffsets offsets = krvl::raster::row_offsets(edges, y);
        const float r0 = offsets.r0, r1 = offsets.r1, r2 = offsets.r2;
        auto sample_x = [&](int i) { return native ? i + 0.5f : (i + 0.5f) / target.scale_x; };
        auto covered = [&](int i) {
            const float x = sample_x(i);
            const float E0 = (x - x1) * dy21 - r0;
            const float E1 = (x - x2) * dy02 - r1;
            const float E2 = (x - x0) * dy10 - r2;
            return positive ? (E0 >= 0 && E1 >= 0 && E2 >= 0) : (E0 <= 0 && E1 <= 0 && E2 <= 0);
        };
        int run0 = bx0, run1 = bx1;
        if (use_runs) run_finder.find(offsets, run0, run1);
        u16* row = target.pixels + std::size_t(j) * target.width;
        u16* zrow = depth_target.pixels ? depth_target.pixels + std::size_t(j) * depth_target.width : nullptr;
#if KRVL_RASTER_SSE2
        if (fast) {
            draw_fast_run(fast_run, offsets, row, zrow, run0, run1, j, counts);
            continue;
        }
#endif
        for (int i = run0; i < run1; ++i) {
            if (!use_runs && !covered(i)) continue;
            const float x = sample_x(i);
            const float E0 = (x - x1) * dy21 - r0;
            const float E1 = (x - x2) * dy02 - r1;
            const float E2 = (x - x0) * dy10 - r2;
            const float b0 = E0 / doubled_area, b1 = E1 / doubled_area, b2 = E2 / doubled_area;
            u16 z = 0;
            if (zrow) {
                z = zsrc_prim ? prim_z : depth_value(b0 * zz[0] + b1 * zz[1] + b2 * zz[2]);
                if (depth_target.cmp && zrow[i] < z) {
                    ++rejected_depth;
                    continue;
                }
            }
            const u8 shade[4] = {clamp_channel(b0 * cr[0] + b1 * cr[1] + b2 * cr[2]),
                                 clamp_channel(b0 * cg[0] + b1 * cg[1] + b2 * cg[2]),
                                 clamp_channel(b0 * cb[0] + b1 * cb[1] + b2 * cb[2]),
                                 clamp_channel(b0 * ca[0] + b1 * ca[1] + b2 * ca[2])};
            u8 tex0[4], tex1[4];
            int lod_fraction = 255;
            const u8* t0 = white;
            const u8* t1 = white;
            if (textured) {
                const float w0 = E0 * q[0], w1 = E1 * q[1], w2 = E2 * q[2];
                const float wsum = w0 + w1 + w2;
                const float e = std::fabs(wsum) > 1e-7f ? 1.0f / wsum : 1.0f;
                const float ns = w0 * v0.s + w1 * v1.s + w2 * v2.s;
                const float nt = w0 * v0.t + w1 * v1.t + w2 * v2.t;
                const float s = e * ns, t = e * nt;
                const Sampler* s1 = &first_sampler;
                const Sampler* s2 = two_tex ? &second_sampler : nullptr;
                if (lod_on) {
                    // Exact partial derivatives of s = Ns / D and t = Nt / D.
                    const float dDx = q[0] * dEdx[0] + q[1] * dEdx[1] + q[2] * dEdx[2];
                    const float dDy = q[0] * dEdy[0] + q[1] * dEdy[1] + q[2] * dEdy[2];
                    const float dNsx = ws[0] * dEdx[0] + ws[1] * dEdx[1] + ws[2] * dEdx[2];
                    const float dNsy = ws[0] * dEdy[0] + ws[1] * dEdy[1] + ws[2] * dEdy[2];
                    const float dNtx = wt[0] * dEdx[0] + wt[1] * dEdx[1] + wt[2] * dEdx[2];
                    const float dNty = wt[0] * dEdy[0] + wt[1] * dEdy[1] + wt[2] * dEdy[2];
                    const float e2 = e * e;
                    const float dsdx = std::fabs((dNsx * wsum - ns * dDx) * e2) * inv_sx;
                    const float dtdx = std::fabs((dNtx * wsum - nt * dDx) * e2) * inv_sx;
                    const float dsdy = std::fabs((dNsy * wsum - ns * dDy) * e2) * inv_sy;
                    const float dtdy = std::fabs((dNty * wsum - nt * dDy) * e2) * inv_sy;
                    const float lod_in = std::max({dsdx, dtdx, dsdy, dtdy});
                    const krvl::rdp::LodSelection sel = krvl::rdp::select_texture_lod(state, lod_in);
                    if (sel.first != 0) s1 = &lod_samplers[(base + sel.first) & 7];
                    if (two_tex) s2 = &lod_samplers[(base + sel.second) & 7];
                    lod_fraction = static_cast<int>(sel.fraction * 255.0f);
                }
                if (!krvl::rdp::detail::sample(*s1, s, t, bilinear, average, tex0)) {
                    ++rejected_texel;
                    continue;
                }
                t0 = tex0;
                if (s2) {
                    if (!krvl::rdp::detail::sample(*s2, s, t, bilinear, average, tex1)) tex1[0] = tex1[1] = tex1[2] = tex1[3] = 0;
                    t1 = tex1;
                } else {
                    t1 = tex0;
                }
            }
            u8 out[4];
            const u8 cvg = krvl::rdp::detail::combine(comb, t0, t1, shade, lod_fraction, out);
            u16 result;
            if (!krvl::rdp::detail::blend(blend, out, shade[3], cvg, row[i], static_cast<int>(x), static_cast<int>(y), result)) continue;
            row[i] = result;
            if (zrow && depth_target.upd) zrow[i] = z;
            ++written;
        }
    }
    statistics_of(context).triangle_drawn(counts);
}

// ---------------------------------------------------------------------------
// Lines

void SoftwareRaster::line(const DrawContext& context, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
                          float width) {
    LineSetup setup;
    if (setup_line(context, a, b, width, setup)) line(context, setup, a, b, flat);
}

void SoftwareRaster::line(const DrawContext& context, const LineSetup& setup, const Vertex3D& a, const Vertex3D& b,
                          const Vertex3D& flat) {
    const RenderTarget& target = context.colour;
    const u32 othermode_l = context.rdp.othermode_l, geometry_mode = context.geometry_mode;
    const u32 prim_color = context.rdp.prim_color;
    const float dx = setup.dx, dy = setup.dy, len2 = setup.length_squared, half = setup.width / 2.0f;
    const int bx0 = setup.bounds.x0, bx1 = setup.bounds.x1, by0 = setup.bounds.y0, by1 = setup.bounds.y1;
    DepthTarget depth_target;
    if (context.depth.pixels) depth_target = depth_target_for(target, context.depth, othermode_l);
    const bool zsrc_prim = (othermode_l & om::l_zsrc_prim) != 0;
    const krvl::rdp::State& state = context.rdp;
    const Combiner& comb = prepared_combiner(state);
    const Blender blend(state);
    const u8 white[4] = {255, 255, 255, 255};
    const float limit = half * std::sqrt(len2);
    const bool shade = (geometry_mode & G_SHADE) != 0;
    const bool smooth = shade && (geometry_mode & G_SHADING_SMOOTH);
    u8 fixed_colour[4];
    if (shade) {
        fixed_colour[0] = flat.r, fixed_colour[1] = flat.g, fixed_colour[2] = flat.b, fixed_colour[3] = flat.a;
    } else {
        fixed_colour[0] = u8(prim_color >> 24), fixed_colour[1] = u8(prim_color >> 16);
        fixed_colour[2] = u8(prim_color >> 8), fixed_colour[3] = u8(prim_color);
    }
    const float ca[4] = {float(a.r), float(a.g), float(a.b), float(a.a)};
    const float cd[4] = {float(b.r) - a.r, float(b.g) - a.g, float(b.b) - a.b, float(b.a) - a.a};
    u64 written = 0, rejected = 0;
    for (int j = by0; j < by1; ++j) {
        const float py = (j + 0.5f) / target.scale_y - a.screen_y;
        for (int i = bx0; i < bx1; ++i) {
            const float px = (i + 0.5f) / target.scale_x - a.screen_x;
            const float u = (dx * px + dy * py) / len2;
            if (!(u >= 0.0f && u < 1.0f)) continue;
            if (!(std::fabs(px * dy - py * dx) < limit)) continue;
            u16 z = 0;
            u16* zp = depth_target.pixels ? depth_target.pixels + std::size_t(j) * depth_target.width + i : nullptr;
            if (zp) {
                z = zsrc_prim ? u16(context.prim_depth & 0x7FFF) : depth_value(a.screen_z + (b.screen_z - a.screen_z) * u);
                if (depth_target.cmp && *zp < z) {
                    ++rejected;
                    continue;
                }
            }
            u8 colour[4];
            if (smooth)
                for (int c = 0; c < 4; ++c) colour[c] = clamp_channel(ca[c] + cd[c] * u);
            else
                for (int c = 0; c < 4; ++c) colour[c] = fixed_colour[c];
            u8 out[4];
            const u8 cvg = krvl::rdp::detail::combine(comb, white, white, colour, 255, out);
            u16* px_ptr = target.pixels + std::size_t(j) * target.width + i;
            u16 result;
            if (!krvl::rdp::detail::blend(blend, out, colour[3], cvg, *px_ptr, static_cast<int>(i / target.scale_x),
                             static_cast<int>(j / target.scale_y), result))
                continue;
            *px_ptr = result;
            if (zp && depth_target.upd) *zp = z;
            ++written;
        }
    }
    statistics_of(context).line_drawn({written, rejected, 0});
}

// ---------------------------------------------------------------------------
// Rectangles

void SoftwareRaster::rectangle(const DrawContext& context, int x0, int y0, int x1, int y1, bool fill, u32 tile,
                               float s, float t, float dsdx, float dtdy, bool flip) {
    if (fill) fill_rectangle(context, x0, y0, x1, y1);
    else texture_rectangle(context, x0, y0, x1, y1, tile, s, t, dsdx, dtdy, flip);
}

void SoftwareRaster::texture_rectangle(const DrawContext& context, int x0, int y0, int x1, int y1, u32 tile,
                                       float s0, float t0, float dsdx, float dtdy, bool flip) {
    const krvl::rdp::State& state = context.rdp;
    const u32 othermode_h = state.othermode_h, othermode_l = state.othermode_l;
    const u32 cycle = state.cycle_type();
    const bool copy = cycle == krvl::rdp::cycle_copy;
    if (copy) {
        ++x1;
        ++y1;
    }
    const RenderTarget& target = context.colour;
    if (!target.pixels) return;
    DepthTarget depth_target;
    if (context.depth.pixels) depth_target = depth_target_for(target, context.depth, othermode_l);
    const u16 z = (othermode_l & om::l_zsrc_prim) ? u16(context.prim_depth & 0x7FFF) : u16(0);
    const ScissorBox& scissor = context.scissor;
    const float lo_x = static_cast<float>(std::max(x0, scissor.ulx));
    const float hi_x = static_cast<float>(std::min({x1, scissor.lrx, static_cast<int>(context.image_width)}));
    const float lo_y = static_cast<float>(std::max(y0, scissor.uly));
    const float hi_y = static_cast<float>(std::min({y1, scissor.lry, static_cast<int>(context.image_height)}));
    if (!(hi_x > lo_x) || !(hi_y > lo_y) || lo_x < 0 || lo_y < 0) return;
    int cx0, cx1, cy0, cy1;
    pixel_range(lo_x, hi_x, target.scale_x, target.width, cx0, cx1, true);
    pixel_range(lo_y, hi_y, target.scale_y, target.height, cy0, cy1, true);

    const Combiner& comb = prepared_combiner(state);
    const Blender blend(state);
    Sampler first(state, context.tiles[tile & 7]);
    attach_texels(context, first, context.tiles[tile & 7]);
    const bool lod_on = (othermode_h & om::h_lod) != 0;
    const bool second_used =
        cycle == krvl::rdp::cycle_2 && !lod_on && Combiner::uses_texel1(state.combine_w0, state.combine_w1);
    Sampler second;
    if (second_used) {
        second.prepare(state, context.tiles[(tile + 1) & 7]);
        attach_texels(context, second, context.tiles[(tile + 1) & 7]);
    }
    const bool bilinear = !copy && (othermode_h & om::h_bilerp);
    const bool average = (othermode_h & (om::h_bilerp | om::h_average)) == (om::h_bilerp | om::h_average);
    const u8 shade[4] = {u8(state.combine_set ? 0 : 255), u8(state.combine_set ? 0 : 255), u8(state.combine_set ? 0 : 255),
                         u8(state.combine_set ? 0 : 255)};
    [[maybe_unused]] const bool fast = context.fast_spans && first.valid && first.kind == Sampler::decoded;
#if KRVL_RASTER_SSE2
    // Texel colour stored as it is, after an optional alpha threshold: its
    // own span loop.
    const SpanChoice span_choice =
        choose_span_loop({true, fast, true, true, &comb, &blend, &first, bilinear, average, depth_target, true, z});
    const SpanFn simple = span_choice.loop;
    const SimpleSpan& simple_base = span_choice.base;
#endif
    for (int j = cy0; j < cy1; ++j) {
        const float fy = j / target.scale_y;
        const float dy = fy - y0;
        u16* row = target.pixels + std::size_t(j) * target.width;
        u16* zrow = depth_target.pixels ? depth_target.pixels + std::size_t(j) * depth_target.width : nullptr;
#if KRVL_RASTER_SSE2
        if (fast) {
            // Coordinates of a chunk four pixels at a time (the same float
            // operations as the loop below), then the integer stages.
            constexpr int chunk = 64;
            alignas(16) float s_arr[chunk], t_arr[chunk];
            alignas(16) std::int32_t x_arr[chunk];
            SampleCoords sc;
            const float s_row = s0 + dsdx * dy, t_row = t0 + dtdy * dy;
            for (int c0 = cx0; c0 < cx1; c0 += chunk) {
                const int n = std::min(chunk, cx1 - c0);
                for (int k = 0; k < n; k += 4) {
                    const __m128 fx = _mm_div_ps(
                        _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(c0 + k), _mm_setr_epi32(0, 1, 2, 3))),
                        _mm_set1_ps(target.scale_x));
                    const __m128 dx = _mm_sub_ps(fx, _mm_set1_ps(static_cast<float>(x0)));
                    const __m128 sv = flip ? _mm_set1_ps(s_row) : _mm_add_ps(_mm_set1_ps(s0), _mm_mul_ps(_mm_set1_ps(dsdx), dx));
                    const __m128 tv = flip ? _mm_add_ps(_mm_set1_ps(t0), _mm_mul_ps(_mm_set1_ps(dtdy), dx)) : _mm_set1_ps(t_row);
                    _mm_store_si128(reinterpret_cast<__m128i*>(x_arr + k), _mm_cvttps_epi32(fx));
                    _mm_store_ps(s_arr + k, sv);
                    _mm_store_ps(t_arr + k, tv);
                    sampler_coords4(first, bilinear, average, sv, tv, sc, k);
                }
                if (simple) {
                    SimpleSpan sp = simple_base;
                    sp.row = row, sp.zrow = zrow, sp.sc = &sc;
                    u64 unused_written = 0, unused_depth = 0, unused_texel = 0;
                    simple(sp, c0, n, unused_written, unused_depth, unused_texel);
                    continue;
                }
                for (int k = 0; k < n; ++k) {
                    const int i = c0 + k;
                    if (zrow && depth_target.cmp && zrow[i] < z) continue;
                    if (!sc.ok[k]) continue;
                    u8 tex0[4], tex1[4];
                    krvl::rdp::detail::sample_decoded_packed(first, sc.i00[k], sc.i10[k], sc.i01[k], sc.i11[k],
                                                             static_cast<u32>(sc.w[k]), bilinear, tex0);
                    const u8* t1 = tex0;
                    if (second_used) {
                        if (!krvl::rdp::detail::sample(second, s_arr[k], t_arr[k], bilinear, average, tex1))
                            tex1[0] = tex1[1] = tex1[2] = tex1[3] = 0;
                        t1 = tex1;
                    }
                    u8 out[4];
                    const u8 cvg = krvl::rdp::detail::combine(comb, tex0, t1, shade, 255, out);
                    u16 result;
                    if (!krvl::rdp::detail::blend(blend, out, shade[3], cvg, row[i], x_arr[k], static_cast<int>(fy),
                                                  result))
                        continue;
                    row[i] = result;
                    if (zrow && depth_target.upd) zrow[i] = z;
                }
            }
            continue;
        }
#endif
        for (int i = cx0; i < cx1; ++i) {
            const float fx = i / target.scale_x;
            const float dx = fx - x0;
            if (zrow && depth_target.cmp && zrow[i] < z) continue;
            const float s = flip ? s0 + dsdx * dy : s0 + dsdx * dx;
            const float t = flip ? t0 + dtdy * dx : t0 + dtdy * dy;
            u8 tex0[4], tex1[4];
            if (!krvl::rdp::detail::sample(first, s, t, bilinear, average, tex0)) continue;
            const u8* t1 = tex0;
            if (second_used) {
                if (!krvl::rdp::detail::sample(second, s, t, bilinear, average, tex1)) tex1[0] = tex1[1] = tex1[2] = tex1[3] = 0;
                t1 = tex1;
            }
            u8 out[4];
            const u8 cvg = krvl::rdp::detail::combine(comb, tex0, t1, shade, 255, out);
            u16 result;
            if (!krvl::rdp::detail::blend(blend, out, shade[3], cvg, row[i], static_cast<int>(fx), static_cast<int>(fy), result))
                continue;
            row[i] = result;
            if (zrow && depth_target.upd) zrow[i] = z;
        }
    }
}

void SoftwareRaster::fill_rectangle(const DrawContext& context, int x0, int y0, int x1, int y1) {
    const RenderTarget& target = context.colour;
    if (!target.pixels) return;
    if (x1 <= x0 || y1 <= y0 || x1 <= 0 || y1 <= 0) return;
    int cx0, cx1, cy0, cy1;
    pixel_range(static_cast<float>(std::max(x0, 0)), static_cast<float>(x1), target.scale_x, target.width, cx0, cx1, true);
    pixel_range(static_cast<float>(std::max(y0, 0)), static_cast<float>(y1), target.scale_y, target.height, cy0, cy1, true);
    const u16 value = static_cast<u16>(context.fill_color);
    for (int j = cy0; j < cy1; ++j) std::fill(target.pixels + std::size_t(j) * target.width + cx0,
                                              target.pixels + std::size_t(j) * target.width + cx1, value);
}

} // namespace krvl::raster
