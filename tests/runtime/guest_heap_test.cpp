// The half-fit guest heap: limits, size classes, a long randomised run checked
// after every operation by an independent walker, and the runtime's guest
// exports on a real guest address space, also on a heap that mod code has
// damaged (the bare allocator's damage rows: guest_heap_damage_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "guest_heap_walker.hpp"
#include "recomp/guest_heap.h"
#include "recomp/guest_memory.hpp"
#include "recomp/heap.hpp"
#include "recomp/overlays.hpp"

namespace {

using krvl_test::walk_guest_heap;

// A 16-aligned host arena.
struct Arena {
    explicit Arena(uint32_t bytes) : storage(new uint64_t[(bytes + 31) / 8 + 2]()), size(bytes) {
        auto address = reinterpret_cast<uintptr_t>(storage.get());
        base = reinterpret_cast<uint8_t*>((address + 15) & ~uintptr_t{15});
    }
    std::unique_ptr<uint64_t[]> storage;
    uint8_t* base;
    uint32_t size;
};

uint32_t bin_of(uint32_t size) { return static_cast<uint32_t>(std::bit_width(size / 32)) - 1; }

TEST(GuestHeapInit, RefusesBadArenasAndSizesTheCapacity) {
    Arena arena(4096);
    EXPECT_EQ(guest_heap_init(nullptr, 4096), nullptr);
    EXPECT_EQ(guest_heap_init(arena.base + 8, 1024), nullptr) << "unaligned base";
    EXPECT_EQ(guest_heap_init(arena.base, 191), nullptr);

    struct Case {
        uint32_t size;
        uint32_t capacity;
    };
    for (Case c : {Case{192, 32}, Case{223, 32}, Case{224, 64}, Case{4096, 3936}}) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(guest_heap_init(arena.base, c.size), arena.base);
        EXPECT_EQ(guest_heap_get_diagnostics(arena.base).capacity, c.capacity);
        EXPECT_TRUE(guest_heap_invariants_hold(arena.base));
        auto walk = walk_guest_heap(arena.base);
        EXPECT_EQ(walk.error, "");
        EXPECT_EQ(walk.fragments, 1u);
    }
}

TEST(GuestHeapInit, SmallestArenaServesOneBlockOfUpTo16Bytes) {
    Arena arena(192);
    void* heap = guest_heap_init(arena.base, 192);
    EXPECT_EQ(guest_heap_allocate(heap, 17), nullptr);
    void* block = guest_heap_allocate(heap, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(block), arena.base + 176);
    EXPECT_EQ(guest_heap_allocate(heap, 1), nullptr);
    guest_heap_free(heap, block);
    EXPECT_NE(guest_heap_allocate(heap, 1), nullptr);
    EXPECT_TRUE(guest_heap_invariants_hold(heap));
}

