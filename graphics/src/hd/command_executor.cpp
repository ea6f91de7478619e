// CPU executor: one interpreter per lane replays a bin's records through the
// software rasteriser with drawing limited to the bin.
#include "graphics/command_executor.hpp"

#include <bit>
#include <cmath>

#include "graphics/gbi.hpp"

namespace krvl::gpu {

namespace {
// Native limits wide enough never to narrow a recorded primitive: the
// recorded box is its exact extent.
constexpr int unlimited = 1 << 20;
float word_float(u32 v) { return std::bit_cast<float>(v); }
} // namespace

struct CommandExecutor::Lane {
    std::unique_ptr<F3DEX2Interpreter> gi = std::make_unique<F3DEX2Interpreter>();
    std::uint8_t no_rdram = 0;  // the lane draws only into fixed targets
    u32 loaded_snapshot = ~0u;
    const CommandBatch* loaded_batch = nullptr;
};

CommandExecutor::CommandExecutor(unsigned lanes) : pool_(lanes) {
    for (unsigned i = 0; i < pool_.lanes(); ++i) lanes_.push_back(std::make_unique<Lane>());
}

CommandExecutor::~CommandExecutor() = default;

void CommandExecutor::execute(const CommandBatch& batch, const SurfaceBinding& binding) {
    for (auto& lane : lanes_) {
        F3DEX2Interpreter& gi = *lane->gi;
        gi.log_enabled = false;
        gi.rdram = &lane->no_rdram;
        gi.fixed_targets = &binding.targets;
        gi.color_image.address = binding.targets.color_address;
        gi.color_image.width = binding.color_width;
        gi.color_image.size = 2;
        gi.frame_width = binding.frame_width;
        gi.frame_height = binding.frame_height;
        gi.depth_image = binding.depth_image;
        gi.scissor = {0, 0, unlimited, unlimited};
        lane->loaded_snapshot = ~0u;
        lane->loaded_batch = &batch;
    }
    pool_.run(batch.bin_count(), [&](std::uint32_t bin, unsigned lane) { draw_bin(*lanes_[lane], batch, bin); });
    for (auto& lane : lanes_) lane->gi->fixed_targets = nullptr, lane->loaded_batch = nullptr;
}

void CommandExecutor::draw_bin(Lane& lane, const CommandBatch& batch, std::uint32_t bin) {
    F3DEX2Interpreter& gi = *lane.gi;
    const raster::PixelBox bin_box = batch.bin_box(bin);
    const u32 first = batch.spans[2 * bin], count = batch.spans[2 * bin + 1];
    for (u32 k = 0; k < count; ++k) {
        const u32 offset = batch.references[first + k];
        if (std::size_t(offset) + record_words > batch.commands.size()) continue;
        const u32* r = batch.commands.data() + offset;
        const u32 kind = r[word::kind];
        restore_state(r, gi);
        if (kind != kind_fill_rectangle && r[word::tmem] != lane.loaded_snapshot) {
            if (!load_snapshot(batch.textures, r[word::tmem], gi)) continue;
            lane.loaded_snapshot = r[word::tmem];
        }
        const raster::PixelBox box{int(r[word::x0]), int(r[word::y0]), int(r[word::x1]), int(r[word::y1])};
        gi.clip = bin_box.intersect(box);
        if (gi.clip.empty()) continue;
        switch (kind) {
        case kind_triangle: {
            float q[3];
            const Vertex3D a = recorded_vertex(r, 0, q[0]), b = recorded_vertex(r, 1, q[1]),
                           c = recorded_vertex(r, 2, q[2]);
            gi.rasterize_triangle_screen(a, b, c, q);
            break;
        }
        case kind_line: {
            float unused;
            const Vertex3D a = recorded_vertex(r, 0, unused), b = recorded_vertex(r, 1, unused),
                           flat = recorded_vertex(r, 2, unused);
            // The width was recorded as width * 0.5 + 1.5 native pixels.
            const float width = word_float(r[word::line_width]);
            gi.rasterize_line(a, b, static_cast<std::int8_t>(std::lround((width - 1.5f) * 2.0f)), flat);
            break;
        }
        case kind_fill_rectangle:
            gi.draw_fill_rectangle(int(word_float(r[word::rect_x0])), int(word_float(r[word::rect_y0])), unlimited,
                                   unlimited);
            break;
        case kind_texture_rectangle:
            gi.draw_texture_rectangle(int(word_float(r[word::rect_x0])), int(word_float(r[word::rect_y0])), unlimited,
                                      unlimited, r[word::tile] & 7, word_float(r[word::rect_s]),
                                      word_float(r[word::rect_t]), word_float(r[word::rect_dsdx]),
                                      word_float(r[word::rect_dtdy]), r[word::rect_flip] != 0);
            break;
        default: break;
        }
    }
    gi.clip = {};
}

// ---------------------------------------------------------------------------
// Recording back end

bool CommandRaster::bind(F3DEX2Interpreter& gi, bool uses_depth, bool depth_written) {
    const RenderTarget colour = gi.render_buffer(gi.color_image.address, true);
    if (!colour.pixels) return false;
    F3DEX2Interpreter::FixedTargets& t = binding_.targets;
    const bool same = open_ && t.color.pixels == colour.pixels && t.color_address == gi.color_image.address &&
                      binding_.color_width == gi.color_image.width && binding_.depth_image == gi.depth_image &&
                      binding_.frame_width == gi.frame_width && binding_.frame_height == gi.frame_height;
    if (!same) {
        flush();
        binding_ = SurfaceBinding{};
        t.color_address = gi.color_image.address;
        t.color = colour;
        binding_.color_width = gi.color_image.width;
        binding_.frame_width = gi.frame_width;
        binding_.frame_height = gi.frame_height;
        binding_.depth_image = gi.depth_image;
        batch_.begin(colour.width, colour.height, colour.scale_x, colour.scale_y);
        recorder_.reset();
        open_ = true;
    }
    if (uses_depth && gi.depth_image != 0) {
        const RenderTarget depth = gi.render_buffer(gi.depth_image, depth_written);
        if (gi.depth_image != t.color_address) {
            t.depth_address = gi.depth_image;
            t.depth = depth;
        }
    }
    return true;
}

namespace {
DepthMode depth_mode_of(const F3DEX2Interpreter& gi, bool uses_depth) {
    if (!uses_depth || gi.depth_image == 0) return depth_none;
    return gi.depth_image == gi.color_image.address ? depth_in_color : depth_separate;
}
} // namespace

void CommandRaster::triangle(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) {
    const bool uses_depth = (gi.geometry_mode & gbi::G_ZBUFFER) != 0;
    if (!bind(gi, uses_depth, (gi.othermode_l & krvl::rdp::om::l_z_upd) != 0)) return;
    recorder_.triangle(gi, a, b, c, gi.primitive_box, depth_mode_of(gi, uses_depth));
    ++records_;
}

void CommandRaster::line(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
                         float width) {
    const bool uses_depth = (gi.geometry_mode & gbi::G_ZBUFFER) != 0;
    if (!bind(gi, uses_depth, (gi.othermode_l & krvl::rdp::om::l_z_upd) != 0)) return;
    recorder_.line(gi, a, b, flat, width, gi.primitive_box, depth_mode_of(gi, uses_depth));
    ++records_;
}

void CommandRaster::rectangle(F3DEX2Interpreter& gi, int x0, int y0, int, int, bool fill, std::uint32_t tile,
                              float s, float t, float dsdx, float dtdy, bool flip) {
    if (fill) {
        if (!bind(gi, false, false)) return;
        recorder_.fill_rectangle(gi, x0, y0, gi.primitive_box);
    } else {
        const bool copy = ((gi.othermode_h >> 20) & 3) == krvl::rdp::cycle_copy;
        if (!bind(gi, !copy, (gi.othermode_l & krvl::rdp::om::l_z_upd) != 0)) return;
        recorder_.texture_rectangle(gi, x0, y0, tile, s, t, dsdx, dtdy, flip, gi.primitive_box,
                                    depth_mode_of(gi, !copy));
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

void CommandRaster::readback(F3DEX2Interpreter&, std::uint64_t, std::uint64_t) { flush(); }

void CommandRaster::images_changing(F3DEX2Interpreter&) { flush(); }

} // namespace krvl::gpu
