// Command records: writing them from the interpreter's state, listing them
// per bin, and reading them back into an interpreter.
#include "graphics/gpu_commands.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "graphics/f3dex2.hpp"

namespace krvl::gpu {

namespace {

// Copies the interpreter's eight tile descriptors into the record, 19 words each, starting at
// word::tiles plus word::tile_words per tile. Signed coordinates are stored as their
// two's-complement bit pattern.
void write_tiles(const F3DEX2Interpreter& gi, u32* record) {
    for (u32 i = 0; i < 8; ++i) {
        const krvl::rdp::Tile& t = gi.tiles[i];
        u32* w = record + word::tiles + word::tile_words * i;
        // The order of this array is the record layout. read_tiles reads it back by position (w[0]
        // to w[18]), so any change here must be made there too.
        const u32 fields[19] = {t.format,     t.size,       t.line,         t.tmem,         t.palette,
                                t.clamp_s,    t.mirror_s,   t.mask_s,       t.shift_s,      t.clamp_t,
                                t.mirror_t,   t.mask_t,     t.shift_t,      u32(t.uls),     u32(t.ult),
                                u32(t.lrs),   u32(t.lrt),   t.uls_frac,     t.ult_frac};
        std::copy(std::begin(fields), std::end(fields), w);
    }
}

// Reverses write_tiles. The int32 casts bring back negative coordinates: uls -4 is stored as
// 0xFFFFFFFC and read back as -4. The fraction fields keep only their low 8 bits.
void read_tiles(const u32* record, rdp::Tile (&tiles)[8]) {
    for (u32 i = 0; i < 8; ++i) {
        krvl::rdp::Tile& t = tiles[i];
        const u32* w = record + word::tiles + word::tile_words * i;
        t.format = w[0], t.size = w[1], t.line = w[2], t.tmem = w[3], t.palette = w[4];
        t.clamp_s = w[5], t.mirror_s = w[6], t.mask_s = w[7], t.shift_s = w[8];
        t.clamp_t = w[9], t.mirror_t = w[10], t.mask_t = w[11], t.shift_t = w[12];
        t.uls = std::int32_t(w[13]), t.ult = std::int32_t(w[14]), t.lrs = std::int32_t(w[15]);
        t.lrt = std::int32_t(w[16]);
        t.uls_frac = std::uint8_t(w[17]), t.ult_frac = std::uint8_t(w[18]);
    }
}

// Floats are stored by bit pattern through float_word. The colour is packed with r in the top
// byte: r=255, g=128, b=0, a=64 gives 0xFF800040. recorded_vertex unpacks it in the same order.
void write_vertex(u32* w, const Vertex3D& v, float inverse_w) {
    w[vertex_word::screen_x] = float_word(v.screen_x);
    w[vertex_word::screen_y] = float_word(v.screen_y);
    w[vertex_word::screen_z] = float_word(v.screen_z);
    w[vertex_word::inverse_w] = float_word(inverse_w);
    w[vertex_word::s] = float_word(v.s);
    w[vertex_word::t] = float_word(v.t);
    w[vertex_word::color] = u32(v.r) << 24 | u32(v.g) << 16 | u32(v.b) << 8 | v.a;
}

} // namespace

// Starts a new batch by resetting the frame constants and emptying every buffer, so offsets from
// an earlier batch no longer point at anything.
void CommandBatch::begin(u32 width, u32 height, float scale_x, float scale_y) {
    frame = FrameConstants{};
    frame.width = width, frame.height = height;
    // Adding bin_size - 1 before shifting rounds up, so a partial bin at the right or bottom edge
    // still gets a column or row. This needs bin_size to equal 1 << bin_shift.
    frame.bins_x = (width + bin_size - 1) >> bin_shift;
    frame.scale_x = scale_x, frame.scale_y = scale_y;
    bins_y = (height + bin_size - 1) >> bin_shift;
    commands.clear(), textures.clear(), spans.clear(), references.clear();
}

// Bins are numbered row by row, with frame.bins_x bins per row. With bins_x 20, bin 45 is column
// 5, row 2. Bins on the last row or column are cut to the surface, so they can be smaller than
// bin_size.
raster::PixelBox CommandBatch::bin_box(u32 b) const {
    const int bx = int(b % frame.bins_x), by = int(b / frame.bins_x);
    return {bx * int(bin_size), by * int(bin_size), std::min(int(frame.width), (bx + 1) * int(bin_size)),
            std::min(int(frame.height), (by + 1) * int(bin_size))};
}

// Builds per-bin lists with a counting sort. spans holds a pair for each bin (first index into
// references, count), and references holds each record's word offset into commands.
void CommandBatch::build_bins() {
    const u32 bins = bin_count(), records = record_count();
    spans.assign(std::size_t(bins) * 2, 0);
    references.clear();
    // The bins a record's box touches (boxes are already inside the surface).
    auto bin_range = [&](const u32* r, u32& bx0, u32& bx1, u32& by0, u32& by1) {
        // Records with an empty or inverted box touch no bin. This check also keeps x1 - 1 and y1
        // - 1 from wrapping below zero.
        if (r[word::x1] <= r[word::x0] || r[word::y1] <= r[word::y0]) return false;
        // x1 is exclusive, so the last covered pixel is x1 - 1. A box from 0 to exactly bin_size
        // lands in bin 0 only, not in bins 0 and 1.
        bx0 = r[word::x0] >> bin_shift, bx1 = std::min(frame.bins_x, ((r[word::x1] - 1) >> bin_shift) + 1);
        by0 = r[word::y0] >> bin_shift, by1 = std::min(bins_y, ((r[word::y1] - 1) >> bin_shift) + 1);
        return bx0 < bx1 && by0 < by1;
    };
    // Count, then place: each bin's entries stay in recording order.
    for (u32 i = 0; i < records; ++i) {
        u32 bx0, bx1, by0, by1;
        if (!bin_range(&commands[std::size_t(i) * record_words], bx0, bx1, by0, by1)) continue;
        for (u32 by = by0; by < by1; ++by)
            for (u32 bx = bx0; bx < bx1; ++bx) ++spans[2 * (by * frame.bins_x + bx) + 1];
    }
    u32 total = 0;
    // An exclusive prefix sum puts each bin's start in its even slot. Counts 3, 0, 2 give starts
    // 0, 3, 3 and a total of 5.
    for (u32 b = 0; b < bins; ++b) spans[2 * b] = total, total += spans[2 * b + 1];
    references.resize(total);
    // Tracks the next free slot in each bin. The second pass must visit records in the same order
    // as the first, or counts and placements would not agree.
    std::vector<u32> filled(bins, 0);
    for (u32 i = 0; i < records; ++i) {
        u32 bx0, bx1, by0, by1;
        if (!bin_range(&commands[std::size_t(i) * record_words], bx0, bx1, by0, by1)) continue;
        for (u32 by = by0; by < by1; ++by)
            for (u32 bx = bx0; bx < bx1; ++bx) {
                const u32 b = by * frame.bins_x + bx;
                // Stores the record's word offset, not its index, so readers can address commands
                // directly.
                references[spans[2 * b] + filled[b]++] = i * record_words;
            }
    }
}

// Skips a new TMEM copy when the current TMEM matches the latest snapshot word for word. Only the
// latest one is compared, so returning to an earlier content makes a fresh copy. The result is a
// word offset into textures.
u32 CommandRecorder::snapshot(const F3DEX2Interpreter& gi) {
    std::vector<u32>& textures = batch_.textures;
    if (last_snapshot_ != no_snapshot &&
        std::memcmp(textures.data() + last_snapshot_, gi.tmem, sizeof(gi.tmem)) == 0)
        return last_snapshot_;
    // The new snapshot starts at the current end. Growing by tmem_words must cover sizeof(gi.tmem)
    // bytes for the memcpy and memcmp.
    last_snapshot_ = static_cast<u32>(textures.size());
    textures.resize(textures.size() + tmem_words);
    std::memcpy(textures.data() + last_snapshot_, gi.tmem, sizeof(gi.tmem));
    return last_snapshot_;
}

u32* CommandRecorder::append(const F3DEX2Interpreter& gi, CommandKind kind, const raster::PixelBox& box,
                             DepthMode depth, u32 tile, bool needs_tmem) {
    // The snapshot is taken before commands grows. Commands that need no TMEM record offset 0.
    const u32 tmem_first = needs_tmem ? snapshot(gi) : 0;
    std::vector<u32>& commands = batch_.commands;
    const std::size_t first = commands.size();
    // Zero-filling means words a given kind does not use always read as 0.
    commands.resize(first + record_words, 0);
    // This pointer is only valid until commands grows again, so each caller fills its extra words
    // right away.
    u32* r = commands.data() + first;
    r[word::kind] = kind;
    r[word::tmem] = tmem_first;
    // Clamps the box into the surface. With width 320, x0 -5 and x1 400 become 0 and 320.
    // build_bins relies on boxes already lying inside the surface.
    r[word::x0] = u32(std::max(box.x0, 0)), r[word::y0] = u32(std::max(box.y0, 0));
    r[word::x1] = u32(std::clamp(box.x1, 0, int(batch_.frame.width)));
    r[word::y1] = u32(std::clamp(box.y1, 0, int(batch_.frame.height)));
    r[word::depth_mode] = depth;
    r[word::tile] = tile;
    r[word::othermode_h] = gi.othermode_h;
    r[word::othermode_l] = gi.othermode_l;
    r[word::geometry_mode] = gi.geometry_mode;
    r[word::prim_color] = gi.prim_color;
    r[word::env_color] = gi.env_color;
    r[word::blend_color] = gi.blend_color;
    r[word::fog_color] = gi.fog_color;
    r[word::combine_w0] = gi.combine_w0;
    r[word::combine_w1] = gi.combine_w1;
    r[word::combine_set] = gi.combine_set ? 1 : 0;
    r[word::prim_lod_frac] = gi.prim_lod_frac;
    r[word::prim_min_level] = gi.prim_min_level;
    r[word::prim_depth] = gi.prim_depth;
    // Only the low 16 bits of the fill colour are kept.
    r[word::fill_color] = gi.fill_color & 0xFFFF;
    r[word::texture_max_level] = gi.texture_max_level;
    r[word::texture_on] = gi.texture_on ? 1 : 0;
    r[word::tlut_base] = gi.tlut_base;
    write_tiles(gi, r);
    return r;
}

void CommandRecorder::triangle(const F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b,
                               const Vertex3D& c, const raster::PixelBox& box, DepthMode depth) {
    // Masking keeps the tile index within the eight recorded tiles.
    u32* r = append(gi, kind_triangle, box, depth, gi.texture_tile & 7, true);
    const Vertex3D* v[3] = {&a, &b, &c};
    // Each vertex's inverse_w word comes from perspective_weight, which is told whether the persp
    // bit is set in othermode_h.
    for (u32 i = 0; i < 3; ++i)
        write_vertex(r + word::vertices + word::vertex_words * i, *v[i],
                     raster::perspective_weight(*v[i], (gi.othermode_h & rdp::om::h_persp) != 0));
}

void CommandRecorder::line(const F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
                           float width, const raster::PixelBox& box, DepthMode depth) {
    u32* r = append(gi, kind_line, box, depth, gi.texture_tile & 7, true);
    const Vertex3D* v[3] = {&a, &b, &flat};
    // Line vertices get a fixed weight of 1.0 instead of a perspective weight. The third slot
    // holds the flat vertex.
    for (u32 i = 0; i < 3; ++i) write_vertex(r + word::vertices + word::vertex_words * i, *v[i], 1.0f);
    r[word::line_width] = float_word(width);
}

void CommandRecorder::fill_rectangle(const F3DEX2Interpreter& gi, int x0, int y0, const raster::PixelBox& box) {
    // Fill rectangles take no TMEM snapshot, no depth mode and tile 0.
    u32* r = append(gi, kind_fill_rectangle, box, depth_none, 0, false);
    // The integer corner is stored as a float bit pattern, like the texture rectangle's.
    r[word::rect_x0] = float_word(float(x0));
    r[word::rect_y0] = float_word(float(y0));
}

void CommandRecorder::texture_rectangle(const F3DEX2Interpreter& gi, int x0, int y0, u32 tile, float s, float t,
                                        float dsdx, float dtdy, bool flip, const raster::PixelBox& box,
                                        DepthMode depth) {
    u32* r = append(gi, kind_texture_rectangle, box, depth, tile, true);
    r[word::rect_x0] = float_word(float(x0));
    r[word::rect_y0] = float_word(float(y0));
    r[word::rect_s] = float_word(s);
    r[word::rect_t] = float_word(t);
    r[word::rect_dsdx] = float_word(dsdx);
    r[word::rect_dtdy] = float_word(dtdy);
    r[word::rect_flip] = flip ? 1 : 0;
}

// Reverses append: loads the recorded state into the draw context. The caller's tiles array is
// filled before context.tiles is set from it.
void restore_state(const u32* r, raster::DrawContext& context, rdp::Tile (&tiles)[8]) {
    rdp::State& state = context.rdp;
    state.othermode_h = r[word::othermode_h];
    state.othermode_l = r[word::othermode_l];
    state.combine_w0 = r[word::combine_w0];
    state.combine_w1 = r[word::combine_w1];
    state.combine_set = r[word::combine_set] != 0;
    state.prim_color = r[word::prim_color];
    state.env_color = r[word::env_color];
    state.blend_color = r[word::blend_color];
    state.fog_color = r[word::fog_color];
    state.prim_lod_frac = std::uint8_t(r[word::prim_lod_frac]);
    state.prim_min_level = std::uint8_t(r[word::prim_min_level]);
    state.texture_max_level = std::uint8_t(r[word::texture_max_level]);
    state.tlut_base = r[word::tlut_base];
    read_tiles(r, tiles);
    context.tiles = tiles;
    context.geometry_mode = r[word::geometry_mode];
    context.texture_tile = r[word::tile];
    context.texture_on = r[word::texture_on] != 0;
    context.fill_color = r[word::fill_color];
    // These narrowing casts match the widths the interpreter fields had when they were written.
    context.prim_depth = std::uint16_t(r[word::prim_depth]);
}

// The recorded inverse_w comes back through perspective rather than in the vertex. clip_w is fixed
// to 1 and screen_fixed is set to 1, because only screen-space values were recorded.
Vertex3D recorded_vertex(const u32* r, u32 i, float& perspective) {
    const u32* w = r + word::vertices + word::vertex_words * i;
    Vertex3D v;
    v.screen_x = word_float(w[vertex_word::screen_x]);
    v.screen_y = word_float(w[vertex_word::screen_y]);
    v.screen_z = word_float(w[vertex_word::screen_z]);
    perspective = word_float(w[vertex_word::inverse_w]);
    v.clip_w = 1.0f;
    v.s = word_float(w[vertex_word::s]);
    v.t = word_float(w[vertex_word::t]);
    const u32 c = w[vertex_word::color];
    v.r = std::uint8_t(c >> 24), v.g = std::uint8_t(c >> 16), v.b = std::uint8_t(c >> 8), v.a = std::uint8_t(c);
    v.screen_fixed = 1;
    return v;
}

} // namespace krvl::gpu
