// Small Xlib helpers for driving the game window from outside the process:
// listing top-level windows, sending keys, and reading Xvfb's XWD screen file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krvl::x11 {

struct WindowInfo {
    unsigned long id = 0;
    int x = 0;  // position of the client area on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    bool mapped = false;
    std::string title;
};

// Whether a client can connect to the display now: an X server's socket file
// appears before the server listens on it.
bool accepts_clients(const std::string& display);

// Every window below the root (depth first), with its title when it has one.
// Empty when the display cannot be opened.
std::vector<WindowInfo> list_windows(const std::string& display);

// The first mapped window whose title contains `text`.
std::optional<WindowInfo> find_window(const std::string& display, const std::string& text);

// Sends a KeyPress and a KeyRelease of `key` ("F1".."F12", "Escape", "Return")
// to the window whose title contains `text`, `presses` times in one burst (as
// a quick double tap arrives). False with `error` set when the display, the
// window or the key cannot be found.
bool send_key(const std::string& display, const std::string& text, const std::string& key, std::string& error,
              int presses = 1);

// Moves and resizes the window whose title contains `text`, as a window
// manager or the user would (there is none on a bare Xvfb).
bool move_resize(const std::string& display, const std::string& text, int x, int y, int width, int height,
                 std::string& error);

// A screen read from an XWD file, as 0xRRGGBB pixels.
struct Screen {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Reads a 24/32-bit TrueColor XWD file (Xvfb's -fbdir screen). False with
// `error` set for anything short, truncated or of another format.
bool read_xwd(const std::string& path, Screen& screen, std::string& error);

} // namespace krvl::x11
