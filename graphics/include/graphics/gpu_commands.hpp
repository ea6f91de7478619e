// The raster command format shared by the GPU shader and its CPU executor.
//
// Every primitive of an HD replay becomes one 256-word command record; the
// records of a batch are listed per 32 x 32 bin of the HD colour surface, and
// each names a 4096-byte TMEM snapshot. Buffers are arrays of 32-bit words:
//   Commands    record i at word i * 256
//   Textures    TMEM snapshots, 1024 little-endian words each
//   Spans       two words per bin: first entry in References, entry count
//   References  per bin, in recording order, the word offset of each record
//               whose box touches the bin
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "graphics/pixel_box.hpp"
#include "graphics/software_raster.hpp"

class F3DEX2Interpreter;

namespace krvl::gpu {

using u32 = std::uint32_t;

constexpr u32 record_words = 256;
constexpr u32 tmem_words = 1024;
constexpr u32 bin_shift = 5;  // bins of 32 x 32 pixels
constexpr u32 bin_size = 1u << bin_shift;

enum CommandKind : u32 { kind_triangle = 0, kind_fill_rectangle = 1, kind_texture_rectangle = 2, kind_line = 3 };

enum DepthMode : u32 {
    depth_none = 0,      // no depth surface
    depth_separate = 1,  // the depth image is in Depth
    depth_in_color = 2,  // the depth image is the colour image itself
};

// Floating-point fields travel in record words as their bit patterns.
inline u32 float_word(float v) { return std::bit_cast<u32>(v); }
inline float word_float(u32 v) { return std::bit_cast<float>(v); }

// Word indices of a command record.
namespace word {
constexpr u32 kind = 0, tmem = 1, x0 = 2, y0 = 3, x1 = 4, y1 = 5, depth_mode = 6, tile = 7;
constexpr u32 othermode_h = 8, othermode_l = 9, geometry_mode = 10, prim_color = 11, env_color = 12;
constexpr u32 blend_color = 13, fog_color = 14, combine_w0 = 15, combine_w1 = 16, combine_set = 17;
constexpr u32 prim_lod_frac = 18, prim_min_level = 19, prim_depth = 20, fill_color = 21;
constexpr u32 texture_max_level = 22, texture_on = 23, tlut_base = 25;
// Triangles and lines: three vertices of vertex_words each (a line's third
// vertex gives its flat colour), then the line width in native pixels.
constexpr u32 vertices = 32, vertex_words = 8, line_width = 56;
// Rectangles.
constexpr u32 rect_x0 = 32, rect_y0 = 33, rect_s = 34, rect_t = 35, rect_dsdx = 36, rect_dtdy = 37, rect_flip = 38;
// Tile descriptors 0..7.
constexpr u32 tiles = 64, tile_words = 20;
} // namespace word

// Word indices inside a vertex.
namespace vertex_word {
constexpr u32 screen_x = 0, screen_y = 1, screen_z = 2, inverse_w = 3, s = 4, t = 5, color = 6;
}

// The shader's constant buffer (32 bytes).
struct FrameConstants {
    u32 width = 0, height = 0, bins_x = 0;
    float scale_x = 1.0f, scale_y = 1.0f;
    float padding[3] = {0, 0, 0};
};
static_assert(sizeof(FrameConstants) == 32);

// The records of one colour surface (and its depth surface), with their bins.
struct CommandBatch {
    FrameConstants frame;
    u32 bins_y = 0;
    std::vector<u32> commands, textures, spans, references;

    u32 record_count() const { return static_cast<u32>(commands.size() / record_words); }
    u32 bin_count() const { return frame.bins_x * bins_y; }
    // Starts an empty batch for a surface of width x height HD pixels.
    void begin(u32 width, u32 height, float scale_x, float scale_y);
    // Lists every record in each bin its box touches, in recording order.
    void build_bins();
    // The box of bin b in surface pixels.
    raster::PixelBox bin_box(u32 b) const;
};

// Appends records to a batch from the interpreter's state when each
// primitive is handed over. Consecutive records with unchanged TMEM share a
// snapshot.
class CommandRecorder {
public:
    explicit CommandRecorder(CommandBatch& batch) : batch_(batch) {}

    void triangle(const F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c,
                  const raster::PixelBox& box, DepthMode depth);
    void line(const F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat, float width,
              const raster::PixelBox& box, DepthMode depth);
    void fill_rectangle(const F3DEX2Interpreter& gi, int x0, int y0, const raster::PixelBox& box);
    void texture_rectangle(const F3DEX2Interpreter& gi, int x0, int y0, u32 tile, float s, float t, float dsdx,
                           float dtdy, bool flip, const raster::PixelBox& box, DepthMode depth);
    // Forgets the last snapshot (a new batch).
    void reset() { last_snapshot_ = no_snapshot; }
    // The batch's snapshot of the interpreter's TMEM: the last one while
    // TMEM is unchanged, else a new one (its first word's offset).
    u32 snapshot(const F3DEX2Interpreter& gi);

private:
    static constexpr u32 no_snapshot = ~0u;
    u32* append(const F3DEX2Interpreter& gi, CommandKind kind, const raster::PixelBox& box, DepthMode depth,
                u32 tile, bool needs_tmem);

    CommandBatch& batch_;
    u32 last_snapshot_ = no_snapshot;
};

// The recorded modes, colours, tiles and primitive fields of a record as a
// draw context (TMEM, targets, image size and clip are the caller's).
void restore_state(const u32* record, raster::DrawContext& context, rdp::Tile (&tiles)[8]);
// The recorded vertex i of a triangle or line, as a screen vertex, and its
// perspective weight.
Vertex3D recorded_vertex(const u32* record, u32 i, float& perspective);

} // namespace krvl::gpu
