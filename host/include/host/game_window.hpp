#pragma once
// The game window as the host needs it: created on the main thread, drawn
// into by the renderer context (a 32-bit frame, letterboxed), pumped by the
// run loop. A Win32 window with GDI output on Windows, an SDL2 window surface
// elsewhere.

#include <cstdint>
#include <string>

namespace krvl {

struct GameWindow {
    void* window = nullptr;             // HWND or SDL_Window*; null on failure
    std::uint32_t thread_id = 0xFFFFFFFFu; // the creating thread
    std::string error;                  // why there is no window
};

// Creates the 640x480 game window ("Karvelo (N64 Native PC Port)"), shown
// unless visible is false.
GameWindow create_game_window(bool visible);
void destroy_game_window(void* window);

// Draws an XRGB8888 frame (red in bits 16-23) into the whole client area,
// scaled to 4:3 (8:3 for aspect above 2) with black bars. Nothing without a
// window, pixels or a usable client area.
void present_to_window(void* window, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                       float aspect, bool smooth);

// Handles the events waiting for the calling (window) thread; false once
// the window was closed or Esc pressed.
bool pump_window_events();

// The start-up line that announces the window.
std::string window_created_line(void* window);

} // namespace krvl
