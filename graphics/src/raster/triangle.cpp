// Software triangles: the attribute planes and pipeline of a triangle, then
// row by row the covered run and its pixels, either through a span loop four
// pixels at a time or pixel by pixel through the whole pipeline.
#include "raster/primitive_setup.hpp"
#include "raster/span_kernels.hpp"
#include "raster/triangle_mode_cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace krvl::raster {
namespace {

// A sampler that samples nothing: the textures of an untextured triangle.
const Sampler unset_sampler{};

// The texture tiles and samplers of a triangle.
struct TriangleTextures {
    u32 base = 0;  // the first texture's tile
    bool lod_on = false, two_tex = false, textured = false;
    // With their decoded tables attached; kept by the raster (see
    // attach_triangle_textures).
    const Sampler* first = &unset_sampler;
    const Sampler* second = &unset_sampler;
    Sampler lod[8];  // every tile, for level-of-detail selection
};

// The samplers of a triangle with their decoded tables attached: the ones
// kept from the triangle before when no table can have moved since (no
// attach to any texel cache since, the same cache and generation, and the
// same samplers to attach), else attached afresh, then kept. A kept
// attachment is what attaching again would give: every attach of it hit.
void attach_triangle_textures(const DrawContext& context, TriangleModeCache& kept, const Sampler& first,
                              const krvl::rdp::Tile& first_tile, const Sampler* second,
                              const krvl::rdp::Tile& second_tile, TriangleTextures& textures) {
    TriangleModeCache::Attachments& attached = kept.attachments;
    const bool two = second != nullptr;
    textures.first = &attached.first;
    if (two) textures.second = &attached.second;
    if (attached.valid && attached.serial == texel_attach_serial.load(std::memory_order_relaxed) &&
        attached.cache == context.texel_cache && attached.two == two && kept.first.attached == attached.serial &&
        (!two || kept.second.attached == attached.serial) &&
        (!context.texel_cache || attached.generation == context.texel_cache->generation))
        return;
    attached.valid = false;
    attached.first = first;
    attach_texels(context, attached.first, first_tile);
    if (two) {
        attached.second = *second;
        attach_texels(context, attached.second, second_tile);
    }
    attached.valid = true;
    attached.serial = texel_attach_serial.load(std::memory_order_relaxed);
    attached.cache = context.texel_cache;
    attached.generation = context.texel_cache ? context.texel_cache->generation : 0;
    attached.two = two;
    kept.first.attached = attached.serial;
    if (two) kept.second.attached = attached.serial;
}

// The tiles and samplers of a triangle, and its mode and texture counts.
void prepare_triangle_textures(const DrawContext& context, TriangleModeCache& kept, TriangleTextures& textures,
                               TriangleCounts& counts) {
    const krvl::rdp::State& state = context.rdp;
    const u32 cycle = state.cycle_type();
    const u32 base = context.texture_tile > 7 ? 0 : context.texture_tile;
    const bool lod_on = (state.othermode_h & om::h_lod) != 0;
    bool two_tex = false;
    u32 second_tile = base;
    if (state.combine_set) {
        second_tile = (lod_on && state.texture_max_level == 0) ? base : ((base + 1) & 7);
        two_tex = cycle == krvl::rdp::cycle_2 &&
                  kept_uses_texel1(kept.second_texel, state.combine_w0, state.combine_w1) && second_tile != base;
        counts.mode_set = true, counts.cycle = cycle, counts.two_textures = two_tex;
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
    counts.textured = textured;
    if (textured) counts.format = tex_tile->format, counts.size = tex_tile->size;

    textures.base = base, textures.lod_on = lod_on, textures.two_tex = two_tex, textures.textured = textured;
    if (textured) {
        const Sampler& first = prepared_sampler(kept.first, state, *tex_tile);
        const krvl::rdp::Tile& other_tile = context.tiles[second_tile];
        const Sampler* second = two_tex ? &prepared_sampler(kept.second, state, other_tile) : nullptr;
        attach_triangle_textures(context, kept, first, *tex_tile, second, other_tile, textures);
        if (lod_on)
            for (u32 i = 0; i < 8; ++i) textures.lod[i].prepare(state, context.tiles[i]);
    }
}

// A triangle's values at its three vertices: the planes every pixel
// interpolates.
struct TrianglePlanes {
    float red[3], green[3], blue[3], alpha[3];
    float depth[3];        // screen z
    float perspective[3];  // 1 / |clip_w| with perspective correction, else 1
    float s[3], t[3];
    // Set with level of detail only (the LOD input's): s and t times the
    // perspective weight, and the derivatives of the three edge values
    // along x and y.
    float s_perspective[3], t_perspective[3];
    float edge_dx[3], edge_dy[3];
};

// The perspective weights of a triangle's vertices: as recorded, or from
// their clip_w (see perspective_weight).
void vertex_weights(const Vertex3D* const (&vertices)[3], bool perspective, const float* recorded_perspective,
                    float (&weights)[3]) {
    for (int k = 0; k < 3; ++k)
        weights[k] = recorded_perspective ? recorded_perspective[k] : perspective_weight(*vertices[k], perspective);
}

// The planes of a triangle; the level-of-detail planes (s and t times the
// weight, the edge derivatives) only with `lod_on`, the only reader.
void triangle_planes(const TriangleEdges& edges, const Vertex3D* const (&vertices)[3], bool perspective,
                     const float* recorded_perspective, bool lod_on, TrianglePlanes& planes) {
    vertex_weights(vertices, perspective, recorded_perspective, planes.perspective);
    for (int k = 0; k < 3; ++k) {
        const Vertex3D& v = *vertices[k];
        planes.red[k] = float(v.r), planes.green[k] = float(v.g), planes.blue[k] = float(v.b);
        planes.alpha[k] = float(v.a);
        planes.depth[k] = v.screen_z;
        planes.s[k] = v.s, planes.t[k] = v.t;
    }
    if (!lod_on) return;
    for (int k = 0; k < 3; ++k) {
        planes.s_perspective[k] = planes.perspective[k] * planes.s[k];
        planes.t_perspective[k] = planes.perspective[k] * planes.t[k];
    }
    planes.edge_dx[0] = edges.dy21, planes.edge_dx[1] = edges.dy02, planes.edge_dx[2] = edges.dy10;
    planes.edge_dy[0] = -edges.dx21, planes.edge_dy[1] = -edges.dx02, planes.edge_dy[2] = -edges.dx10;
}

// The pixel pipeline of a triangle, fixed for the triangle.
struct TrianglePipeline {
    const krvl::rdp::State* state;
    const Combiner* combiner;
    const Blender* blender;
    const TriangleTextures* textures;
    bool bilinear, average;
    DepthTarget depth;
    bool zsrc_prim;  // the depth is the primitive depth
    u16 prim_z;
};

// Everything the pixel-by-pixel loop reads, fixed for the triangle.
struct GeneralTriangle {
    const TriangleEdges* edges;
    const TrianglePlanes* planes;
    const TrianglePipeline* pipeline;
    bool native;  // one target pixel per native pixel
    float scale_x, inverse_scale_x, inverse_scale_y;
};

// The level-of-detail input of a pixel: the largest of the exact partial
// derivatives of s = Ns / D and t = Nt / D, in texels per target pixel.
float lod_input(const GeneralTriangle& triangle, float weight_sum, float s_numerator, float t_numerator,
                float inverse_weight) {
    const TrianglePlanes& p = *triangle.planes;
    auto along = [](const float (&plane)[3], const float (&edge_derivative)[3]) {
        return plane[0] * edge_derivative[0] + plane[1] * edge_derivative[1] + plane[2] * edge_derivative[2];
    };
    const float weight_dx = along(p.perspective, p.edge_dx), weight_dy = along(p.perspective, p.edge_dy);
    const float s_dx = along(p.s_perspective, p.edge_dx), s_dy = along(p.s_perspective, p.edge_dy);
    const float t_dx = along(p.t_perspective, p.edge_dx), t_dy = along(p.t_perspective, p.edge_dy);
    const float inverse_squared = inverse_weight * inverse_weight;
    const float dsdx = std::fabs((s_dx * weight_sum - s_numerator * weight_dx) * inverse_squared) * triangle.inverse_scale_x;
    const float dtdx = std::fabs((t_dx * weight_sum - t_numerator * weight_dx) * inverse_squared) * triangle.inverse_scale_x;
    const float dsdy = std::fabs((s_dy * weight_sum - s_numerator * weight_dy) * inverse_squared) * triangle.inverse_scale_y;
    const float dtdy = std::fabs((t_dy * weight_sum - t_numerator * weight_dy) * inverse_squared) * triangle.inverse_scale_y;
    return std::max({dsdx, dtdx, dsdy, dtdy});
}

// The texels and LOD fraction of a pixel from its edge values; false when the
// first texel cannot be sampled. A failed second sample gives (0, 0, 0, 0).
bool triangle_texels(const GeneralTriangle& triangle, float edge0, float edge1, float edge2, u8 (&texel0)[4],
                     u8 (&texel1)[4], const u8*& second, int& lod_fraction) {
    const TrianglePlanes& p = *triangle.planes;
    const TrianglePipeline& pipeline = *triangle.pipeline;
    const TriangleTextures& textures = *pipeline.textures;
    const float w0 = edge0 * p.perspective[0], w1 = edge1 * p.perspective[1], w2 = edge2 * p.perspective[2];
    const float weight_sum = w0 + w1 + w2;
    const float inverse_weight = std::fabs(weight_sum) > 1e-7f ? 1.0f / weight_sum : 1.0f;
    const float s_numerator = w0 * p.s[0] + w1 * p.s[1] + w2 * p.s[2];
    const float t_numerator = w0 * p.t[0] + w1 * p.t[1] + w2 * p.t[2];
    const float s = inverse_weight * s_numerator, t = inverse_weight * t_numerator;
    const Sampler* first = textures.first;
    const Sampler* other = textures.two_tex ? textures.second : nullptr;
    if (textures.lod_on) {
        const krvl::rdp::LodSelection selection = krvl::rdp::select_texture_lod(
            *pipeline.state, lod_input(triangle, weight_sum, s_numerator, t_numerator, inverse_weight));
        if (selection.first != 0) first = &textures.lod[(textures.base + selection.first) & 7];
        if (textures.two_tex) other = &textures.lod[(textures.base + selection.second) & 7];
        lod_fraction = static_cast<int>(selection.fraction * 255.0f);
    }
    if (!krvl::rdp::detail::sample(*first, s, t, pipeline.bilinear, pipeline.average, texel0)) return false;
    second = texel0;
    if (other) {
        if (!krvl::rdp::detail::sample(*other, s, t, pipeline.bilinear, pipeline.average, texel1))
            texel1[0] = texel1[1] = texel1[2] = texel1[3] = 0;
        second = texel1;
    }
    return true;
}

// Pixels [run0, run1) of target row `row` at native height y, one at a time
// through the whole pipeline; with test_coverage each pixel's coverage is
// tested first (the run is then the whole bounding row).
void draw_general_run(const GeneralTriangle& triangle, const RowOffsets& offsets, float y, u16* row, u16* zrow,
                      int run0, int run1, bool test_coverage, PixelCounts& counts) {
    static constexpr u8 white[4] = {255, 255, 255, 255};
    const TriangleEdges& e = *triangle.edges;
    const TrianglePlanes& p = *triangle.planes;
    const TrianglePipeline& pipeline = *triangle.pipeline;
    const bool textured = pipeline.textures->textured;
    for (int i = run0; i < run1; ++i) {
        const float x = triangle.native ? i + 0.5f : (i + 0.5f) / triangle.scale_x;
        const float edge0 = (x - e.x1) * e.dy21 - offsets.r0;
        const float edge1 = (x - e.x2) * e.dy02 - offsets.r1;
        const float edge2 = (x - e.x0) * e.dy10 - offsets.r2;
        if (test_coverage && !(e.positive ? (edge0 >= 0 && edge1 >= 0 && edge2 >= 0)
                                          : (edge0 <= 0 && edge1 <= 0 && edge2 <= 0)))
            continue;
        const float b0 = edge0 / e.doubled_area, b1 = edge1 / e.doubled_area, b2 = edge2 / e.doubled_area;
        auto interpolate = [&](const float (&plane)[3]) { return b0 * plane[0] + b1 * plane[1] + b2 * plane[2]; };
        u16 z = 0;
        if (zrow) {
            z = pipeline.zsrc_prim ? pipeline.prim_z : depth_value(interpolate(p.depth));
            if (pipeline.depth.cmp && zrow[i] < z) {
                ++counts.rejected_depth;
                continue;
            }
        }
        const u8 shade[4] = {clamp_channel(interpolate(p.red)), clamp_channel(interpolate(p.green)),
                             clamp_channel(interpolate(p.blue)), clamp_channel(interpolate(p.alpha))};
        u8 texel0[4], texel1[4];
        int lod_fraction = 255;
        const u8* first = white;
        const u8* second = white;
        if (textured) {
            if (!triangle_texels(triangle, edge0, edge1, edge2, texel0, texel1, second, lod_fraction)) {
                ++counts.rejected_texel;
                continue;
            }
            first = texel0;
        }
        u8 out[4];
        const u8 coverage = krvl::rdp::detail::combine(*pipeline.combiner, first, second, shade, lod_fraction, out);
        u16 result;
        if (!krvl::rdp::detail::blend(*pipeline.blender, out, shade[3], coverage, row[i], static_cast<int>(x),
                                      static_cast<int>(y), result))
            continue;
        row[i] = result;
        if (zrow && pipeline.depth.upd) zrow[i] = z;
        ++counts.written;
    }
}

// Whether the combiner or the blender reads the shade colour at all.
bool reads_shade(const Combiner& comb, const Blender& blend) {
    return !comb.set || comb.modulate || comb.cycle == krvl::rdp::cycle_copy ||
           (comb.direct_colour != 0xFF
                ? (comb.direct_colour == 2 || comb.direct_alpha == 2)
                : (comb.index[Combiner::s_shade] != 0xFF || comb.index[Combiner::s_shade_a] != 0xFF)) ||
           (blend.blend0 && blend.sel_a[0] == 2) || (blend.run1 && blend.blend1 && blend.sel_a[1] == 2);
}

#if defined(__GNUC__)
#define KRVL_RASTER_NOINLINE __attribute__((noinline))
#else
#define KRVL_RASTER_NOINLINE
#endif

#if KRVL_RASTER_SSE2
// Per-triangle constants of the four-pixel interpolation, broadcast once.
struct TriangleAttributes4 {
    __m128 x0, x1, x2, dy21, dy02, dy10, doubled_area;
    __m128 depth[3], red[3], green[3], blue[3], alpha[3], perspective[3], s[3], t[3];
};

// The four-lane constants of the chunk interpolation. The group loop reads
// them through a pointer, so they stay memory operands of its instructions:
// as immediate vectors the compiler hoists them out of the loop and, short of
// registers, spills them to the stack again, a block of set-up per chunk.
struct ChunkConstants {
    alignas(16) std::int32_t lane_index[4];
    alignas(16) float half[4], depth_scale[4], depth_max[4], channel_max[4];
    alignas(16) float sign[4], tiny_weight[4], one[4];
};
inline constexpr ChunkConstants chunk_constants{{0, 1, 2, 3},
                                                {0.5f, 0.5f, 0.5f, 0.5f},
                                                {32.0f, 32.0f, 32.0f, 32.0f},
                                                {65532.0f, 65532.0f, 65532.0f, 65532.0f},
                                                {255.0f, 255.0f, 255.0f, 255.0f},
                                                {-0.0f, -0.0f, -0.0f, -0.0f},
                                                {1e-7f, 1e-7f, 1e-7f, 1e-7f},
                                                {1.0f, 1.0f, 1.0f, 1.0f}};

// What a chunk of a run reads, fixed per triangle (what it interpolates at
// all is fixed by interpolate_chunk's template arguments).
struct ChunkInterpolation {
    const TriangleAttributes4* attributes;
    const TableSampler4* sampler;  // the first texture, for decoded-table coordinates
    bool average;                  // the average filter of decoded-table coordinates
    // At scale, the native sample position of every target column (null: a
    // native target, where column i samples at i + 0.5).
    const float* sample_x;
    const ChunkConstants* constants = &chunk_constants;
};

// The interpolated values of one chunk of a run.
struct ChunkValues {
    static constexpr int chunk = SampleCoords::chunk;
    alignas(16) float s[chunk], t[chunk];
    alignas(16) std::int32_t z[chunk], shade[chunk];
    alignas(16) std::int32_t native_x[chunk];  // the truncated native column (at scale)
    // Decoded-table sampling: integer texel position, 1/32 fractions and
    // whether the coordinates are usable, as sample() finds them.
    SampleCoords coords;
};

// The row's edge offsets, broadcast.
struct RowOffsets4 {
    __m128 r0, r1, r2;
};

// What a triangle's chunks interpolate besides the edge values, as template
// arguments of the interpolation (chosen once per triangle, so the chunk loop
// tests no per-triangle flag).
enum class ChunkTexture {
    none,            // no texture coordinates
    coordinates,     // s and t only (a sampler decoding TMEM)
    table_point,     // s, t and the decoded-table coordinates of one texel
    table_bilinear,  // the same with the neighbours and bilinear weights
};

// Which shade channels a triangle's chunks interpolate. A channel whose three
// vertex values equal the red channel's has the red channel's result (the
// same float operations on the same values), so grey shading interpolates
// red alone and copies it.
enum class ChunkShade {
    none,        // the shade colour is not read: 0
    colour,      // every channel
    grey_alpha,  // red, copied to green and blue; alpha
    grey,        // red, copied to every channel
};

// Interpolation of pixels [c0, c0 + n) of a row four pixels at a time: the
// same float operations in the same order as the per-pixel loop, so the
// results are identical. Native: column i samples at i + 0.5 (else at
// p.sample_x[i]); Depth: the depth is interpolated; WrapsOnly / ClampsOnly:
// the table sampler's form (TableSampler4::wraps_only / clamps_only); Fused:
// the chunk goes to a fused span loop, which reads neither s, t and the
// native columns (only the general pipeline does) nor a shade of 0.
template <bool Native, bool Depth, ChunkShade Shade, ChunkTexture Texture, bool Fused, bool WrapsOnly,
          bool ClampsOnly>
KRVL_PIXEL_INLINE void interpolate_groups(const ChunkInterpolation& p, const RowOffsets4& row, int c0, int n,
                                          ChunkValues& out) {
    const TriangleAttributes4& a = *p.attributes;
    const ChunkConstants& constant = *p.constants;
    auto vector = [](const float (&lanes)[4]) { return _mm_load_ps(lanes); };
    // Native: the group's four columns, stepped by four in integers.
    const __m128i lane_index = _mm_load_si128(reinterpret_cast<const __m128i*>(constant.lane_index));
    __m128i columns = _mm_add_epi32(_mm_set1_epi32(c0), lane_index);
    for (int k = 0; k < n; k += 4) {
        __m128 x;
        if constexpr (!Native) {
            x = _mm_loadu_ps(p.sample_x + c0 + k);
            if constexpr (!Fused) _mm_store_si128(reinterpret_cast<__m128i*>(out.native_x + k), _mm_cvttps_epi32(x));
        } else {
            x = _mm_add_ps(_mm_cvtepi32_ps(columns), vector(constant.half));
            columns = _mm_add_epi32(columns, _mm_set1_epi32(4));
        }
        const __m128 edge0 = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(x, a.x1), a.dy21), row.r0);
        const __m128 edge1 = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(x, a.x2), a.dy02), row.r1);
        const __m128 edge2 = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(x, a.x0), a.dy10), row.r2);
        const __m128 b0 = _mm_div_ps(edge0, a.doubled_area), b1 = _mm_div_ps(edge1, a.doubled_area),
                     b2 = _mm_div_ps(edge2, a.doubled_area);
        auto interp = [&](const __m128* a3) {
            return _mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, a3[0]), _mm_mul_ps(b1, a3[1])), _mm_mul_ps(b2, a3[2]));
        };
        // max(v, 0) gives 0 for NaN (the second operand), as the scalar tests do.
        auto clamp_to = [](__m128 v, __m128 hi) {
            return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), hi));
        };
        if constexpr (Depth) {
            const __m128 depth = _mm_mul_ps(interp(a.depth), vector(constant.depth_scale));
            _mm_store_si128(reinterpret_cast<__m128i*>(out.z + k), clamp_to(depth, vector(constant.depth_max)));
        }
        auto channel = [&](const __m128* plane) { return clamp_to(interp(plane), vector(constant.channel_max)); };
        // Channels 0-255 packed as the bytes of the shade colour (x86 is little-endian).
        __m128i shade4 = _mm_setzero_si128();
        if constexpr (Shade == ChunkShade::colour) {
            const __m128i ch_r = channel(a.red), ch_g = channel(a.green);
            const __m128i ch_b = channel(a.blue), ch_a = channel(a.alpha);
            shade4 = _mm_or_si128(_mm_or_si128(ch_r, _mm_slli_epi32(ch_g, 8)),
                                  _mm_or_si128(_mm_slli_epi32(ch_b, 16), _mm_slli_epi32(ch_a, 24)));
        } else if constexpr (Shade != ChunkShade::none) {
            const __m128i ch_r = channel(a.red);
            const __m128i ch_a = Shade == ChunkShade::grey ? ch_r : channel(a.alpha);
            const __m128i grey = _mm_or_si128(ch_r, _mm_slli_epi32(ch_r, 8));
            shade4 = _mm_or_si128(_mm_or_si128(grey, _mm_slli_epi32(ch_r, 16)), _mm_slli_epi32(ch_a, 24));
        }
        if (!Fused || Shade != ChunkShade::none) _mm_store_si128(reinterpret_cast<__m128i*>(out.shade + k), shade4);
        if constexpr (Texture != ChunkTexture::none) {
            const __m128 w0 = _mm_mul_ps(edge0, a.perspective[0]);
            const __m128 w1 = _mm_mul_ps(edge1, a.perspective[1]);
            const __m128 w2 = _mm_mul_ps(edge2, a.perspective[2]);
            const __m128 wsum = _mm_add_ps(_mm_add_ps(w0, w1), w2);
            const __m128 absw = _mm_andnot_ps(vector(constant.sign), wsum);
            const __m128 big = _mm_cmpgt_ps(absw, vector(constant.tiny_weight));
            const __m128 e = _mm_or_ps(_mm_and_ps(big, _mm_div_ps(vector(constant.one), wsum)),
                                       _mm_andnot_ps(big, vector(constant.one)));
            const __m128 ns = _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, a.s[0]), _mm_mul_ps(w1, a.s[1])),
                                         _mm_mul_ps(w2, a.s[2]));
            const __m128 nt = _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, a.t[0]), _mm_mul_ps(w1, a.t[1])),
                                         _mm_mul_ps(w2, a.t[2]));
            const __m128 sv = _mm_mul_ps(e, ns), tv = _mm_mul_ps(e, nt);
            if constexpr (!Fused) _mm_store_ps(out.s + k, sv), _mm_store_ps(out.t + k, tv);
            if constexpr (Texture == ChunkTexture::table_point)
                sampler_coords4<WrapsOnly, ClampsOnly>(*p.sampler, false, p.average, sv, tv, out.coords, k);
            else if constexpr (Texture == ChunkTexture::table_bilinear)
                sampler_coords4<WrapsOnly, ClampsOnly>(*p.sampler, true, p.average, sv, tv, out.coords, k);
        }
    }
}

