// The one key-handling state machine of the game window.

#include "host/hotkeys.hpp"

#include <cstdio>
#include <string>

#include "host/ini_writer.hpp"

namespace krvl {

// Cycles 0 → 720 → 1080 → 2160 → 0. Any value outside that cycle returns to 0.
std::int32_t next_render_height(std::int32_t height) {
    switch (height) {
    case 0: return 720;
    case 720: return 1080;
    case 1080: return 2160;
    default: return 0;
    }
}

namespace {

// running may be null. The quit is still posted, and the result is 0.
void stop_running(HotkeySettings& settings, HotkeyActions& actions) {
    if (settings.running != nullptr) settings.running->store(false);
    actions.post_quit = true;
    actions.result = 0;
}

// Headless windows never refresh input. These events still pass on to default processing.
void refresh_and_default(const HotkeySettings& settings, HotkeyActions& actions) {
    actions.refresh_input = !settings.headless;
    actions.default_processing = true;
}

} // namespace

HotkeyActions handle_window_event(const WindowEvent& event, HotkeySettings& settings) {
    HotkeyActions actions;
    switch (event.kind) {
    case WindowEventKind::Close:
        // Close also closes the mapper, while Destroy only stops the loop.
        actions.close_mapper = true;
        stop_running(settings, actions);
        return actions;
    case WindowEventKind::Destroy:
        stop_running(settings, actions);
        return actions;
    case WindowEventKind::KeyUp:
        refresh_and_default(settings, actions);
        return actions;
    case WindowEventKind::SystemKeyDown:
        // F11 or Alt+Enter toggles fullscreen once per press. A repeat sets no toggle, but the
        // result is still 0 and default processing stays off, so the key is consumed either way.
        if (event.key == HotkeyKey::F11 || (event.key == HotkeyKey::Enter && event.alt)) {
            actions.toggle_fullscreen = !event.repeat;
            actions.result = 0;
        } else {
            actions.default_processing = true;
        }
        return actions;
    case WindowEventKind::KeyDown:
        break;
    }

    switch (event.key) {
    case HotkeyKey::Escape:
        stop_running(settings, actions);
        return actions;
    case HotkeyKey::F1:
    case HotkeyKey::F2:
    case HotkeyKey::F3:
    case HotkeyKey::F4:
        // Relies on F1 to F4 being consecutive in HotkeyKey, which maps them to window scales 1 to
        // 4.
        actions.window_scale = 1 + static_cast<int>(event.key) - static_cast<int>(HotkeyKey::F1);
        refresh_and_default(settings, actions);
        return actions;
    case HotkeyKey::F5:
        if (settings.filter_smooth != nullptr) {
            bool smooth = settings.filter_smooth->load();
            // On failure, compare_exchange_weak reloads smooth, so each retry flips the latest
            // value and concurrent presses are not lost.
            while (!settings.filter_smooth->compare_exchange_weak(smooth, !smooth)) {
            }
        }
        refresh_and_default(settings, actions);
        return actions;
    case HotkeyKey::F6:
        // Repeats are ignored, so holding F6 steps only once. The new height is stored first and
        // then written to the ini file when a writer exists.
        if (!event.repeat && settings.render_height != nullptr) {
            const std::int32_t height = next_render_height(settings.render_height->load());
            settings.render_height->store(height);
            if (settings.ini_writer != nullptr)
                settings.ini_writer->write(settings.ini_file, "Graphics", "RenderHeight", std::to_string(height),
                                           ini_save_failed_line);
        }
        refresh_and_default(settings, actions);
        return actions;
    case HotkeyKey::F7:
        // F7 asks for the mapper only on a fresh press. Both a press and a repeat consume the key.
        actions.show_mapper = !event.repeat;
        actions.result = 0;
        return actions;
    case HotkeyKey::F11:
        actions.toggle_fullscreen = !event.repeat;
        actions.result = 0;
        return actions;
    case HotkeyKey::Enter:
    case HotkeyKey::Other:
        break;
    }
    // Enter as a normal key, and any other key, gets input refreshed and default processing.
    refresh_and_default(settings, actions);
    return actions;
}

const char* mode_name(std::uint32_t mode) {
    switch (mode) {
    case 0: return "Intro";
    case 1: return "Menus";
    case 2: return "Race (In-Game)";
    // Modes above 2 all share the name "Game".
    default: return "Game";
    }
}

const char* render_name(std::int32_t height) {
    switch (height) {
    case 2160: return "4K (2160p)";
    case 1080: return "1080p";
    case 720: return "720p";
    // Any height without a listed name, including 0, shows as "Native".
    default: return "Native";
    }
}

double frames_per_second(std::uint64_t vis, std::uint64_t elapsed_ms) {
    // With zero elapsed time there is no rate, so the result is 0. For example, 300 frames in 5000
    // ms gives 60.0.
    if (elapsed_ms == 0) return 0.0;
    return static_cast<double>(vis) * 1000.0 / static_cast<double>(elapsed_ms);
}

std::string window_title(std::uint32_t mode, double fps, std::uint32_t triangles, std::uint32_t audio_buffers,
                         bool smooth, std::int32_t render_height) {
    char text[256];
    // Titles longer than the 256-byte buffer are truncated.
    std::snprintf(text, sizeof text,
                  "Karvelo (PC) | %s | %.1f FPS | Tris: %u | Audio: %u buf | Filter: %s [F5] | Render: %s [F6]",
                  mode_name(mode), fps, triangles, audio_buffers, smooth ? "Smooth" : "Crisp",
                  render_name(render_height));
    return text;
}

std::string live_line(const LiveValues& v) {
    char fps[64];
    // FPS is printed with one decimal place. The other values are printed as whole numbers.
    std::snprintf(fps, sizeof fps, "%.1f", v.fps);
    return std::string("[Live] Mode: ") + mode_name(v.mode) + " | FPS: " + fps +
           " | DLs: " + std::to_string(v.display_lists) + " | Screens: " + std::to_string(v.screen_updates) +
           " | RSP_Busy: " + std::to_string(v.rsp_busy) + " | Th7: " + std::to_string(v.thread7) +
           " | Stage: " + std::to_string(v.stage) + " (T=" + std::to_string(v.stage_timer) + ")\n";
}

} // namespace krvl
