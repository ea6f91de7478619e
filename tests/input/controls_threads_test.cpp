// Snapshots from game threads while the input thread polls and the mapper
// state changes.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/service_state.hpp"

#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

using namespace krvl;

namespace {

// Fake clock that starts at 5 s; the main loop moves it forward 4 ms before each of its polls, so
// the 300 polls span 1.2 s of fake time.
std::atomic<std::int64_t> fake_ns{5'000'000'000};
std::chrono::steady_clock::time_point fake_now() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake_ns.load()));
}

TEST(ServiceThreads, SnapshotsWhileThePollerRuns) {
    SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    controls::state::set_clock(&fake_now);
    testing::internal::CaptureStdout();
    controls::initialize(std::filesystem::temp_directory_path() / "krvl-threads-no-dir");
    testing::internal::GetCapturedStdout();
    controls::set_game_window(reinterpret_cast<controls::WindowHandle>(0x10));

    std::atomic<bool> stop{false};
    std::atomic<int> snapshots{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                controls::poll(); // not the input thread: returns at once
                const auto s = controls::snapshot();
                EXPECT_EQ(s[1].present, 0);
                EXPECT_EQ(s[0].buttons, 0);
                snapshots.fetch_add(1);
            }
        });
    }
    // Every 50th pass (i = 0, 50, …, 250, six in all) reapplies the defaults inside a begin/end
    // editing pair, while readers keep taking snapshots.
    for (int i = 0; i < 300; ++i) {
        fake_ns += 4'000'000;
        controls::poll();
        if (i % 50 == 0) {
            controls::state::begin_editing();
            controls::state::apply_config(input::default_controls());
            controls::state::end_editing();
        }
    }
    // Readers may lag behind the poll loop, so wait for 100 snapshots before stopping them.
    while (snapshots.load() < 100) {
        std::this_thread::yield();
    }
    stop.store(true);
    // Readers are joined before shutdown so that none calls into the service after it ends.
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_FALSE(controls::state::release_gate());
    controls::shutdown();
    controls::state::set_clock(nullptr);
}

} // namespace