// interpolate_groups with the table sampler's form known at compile time
// where it is one of the two common ones.
template <bool Native, bool Depth, ChunkShade Shade, ChunkTexture Texture, bool Fused>
void interpolate_chunk(const ChunkInterpolation& p, const RowOffsets4& row, int c0, int n, ChunkValues& out) {
    if constexpr (Texture == ChunkTexture::table_point || Texture == ChunkTexture::table_bilinear) {
        if (p.sampler->wraps_only) {
            interpolate_groups<Native, Depth, Shade, Texture, Fused, true, false>(p, row, c0, n, out);
            return;
        }
        if (p.sampler->clamps_only) {
            interpolate_groups<Native, Depth, Shade, Texture, Fused, false, true>(p, row, c0, n, out);
            return;
        }
    }
    interpolate_groups<Native, Depth, Shade, Texture, Fused, false, false>(p, row, c0, n, out);
}

// interpolate_chunk kept out of line, for the chunks of a fused span loop:
// whether the compiler would inline it depends on the size of the span loop
// it is fused with, and inlined it costs more than the call.
template <bool Native, bool Depth, ChunkShade Shade, ChunkTexture Texture>
KRVL_RASTER_NOINLINE void interpolate_fused_chunk(const ChunkInterpolation& p, const RowOffsets4& row, int c0, int n,
                                                  ChunkValues& out) {
    interpolate_chunk<Native, Depth, Shade, Texture, true>(p, row, c0, n, out);
}

