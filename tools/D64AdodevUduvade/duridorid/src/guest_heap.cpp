// The half-fit allocator of the guest heap. Fragment sizes are rounded up to
// powers of two on allocation, so the head of any free list at or above the
// request's list is large enough: every operation is a mask test, a
// find-lowest-bit and a few link updates, each link and size checked against
// the arena before it is followed (CheckedArena).
#include "recomp/guest_heap.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "guest_heap_internal.hpp"

namespace {

using recomp::guest_heap_internal::report_damage;

constexpr uint32_t bin_count = 32;
constexpr uint32_t first_fragment = GUEST_HEAP_INSTANCE_SIZE;
// Fragment sizes are multiples of this, so fragments start on a grid of it.
constexpr uint32_t fragment_unit = GUEST_HEAP_MIN_FRAGMENT;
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
static_assert(GUEST_HEAP_HEADER_SIZE + sizeof(FreeLinks) <= GUEST_HEAP_MIN_FRAGMENT);

// Arena offsets of the fields that damage reports name: of the instance, and
// from the start of a fragment.
constexpr uint32_t bin_field(uint32_t bin) { return bin * sizeof(uint32_t); }
constexpr uint32_t capacity_field = offsetof(Instance, capacity);
constexpr uint32_t next_field = offsetof(Fragment, next);
constexpr uint32_t prev_field = offsetof(Fragment, prev);
constexpr uint32_t size_field = offsetof(Fragment, size);
constexpr uint32_t used_field = offsetof(Fragment, used);
constexpr uint32_t next_free_field = GUEST_HEAP_HEADER_SIZE + offsetof(FreeLinks, next_free);
constexpr uint32_t prev_free_field = GUEST_HEAP_HEADER_SIZE + offsetof(FreeLinks, prev_free);

Instance* as_instance(void* p) { return static_cast<Instance*>(p); }
const Instance* as_instance(const void* p) { return static_cast<const Instance*>(p); }

const uint8_t* arena(const Instance* heap) { return reinterpret_cast<const uint8_t*>(heap); }

const Fragment* fragment_at(const Instance* heap, uint32_t offset) {
    return reinterpret_cast<const Fragment*>(arena(heap) + offset);
}

constexpr int unit_shift = std::countr_zero(fragment_unit);

// floor(log2(size / 32)) for a fragment size of at least 32 (sizes are
// checked before they get here).
uint32_t bin_of(uint32_t size) { return static_cast<uint32_t>(std::bit_width((size >> unit_shift) | 1u)) - 1; }

// The capacity guest_heap_init gives an arena of `size` bytes (at least the
// smallest arena).
uint32_t capacity_of_arena(uint32_t size) {
    const uint32_t capacity = std::min(size - GUEST_HEAP_INSTANCE_SIZE, GUEST_HEAP_MAX_CAPACITY);
    return capacity & ~(fragment_unit - 1);
}

bool capacity_is_valid(uint32_t capacity) {
    return (capacity - fragment_unit <= GUEST_HEAP_MAX_CAPACITY - fragment_unit) & (capacity % fragment_unit == 0);
}

// Fragments start on a grid of the unit from the first fragment on, and
// their sizes are whole units. The place of `offset` on that grid, rotated
// so that bits below the unit land at the top: an offset off the grid, or
// below the first fragment (it wraps), gets a place of 2^27 or more, beyond
// the places of any 32-bit capacity, so that one comparison with the number
// of places checks all three bounds. (The checks run several times per
// operation; this keeps each to one.)
static_assert(first_fragment % fragment_unit == 0 && UINT32_MAX / fragment_unit < (1u << 27));
uint32_t grid_place(uint32_t offset) { return std::rotr(offset - first_fragment, unit_shift); }
// The same for a size: whole units counted from one unit up.
uint32_t size_units_above_one(uint32_t size) { return std::rotr(size - fragment_unit, unit_shift); }

// True when a fragment can start at `offset` of an arena whose fragments end
// at `end`: on the grid, so the smallest fragment (header and free links
// included) fits before the end.
bool is_fragment_start(uint32_t offset, uint32_t end) { return grid_place(offset) < grid_place(end); }

// One allocator operation on an arena. The bookkeeping lives in guest memory,
// where code that writes past its block can overwrite it, so every offset and
// size read from the arena is checked here before it is followed or used to
// place a fragment; whatever does not fit ends the run through the damage
// handler. The checks are bounds, kept to a comparison or two each (they cost
// the allocator a few per cent): they read only what the operation reads
// anyway, and a link is checked where it is followed.
class CheckedArena {
public:
    // The bounds follow from the instance's capacity, which the arena's owner
    // checks against the arena (guest_heap_verify_capacity); whatever its
    // value, the checks keep every access below arena + 160 + capacity.
    CheckedArena(void* instance, const char* operation)
        : heap_(as_instance(instance)), operation_(operation), places_(heap_->capacity / fragment_unit) {}

