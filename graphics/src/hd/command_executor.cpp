// CPU executor: each lane draws a bin's records with its own software
// rasteriser, TMEM copy and decoded-texel cache, clipped to the bin.
#include "graphics/command_executor.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "../raster/primitive_setup.hpp"

namespace krvl::gpu {

namespace {
// Native limits wide enough never to narrow a recorded primitive: its
// recorded box is its exact extent (the scissor included).
constexpr int unlimited = 1 << 20;
float word_float(u32 v) { return std::bit_cast<float>(v); }

raster::Primitive primitive_of(u32 kind) {
    switch (kind) {
    case kind_triangle: return raster::Primitive::triangle;
    case kind_line: return raster::Primitive::line;
    case kind_texture_rectangle: return raster::Primitive::texture_rectangle;
    default: return raster::Primitive::fill_rectangle;
    }
}
} // namespace

struct CommandExecutor::Lane {
    raster::SoftwareRaster raster;
    rdp::TexelCache texel_cache;
    rdp::Tile tiles[8];
    alignas(8) std::uint8_t tmem[4096] = {};
    u32 loaded_snapshot = ~0u;
};

CommandExecutor::CommandExecutor(unsigned lanes) : pool_(lanes) {
    for (unsigned i = 0; i < pool_.lanes(); ++i) lanes_.push_back(std::make_unique<Lane>());
}

CommandExecutor::~CommandExecutor() = default;

void CommandExecutor::execute(const CommandBatch& batch, const SurfaceBinding& binding) {
    for (auto& lane : lanes_) lane->loaded_snapshot = ~0u;
    pool_.run(batch.bin_count(),
              [&](std::uint32_t bin, unsigned lane) { draw_bin(*lanes_[lane], batch, binding, bin); });
}

void CommandExecutor::draw_bin(Lane& lane, const CommandBatch& batch, const SurfaceBinding& binding,
                               std::uint32_t bin) {
    const raster::PixelBox bin_box = batch.bin_box(bin);
    const u32 first = batch.spans[2 * bin], count = batch.spans[2 * bin + 1];
    for (u32 k = 0; k < count; ++k) {
        const u32 offset = batch.references[first + k];
        if (std::size_t(offset) + record_words > batch.commands.size()) continue;
        const u32* r = batch.commands.data() + offset;
        const u32 kind = r[word::kind];
        if (kind != kind_fill_rectangle && r[word::tmem] != lane.loaded_snapshot) {
            const u32 snapshot = r[word::tmem];
            if (std::size_t(snapshot) + tmem_words > batch.textures.size()) continue;
            std::memcpy(lane.tmem, batch.textures.data() + snapshot, sizeof(lane.tmem));
            ++lane.texel_cache.generation;
            lane.loaded_snapshot = snapshot;
        }
        raster::DrawContext context;
        restore_state(r, context, lane.tiles);
        context.rdp.tmem = lane.tmem;
        context.texel_cache = &lane.texel_cache;
        context.colour = binding.color;
        if (binding.depth_image != 0 &&
            raster::uses_depth_image(primitive_of(kind), context.geometry_mode, context.rdp.othermode_h))
            context.depth = binding.depth_image == binding.color_address ? binding.color : binding.depth;
        context.scissor = {0, 0, unlimited, unlimited};
        context.image_width = binding.image_width;
        context.image_height = binding.image_height;
        const raster::PixelBox box{int(r[word::x0]), int(r[word::y0]), int(r[word::x1]), int(r[word::y1])};
        context.clip = bin_box.intersect(box);
        if (context.clip.empty()) continue;
        switch (kind) {
        case kind_triangle: {
            float perspective[3];
            const Vertex3D a = recorded_vertex(r, 0, perspective[0]), b = recorded_vertex(r, 1, perspective[1]),
                           c = recorded_vertex(r, 2, perspective[2]);
            context.perspective = perspective;
            lane.raster.triangle(context, a, b, c);
            break;
        }
        case kind_line: {
            float unused;
            const Vertex3D a = recorded_vertex(r, 0, unused), b = recorded_vertex(r, 1, unused),
                           flat = recorded_vertex(r, 2, unused);
            lane.raster.line(context, a, b, flat, word_float(r[word::line_width]));
            break;
        }
        case kind_fill_rectangle:
            lane.raster.fill_rectangle(context, int(word_float(r[word::rect_x0])), int(word_float(r[word::rect_y0])),
                                       unlimited, unlimited);
            break;
        case kind_texture_rectangle:
            lane.raster.texture_rectangle(context, int(word_float(r[word::rect_x0])),
                                          int(word_float(r[word::rect_y0])), unlimited, unlimited, r[word::tile] & 7,
                                          word_float(r[word::rect_s]), word_float(r[word::rect_t]),
                                          word_float(r[word::rect_dsdx]), word_float(r[word::rect_dtdy]),
                                          r[word::rect_flip] != 0);
            break;
        default: break;
        }
    }
}

// ---------------------------------------------------------------------------
// Recording back end

bool CommandRaster::bind(F3DEX2Interpreter& gi, raster::Primitive primitive, raster::DrawContext& context) {
    const RenderTarget colour = gi.render_buffer(gi.color_image.address, true);
    if (!colour.pixels) return false;
    context = gi.draw_context(colour);
    const bool same = open_ && binding_.color.pixels == colour.pixels && binding_.color_address == gi.color_image.address &&
                      binding_.depth_image == gi.depth_image && binding_.image_width == context.image_width &&
                      binding_.image_height == context.image_height;
    if (!same) {
        flush();
        binding_ = SurfaceBinding{};
        binding_.color_address = gi.color_image.address;
        binding_.color = colour;
        binding_.depth_image = gi.depth_image;
        binding_.image_width = context.image_width;
        binding_.image_height = context.image_height;
        batch_.begin(colour.width, colour.height, colour.scale_x, colour.scale_y);
        recorder_.reset();
        open_ = true;
    }
    // The depth image is acquired as the software rasteriser acquires it.
    if (gi.depth_image != 0 && raster::uses_depth_image(primitive, gi.geometry_mode, gi.othermode_h)) {
        const RenderTarget depth = gi.render_buffer(gi.depth_image, (gi.othermode_l & rdp::om::l_z_upd) != 0);
        if (gi.depth_image != binding_.color_address) binding_.depth = depth;
    }
    return true;
}

namespace {
DepthMode depth_mode_of(const F3DEX2Interpreter& gi, raster::Primitive primitive) {
    if (gi.depth_image == 0 || !raster::uses_depth_image(primitive, gi.geometry_mode, gi.othermode_h))
        return depth_none;
    return gi.depth_image == gi.color_image.address ? depth_in_color : depth_separate;
}
raster::PixelBox box_of(const raster::PixelBounds& b) { return {b.x0, b.y0, b.x1, b.y1}; }
} // namespace

void CommandRaster::triangle(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) {
    raster::DrawContext context;
    if (!bind(gi, raster::Primitive::triangle, context)) return;
    raster::TriangleSetup setup;
    if (!raster::setup_triangle(context, a, b, c, setup)) return;
    recorder_.triangle(gi, a, b, c, box_of(setup.bounds), depth_mode_of(gi, raster::Primitive::triangle));
    ++records_;
}

void CommandRaster::line(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
                         float width) {
    raster::DrawContext context;
    if (!bind(gi, raster::Primitive::line, context)) return;
    raster::LineSetup setup;
    if (!raster::setup_line(context, a, b, width, setup)) return;
    recorder_.line(gi, a, b, flat, width, box_of(setup.bounds), depth_mode_of(gi, raster::Primitive::line));
    ++records_;
}

void CommandRaster::rectangle(F3DEX2Interpreter& gi, int x0, int y0, int x1, int y1, bool fill, std::uint32_t tile,
                              float s, float t, float dsdx, float dtdy, bool flip) {
    const raster::Primitive primitive = fill ? raster::Primitive::fill_rectangle : raster::Primitive::texture_rectangle;
    raster::DrawContext context;
    if (!bind(gi, primitive, context)) return;
    raster::PixelBounds bounds;
    if (fill) {
        if (!raster::fill_rectangle_bounds(context, x0, y0, x1, y1, bounds)) return;
        recorder_.fill_rectangle(gi, x0, y0, box_of(bounds));
    } else {
        if (!raster::texture_rectangle_bounds(context, x0, y0, x1, y1, bounds)) return;
        recorder_.texture_rectangle(gi, x0, y0, tile, s, t, dsdx, dtdy, flip, box_of(bounds),
                                    depth_mode_of(gi, primitive));
    }
    ++records_;
}

void CommandRaster::flush() {
    if (!open_) return;
    open_ = false;
    if (batch_.record_count() == 0) return;
    batch_.build_bins();
    executor_.execute(batch_, binding_);
    ++batches_;
}

void CommandRaster::readback(F3DEX2Interpreter&, std::uint64_t address, std::uint64_t length) {
    // Only RDRAM under the batch's images waits for its drawing (texture
    // loads from elsewhere need nothing drawn).
    if (!open_) return;
    const std::uint64_t image_bytes = std::uint64_t(binding_.image_width) * binding_.image_height * 2;
    auto overlaps = [&](std::uint64_t image) { return image < address + length && address < image + image_bytes; };
    if (overlaps(binding_.color_address) || (binding_.depth_image != 0 && overlaps(binding_.depth_image))) flush();
}

void CommandRaster::images_changing(F3DEX2Interpreter&) { flush(); }

} // namespace krvl::gpu