// The general pipeline of a triangle chunk, fixed per triangle.
struct ChunkPipeline {
    const Combiner* combiner;
    const Blender* blender;
    const Sampler* first;
    const Sampler* second;  // read only with two_tex
    bool textured, fast_tex, two_tex, bilinear, average;
    bool depth_cmp, depth_upd, zsrc_prim;
    u16 prim_z;
    bool native;  // one target pixel per native pixel
};

// Pixels [c0, c0 + n) of a row through the general combiner and blender, from
// the chunk's interpolated values; native_y is the row's truncated native
// row (the blender's dither position).
void shade_chunk_general(const ChunkPipeline& p, const ChunkValues& values, u16* row, u16* zrow, int c0, int n,
                         int native_y, PixelCounts& counts) {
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
        const int native_x = p.native ? i : values.native_x[k];
        if (!krvl::rdp::detail::blend(*p.blender, out, shade[3], cvg, row[i], native_x, native_y, result)) continue;
        row[i] = result;
        if (zrow && p.depth_upd) zrow[i] = z;
        ++counts.written;
    }
}

struct FastRunSetup;

// The rows of a triangle drawn through the span loops.
struct FastRows {
    const TriangleEdges* edges;
    const CoveredRunFinder* run_finder;
    const RenderTarget* target;
    const DepthTarget* depth;
    int y0, y1;  // target rows [y0, y1)
};

