// The worker pool on real threads: every task index runs exactly once per
// run, on a lane the pool owns, run after run.
#include <gtest/gtest.h>

#include <graphics/command_executor.hpp>
#include <graphics/worker_pool.hpp>

#include "hd/worker_priority.hpp"

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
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

namespace {
// Waits (with a generous deadline) until done() holds.
bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

// A started run goes on without the caller: start() returns while its tasks
// are still blocked, the lanes end them by themselves, and finish() leaves
// every index run once.
TEST(WorkerPool, StartedRunGoesOnWithoutTheCaller) {
    for (const unsigned lanes : {2u, 5u}) {
        krvl::WorkerPool pool(lanes);
        for (const std::uint32_t count : {1u, lanes - 1, lanes, 1000u}) {
            auto runs = std::make_unique<std::atomic<int>[]>(count + 1);
            std::atomic<bool> release{false};
            std::atomic<unsigned> on_caller_lane{0};
            pool.start(count, [&](std::uint32_t index, unsigned lane) {
                while (!release.load()) std::this_thread::yield();
                if (lane == 0) on_caller_lane.fetch_add(1);
                runs[index].fetch_add(1);
            });
            // The tasks wait for this thread: start() did not run them here.
            EXPECT_FALSE(pool.settled()) << lanes << " " << count;
            release.store(true);
            ASSERT_TRUE(wait_until([&] { return pool.settled(); })) << lanes << " " << count;
            EXPECT_EQ(on_caller_lane.load(), 0u);
            pool.finish();
            for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << lanes << " " << count;
            EXPECT_EQ(runs[count].load(), 0);
        }
    }
}

// Whatever is left of a started run is finished before anything else runs:
// by finish() on the caller's lane, by the next run or start, or by the
// pool's end. A pool of one lane runs a started run at once.
TEST(WorkerPool, StartedRunEndsBeforeTheNextOne) {
    enum class Next { finish, run, start, destroy };
    for (const unsigned lanes : {1u, 2u, 5u})
        for (const Next next : {Next::finish, Next::run, Next::start, Next::destroy}) {
            constexpr std::uint32_t count = 500;
            std::atomic<std::uint32_t> ended{0};
            std::atomic<unsigned> early{0};
            {
                krvl::WorkerPool pool(lanes);
                pool.start(count, [&](std::uint32_t, unsigned) {
                    std::this_thread::yield();
                    ended.fetch_add(1);
                });
                if (lanes == 1) {
                    EXPECT_TRUE(pool.settled());
                }
                auto after = [&](std::uint32_t, unsigned) {
                    if (ended.load() != count) early.fetch_add(1);
                };
                switch (next) {
                case Next::finish: pool.finish(); break;
                case Next::run: pool.run(100, after); break;
                case Next::start: pool.start(100, after), pool.finish(); break;
                case Next::destroy: break;
                }
                if (next != Next::destroy) {
                    EXPECT_TRUE(pool.settled());
                }
            }
            EXPECT_EQ(ended.load(), count) << lanes << " " << int(next);
            EXPECT_EQ(early.load(), 0u) << lanes << " " << int(next);
        }
}

// The HD worker lowers its own priority, then makes its replay machinery;
// every lane of that machinery runs at the worker's priority. Windows
// starts each thread at normal priority whatever its starter's, so without
// the pool passing it on the lanes would compete with the game's threads.
TEST(WorkerPool, LanesRunAtTheirMakersPriority) {
    constexpr unsigned lanes = 4;
    const int normal = krvl::current_thread_priority();
    int worker = INT_MIN;
    std::vector<int> seen(lanes, INT_MIN);
    std::thread hd_worker([&] {
        krvl::lower_current_thread_priority();
        worker = krvl::current_thread_priority();
        krvl::gpu::CommandExecutor executor(lanes);
        std::atomic<unsigned> arrived{0};
        // One task per lane: each holds its lane until every lane has one.
        executor.pool().run(lanes, [&](std::uint32_t, unsigned lane) {
            seen[lane] = krvl::current_thread_priority();
            arrived.fetch_add(1);
            wait_until([&] { return arrived.load() == lanes; });
        });
    });
    hd_worker.join();
    ASSERT_NE(worker, normal) << "the worker did not lower itself";
    for (unsigned lane = 0; lane < lanes; ++lane) EXPECT_EQ(seen[lane], worker) << "lane " << lane;
}
