// GDI output: letterboxed StretchDIBits with black bars.

#include "host/frame_output.hpp"
#include "host/frame_output_win32.hpp"

#include <atomic>
#include <sstream>

namespace krvl {

// Blacks out the bars, then stretches the whole source frame into the letterbox rectangle. Returns
// a diagnostic line for the first five calls and an empty string otherwise, including on null
// input or an empty client area.
std::string draw_frame_letterboxed(HDC dc, int client_width, int client_height, const std::uint32_t* pixels,
                            const BITMAPINFO* info, std::uint32_t source_width, std::uint32_t source_height,
                            float aspect, bool smooth) {
    // One counter is shared by every caller and thread, so only the first five calls in the
    // process ever log.
    static std::atomic<unsigned> calls{0};
    if (dc == nullptr || pixels == nullptr || info == nullptr) return {};
    const LetterboxLayout layout = letterbox_layout(client_width, client_height, aspect);
    if (!layout.draw) return {};
    for (const Rect& bar : layout.bars) {
        // PatBlt takes a width and height, so each bar's edges are converted here.
        PatBlt(dc, bar.left, bar.top, bar.right - bar.left, bar.bottom - bar.top, BLACKNESS);
    }
    if (smooth) {
        // GDI requires resetting the brush origin after selecting HALFTONE, or the dither pattern
        // is misaligned.
        SetStretchBltMode(dc, HALFTONE);
        SetBrushOrgEx(dc, 0, 0, nullptr);
    } else {
        // COLORONCOLOR drops or repeats rows and columns without blending, which keeps pixels
        // sharp.
        SetStretchBltMode(dc, COLORONCOLOR);
    }
    // lines is the number of scan lines copied, or 0 if the call failed.
    const int lines = StretchDIBits(dc, layout.x, layout.y, layout.w, layout.h, 0, 0, static_cast<int>(source_width),
                                    static_cast<int>(source_height), pixels, info, DIB_RGB_COLORS, SRCCOPY);
    const unsigned n = ++calls;
    if (n <= 5) {
        // The error code is read right after StretchDIBits, before any other API call can
        // overwrite it.
        const DWORD error = GetLastError();
        // Pixel 100 is shown only when the frame has one.
        const std::uint32_t sample = std::uint64_t(source_width) * source_height > 100 ? pixels[100] : 0;
        std::ostringstream line;
        line << "[StretchDIBits #" << n << "] lines=" << lines << " target=" << layout.w << "x" << layout.h << " at ("
             << layout.x << "," << layout.y << ") rgba[100]=" << std::hex << sample << std::dec << " err=" << error
             << "\n";
        return line.str();
    }
    return {};
}

std::string render_frame_to_dc(HDC dc, HWND window, const std::uint32_t* pixels, const BITMAPINFO* info,
                        std::uint32_t source_width, std::uint32_t source_height, float aspect, bool smooth) {
    // info is checked later by draw_frame_letterboxed. A failed client-size query returns an empty
    // string.
    if (window == nullptr || pixels == nullptr || dc == nullptr) return {};
    RECT client{};
    if (!GetClientRect(window, &client)) return {};
    return draw_frame_letterboxed(dc, client.right - client.left, client.bottom - client.top, pixels, info, source_width,
                           source_height, aspect, smooth);
}

} // namespace krvl
