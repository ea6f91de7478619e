// The HD worker's presentation: it takes the window from the host's own
// drawing before its first present, shows the resident HD frame when it
// belongs to the scanned-out scene (else the native frame, scaled by the
// GPU), writes the presentation check's dumps, and gives the window back for
// good when presenting fails.
#include <chrono>
#include <exception>
#include <iostream>
#include <string>

#include "graphics/gpu_present.hpp"
#include "graphics/hd_renderer.hpp"
#include "../steady_clock.hpp"

namespace krvl {

void AsyncHDRenderer::take_window() {
    if (hooks_.window_output_mutex) {
        std::lock_guard output(*hooks_.window_output_mutex);
        gpu_window_owned.store(true);
    } else {
        gpu_window_owned.store(true);
    }
}

void AsyncHDRenderer::give_window_back(bool window_lost) {
    // Without the mutex: the host's drawing may hold it while it waits for
    // nothing of the worker's.
    if (!gpu_window_owned.exchange(false)) return;
    const bool presented_into = lost_device_claimed_window_ || (gpu_ && gpu_->claimed_window());
    if (window_lost && presented_into && hooks_.replace_window) {
        hooks_.replace_window();
    } else if (hooks_.repaint_window) {
        hooks_.repaint_window();
    }
}

void AsyncHDRenderer::fail_presentation(const char* failure) {
    std::cerr << "[DXGI] Presentation failed: " << failure << "; GPU replay with CPU readback/GDI fallback.\n";
    if (gpu_) gpu_->release_presentation();
    give_window_back(true);
    resident_gpu_.valid = false;
    presentation_failed_ = true;
}

void AsyncHDRenderer::present_screen() {
    if (!gpu_ || !gpu_->available() || replay_failed_ || presentation_failed_) return;
    take_window();
    bool show_resident = false;
    ResidentDescription shown;
    {
        std::lock_guard lock(mutex);
        show_resident = resident_gpu_.valid && screen_.has_pixels && screen_.scene_key == resident_gpu_.scene_key &&
                        screen_.render_height == resident_gpu_.render_height &&
                        resident_gpu_.generation == generation;
        shown = resident_gpu_;
    }
    try {
        const std::uint64_t presents_before = gpu_->statistics().presents;
        bool presented = false;
        if (show_resident && gpu_->has_target(shown.address, shown.width)) {
            presented = gpu_->present_target(screen_.window, shown.address, shown.width, shown.height, shown.offset,
                                             screen_.smooth);
            snapshot_age_ms.store((steady_ns() - shown.submit_time) / 1000000);
        } else {
            presented =
                gpu_->present_native(screen_.window, screen_.pixels, screen_.width, screen_.height, screen_.smooth);
        }
        if (presented) new_device_unproven_ = false;
        dump_presentation(presents_before);
    } catch (const gpu::DeviceLost& lost) {
        // The next screen request presents through a new device, into the
        // same window, which the worker keeps meanwhile.
        if (!replace_lost_device(lost.what())) fail_presentation(lost.what());
    } catch (const std::exception& failure) {
        fail_presentation(failure.what());
    }
}

void AsyncHDRenderer::dump_presentation(std::uint64_t presents_before) {
    if (!hooks_.save_presentation) return;
    const std::uint64_t presents = gpu_->statistics().presents;
    if (!gpu::dump_due(presents_before, presents)) return;
    std::vector<std::uint32_t> output;
    std::uint32_t width = 0, height = 0;
    if (!gpu_->capture_output(output, width, height)) return;  // nothing is written
    std::vector<std::uint16_t> pixels(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) pixels[i] = gpu::captured_to_rgba5551(output[i]);
    hooks_.save_presentation("framebuffer_dxgi_" + std::to_string(presents) + ".bmp", pixels, width, height);
}

} // namespace krvl
