// The HD replay worker: renders the game's frames a second time at 720, 1080
// or 2160 lines on a background thread, from snapshots the Gfx thread hands
// over before each native render, without ever making the game wait.
//
// Only the newest snapshot and the newest screen request are kept; a change of
// render height starts a new generation, and nothing of an older generation is
// published. A replay records the display list's primitives as raster commands
// and draws them on a pool of threads with the software rasteriser's pixel
// rules (or draws them directly in software when that is switched off).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graphics/f3dex2.hpp"
#include "graphics/gpu_raster.hpp"

namespace zaziridured::renderer {
struct OSTask;
}

namespace krvl {

// The scanned-out frame as the VI registers describe it.
struct HdScanout {
    std::uint32_t origin_register = 0;  // the VI origin register as read
    std::uint32_t width = 0, height = 0;  // 0, 0 when the registers describe no 16-bit frame
};

// What the worker needs to know of the game and the host.
struct HdHooks {
    // The scene key of an RDRAM block (what the game is showing).
    std::function<std::uint32_t(const std::uint8_t* rdram)> scene_key;
    // The VI registers now; false when there are none.
    std::function<bool(HdScanout&)> scanout;
    // The render height and filter now in force (screen requests record them).
    std::function<std::uint32_t()> render_height;
    std::function<bool()> smooth;
    // Called by the worker before each replay (tests hold the worker here);
    // an exception from it fails that replay.
    std::function<void(std::uint64_t generation)> before_replay;
    // Builds the GPU raster back end at the worker's first job (default: the
    // platform's Direct3D 11 one, unavailable where there is none).
    std::function<std::unique_ptr<GPURaster>()> make_gpu_raster;

    // Presentation. The game window now, or null when there is none (HD
    // frames then stay on the GPU only while there is a window).
    std::function<void*()> window;
    // Orders window drawing: the worker sets its window flag under it before
    // its first present, so the host's own drawing, which checks the flag under
    // the same mutex, stops there.
    std::mutex* window_output_mutex = nullptr;
    // Asks the host to redraw the window after the worker gave it back.
    std::function<void()> repaint_window;
    // Asks the host for a new game window, when the worker gives up a window
    // that it has presented into (a present failed for good): on Windows a
    // window that has had a flip-model swap chain can no longer be drawn by
    // GDI. Without it the window is only repainted.
    std::function<void()> replace_window;
    // Set for the presentation check: writes one captured output picture
    // (RGBA5551, width x height) to the named file.
    std::function<void(const std::string& file, const std::vector<std::uint16_t>& pixels, std::uint32_t width,
                       std::uint32_t height)>
        save_presentation;
};

class AsyncHDRenderer {
public:
    struct Job {
        std::vector<std::uint8_t> rdram;
        F3DEX2Interpreter interpreter{nullptr};
        std::uint32_t dl_address = 0, ucode_data = 0, ucode_data_size = 0;
        std::uint32_t render_height = 0, scene_key = 0, origin_offset = 0;
        std::uint32_t vi_width = 0, vi_height = 0;
        std::uint64_t generation = 0, submit_time = 0;
    };
    struct ScreenRequest {
        void* window = nullptr;
        std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(1, 0);
        std::uint32_t width = 1, height = 1;
        std::uint32_t scene_key = 0, render_height = 0;
        bool smooth = true;
        bool has_pixels = false;
    };
    struct ResidentFrame {
        std::vector<std::uint16_t> pixels;
        std::uint32_t width = 0, height = 0, scene_key = 0, render_height = 0;
        std::uint64_t generation = 0, submit_time = 0;
    };

    AsyncHDRenderer();
    ~AsyncHDRenderer();
    AsyncHDRenderer(const AsyncHDRenderer&) = delete;
    AsyncHDRenderer& operator=(const AsyncHDRenderer&) = delete;

    // Before the first submit or screen request.
    void set_hooks(HdHooks hooks) { hooks_ = std::move(hooks); }
    // Replay through recorded commands on a pool of `lanes` threads (0: every
    // core), or directly in software when off. Before the worker starts.
    void set_command_replay(bool on, unsigned lanes = 0) { command_replay_ = on, command_lanes_ = lanes; }

    // Gfx thread, once per graphics task, before its native render.
    void submit(const F3DEX2Interpreter& interpreter, const zaziridured::renderer::OSTask* task,
                std::uint32_t render_height);
    // Gfx thread, on every VI update: the scanned-out native frame (width and
    // height 0 when there is none). True when the window is left to the worker.
    bool queue_screen(void* window, const std::uint8_t* rdram, std::uint32_t origin, std::uint32_t width,
                      std::uint32_t height, bool is16);
    // Worker: a used job for reuse.
    void recycle(std::unique_ptr<Job> job);
    // Main thread, once, at the end of the run.
    void shutdown();
    // The report lines (after shutdown).
    void diagnostics(std::ostream& out) const;
    void diagnostics() const;

