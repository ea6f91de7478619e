// Span loops for the pixel pipelines common enough to get their own loop
// (texel x shade, texel, shade; stored or mixed with memory), and the one
// choice between them for triangles and texture rectangles.
#pragma once

#include "raster/pixel_steps.hpp"

#if KRVL_RASTER_SSE2
namespace krvl::raster {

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

// What a span loop reads: the primitive's settings and, per chunk, the
// target rows and the chunk's interpolated values.
struct SimpleSpan {
    const Sampler* sampler;
    bool bilinear, average, textured;
    u16* colour_row;
    u16* depth_row;  // null: no depth
    bool z_cmp, z_upd, zsrc_prim;
    u16 prim_z;
    u8 threshold;  // alpha-compare threshold (0 passes everything)
    // Blending with memory: where the blend factor comes from (0 the
    // combined alpha, 1 a constant, 2 the shade alpha) and the constant.
    u8 mix_alpha_source, mix_alpha_constant;
    const std::int32_t* depth_values;  // per pixel of the chunk (triangles)
    const std::int32_t* shade_values;  // four bytes per pixel (triangles)
    const SampleCoords* coords;        // the decoded-table coordinates of the chunk
};

enum class SpanBlend {
    store,  // the colour is stored as it is
    mix,    // colour x a + memory x (1 - a)
};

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
SpanChoice choose_span_loop(const SpanRequest& request);

} // namespace krvl::raster
#endif
