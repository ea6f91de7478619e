// The guest heap with damaged bookkeeping: code that writes past its block
// overwrites the next fragment's header and free links, or a stray store
// leaves a link or size pointing elsewhere. Whatever the allocator would
// follow next must end the run with a report naming the damaged field, never
// lead to an access outside the arena.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest_heap_walker.hpp"
#include "recomp/guest_heap.h"
#include "recomp/guest_memory.hpp"

namespace {

using testing::AllOf;
using testing::ExitedWithCode;
using testing::HasSubstr;

// The arena ends where readable memory ends, and a 4 GiB reservation with no
// access lies behind it: an unchecked access anywhere past the arena's end at
// a 32-bit offset from its start faults, so a missing check shows as a signal
// (under ASan as a report) rather than as a quiet write into host memory.
constexpr uint64_t mapped_bytes = 1u << 20;
constexpr uint64_t reserved_bytes = mapped_bytes + 0x100000000ull;
constexpr uint32_t capacity = 1024;
constexpr uint32_t arena_bytes = GUEST_HEAP_INSTANCE_SIZE + capacity;
constexpr uint32_t arena_end = arena_bytes; // offset of the first byte past the fragments
constexpr uint32_t header_short_of_end = arena_end - GUEST_HEAP_HEADER_SIZE;
constexpr uint32_t far_past_end = 0x7FFFFFE0u; // on the fragment grid

// Field offsets of the arena's layout.
constexpr uint32_t bin0_head = 0, bin1_head = 4;
constexpr uint32_t capacity_at = 132;
constexpr uint32_t next_at = 0, prev_at = 4, size_at = 8, used_at = 12, next_free_at = 16, prev_free_at = 20;

// Five blocks of 16 bytes (fragments a to e, 32 bytes each) and the free rest;
// b and d are freed, so bin 0 lists d then b, and c lies between them.
constexpr uint32_t frag_a = 160, frag_b = 192, frag_c = 224, frag_d = 256, frag_e = 288, frag_rest = 320;

class GuestHeapDamageDeathTest : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        space = recomp::reserve_guest_memory(reserved_bytes, mapped_bytes);
        ASSERT_NE(space, nullptr);
        base = space + mapped_bytes - arena_bytes;
        guest_heap_set_damage_handler(nullptr);
    }
    void TearDown() override {
        if (space != nullptr) {
            EXPECT_TRUE(recomp::release_guest_memory(space, reserved_bytes));
        }
    }

    void* fresh_heap() {
        heap = guest_heap_init(base, arena_bytes);
        return heap;
    }
    // The layout described above, checked by the walker.
    void build_layout() {
        fresh_heap();
        for (uint32_t fragment : {frag_a, frag_b, frag_c, frag_d, frag_e}) {
            ASSERT_EQ(guest_heap_allocate(heap, 16), block(fragment));
        }
        guest_heap_free(heap, block(frag_b));
        guest_heap_free(heap, block(frag_d));
        ASSERT_EQ(krvl_test::walk_guest_heap(heap).error, "");
        ASSERT_EQ(word(bin0_head), frag_d);
        ASSERT_EQ(word(frag_d + next_free_at), frag_b);
    }

    uint8_t* block(uint32_t fragment) const { return base + fragment + GUEST_HEAP_HEADER_SIZE; }
    uint32_t word(uint32_t offset) const {
        uint32_t value;
        std::memcpy(&value, base + offset, 4);
        return value;
    }
    void put(uint32_t offset, uint32_t value) { std::memcpy(base + offset, &value, 4); }

    static std::string report(uint32_t offset, const char* field) {
        char text[96];
        std::snprintf(text, sizeof(text), "is damaged at arena offset 0x%08X (%s).", offset, field);
        return text;
    }

    uint8_t* space = nullptr;
    uint8_t* base = nullptr;
    void* heap = nullptr;
};

// What the allocator is asked to do once the damage is in place.
enum class Then { allocate_16, allocate_split, free_a, free_c, free_e };

struct DamageRow {
    const char* what;
    uint32_t field;
    uint32_t value;
    Then then;
    uint32_t reported_at;
    const char* reported_field;
};

