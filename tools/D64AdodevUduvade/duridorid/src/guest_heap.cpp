// The half-fit allocator of the guest heap. Fragment sizes are rounded up to
// powers of two on allocation, so the head of any free list at or above the
// request's list is large enough: every operation is a mask test, a
// find-lowest-bit and a few link updates.
#include "recomp/guest_heap.h"

#include <bit>
#include <cstddef>

namespace {

constexpr uint32_t bin_count = 32;
constexpr uint32_t first_fragment = GUEST_HEAP_INSTANCE_SIZE;
constexpr uint32_t none = 0;

struct Instance {
    uint32_t bins[bin_count];
    uint32_t non_empty_mask;
    uint32_t capacity;
    uint32_t allocated;
    uint32_t peak_allocated;
    uint32_t peak_request_size;
    uint64_t out_of_memory_count;
};
static_assert(sizeof(Instance) == GUEST_HEAP_INSTANCE_SIZE);

struct Fragment {
    uint32_t next; // following fragment in address order
    uint32_t prev; // preceding fragment in address order
    uint32_t size; // header included
    uint8_t used;
    uint8_t unused[3];
};
static_assert(sizeof(Fragment) == GUEST_HEAP_HEADER_SIZE);

// Kept in the first bytes of a free fragment's payload.
struct FreeLinks {
    uint32_t next_free;
    uint32_t prev_free;
};

Instance* as_instance(void* p) { return static_cast<Instance*>(p); }
const Instance* as_instance(const void* p) { return static_cast<const Instance*>(p); }

uint8_t* arena(Instance* heap) { return reinterpret_cast<uint8_t*>(heap); }
const uint8_t* arena(const Instance* heap) { return reinterpret_cast<const uint8_t*>(heap); }

Fragment* fragment_at(Instance* heap, uint32_t offset) { return reinterpret_cast<Fragment*>(arena(heap) + offset); }
const Fragment* fragment_at(const Instance* heap, uint32_t offset) {
    return reinterpret_cast<const Fragment*>(arena(heap) + offset);
}
FreeLinks* links_of(Instance* heap, uint32_t offset) {
    return reinterpret_cast<FreeLinks*>(arena(heap) + offset + GUEST_HEAP_HEADER_SIZE);
}
uint32_t offset_of(Instance* heap, const void* p) {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - arena(heap));
}

// floor(log2(size / 32)) for a fragment size of at least 32.
uint32_t bin_of(uint32_t size) { return static_cast<uint32_t>(std::bit_width(size / GUEST_HEAP_MIN_FRAGMENT)) - 1; }

void push_free(Instance* heap, uint32_t offset) {
    uint32_t bin = bin_of(fragment_at(heap, offset)->size);
    uint32_t old_head = heap->bins[bin];
    FreeLinks* links = links_of(heap, offset);
    links->next_free = old_head;
    links->prev_free = none;
    if (old_head != none) {
        links_of(heap, old_head)->prev_free = offset;
    }
    heap->bins[bin] = offset;
    heap->non_empty_mask |= 1u << bin;
}

void remove_free(Instance* heap, uint32_t offset) {
    uint32_t bin = bin_of(fragment_at(heap, offset)->size);
    FreeLinks* links = links_of(heap, offset);
    if (links->prev_free != none) {
        links_of(heap, links->prev_free)->next_free = links->next_free;
    } else {
        heap->bins[bin] = links->next_free;
    }
    if (links->next_free != none) {
        links_of(heap, links->next_free)->prev_free = links->prev_free;
    }
    if (heap->bins[bin] == none) {
        heap->non_empty_mask &= ~(1u << bin);
    }
}

// Makes `offset` the address-order successor of `owner` in place of its
// current one, and points that successor (if any) back.
void link_next(Instance* heap, uint32_t owner, uint32_t next) {
    fragment_at(heap, owner)->next = next;
    if (next != none) {
        fragment_at(heap, next)->prev = owner;
    }
}

void* fail_request(Instance* heap, uint32_t amount) {
    if (amount > heap->peak_request_size) {
        heap->peak_request_size = amount;
    }
    heap->out_of_memory_count++;
    return nullptr;
}

// Cuts the fragment to `size` bytes and frees what lies behind it.
void split(Instance* heap, uint32_t offset, uint32_t size) {
    Fragment* fragment = fragment_at(heap, offset);
    uint32_t remainder = fragment->size - size;
    fragment->size = size;
    if (remainder == 0) {
        return;
    }
    uint32_t rest_offset = offset + size;
    Fragment* rest = fragment_at(heap, rest_offset);
    rest->size = remainder;
    rest->used = 0;
    link_next(heap, rest_offset, fragment->next);
    link_next(heap, offset, rest_offset);
    push_free(heap, rest_offset);
}

} // namespace

extern "C" void* guest_heap_init(void* base, uint32_t size) {
    if (base == nullptr || reinterpret_cast<uintptr_t>(base) % 16 != 0 || size < GUEST_HEAP_MIN_ARENA) {
        return nullptr;
    }
    Instance* heap = as_instance(base);
    uint32_t capacity = size - GUEST_HEAP_INSTANCE_SIZE;
    if (capacity > GUEST_HEAP_MAX_CAPACITY) {
        capacity = GUEST_HEAP_MAX_CAPACITY;
    }
    capacity &= ~(GUEST_HEAP_MIN_FRAGMENT - 1);

    *heap = Instance{};
    heap->capacity = capacity;
    Fragment* first = fragment_at(heap, first_fragment);
    *first = Fragment{none, none, capacity, 0, {}};
    push_free(heap, first_fragment);
    return heap;
}

