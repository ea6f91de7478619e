// The HD replay worker on real threads: publication of the replayed frame,
// the newest snapshot winning, a height change during a replay, shutdown with
// and without a worker.
#include <gtest/gtest.h>

#include <graphics/cpu_raster_device.hpp>
#include <graphics/f3dex2.hpp>
#include <graphics/gpu_raster.hpp>
#include <graphics/hd_renderer.hpp>
#include <zaziridured/renderer.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "hd_scenes.hpp"
#include "race_frame.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto deadline = 60s;

// Waits (with a generous deadline) until the condition holds.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds the worker at the start of its replays until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool closed = true;
    int arrivals = 0;

    void pass() {
        std::unique_lock lock(m);
        ++arrivals;
        cv.notify_all();
        cv.wait(lock, [&] { return !closed; });
    }
    bool wait_arrivals(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, deadline, [&] { return arrivals >= n; });
    }
    void open() {
        std::lock_guard lock(m);
        closed = false;
        cv.notify_all();
    }
};

// The race frame in a live RDRAM block; the scene key is a byte the test sets.
struct Game {
    static constexpr std::uint32_t key_byte = 0x7F0000;
    std::unique_ptr<gfxtest::Rdram> ram = std::make_unique<gfxtest::Rdram>();
    gfxbench::RaceFrame frame = gfxbench::build_race_frame(*ram, {320, 240, true});
    std::unique_ptr<F3DEX2Interpreter> gi = std::make_unique<F3DEX2Interpreter>(ram->data());
    zaziridured::renderer::OSTask task{};
    std::uint32_t vi_origin = gfxbench::RaceFrame::CIMG;

    Game() {
        gi->log_enabled = false;
        task.words[0] = zaziridured::renderer::task_type_graphics;
        task.words[12] = frame.list;
    }
    void set_key(std::uint8_t key) { ram->bytes[key_byte] = key; }
    krvl::HdHooks hooks(Gate* gate = nullptr) {
        krvl::HdHooks h;
        h.scene_key = [](const std::uint8_t* rdram) { return std::uint32_t(rdram[key_byte]); };
        h.scanout = [this](krvl::HdScanout& s) {
            s.origin_register = 0xA0000000u | vi_origin;
            s.width = 320, s.height = 240;
            return true;
        };
        h.render_height = [] { return 720u; };
        if (gate) h.before_replay = [gate](std::uint64_t) { gate->pass(); };
        return h;
    }
    // The software HD replay of the same frame, as the scan-out shows it.
    std::vector<std::uint16_t> software_frame(std::uint32_t height, std::uint32_t& w, std::uint32_t& h) const {
        auto copy = std::make_unique<gfxtest::Rdram>(*ram);
        auto replay = std::make_unique<F3DEX2Interpreter>(copy->data());
        replay->log_enabled = false;
        replay->surfaces.target_height = height;
        replay->process_display_list(frame.list, 0, 0);
        std::vector<std::uint16_t> pixels;
        EXPECT_TRUE(replay->surfaces.copy_scanout(gfxbench::RaceFrame::CIMG, 320, 240, pixels, w, h));
        return pixels;
    }
};

// Standard error without the GPU device's own line (where Direct3D 11 exists
// but cannot be used, the worker's first job reports the software fallback).
std::string without_device_fallback(std::string err) {
    const std::string prefix = "[HD GPU] ", suffix = "; using software HD fallback.\n";
    for (std::size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at)) {
        const std::size_t end = err.find(suffix, at);
        if (end == std::string::npos || err.find('\n', at) != end + suffix.size() - 1) {
            at += prefix.size();
            continue;
        }
        err.erase(at, end + suffix.size() - at);
    }
    return err;
}

} // namespace