    Instance* instance() const { return heap_; }

    // Unchecked access, for offsets that passed a check below.
    Fragment* header(uint32_t offset) const { return reinterpret_cast<Fragment*>(bytes() + offset); }
    FreeLinks* links(uint32_t offset) const { return reinterpret_cast<FreeLinks*>(block(offset)); }
    // The block that the fragment at `offset` hands out.
    void* block(uint32_t offset) const { return bytes() + offset + GUEST_HEAP_HEADER_SIZE; }

    bool is_fragment_start(uint32_t offset) const { return grid_place(offset) < places_; }

    // True when a fragment of `size` bytes at `offset` (a fragment start) is
    // whole units that end inside the arena.
    bool size_fits(uint32_t offset, uint32_t size) const {
        return size_units_above_one(size) < places_ - grid_place(offset);
    }

    // The used flag of the fragment at `offset` (a fragment start): 0 or 1.
    bool checked_used(uint32_t offset) const {
        const uint8_t used = header(offset)->used;
        if (used > 1) {
            damaged(offset + used_field, "a used flag");
        }
        return used != 0;
    }

    // The size of the fragment at `offset` (a fragment start), checked.
    uint32_t checked_size(uint32_t offset) const {
        const uint32_t size = header(offset)->size;
        if (!size_fits(offset, size)) {
            damaged(offset + size_field, "a fragment size");
        }
        return size;
    }

