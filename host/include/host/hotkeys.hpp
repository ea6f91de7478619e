#pragma once
// Key handling of the game window, shared by the Win32 window procedure and
// the SDL event loop: which hotkey does what, the internal-resolution cycle
// with its krvl.ini write, and the texts of the title bar and the live line.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace krvl {

class IniWriter;

enum class HotkeyKey { Other, Escape, Enter, F1, F2, F3, F4, F5, F6, F7, F11 };

enum class WindowEventKind {
    KeyDown,       // a key without Alt
    SystemKeyDown, // a key with Alt held (or F10)
    KeyUp,
    Close,         // the user asked to close the window
    Destroy,       // the window is going away
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::KeyDown;
    HotkeyKey key = HotkeyKey::Other;
    bool repeat = false; // the key was already down (auto-repeat)
    bool alt = false;    // Alt was held
};

// What the platform window has to do after an event, in this order: close
// the controls mapper, resize, toggle full screen, show the mapper, post the
// quit message, refresh the pads, then either default processing or return
// `result`.
struct HotkeyActions {
    bool close_mapper = false;
    int window_scale = 0; // 1..4: client area of 320n x 240n
    bool toggle_fullscreen = false;
    bool show_mapper = false;
    bool post_quit = false;
    bool refresh_input = false;
    bool default_processing = false;
    long result = 0;
    bool operator==(const HotkeyActions&) const = default;
};

// The settings the hotkeys change. The atomics are read by other threads.
struct HotkeySettings {
    std::atomic<bool>* running = nullptr;
    std::atomic<bool>* filter_smooth = nullptr;
    std::atomic<std::int32_t>* render_height = nullptr;
    std::filesystem::path ini_file;  // krvl.ini
    IniWriter* ini_writer = nullptr; // makes the F6 write (none: nothing saved)
    bool headless = false;           // no pad refresh in headless runs
};

// 0 -> 720 -> 1080 -> 2160 -> 0; any other value -> 0.
std::int32_t next_render_height(std::int32_t height);

// Handles one window event: changes the settings (F5, F6, Esc, close), has
// RenderHeight written to the ini file on F6 through the settings' writer
// (which reports a failure; the event does not wait for the write) and says
// what the window must do.
HotkeyActions handle_window_event(const WindowEvent& event, HotkeySettings& settings);

// The line a failed F6 write prints.
inline constexpr const char* ini_save_failed_line =
    "[Graphics] Could not save krvl.ini; resolution applies to this session.\n";

// "Intro", "Menus", "Race (In-Game)" or "Game".
const char* mode_name(std::uint32_t mode);
// "4K (2160p)", "1080p", "720p" or "Native".
const char* render_name(std::int32_t height);

// VIs x 1000 / elapsed whole milliseconds (0 for no time).
double frames_per_second(std::uint64_t vis, std::uint64_t elapsed_ms);

// The window title (at most 255 characters).
std::string window_title(std::uint32_t mode, double fps, std::uint32_t triangles, std::uint32_t audio_buffers,
                         bool smooth, std::int32_t render_height);

struct LiveValues {
    std::uint32_t mode = 0;
    double fps = 0;
    std::uint64_t display_lists = 0, screen_updates = 0;
    std::uint32_t rsp_busy = 0, thread7 = 0;
    std::uint8_t stage = 0;
    std::uint32_t stage_timer = 0;
};
// The once-a-second "[Live]" line of interactive runs.
std::string live_line(const LiveValues& values);

} // namespace krvl
