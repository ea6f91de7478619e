// The part of the game window's key handling shared by both platforms: the
// hotkeys applied to the host's settings.

#include <iostream>

#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/input_bridge.hpp"

namespace krvl {

HotkeyActions dispatch_window_event(const WindowEvent& event) {
    HotkeySettings settings;
    settings.running = &g_running;
    settings.filter_smooth = &g_filter_smooth;
    settings.render_height = &g_render_height;
    settings.ini_file = g_graphics_config;
    settings.headless = g_is_headless;
    HotkeyActions actions = handle_window_event(event, settings, std::cerr);
    if (actions.refresh_input) update_key_input();
    // The controls mapper (F7) is not part of this build: there is nothing to
    // show or close.
    return actions;
}

} // namespace krvl
