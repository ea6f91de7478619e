#pragma once
// F3DEX2 / L3DEX2 display-list interpreter with a software RDP.
//
// Command words are read straight from RDRAM; primitives are drawn by the
// software rasteriser into 16-bit colour and depth images in RDRAM (or into
// the surfaces of the render-target cache), or handed to a RasterBackend.

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "graphics/rdp.hpp"
#include "graphics/render_surfaces.hpp"
#include "graphics/software_raster.hpp"
#include "graphics/vertex.hpp"

#include <zaziridured/rdram.hpp>

class F3DEX2Interpreter;

// Row-major 4x4 matrix; points are row vectors (p x M).
struct Matrix4x4 {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    Matrix4x4& identity();
    Matrix4x4& from_n64_fixed(const std::int16_t* integer_parts, const std::uint16_t* fraction_parts);
    Matrix4x4 operator*(const Matrix4x4& other) const;
    void transform(float x, float y, float z, float& ox, float& oy, float& oz, float& ow) const;
#if defined(__SSE2__)
    // transform() of broadcast coordinates, the four results in lanes x y z w.
    __m128 clip4(__m128 x, __m128 y, __m128 z) const {
        auto row = [this](int r) { return _mm_loadu_ps(m + 4 * r); };
        return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, row(0)), _mm_mul_ps(y, row(1))), _mm_mul_ps(z, row(2))),
                          row(3));
    }
#endif
    float at(int r, int c) const { return m[r * 4 + c]; }
};

// A counter written by the rendering thread and read by others (reports):
// relaxed atomic loads and stores, copyable with the interpreter.
template <class T>
class Relaxed {
public:
    Relaxed() = default;
    Relaxed(T v) : v_(v) {}
    Relaxed(const Relaxed& o) : v_(o.load()) {}
    Relaxed& operator=(const Relaxed& o) {
        store(o.load());
        return *this;
    }
    Relaxed& operator=(T v) {
        store(v);
        return *this;
    }
    T load() const { return v_.load(std::memory_order_relaxed); }
    void store(T v) { v_.store(v, std::memory_order_relaxed); }
    operator T() const { return load(); }
    // Single writer: a plain load and store, no read-modify-write needed.
    Relaxed& operator+=(T n) {
        store(static_cast<T>(load() + n));
        return *this;
    }
    Relaxed& operator++() { return *this += T(1); }

private:
    std::atomic<T> v_{T{}};
};

enum class MicrocodeKind : std::uint32_t { F3DEX2 = 0, L3DEX2 = 1, Unsupported = 2 };

class F3DEX2Interpreter;

// Receives the primitives, after the same set-up and culling, instead of the
// software rasteriser (krvl::raster::SoftwareRaster, which offers the same
// operations on a per-primitive draw context).
class RasterBackend {
public:
    virtual ~RasterBackend();
    virtual void triangle(F3DEX2Interpreter&, const Vertex3D&, const Vertex3D&, const Vertex3D&) = 0;
    virtual void line(F3DEX2Interpreter&, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
                      float width) = 0;
    virtual void rectangle(F3DEX2Interpreter&, int x0, int y0, int x1, int y1, bool fill, std::uint32_t tile,
                           float s, float t, float dsdx, float dtdy, bool flip) = 0;
    virtual void readback(F3DEX2Interpreter&, std::uint64_t address, std::uint64_t length) = 0;
    virtual void finish(F3DEX2Interpreter& interpreter);
    // The colour or depth image is about to change (G_SETCIMG, G_SETZIMG).
    virtual void images_changing(F3DEX2Interpreter&) {}
};

class F3DEX2Interpreter {
public:
    using u8 = std::uint8_t;
    using u16 = std::uint16_t;
    using u32 = std::uint32_t;
    using u64 = std::uint64_t;
    using i8 = std::int8_t;
    using i16 = std::int16_t;
    using i32 = std::int32_t;
    using Tile = krvl::rdp::Tile;

    static constexpr u32 max_instructions = 250000;
    static constexpr u32 max_dl_depth = 18;

    struct ColorImage {
        u32 address = 0, width = 320, format = 0, size = 2;
    };
    struct TextureImage {
        u32 address = 0, format = 0, size = 2, width = 0;
    };
    struct Scissor {
        i32 ulx = 0, uly = 0, lrx = 320, lry = 240;
    };
    struct Light {
        u8 r = 0, g = 0, b = 0;
        float dir_x = 0, dir_y = 0, dir_z = 0;
    };
    struct Viewport {
        i16 scale[4] = {640, 480, 511, 0};
        i16 translate[4] = {640, 480, 511, 0};
    };

