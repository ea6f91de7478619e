#pragma once
// The software rasteriser: triangles, lines and rectangles drawn pixel by
// pixel into 16-bit render targets, through the combiner and blender.
//
// It reads a per-primitive draw context (the RDP state, the targets, the
// scissor, the geometry mode and a statistics sink) and not the display-list
// interpreter, so that any executor of primitives (the interpreter, or a CPU
// executor of recorded raster commands) draws the same bits. It offers the
// operations of the interpreter's RasterBackend.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/gbi.hpp"
#include "graphics/pixel_box.hpp"
#include "graphics/rdp.hpp"
#include "graphics/render_surfaces.hpp"
#include "graphics/vertex.hpp"

namespace krvl::raster {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The pixels of one primitive, as they are counted.
struct PixelCounts {
    u64 written = 0, rejected_depth = 0, rejected_texel = 0;
};

// Everything counted of one drawn triangle, reported at once.
struct TriangleCounts {
    bool mode_set = false;  // a combiner mode was set: cycle and two_textures count
    bool two_textures = false;
    bool textured = false;  // format and size count; else an untextured triangle
    u32 cycle = 0;
    u32 format = 0, size = 0;
    PixelCounts pixels;
};

// Receives the statistics of the drawn primitives. Every event has an empty
// default, so a plain DrawStatistics counts nothing.
class DrawStatistics {
public:
    virtual ~DrawStatistics() = default;
    // A triangle drawn after a combiner mode was set: its cycle type and
    // whether it samples an independent second texture.
    virtual void triangle_cycle(u32 /*cycle*/, bool /*two_textures*/) {}
    // A textured triangle's tile format and size, or an untextured triangle.
    virtual void triangle_texture(u32 /*format*/, u32 /*size*/) {}
    virtual void untextured_triangle() {}
    // A triangle or line whose pixels were all visited.
    virtual void triangle_drawn(const PixelCounts&) {}
    virtual void line_drawn(const PixelCounts&) {}
    // A whole triangle's events at once (one call per triangle): by default
    // the events above, in the order a triangle meets them.
    virtual void triangle_counted(const TriangleCounts& counts) {
        if (counts.mode_set) triangle_cycle(counts.cycle, counts.two_textures);
        if (counts.textured) triangle_texture(counts.format, counts.size);
        else untextured_triangle();
        triangle_drawn(counts.pixels);
    }
};

struct ScissorBox {
    int ulx = 0, uly = 0, lrx = 320, lry = 240;
};

// Everything the software rasteriser reads for one primitive.
struct DrawContext {
    rdp::State rdp;                          // modes, colours, combiner, TMEM
    const rdp::Tile* tiles = nullptr;        // the eight tile descriptors
    rdp::TexelCache* texel_cache = nullptr;  // decoded tiles; null samples TMEM directly
    RenderTarget colour;                     // the colour image's target
    // The depth image's target when the primitive reads one (see
    // uses_depth_image); it is used only when it matches the colour target
    // in size and scale.
    RenderTarget depth;
    ScissorBox scissor;
    u32 image_width = 0, image_height = 0;  // the colour image in native pixels
    u32 geometry_mode = 0;
    u32 texture_tile = 0;     // the G_TEXTURE tile (above 7 means tile 0)
    bool texture_on = true;   // G_TEXTURE turned texturing on
    u32 fill_color = 0;
    u16 prim_depth = 0;
    // Specialised span loops for common modes (the same bits as the general
    // per-pixel loops); off forces the general loops.
    bool fast_spans = true;
    DrawStatistics* statistics = nullptr;  // null: nothing is counted
    // Drawing is limited to these target pixels (everything by default).
    PixelBox clip;
    // A triangle's three perspective weights as recorded (see
    // perspective_weight); null: from the vertices' clip_w.
    const float* perspective = nullptr;
};

// The perspective weight of a triangle vertex: 1 / |clip_w| with perspective
// texturing on and |clip_w| above 1e-4, else 1. (Three per triangle: inline.)
inline float perspective_weight(const Vertex3D& v, bool perspective_on) {
    const float w = std::fabs(v.clip_w);
    return perspective_on && w > 1e-4f ? 1.0f / w : 1.0f;
}

enum class Primitive { triangle, line, texture_rectangle, fill_rectangle };

// Whether a primitive of this kind reads the depth image (when there is one)
// under the given modes.
inline bool uses_depth_image(Primitive primitive, u32 geometry_mode, u32 othermode_h) {
    switch (primitive) {
    case Primitive::triangle:
    case Primitive::line: return (geometry_mode & gbi::G_ZBUFFER) != 0;
    case Primitive::texture_rectangle: return ((othermode_h >> rdp::om::h_cycle_shift) & 3) != rdp::cycle_copy;
    case Primitive::fill_rectangle: return false;
    }
    return false;
}

struct TriangleSetup;
struct LineSetup;
struct TriangleModeCache;

// Holds what a raster keeps of the last triangle's mode beyond the combiner
// and blender; a copy starts empty (it is only a cache).
class TriangleModeSlot {
public:
    TriangleModeSlot();
    TriangleModeSlot(const TriangleModeSlot&);
    TriangleModeSlot& operator=(const TriangleModeSlot&);
    ~TriangleModeSlot();
    TriangleModeCache& operator*() const { return *cache_; }

private:
    std::unique_ptr<TriangleModeCache> cache_;
};

// Draws primitives in software. Holds only caches of the last prepared
// combiner, blender and triangle span loop, so runs of primitives in one
// mode prepare them once.
class SoftwareRaster {
public:
    // A triangle from its screen fields (after clipping and culling).
    void triangle(const DrawContext& context, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c);
    // The same with its set-up already made.
    void triangle(const DrawContext& context, const TriangleSetup& setup, const Vertex3D& a, const Vertex3D& b,
                  const Vertex3D& c);
    // A line between clipped ends with screen fields, `width` native pixels
    // wide; `flat` gives the colour without smooth shading.
    void line(const DrawContext& context, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat, float width);
    void line(const DrawContext& context, const LineSetup& setup, const Vertex3D& a, const Vertex3D& b,
              const Vertex3D& flat);
    // A texture rectangle (corners as decoded, before the copy-mode widening)
    // or a fill rectangle, as RasterBackend::rectangle receives them.
    void rectangle(const DrawContext& context, int x0, int y0, int x1, int y1, bool fill, u32 tile, float s,
                   float t, float dsdx, float dtdy, bool flip);
    void texture_rectangle(const DrawContext& context, int x0, int y0, int x1, int y1, u32 tile, float s, float t,
                           float dsdx, float dtdy, bool flip);
    void fill_rectangle(const DrawContext& context, int x0, int y0, int x1, int y1);