TEST(GuestHeapInit, CapacityIsLimitedTo2GiBOnALargerArena) {
    uint8_t* space = recomp::reserve_guest_memory(0x100000000ull, 0x100000000ull);
    ASSERT_NE(space, nullptr);
    void* heap = guest_heap_init(space, 0xFFFFFFFFu);
    EXPECT_EQ(guest_heap_get_diagnostics(heap).capacity, 0x80000000u);
    EXPECT_TRUE(guest_heap_invariants_hold(heap));
    // The whole capacity is one fragment in the top bin.
    void* block = guest_heap_allocate(heap, 0x80000000u - 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(guest_heap_get_diagnostics(heap).allocated, 0x80000000u);
    EXPECT_EQ(guest_heap_allocate(heap, 1), nullptr);
    guest_heap_free(heap, block);
    EXPECT_EQ(walk_guest_heap(heap).error, "");
    EXPECT_TRUE(recomp::release_guest_memory(space, 0x100000000ull));
}

TEST(GuestHeapAllocate, RoundsRequestsToPowerOfTwoFragments) {
    struct Case {
        uint32_t amount;
        uint32_t fragment;
    };
    const Case cases[] = {{1, 32},   {16, 32},   {17, 64},   {48, 64},     {49, 128},
                          {112, 128}, {113, 256}, {4080, 4096}, {4081, 8192}};
    Arena arena(1 << 16);
    for (Case c : cases) {
        SCOPED_TRACE(c.amount);
        void* heap = guest_heap_init(arena.base, arena.size);
        auto* block = static_cast<uint8_t*>(guest_heap_allocate(heap, c.amount));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        auto d = guest_heap_get_diagnostics(heap);
        EXPECT_EQ(d.allocated, c.fragment);
        EXPECT_EQ(d.peak_request_size, c.amount);
        // The next block starts right after this fragment.
        auto* next = static_cast<uint8_t*>(guest_heap_allocate(heap, 1));
        EXPECT_EQ(next - block, static_cast<ptrdiff_t>(c.fragment));
        EXPECT_TRUE(guest_heap_invariants_hold(heap));
        EXPECT_EQ(walk_guest_heap(heap).error, "");
    }
}

TEST(GuestHeapAllocate, ZeroAndOversizedRequests) {
    Arena arena(160 + 1024);
    void* heap = guest_heap_init(arena.base, arena.size);
    EXPECT_EQ(guest_heap_allocate(heap, 0), nullptr);
    auto d = guest_heap_get_diagnostics(heap);
    EXPECT_EQ(d.out_of_memory_count, 0u);
    EXPECT_EQ(d.peak_request_size, 0u);

    EXPECT_EQ(guest_heap_allocate(heap, 1024 - 15), nullptr);
    d = guest_heap_get_diagnostics(heap);
    EXPECT_EQ(d.out_of_memory_count, 1u);
    EXPECT_EQ(d.peak_request_size, 1024u - 15);
    EXPECT_EQ(d.allocated, 0u);
    EXPECT_TRUE(guest_heap_invariants_hold(heap));

    // capacity - 16 is the largest request that can succeed.
    ASSERT_NE(guest_heap_allocate(heap, 1024 - 16), nullptr);
    EXPECT_EQ(guest_heap_get_diagnostics(heap).allocated, 1024u);
    EXPECT_EQ(guest_heap_allocate(heap, 1), nullptr);
    EXPECT_EQ(guest_heap_get_diagnostics(heap).out_of_memory_count, 2u);
    EXPECT_TRUE(guest_heap_invariants_hold(heap));
}

TEST(GuestHeapFree, MergesWithFreeNeighboursOnBothSides) {
    Arena arena(160 + 4096);
    void* heap = guest_heap_init(arena.base, arena.size);
    void* a = guest_heap_allocate(heap, 100); // 128
    void* b = guest_heap_allocate(heap, 100);
    void* c = guest_heap_allocate(heap, 100);
    void* d = guest_heap_allocate(heap, 100);
    ASSERT_TRUE(a && b && c && d);
    guest_heap_free(heap, a); // neither neighbour free
    guest_heap_free(heap, c); // neither
    EXPECT_EQ(walk_guest_heap(heap).free_fragments, 3u);
    guest_heap_free(heap, b); // both: a+b+c
    auto walk = walk_guest_heap(heap);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.free_fragments, 2u);
    EXPECT_EQ(walk.largest_free, 4096u - 512);
    // A 384-byte merged fragment is not a power of two but serves 256.
    void* e = guest_heap_allocate(heap, 200);
    EXPECT_EQ(e, a);
    guest_heap_free(heap, d); // right neighbour free
    guest_heap_free(heap, e); // left and right
    walk = walk_guest_heap(heap);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.fragments, 1u);
    EXPECT_TRUE(guest_heap_invariants_hold(heap));
}

struct LiveBlock {
    uint8_t* data;
    uint32_t size;
    uint8_t tag;
};

void stamp(const LiveBlock& block) {
    std::memset(block.data, block.tag, std::min<uint32_t>(block.size, 8));
    std::memset(block.data + block.size - std::min<uint32_t>(block.size, 8), block.tag,
                std::min<uint32_t>(block.size, 8));
}