    // --- state ------------------------------------------------------------
    u8* rdram = nullptr;
    u32 segments[16] = {};
    u8 tmem[4096] = {};
    bool log_enabled = true;
    // Specialised span loops for the common triangle modes. They give the same
    // bits as the general per-pixel loop; off forces the general loop (tests).
    bool fast_spans = true;
    RasterBackend* raster = nullptr;
    krvl::RenderSurfaces surfaces;
    u32 frame_width = 0, frame_height = 0;
    ColorImage color_image;
    u32 depth_image = 0;
    u32 geometry_mode = 0;
    u32 fill_color = 0;
    u32 env_color = 0xFFFFFFFF;
    u32 prim_color = 0xFFFFFFFF;
    u8 prim_lod_frac = 0;
    u8 prim_min_level = 0;
    u32 blend_color = 0, fog_color = 0;
    u32 combine_w0 = 0, combine_w1 = 0;
    bool combine_set = false;
    u32 combine_count = 0;
    u16 prim_depth = 0, prim_depth_delta = 0;
    TextureImage texture_image;
    u8 texture_tile = 0;
    u8 texture_max_level = 0;
    bool texture_on = true;
    u32 texture_scale_s = 0x10000, texture_scale_t = 0x10000;
    u32 tlut_base = 2048;
    Tile tiles[8] = {};
    Scissor scissor;
    u32 othermode_h = 0, othermode_l = 0;
    u32 dl_stack[max_dl_depth] = {};
    u64 dl_depth = 0;

    // --- statistics (relaxed atomics: the host report reads them) ---------
    Relaxed<u32> rect_count, triangle_count;
    Relaxed<u64> line_count, line_pixel_count, ucode_load_count, ucode_unsupported_count;
    Relaxed<MicrocodeKind> microcode{MicrocodeKind::F3DEX2};
    Relaxed<u64> culled_triangles, depth_rejected_pixels, invalid_texel_pixels, written_pixels;
    Relaxed<u64> triangles_by_cycle[4];
    Relaxed<u32> untextured_triangles;
    Relaxed<u64> lit_vertices, light_loads, texgen_vertices, two_texture_triangles;

    Light lights[8] = {};
    u32 num_lights = 0;
    float lookat_x[3] = {1, 0, 0};
    float lookat_y[3] = {0, 1, 0};
    u32 rdp_half_1 = 0, rdp_half_2 = 0;
    Relaxed<u32> op_counts[256];
    Relaxed<u32> texture_format_counts[8][4];
    Matrix4x4 modelview, projection, mvp;
    Matrix4x4 modelview_stack[32];
    u64 modelview_depth = 0;
    Matrix4x4 projection_stack[4];
    u64 projection_depth = 0;
    Viewport viewport;
    static constexpr u32 max_vertices = 64;
    Vertex3D vertices[max_vertices];
    // Decoded tiles for sampling; invalidated by every TMEM load and at the
    // start of every list.
    krvl::rdp::TexelCache texel_cache;

    // --- interface --------------------------------------------------------
    explicit F3DEX2Interpreter(u8* rdram = nullptr);
    void reset();
    void process_display_list(u32 dl, u32 ucode_data, u32 ucode_data_size);
    u32 resolve_segmented_address(u32 a) const {
        return ((a & 0xFFFFFF) + segments[(a >> 24) & 15]) & 0x1FFFFFF;
    }
    bool load_microcode(u32 data_address, u32 size);
    RenderTarget render_buffer(u32 address, bool for_write);
    // Height of a colour image of the given width.
    u32 image_height(u32 width) const;

    // Vertex pipeline.
    void update_mvp();
    // The viewport as the factors of a projection to native pixels, worked
    // out once for the vertices of a load.
    struct ScreenMapping {
        alignas(16) float scale[4];
        alignas(16) float translate[4];
    };
    ScreenMapping screen_mapping() const;
    void transform_vertex(Vertex3D& v);
    void transform_vertex(Vertex3D& v, const ScreenMapping& mapping);
    // Light and look-at directions turned by the modelview, with their
    // lengths: the same for every vertex of a load.
    struct TurnedDirections {
        u32 lights = 0;
        float light[7][3];
        float light_length[7];
        bool light_usable[7];
        float lookat[2][3];
        float lookat_length[2];
        bool lookat_usable[2];
    };
    TurnedDirections turned_directions() const;
    void light_and_texgen_vertex(Vertex3D& v, i8 nx, i8 ny, i8 nz);
    void light_and_texgen_vertex(Vertex3D& v, i8 nx, i8 ny, i8 nz, const TurnedDirections& turned);

