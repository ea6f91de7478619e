// The arithmetic of GPU presentation that does not depend on Direct3D: the
// 4:3 (or 8:3) box a picture is scaled into inside the window's client area,
// the present shader's View constants, which native pictures count as wide,
// the part of an HD surface that a scanned-out frame covers, when a native
// picture must be uploaded again, and how the outcome of one present is
// booked (what counts as a frame on screen).
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/gpu_raster.hpp"

namespace krvl::gpu {

// Picture aspects: the usual 4:3, and 8:3 for a 640-wide picture about 120
// lines high (shown in a box of half the height).
inline constexpr float standard_aspect = 1.3333334f;
inline constexpr float wide_aspect = 2.6666667f;

// The rectangle of the client area that receives the picture; the rest is
// black.
struct PresentBox {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PresentBox&) const = default;
};

// The box of a picture with this aspect in a client area of at least 1 x 1.
PresentBox present_box(std::int32_t client_width, std::int32_t client_height, float aspect);

// What part of the source buffer is shown.
struct PresentSource {
    std::uint32_t width = 0, height = 0;                  // buffer size in pixels (row pitch = width)
    std::uint32_t x = 0, y = 0;                           // first shown pixel
    std::uint32_t visible_width = 0, visible_height = 0;  // shown region
};

// The present shader's constant buffer View: four uint4, 64 bytes.
struct PresentView {
    std::uint32_t source_size[4] = {};   // width, height, x offset, y offset
    std::uint32_t visible_size[4] = {};  // visible width, height, client width, height
    std::uint32_t destination[4] = {};   // box x, y, width, height
    std::uint32_t options[4] = {};       // smooth filtering, 0, 0, 0
    bool operator==(const PresentView&) const = default;
};
static_assert(sizeof(PresentView) == 64);

PresentView present_view(const PresentSource& source, std::uint32_t client_width, std::uint32_t client_height,
                         const PresentBox& box, bool smooth);

// Aspect of a native picture: 8:3 when 640 wide and 116 to 124 lines high.
float native_picture_aspect(std::uint32_t width, std::uint32_t height);
// Aspect of an HD colour surface by its native height: 8:3 at 120 lines.
float target_aspect(std::uint32_t native_height);

// The shown part of an HD colour surface: `offset` is the byte offset of the
// first shown native pixel from the image's address, `rows` the native rows
// shown (0: all of them).
PresentSource target_source(std::uint32_t offset, std::uint32_t width, std::uint32_t rows,
                            std::uint32_t native_height, std::uint32_t hd_width, std::uint32_t hd_height);

// A native picture must be uploaded again when its size or any pixel differs
// from the last one uploaded.
bool native_picture_changed(const std::vector<std::uint16_t>& last, std::uint32_t last_width,
                            std::uint32_t last_height, const std::vector<std::uint16_t>& pixels, std::uint32_t width,
                            std::uint32_t height);

// The window as a present finds it.
struct PresentWindow {
    bool is_window = false;    // a live window
    bool minimised = false;
    bool visible = false;      // shown on the desktop (not hidden)
    bool client_read = false;  // its client rectangle could be read
    std::int32_t client_width = 0, client_height = 0;
};

// The presentation state that decides whether a present may be skipped.
struct PresentRecord {
    bool last_present_ok = false;  // the last present put a picture on screen
    std::uint64_t last_sequence = 0;
    PresentView last_view;
};

// Step 1 of a present: whether it can go on with this window and source. Every
// refusal marks the record as not shown, so the next present draws again.
bool window_accepts_present(const PresentWindow& window, const PresentSource& source, bool has_source_view,
                            PresentRecord& record);

// The same picture (content sequence and View) was presented last time and
// is still on screen: the window is visible. A present into a hidden window is
// never skipped, so it is never taken for a picture on screen.
bool already_on_screen(const PresentRecord& record, bool window_visible, std::uint64_t sequence,
                       const PresentView& view);

// The outcome of one Present call.
enum class PresentStatus { presented, occluded, still_drawing };

// Books a Present call's outcome in the record and the counters (presents,
// occluded, busy_skipped, shown); returns what the present operation returns.
// Only a picture that reached the screen counts as shown and may be skipped
// next time: an occluded present, or one into a hidden window, is neither.
bool record_present(PresentStatus status, bool window_visible, std::uint64_t sequence, const PresentView& view,
                    PresentRecord& record, GPURaster::Statistics& counters);

// The presentation check's dumps: the 1st, 61st, 121st... present, and only
// when the count grew since before the present.
bool dump_due(std::uint64_t presents_before, std::uint64_t presents_after);

// One captured R8G8B8A8 output pixel (red in the low byte) as RGBA5551.
std::uint16_t captured_to_rgba5551(std::uint32_t pixel);

} // namespace krvl::gpu
