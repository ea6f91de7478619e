#include "host/host_globals.hpp"

std::atomic<bool> g_running{true};
bool g_is_headless = false;
std::atomic<std::int32_t> g_render_height{0};
std::atomic<bool> g_filter_smooth{true};
std::int32_t g_original_resolution = -1;
bool g_resolution_check = false;
bool g_presentation_check = false;
void* g_hwnd = nullptr;
std::filesystem::path g_graphics_config;
bool g_fullscreen = false;

std::mutex g_window_output_mutex;
std::atomic<bool> g_gpu_window_owned{false};

std::atomic<WindowRendererContext*> g_renderer_win32{nullptr};
std::atomic<NullRendererContext*> g_renderer_null{nullptr};

std::atomic<std::uint64_t> g_native_render_us{0};
std::atomic<std::uint64_t> g_native_render_count{0};
std::atomic<std::uint64_t> g_native_render_max_us{0};
std::atomic<bool> g_resolution_check_done{false};

std::atomic<std::uint64_t> g_rsp_task_types[5];

PresentedFrame g_presented_frame;