// Draws a triangle's rows (see draw_fast_rows).
using FastRowsFn = void (*)(const FastRunSetup&, const FastRows&, PixelCounts&);

// Everything the fast run loop of a triangle needs, fixed per triangle.
struct FastRunSetup {
    ChunkInterpolation interpolation;
    ChunkPipeline pipeline;
    SpanFn simple;  // the fixed-pipeline span loop, or null for the general one
    SimpleSpan* span;  // its settings; the rows and values are set per chunk
    FastRowsFn draw;   // draw_fast_rows for the triangle's interpolation
};

// The span loop a triangle's rows call directly, inlined (no call and no
// settings read back per row), or NoFusedSpan: the loop in
// FastRunSetup::simple, or the general pipeline.
struct NoFusedSpan {};
template <SpanColour C, SpanBlend B, span_kernels::SpanFilter F>
struct FusedSpan {
    static constexpr SpanFn loop() { return &span_kernels::simple_span<C, B, F>; }
    KRVL_PIXEL_INLINE static void run(const SimpleSpan& span, int c0, int n, PixelCounts& counts) {
        span_kernels::simple_span<C, B, F>(span, c0, n, counts.written, counts.rejected_depth, counts.rejected_texel);
    }
};

// The covered run [run0, run1) of a row (native_y: its truncated native
// row): interpolation of a chunk four pixels
// at a time (the same float operations in the same order as the per-pixel
// loop, so the results are identical), then the integer stages per pixel.
// `span`: the triangle's span-loop settings (a fused span loop only).
template <bool Native, bool Depth, ChunkShade Shade, ChunkTexture Texture, class Span>
KRVL_PIXEL_INLINE void draw_fast_run(const FastRunSetup& f, SimpleSpan& span, __m128 offsets4, u16* row, u16* zrow,
                                     int run0, int run1, int native_y, PixelCounts& counts) {
    constexpr int chunk = ChunkValues::chunk;
    ChunkValues values;
    const RowOffsets4 row4{_mm_shuffle_ps(offsets4, offsets4, _MM_SHUFFLE(0, 0, 0, 0)),
                           _mm_shuffle_ps(offsets4, offsets4, _MM_SHUFFLE(1, 1, 1, 1)),
                           _mm_shuffle_ps(offsets4, offsets4, _MM_SHUFFLE(2, 2, 2, 2))};
    for (int c0 = run0; c0 < run1; c0 += chunk) {
        const int n = std::min(chunk, run1 - c0);
        constexpr bool fused = !std::is_same_v<Span, NoFusedSpan>;
        if constexpr (fused) interpolate_fused_chunk<Native, Depth, Shade, Texture>(f.interpolation, row4, c0, n, values);
        else interpolate_chunk<Native, Depth, Shade, Texture, false>(f.interpolation, row4, c0, n, values);
        if constexpr (!std::is_same_v<Span, NoFusedSpan>) {
            span.colour_row = row, span.depth_row = zrow, span.coords = &values.coords;
            span.depth_values = values.z, span.shade_values = values.shade;
            Span::run(span, c0, n, counts);
            continue;
        } else if (f.simple) {
            SimpleSpan& kept = *f.span;
            kept.colour_row = row, kept.depth_row = zrow, kept.coords = &values.coords;
            kept.depth_values = values.z, kept.shade_values = values.shade;
            f.simple(kept, c0, n, counts.written, counts.rejected_depth, counts.rejected_texel);
            continue;
        }
        shade_chunk_general(f.pipeline, values, row, zrow, c0, n, native_y, counts);
    }
}

