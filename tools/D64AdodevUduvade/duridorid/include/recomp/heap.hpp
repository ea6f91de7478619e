#pragma once
// The runtime's guest heap: one half-fit arena (recomp/guest_heap.h) inside
// guest memory, from a start address above the game and its mods up to the
// end of the first 512 MiB of guest memory. Mod code reaches it through the
// base exports "recomp_alloc" and "recomp_free"; the mod system through
// recomp::alloc and recomp::free.

#include <cstdint>

#include "recomp.h"

namespace recomp {

// The end of the heap, as an offset from the RDRAM base.
inline constexpr uint32_t heap_end_offset = 0x20000000;

// Sets the arena up from `start` (a game address, rounded up to 16) to the
// end of the first 512 MiB of guest memory, which must be mapped. A start
// that leaves no room for the smallest arena (GUEST_HEAP_MIN_ARENA) leaves
// the heap empty, with a message on standard error.
void init_heap(uint8_t* rdram, uint32_t start);
// A block of at least `size` bytes, or null (no heap, size 0 or no room).
void* alloc(uint8_t* rdram, uint32_t size);
// Frees a block from recomp::alloc; null does nothing. Anything that is not a
// live block of the heap is refused with a message on standard error.
void free(uint8_t* rdram, void* block);
// Registers "recomp_alloc" and "recomp_free" as base exports, in that order.
void register_heap_exports();

// The arena's instance (for diagnostics), or null while the heap is empty.
void* heap_instance(uint8_t* rdram);

} // namespace recomp

extern "C" {
// a0: size. v0: the block's game address, or 0 when none was available.
void recomp_alloc(uint8_t* rdram, recomp_context* ctx);
// a0: a block's game address, or 0 (nothing happens). Addresses that are not
// live blocks of the heap are refused with a message on standard error.
void recomp_free(uint8_t* rdram, recomp_context* ctx);
}