    // Rasteriser.
    void rasterize_triangle(const Vertex3D& a, const Vertex3D& b, const Vertex3D& c);
    void rasterize_triangle_screen(const Vertex3D& a, const Vertex3D& b, const Vertex3D& c);
    void rasterize_line(const Vertex3D& a, const Vertex3D& b, i8 width, const Vertex3D& flat);
    void draw_texture_rectangle(int x0, int y0, int x1, int y1, u32 tile, float s, float t, float dsdx,
                                float dtdy, bool flip);
    void draw_fill_rectangle(int x0, int y0, int x1, int y1);
    // The software rasteriser's context for a primitive drawn into `colour`
    // with this interpreter's state (no statistics sink, no depth image), and
    // the depth image added when a primitive of that kind reads it.
    krvl::raster::DrawContext draw_context(const RenderTarget& colour);
    void attach_depth_image(krvl::raster::DrawContext& context, krvl::raster::Primitive primitive);

    // Texturing, combiner and blender (on the RDP state of this interpreter).
    krvl::rdp::State rdp_state() const;
    bool fetch_tile_texel(const Tile& tile, int s, int t, u8& r, u8& g, u8& b, u8& a) const;
    krvl::rdp::LodSelection select_texture_lod(float texels_per_pixel) const;
    bool sample_tile(const Tile& tile, float s, float t, bool bilinear, u8 (&out)[4]) const;
    u8 combine_colors(const u8 (&texel0)[4], const u8 (&texel1)[4], const u8 (&shade)[4], int lod_fraction,
                      u8 (&out)[4]) const;
    bool blend_colors(const u8 (&color)[4], u8 shade_alpha, u8 compare_alpha, u16 dst, int x, int y,
                      u16& out) const;

private:
    // RDRAM access at physical offsets with the game byte order.
    u32 word_at(u32 p) const;
    u8 byte_at(u32 p) const;
    u16 half_at(u32 p) const;
    void write_back_range(u64 address, u64 length);
    void load_vertices(u32 w0, u32 w1);
    void finish_loaded_vertex(Vertex3D& v, const ScreenMapping& mapping, const TurnedDirections& turned);
    void modify_vertex(u32 w0, u32 w1);
    void load_matrix(u32 w0, u32 w1);
    void pop_matrix(u32 w1);
    void set_tile(u32 w0, u32 w1);
    void set_tile_size(u32 w0, u32 w1);
    void move_word(u32 w0, u32 w1);
    void move_mem(u32 w0, u32 w1);
    void set_other_mode(u32& mode, u32 w0, u32 w1);
    void texture_rectangle(u32 w0, u32 w1, u32& pc, bool flip);
    void fill_rectangle(u32 w0, u32 w1);
    void load_block(u32 w0, u32 w1);
    void load_tlut(u32 w0, u32 w1);
    void triangle_command(u32 w, u32 width_word);
    [[gnu::noinline]] void triangle_outline(u32 a, u32 b, u32 c, i8 width);
    bool execute_command(u32 pc, u32 w0, u32 w1, u32& next);
    void execute_rdp_command(u32 pc, u32 w0, u32 w1, u32& next);
    void log_combine();
    void log_unknown(u32 opcode, u32 pc, u32 w0, u32 w1);

    bool ucode_failure_logged_ = false;
    krvl::raster::SoftwareRaster software_raster_;
};

// Read for every primitive, so defined here.
inline F3DEX2Interpreter::u32 F3DEX2Interpreter::image_height(u32 width) const {
    if (width == frame_width) return frame_height;
    return width == 640 ? 480 : 240;
}

inline RenderTarget F3DEX2Interpreter::render_buffer(u32 address, bool for_write) {
    const u32 width = color_image.width;
    if (!rdram || width == 0) return {};
    const u32 height = image_height(width);
    if (height == 0) return {};
    // 16-bit pixels need an even address; anything else is not a usable image.
    if (address & 1) return {};
    if (!zaziridured::rdram_span_fits(address, u64(width) * height * 2)) return {};
    // Native rendering (every primitive of a frame asks): no surface lookup.
    if (surfaces.serves_natively(rdram)) return krvl::RenderSurfaces::native_target(rdram, address, width, height);
    return surfaces.acquire(rdram, address, width, height, for_write);
}

inline krvl::rdp::State F3DEX2Interpreter::rdp_state() const {
    krvl::rdp::State s;
    s.tmem = tmem;
    s.othermode_h = othermode_h;
    s.othermode_l = othermode_l;
    s.combine_w0 = combine_w0;
    s.combine_w1 = combine_w1;
    s.combine_set = combine_set;
    s.prim_color = prim_color;
    s.env_color = env_color;
    s.blend_color = blend_color;
    s.fog_color = fog_color;
    s.prim_lod_frac = prim_lod_frac;
    s.prim_min_level = prim_min_level;
    s.texture_max_level = texture_max_level;
    s.tlut_base = tlut_base;
    return s;
}