TEST(HdRenderer, PublishesTheReplayedFrameForItsSceneAndHeight) {
    struct Case {
        std::uint32_t height;
        bool command_replay;
        std::uint32_t vi_offset;  // an odd VI origin is the game's to choose
    };
    for (const Case c : {Case{720, true, 0}, Case{1080, true, 1}, Case{2160, true, 0}, Case{1080, false, 0}}) {
        Game game;
        game.set_key(5);
        game.vi_origin += c.vi_offset;
        krvl::AsyncHDRenderer hd;
        hd.set_hooks(game.hooks());
        hd.set_command_replay(c.command_replay);
        hd.submit(*game.gi, &game.task, c.height);
        ASSERT_TRUE(eventually([&] { return hd.completed.load() == 1; })) << c.height;
        std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
        std::vector<std::uint16_t> pixels;
        ASSERT_TRUE(hd.copy_resident(5, c.height, pixels, w, h)) << c.height;
        const std::vector<std::uint16_t> expected = game.software_frame(c.height, ew, eh);
        EXPECT_EQ(w, ew);
        EXPECT_EQ(h, c.height);
        EXPECT_TRUE(pixels == expected) << c.height;
        EXPECT_EQ(hd.command_frames.load(), c.command_replay ? 1u : 0u);
        // Another scene or another height shows the native frame.
        EXPECT_FALSE(hd.copy_resident(6, c.height, pixels, w, h));
        EXPECT_FALSE(hd.copy_resident(5, c.height == 720 ? 1080 : 720, pixels, w, h));
        EXPECT_FALSE(hd.copy_resident(5, 0, pixels, w, h));
        hd.shutdown();
        EXPECT_TRUE(hd.worker_exited.load());
        EXPECT_EQ(hd.replay_count.load(), 1u);
        EXPECT_EQ(hd.gpu_frames.load(), 0u);
    }
}

TEST(HdRenderer, NewestSnapshotWins) {
    Game game;
    Gate gate;
    krvl::AsyncHDRenderer hd;
    hd.set_hooks(game.hooks(&gate));
    game.set_key(1);
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(gate.wait_arrivals(1));  // the worker holds snapshot 1
    game.set_key(2);
    hd.submit(*game.gi, &game.task, 720);
    game.set_key(3);
    hd.submit(*game.gi, &game.task, 720);  // replaces snapshot 2 before it is taken
    EXPECT_EQ(hd.replaced.load(), 1u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return hd.replay_count.load() == 2; }));
    hd.shutdown();
    EXPECT_EQ(hd.completed.load(), 2u);
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0;
    EXPECT_TRUE(hd.copy_resident(3, 720, pixels, w, h));
    EXPECT_FALSE(hd.copy_resident(2, 720, pixels, w, h));
}

TEST(HdRenderer, HeightChangeDuringAReplayDropsThatFrame) {
    // To another height, whose snapshot then replays; and to 0, which queues nothing.
    for (const std::uint32_t next : {1080u, 0u}) {
        Game game;
        game.set_key(4);
        Gate gate;
        krvl::AsyncHDRenderer hd;
        hd.set_hooks(game.hooks(&gate));
        hd.submit(*game.gi, &game.task, 720);
        ASSERT_TRUE(gate.wait_arrivals(1));
        const std::uint64_t before = hd.current_generation();
        hd.submit(*game.gi, &game.task, next);
        EXPECT_EQ(hd.current_generation(), before + 1);
        gate.open();
        const std::uint64_t replays = next == 0 ? 1 : 2;
        ASSERT_TRUE(eventually([&] { return hd.replay_count.load() == replays; })) << next;
        hd.shutdown();
        std::vector<std::uint16_t> pixels;
        std::uint32_t w = 0, h = 0;
        EXPECT_FALSE(hd.copy_resident(4, 720, pixels, w, h)) << next;
        EXPECT_EQ(hd.completed.load(), next == 0 ? 0u : 1u) << next;
        EXPECT_EQ(hd.copy_resident(4, 1080, pixels, w, h), next == 1080) << next;
        if (next == 1080) {
            EXPECT_EQ(h, 1080u);
        }
        EXPECT_EQ(hd.replay_count.load(), replays) << next;
    }
}

