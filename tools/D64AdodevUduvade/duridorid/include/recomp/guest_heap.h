/* The guest heap: a constant-time half-fit allocator whose whole state lives
 * inside its arena, so that the heap is a plain byte image in guest memory.
 *
 * The arena starts with the allocator instance (32 free-list heads, a mask of
 * the non-empty lists and the diagnostics), followed by fragments. Every
 * fragment has a 16-byte header and a size that is a multiple of 32; a used
 * fragment's size is a power of two. Links are 32-bit offsets from the
 * arena's start; 0 means none. Blocks handed out are 16-byte aligned.
 *
 * The bookkeeping lives where the blocks live, so code that writes past the
 * end of its block can overwrite it. Every offset and size the allocator reads
 * from the arena is checked against the arena before it is followed; damage
 * ends the run through the damage handler (see below) instead of leading a
 * write outside the arena. The bound itself is the instance's capacity: the
 * owner of the arena checks it with guest_heap_verify_capacity.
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
/* Frees a block of this instance; NULL does nothing. Whether it is a live
 * block is not checked (see guest_heap_is_allocated_block); only that its
 * header and links lie inside the arena. */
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

/* Damage found in an arena's bookkeeping. */
typedef struct guest_heap_damage {
    const void* instance;  /* the arena */
    uint32_t offset;       /* arena offset of the damaged field */
    const char* field;     /* what that field is, e.g. "a next-free link" */
    const char* operation; /* the allocator function that found it */
} guest_heap_damage;

/* Reports damage and ends the run; must not return (if it does, the default
 * handler follows). */
typedef void (*guest_heap_damage_handler)(const guest_heap_damage* damage);

/* Installs the handler for every arena; NULL brings the default back. */
void guest_heap_set_damage_handler(guest_heap_damage_handler handler);
/* The default: names the arena's host address and the field's offset through
 * the runtime's fatal error path (message box, exit status 1). */
void guest_heap_report_damage_default(const guest_heap_damage* damage);
/* Reports damage unless the instance's capacity is the one guest_heap_init
 * gave an arena of `arena_size` bytes: every bound the allocator checks
 * follows from the capacity, so an owner that knows the true size of its
 * arena checks this before handing the instance to the allocator. */
void guest_heap_verify_capacity(const void* instance, uint32_t arena_size);

#ifdef __cplusplus
}
#endif

#endif
