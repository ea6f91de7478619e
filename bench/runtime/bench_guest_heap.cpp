// Guest heap against the host allocator on one sequence of allocate/free
// pairs of random sizes: a working set of slots, each step frees the block in
// a random slot or allocates one of a random size into it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "recomp/guest_heap.h"

namespace {

// Each step toggles one slot, so at most 512 blocks are live at once.
constexpr size_t slot_count = 512;
constexpr size_t step_count = 1 << 16;
// The largest request is 2048 + 30719 = 32767 bytes, so 512 live blocks need at most about 16 MiB
// of this 64 MiB arena.
constexpr uint32_t arena_bytes = 64u << 20;

struct Step {
    uint32_t slot;
    uint32_t size;
};

// The sequence is built once, from a fixed seed, so both benchmarks replay exactly the same steps.
const std::vector<Step>& sequence() {
    static const std::vector<Step> steps = [] {
        std::mt19937 rng(12345);
        std::vector<Step> out;
        out.reserve(step_count);
        for (size_t i = 0; i < step_count; i++) {
            uint32_t kind = rng() % 100;
            // 70% of sizes fall in 8..127, 25% in 128..2047 and 5% in 2048..32767.
            uint32_t size = kind < 70 ? 8 + rng() % 120 : kind < 95 ? 128 + rng() % 1920 : 2048 + rng() % 30720;
            out.push_back({static_cast<uint32_t>(rng() % slot_count), size});
        }
        return out;
    }();
    return steps;
}

template <class Allocate, class Release>
void run_sequence(benchmark::State& state, Allocate allocate, Release release) {
    const auto& steps = sequence();
    // Slots persist across iterations, so a pass starts from the previous pass's occupancy and may
    // free blocks that pass allocated.
    std::vector<void*> slots(slot_count, nullptr);
    size_t operations = 0;
    for (auto _ : state) {
        for (const Step& step : steps) {
            void*& slot = slots[step.slot];
            // An occupied slot is freed and the step's size is ignored; only an empty slot
            // allocates.
            if (slot != nullptr) {
                release(slot);
                slot = nullptr;
            } else {
                slot = allocate(step.size);
                benchmark::DoNotOptimize(slot);
            }
        }
        // A free and an allocation each count as one operation.
        operations += steps.size();
    }
    for (void*& slot : slots) {
        if (slot != nullptr) {
            release(slot);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(operations));
}

void BM_GuestHeap(benchmark::State& state) {
    // The 16 spare bytes keep a full arena behind the rounded base: storage at ...08 gives a base
    // at ...10, using 8 of them.
    auto storage = std::make_unique<uint8_t[]>(arena_bytes + 16);
    auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.get()) + 15) & ~uintptr_t{15});
    void* heap = guest_heap_init(base, arena_bytes);
    run_sequence(
        state, [heap](uint32_t size) { return guest_heap_allocate(heap, size); },
        [heap](void* block) { guest_heap_free(heap, block); });
}

void BM_HostMalloc(benchmark::State& state) {
    run_sequence(
        state, [](uint32_t size) { return std::malloc(size); }, [](void* block) { std::free(block); });
}

BENCHMARK(BM_GuestHeap);
BENCHMARK(BM_HostMalloc);

} // namespace

BENCHMARK_MAIN();