extern "C" void* guest_heap_allocate(void* instance, uint32_t amount) {
    Instance* heap = as_instance(instance);
    if (amount == 0) {
        return nullptr;
    }
    if (amount > heap->capacity - GUEST_HEAP_HEADER_SIZE) {
        return fail_request(heap, amount);
    }
    uint32_t size = std::bit_ceil(amount + GUEST_HEAP_HEADER_SIZE);
    uint32_t lowest_bin = bin_of(size);
    uint32_t candidates = heap->non_empty_mask & (~0u << lowest_bin);
    if (candidates == 0) {
        return fail_request(heap, amount);
    }
    uint32_t bin = static_cast<uint32_t>(std::countr_zero(candidates));
    uint32_t offset = heap->bins[bin];
    remove_free(heap, offset);
    split(heap, offset, size);

    fragment_at(heap, offset)->used = 1;
    heap->allocated += size;
    if (heap->allocated > heap->peak_allocated) {
        heap->peak_allocated = heap->allocated;
    }
    if (amount > heap->peak_request_size) {
        heap->peak_request_size = amount;
    }
    return arena(heap) + offset + GUEST_HEAP_HEADER_SIZE;
}

extern "C" void guest_heap_free(void* instance, void* block) {
    if (block == nullptr) {
        return;
    }
    Instance* heap = as_instance(instance);
    uint32_t offset = offset_of(heap, block) - GUEST_HEAP_HEADER_SIZE;
    Fragment* fragment = fragment_at(heap, offset);
    fragment->used = 0;
    heap->allocated -= fragment->size;

    uint32_t merged = offset;
    if (fragment->prev != none && !fragment_at(heap, fragment->prev)->used) {
        merged = fragment->prev;
        remove_free(heap, merged);
        fragment_at(heap, merged)->size += fragment->size;
        fragment->size = 0;
        link_next(heap, merged, fragment->next);
    }
    Fragment* kept = fragment_at(heap, merged);
    if (kept->next != none && !fragment_at(heap, kept->next)->used) {
        uint32_t right = kept->next;
        Fragment* right_fragment = fragment_at(heap, right);
        remove_free(heap, right);
        kept->size += right_fragment->size;
        right_fragment->size = 0;
        link_next(heap, merged, right_fragment->next);
    }
    push_free(heap, merged);
}

extern "C" bool guest_heap_invariants_hold(const void* instance) {
    const Instance* heap = as_instance(instance);
    for (uint32_t bin = 0; bin < bin_count; bin++) {
        bool marked = (heap->non_empty_mask >> bin) & 1u;
        if (marked != (heap->bins[bin] != none)) {
            return false;
        }
    }
    const uint32_t unit = GUEST_HEAP_MIN_FRAGMENT;
    if (heap->capacity < unit || heap->capacity > GUEST_HEAP_MAX_CAPACITY || heap->capacity % unit != 0) {
        return false;
    }
    if (heap->allocated > heap->capacity || heap->allocated % unit != 0) {
        return false;
    }
    if (heap->allocated > heap->peak_allocated || heap->peak_allocated > heap->capacity ||
        heap->peak_allocated % unit != 0) {
        return false;
    }
    if (heap->peak_request_size >= heap->capacity && heap->out_of_memory_count == 0) {
        return false;
    }
    if (heap->peak_request_size == 0) {
        return heap->allocated == 0 && heap->peak_allocated == 0 && heap->out_of_memory_count == 0;
    }
    return uint64_t{heap->peak_allocated} >= uint64_t{heap->peak_request_size} + GUEST_HEAP_HEADER_SIZE ||
           heap->out_of_memory_count > 0;
}

extern "C" guest_heap_diagnostics guest_heap_get_diagnostics(const void* instance) {
    const Instance* heap = as_instance(instance);
    return guest_heap_diagnostics{heap->capacity, heap->allocated, heap->peak_allocated, heap->peak_request_size,
                                  heap->out_of_memory_count};
}

extern "C" bool guest_heap_is_allocated_block(const void* instance, uint64_t block_offset) {
    const Instance* heap = as_instance(instance);
    const uint64_t end = uint64_t{first_fragment} + heap->capacity;
    if (block_offset < uint64_t{first_fragment} + GUEST_HEAP_HEADER_SIZE || block_offset >= end) {
        return false;
    }
    const uint32_t offset = static_cast<uint32_t>(block_offset - GUEST_HEAP_HEADER_SIZE);
    // Fragments start at the first fragment and have sizes in multiples of 32.
    if ((offset - first_fragment) % GUEST_HEAP_MIN_FRAGMENT != 0) {
        return false;
    }
    const Fragment* fragment = fragment_at(heap, offset);
    if (fragment->used != 1 || !std::has_single_bit(fragment->size) || fragment->size < GUEST_HEAP_MIN_FRAGMENT ||
        fragment->size > end - offset) {
        return false;
    }
    if (fragment->prev == none ? offset != first_fragment
                               : (fragment->prev < first_fragment || fragment->prev >= offset ||
                                  fragment_at(heap, fragment->prev)->next != offset)) {
        return false;
    }
    if (fragment->next == none) {
        return offset + uint64_t{fragment->size} == end;
    }
    return fragment->next == offset + fragment->size && fragment_at(heap, fragment->next)->prev == offset;
}
