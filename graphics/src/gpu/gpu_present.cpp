// GPU presentation arithmetic and bookkeeping shared by every platform.
#include "graphics/gpu_present.hpp"

#include <algorithm>

namespace krvl::gpu {

namespace {

// Pictures wider than 2:1 are shown in a box of half the height.
constexpr float wide_box_threshold = 2.0f;
// A native picture counts as wide only when it is exactly 640 pixels wide and 116 to 124 rows
// high, both ends included; e.g. 640x120 is wide, 640x240 is not.
constexpr std::uint32_t wide_picture_width = 640;
constexpr std::uint32_t wide_picture_min_height = 116, wide_picture_max_height = 124;
// target_aspect treats a surface as wide only when its native height is exactly this value.
constexpr std::uint32_t wide_target_height = 120;
// The 1st, 61st, 121st... present is dumped.
constexpr std::uint64_t dump_interval = 60;

} // namespace

// The box is 4:3 and fills the client: it takes the full width and height 3w/4 unless the client
// is shorter. In that case it takes the full height, with width 4h/3 centred. Example: client
// 800x700 gives fit 600, so the box is 800x600 at y 50. Client 800x400 gives height 400, width
// 533, x 133. The 64-bit arithmetic keeps 3*w and 4*h from overflowing for large int32 sizes.
PresentBox present_box(std::int32_t client_width, std::int32_t client_height, float aspect) {
    const std::int64_t w = client_width, h = client_height;
    // The floor of 1 keeps the height positive for widths 0 and 1, where 3w/4 is 0.
    const std::int64_t fit = std::max<std::int64_t>(1, (3 * w) / 4);
    std::int64_t x = 0, width = w, height = fit;
    if (h < fit) {
        height = h;
        // 4h > 5 holds for h of 2 or more, which gives a width of at least 2. A 1-row client falls
        // to a 1-pixel-wide box centred in the width.
        if (4 * h > 5) {
            width = (4 * h) / 3;
            x = (w - width) / 2;
        } else {
            width = 1;
            x = (w - 1) / 2;
        }
    }
    // A picture wider than 2:1 keeps the box width but halves its height, at least 1; e.g. 800x600
    // becomes 800x300.
    if (aspect > wide_box_threshold) height = std::max<std::int64_t>(1, height / 2);
    PresentBox box;
    box.x = static_cast<std::uint32_t>(x);
    // y is derived from the final height, after any halving, so the box stays vertically centred;
    // e.g. 300 high in a 700 client gives y 200.
    box.y = static_cast<std::uint32_t>((h - height) / 2);
    box.width = static_cast<std::uint32_t>(width);
    box.height = static_cast<std::uint32_t>(height);
    return box;
}

// The view is copied byte for byte into the present shader's constant buffer by d3d11_present, so
// the order of these fields is the layout that shader reads.
PresentView present_view(const PresentSource& source, std::uint32_t client_width, std::uint32_t client_height,
                         const PresentBox& box, bool smooth) {
    PresentView view;
    view.source_size[0] = source.width;
    view.source_size[1] = source.height;
    // The source origin is clamped to width-1 and height-1, or to 0 for an empty picture, so it
    // always lies inside a non-empty picture.
    view.source_size[2] = std::min(source.x, source.width == 0 ? 0 : source.width - 1);
    view.source_size[3] = std::min(source.y, source.height == 0 ? 0 : source.height - 1);
    view.visible_size[0] = source.visible_width;
    view.visible_size[1] = source.visible_height;
    view.visible_size[2] = client_width;
    view.visible_size[3] = client_height;
    view.destination[0] = box.x;
    view.destination[1] = box.y;
    view.destination[2] = box.width;
    view.destination[3] = box.height;
    view.options[0] = smooth ? 1 : 0;
    return view;
}

float native_picture_aspect(std::uint32_t width, std::uint32_t height) {
    const bool wide =
        width == wide_picture_width && height >= wide_picture_min_height && height <= wide_picture_max_height;
    return wide ? wide_aspect : standard_aspect;
}

float target_aspect(std::uint32_t native_height) {
    return native_height == wide_target_height ? wide_aspect : standard_aspect;
}

PresentSource target_source(std::uint32_t offset, std::uint32_t width, std::uint32_t rows,
                            std::uint32_t native_height, std::uint32_t hd_width, std::uint32_t hd_height) {
    PresentSource source;
    source.width = hd_width;
    source.height = hd_height;
    source.visible_width = hd_width;
    if (width == 0 || native_height == 0) return source;  // nothing visible: the present refuses it
    const float scale_x = static_cast<float>(hd_width) / static_cast<float>(width);
    const float scale_y = static_cast<float>(hd_height) / static_cast<float>(native_height);
    // The offset is halved into a pixel index, then split into a column (remainder) and a row
    // (quotient) of the native width, each scaled to HD. Example: offset 1300, width 320, native
    // height 240, HD 960x720: pixel 650 is column 10, row 2, giving x 30 and y 6.
    const std::uint32_t first_pixel = offset / 2;
    source.x = static_cast<std::uint32_t>(static_cast<float>(first_pixel % width) * scale_x);
    source.y = static_cast<std::uint32_t>(static_cast<float>(first_pixel / width) * scale_y);
    // A row count of 0 shows the whole native height.
    const std::uint32_t shown_rows = rows == 0 ? native_height : rows;
    source.visible_height = static_cast<std::uint32_t>(static_cast<float>(shown_rows) * scale_y);
    return source;
}

bool native_picture_changed(const std::vector<std::uint16_t>& last, std::uint32_t last_width,
                            std::uint32_t last_height, const std::vector<std::uint16_t>& pixels, std::uint32_t width,
                            std::uint32_t height) {
    // Sizes and dimensions are checked before the element-wise compare. The same pixel count with
    // swapped dimensions still counts as changed.
    return last.size() != pixels.size() || last_width != width || last_height != height || last != pixels;
}

bool window_accepts_present(const PresentWindow& window, const PresentSource& source, bool has_source_view,
                            PresentRecord& record) {
    const bool usable = window.is_window && !window.minimised && window.client_read && window.client_width > 0 &&
                        window.client_height > 0 && source.width != 0 && source.height != 0 &&
                        source.visible_width != 0 && source.visible_height != 0 && has_source_view;
    // A window whose client rectangle cannot be read is refused like one
    // that is gone: whatever was shown before is no longer known to be there.
    if (!usable) record.last_present_ok = false;
    return usable;
}

bool already_on_screen(const PresentRecord& record, bool window_visible, std::uint64_t sequence,
                       const PresentView& view) {
    // A present is skipped only when the previous one reached a visible window with the same
    // content sequence and the same view. Any new content, resize or moved box presents again.
    return window_visible && record.last_present_ok && sequence == record.last_sequence && view == record.last_view;
}

bool record_present(PresentStatus status, bool window_visible, std::uint64_t sequence, const PresentView& view,
                    PresentRecord& record, GPURaster::Statistics& counters) {
    // A busy swap chain leaves the recorded view and sequence alone but clears last_present_ok, so
    // the next request is not skipped as already shown.
    if (status == PresentStatus::still_drawing) {
        ++counters.busy_skipped;
        record.last_present_ok = false;
        return false;
    }
    ++counters.presents;
    if (status == PresentStatus::occluded) ++counters.occluded;
    record.last_view = view;
    record.last_sequence = sequence;
    // Only a present into a visible window counts as shown. An occluded present is recorded but
    // still fails the already_on_screen test, so it is repeated.
    record.last_present_ok = status == PresentStatus::presented && window_visible;
    if (record.last_present_ok) ++counters.shown;
    return true;
}

bool dump_due(std::uint64_t presents_before, std::uint64_t presents_after) {
    // Presents 1, 61, 121 and so on are due. A call in which the count did not advance never
    // dumps, even if the count already sits at such a value.
    return presents_after > presents_before && presents_after % dump_interval == 1;
}

// Red comes from the low byte, green from the next and blue from the third. Each keeps its top 5
// bits and is packed at bits 11-15, 6-10 and 1-5, with bit 0 always set. Example: 0x00FF8000 gives
// green 16 and blue 31, so (16<<6)|(31<<1)|1 = 0x043F.
std::uint16_t captured_to_rgba5551(std::uint32_t pixel) {
    const std::uint32_t red = pixel & 0xFF, green = (pixel >> 8) & 0xFF, blue = (pixel >> 16) & 0xFF;
    return static_cast<std::uint16_t>((red >> 3) << 11 | (green >> 3) << 6 | (blue >> 3) << 1 | 1);
}

} // namespace krvl::gpu