TEST(HdRenderer, ShutdownWithoutWorkerReturnsAtOnceAndLaterCallsDoNothing) {
    Game game;
    krvl::AsyncHDRenderer hd;
    hd.set_hooks(game.hooks());
    hd.submit(*game.gi, &game.task, 0);  // height 0 queues nothing and starts no worker
    EXPECT_TRUE(hd.worker_exited.load());
    hd.shutdown();
    EXPECT_TRUE(hd.worker_exited.load());
    hd.submit(*game.gi, &game.task, 720);
    EXPECT_FALSE(hd.queue_screen(nullptr, game.ram->data(), gfxbench::RaceFrame::CIMG, 320, 240, true));
    EXPECT_TRUE(hd.worker_exited.load());
    EXPECT_EQ(hd.replay_count.load(), 0u);
    EXPECT_EQ(hd.current_render_height(), 0u);
}

TEST(HdRenderer, ShutdownWaitsForTheWorkerAndDropsItsFrame) {
    Game game;
    Gate gate;
    krvl::AsyncHDRenderer hd;
    hd.set_hooks(game.hooks(&gate));
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(gate.wait_arrivals(1));
    EXPECT_FALSE(hd.worker_exited.load());
    hd.submit(*game.gi, &game.task, 720);  // pending, destroyed by the shutdown
    auto stopping = std::async(std::launch::async, [&] { hd.shutdown(); });
    ASSERT_TRUE(eventually([&] { return hd.stopped(); }));
    EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);  // still waiting for the worker
    gate.open();
    stopping.get();
    EXPECT_TRUE(hd.worker_exited.load());
    EXPECT_EQ(hd.replay_count.load(), 1u);
    EXPECT_EQ(hd.completed.load(), 0u);
}

TEST(HdRenderer, ScreenRequestsWithoutAPresenterLeaveTheWindowAlone) {
    Game game;
    krvl::AsyncHDRenderer hd;
    krvl::HdHooks hooks = game.hooks();
    std::atomic<std::uint32_t> height{0};
    hooks.render_height = [&] { return height.load(); };
    hd.set_hooks(hooks);
    // No render height: nothing is queued and no worker starts.
    EXPECT_FALSE(hd.queue_screen(nullptr, game.ram->data(), gfxbench::RaceFrame::CIMG, 320, 240, true));
    EXPECT_TRUE(hd.worker_exited.load());
    // With one, requests are queued (an odd origin and an invalid frame too)
    // and the window stays with the caller.
    height = 720;
    const std::uint32_t origins[] = {gfxbench::RaceFrame::CIMG, gfxbench::RaceFrame::CIMG + 1, 0x7FFFFF};
    for (const std::uint32_t origin : origins)
        EXPECT_FALSE(hd.queue_screen(nullptr, game.ram->data(), origin, 320, 240, true));
    EXPECT_FALSE(hd.worker_exited.load());
    hd.shutdown();
    EXPECT_TRUE(hd.worker_exited.load());
    EXPECT_EQ(hd.replay_count.load(), 0u);
}

// An image width the HD cache does not hold and a ninth image are ordinary
// frames: they replay through recorded commands like any other, and the
// frames after them still do.
TEST(HdRenderer, UnusualWidthsAndANinthImageKeepCommandReplay) {
    Game game;
    game.set_key(9);
    // Its list below the race frame's.
    const std::uint32_t many_images = gfxtest::build_many_images_scene(*game.ram, 0x0F0000);
    krvl::AsyncHDRenderer hd;
    hd.set_hooks(game.hooks());
    zaziridured::renderer::OSTask unusual = game.task;
    unusual.words[12] = many_images;
    hd.submit(*game.gi, &unusual, 1080);
    ASSERT_TRUE(eventually([&] { return hd.replay_count.load() == 1; }));
    hd.submit(*game.gi, &game.task, 1080);
    ASSERT_TRUE(eventually([&] { return hd.replay_count.load() == 2; }));
    hd.shutdown();
    EXPECT_EQ(hd.command_frames.load(), 2u);
    EXPECT_EQ(hd.failed_replays.load(), 0u);
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
    ASSERT_TRUE(hd.copy_resident(9, 1080, pixels, w, h));
    EXPECT_TRUE(pixels == game.software_frame(1080, ew, eh));
}

