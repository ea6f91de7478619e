// The renderer's statistics are read by other threads (the host report) while
// the Gfx thread renders: they must be race-free (checked under TSan) and read
// as consistent, growing values.
#include <gtest/gtest.h>

#include <graphics/f3dex2.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "race_frame.hpp"

TEST(RendererStatistics, ReadWhileRenderingOnAnotherThread) {
    auto ram = std::make_unique<gfxtest::Rdram>();
    const gfxbench::RaceFrame rf = gfxbench::build_race_frame(*ram, {320, 240, true});
    auto gi = std::make_unique<F3DEX2Interpreter>(ram->data());
    gi->log_enabled = false;

    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};
    std::uint64_t reads = 0;
    bool monotonic = true;
    std::thread reader([&] {
        std::uint64_t last_tris = 0, last_pixels = 0, last_ops = 0;
        while (!done.load(std::memory_order_acquire)) {
            const std::uint64_t tris = gi->triangle_count;
            const std::uint64_t pixels = gi->written_pixels;
            const std::uint64_t ops = gi->op_counts[0x06];
            std::uint64_t by_cycle = 0;
            for (const auto& c : gi->triangles_by_cycle) by_cycle += c;
            (void)by_cycle;
            monotonic = monotonic && tris >= last_tris && pixels >= last_pixels && ops >= last_ops;
            last_tris = tris, last_pixels = pixels, last_ops = ops;
            ++reads;
            reading.store(true, std::memory_order_release);
        }
    });
    // Render only once the reader runs, so the reads overlap the rendering
    // even on a loaded machine.
    while (!reading.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    constexpr int frames = 4;
    for (int i = 0; i < frames; ++i) gi->process_display_list(rf.list, 0, 0);
    done.store(true, std::memory_order_release);
    reader.join();

    EXPECT_TRUE(monotonic);
    EXPECT_GT(reads, 0u);
    // A copy carries the counters with it.
    const F3DEX2Interpreter copy = *gi;
    EXPECT_EQ(copy.triangle_count, gi->triangle_count);
    EXPECT_EQ(copy.triangle_count % frames, 0u);
    EXPECT_EQ(copy.written_pixels, gi->written_pixels);
}