// Every row of a triangle: its covered run, then draw_fast_run. The same
// rows and sample positions as the general loop.
template <bool Native, bool Depth, ChunkShade Shade, ChunkTexture Texture, class Span = NoFusedSpan>
void draw_fast_rows(const FastRunSetup& f, const FastRows& rows, PixelCounts& counts) {
    const TriangleEdges& edges = *rows.edges;
    const RenderTarget& target = *rows.target;
    const DepthTarget& depth = *rows.depth;
    // A fused span loop's settings in a local copy, which the rows complete.
    SimpleSpan span;
    if constexpr (!std::is_same_v<Span, NoFusedSpan>) span = *f.span;
    const RowOffsetPlanes4 offset_planes(edges);
    for (int j = rows.y0; j < rows.y1; ++j) {
        const float y = Native ? j + 0.5f : (j + 0.5f) / target.scale_y;
        const __m128 offsets = offset_planes.at(y);
        int run0, run1;
        rows.run_finder->find_for<Native>(offsets, run0, run1);
        if (run1 <= run0) continue;
        u16* row = target.pixels + std::size_t(j) * target.width;
        u16* zrow = depth.pixels ? depth.pixels + std::size_t(j) * depth.width : nullptr;
        draw_fast_run<Native, Depth, Shade, Texture, Span>(f, span, offsets, row, zrow, run0, run1,
                                                           static_cast<int>(y), counts);
    }
}

