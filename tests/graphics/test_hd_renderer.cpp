// The HD replay worker on real threads: publication of the replayed frame,
// the newest snapshot winning, a height change during a replay, shutdown with
// and without a worker.
#include <gtest/gtest.h>

#include <graphics/cpu_raster_device.hpp>
#include <graphics/f3dex2.hpp>
#include <graphics/gpu_raster.hpp>
#include <graphics/hd_renderer.hpp>
#include <zaziridured/renderer.hpp>

#include <algorithm>
#include <atomic>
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
    // What the VI registers scan out.
    std::uint32_t vi_origin = gfxbench::RaceFrame::CIMG;
    std::uint32_t vi_width = 320, vi_height = 240;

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
            s.width = vi_width, s.height = vi_height;
            return true;
        };
        h.render_height = [] { return 720u; };
        // Software replays: no platform device (under wine making a Direct3D
        // 11 device for every renderer costs seconds, and it cannot draw).
        // Cases about the GPU give their own.
        h.make_gpu_raster = [] { return std::unique_ptr<GPURaster>(); };
        if (gate) h.before_replay = [gate](std::uint64_t) { gate->pass(); };
        return h;
    }
    // The software HD replay of a list from an interpreter's state (a fresh
    // one when null) on a copy of the RDRAM block.
    gfxtest::Replay software_replay(std::uint32_t list, std::uint32_t height,
                                    const F3DEX2Interpreter* start = nullptr) const {
        gfxtest::Replay r{std::make_unique<gfxtest::Rdram>(*ram), std::make_unique<F3DEX2Interpreter>(nullptr)};
        if (start) *r.gi = *start;
        r.gi->rdram = r.ram->data();
        r.gi->log_enabled = false;
        r.gi->surfaces.clear();
        r.gi->surfaces.rdram = r.gi->rdram;
        r.gi->surfaces.target_height = height;
        r.gi->process_display_list(list, 0, 0);
        return r;
    }
    // The software HD replay of the race frame, as the scan-out of `rows`
    // rows from `origin` shows it.
    std::vector<std::uint16_t> software_frame(std::uint32_t height, std::uint32_t& w, std::uint32_t& h,
                                              std::uint32_t origin = gfxbench::RaceFrame::CIMG,
                                              std::uint32_t rows = 240) const {
        const gfxtest::Replay replay = software_replay(frame.list, height);
        std::vector<std::uint16_t> pixels;
        EXPECT_TRUE(replay.gi->surfaces.copy_scanout(origin, 320, rows, pixels, w, h));
        return pixels;
    }
};