bool stamp_intact(const LiveBlock& block) {
    uint32_t n = std::min<uint32_t>(block.size, 8);
    for (uint32_t i = 0; i < n; i++) {
        if (block.data[i] != block.tag || block.data[block.size - n + i] != block.tag) {
            return false;
        }
    }
    return true;
}

uint32_t random_amount(std::mt19937& rng) {
    uint32_t kind = rng() % 100;
    if (kind < 60) return 1 + rng() % 128;
    if (kind < 90) return 1 + rng() % 4096;
    if (kind < 98) return 1 + rng() % 65536;
    if (kind < 99) return 0;
    return 1 + rng() % (1u << 20); // mostly too large for the arena
}

class GuestHeapRandom : public testing::TestWithParam<uint32_t> {};

TEST_P(GuestHeapRandom, HundredThousandOperationsKeepEveryRule) {
    constexpr uint32_t arena_bytes = 1u << 19;
    Arena arena(arena_bytes);
    void* heap = guest_heap_init(arena.base, arena_bytes);
    const uint32_t capacity = guest_heap_get_diagnostics(heap).capacity;
    std::mt19937 rng(GetParam());
    std::vector<LiveBlock> live;
    uint8_t next_tag = 1;

    for (int op = 0; op < 100000; op++) {
        bool allocate = live.empty() || rng() % 100 < 55;
        if (allocate) {
            uint32_t amount = random_amount(rng);
            auto* data = static_cast<uint8_t*>(guest_heap_allocate(heap, amount));
            if (data == nullptr) {
                // Only when no free fragment could hold the rounded request.
                if (amount != 0 && amount <= capacity - 16) {
                    ASSERT_LT(walk_guest_heap(heap).largest_free, std::bit_ceil(amount + 16)) << "op " << op;
                }
            } else {
                ASSERT_NE(amount, 0u);
                ASSERT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
                ASSERT_GE(data, arena.base + 176);
                ASSERT_LE(data + amount, arena.base + 160 + capacity);
                live.push_back({data, amount, next_tag});
                stamp(live.back());
                next_tag = static_cast<uint8_t>(next_tag % 255 + 1);
            }
        } else {
            size_t pick = rng() % live.size();
            ASSERT_TRUE(stamp_intact(live[pick])) << "block overwritten before op " << op;
            guest_heap_free(heap, live[pick].data);
            live[pick] = live.back();
            live.pop_back();
        }
        ASSERT_TRUE(guest_heap_invariants_hold(heap)) << "op " << op;
        auto walk = walk_guest_heap(heap);
        ASSERT_EQ(walk.error, "") << "op " << op;
        ASSERT_EQ(walk.fragments - walk.free_fragments, live.size()) << "op " << op;
    }

    std::shuffle(live.begin(), live.end(), rng);
    for (const LiveBlock& block : live) {
        ASSERT_TRUE(stamp_intact(block));
        guest_heap_free(heap, block.data);
        ASSERT_TRUE(guest_heap_invariants_hold(heap));
    }
    auto walk = walk_guest_heap(heap);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.fragments, 1u);
    EXPECT_EQ(walk.largest_free, capacity);
    uint32_t only_bin;
    std::memcpy(&only_bin, arena.base + 128, 4);
    EXPECT_EQ(only_bin, 1u << bin_of(capacity));
    EXPECT_EQ(guest_heap_get_diagnostics(heap).allocated, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GuestHeapRandom, testing::Values(1u, 42u, 2024u, 0xC0FFEEu));

// --- the runtime heap in a real guest address space --------------------------

class RuntimeHeap : public testing::Test {
protected:
    void SetUp() override {
        rdram = recomp::reserve_guest_memory();
        ASSERT_NE(rdram, nullptr);
        testing::internal::CaptureStdout();
        recomp::init_heap(rdram, 0x81000000u);
        init_line = testing::internal::GetCapturedStdout();
        heap = recomp::heap_instance(rdram);
    }
    void TearDown() override {
        if (rdram != nullptr) {
            EXPECT_TRUE(recomp::release_guest_memory(rdram));
        }
    }