TEST_F(GuestHeapDamageDeathTest, LinksAndSizesLeadingOutOfTheArenaEndTheRun) {
    const DamageRow rows[] = {
        // The head of bin 0 (d) is taken by a 16-byte request.
        {"bin head at the arena end", bin0_head, arena_end, Then::allocate_16, bin0_head, "a free-list head"},
        {"bin head a header short of the end", bin0_head, header_short_of_end, Then::allocate_16, bin0_head,
         "a free-list head"},
        {"bin head far past the arena", bin0_head, far_past_end, Then::allocate_16, bin0_head, "a free-list head"},
        {"bin head inside the instance", bin0_head, 64, Then::allocate_16, bin0_head, "a free-list head"},
        {"bin head in the middle of a fragment", bin0_head, frag_d + 8, Then::allocate_16, bin0_head,
         "a free-list head"},
        // Freeing a merges it with b into 64 bytes, pushed on bin 1, empty.
        {"empty bin's head at the arena end", bin1_head, arena_end, Then::free_a, bin1_head, "a free-list head"},
        {"next free at the arena end", frag_d + next_free_at, arena_end, Then::allocate_16, frag_d + next_free_at,
         "a next-free link"},
        {"next free a header short of the end", frag_d + next_free_at, header_short_of_end, Then::allocate_16,
         frag_d + next_free_at, "a next-free link"},
        // b sits behind d in bin 0: freeing c merges both and unlinks b from
        // the middle of its list.
        {"previous free at the arena end", frag_b + prev_free_at, arena_end, Then::free_c, frag_b + prev_free_at,
         "a previous-free link"},
        {"previous free far past the arena", frag_b + prev_free_at, far_past_end, Then::free_c,
         frag_b + prev_free_at, "a previous-free link"},
        // The free rest (the last fragment) is split by a 100-byte request.
        {"next at the arena end", frag_rest + next_at, arena_end, Then::allocate_split, frag_rest + next_at,
         "a next link"},
        {"next far past the arena", frag_rest + next_at, far_past_end, Then::allocate_split, frag_rest + next_at,
         "a next link"},
        {"size one unit past the end", frag_rest + size_at, arena_end - frag_rest + 32, Then::allocate_split,
         frag_rest + size_at, "a fragment size"},
        {"size far past the end", frag_rest + size_at, 0x2000, Then::allocate_split, frag_rest + size_at,
         "a fragment size"},
        {"size below the request", frag_rest + size_at, 64, Then::allocate_split, frag_rest + size_at,
         "a fragment size"},
        // e's left neighbour d is free.
        {"previous at the arena end", frag_e + prev_at, arena_end, Then::free_e, frag_e + prev_at,
         "a previous link"},
        {"previous a header short of the end", frag_e + prev_at, header_short_of_end, Then::free_e,
         frag_e + prev_at, "a previous link"},
        // Freeing c reads its own header, then merges its free neighbours b
        // (left) and d (right).
        {"next of the block being freed at the arena end", frag_c + next_at, arena_end, Then::free_c, frag_c + next_at,
         "a next link"},
        {"size of the block being freed", frag_c + size_at, 0x2000, Then::free_c, frag_c + size_at,
         "a fragment size"},
        {"size of the left neighbour short of the block", frag_b + size_at, 64, Then::free_c, frag_c + prev_at,
         "a previous link"},
        {"used flag of the left neighbour", frag_b + used_at, 0x41, Then::free_c, frag_b + used_at, "a used flag"},
        {"size of the right neighbour past the end", frag_d + size_at, 0x41414140, Then::free_c, frag_d + size_at,
         "a fragment size"},
        {"zero size of the right neighbour", frag_d + size_at, 0, Then::free_c, frag_d + size_at, "a fragment size"},
        {"used flag of the right neighbour", frag_d + used_at, 0x41, Then::free_c, frag_d + used_at, "a used flag"},
    };
    for (const DamageRow& row : rows) {
        SCOPED_TRACE(row.what);
        build_layout();
        auto damage_then = [&] {
            put(row.field, row.value);
            switch (row.then) {
            case Then::allocate_16:
                guest_heap_allocate(heap, 16);
                break;
            case Then::allocate_split:
                // When the first request leaves a rest that reaches past the
                // end, the second cuts a fragment there.
                guest_heap_allocate(heap, 100);
                guest_heap_allocate(heap, 1000);
                break;
            case Then::free_a:
                guest_heap_free(heap, block(frag_a));
                break;
            case Then::free_c:
                guest_heap_free(heap, block(frag_c));
                break;
            case Then::free_e:
                guest_heap_free(heap, block(frag_e));
                break;
            }
        };
        EXPECT_EXIT(damage_then(), ExitedWithCode(1), HasSubstr(report(row.reported_at, row.reported_field)));
    }
}

