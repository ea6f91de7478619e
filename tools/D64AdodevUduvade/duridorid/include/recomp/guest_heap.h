/* The guest heap: a constant-time half-fit allocator whose whole state lives
 * inside its arena, so that the heap is a plain byte image in guest memory.
 *
 * The arena starts with the allocator instance (32 free-list heads, a mask of
 * the non-empty lists and the diagnostics), followed by fragments. Every
 * fragment has a 16-byte header and a size that is a multiple of 32; a used
 * fragment's size is a power of two. Links are 32-bit offsets from the
 * arena's start; 0 means none. Blocks handed out are 16-byte aligned.
 *
 * No lock: callers run one at a time (game threads). */
#ifndef RECOMP_GUEST_HEAP_H
#define RECOMP_GUEST_HEAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct guest_heap_diagnostics {
    uint32_t capacity;          /* bytes that fragments may occupy */
    uint32_t allocated;         /* bytes in used fragments, headers included */
    uint32_t peak_allocated;
    uint32_t peak_request_size; /* the largest amount ever asked for */
    uint64_t out_of_memory_count;
} guest_heap_diagnostics;

/* Bytes before the first fragment, and the smallest arena accepted. */
#define GUEST_HEAP_INSTANCE_SIZE 160u
#define GUEST_HEAP_HEADER_SIZE 16u
#define GUEST_HEAP_MIN_FRAGMENT 32u
#define GUEST_HEAP_MIN_ARENA (GUEST_HEAP_INSTANCE_SIZE + GUEST_HEAP_MIN_FRAGMENT)
#define GUEST_HEAP_MAX_CAPACITY 0x80000000u

/* Sets an arena up; returns the instance (the base), or NULL when the base is
 * NULL or not 16-byte aligned, or the size is below GUEST_HEAP_MIN_ARENA. */
void* guest_heap_init(void* base, uint32_t size);
/* A 16-byte aligned block of at least `amount` bytes, or NULL (amount 0, or
 * no room; the latter is counted as out of memory). */
void* guest_heap_allocate(void* instance, uint32_t amount);
/* Frees a block of this instance; NULL does nothing. The block is not
 * checked: see guest_heap_is_allocated_block. */
void guest_heap_free(void* instance, void* block);
/* The bookkeeping rules of the free lists and the diagnostics. */
bool guest_heap_invariants_hold(const void* instance);
guest_heap_diagnostics guest_heap_get_diagnostics(const void* instance);
/* True when `block_offset` (bytes from the arena's start to a user pointer)
 * names a block that guest_heap_allocate handed out and that is still in
 * use. Constant time: the header must lie inside the fragments, on a
 * fragment boundary, be marked used with a power-of-two size, and be linked
 * both ways with its neighbours. */
bool guest_heap_is_allocated_block(const void* instance, uint64_t block_offset);

#ifdef __cplusplus
}
#endif

#endif