    uint32_t guest_alloc(uint32_t size) {
        recomp_context ctx{};
        ctx.r4 = size;
        recomp_alloc(rdram, &ctx);
        EXPECT_EQ(ctx.r2, static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(ctx.r2)))) << "sign-extended";
        return static_cast<uint32_t>(ctx.r2);
    }
    std::string guest_free(uint32_t address) {
        recomp_context ctx{};
        ctx.r4 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(address)));
        testing::internal::CaptureStderr();
        recomp_free(rdram, &ctx);
        return testing::internal::GetCapturedStderr();
    }

    uint8_t* rdram = nullptr;
    void* heap = nullptr;
    std::string init_line;
};

TEST_F(RuntimeHeap, InitialisesAboveModsUpToTheEndOfUsableMemory) {
    EXPECT_EQ(init_line, "Initializing recomp heap at offset 0x01000000 with size 0x1F000000\n");
    EXPECT_EQ(heap, rdram + 0x01000000);
    EXPECT_EQ(guest_heap_get_diagnostics(heap).capacity, 0x1F000000u - 160);

    testing::internal::CaptureStdout();
    recomp::init_heap(rdram, 0x81000001u); // rounded up to 16
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initializing recomp heap at offset 0x01000010 with size 0x1EFFFFF0\n");
}