    // The combiner of a state, prepared once per mode.
    const rdp::Combiner& prepared_combiner(const rdp::State& state) {
        if (!combiner_key_.matches(state)) prepare_combiner(state);
        return combiner_;
    }
    // The blender of a state, prepared once per mode.
    const rdp::Blender& prepared_blender(const rdp::State& state) {
        if (!blender_key_.matches(state)) prepare_blender(state);
        return blender_;
    }
    // Serial numbers of the prepared combiner and blender: each new
    // preparation gets a new one, so they key what is derived from them.
    u64 combiner_serial() const { return combiner_serial_; }
    u64 blender_serial() const { return blender_serial_; }

    // The native sample position (i + 0.5) / scale_x of each target column
    // i of a target `width` pixels wide, and four more.
    const float* sample_positions(float scale_x, u32 width);

private:
    // Everything Combiner::prepare reads. (The checks compare every field
    // without a branch per field.)
    struct CombinerKey {
        u32 cycle = ~0u, w0 = 0, w1 = 0, prim = 0, env = 0;
        bool set = false;
        u8 prim_lod_frac = 0;
        static CombinerKey of(const rdp::State& s) {
            return {s.cycle_type(), s.combine_w0, s.combine_w1, s.prim_color, s.env_color, s.combine_set,
                    s.prim_lod_frac};
        }
        bool matches(const rdp::State& s) const {
            return ((cycle == s.cycle_type()) & (w0 == s.combine_w0) & (w1 == s.combine_w1) & (prim == s.prim_color) &
                    (env == s.env_color) & (set == s.combine_set) & (prim_lod_frac == s.prim_lod_frac)) != 0;
        }
    };
    CombinerKey combiner_key_;
    rdp::Combiner combiner_;
    u64 combiner_serial_ = 0;
    // Everything Blender::prepare reads.
    struct BlenderKey {
        u32 othermode_l = 0, cycle = ~0u, blend_color = 0, fog_color = 0;
        static BlenderKey of(const rdp::State& s) {
            return {s.othermode_l, s.cycle_type(), s.blend_color, s.fog_color};
        }
        bool matches(const rdp::State& s) const {
            return ((othermode_l == s.othermode_l) & (cycle == s.cycle_type()) & (blend_color == s.blend_color) &
                    (fog_color == s.fog_color)) != 0;
        }
    };
    BlenderKey blender_key_;
    // A new preparation for a changed key (the kept one is checked inline).
    void prepare_combiner(const rdp::State& state);
    void prepare_blender(const rdp::State& state);
    rdp::Blender blender_;
    u64 blender_serial_ = 0;
    TriangleModeSlot triangle_mode_;
    std::vector<float> sample_x_;
    float sample_scale_ = 0.0f;
};

} // namespace krvl::raster