// A pairing of interpolation and span loop common enough to get its rows
// compiled with the span loop inlined.
template <ChunkShade S, ChunkTexture T, SpanColour C, SpanBlend B, span_kernels::SpanFilter F>
struct FusedRows {
    template <bool Native, bool Depth>
    static FastRowsFn rows_if(ChunkShade shade, ChunkTexture texture, SpanFn loop) {
        using Span = FusedSpan<C, B, F>;
        if (shade != S || texture != T || loop != Span::loop()) return nullptr;
        return &draw_fast_rows<Native, Depth, S, T, Span>;
    }
};

// The fused rows of a triangle's interpolation and span loop, or null. (Grey
// shade with alpha x bilinear texel is left out: inlined, its rows took a
// tenth of a per cent fewer instructions but more time.)
template <bool Native, bool Depth>
FastRowsFn fused_rows_for(ChunkShade shade, ChunkTexture texture, SpanFn loop) {
    using Filter = span_kernels::SpanFilter;
    auto first_of = [&](auto... pairings) {
        FastRowsFn found = nullptr;
        ((found = found ? found : decltype(pairings)::template rows_if<Native, Depth>(shade, texture, loop)), ...);
        return found;
    };
    return first_of(
        FusedRows<ChunkShade::none, ChunkTexture::table_bilinear, SpanColour::texel, SpanBlend::store, Filter::bilinear>{},
        FusedRows<ChunkShade::none, ChunkTexture::table_point, SpanColour::texel, SpanBlend::store, Filter::point>{},
        FusedRows<ChunkShade::colour, ChunkTexture::table_bilinear, SpanColour::modulate, SpanBlend::store,
                  Filter::bilinear>{},
        FusedRows<ChunkShade::colour, ChunkTexture::none, SpanColour::shade, SpanBlend::mix, Filter::point>{});
}

FastRowsFn fused_rows_for(bool native, bool depth, ChunkShade shade, ChunkTexture texture, SpanFn loop) {
    if (!loop) return nullptr;
    if (native)
        return depth ? fused_rows_for<true, true>(shade, texture, loop) : fused_rows_for<true, false>(shade, texture, loop);
    return depth ? fused_rows_for<false, true>(shade, texture, loop) : fused_rows_for<false, false>(shade, texture, loop);
}

// The draw_fast_rows of a triangle's interpolation.
template <bool Native, bool Depth, ChunkShade Shade>
FastRowsFn fast_rows_for(ChunkTexture texture) {
    switch (texture) {
    case ChunkTexture::none: return &draw_fast_rows<Native, Depth, Shade, ChunkTexture::none>;
    case ChunkTexture::coordinates: return &draw_fast_rows<Native, Depth, Shade, ChunkTexture::coordinates>;
    case ChunkTexture::table_point: return &draw_fast_rows<Native, Depth, Shade, ChunkTexture::table_point>;
    case ChunkTexture::table_bilinear: break;
    }
    return &draw_fast_rows<Native, Depth, Shade, ChunkTexture::table_bilinear>;
}

template <bool Native, bool Depth>
FastRowsFn fast_rows_for(ChunkShade shade, ChunkTexture texture) {
    switch (shade) {
    case ChunkShade::none: return fast_rows_for<Native, Depth, ChunkShade::none>(texture);
    case ChunkShade::colour: return fast_rows_for<Native, Depth, ChunkShade::colour>(texture);
    case ChunkShade::grey_alpha: return fast_rows_for<Native, Depth, ChunkShade::grey_alpha>(texture);
    case ChunkShade::grey: break;
    }
    return fast_rows_for<Native, Depth, ChunkShade::grey>(texture);
}

FastRowsFn fast_rows_for(bool native, bool depth, ChunkShade shade, ChunkTexture texture) {
    if (native) return depth ? fast_rows_for<true, true>(shade, texture) : fast_rows_for<true, false>(shade, texture);
    return depth ? fast_rows_for<false, true>(shade, texture) : fast_rows_for<false, false>(shade, texture);
}

// The per-triangle constants of the span loop, broadcast once, in place (the
// struct is large: returning it by value costs a block copy per triangle),
// straight from the vertices: the same values as the triangle's planes
// (see triangle_planes). Only the planes the triangle's chunks interpolate
// are broadcast (see interpolate_chunk); the others are left unset, and the
// perspective weights are found only for a textured triangle.
void broadcast_attributes(const TriangleEdges& edges, const Vertex3D* const (&vertices)[3], bool perspective,
                          const float* recorded_perspective, bool depth, ChunkShade shade, bool textured,
                          TriangleAttributes4& a) {
    a.x0 = _mm_set1_ps(edges.x0), a.x1 = _mm_set1_ps(edges.x1), a.x2 = _mm_set1_ps(edges.x2);
    a.dy21 = _mm_set1_ps(edges.dy21), a.dy02 = _mm_set1_ps(edges.dy02), a.dy10 = _mm_set1_ps(edges.dy10);
    a.doubled_area = _mm_set1_ps(edges.doubled_area);
    const Vertex3D &v0 = *vertices[0], &v1 = *vertices[1], &v2 = *vertices[2];
    auto broadcast3 = [](__m128 (&out)[3], float value0, float value1, float value2) {
        out[0] = _mm_set1_ps(value0), out[1] = _mm_set1_ps(value1), out[2] = _mm_set1_ps(value2);
    };
    if (depth) broadcast3(a.depth, v0.screen_z, v1.screen_z, v2.screen_z);
    if (shade != ChunkShade::none) broadcast3(a.red, float(v0.r), float(v1.r), float(v2.r));
    if (shade == ChunkShade::colour) {
        broadcast3(a.green, float(v0.g), float(v1.g), float(v2.g));
        broadcast3(a.blue, float(v0.b), float(v1.b), float(v2.b));
    }
    if (shade == ChunkShade::colour || shade == ChunkShade::grey_alpha)
        broadcast3(a.alpha, float(v0.a), float(v1.a), float(v2.a));
    if (textured) {
        float weights[3];
        vertex_weights(vertices, perspective, recorded_perspective, weights);
        broadcast3(a.perspective, weights[0], weights[1], weights[2]);
        broadcast3(a.s, v0.s, v1.s, v2.s), broadcast3(a.t, v0.t, v1.t, v2.t);
    }
}