    // The header offset of a block handed out, with its size checked.
    uint32_t checked_block(const void* block) const {
        const uint64_t offset = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block) -
                                                      reinterpret_cast<uintptr_t>(bytes()) - GUEST_HEAP_HEADER_SIZE);
        if (std::rotr(offset - first_fragment, unit_shift) >= places_) {
            damaged(static_cast<uint32_t>(offset), "the header of the block being freed");
        }
        checked_size(static_cast<uint32_t>(offset));
        return static_cast<uint32_t>(offset);
    }

    // The head of the non-empty bin `bin`, to be cut to `size` bytes: a
    // fragment at least that large that ends inside the arena.
    uint32_t checked_head(uint32_t bin, uint32_t size) const {
        const uint32_t head = heap_->bins[bin];
        if (!is_fragment_start(head)) {
            damaged(bin_field(bin), "a free-list head");
        }
        const uint32_t head_size = header(head)->size;
        if (!size_fits(head, head_size) | (head_size < size)) {
            damaged(head + size_field, "a fragment size");
        }
        return head;
    }

    // The address-order successor of the fragment at `offset`, whose size
    // (checked) is `size`: right behind it, or none when it ends the arena.
    uint32_t checked_next(uint32_t offset, uint32_t size) const {
        const uint32_t next = header(offset)->next;
        const uint32_t behind = offset + size;
        if (next != (is_fragment_start(behind) ? behind : none)) {
            damaged(offset + next_field, "a next link");
        }
        return next;
    }

    // The address-order predecessor of the fragment at `offset`: none for the
    // first fragment, otherwise a fragment start before it.
    uint32_t checked_prev(uint32_t offset) const {
        const uint32_t prev = header(offset)->prev;
        if (prev == none ? offset != first_fragment : grid_place(prev) >= grid_place(offset)) {
            damaged(offset + prev_field, "a previous link");
        }
        return prev;
    }

    // The size of the predecessor `prev` of the fragment at `offset`, about
    // to be merged with it: it must reach `offset`.
    uint32_t checked_prev_size(uint32_t prev, uint32_t offset) const {
        const uint32_t size = header(prev)->size;
        if (size != offset - prev) {
            damaged(offset + prev_field, "a previous link");
        }
        return size;
    }

    // A link read from the arena at `field`, about to be followed: it must
    // name a fragment start.
    uint32_t followed(uint32_t link, uint32_t field, const char* what) const {
        if (!is_fragment_start(link)) {
            damaged(field, what);
        }
        return link;
    }

    // Unlinks the free fragment at `offset` from bin `bin`. Each free link is
    // checked where it is followed (the previous one is not followed when
    // the fragment heads the bin).
    [[gnu::always_inline]] void remove_free(uint32_t offset, uint32_t bin) const {
        FreeLinks* free_links = links(offset);
        const uint32_t next_free = free_links->next_free;
        const uint32_t prev_free = free_links->prev_free;
        if (heap_->bins[bin] == offset) {
            heap_->bins[bin] = next_free;
        } else {
            links(followed(prev_free, offset + prev_free_field, "a previous-free link"))->next_free = next_free;
        }
        if (next_free != none) {
            links(followed(next_free, offset + next_free_field, "a next-free link"))->prev_free = prev_free;
        }
        if (heap_->bins[bin] == none) {
            heap_->non_empty_mask &= ~(1u << bin);
        }
    }

    // Pushes the fragment at `offset` on the head of the bin of its size.
    void push_free(uint32_t offset) const {
        const uint32_t bin = bin_of(header(offset)->size);
        const uint32_t old_head = heap_->bins[bin];
        FreeLinks* free_links = links(offset);
        free_links->next_free = old_head;
        free_links->prev_free = none;
        if (old_head != none) {
            links(followed(old_head, bin_field(bin), "a free-list head"))->prev_free = offset;
        }
        heap_->bins[bin] = offset;
        heap_->non_empty_mask |= 1u << bin;
    }

    // Makes `next` (checked, or none) the address-order successor of `owner`
    // and points it back.
    void link_next(uint32_t owner, uint32_t next) const {
        header(owner)->next = next;
        if (next != none) {
            header(next)->prev = owner;
        }
    }

    // Cuts the fragment at `offset` (at least `size` bytes, checked) to `size`
    // bytes and frees what lies behind it.
    void split(uint32_t offset, uint32_t size) const {
        Fragment* fragment = header(offset);
        const uint32_t remainder = fragment->size - size;
        if (remainder == 0) {
            return;
        }
        const uint32_t next = fragment->next;
        fragment->size = size;
        const uint32_t rest_offset = offset + size;
        Fragment* rest = header(rest_offset);
        rest->size = remainder;
        rest->used = 0;
        rest->next = next;
        if (next != none) {
            header(followed(next, offset + next_field, "a next link"))->prev = rest_offset;
        }
        link_next(offset, rest_offset);
        push_free(rest_offset);
    }

private:
    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(heap_); }

    [[noreturn]] void damaged(uint32_t offset, const char* field) const {
        report_damage(guest_heap_damage{heap_, offset, field, operation_});
    }

    Instance* heap_;
    const char* operation_;
    uint32_t places_ = 0; // grid places of fragment starts: capacity / unit
};

void* fail_request(Instance* heap, uint32_t amount) {
    if (amount > heap->peak_request_size) {
        heap->peak_request_size = amount;
    }
    heap->out_of_memory_count++;
    return nullptr;
}

} // namespace

extern "C" void* guest_heap_init(void* base, uint32_t size) {
    if (base == nullptr || reinterpret_cast<uintptr_t>(base) % 16 != 0 || size < GUEST_HEAP_MIN_ARENA) {
        return nullptr;
    }
    Instance* heap = as_instance(base);
    const uint32_t capacity = capacity_of_arena(size);
    *heap = Instance{};
    heap->capacity = capacity;
    CheckedArena checked(heap, "guest_heap_init");
    *checked.header(first_fragment) = Fragment{none, none, capacity, 0, {}};
    checked.push_free(first_fragment);
    return heap;
}

