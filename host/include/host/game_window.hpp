#pragma once
// The game window as the host needs it: created on the main thread, drawn
// into by the renderer context (a 32-bit frame, letterboxed), pumped by the
// run loops, and driven by the hotkeys (host/hotkeys.hpp). A Win32 window
// with GDI output on Windows, an SDL2 window surface elsewhere.

#include <cstdint>
#include <string>

#include "host/hotkeys.hpp"

namespace krvl {

struct GameWindow {
    void* window = nullptr;                // HWND or SDL_Window*; null on failure
    std::uint32_t thread_id = 0xFFFFFFFFu; // the creating thread
    std::string error;                     // why there is no window
};

// Creates the 640x480 game window ("Karvelo (N64 Native PC Port)"), shown
// unless visible is false.
GameWindow create_game_window(bool visible);
void destroy_game_window(void* window);

// Draws an XRGB8888 frame (red in bits 16-23) into the whole client area,
// scaled to 4:3 (8:3 for aspect above 2) with black bars. Nothing without a
// window, pixels or a usable client area. Returns a diagnostic line to print
// once the caller holds no lock (empty when there is none).
std::string present_to_window(void* window, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                       float aspect, bool smooth);

// Asks for the whole client area to be drawn again (after the GPU gave the
// window back). Nothing without a window.
void invalidate_window(void* window);

// Asks the window thread, from any thread, for a new game window in place of
// g_hwnd, after the GPU gave up a window it had presented into: on Windows
// GDI cannot draw into a window that has had a flip-model swap chain. The
// new window takes the old one's place, size, title and full-screen state,
// becomes g_hwnd, the window renderer context's and the controls' game
// window, and is drawn with the last frame; the old one goes without ending
// the run (an open controls mapper, which it owns, closes with it). Where
// windows keep no such mark (SDL), the window is only drawn again.
void request_new_game_window();

// Handles every event waiting for the calling (window) thread through the
// hotkeys. False when the quit message was among them (handling stops
// there); with drop_quit the quit message is removed without stopping.
bool pump_window_events(bool drop_quit = false);

// One window event through the hotkeys with the host's settings (running
// flag, filter, render height, krvl.ini): refreshes the pads when asked to
// and returns what the platform window still has to do (resize, full
// screen, quit message, default processing).
HotkeyActions dispatch_window_event(const WindowEvent& event);

// Sets the title bar text.
void set_window_title(void* window, const std::string& title);

// Leaves full screen when it is on, then gives the window a client area of
// 320n x 240n without moving it.
void resize_window_scale(void* window, int n);

// Switches between the saved placement and borderless full screen over the
// window's monitor; g_fullscreen tells which is on. A failed query leaves
// the window as it is.
void toggle_fullscreen(void* window);

// Delivers an F11 key press to the window synchronously, as the first press
// or as an auto-repeat, through the same key handling as real keys.
void send_fullscreen_key(void* window, bool repeat);

// The start-up line that announces the window.
std::string window_created_line(void* window);

} // namespace krvl
