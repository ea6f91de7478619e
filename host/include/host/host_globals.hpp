#pragma once
// The host's process-wide state shared by start-up, the renderer contexts,
// the graphics task entry and the run loops.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "host/frame_output.hpp"

class WindowRendererContext;
namespace krvl {
class AsyncHDRenderer;
class IniWriter;
}
class NullRendererContext;

extern std::atomic<bool> g_running;
extern bool g_is_headless;
extern std::atomic<std::int32_t> g_render_height;
extern std::atomic<bool> g_filter_smooth;
extern std::int32_t g_original_resolution;
extern bool g_resolution_check;
extern bool g_presentation_check;
// The game window (HWND on Windows, SDL_Window* elsewhere); null when none.
// Set by the main thread (which may replace the window), read by others.
extern std::atomic<void*> g_hwnd;
// The full path of krvl.ini (written by F6, through g_ini_writer).
extern std::filesystem::path g_graphics_config;
extern krvl::IniWriter g_ini_writer;
// The game window is in borderless full screen (main thread only).
extern bool g_fullscreen;

// Orders window drawing (before a context's pixel mutex and the presented
// frame's mutex).
extern std::mutex g_window_output_mutex;
// Set while the HD worker presents into the window (the worker's own flag);
// window drawing is skipped then.
extern std::atomic<bool>& g_gpu_window_owned;

// The renderer context built by the factory; set once and never cleared.
extern std::atomic<WindowRendererContext*> g_renderer_win32;
extern std::atomic<NullRendererContext*> g_renderer_null;

// Native display-list render time (microseconds), count and maximum.
extern std::atomic<std::uint64_t> g_native_render_us;
extern std::atomic<std::uint64_t> g_native_render_count;
extern std::atomic<std::uint64_t> g_native_render_max_us;
extern std::atomic<bool> g_resolution_check_done;

// RSP tasks handed to the host, by type: 0, 1 (graphics), 2 (audio), 3, other.
extern std::atomic<std::uint64_t> g_rsp_task_types[5];

extern PresentedFrame g_presented_frame;

// The HD replay worker (started by the first snapshot or screen request).
extern krvl::AsyncHDRenderer g_hd_renderer;
// The presented frame's HD source: the worker's resident frame when it shows
// the scene in RDRAM at the render height in force.
PresentedFrame::HdSource* hd_frame_source(const std::uint8_t* rdram);