// Mods may take guest memory up to just short of its end; the heap then
// starts there and still ends at 0xA0000000, the end of the 512 MiB, and
// every block it gives out lies inside and can be written.
TEST_F(RuntimeHeap, StartedNearTheEndOfGuestMemoryItStillEndsThere) {
    constexpr uint32_t guest_memory_end = 0xA0000000u;
    struct Case {
        uint32_t start;
        const char* line;
        uint32_t blocks; // 16-byte requests it can serve
    };
    const Case cases[] = {
        {0x9FFFF000u, "Initializing recomp heap at offset 0x1FFFF000 with size 0x00001000\n", (0x1000 - 160) / 32},
        {0x9FFFFF00u, "Initializing recomp heap at offset 0x1FFFFF00 with size 0x00000100\n", 3},
        {0x9FFFFF31u, "Initializing recomp heap at offset 0x1FFFFF40 with size 0x000000C0\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testing::internal::CaptureStdout();
        recomp::init_heap(rdram, c.start);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        const uint32_t heap_start = (c.start + 15) & ~15u;
        void* instance = recomp::heap_instance(rdram);
        EXPECT_EQ(instance, rdram + (heap_start - 0x80000000u));
        EXPECT_EQ(walk_guest_heap(instance).error, "");

        std::vector<uint32_t> blocks;
        while (uint32_t a = guest_alloc(16)) {
            ASSERT_GE(a, heap_start + 160 + 16);
            ASSERT_LE(a + 16, guest_memory_end);
            MEM_W(0, static_cast<int32_t>(a + 12)) = 0x5A5A5A5A; // the block's last word
            blocks.push_back(a);
        }
        EXPECT_EQ(blocks.size(), c.blocks);
        EXPECT_EQ(blocks.empty() ? 0 : blocks.back() + 16, guest_memory_end) << "the last block ends the memory";
        EXPECT_EQ(guest_alloc(1), 0u);
        for (uint32_t a : blocks) ASSERT_EQ(guest_free(a), "");
        EXPECT_EQ(walk_guest_heap(instance).fragments, 1u);
    }
}

TEST_F(RuntimeHeap, GuestExportsHandOutGameAddressesInsideTheArena) {
    uint32_t a = guest_alloc(100);
    EXPECT_EQ(a, 0x81000000u + 160 + 16);
    uint32_t b = guest_alloc(1);
    EXPECT_EQ(b, a + 128);
    // Game code writes through the address it got.
    MEM_W(0, static_cast<int32_t>(b)) = 0x12345678;
    EXPECT_EQ(std::string(guest_free(a)), "");
    EXPECT_EQ(std::string(guest_free(b)), "");
    EXPECT_EQ(guest_free(0), "");
    EXPECT_EQ(walk_guest_heap(heap).fragments, 1u);

    // Both are registered as base exports for mods.
    recomp::register_heap_exports();
    EXPECT_EQ(recomp::overlays::get_base_export("recomp_alloc"), &recomp_alloc);
    EXPECT_EQ(recomp::overlays::get_base_export("recomp_free"), &recomp_free);
}

TEST_F(RuntimeHeap, ExhaustionGivesZeroNotAnAddressOutsideTheArena) {
    EXPECT_EQ(guest_alloc(0x1F000000u), 0u) << "larger than the arena";
    EXPECT_EQ(guest_alloc(0), 0u);
    // Fill the heap with ever smaller blocks until not even the smallest fits.
    std::vector<uint32_t> blocks;
    for (uint32_t size = 0x08000000; size >= 16; size /= 2) {
        while (uint32_t a = guest_alloc(size - 16)) {
            blocks.push_back(a);
        }
    }
    EXPECT_EQ(guest_alloc(1), 0u);
    EXPECT_GT(guest_heap_get_diagnostics(heap).out_of_memory_count, 0u);
    EXPECT_TRUE(guest_heap_invariants_hold(heap));
    for (uint32_t a : blocks) {
        ASSERT_EQ(guest_free(a), "");
    }
    EXPECT_EQ(walk_guest_heap(heap).fragments, 1u);
}

TEST_F(RuntimeHeap, FreeRefusesAddressesThatAreNotLiveBlocks) {
    uint32_t a = guest_alloc(100);
    uint32_t b = guest_alloc(100);
    uint32_t c = guest_alloc(100);
    uint32_t d = guest_alloc(100);
    // Between two used blocks, c's fragment keeps its size and links.
    ASSERT_EQ(guest_free(c), "");
    const uint32_t before = guest_heap_get_diagnostics(heap).allocated;

    struct Case {
        const char* what;
        uint32_t address;
    };
    const Case cases[] = {
        {"game RDRAM below the heap", 0x80000400u},
        {"the heap's own bookkeeping", 0x81000000u},
        {"the first header", 0x81000000u + 160},
        {"inside a block", a + 16},
        {"misaligned", b + 8},
        {"a block freed already", c},
        {"the free rest of the arena", d + 128},
        {"the end of the arena", 0xA0000000u},
        {"past guest memory", 0x00001000u},
        {"the last byte of the arena", 0x9FFFFFF0u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string message = guest_free(k.address);
        EXPECT_NE(message.find("is not a block of the guest heap"), std::string::npos) << message;
        EXPECT_EQ(guest_heap_get_diagnostics(heap).allocated, before);
        EXPECT_TRUE(guest_heap_invariants_hold(heap));
        EXPECT_EQ(walk_guest_heap(heap).error, "");
    }
    // The host-side free applies the same rule.
    testing::internal::CaptureStderr();
    recomp::free(rdram, rdram + 0x01000000 + 160 + 16 + 8);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a block"), std::string::npos);

    EXPECT_EQ(guest_free(a), "");
    EXPECT_EQ(guest_free(b), "");
    EXPECT_EQ(guest_free(d), "");
    EXPECT_EQ(walk_guest_heap(heap).fragments, 1u);
}

} // namespace

// A heap start so close to the end of guest memory (or past it) that not even
// the smallest arena fits leaves an empty heap: allocations give 0 and frees
// are refused, instead of using an arena that was never set up.
TEST_F(RuntimeHeap, AStartWithoutRoomForAnArenaLeavesTheHeapEmpty) {
    struct Row {
        uint32_t start;
        bool serves;
    };
    const Row rows[] = {
        {0xA0000000u - GUEST_HEAP_MIN_ARENA, true},      // the smallest arena
        {0xA0000000u - GUEST_HEAP_MIN_ARENA + 16, false}, // one alignment unit short
        {0x9FFFFFF0u, false},
        {0xA0000000u, false},                             // the end of guest memory
        {0xA0000400u, false},                             // past it
        {0xFFFFFFF8u, false},                             // rounding wraps
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.start);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        recomp::init_heap(rdram, row.start);
        testing::internal::GetCapturedStdout();
        // A refused start is reported, a served one is not.
        const bool reported =
            testing::internal::GetCapturedStderr().find("No room for the recomp heap") != std::string::npos;
        EXPECT_EQ(reported, !row.serves);
        const uint32_t block = guest_alloc(16);
        if (row.serves) {
            EXPECT_NE(block, 0u);
            EXPECT_EQ(guest_free(block), "");
        } else {
            EXPECT_EQ(block, 0u);
            EXPECT_EQ(recomp::heap_instance(rdram), nullptr);
            EXPECT_EQ(recomp::alloc(rdram, 16), nullptr);
            EXPECT_NE(guest_free(row.start).find("is not a block of the guest heap"), std::string::npos);
        }
    }
}