// A new span-loop choice for `key`, kept in `cache` (see kept_span_choice);
// with it the choices that follow from the same inputs are made afresh. The
// primitive's own bools come from the key's flags (bit 0: allowed, 1:
// textured, 2: a decoded table). Out of line: its request is built only here.
[[gnu::noinline]] void choose_kept_span(TriangleModeCache& cache, const TriangleModeCache::Key& key,
                                        const TrianglePipeline& pipeline, const Sampler& first) {
    const SpanRequest made{false,
                           (key.flags & 1) != 0,
                           (key.flags & 2) != 0,
                           (key.flags & 4) != 0,
                           pipeline.combiner,
                           pipeline.blender,
                           &first,
                           pipeline.bilinear,
                           pipeline.average,
                           pipeline.depth,
                           pipeline.zsrc_prim,
                           pipeline.prim_z};
    cache.span = choose_span_loop(made);
    cache.reads_shade = reads_shade(*made.combiner, *made.blender);
    std::fill(std::begin(cache.rows), std::end(cache.rows), nullptr);
    cache.key = key;
}

// The span loop of a triangle: the one kept from the triangle before when
// every input of the choice is the same, else a new choice, then kept.
SpanChoice& kept_span_choice(TriangleModeCache& cache, const TriangleModeCache::Key& key,
                             const TrianglePipeline& pipeline, const Sampler& first) {
    if (!(cache.key == key)) choose_kept_span(cache, key, pipeline, first);
    cache.span.base.sampler = &first;
    return cache.span;
}

// The rows of a triangle's interpolation and span loop (see kept_span_choice:
// kept per shade form with the choice).
FastRowsFn kept_rows(TriangleModeCache& cache, bool native, bool interpolates_depth, ChunkShade shade,
                     ChunkTexture texture, SpanFn loop) {
    void (*&kept)() = cache.rows[static_cast<int>(shade)];
    if (!kept) {
        FastRowsFn found = fused_rows_for(native, interpolates_depth, shade, texture, loop);
        if (!found) found = fast_rows_for(native, interpolates_depth, shade, texture);
        kept = reinterpret_cast<void (*)()>(found);
    }
    return reinterpret_cast<FastRowsFn>(kept);
}

// The span-loop drawing of a triangle: its broadcast constants, its span
// loop (if one fits) and the settings of its runs. Built in place: the run
// settings point into it.
struct FastTriangle {
    TriangleAttributes4 attributes;
    FastRunSetup run;

    // mode: the raster's kept mode; serials: its combiner's and blender's.
    // perspective, recorded_perspective: as triangle_planes takes them.
    // pipeline_flags: the span-choice key's bits of the pipeline's filters,
    // depth and sampling (bits 3 to 9, see SoftwareRaster::triangle).
    FastTriangle(const TriangleEdges& edges, const Vertex3D* const (&vertices)[3], bool perspective,
                 const float* recorded_perspective, const TrianglePipeline& pipeline,
                 const float* sample_x, bool allowed, u32 pipeline_flags, TriangleModeCache& mode,
                 u64 combiner_serial, u64 blender_serial) {
        const TriangleTextures& textures = *pipeline.textures;
        const Sampler& first = *textures.first;
        const bool textured = textures.textured;
        const bool fast_tex = textured && first.valid && first.kind == Sampler::decoded;
        // The first texture's broadcast constants, kept with its sampler.
        const TableSampler4* table_sampler = fast_tex ? &prepared_broadcast(mode.first, first) : nullptr;
        const DepthTarget& depth = pipeline.depth;
        const bool native = sample_x == nullptr;
        const u32 flags = u32(allowed) | u32(textured) << 1 | u32(fast_tex) << 2 | pipeline_flags;
        SpanChoice& span_choice =
            kept_span_choice(mode, {combiner_serial, blender_serial, flags, pipeline.prim_z}, pipeline, first);
        // Grey shading (green and blue the same as red at every vertex), and
        // alpha too: red is interpolated once. (The planes hold the channels
        // as floats: equal exactly when the channels are.)
        const Vertex3D &v0 = *vertices[0], &v1 = *vertices[1], &v2 = *vertices[2];
        auto same3 = [&](u8 Vertex3D::*a, u8 Vertex3D::*b) {
            return v0.*a == v0.*b && v1.*a == v1.*b && v2.*a == v2.*b;
        };
        const ChunkShade shade = !mode.reads_shade ? ChunkShade::none
                                 : !(same3(&Vertex3D::g, &Vertex3D::r) && same3(&Vertex3D::b, &Vertex3D::r))
                                     ? ChunkShade::colour
                                 : same3(&Vertex3D::a, &Vertex3D::r) ? ChunkShade::grey
                                                                     : ChunkShade::grey_alpha;
        run.interpolation = {&attributes, table_sampler, pipeline.average, sample_x};
        // The general chunk pipeline is read only without a span loop (and
        // left unset with one: clearing it costs a stalled store per triangle).
        if (!span_choice.loop)
            run.pipeline = {pipeline.combiner, pipeline.blender, &first,           textures.second,
                            textured,          fast_tex,         textures.two_tex, pipeline.bilinear,
                            pipeline.average,  depth.cmp,        depth.upd,        pipeline.zsrc_prim,
                            pipeline.prim_z,   native};
        run.simple = span_choice.loop;
        run.span = &span_choice.base;
        const ChunkTexture texture = !textured                 ? ChunkTexture::none
                                     : !fast_tex               ? ChunkTexture::coordinates
                                     : pipeline.bilinear       ? ChunkTexture::table_bilinear
                                                               : ChunkTexture::table_point;
        // The depth is interpolated for a depth image with depth from the pixels.
        const bool interpolates_depth = depth.pixels != nullptr && !pipeline.zsrc_prim;
        broadcast_attributes(edges, vertices, perspective, recorded_perspective, interpolates_depth, shade,
                             texture != ChunkTexture::none, attributes);
        run.draw = kept_rows(mode, native, interpolates_depth, shade, texture, span_choice.loop);
    }
    FastTriangle(const FastTriangle&) = delete;
    FastTriangle& operator=(const FastTriangle&) = delete;
};
#endif

} // namespace

