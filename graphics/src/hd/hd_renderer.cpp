// The HD replay worker: snapshots, screen requests, generations, replay and
// publication of the resident frame, and the report lines.
#include "graphics/hd_renderer.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>

#include "graphics/command_executor.hpp"
#include "thread_messages.hpp"
#include "worker_priority.hpp"
#include "zaziridured/rdram.hpp"
#include "zaziridured/renderer.hpp"
#include "../steady_clock.hpp"

namespace krvl {

namespace {

// The size of each job's RDRAM copy, and the limit checked before copying screen pixels.
constexpr std::uint32_t rdram_bytes = zaziridured::rdram_size;
// Keeps the low 29 bits of the origin register: 0x80100000 becomes 0x00100000.
constexpr std::uint32_t physical_mask = 0x1FFFFFFF;
// Cap on published frames: 16,777,216 pixels.
constexpr std::uint64_t max_published_pixels = 0x1000000;

// A GPU replay failed for good (reported where it happened); the frame is
// dropped.
struct GpuReplayFailed {};

// Only these heights set surfaces.target_height in prepare; any other height leaves it as it is.
bool known_height(std::uint32_t h) { return h == 0 || h == 720 || h == 1080 || h == 2160; }

// The part of the colour image that is scanned out: the VI frame when it
// matches the image's width and nearly its height, else the whole image.
struct FrameRegion {
    std::uint32_t origin = 0, width = 0, height = 0;
};
// Uses the VI frame when its width matches and its height is at most 8 lines short of the image.
// For a full height of 240, a VI height of 236 selects the VI region, while 230 selects the whole
// image.
FrameRegion frame_region(const AsyncHDRenderer::Job& job) {
    const F3DEX2Interpreter& gi = job.interpreter;
    const std::uint32_t width = gi.color_image.width, full = gi.image_height(width);
    if (job.vi_width == width && job.vi_height != 0 && job.vi_height + 8 >= full && job.vi_height <= full)
        return {gi.color_image.address + job.origin_offset, width, job.vi_height};
    return {gi.color_image.address, width, full};
}

} // namespace

// The worker's replay machinery, created with the first job.
struct AsyncHDRenderer::Replayer {
    // executor is declared before raster, so it is built first and can be handed to raster here.
    explicit Replayer(unsigned lanes) : executor(lanes), raster(executor) {}
    gpu::CommandExecutor executor;
    gpu::CommandRaster raster;
};

AsyncHDRenderer::AsyncHDRenderer() = default;
AsyncHDRenderer::~AsyncHDRenderer() { shutdown(); }

std::uint64_t AsyncHDRenderer::current_generation() const {
    std::lock_guard lock(mutex);
    return generation;
}

bool AsyncHDRenderer::stopped() const {
    std::lock_guard lock(mutex);
    return stopping;
}

std::uint32_t AsyncHDRenderer::current_render_height() const {
    std::lock_guard lock(mutex);
    return render_height;
}

// Copies all of RDRAM and the interpreter into a job outside the lock. The job is queued only if
// the generation and height did not change during the copy.
void AsyncHDRenderer::submit(const F3DEX2Interpreter& interpreter, const zaziridured::renderer::OSTask* task,
                             std::uint32_t height) {
    if (task == nullptr || interpreter.rdram == nullptr) return;
    std::unique_ptr<Job> job;
    std::uint64_t taken_generation = 0;
    {
        std::unique_lock lock(mutex);
        if (stopping) return;
        // A new render height starts a new generation. It drops the pending job and the resident
        // frame, so nothing drawn at the old height is shown.
        if (height != render_height) {
            pending_job.reset();
            ++generation;
            render_height = height;
            resident = ResidentFrame{};
        }
        // A height of 0 only resets the state; no job is queued.
        if (height == 0) return;
        // A recycled job is reused first. Otherwise a queued job that has not started is taken
        // over and counted as replaced.
        if (spare_job) {
            job = std::move(spare_job);
        } else if (pending_job) {
            job = std::move(pending_job);
            replaced.fetch_add(1);
        }
        // Remembered so a height change during the unlocked copy can be detected.
        taken_generation = generation;
    }
    if (!job) job = std::make_unique<Job>();

    job->submit_time = steady_ns();
    job->rdram.assign(interpreter.rdram, interpreter.rdram + rdram_bytes);
    job->interpreter = interpreter;
    job->dl_address = task->words[12];
    job->ucode_data = task->words[6];
    job->ucode_data_size = task->words[7];
    job->render_height = height;
    job->scene_key = scene_key_of(job->rdram.data());
    job->origin_offset = 0;
    job->vi_width = job->vi_height = 0;
    HdScanout scan;
    if (hooks_.scanout && hooks_.scanout(scan)) {
        job->vi_width = scan.width;
        job->vi_height = scan.height;
        const std::uint32_t origin = scan.origin_register & physical_mask;
        const std::uint32_t address = interpreter.color_image.address;
        // The offset is accepted only when the VI origin is at or after the colour image and less
        // than width * 8 bytes past it. For width 320 that means offsets 0 to 2559; otherwise it
        // stays 0.
        if (origin >= address && std::uint64_t(origin - address) < std::uint64_t(interpreter.color_image.width) * 8)
            job->origin_offset = origin - address;
    }

    std::lock_guard lock(mutex);
    // A stale job is destroyed here rather than recycled.
    if (stopping || render_height != height || generation != taken_generation) return;
    job->generation = generation;
    // Overwriting a job the worker has not taken yet counts as a replacement.
    if (pending_job) replaced.fetch_add(1);
    pending_job = std::move(job);
    // The worker thread starts with the first job or screen request.
    if (!worker.joinable()) start_locked();
    wake.notify_one();
}

bool AsyncHDRenderer::queue_screen(void* window, const std::uint8_t* rdram, std::uint32_t origin,
                                   std::uint32_t width, std::uint32_t height, bool is16) {
    // With no HD height, the request is refused unless the worker already owns the window, so the
    // caller draws the frame itself.
    const std::uint32_t height_now = hooks_.render_height ? hooks_.render_height() : 0;
    if (height_now == 0 && !gpu_window_owned.load()) return false;
    auto request = std::make_unique<ScreenRequest>();
    request->window = window;
    request->scene_key = rdram ? scene_key_of(rdram) : 0;
    request->render_height = height_now;
    request->smooth = hooks_.smooth ? hooks_.smooth() : true;
    // Pixels are copied only for a 16-bit image lying entirely inside RDRAM. Otherwise has_pixels
    // stays false and the resident frame is never matched to this request.
    if (rdram && origin != 0 && width != 0 && height != 0 && is16 &&
        std::uint64_t(origin) + std::uint64_t(width) * height * 2 <= rdram_bytes) {
        // Raw bytes: the origin is the game's and may be odd.
        request->pixels.resize(std::size_t(width) * height);
        std::memcpy(request->pixels.data(), rdram + origin, request->pixels.size() * 2);
        request->width = width;
        request->height = height;
        request->has_pixels = true;
    }
    {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        // A newer request replaces one the worker has not taken yet.
        pending_screen = std::move(request);
        if (!worker.joinable()) start_locked();
        wake.notify_one();
    }
    // The caller learns whether the worker owns the window and so whether it should skip its own
    // drawing.
    return gpu_window_owned.load();
}

// Keeps at most one spare job. Surfaces are cleared outside the lock.
void AsyncHDRenderer::recycle(std::unique_ptr<Job> job) {
    if (!job) return;
    job->interpreter.surfaces.clear();
    std::lock_guard lock(mutex);
    if (!stopping && !spare_job) spare_job = std::move(job);
}

void AsyncHDRenderer::start_locked() {
    // Reset before the thread starts, so shutdown waits for this worker to finish.
    worker_exited.store(false);
    worker = std::thread([this] { run(); });
}

void AsyncHDRenderer::run() {
    lower_current_thread_priority();
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mutex);
            // Wakes for a job, a screen request or a stop. A screen request alone leaves job
            // empty.
            wake.wait(lock, [&] { return stopping || pending_job || pending_screen; });
            if (stopping) break;
            job = std::move(pending_job);
            if (pending_screen) {
                screen_ = std::move(*pending_screen);
                pending_screen.reset();
            }
        }
        if (!job) {
            // A screen request alone is presented once the GPU raster exists.
            if (screen_.window != nullptr && gpu_) present_screen();
            continue;
        }
        const std::uint64_t started = steady_ns();
        try {
            if (hooks_.before_replay) hooks_.before_replay(job->generation);
            replay(*job);
        } catch (const GpuReplayFailed&) {
            failed_replays.fetch_add(1);
            recycle(std::move(job));
            continue;
        } catch (const std::exception& e) {
            // Only this frame is lost: the next snapshot replays as usual.
            std::cerr << "[HD worker] Replay failed: " << e.what() << "; frame skipped.\n";
            failed_replays.fetch_add(1);
            // Detaching the raster and discarding the command raster keep the next replay from
            // starting on this frame's half-built state.
            job->interpreter.raster = nullptr;
            if (replayer_) replayer_->raster.discard();
            recycle(std::move(job));
            continue;
        }
        publish(std::move(job), started);
        if (screen_.window != nullptr) present_screen();
    }
    // Teardown order: the replayer first, then statistics (including those of lost devices), then
    // the device. The window is given back without replacement. worker_exited is set last so
    // shutdown's wait loop ends only after all of this.
    replayer_.reset();
    GPURaster::Statistics stats = lost_device_stats_;
    if (gpu_) gpu::add_statistics(stats, gpu_->statistics());
    gpu_stats = stats;
    gpu_.reset();  // releases the device and the swap chain
    give_window_back(false);
    worker_exited.store(true);
}