TEST(HdRenderer, ReportLines) {
    // Without a replay: zeros, the average included.
    {
        krvl::AsyncHDRenderer hd;
        hd.shutdown();
        std::ostringstream out;
        hd.diagnostics(out);
        EXPECT_EQ(out.str(),
                  "[HD worker] Completed: 0, pending snapshots replaced: 0, last replay: 0 ms; native timing path "
                  "retained.\n"
                  "[HD GPU] Hardware frames: 0.\n"
                  "[HD latency] Average replay: 0 ms; last submitted snapshot age: 0 ms.\n"
                  "[GPU resources] Surface allocations: 0, input allocations: 0, raster dispatches: 0, readback "
                  "bytes: 0.\n"
                  "[DXGI] Presents: 0, occluded: 0, busy skipped: 0, resizes: 0, resident HD frames: 0, final CPU "
                  "readbacks: 0.\n"
                  "[GPU timeline] Samples: 0, average replay span: 0 ms, maximum: 0 ms; unavailable slots skipped: 0, "
                  "spans over 100 ms: 0, first long frame: 0. Resident replay CPU time does not wait for GPU "
                  "completion.\n");
    }
    // GPU spans are kept in microseconds and printed in milliseconds, the
    // average as well as the maximum.
    {
        krvl::AsyncHDRenderer hd;
        hd.shutdown();
        hd.gpu_stats.timeline_samples = 4;
        hd.gpu_stats.timeline_total_us = 10000;
        hd.gpu_stats.timeline_max_us = 4500;
        std::ostringstream out;
        hd.diagnostics(out);
        EXPECT_NE(out.str().find("[GPU timeline] Samples: 4, average replay span: 2.5 ms, maximum: 4.5 ms;"),
                  std::string::npos)
            << out.str();
    }
    // After one published replay: its count and an average from the totals.
    Game game;
    krvl::AsyncHDRenderer hd;
    hd.set_hooks(game.hooks());
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(eventually([&] { return hd.completed.load() == 1; }));
    hd.shutdown();
    std::ostringstream out;
    hd.diagnostics(out);
    const std::string text = out.str();
    EXPECT_EQ(text.rfind("[HD worker] Completed: 1, pending snapshots replaced: 0, last replay: ", 0), 0u) << text;
    std::ostringstream average;
    average << "[HD latency] Average replay: " << double(hd.replay_us_total.load()) / 1000.0 << " ms;";
    EXPECT_NE(text.find(average.str()), std::string::npos) << text;
    EXPECT_EQ(hd.replay_count.load(), 1u);
}

TEST(HdRenderer, AFailedReplayLosesOnlyItsFrame) {
    Game game;
    game.set_key(3);
    krvl::AsyncHDRenderer hd;
    krvl::HdHooks hooks = game.hooks();
    std::atomic<int> replays{0};
    hooks.before_replay = [&](std::uint64_t) {
        if (replays.fetch_add(1) == 0) throw std::runtime_error("out of memory");
    };
    hd.set_hooks(hooks);
    testing::internal::CaptureStderr();
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(eventually([&] { return hd.failed_replays.load() == 1; }));
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(eventually([&] { return hd.completed.load() == 1; }));
    hd.shutdown();
    const std::string err = without_device_fallback(testing::internal::GetCapturedStderr());
    EXPECT_EQ(err, "[HD worker] Replay failed: out of memory; frame skipped.\n");
    EXPECT_EQ(hd.command_frames.load(), 1u);
    EXPECT_EQ(hd.replay_count.load(), 1u);
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0;
    EXPECT_TRUE(hd.copy_resident(3, 720, pixels, w, h));
}

