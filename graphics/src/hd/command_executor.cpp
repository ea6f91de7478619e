// CPU executor: each lane draws a tile's records with its own software
// rasteriser and decoded-texel cache, clipped to the tile, TMEM read from the
// batch's snapshots in place.
#include "graphics/command_executor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "../raster/primitive_setup.hpp"

namespace krvl::gpu {

namespace {
// Native limits wide enough never to narrow a recorded primitive: its
// recorded box is its exact extent (the scissor included).
constexpr int unlimited = 1 << 20;

// Maps a record kind to its primitive; any unknown kind counts as a fill rectangle. Used here only
// to decide whether depth is read.
raster::Primitive primitive_of(u32 kind) {
    switch (kind) {
    case kind_triangle: return raster::Primitive::triangle;
    case kind_line: return raster::Primitive::line;
    case kind_texture_rectangle: return raster::Primitive::texture_rectangle;
    default: return raster::Primitive::fill_rectangle;
    }
}
} // namespace

// Each pool lane owns one Lane, so its rasteriser, texel cache and tile state are never shared
// between lanes.
struct CommandExecutor::Lane {
    raster::SoftwareRaster raster;
    rdp::TexelCache texel_cache;
    rdp::Tile tiles[8];
    // The records of the tile being drawn, and per record the tile that
    // listed it last (a record in several of a tile's bins is drawn once).
    std::vector<u32> records;
    // Holds the tiles_drawn stamp of the last tile that listed each record. Stamps only grow, so
    // the vector never needs clearing between tiles.
    std::vector<std::uint64_t> listed_in;
    std::uint64_t tiles_drawn = 0;
    std::uint64_t generation_base = 0;  // this run's texel-cache generations
};

// One Lane per lane the pool reports, indexed by the lane number passed to the work callback.
CommandExecutor::CommandExecutor(unsigned lanes) : pool_(lanes) {
    for (unsigned i = 0; i < pool_.lanes(); ++i) lanes_.push_back(std::make_unique<Lane>());
}

// Waits for running tile work before the lanes it uses are destroyed.
CommandExecutor::~CommandExecutor() { pool_.finish(); }

std::vector<CommandExecutor::Tile> CommandExecutor::plan_tiles(const CommandBatch& batch) const {
    // bins_x is read from the frame constants and bins_y from the batch. With no bins, no tiles
    // are planned.
    const u32 bins_x = batch.frame.bins_x, bins_y = batch.bins_y;
    std::vector<Tile> tiles;
    if (bins_x == 0 || bins_y == 0) return tiles;
    // One lane draws the surface as one tile. Several split it into rows of
    // bins, and the rows across, until there are enough tiles to share: a
    // tile's width costs nothing (a triangle row is searched once whatever
    // its length), every tile a record touches sets it up once more.
    u32 tile_x = bins_x, tile_y = bins_y;
    if (lanes() > 1) {
        // across = ceil(wanted / bins_y), kept within [1, bins_x], and each tile is one bin row.
        // For example, if wanted were 32 with bins_y 20 and bins_x 40, across would be 2, tile_x
        // would be 20, and there would be 40 tiles.
        const u32 wanted = tiles_per_lane * lanes();
        const u32 across = std::clamp((wanted + bins_y - 1) / bins_y, 1u, bins_x);
        tile_x = (bins_x + across - 1) / across, tile_y = 1;
    }
    for (u32 by = 0; by < bins_y; by += tile_y)
        for (u32 bx = 0; bx < bins_x; bx += tile_x) {
            // The last tile in a row or column is cut at the bin count. Its cost is the sum of its
            // bins' reference counts (the second word of each span).
            Tile tile{bx, by, std::min(bins_x, bx + tile_x), std::min(bins_y, by + tile_y), 0};
            for (u32 y = tile.by0; y < tile.by1; ++y)
                for (u32 x = tile.bx0; x < tile.bx1; ++x) tile.cost += batch.spans[2 * (y * bins_x + x) + 1];
            tiles.push_back(tile);
        }
    // The costliest first, so that the last tiles taken are short ones.
    std::stable_sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) { return a.cost > b.cost; });
    return tiles;
}

void CommandExecutor::begin_run() {
    // Snapshot n of this run is texel-cache generation base + n: tables
    // decoded from one snapshot stay valid while a lane draws others.
    ++runs_;
    // Shifting by 32 keeps this run's generations above every earlier run's. For example, run 3,
    // snapshot 2 is (3 << 32) + 2.
    for (auto& lane : lanes_) lane->generation_base = runs_ << 32;
}

void CommandExecutor::start(const CommandBatch& batch, const SurfaceBinding& binding) {
    // Earlier work is finished first. The tiles and binding are kept in members because the
    // callback runs after start returns. `batch` is captured by reference and must stay alive
    // until the pool is finished.
    pool_.finish();
    started_tiles_ = plan_tiles(batch);
    started_binding_ = binding;
    begin_run();
    pool_.start(static_cast<std::uint32_t>(started_tiles_.size()), [this, &batch](std::uint32_t index, unsigned lane) {
        draw_tile(*lanes_[lane], batch, started_binding_, started_tiles_[index]);
    });
}