std::unique_ptr<GPURaster> AsyncHDRenderer::make_gpu_raster() const {
    return hooks_.make_gpu_raster ? hooks_.make_gpu_raster() : std::make_unique<GPURaster>();
}

bool AsyncHDRenderer::replace_lost_device(const char* failure) {
    // A device lost again before it did anything is not made a third time.
    if (new_device_unproven_) return false;
    std::cerr << "[HD GPU] Device lost: " << failure << "; creating a new device.\n";
    resident_gpu_.valid = false;  // its surface went with the device
    if (gpu_) {
        gpu::add_statistics(lost_device_stats_, gpu_->statistics());
        lost_device_claimed_window_ = lost_device_claimed_window_ || gpu_->claimed_window();
    }
    // The old swap chain and device go first: the window takes one swap chain.
    gpu_.reset();
    gpu_ = make_gpu_raster();
    device_rebuilds.fetch_add(1);
    new_device_unproven_ = true;
    // Returns false when the new device is unavailable, and the caller then gives up on the GPU.
    return gpu_->available();
}

// Brings back the state from before the GPU attempt, which may have changed RDRAM and the
// interpreter, so software replays from the same start.
void AsyncHDRenderer::restore_job(Job& job) {
    job.rdram = rdram_backup_;
    job.interpreter = *interpreter_backup_;
    prepare(job);
}