TEST(HdRenderer, GpuReplayPublishesTheSoftwareFrame) {
    Game game;
    game.set_key(4);
    krvl::AsyncHDRenderer hd;
    krvl::HdHooks hooks = game.hooks();
    hooks.make_gpu_raster = [] { return std::make_unique<GPURaster>(std::make_unique<krvl::gpu::CpuRasterDevice>(2)); };
    hd.set_hooks(hooks);
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(eventually([&] { return hd.completed.load() == 1; }));
    hd.shutdown();
    EXPECT_EQ(hd.gpu_frames.load(), 1u);
    EXPECT_EQ(hd.command_frames.load(), 0u);
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
    ASSERT_TRUE(hd.copy_resident(4, 720, pixels, w, h));
    EXPECT_TRUE(pixels == game.software_frame(720, ew, eh));
    EXPECT_EQ(hd.gpu_stats.final_readbacks, 1u);
    EXPECT_GT(hd.gpu_stats.dispatches, 0u);
    std::ostringstream out;
    hd.diagnostics(out);
    EXPECT_NE(out.str().find("[HD GPU] Hardware frames: 1.\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("[GPU resources] Surface allocations: " + std::to_string(hd.gpu_stats.surface_allocations) +
                             ", input allocations: " + std::to_string(hd.gpu_stats.input_allocations) +
                             ", raster dispatches: " + std::to_string(hd.gpu_stats.dispatches)),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(", final CPU readbacks: 1.\n"), std::string::npos) << out.str();
}

// An unusual width or a ninth image in one frame is beyond the GPU but not
// beyond software: that frame is replayed in software and published, and the
// next frame is drawn on the GPU again.
TEST(HdRenderer, FramesTheGpuCannotDrawFallBackForThatFrameOnly) {
    Game game;
    game.set_key(9);
    struct Row {
        const char* what;
        std::function<std::uint32_t(gfxtest::Rdram&)> build;  // a list below the race frame's
    };
    const Row rows[] = {
        {"nine images and a 512-wide one", [](gfxtest::Rdram& ram) { return gfxtest::build_many_images_scene(ram, 0x0F0000); }},
        {"only a 512-wide image",
         [](gfxtest::Rdram& ram) {
             gfxtest::DisplayList d(ram, 0x0F8000);
             d.set_othermode_h(gfxtest::mode::cycle_fill).cimg(0, 2, 512, 0x780000).fill_color(0x12341234);
             d.fillrect(0, 0, 511, 239).fullsync().end();
             return d.start();
         }},
    };
    for (const Row& row : rows) {
        krvl::AsyncHDRenderer hd;
        krvl::HdHooks hooks = game.hooks();
        hooks.make_gpu_raster = [] {
            return std::make_unique<GPURaster>(std::make_unique<krvl::gpu::CpuRasterDevice>(1));
        };
        hd.set_hooks(hooks);
        zaziridured::renderer::OSTask unusual = game.task;
        unusual.words[12] = row.build(*game.ram);
        testing::internal::CaptureStderr();
        hd.submit(*game.gi, &unusual, 1080);
        ASSERT_TRUE(eventually([&] { return hd.replay_count.load() == 1; })) << row.what;
        EXPECT_EQ(hd.gpu_software_frames.load(), 1u) << row.what;
        EXPECT_EQ(hd.command_frames.load(), 1u) << row.what << ": replayed in software";
        hd.submit(*game.gi, &game.task, 1080);
        ASSERT_TRUE(eventually([&] { return hd.replay_count.load() == 2; })) << row.what;
        hd.shutdown();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << row.what;
        EXPECT_EQ(hd.gpu_frames.load(), 1u) << row.what;
        EXPECT_EQ(hd.command_frames.load(), 1u) << row.what;
        EXPECT_EQ(hd.failed_replays.load(), 0u) << row.what;
        std::vector<std::uint16_t> pixels;
        std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
        ASSERT_TRUE(hd.copy_resident(9, 1080, pixels, w, h)) << row.what;
        EXPECT_TRUE(pixels == game.software_frame(1080, ew, eh)) << row.what;
    }
}