// The in-memory device, counting the uploads of one native picture: the
// worker shows a native frame by uploading it, while an HD frame kept on the
// GPU is shown without an upload.
struct NativePicture {
    std::vector<std::uint32_t> words;  // set before the worker starts
    std::atomic<int> uploads{0};
};
class NativePictureWatch : public krvl::gpu::CpuRasterDevice {
public:
    explicit NativePictureWatch(NativePicture& picture) : CpuRasterDevice(1), picture_(picture) {}
    void upload_input(krvl::gpu::GPUInput& input, const std::uint32_t* words, std::uint32_t count) override {
        if (count == picture_.words.size() && std::equal(words, words + count, picture_.words.begin()))
            picture_.uploads.fetch_add(1);
        CpuRasterDevice::upload_input(input, words, count);
    }

private:
    NativePicture& picture_;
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

// The published frame is the scanned-out part of the colour image: from the
// VI origin (when it lies less than eight rows into the image) for the VI
// height, when the VI frame is as wide as the image and at most eight rows
// shorter; otherwise the whole image.
TEST(HdRenderer, PublishesTheScannedOutPartOfTheImage) {
    constexpr std::uint32_t image = gfxbench::RaceFrame::CIMG, row_bytes = 320 * 2, window = 320 * 8;
    struct Row {
        const char* what;
        std::uint32_t vi_width, vi_height;
        std::int32_t vi_offset;           // VI origin - image address, in bytes
        std::uint32_t offset, rows;       // the published part
    };
    const Row rows[] = {
        {"eight rows short, two rows down", 320, 232, 2 * row_bytes, 2 * row_bytes, 232},
        {"nine rows short: the whole image", 320, 231, 2 * row_bytes, 0, 240},
        {"the image's height, two rows down", 320, 240, 2 * row_bytes, 2 * row_bytes, 240},
        {"a row taller than the image: the whole image", 320, 241, 2 * row_bytes, 0, 240},
        {"another width: the whole image", 640, 240, 2 * row_bytes, 0, 240},
        {"the origin's last byte inside eight rows", 320, 240, window - 1, window - 1, 240},
        {"the origin eight rows down: no offset", 320, 240, window, 0, 240},
        {"the origin before the image: no offset", 320, 240, -2, 0, 240},
    };
    Game game;
    game.set_key(2);
    // The task before drew into the same image (the offset is taken against
    // the image the interpreter last drew into).
    game.gi->color_image.address = image;
    for (const Row& row : rows) {
        game.vi_width = row.vi_width, game.vi_height = row.vi_height;
        game.vi_origin = std::uint32_t(std::int32_t(image) + row.vi_offset);
        krvl::AsyncHDRenderer hd;
        hd.set_hooks(game.hooks());
        hd.submit(*game.gi, &game.task, 720);
        ASSERT_TRUE(eventually([&] { return hd.completed.load() == 1; })) << row.what;
        hd.shutdown();
        std::vector<std::uint16_t> pixels;
        std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
        ASSERT_TRUE(hd.copy_resident(2, 720, pixels, w, h)) << row.what;
        const std::vector<std::uint16_t> expected = game.software_frame(720, ew, eh, image + row.offset, row.rows);
        EXPECT_EQ(h, row.rows * 3) << row.what;
        EXPECT_EQ(w, ew) << row.what;
        EXPECT_TRUE(pixels == expected) << row.what;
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
    // The count moves just before the frame is published: wait for both.
    ASSERT_TRUE(eventually([&] { return hd.replay_count.load() == 2 && hd.completed.load() == 2; }));
    hd.shutdown();
    EXPECT_EQ(hd.completed.load(), 2u);
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0;
    EXPECT_TRUE(hd.copy_resident(3, 720, pixels, w, h));
    EXPECT_FALSE(hd.copy_resident(2, 720, pixels, w, h));
}

TEST(HdRenderer, HeightChangeDuringAReplayDropsThatFrame) {
    struct Row {
        const char* what;
        std::vector<std::uint32_t> heights;  // submitted while the 720-line replay is held
        std::uint64_t replays, completed;
        std::uint32_t kept_height;           // of the frame published last; 0 for none
    };
    const Row rows[] = {
        {"to another height, whose snapshot then replays", {1080}, 2, 1, 1080},
        {"to 0, which queues nothing", {0}, 1, 0, 0},
        // The held frame's height is current again, but not its generation.
        {"to 0 and back to 720, whose new snapshot then replays", {0, 720}, 2, 1, 720},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Game game;
        game.set_key(4);
        Gate gate;
        krvl::AsyncHDRenderer hd;
        hd.set_hooks(game.hooks(&gate));
        hd.submit(*game.gi, &game.task, 720);
        ASSERT_TRUE(gate.wait_arrivals(1));
        const std::uint64_t before = hd.current_generation();
        game.set_key(8);  // the snapshots made after the change
        for (const std::uint32_t height : row.heights) hd.submit(*game.gi, &game.task, height);
        EXPECT_EQ(hd.current_generation(), before + row.heights.size());
        gate.open();
        // The count moves just before the frame is published; shutting down
        // in between would drop the new height's frame.
        ASSERT_TRUE(eventually(
            [&] { return hd.replay_count.load() == row.replays && hd.completed.load() == row.completed; }));
        hd.shutdown();
        std::vector<std::uint16_t> pixels;
        std::uint32_t w = 0, h = 0;
        EXPECT_FALSE(hd.copy_resident(4, 720, pixels, w, h));
        EXPECT_EQ(hd.completed.load(), row.completed);
        EXPECT_EQ(hd.replay_count.load(), row.replays);
        if (row.kept_height != 0) {
            ASSERT_TRUE(hd.copy_resident(8, row.kept_height, pixels, w, h));
            EXPECT_EQ(h, row.kept_height);
        }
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

namespace {

// A frame that depends on what its task found: a texture taken from an image
// before the GPU draws over that image (and reads it back for another
// texture), and a modelview the list turns once more; then a 512-wide image,
// which the GPU cannot draw, and a last image drawn with that texture and
// that modelview.
std::uint32_t build_found_state_scene(gfxtest::Rdram& ram) {
    using namespace gfxtest;
    constexpr u32 LIST = 0x0F8000, SHIFT = 0x0FA000, IDENTITY = 0x0FA040, VIEWPORT = 0x0FA080, VTX = 0x0FB000;
    constexpr u32 IMAGE = 0x600000, LAST = 0x680000, WIDE = 0x780000;
    std::vector<u16> found(320 * 240);
    for (u32 i = 0; i < found.size(); ++i) found[i] = u16(gfxbench::detail::hash(i + 11) | 1);
    ram.write_halves(IMAGE, found);
    const float shift[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 20, 0, 0, 1};  // 20 pixels right
    ram.matrix(SHIFT, shift);
    ram.identity_matrix(IDENTITY);
    ram.viewport(VIEWPORT, 2048, -2048, 512, 0, 0, 0);
    ram.vertex(VTX, 30, 120, 0, 0, 0, 255, 0, 0, 255);
    ram.vertex(VTX + 16, 200, 130, 0, 0, 0, 0, 255, 0, 255);
    ram.vertex(VTX + 32, 60, 230, 0, 0, 0, 0, 0, 255, 255);

    DisplayList d(ram, LIST);
    d.scissor(0, 0, 512, 240).set_othermode_h(mode::cycle_1).load_texture(IMAGE, 0, 2, 32, 32, 0, 0, 5, 5);
    d.set_othermode_h(mode::cycle_fill).set_othermode_l(0).cimg(0, 2, 320, IMAGE).fill_color(0x07C107C1);
    d.fillrect(0, 0, 319, 239).pipesync();
    d.set_othermode_h(mode::cycle_1).load_texture(IMAGE, 0, 2, 32, 32, 1, 256, 5, 5);
    d.viewport(VIEWPORT);
    d.mtx(IDENTITY, DisplayList::MTX_PROJECTION | DisplayList::MTX_LOAD | DisplayList::MTX_NOPUSH);
    d.mtx(SHIFT, DisplayList::MTX_NOPUSH);  // multiplies the modelview
    d.set_othermode_h(mode::cycle_fill).cimg(0, 2, 512, WIDE).fill_color(0x00010001).fillrect(0, 0, 511, 239);
    d.pipesync().cimg(0, 2, 320, LAST).fillrect(0, 0, 319, 239).pipesync().set_othermode_h(mode::cycle_1);
    d.combine(combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 1, 7, 7, 7, 1)).texrect(10, 10, 106, 74, 0, 0, 0, 1, 1);
    d.pipesync().geometry_mode(0xFFFFFF, G_SHADE | G_SHADING_SMOOTH);
    d.combine(combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 4, 7, 7, 7, 4)).vtx(VTX, 3, 0).tri1(0, 1, 2);
    d.fullsync().end();
    return LIST;
}

} // namespace

// An unusual width or a ninth image in one frame is beyond the GPU but not
// beyond software: that frame is replayed in software from the snapshot as
// submitted (RDRAM and interpreter state as the task found them) and
// published, and the next frame is drawn on the GPU again.
TEST(HdRenderer, FramesTheGpuCannotDrawFallBackForThatFrameOnly) {
    Game game;
    game.set_key(9);
    struct Row {
        const char* what;
        std::function<std::uint32_t(gfxtest::Rdram&)> build;  // a list below the race frame's
        bool pixel_space = false;  // the task finds a modelview in pixel space (1/512)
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
        {"a frame reading what its task found", build_found_state_scene, true},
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
        auto found = std::make_unique<F3DEX2Interpreter>(nullptr);
        *found = *game.gi;
        if (row.pixel_space) {
            for (float& m : found->modelview.m) m = 0;
            found->modelview.m[0] = found->modelview.m[5] = found->modelview.m[10] = 1.0f / 512;
            found->modelview.m[15] = 1;
        }
        testing::internal::CaptureStderr();
        hd.submit(*found, &unusual, 1080);
        ASSERT_TRUE(eventually([&] { return hd.replay_count.load() == 1; })) << row.what;
        EXPECT_EQ(hd.gpu_software_frames.load(), 1u) << row.what;
        EXPECT_EQ(hd.command_frames.load(), 1u) << row.what << ": replayed in software";
        // The fallback frame is the software replay's: its last image whole
        // (the scan-out is elsewhere), or nothing when that image has no HD
        // surface to publish.
        {
            const gfxtest::Replay software = game.software_replay(unusual.words[12], 1080, found.get());
            const F3DEX2Interpreter::ColorImage& last = software.gi->color_image;
            std::vector<std::uint16_t> pixels, expected;
            std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
            const bool published = software.gi->surfaces.copy_scanout(
                last.address, last.width, software.gi->image_height(last.width), expected, ew, eh);
            ASSERT_EQ(hd.copy_resident(9, 1080, pixels, w, h), published) << row.what;
            EXPECT_EQ(w, ew) << row.what;
            EXPECT_EQ(h, eh) << row.what;
            EXPECT_TRUE(pixels == expected) << row.what << ": the fallback frame";
        }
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

// A screen request is shown with the HD frame kept on the GPU only when it
// scans out that frame's scene at that frame's render height, and the height
// has not changed since (changed and back again, the frame belongs to an
// earlier generation); otherwise the native frame is uploaded and shown.
// While the GPU owns the window, requests made with the render height back at
// 0 still go to the worker.
TEST(HdRenderer, TheHdFrameIsShownOnlyForItsSceneAndRenderHeight) {
    struct Row {
        const char* what;
        std::uint8_t key;            // of the scanned-out scene (the HD frame's is 5)
        std::uint32_t height;        // render height of the request (the HD frame's is 720)
        bool after_an_hd_present;    // an earlier request showed the HD frame
        bool height_went_to_0;       // a snapshot at height 0 came since (a new generation, no new frame)
        bool native;                 // the native frame is shown
    };
    const Row rows[] = {
        {"the HD frame's scene and height", 5, 720, false, false, false},
        {"another scene", 6, 720, false, false, true},
        {"another render height", 5, 1080, false, false, true},
        {"render height 0 while the GPU owns the window", 5, 0, true, false, true},
        // F6 to native and on to 720 again: the HD frame's scene and height,
        // but a frame of the height before the change.
        {"the HD frame's scene and height, of an earlier generation", 5, 720, false, true, true},
        {"the same, after an HD present", 5, 720, true, true, true},
    };
    constexpr std::uint32_t image = gfxbench::RaceFrame::CIMG, pixels = 320 * 240;
    for (const Row& row : rows) {
        Game game;
        game.set_key(5);
        krvl::AsyncHDRenderer hd;
        krvl::HdHooks hooks = game.hooks();
        std::atomic<std::uint32_t> height{720};
        hooks.render_height = [&] { return height.load(); };
        NativePicture picture;
        picture.words.assign(pixels, 0x1235);
        hooks.make_gpu_raster = [&] { return std::make_unique<GPURaster>(std::make_unique<NativePictureWatch>(picture)); };
        int window_object = 0;
        void* const window = &window_object;
        hooks.window = [&] { return window; };
        hd.set_hooks(hooks);
        hd.submit(*game.gi, &game.task, 720);
        ASSERT_TRUE(eventually([&] { return hd.completed.load() == 1; })) << row.what;
        ASSERT_EQ(hd.resident_gpu_frames.load(), 1u) << row.what;
        // The scanned-out pictures after the snapshot: only the last is the
        // one the watch knows.
        if (row.after_an_hd_present) {
            game.ram->fill_image(image, pixels, 0x4321);
            hd.queue_screen(window, game.ram->data(), image, 320, 240, true);
            ASSERT_TRUE(eventually([&] { return hd.gpu_window_owned.load(); })) << row.what;
        }
        if (row.height_went_to_0) hd.submit(*game.gi, &game.task, 0);
        game.ram->fill_image(image, pixels, 0x1235);
        game.set_key(row.key);
        height = row.height;
        const bool left_to_worker = hd.queue_screen(window, game.ram->data(), image, 320, 240, true);
        if (row.after_an_hd_present) {
            EXPECT_TRUE(left_to_worker) << row.what;
        }
        if (row.native)
            EXPECT_TRUE(eventually([&] { return picture.uploads.load() == 1; })) << row.what;
        else
            ASSERT_TRUE(eventually([&] { return hd.gpu_window_owned.load(); })) << row.what;
        hd.shutdown();  // the worker finishes its present first
        EXPECT_EQ(picture.uploads.load(), row.native ? 1 : 0) << row.what;
    }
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

namespace {

constexpr std::uint32_t dxgi_error_device_removed = 0x887A0005u;

// An in-memory device that shows pictures in a stand-in window (a visible
// 640 x 480 client area) and is lost like a GPU removed by a driver update:
// its present throws DeviceLost once `presents_before_loss` pictures are
// shown, and from then on so does every surface it is asked to make.
class LosableDevice : public krvl::gpu::CpuRasterDevice {
public:
    LosableDevice(int presents_before_loss, std::atomic<int>& attempts, std::atomic<int>& shown)
        : presents_before_loss_(presents_before_loss), attempts_(attempts), shown_(shown) {}

    krvl::gpu::PresentWindow window_state(void* window) override {
        krvl::gpu::PresentWindow state;
        state.is_window = window != nullptr;
        state.visible = state.client_read = true;
        state.client_width = 640;
        state.client_height = 480;
        return state;
    }
    krvl::gpu::PresentStatus present(void*, std::uint32_t, std::uint32_t, const krvl::gpu::PresentInput&,
                                     const krvl::gpu::PresentView&) override {
        attempts_.fetch_add(1);
        if (presents_ == presents_before_loss_) lost_ = true;
        if (lost_) throw krvl::gpu::DeviceLost(krvl::gpu::failure_text("Present DXGI image", dxgi_error_device_removed));
        ++presents_;
        shown_.fetch_add(1);
        return krvl::gpu::PresentStatus::presented;
    }
    void create_surface(krvl::gpu::GPUSurface& surface) override {
        if (lost_) throw krvl::gpu::DeviceLost(krvl::gpu::failure_text("Create GPU surface", dxgi_error_device_removed));
        CpuRasterDevice::create_surface(surface);
    }
    void lose() { lost_ = true; }

private:
    int presents_before_loss_;
    int presents_ = 0;
    bool lost_ = false;
    std::atomic<int>& attempts_;
    std::atomic<int>& shown_;
};

} // namespace

// A device that is removed or reset is replaced by a new one, and frames are
// shown again in the same window, which the worker keeps meanwhile. A new
// device lost before it showed anything is not made again: the window is
// then given up, and as the GPU has presented into it the host is asked for
// a new one (on Windows GDI cannot draw into it any more). The counters of
// every device add up in the report.
TEST(HdRenderer, ALostDeviceIsMadeAnewAndFramesAreShownAgain) {
    struct Case {
        const char* what;
        int second_device_presents;  // before it is lost too (-1 never)
        int screens;                 // screen requests after the first frame
        int shown;                   // pictures that reached the window
        const char* err;
        bool window_kept;
    };
    const Case cases[] = {
        {"lost once", -1, 6, 5,
         "[HD GPU] Device lost: Present DXGI image (HRESULT 2289696773); creating a new device.\n", true},
        {"the new device lost before it showed anything", 0, 4, 2,
         "[HD GPU] Device lost: Present DXGI image (HRESULT 2289696773); creating a new device.\n"
         "[DXGI] Presentation failed: Present DXGI image (HRESULT 2289696773); GPU replay with CPU readback/GDI "
         "fallback.\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Game game;
        game.set_key(6);
        krvl::AsyncHDRenderer hd;
        krvl::HdHooks hooks = game.hooks();
        std::atomic<int> made{0}, attempts{0}, shown{0}, repaints{0}, replacements{0};
        hooks.make_gpu_raster = [&] {
            const int presents_before_loss = made.fetch_add(1) == 0 ? 2 : c.second_device_presents;
            return std::make_unique<GPURaster>(std::make_unique<LosableDevice>(presents_before_loss, attempts, shown));
        };
        int window_object = 0;
        void* const window = &window_object;
        hooks.window = [&] { return window; };
        hooks.repaint_window = [&] { repaints.fetch_add(1); };
        hooks.replace_window = [&] { replacements.fetch_add(1); };
        hd.set_hooks(hooks);

        testing::internal::CaptureStderr();
        hd.submit(*game.gi, &game.task, 720);
        // A failed wait ends the case but not before the worker is shut down
        // and stderr is taken back.
        const bool replayed = eventually([&] { return hd.completed.load() == 1; });
        EXPECT_TRUE(replayed);
        // Another scene is scanned out, a new native picture each time: every
        // request reaches the device.
        game.set_key(7);
        for (int n = 1; replayed && n <= c.screens; ++n) {
            game.ram->bytes[gfxbench::RaceFrame::CIMG] = static_cast<std::uint8_t>(n);
            hd.queue_screen(window, game.ram->data(), gfxbench::RaceFrame::CIMG, 320, 240, true);
            if (!eventually([&] { return attempts.load() >= n || replacements.load() != 0; })) {
                ADD_FAILURE() << "screen request " << n << " never reached a device";
                break;
            }
            if (replacements.load() != 0) break;  // given up
        }
        // The device counts an attempt before it fails it: the window is
        // given up a little after the last request reached the device.
        if (!c.window_kept) {
            EXPECT_TRUE(eventually([&] { return replacements.load() != 0; })) << "the window was never given up";
        }
        EXPECT_EQ(hd.gpu_window_owned.load(), c.window_kept);
        hd.shutdown();
        EXPECT_EQ(without_device_fallback(testing::internal::GetCapturedStderr()), c.err);
        EXPECT_EQ(made.load(), 2);
        EXPECT_EQ(hd.device_rebuilds.load(), 1u);
        EXPECT_EQ(shown.load(), c.shown);
        EXPECT_EQ(hd.gpu_stats.presents, std::uint64_t(c.shown)) << "the lost device's presents are kept";
        EXPECT_EQ(hd.gpu_stats.shown, std::uint64_t(c.shown));
        EXPECT_EQ(replacements.load(), c.window_kept ? 0 : 1);
        EXPECT_EQ(repaints.load(), c.window_kept ? 1 : 0) << "given back at the worker's exit only";
    }
}

// A device lost during a replay: that frame is drawn in software and
// published all the same, and the next frame is drawn by the new device.
TEST(HdRenderer, ADeviceLostDuringAReplayLosesNoFrame) {
    Game game;
    game.set_key(6);
    krvl::AsyncHDRenderer hd;
    krvl::HdHooks hooks = game.hooks();
    std::atomic<int> made{0}, attempts{0}, shown{0};
    hooks.make_gpu_raster = [&] {
        auto device = std::make_unique<LosableDevice>(-1, attempts, shown);
        if (made.fetch_add(1) == 0) device->lose();
        return std::make_unique<GPURaster>(std::move(device));
    };
    hd.set_hooks(hooks);
    testing::internal::CaptureStderr();
    for (std::uint64_t n = 1; n <= 2; ++n) {
        hd.submit(*game.gi, &game.task, 720);
        if (!eventually([&] { return hd.completed.load() == n; })) {
            ADD_FAILURE() << "frame " << n << " was never published";
            break;
        }
    }
    hd.shutdown();
    EXPECT_EQ(without_device_fallback(testing::internal::GetCapturedStderr()),
              "[HD GPU] Device lost: Create GPU surface (HRESULT 2289696773); creating a new device.\n");
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(hd.gpu_frames.load(), 1u) << "the second frame, on the new device";
    EXPECT_EQ(hd.failed_replays.load(), 0u);
    std::vector<std::uint16_t> pixels;
    std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
    ASSERT_TRUE(hd.copy_resident(6, 720, pixels, w, h));
    EXPECT_TRUE(pixels == game.software_frame(720, ew, eh));
}