    // A copy of the resident HD frame when it belongs to this scene key and
    // render height and to the current generation; records the snapshot's age.
    bool copy_resident(std::uint32_t scene_key, std::uint32_t render_height, std::vector<std::uint16_t>& pixels,
                       std::uint32_t& width, std::uint32_t& height);

    // Counters (read without the lock).
    std::atomic<bool> worker_exited{true};
    std::atomic<std::uint64_t> completed{0}, replaced{0}, last_replay_ms{0}, gpu_frames{0}, replay_us_total{0},
        replay_count{0}, snapshot_age_ms{0}, resident_gpu_frames{0};
    // Replays drawn through recorded commands, and replays that failed.
    std::atomic<std::uint64_t> command_frames{0}, failed_replays{0};
    // Frames the GPU could not draw (an image without an HD size, more images
    // than the GPU keeps) and that were replayed in software instead.
    std::atomic<std::uint64_t> gpu_software_frames{0};
    // Devices made anew after the one in use was lost (removed or reset).
    std::atomic<std::uint64_t> device_rebuilds{0};
    // The GPU counters, copied when the worker exits.
    GPURaster::Statistics gpu_stats;
    // The worker presents into the window; the host's own drawing stays out
    // of it while this is set.
    std::atomic<bool> gpu_window_owned{false};

    std::uint64_t current_generation() const;
    bool stopped() const;
    std::uint32_t current_render_height() const;

private:
    void start_locked();
    void run();
    void replay(Job& job);
    void prepare(Job& job) const;
    // True when the GPU drew the frame; false when software must.
    bool replay_on_gpu(Job& job);
    void replay_in_software(Job& job);
    void publish(std::unique_ptr<Job> job, std::uint64_t started);
    // Presentation (hd_present.cpp): shows the current screen request through
    // the GPU, the resident HD frame when it belongs to it, else the native
    // frame; a failure gives the window back for good.
    void present_screen();
    void take_window();
    // Hands the window back to the host's drawing; after a failure for good
    // (window_lost) a window the GPU presented into is replaced.
    void give_window_back(bool window_lost);
    // A presentation failure for good: reported, the window given back.
    void fail_presentation(const char* failure);
    // The GPU raster the hooks make (the platform's by default).
    std::unique_ptr<GPURaster> make_gpu_raster() const;
    // The device in use was lost: a new one takes its place, unless the last
    // new one was lost before it replayed or presented anything. True when
    // a usable new device is in place.
    bool replace_lost_device(const char* failure);
    // Puts the job back as submitted, for a software replay of its frame.
    void restore_job(Job& job);
    // A GPU replay failure for good: reported, the window given back, every
    // later frame replayed in software; the frame is dropped (throws).
    [[noreturn]] void fail_replay_for_good(const char* failure);
    void dump_presentation(std::uint64_t presents_before);
    std::uint32_t scene_key_of(const std::uint8_t* rdram) const { return hooks_.scene_key ? hooks_.scene_key(rdram) : 0; }

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::unique_ptr<Job> pending_job, spare_job;
    std::unique_ptr<ScreenRequest> pending_screen;
    ResidentFrame resident;
    std::thread worker;
    bool stopping = false;
    std::uint32_t render_height = 0;
    std::uint64_t generation = 0;

    HdHooks hooks_;
    bool command_replay_ = true;
    unsigned command_lanes_ = 0;
    // Worker-local.
    ScreenRequest screen_;
    struct Replayer;
    std::unique_ptr<Replayer> replayer_;
    std::unique_ptr<GPURaster> gpu_;
    bool replay_failed_ = false;  // the GPU failed once: software for the rest of the run
    // The job as submitted, to replay in software a frame the GPU cannot draw.
    std::vector<std::uint8_t> rdram_backup_;
    std::unique_ptr<F3DEX2Interpreter> interpreter_backup_;
    // Presentation failed once: no more presents, GPU replays are read back.
    bool presentation_failed_ = false;
    // The counters of devices that were lost, and whether any of them
    // presented into a window.
    GPURaster::Statistics lost_device_stats_;
    bool lost_device_claimed_window_ = false;
    // The device in use was made after a loss and has done nothing yet.
    bool new_device_unproven_ = false;
    // The last replay drew on the GPU and its output stayed there.
    bool replayed_resident_ = false;
    // The last HD frame kept on the GPU for presentation.
    struct ResidentDescription {
        bool valid = false;
        std::uint32_t address = 0, width = 0, height = 0, offset = 0;
        std::uint32_t scene_key = 0, render_height = 0;
        std::uint64_t generation = 0, submit_time = 0;
    };
    ResidentDescription resident_gpu_;
};

} // namespace krvl