// Points the interpreter and its surfaces at the job's own RDRAM copy, with no raster or pool
// attached.
void AsyncHDRenderer::prepare(Job& job) const {
    F3DEX2Interpreter& gi = job.interpreter;
    gi.log_enabled = false;
    gi.rdram = job.rdram.data();
    gi.surfaces.clear();
    gi.surfaces.rdram = gi.rdram;
    if (known_height(job.render_height)) gi.surfaces.target_height = job.render_height;
    gi.raster = nullptr;
    gi.surfaces.pool = nullptr;
}

// Tries the GPU first. It falls back to software when there is no GPU, it is unavailable, it
// failed for good, or replay_on_gpu returns false.
void AsyncHDRenderer::replay(Job& job) {
    replayed_resident_ = false;
    prepare(job);
    if (!gpu_) gpu_ = make_gpu_raster();
    if (gpu_ && gpu_->available() && !replay_failed_ && replay_on_gpu(job)) return;
    replay_in_software(job);
}

bool AsyncHDRenderer::replay_on_gpu(Job& job) {
    F3DEX2Interpreter& gi = job.interpreter;
    // Both backups are refreshed before every GPU attempt, which costs a full RDRAM copy per
    // frame.
    rdram_backup_ = job.rdram;
    if (!interpreter_backup_) interpreter_backup_ = std::make_unique<F3DEX2Interpreter>(nullptr);
    *interpreter_backup_ = gi;
    try {
        // With a window to present into, the frame stays on the GPU;
        // otherwise it is read back for the presented frame's screenshots.
        const bool resident = hooks_.window && hooks_.window() != nullptr && !presentation_failed_;
        gpu_->begin_frame(resident);
        gi.raster = gpu_.get();
        gi.process_display_list(job.dl_address, job.ucode_data, job.ucode_data_size);
        gi.raster = nullptr;
        gpu_frames.fetch_add(1);
        replayed_resident_ = resident;
        new_device_unproven_ = false;
        return true;
    } catch (const gpu::FrameUnsupported&) {
        // Software can draw this frame; later frames try the GPU again.
        gi.raster = nullptr;
        restore_job(job);
        gpu_software_frames.fetch_add(1);
        return false;
    } catch (const gpu::DeviceLost& lost) {
        // A new device draws the next frames; this one is drawn in software.
        gi.raster = nullptr;
        if (!replace_lost_device(lost.what())) fail_replay_for_good(lost.what());
        restore_job(job);
        return false;
    } catch (const std::exception& failure) {
        gi.raster = nullptr;
        fail_replay_for_good(failure.what());
    }
}

