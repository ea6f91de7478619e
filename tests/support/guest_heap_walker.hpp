/*
 * Checks a guest heap arena in two passes and stops at the first broken rule, leaving in the
 * returned HeapWalk whatever counts it had gathered by then. The first pass follows the fragment
 * chain from the end of the 160-byte instance header. It checks links, sizes and neighbouring free
 * fragments, and collects the offsets of the free ones. The second pass walks the 32 bin lists and
 * checks each one against that set and against the mask word. Every offset and link is a byte
 * offset from the start of the arena, and words are read in host byte order.
 */
#pragma once
// An independent reader of a guest heap's byte image, written from the
// arena's documented layout (not from the allocator's code): walks every
// fragment in address order and every free list, and reports the first rule
// that does not hold. Shared by the heap tests and the launcher tests.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace krvl_test {

// On an error the counts stop where the walk stopped, and free_fragments stays 0, because it is
// only set after both passes succeed.
struct HeapWalk {
    std::string error; // empty when every rule holds
    uint32_t fragments = 0;
    uint32_t free_fragments = 0;
    uint32_t used_bytes = 0;
    uint32_t largest_free = 0;
    // Bytes of fragment space after the header, as stored at offset 132.
    uint32_t capacity = 0;
};

inline HeapWalk walk_guest_heap(const void* arena) {
    constexpr uint32_t instance_size = 160;
    constexpr uint32_t mask_at = 128;
    constexpr uint32_t capacity_at = 132;
    constexpr uint32_t allocated_at = 136;
    const auto* bytes = static_cast<const uint8_t*>(arena);
    auto u32 = [bytes](uint32_t at) {
        uint32_t v;
        std::memcpy(&v, bytes + at, 4);
        return v;
    };
    // Bin of a free fragment is floor(log2(size / 32)): 32 bytes go to bin 0, 96 to bin 1 (96 / 32
    // = 3, bit width 2), and 128 to bin 2.
    auto bin_of = [](uint32_t size) { return static_cast<uint32_t>(std::bit_width(size / 32)) - 1; };

    HeapWalk walk;
    walk.capacity = u32(capacity_at);
    // Computed in 64 bits so that a corrupt capacity word cannot wrap the bound.
    const uint64_t end = uint64_t{instance_size} + walk.capacity;
    std::set<uint32_t> free_set;
    uint32_t offset = instance_size;
    uint32_t previous = 0;
    bool previous_free = false;
    uint64_t total = 0;
    for (;;) {
        // Sixteen header bytes must fit before any field of the fragment is read.
        if (offset + uint64_t{16} > end) {
            walk.error = "fragment " + std::to_string(offset) + " outside the capacity";
            return walk;
        }
        uint32_t next = u32(offset), prev = u32(offset + 4), size = u32(offset + 8);
        bool used = bytes[offset + 12] != 0;
        // The first fragment must have a previous link of 0, and each later fragment must link
        // back to the offset of the one before it.
        if (prev != previous) {
            walk.error = "fragment " + std::to_string(offset) + " has a wrong previous link";
            return walk;
        }
        if (size < 32 || size % 32 != 0 || offset + uint64_t{size} > end) {
            walk.error = "fragment " + std::to_string(offset) + " has a bad size " + std::to_string(size);
            return walk;
        }
        if (used && !std::has_single_bit(size)) {
            walk.error = "used fragment " + std::to_string(offset) + " is not a power of two";
            return walk;
        }
        // Two free fragments next to each other count as an error, so the layout requires them to
        // be merged.
        if (!used && previous_free) {
            walk.error = "free fragments " + std::to_string(previous) + " and " + std::to_string(offset) +
                         " are neighbours";
            return walk;
        }
        walk.fragments++;
        total += size;
        if (used) {
            walk.used_bytes += size;
        } else {
            free_set.insert(offset);
            walk.largest_free = std::max(walk.largest_free, size);
        }
        previous_free = !used;
        // A next link of 0 ends the chain; no fragment can sit at offset 0, because the first one
        // starts at 160.
        if (next == 0) {
            break;
        }
        if (next != offset + size) {
            walk.error = "fragment " + std::to_string(offset) + " is not followed by its neighbour";
            return walk;
        }
        previous = offset;
        offset = next;
    }
    // The sizes must cover the capacity exactly: with a capacity of 1024, the fragments must fill
    // offsets 160 to 1184.
    if (total != walk.capacity) {
        walk.error = "fragment sizes add up to " + std::to_string(total);
        return walk;
    }
    // Offset 136 holds the allocator's running total, which must match the sum of the used
    // fragment sizes.
    if (walk.used_bytes != u32(allocated_at)) {
        walk.error = "used fragments hold " + std::to_string(walk.used_bytes) + " bytes, diagnostics say " +
                     std::to_string(u32(allocated_at));
        return walk;
    }

    std::set<uint32_t> seen;
    for (uint32_t bin = 0; bin < 32; bin++) {
        uint32_t head = u32(bin * 4);
        // A bin's mask bit is set exactly when that bin's head is non-zero.
        if (((u32(mask_at) >> bin) & 1u) != (head != 0 ? 1u : 0u)) {
            walk.error = "mask bit " + std::to_string(bin) + " disagrees with its bin";
            return walk;
        }
        uint32_t prev_free = 0;
        // The free-list forward link is at node + 16 and the back link at node + 20.
        for (uint32_t node = head; node != 0; node = u32(node + 16)) {
            // The seen set also stops a list that loops back on itself.
            if (!free_set.contains(node) || !seen.insert(node).second) {
                walk.error = "bin " + std::to_string(bin) + " holds " + std::to_string(node) +
                             ", which is not a free fragment or is listed twice";
                return walk;
            }
            if (bin_of(u32(node + 8)) != bin || u32(node + 20) != prev_free) {
                walk.error = "free fragment " + std::to_string(node) + " sits in the wrong bin or is badly linked";
                return walk;
            }
            prev_free = node;
        }
    }
    // Every free fragment found in the chain must sit in some bin.
    if (seen.size() != free_set.size()) {
        walk.error = "a free fragment is in no bin";
        return walk;
    }
    walk.free_fragments = static_cast<uint32_t>(free_set.size());
    return walk;
}

} // namespace krvl_test