extern "C" void* guest_heap_allocate(void* instance, uint32_t amount) {
    if (amount == 0) {
        return nullptr;
    }
    CheckedArena checked(instance, "guest_heap_allocate");
    Instance* heap = checked.instance();
    // (amount > capacity - 16, without the wrap of a damaged capacity below 16)
    if (uint64_t{amount} + GUEST_HEAP_HEADER_SIZE > heap->capacity) {
        return fail_request(heap, amount);
    }
    // The smallest power of two that holds the amount and a header, and its
    // bin: log2(size) - log2(unit), at least bin 0.
    const uint32_t lowest_bin = static_cast<uint32_t>(std::bit_width(amount + GUEST_HEAP_HEADER_SIZE - 1)) - unit_shift;
    const uint32_t size = fragment_unit << lowest_bin;
    const uint32_t candidates = heap->non_empty_mask & (~0u << lowest_bin);
    if (candidates == 0) {
        return fail_request(heap, amount);
    }
    const uint32_t bin = static_cast<uint32_t>(std::countr_zero(candidates));
    const uint32_t offset = checked.checked_head(bin, size);
    checked.remove_free(offset, bin);
    checked.split(offset, size);

    checked.header(offset)->used = 1;
    heap->allocated += size;
    if (heap->allocated > heap->peak_allocated) {
        heap->peak_allocated = heap->allocated;
    }
    if (amount > heap->peak_request_size) {
        heap->peak_request_size = amount;
    }
    return checked.block(offset);
}

extern "C" void guest_heap_free(void* instance, void* block) {
    if (block == nullptr) {
        return;
    }
    CheckedArena checked(instance, "guest_heap_free");
    const uint32_t offset = checked.checked_block(block);
    Fragment* fragment = checked.header(offset);
    const uint32_t next = checked.checked_next(offset, fragment->size);
    const uint32_t prev = checked.checked_prev(offset);
    fragment->used = 0;
    checked.instance()->allocated -= fragment->size;

    uint32_t merged = offset;
    if (prev != none && !checked.checked_used(prev)) {
        merged = prev;
        checked.remove_free(merged, bin_of(checked.checked_prev_size(prev, offset)));
        checked.header(merged)->size += fragment->size;
        fragment->size = 0;
        checked.link_next(merged, next);
    }
    if (next != none && !checked.checked_used(next)) {
        const uint32_t next_size = checked.checked_size(next);
        const uint32_t after = checked.checked_next(next, next_size);
        checked.remove_free(next, bin_of(next_size));
        checked.header(merged)->size += next_size;
        checked.header(next)->size = 0;
        checked.link_next(merged, after);
    }
    checked.push_free(merged);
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
    if (!capacity_is_valid(heap->capacity)) {
        return false;
    }
    const uint32_t end = first_fragment + heap->capacity;
    if (block_offset < GUEST_HEAP_HEADER_SIZE || block_offset - GUEST_HEAP_HEADER_SIZE >= end) {
        return false;
    }
    const uint32_t offset = static_cast<uint32_t>(block_offset - GUEST_HEAP_HEADER_SIZE);
    if (!is_fragment_start(offset, end)) {
        return false;
    }
    const Fragment* fragment = fragment_at(heap, offset);
    if (fragment->used != 1 || !std::has_single_bit(fragment->size) || fragment->size < GUEST_HEAP_MIN_FRAGMENT ||
        fragment->size > end - offset) {
        return false;
    }
    if (fragment->prev == none ? offset != first_fragment
                               : (!is_fragment_start(fragment->prev, end) || fragment->prev >= offset ||
                                  fragment_at(heap, fragment->prev)->next != offset)) {
        return false;
    }
    if (fragment->next == none) {
        return offset + fragment->size == end;
    }
    return fragment->next == offset + fragment->size && is_fragment_start(fragment->next, end) &&
           fragment_at(heap, fragment->next)->prev == offset;
}

extern "C" void guest_heap_verify_capacity(const void* instance, uint32_t arena_size) {
    if (arena_size < GUEST_HEAP_MIN_ARENA || as_instance(instance)->capacity != capacity_of_arena(arena_size)) {
        report_damage(guest_heap_damage{instance, capacity_field, "the capacity", "guest_heap_verify_capacity"});
    }
}
