// What a software raster keeps of the last triangle's mode beyond the
// combiner and blender: its span-loop choice, valid while every input of
// that choice is the same.
#pragma once

#include "raster/span_loops.hpp"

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
};

} // namespace krvl::raster