// guest_heap_free cannot tell a live block from any other pointer into the
// arena, but the header it reads must lie inside.
TEST_F(GuestHeapDamageDeathTest, FreeingAPointerWhoseHeaderIsNotInTheArenaEndsTheRun) {
    struct Row {
        const char* what;
        ptrdiff_t header_offset; // from the arena's start
        uint32_t reported_at;
    };
    const Row rows[] = {
        {"at the arena's end", arena_end, arena_end},
        {"a header short of the end", header_short_of_end, header_short_of_end},
        {"before the arena", -64, static_cast<uint32_t>(-64)},
        {"inside the instance", 64, 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        build_layout();
        uint8_t* block = base + row.header_offset + GUEST_HEAP_HEADER_SIZE;
        EXPECT_EXIT(guest_heap_free(heap, block), ExitedWithCode(1),
                    HasSubstr(report(row.reported_at, "the header of the block being freed")));
    }
}

// A block of 16 bytes overrun by 48 (over the whole header and the free links
// of the fragment behind it), the way faulty code copies too much.
TEST_F(GuestHeapDamageDeathTest, AnOverrunPastABlockEndsTheNextRequest) {
    fresh_heap();
    auto* first = static_cast<uint8_t*>(guest_heap_allocate(heap, 16));
    ASSERT_EQ(first, block(frag_a));
    auto overrun_then_allocate = [&] {
        std::memset(first + 16, 'A', 48);
        guest_heap_allocate(heap, 16);
    };
    EXPECT_EXIT(overrun_then_allocate(), ExitedWithCode(1),
                AllOf(HasSubstr("The guest heap at host address "),
                      HasSubstr(report(frag_b + size_at, "a fragment size") +
                                " Code may have written past the end of a block it allocated; the program cannot go "
                                "on.\n"),
                      HasSubstr("Exiting with exit status '1'. Function guest_heap_allocate, at file "
                                "tools/D64AdodevUduvade/duridorid/src/guest_heap_damage.cpp:")));
}

// The same overrun over a free fragment, found when its right neighbour is
// freed and would merge with it.
TEST_F(GuestHeapDamageDeathTest, AnOverrunOverAFreeNeighbourEndsTheFree) {
    build_layout();
    auto overrun_then_free = [&] {
        std::memset(block(frag_a) + 16, 'A', 32); // all of b, up to c
        guest_heap_free(heap, block(frag_c));
    };
    EXPECT_EXIT(overrun_then_free(), ExitedWithCode(1),
                AllOf(HasSubstr(report(frag_b + used_at, "a used flag")),
                      HasSubstr("Function guest_heap_free, at file")));
}

// The handler that an arena's owner installs receives the damage; should it
// return, the default report still ends the run.
TEST_F(GuestHeapDamageDeathTest, AnInstalledHandlerIsToldAndCannotLetTheRunGoOn) {
    build_layout();
    auto damage_with_handler = [&] {
        guest_heap_set_damage_handler([](const guest_heap_damage* damage) {
            std::fprintf(stderr, "handler: offset %u, %s, %s\n", damage->offset, damage->field, damage->operation);
        });
        put(frag_d + next_free_at, arena_end);
        guest_heap_allocate(heap, 16);
    };
    EXPECT_EXIT(damage_with_handler(), ExitedWithCode(1),
                AllOf(HasSubstr("handler: offset 272, a next-free link, guest_heap_allocate\n"),
                      HasSubstr(report(frag_d + next_free_at, "a next-free link"))));
}

// A bare arena's owner checks the capacity against the arena it set up.
TEST_F(GuestHeapDamageDeathTest, VerifyCapacityAcceptsOnlyTheCapacityOfTheArena) {
    build_layout();
    guest_heap_verify_capacity(heap, arena_bytes); // returns: undamaged
    guest_heap_verify_capacity(heap, arena_bytes + 31);
    EXPECT_EXIT(guest_heap_verify_capacity(heap, arena_bytes + 32), ExitedWithCode(1),
                HasSubstr(report(capacity_at, "the capacity")));
    EXPECT_EXIT(
        {
            put(capacity_at, capacity + 32);
            guest_heap_verify_capacity(heap, arena_bytes);
        },
        ExitedWithCode(1), HasSubstr(report(capacity_at, "the capacity")));
}

} // namespace
