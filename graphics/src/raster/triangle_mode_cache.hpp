// What a software raster keeps of the last triangle's mode beyond the
// combiner and blender: its span-loop choice and its prepared samplers, each
// valid while every input it was made from is the same.
#pragma once

#include "raster/pixel_steps.hpp"
#include "raster/span_loops.hpp"

#include <atomic>

namespace krvl::raster {

struct TriangleModeCache {
#if KRVL_RASTER_SSE2
    // Every input of choose_span_loop for a triangle but the sampler, which it
    // reads only as a pointer (set again per triangle): the combiner and
    // blender by their serial numbers, the flags as bits.
    struct Key {
        u64 combiner_serial = ~u64(0), blender_serial = ~u64(0);
        u32 flags = 0;
        u16 prim_z = 0;
        bool operator==(const Key&) const = default;
    };
    Key key;
    SpanChoice span;
    // What else follows from the same inputs (valid with `span`; the flags
    // include whether the target is native): whether the combiner or the
    // blender reads the shade colour, and per shade form the triangle rows
    // found so far (null: not yet). The rows are stored as a plain function
    // pointer and cast back to their own type by their reader.
    bool reads_shade = true;
    void (*rows[4])() = {};
#endif
    // A sampler as Sampler::prepare left it (before any decoded table is
    // attached), for the tile and the TMEM and palette it was prepared from.
    struct PreparedSampler {
        bool valid = false;
        krvl::rdp::Tile tile;
        const u8* tmem = nullptr;
        u32 tlut_base = 0;
        Sampler sampler;
        // The attach serial (see texel_attach_serial) of the last
        // Attachments made of this sampler; 0: none since it was prepared.
        u64 attached = 0;
#if KRVL_RASTER_SSE2
        // Its constants broadcast for a decoded table of this width.
        bool broadcast_valid = false;
        u32 broadcast_width = 0;
        TableSampler4 broadcast;
#endif
    };
    PreparedSampler first, second;  // a triangle's first and second texture
    // Combiner::uses_texel1 of the last combine words asked about.
    struct SecondTexelUse {
        bool valid = false, uses = false;
        u32 w0 = 0, w1 = 0;
    };
    SecondTexelUse second_texel;
    // The last triangle's samplers with their decoded tables attached, and
    // what the tables came from.
    struct Attachments {
        bool valid = false;
        bool two = false;  // the second sampler was attached too
        u64 serial = 0;    // texel_attach_serial right after the attaching
        const krvl::rdp::TexelCache* cache = nullptr;
        u64 generation = 0;
        Sampler first, second;
    };
    Attachments attachments;
};

// Whether a two-cycle combine mode reads the second texel: the answer kept in
// `kept` for the same words, else found and kept.
inline bool kept_uses_texel1(TriangleModeCache::SecondTexelUse& kept, u32 w0, u32 w1) {
    if (!kept.valid || kept.w0 != w0 || kept.w1 != w1)
        kept = {true, krvl::rdp::Combiner::uses_texel1(w0, w1), w0, w1};
    return kept.uses;
}

// Counts every attach of a decoded table to a sampler, in any texel cache
// (attach_texels). An attach can replace a table another sampler points
// at; kept attachments hold only while the count is the one they were made
// at.
extern std::atomic<u64> texel_attach_serial;

// The sampler of a tile: the one kept in `slot` when the tile and the state
// it reads are the same as when it was prepared, else a new one, then kept.
inline const Sampler& prepared_sampler(TriangleModeCache::PreparedSampler& slot, const krvl::rdp::State& state,
                                       const krvl::rdp::Tile& tile) {
    if (!slot.valid || slot.tmem != state.tmem || slot.tlut_base != state.tlut_base ||
        !krvl::rdp::same_tile_bytes(slot.tile, tile)) {
        slot.sampler.prepare(state, tile);
        slot.tile = tile, slot.tmem = state.tmem, slot.tlut_base = state.tlut_base;
        slot.valid = true;
        slot.attached = 0;
#if KRVL_RASTER_SSE2
        slot.broadcast_valid = false;
#endif
    }
    return slot.sampler;
}

#if KRVL_RASTER_SSE2
// The broadcast constants of `attached`, a copy of the slot's sampler with a
// decoded table attached (which sets only the table and its width).
inline const TableSampler4& prepared_broadcast(TriangleModeCache::PreparedSampler& slot, const Sampler& attached) {
    if (!slot.broadcast_valid || slot.broadcast_width != attached.table_width) {
        slot.broadcast = TableSampler4(attached);
        slot.broadcast_width = attached.table_width;
        slot.broadcast_valid = true;
    }
    return slot.broadcast;
}
#endif

} // namespace krvl::raster