// --- a heap damaged by mod code -------------------------------------------------
// The arena sits in guest memory, where a mod can overwrite the allocator's
// bookkeeping. Damage ends the run through the runtime's fatal path with the
// game address of the damaged field, never with a signal or a write outside
// guest memory (past 512 MiB everything faults).

namespace {

using testing::AllOf;
using testing::ExitedWithCode;
using testing::HasSubstr;

constexpr uint32_t heap_start = 0x81000000u;      // the fixture's arena
constexpr uint32_t capacity_field = heap_start + 132;
constexpr uint32_t arena_size = 0x1F000000u;      // to the end of the 512 MiB
constexpr uint32_t bin_of_whole_arena = 23;       // bin of its one free fragment

class RuntimeHeapDeathTest : public RuntimeHeap {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        RuntimeHeap::SetUp();
    }
    // A fresh arena at the fixture's start.
    void reset_heap() {
        testing::internal::CaptureStdout();
        recomp::init_heap(rdram, heap_start);
        testing::internal::GetCapturedStdout();
    }
    // recomp_free without capturing standard error, which holds the report.
    void free_at(uint32_t address) {
        recomp_context ctx{};
        ctx.r4 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(address)));
        recomp_free(rdram, &ctx);
    }
    void store_word(uint32_t address, uint32_t value) { MEM_W(0, static_cast<int32_t>(address)) = value; }
};

std::string damage_report(uint32_t address, const char* field) {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "The recomp heap is damaged at game address 0x%08X (%s). A mod may have written past the end of a "
                  "block it allocated; the game cannot go on.\n",
                  address, field);
    return text;
}

std::string exit_line(const char* function) {
    return std::string("Exiting with exit status '1'. Function ") + function +
           ", at file tools/D64AdodevUduvade/duridorid/src/heap.cpp:";
}

TEST_F(RuntimeHeapDeathTest, AModWritingPastItsBlockEndsTheRunAtItsNextRequest) {
    const uint32_t block = guest_alloc(16);
    ASSERT_EQ(block, heap_start + 160 + 16);
    auto overrun_then_allocate = [&] {
        // 48 bytes past the block: the next fragment's header, free links
        // and more, as a mod's byte loop would write them.
        for (uint32_t i = 0; i < 48; i++) {
            MEM_B(0, static_cast<int32_t>(block + 16 + i)) = 'A';
        }
        guest_alloc(16);
    };
    EXPECT_EXIT(overrun_then_allocate(), ExitedWithCode(1),
                AllOf(HasSubstr(damage_report(block + 16 + 8, "a fragment size")),
                      HasSubstr(exit_line("guest_heap_allocate"))));
}

