/*
 * Defines the process-wide state that the host's threads share. Startup flags are plain values;
 * those crossing threads are atomics, among them render height, the window handle, native render
 * timings and RSP task counts. It also holds the single HD renderer and presented frame.
 * hd_frame_source hands PresentedFrame a per-thread source that fetches the HD renderer's resident
 * picture for the current scene key and render height.
 */
#include "host/host_globals.hpp"

#include <iostream>

#include "graphics/hd_renderer.hpp"
#include "host/graphics_task.hpp"
#include "host/ini_writer.hpp"

std::atomic<bool> g_running{true};
bool g_is_headless = false;
std::atomic<std::int32_t> g_render_height{0};
std::atomic<bool> g_filter_smooth{true};
std::int32_t g_original_resolution = -1;
bool g_resolution_check = false;
bool g_presentation_check = false;
std::atomic<void*> g_hwnd{nullptr};
std::filesystem::path g_graphics_config;
krvl::IniWriter g_ini_writer{std::cerr};
bool g_fullscreen = false;

std::mutex g_window_output_mutex;

std::atomic<WindowRendererContext*> g_renderer_win32{nullptr};
std::atomic<NullRendererContext*> g_renderer_null{nullptr};

std::atomic<std::uint64_t> g_native_render_us{0};
std::atomic<std::uint64_t> g_native_render_count{0};
std::atomic<std::uint64_t> g_native_render_max_us{0};
std::atomic<bool> g_resolution_check_done{false};

// Indexed by RSP task type; count_task puts any type of 4 or more into the last slot.
std::atomic<std::uint64_t> g_rsp_task_types[5];

PresentedFrame g_presented_frame;

krvl::AsyncHDRenderer g_hd_renderer;
// A reference to g_hd_renderer's own flag, so both names read one atomic; it relies on
// g_hd_renderer being defined above it.
std::atomic<bool>& g_gpu_window_owned = g_hd_renderer.gpu_window_owned;

namespace {
class ResidentHdSource final : public PresentedFrame::HdSource {
public:
    const std::uint8_t* rdram = nullptr;
    // The three position arguments are ignored. It returns false when the render height is not
    // positive or no RDRAM is set; otherwise it returns copy_resident's result for the scene key
    // at that height.
    bool fetch(std::uint32_t, std::uint32_t, std::uint32_t, std::vector<std::uint16_t>& pixels, std::uint32_t& width,
               std::uint32_t& height) override {
        const std::int32_t render_height = g_render_height.load();
        if (render_height <= 0 || rdram == nullptr) return false;
        return g_hd_renderer.copy_resident(krvl::scene_key(rdram), static_cast<std::uint32_t>(render_height), pixels,
                                           width, height);
    }
};
} // namespace

// The returned object is thread-local and each call overwrites its rdram, so the pointer is meant
// for the calling thread only.
PresentedFrame::HdSource* hd_frame_source(const std::uint8_t* rdram) {
    // One per thread: the Gfx thread and the window thread may both present.
    thread_local ResidentHdSource source;
    source.rdram = rdram;
    return &source;
}