// With a window to present into, GPU frames stay on the GPU (published
// without pixels, never read back). The worker takes the window under the
// host's output mutex before its first present, so the host's own drawing,
// which checks the flag under that mutex, is never cut off mid-frame; from
// then on screen requests leave the window to the worker, until it exits and
// gives the window back with a repaint. Nothing reaches a screen here: there
// is no DXGI, so every present is refused and none is counted.
TEST(HdRenderer, PresentingTakesTheWindowUnderTheOutputMutexAndGivesItBackAtExit) {
    Game game;
    game.set_key(5);
    krvl::AsyncHDRenderer hd;
    krvl::HdHooks hooks = game.hooks();
    hooks.make_gpu_raster = [] { return std::make_unique<GPURaster>(std::make_unique<krvl::gpu::CpuRasterDevice>(1)); };
    int window_object = 0;
    void* const window = &window_object;
    std::mutex output;
    std::atomic<int> repaints{0};
    hooks.window = [&] { return window; };
    hooks.window_output_mutex = &output;
    hooks.repaint_window = [&] { repaints.fetch_add(1); };
    hd.set_hooks(hooks);

    std::unique_lock held(output);
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(eventually([&] { return hd.completed.load() == 1; }));
    EXPECT_EQ(hd.gpu_frames.load(), 1u);
    EXPECT_EQ(hd.resident_gpu_frames.load(), 1u);
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0;
    EXPECT_FALSE(hd.copy_resident(5, 720, pixels, w, h)) << "a resident frame has no pixels to copy";

    // The host draws (it holds the output mutex): the worker waits for it.
    EXPECT_FALSE(hd.queue_screen(window, game.ram->data(), gfxbench::RaceFrame::CIMG, 320, 240, true));
    EXPECT_FALSE(hd.gpu_window_owned.load());
    held.unlock();
    ASSERT_TRUE(eventually([&] { return hd.gpu_window_owned.load(); }));
    EXPECT_TRUE(hd.queue_screen(window, game.ram->data(), gfxbench::RaceFrame::CIMG, 320, 240, true));
    EXPECT_EQ(repaints.load(), 0);

    hd.shutdown();
    EXPECT_FALSE(hd.gpu_window_owned.load());
    EXPECT_EQ(repaints.load(), 1);
    EXPECT_EQ(hd.gpu_stats.final_readbacks, 0u);
    EXPECT_EQ(hd.gpu_stats.presents, 0u);
    EXPECT_EQ(hd.gpu_stats.shown, 0u);
}

namespace {

// The in-memory device, whose shader inputs can no longer be created once
// `fail_inputs` is set (as a device that ran out of memory).
class DeviceWithoutInputs : public krvl::gpu::CpuRasterDevice {
public:
    explicit DeviceWithoutInputs(std::atomic<bool>& fail) : fail_(fail) {}
    void create_input(krvl::gpu::GPUInput& input, std::uint32_t capacity) override {
        if (fail_.load())
            throw std::runtime_error(krvl::gpu::failure_text("Create reusable GPU input", 0x8007000Eu));
        CpuRasterDevice::create_input(input, capacity);
    }

private:
    std::atomic<bool>& fail_;
};

} // namespace