// The thrown GpuReplayFailed is caught in run, and this frame is dropped rather than redrawn.
// replay_failed_ sends all later frames to software.
void AsyncHDRenderer::fail_replay_for_good(const char* failure) {
    std::cerr << "[HD GPU] Replay failed: " << failure << "; software fallback.\n";
    if (gpu_) gpu_->release_presentation();
    give_window_back(true);
    resident_gpu_.valid = false;
    replay_failed_ = true;
    throw GpuReplayFailed{};
}

void AsyncHDRenderer::replay_in_software(Job& job) {
    F3DEX2Interpreter& gi = job.interpreter;
    // Without command replay the interpreter runs with no raster attached.
    if (command_replay_) {
        if (!replayer_) replayer_ = std::make_unique<Replayer>(command_lanes_);
        replayer_->raster.discard();  // nothing of an earlier list is left open
        gi.raster = &replayer_->raster;
        gi.surfaces.pool = &replayer_->executor.pool();  // idle between batches
    }
    gi.process_display_list(job.dl_address, job.ucode_data, job.ucode_data_size);
    // Counts only frames drawn through the command raster.
    if (gi.raster) command_frames.fetch_add(1);
    gi.raster = nullptr;
    gi.surfaces.pool = nullptr;
}

void AsyncHDRenderer::publish(std::unique_ptr<Job> job, std::uint64_t started) {
    const FrameRegion region = frame_region(*job);
    std::vector<std::uint16_t> pixels;
    std::uint32_t width = 0, height = 0;
    bool extracted = false;
    // After a resident GPU replay only a description is kept. Otherwise pixels are read from the
    // surfaces, and only when the copy succeeds and stays under the cap.
    if (replayed_resident_) {
        // The frame stays on the GPU: its description is published, no pixels.
        const F3DEX2Interpreter& gi = job->interpreter;
        resident_gpu_ = {true,
                         gi.color_image.address,
                         region.width,
                         region.height,
                         region.origin - gi.color_image.address,
                         job->scene_key,
                         job->render_height,
                         job->generation,
                         job->submit_time};
        resident_gpu_frames.fetch_add(1);
    } else {
        resident_gpu_.valid = false;
        extracted =
            job->interpreter.surfaces.copy_scanout(region.origin, region.width, region.height, pixels, width, height) &&
            std::uint64_t(width) * height <= max_published_pixels;
    }

    const std::uint64_t d = steady_ns() - started;
    last_replay_ms.store(d / 1000000);
    replay_us_total.fetch_add(d / 1000);
    {
        std::lock_guard lock(mutex);
        // A job from an older generation or height is not published, even if its replay succeeded.
        const bool current = !stopping && job->generation == generation && job->render_height == render_height;
        if ((extracted || replayed_resident_) && current) {
            resident.pixels = std::move(pixels);
            resident.width = width;
            resident.height = height;
            resident.scene_key = job->scene_key;
            resident.render_height = job->render_height;
            resident.generation = job->generation;
            resident.submit_time = job->submit_time;
            completed.fetch_add(1);
        } else if (replayed_resident_) {
            resident_gpu_.valid = false;  // not published: never shown
        }
        // Takes a screen request that arrived during the replay, so run presents it right after
        // publishing.
        if (pending_screen) {
            screen_ = std::move(*pending_screen);
            pending_screen.reset();
        }
    }
    // Counted once the frame is published or dropped, so whoever sees the
    // count sees the frame's outcome too.
    replay_count.fetch_add(1);
    recycle(std::move(job));
}