void CommandExecutor::execute(const CommandBatch& batch, const SurfaceBinding& binding) {
    pool_.finish();
    const std::vector<Tile> tiles = plan_tiles(batch);
    begin_run();
    // run() returns only when every tile is drawn, so the local tiles and the referenced batch and
    // binding outlive the callbacks.
    pool_.run(static_cast<std::uint32_t>(tiles.size()), [&](std::uint32_t index, unsigned lane) {
        draw_tile(*lanes_[lane], batch, binding, tiles[index]);
    });
}

void CommandExecutor::draw_tile(Lane& lane, const CommandBatch& batch, const SurfaceBinding& binding,
                                const Tile& tile) {
    // The records of the tile's bins, each once, in recording order.
    const u32 bins_x = batch.frame.bins_x;
    // A fresh stamp per tile drawn by this lane. Stamps start at 1, so the zero fill of listed_in
    // never matches one.
    const std::uint64_t stamp = ++lane.tiles_drawn;
    if (lane.listed_in.size() < batch.record_count()) lane.listed_in.resize(batch.record_count(), 0);
    lane.records.clear();
    for (u32 by = tile.by0; by < tile.by1; ++by)
        for (u32 bx = tile.bx0; bx < tile.bx1; ++bx) {
            const u32 bin = by * bins_x + bx;
            const u32 first = batch.spans[2 * bin], count = batch.spans[2 * bin + 1];
            for (u32 k = 0; k < count; ++k) {
                const u32 offset = batch.references[first + k];
                const u32 record = offset / record_words;
                // References that do not start a record, or that point past the last record, are
                // skipped.
                if (offset % record_words != 0 || record >= batch.record_count()) continue;
                if (lane.listed_in[record] == stamp) continue;
                lane.listed_in[record] = stamp;
                lane.records.push_back(offset);
            }
        }
    // A tile of several bins gathers records out of order, and sorting the offsets restores
    // recording order. A single bin's references are kept in their listed order.
    if (tile.bx1 - tile.bx0 > 1 || tile.by1 - tile.by0 > 1) std::sort(lane.records.begin(), lane.records.end());
    // The clip runs from the first bin's top-left to the last bin's bottom-right corner.
    const raster::PixelBox first_bin = batch.bin_box(tile.by0 * bins_x + tile.bx0);
    const raster::PixelBox last_bin = batch.bin_box((tile.by1 - 1) * bins_x + tile.bx1 - 1);
    const raster::PixelBox box{first_bin.x0, first_bin.y0, last_bin.x1, last_bin.y1};
    for (const u32 offset : lane.records) draw_record(lane, batch, binding, offset, box);
}

