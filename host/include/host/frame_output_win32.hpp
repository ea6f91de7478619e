#pragma once
// GDI output of a 32-bit frame into a window (Windows only).

#include <windows.h>

#include <cstdint>
#include <string>

namespace krvl {

// Draws the frame into the client area of window through dc, letterboxed to
// 4:3 (or 8:3 for aspect above 2) with black bars; smooth selects halftone
// stretching, else colour-on-colour. Nothing when the window, the pixels or
// the device context is null or the client area is empty.
//
// Returns the diagnostic line of the first few draws (empty otherwise): the
// caller prints it once it holds no lock, since a console write can block
// for as long as the user keeps a selection in the console.
std::string render_frame_to_dc(HDC dc, HWND window, const std::uint32_t* pixels, const BITMAPINFO* info,
                        std::uint32_t source_width, std::uint32_t source_height, float aspect, bool smooth);

// The same into a client area of the given size (also for memory DCs).
std::string draw_frame_letterboxed(HDC dc, int client_width, int client_height, const std::uint32_t* pixels,
                            const BITMAPINFO* info, std::uint32_t source_width, std::uint32_t source_height,
                            float aspect, bool smooth);

} // namespace krvl