// Gives the caller a copy only when the scene key, height and generation all match the resident
// frame.
bool AsyncHDRenderer::copy_resident(std::uint32_t scene_key, std::uint32_t height, std::vector<std::uint16_t>& pixels,
                                    std::uint32_t& width, std::uint32_t& out_height) {
    std::lock_guard lock(mutex);
    if (height == 0 || resident.pixels.empty() || resident.scene_key != scene_key || resident.render_height != height ||
        resident.generation != generation)
        return false;
    pixels = resident.pixels;
    width = resident.width;
    out_height = resident.height;
    snapshot_age_ms.store((steady_ns() - resident.submit_time) / 1000000);
    return true;
}

// Clears all queued work under the lock before waking the worker.
void AsyncHDRenderer::shutdown() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        pending_job.reset();
        pending_screen.reset();
        spare_job.reset();
    }
    wake.notify_one();
    if (!worker.joinable()) return;
    // The worker may need this thread's window to answer before it can end.
    while (!worker_exited.load()) {
        dispatch_waiting_messages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
}

void AsyncHDRenderer::diagnostics(std::ostream& out) const {
    const std::uint64_t count = replay_count.load();
    // Divides in integers before converting: 12345 us over 4 replays gives 3086, printed as 3.086
    // ms.
    const double average = count ? double(replay_us_total.load() / count) / 1000.0 : 0.0;
    out << "[HD worker] Completed: " << completed.load() << ", pending snapshots replaced: " << replaced.load()
        << ", last replay: " << last_replay_ms.load() << " ms; native timing path retained.\n";
    out << "[HD GPU] Hardware frames: " << gpu_frames.load() << ".\n";
    out << "[HD latency] Average replay: " << average << " ms; last submitted snapshot age: "
        << snapshot_age_ms.load() << " ms.\n";
    const GPURaster::Statistics& g = gpu_stats;
    out << "[GPU resources] Surface allocations: " << g.surface_allocations << ", input allocations: "
        << g.input_allocations << ", raster dispatches: " << g.dispatches << ", readback bytes: " << g.readback_bytes
        << ".\n";
    out << "[DXGI] Presents: " << g.presents << ", occluded: " << g.occluded << ", busy skipped: " << g.busy_skipped
        << ", resizes: " << g.resizes << ", resident HD frames: " << resident_gpu_frames.load()
        << ", final CPU readbacks: " << g.final_readbacks << ".\n";
    // The spans are kept in microseconds; both figures are printed in ms.
    const double average_span = g.timeline_samples ? double(g.timeline_total_us / g.timeline_samples) / 1000.0 : 0.0;
    // The first long frame is printed as held in the GPU statistics.
    out << "[GPU timeline] Samples: " << g.timeline_samples << ", average replay span: " << average_span
        << " ms, maximum: "
        << double(g.timeline_max_us) / 1000.0 << " ms; unavailable slots skipped: " << g.timeline_unavailable
        << ", spans over 100 ms: " << g.timeline_over_100ms << ", first long frame: " << g.first_long_frame
        << ". Resident replay CPU time does not wait for GPU completion.\n";
}

// Prints the same report to standard output.
void AsyncHDRenderer::diagnostics() const { diagnostics(std::cout); }

} // namespace krvl
