// What a software raster keeps of the last triangle's mode beyond the
// combiner and blender: its span-loop choice and its prepared samplers, each
// valid while every input it was made from is the same.
#pragma once

#include "raster/pixel_steps.hpp"
#include "raster/span_loops.hpp"

#include <cstring>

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
#endif
    // A sampler as Sampler::prepare left it (before any decoded table is
    // attached), for the tile and the TMEM and palette it was prepared from.
    struct PreparedSampler {
        bool valid = false;
        krvl::rdp::Tile tile;
        const u8* tmem = nullptr;
        u32 tlut_base = 0;
        Sampler sampler;
    };
    PreparedSampler first, second;  // a triangle's first and second texture
};

// The sampler of a tile: the one kept in `slot` when the tile and the state
// it reads are the same as when it was prepared, else a new one, then kept.
inline const Sampler& prepared_sampler(TriangleModeCache::PreparedSampler& slot, const krvl::rdp::State& state,
                                       const krvl::rdp::Tile& tile) {
    // Bytes equal means every field equal (padding that differs only
    // prepares again).
    if (!slot.valid || slot.tmem != state.tmem || slot.tlut_base != state.tlut_base ||
        std::memcmp(&slot.tile, &tile, sizeof tile) != 0) {
        slot.sampler.prepare(state, tile);
        slot.tile = tile, slot.tmem = state.tmem, slot.tlut_base = state.tlut_base;
        slot.valid = true;
    }
    return slot.sampler;
}

} // namespace krvl::raster
