// The part of the game window's key handling shared by both platforms: the
// hotkeys applied to the host's settings.

#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/input_bridge.hpp"
#include "krvl/controls/controls.hpp"

namespace krvl {

HotkeyActions dispatch_window_event(const WindowEvent& event) {
    HotkeySettings settings;
    settings.running = &g_running;
    settings.filter_smooth = &g_filter_smooth;
    settings.render_height = &g_render_height;
    settings.ini_file = g_graphics_config;
    settings.ini_writer = &g_ini_writer;
    settings.headless = g_is_headless;
    HotkeyActions actions = handle_window_event(event, settings);
    if (actions.close_mapper) controls::close_mapper();
    if (actions.refresh_input) update_key_input();
    return actions;
}

} // namespace krvl