// Freeing a valid block merges it with its free right neighbour, whose free
// links and size a stray store changed after it was freed. A second freed
// block heads the neighbour's free list, so both of its links are followed.
TEST_F(RuntimeHeapDeathTest, ADamagedFreeNeighbourEndsTheFreeOfAValidBlock) {
    struct Row {
        const char* what;
        uint32_t offset_in_neighbour; // from the neighbour's block address
        uint32_t value;
        const char* field;
    };
    const Row rows[] = {
        {"next-free link far past the arena", 0, 0x7FFFFFE0u, "a next-free link"},
        {"previous-free link at the arena's end", 4, arena_size, "a previous-free link"},
        {"size reaching past the arena", static_cast<uint32_t>(-8), arena_size, "a fragment size"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reset_heap();
        const uint32_t a = guest_alloc(16);
        const uint32_t neighbour = guest_alloc(16);
        ASSERT_NE(guest_alloc(16), 0u); // keeps the neighbour from merging with the rest
        const uint32_t head = guest_alloc(16);
        ASSERT_NE(guest_alloc(16), 0u);
        ASSERT_EQ(guest_free(neighbour), "");
        ASSERT_EQ(guest_free(head), "");
        auto damage_then_free = [&] {
            store_word(neighbour + row.offset_in_neighbour, row.value);
            free_at(a);
        };
        EXPECT_EXIT(damage_then_free(), ExitedWithCode(1),
                    AllOf(HasSubstr(damage_report(neighbour + row.offset_in_neighbour, row.field)),
                          HasSubstr(exit_line("guest_heap_free"))));
    }
}

// The instance lies just above mod code, so a mod can overwrite the capacity
// that every bound follows from: the runtime holds it to the arena it set up.
TEST_F(RuntimeHeapDeathTest, ACorruptedCapacityEndsTheRunInsteadOfMovingTheBounds) {
    enum class Then { allocate, free_block };
    struct Row {
        const char* what;
        uint32_t capacity;
        uint32_t whole_arena_head; // new head of the whole arena's bin; 0 keeps it
        Then then;
    };
    const Row rows[] = {
        {"widened", 0x7FFFFFE0u, 0, Then::allocate},
        {"widened over a head at the real end", 0x7FFFFFE0u, arena_size, Then::allocate},
        {"one unit larger", arena_size - 160 + 32, 0, Then::allocate},
        {"one unit smaller", arena_size - 160 - 32, 0, Then::allocate},
        {"widened, then a block is freed", 0x7FFFFFE0u, 0, Then::free_block},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reset_heap();
        const uint32_t block = guest_alloc(16);
        auto damage_then = [&] {
            store_word(capacity_field, row.capacity);
            if (row.whole_arena_head != 0) {
                store_word(heap_start + 4 * bin_of_whole_arena, row.whole_arena_head);
            }
            if (row.then == Then::allocate) {
                guest_alloc(16);
            } else {
                free_at(block);
            }
        };
        EXPECT_EXIT(damage_then(), ExitedWithCode(1),
                    AllOf(HasSubstr(damage_report(capacity_field, "the capacity")),
                          HasSubstr(exit_line("guest_heap_verify_capacity"))));
    }
}

// A free whose block's own links are damaged stays a refusal, and the check
// reads nothing past the arena (which here ends where guest memory does).
TEST_F(RuntimeHeap, FreeOfABlockWithDamagedLinksIsRefusedWithoutReadingPastTheArena) {
    constexpr uint32_t start = 0xA0000000u - 256; // three fragments of 32 bytes
    constexpr uint32_t last_header = 0xA0000000u - 32;
    struct Row {
        const char* what;
        uint32_t field;
        uint32_t value;
    };
    const Row rows[] = {
        {"next link at the arena's end", last_header, 256},
        {"next link past the arena's end", last_header, 256 + 32},
        {"previous link off the fragment grid", last_header + 4, 192 + 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::internal::CaptureStdout();
        recomp::init_heap(rdram, start);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(guest_alloc(16), 0u);
        ASSERT_NE(guest_alloc(16), 0u);
        const uint32_t last = guest_alloc(16);
        ASSERT_EQ(last, last_header + 16);
        MEM_W(0, static_cast<int32_t>(row.field)) = static_cast<int32_t>(row.value);
        EXPECT_NE(guest_free(last).find("is not a block of the guest heap"), std::string::npos);
    }
}

} // namespace
