// The worker pool on real threads: every task index runs exactly once per
// run, on a lane the pool owns, run after run.
#include <gtest/gtest.h>

#include <graphics/worker_pool.hpp>

#include <atomic>
#include <memory>
#include <vector>

TEST(WorkerPool, EveryIndexRunsOnceOnAValidLane) {
    for (const unsigned lanes : {1u, 2u, 5u}) {
        krvl::WorkerPool pool(lanes);
        ASSERT_EQ(pool.lanes(), lanes);
        // None, one, fewer than the lanes, exactly the lanes, many.
        for (const std::uint32_t count : {0u, 1u, lanes - 1, lanes, 1000u}) {
            for (int repeat = 0; repeat < 20; ++repeat) {
                auto runs = std::make_unique<std::atomic<int>[]>(count + 1);
                std::atomic<unsigned> bad_lane{0};
                pool.run(count, [&](std::uint32_t index, unsigned lane) {
                    runs[index].fetch_add(1);
                    if (lane >= lanes) bad_lane.fetch_add(1);
                });
                for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << lanes << " " << count;
                EXPECT_EQ(runs[count].load(), 0);
                EXPECT_EQ(bad_lane.load(), 0u);
            }
        }
    }
}

TEST(WorkerPool, MachineSizedPoolUsesItsLanes) {
    krvl::WorkerPool pool;
    EXPECT_EQ(pool.lanes(), krvl::WorkerPool::machine_lanes());
    // Each lane owns its slot: tasks of one lane never overlap.
    std::vector<int> per_lane(pool.lanes(), 0);
    pool.run(10000, [&](std::uint32_t, unsigned lane) { ++per_lane[lane]; });
    int total = 0;
    for (int n : per_lane) total += n;
    EXPECT_EQ(total, 10000);
}