// A present that throws gives the window back to the host for good: one
// line, a repaint, no more presents, and later GPU frames are read back for
// the host's own drawing instead of staying on the GPU.
TEST(HdRenderer, APresentationFailureGivesTheWindowBackForGood) {
    Game game;
    game.set_key(6);
    krvl::AsyncHDRenderer hd;
    krvl::HdHooks hooks = game.hooks();
    std::atomic<bool> fail_inputs{false};
    hooks.make_gpu_raster = [&] { return std::make_unique<GPURaster>(std::make_unique<DeviceWithoutInputs>(fail_inputs)); };
    int window_object = 0;
    void* const window = &window_object;
    std::atomic<int> repaints{0};
    hooks.window = [&] { return window; };
    hooks.repaint_window = [&] { repaints.fetch_add(1); };
    hd.set_hooks(hooks);

    testing::internal::CaptureStderr();
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(eventually([&] { return hd.completed.load() == 1; }));
    EXPECT_EQ(hd.resident_gpu_frames.load(), 1u);
    // Another scene is scanned out, so the native picture is presented, and
    // it cannot be uploaded: the present fails.
    game.set_key(7);
    fail_inputs = true;
    hd.queue_screen(window, game.ram->data(), gfxbench::RaceFrame::CIMG, 320, 240, true);
    ASSERT_TRUE(eventually([&] { return repaints.load() == 1; }));
    EXPECT_FALSE(hd.gpu_window_owned.load());
    fail_inputs = false;

    // Later frames replay on the GPU, read back; the window stays the host's.
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(eventually([&] { return hd.completed.load() == 2; }));
    EXPECT_FALSE(hd.queue_screen(window, game.ram->data(), gfxbench::RaceFrame::CIMG, 320, 240, true));
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0;
    EXPECT_TRUE(hd.copy_resident(7, 720, pixels, w, h));
    hd.shutdown();
    EXPECT_EQ(hd.gpu_frames.load(), 2u);
    EXPECT_EQ(hd.resident_gpu_frames.load(), 1u);
    EXPECT_EQ(hd.gpu_stats.final_readbacks, 1u);
    EXPECT_EQ(repaints.load(), 1) << "given back once";
    EXPECT_EQ(without_device_fallback(testing::internal::GetCapturedStderr()),
              "[DXGI] Presentation failed: Create reusable GPU input (HRESULT 2147942414); GPU replay with CPU "
              "readback/GDI fallback.\n");
}

// A GPU failure (here a device out of memory) drops its frame and leaves
// every later frame to software; the GPU is not tried again.
TEST(HdRenderer, AGpuFailureFallsBackToSoftwareForGood) {
    Game game;
    game.set_key(6);
    krvl::AsyncHDRenderer hd;
    krvl::HdHooks hooks = game.hooks();
    std::atomic<int> made{0};
    hooks.make_gpu_raster = [&made] {
        made.fetch_add(1);
        // Less than one 960 x 720 surface.
        return std::make_unique<GPURaster>(std::make_unique<krvl::gpu::CpuRasterDevice>(1, 960 * 720 * 4 - 1));
    };
    hd.set_hooks(hooks);
    testing::internal::CaptureStderr();
    hd.submit(*game.gi, &game.task, 720);
    ASSERT_TRUE(eventually([&] { return hd.failed_replays.load() == 1; }));
    EXPECT_EQ(hd.completed.load(), 0u) << "the failed frame is not published";
    for (std::uint64_t n = 1; n <= 2; ++n) {
        hd.submit(*game.gi, &game.task, 720);
        ASSERT_TRUE(eventually([&] { return hd.completed.load() == n; }));
    }
    hd.shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[HD GPU] Replay failed: Create GPU surface (HRESULT 2147942414); software fallback.\n");
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(hd.gpu_frames.load(), 0u);
    EXPECT_EQ(hd.command_frames.load(), 2u);
    EXPECT_EQ(hd.failed_replays.load(), 1u);
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
    ASSERT_TRUE(hd.copy_resident(6, 720, pixels, w, h));
    EXPECT_TRUE(pixels == game.software_frame(720, ew, eh));
}