void CommandExecutor::draw_record(Lane& lane, const CommandBatch& batch, const SurfaceBinding& binding, u32 offset,
                                  const raster::PixelBox& clip) {
    const u32* r = batch.commands.data() + offset;
    const u32 kind = r[word::kind];
    raster::DrawContext context;
    if (kind != kind_fill_rectangle) {
        // The snapshot's words are TMEM's bytes as recorded: drawn from in
        // place.
        const u32 snapshot = r[word::tmem];
        // The snapshot offset must be a whole number of TMEM snapshots and lie inside `textures`;
        // otherwise the record is not drawn.
        if (snapshot % tmem_words != 0 || std::size_t(snapshot) + tmem_words > batch.textures.size()) return;
        context.rdp.tmem = reinterpret_cast<const std::uint8_t*>(batch.textures.data() + snapshot);
        // Each snapshot gets its own generation, so decoded texels from one snapshot are not
        // reused for another.
        lane.texel_cache.generation = lane.generation_base + snapshot / tmem_words;
    }
    // restore_state may overwrite the TMEM pointer, so the pointer set above is saved and put
    // back.
    const std::uint8_t* tmem = context.rdp.tmem;
    restore_state(r, context, lane.tiles);
    context.rdp.tmem = tmem;
    context.texel_cache = &lane.texel_cache;
    context.colour = binding.color;
    if (binding.depth_image != 0 &&
        raster::uses_depth_image(primitive_of(kind), context.geometry_mode, context.rdp.othermode_h))
        context.depth = binding.depth_image == binding.color_address ? binding.color : binding.depth;
    // The scissor is left unlimited because the recorded box already includes it. The clip is that
    // box intersected with the tile.
    context.scissor = {0, 0, unlimited, unlimited};
    context.image_width = binding.image_width;
    context.image_height = binding.image_height;
    const raster::PixelBox box{int(r[word::x0]), int(r[word::y0]), int(r[word::x1]), int(r[word::y1])};
    context.clip = clip.intersect(box);
    if (context.clip.empty()) return;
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
        // The far corner is left unlimited, so the rectangle's extent comes from the clip alone.
        lane.raster.fill_rectangle(context, int(word_float(r[word::rect_x0])), int(word_float(r[word::rect_y0])),
                                   unlimited, unlimited);
        break;
    case kind_texture_rectangle:
        // Masking with 7 keeps the tile index within the lane's eight tiles.
        lane.raster.texture_rectangle(context, int(word_float(r[word::rect_x0])), int(word_float(r[word::rect_y0])),
                                      unlimited, unlimited, r[word::tile] & 7, word_float(r[word::rect_s]),
                                      word_float(r[word::rect_t]), word_float(r[word::rect_dsdx]),
                                      word_float(r[word::rect_dtdy]), r[word::rect_flip] != 0);
        break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Recording back end

bool CommandRaster::bind(F3DEX2Interpreter& gi, raster::Primitive primitive, raster::DrawContext& context) {
    // Without colour pixels nothing is recorded and false is returned.
    const RenderTarget colour = gi.render_buffer(gi.color_image.address, true);
    if (!colour.pixels) return false;
    context = gi.draw_context(colour);
    // The open batch continues only if the colour buffer, its address, the depth image and the
    // image size all match. Otherwise the batch is flushed and a new one begins at the colour
    // buffer's size and scale.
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
// No depth without a depth image or without a primitive that uses it. Otherwise depth is in the
// colour buffer when the addresses match, and separate when they differ.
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
    // A triangle that setup rejects is not recorded. The recorded box is the setup's bounds.
    if (!raster::setup_triangle(context, a, b, c, setup)) return;
    recorder_.triangle(gi, a, b, c, box_of(setup.bounds), depth_mode_of(gi, raster::Primitive::triangle));
    recorded();
}

void CommandRaster::line(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
                         float width) {
    raster::DrawContext context;
    if (!bind(gi, raster::Primitive::line, context)) return;
    raster::LineSetup setup;
    if (!raster::setup_line(context, a, b, width, setup)) return;
    recorder_.line(gi, a, b, flat, width, box_of(setup.bounds), depth_mode_of(gi, raster::Primitive::line));
    recorded();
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
    recorded();
}

CommandRaster::~CommandRaster() { executor_.finish(); }

void CommandRaster::recorded() {
    ++records_;
    // Hands off only with at least two lanes, at least hand_off_records queued, and the executor
    // settled.
    if (executor_.lanes() < 2 || batch_.record_count() < hand_off_records || !executor_.settled()) return;
    // The lanes are idle: they draw the records so far while the next are
    // recorded into a new batch on the same surfaces.
    executor_.finish();
    // The full batch is binned and swapped into handed_ for the lanes. batch_ takes the previously
    // handed storage.
    batch_.build_bins();
    std::swap(batch_, handed_);
    executor_.start(handed_, binding_);
    const FrameConstants& frame = handed_.frame;
    // The new batch is begun at the handed batch's size and scale, so recording continues on the
    // same surfaces.
    batch_.begin(frame.width, frame.height, frame.scale_x, frame.scale_y);
    recorder_.reset();
    handed_off_ = true;
    ++hand_offs_;
}

void CommandRaster::flush() {
    if (!open_) return;
    // open_ is cleared before anything else. finish() waits for any handed-off batch, which is
    // counted as drawn along with a non-empty queued one.
    open_ = false;
    executor_.finish();
    const bool drawn = handed_off_ || batch_.record_count() != 0;
    handed_off_ = false;
    if (drawn) ++batches_;
    if (batch_.record_count() != 0) {
        batch_.build_bins();
        draw(batch_, binding_);
    }
}

// Waits for the lanes but does not draw the queued records. The next bind finds the batch closed
// and begins a fresh one.
void CommandRaster::discard() {
    executor_.finish();
    open_ = false;
    handed_off_ = false;
}

void CommandRaster::readback(F3DEX2Interpreter&, std::uint64_t address, std::uint64_t length) {
    // Only RDRAM under the batch's images waits for its drawing (texture
    // loads from elsewhere need nothing drawn).
    if (!open_) return;
    // The images are 16-bit, so they take width × height × 2 bytes, and the ranges are compared as
    // half-open. For example, a 320 × 240 image covers 153600 bytes from its address.
    const std::uint64_t image_bytes = std::uint64_t(binding_.image_width) * binding_.image_height * 2;
    auto overlaps = [&](std::uint64_t image) { return image < address + length && address < image + image_bytes; };
    if (overlaps(binding_.color_address) || (binding_.depth_image != 0 && overlaps(binding_.depth_image))) flush();
}

// Queued records are drawn before the images they name change.
void CommandRaster::images_changing(F3DEX2Interpreter&) { flush(); }

} // namespace krvl::gpu