const float* SoftwareRaster::sample_positions(float scale_x, u32 width) {
    // Four more than the width: span chunks are read four columns at a time.
    const std::size_t count = std::size_t(width) + 4;
    if (scale_x != sample_scale_ || sample_x_.size() < count) {
        sample_x_.resize(count);
        for (std::size_t i = 0; i < count; ++i) sample_x_[i] = (static_cast<float>(i) + 0.5f) / scale_x;
        sample_scale_ = scale_x;
    }
    return sample_x_.data();
}

void SoftwareRaster::triangle(const DrawContext& context, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) {
    TriangleSetup setup;
    if (context.colour.pixels && setup_triangle(context, a, b, c, setup)) triangle(context, setup, a, b, c);
}

void SoftwareRaster::triangle(const DrawContext& context, const TriangleSetup& setup, const Vertex3D& v0,
                              const Vertex3D& v1, const Vertex3D& v2) {
    const RenderTarget& target = context.colour;
    const TriangleEdges& edges = setup.edges;
    const krvl::rdp::State& state = context.rdp;
    const u32 othermode_h = state.othermode_h;
    const Vertex3D* const vertices[3] = {&v0, &v1, &v2};

    TriangleTextures textures;
    TriangleCounts counted;
    prepare_triangle_textures(context, *triangle_mode_, textures, counted);
    const bool bilinear = (othermode_h & om::h_bilerp) && state.cycle_type() != krvl::rdp::cycle_copy;
    const bool average = (othermode_h & (om::h_bilerp | om::h_average)) == (om::h_bilerp | om::h_average);
    const bool zsrc_prim = (state.othermode_l & om::l_zsrc_prim) != 0;
    TrianglePipeline pipeline{&state,
                              &prepared_combiner(state),
                              &prepared_blender(state),
                              &textures,
                              bilinear,
                              average,
                              {},
                              zsrc_prim,
                              static_cast<u16>(context.prim_depth & 0x7FFF)};
    const bool perspective = (othermode_h & om::h_persp) != 0;
    const bool native = target.scale_x == 1.0f && target.scale_y == 1.0f;
    // The span-choice key's bits of the pipeline, from the values in hand
    // (read back from the pipeline's packed fields they stall a load).
    u32 pipeline_flags = u32(bilinear) << 3 | u32(average) << 4 | u32(zsrc_prim) << 8 | u32(native) << 9;
    if (context.depth.pixels) {
        // Field by field: a whole-struct copy here is read back across the
        // stores that made it (a stalled load per triangle).
        const DepthTarget depth = depth_target_for(target, context.depth, state.othermode_l);
        pipeline.depth.pixels = depth.pixels, pipeline.depth.width = depth.width;
        pipeline.depth.cmp = depth.cmp, pipeline.depth.upd = depth.upd;
        pipeline_flags |= u32(depth.pixels != nullptr) << 5 | u32(depth.cmp) << 6 | u32(depth.upd) << 7;
    }

    // The covered pixels of a row form one run (see CoveredRunFinder). Huge
    // coordinates could overflow the edge products, so those triangles test
    // every pixel of the bounding box instead.
    const float extent = std::max({std::fabs(edges.x0), std::fabs(edges.x1), std::fabs(edges.x2),
                                   std::fabs(edges.y0), std::fabs(edges.y1), std::fabs(edges.y2)});
    const bool use_runs = extent < 1e15f;
    const PixelBounds& bounds = setup.bounds;
    const CoveredRunFinder run_finder(edges, bounds.x0, bounds.x1, native, target.scale_x);
    const DepthTarget& depth = pipeline.depth;
#if KRVL_RASTER_SSE2
    if (context.fast_spans && use_runs && !textures.lod_on) {
        FastTriangle fast_triangle(edges, vertices, perspective, context.perspective, pipeline,
                                   native ? nullptr : sample_positions(target.scale_x, target.width), true,
                                   pipeline_flags, *triangle_mode_, combiner_serial_, blender_serial_);
        const FastRows rows{&edges, &run_finder, &target, &depth, bounds.y0, bounds.y1};
        fast_triangle.run.draw(fast_triangle.run, rows, counted.pixels);
        if (context.statistics) context.statistics->triangle_counted(counted);
        return;
    }
#endif
    TrianglePlanes planes;
    triangle_planes(edges, vertices, perspective, context.perspective, textures.lod_on, planes);
    const GeneralTriangle general{&edges, &planes, &pipeline, native, target.scale_x, 1.0f / target.scale_x,
                                  1.0f / target.scale_y};
    for (int j = bounds.y0; j < bounds.y1; ++j) {
        const float y = native ? j + 0.5f : (j + 0.5f) / target.scale_y;
        const RowOffsets offsets = row_offsets(edges, y);
        int run0 = bounds.x0, run1 = bounds.x1;
        if (use_runs) run_finder.find(offsets, run0, run1);
        u16* row = target.pixels + std::size_t(j) * target.width;
        u16* zrow = depth.pixels ? depth.pixels + std::size_t(j) * depth.width : nullptr;
        draw_general_run(general, offsets, y, row, zrow, run0, run1, !use_runs, counted.pixels);
    }
    if (context.statistics) context.statistics->triangle_counted(counted);
}

} // namespace krvl::raster
