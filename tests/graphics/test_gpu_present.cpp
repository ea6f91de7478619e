// GPU presentation without Direct3D: the picture's box in the client area, the
// View constants, wide pictures, the shown part of an HD surface, when a
// native picture is uploaded again, which windows a present accepts and how
// each Present outcome is booked.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include <graphics/gpu_present.hpp>

namespace gpu = krvl::gpu;

namespace krvl::gpu {
// Failure messages show boxes as "x,y widthxheight".
static std::ostream& operator<<(std::ostream& out, const PresentBox& box) {
    return out << box.x << "," << box.y << " " << box.width << "x" << box.height;
}
} // namespace krvl::gpu

// The rows pin a centred 4:3 fit, with its height halved and recentred when the aspect is above 2,
// plus the tiny client areas. For example, 1280 x 720 wide: the 4:3 fit is 960 x 720 at x = (1280
// - 960) / 2 = 160, and halving gives 360 lines at y = (720 - 360) / 2 = 180.
TEST(GpuPresentBox, FitsTheAspectWithBlackBars) {
    struct Row {
        std::int32_t w, h;
        float aspect;
        gpu::PresentBox box;
    };
    // The two named aspects come from the library, so these rows follow any change to them; their
    // values are pinned further down.
    const float standard = gpu::standard_aspect, wide = gpu::wide_aspect;
    const Row rows[] = {
        {640, 480, standard, {0, 0, 640, 480}},
        {640, 480, wide, {0, 120, 640, 240}},     // a 640 x 120 picture
        {800, 480, standard, {80, 0, 640, 480}},  // bars left and right
        {640, 600, standard, {0, 60, 640, 480}},  // bars above and below
        {640, 479, standard, {1, 0, 638, 479}},   // one line short of the fit
        {1280, 720, standard, {160, 0, 960, 720}},
        {1280, 720, wide, {160, 180, 960, 360}},
        {1, 1, standard, {0, 0, 1, 1}},           // the fit is at least 1
        {3, 2, standard, {0, 0, 3, 2}},           // height equals the fit
        {3, 1, standard, {1, 0, 1, 1}},           // 4 x 1 is not above 5
        {4, 1, standard, {1, 0, 1, 1}},
        {8, 2, standard, {3, 0, 2, 2}},           // 4 x 2 is above 5
        {4, 1, wide, {1, 0, 1, 1}},               // a halved height stays at least 1
        {640, 480, 2.0f, {0, 0, 640, 480}},       // only aspects above 2 are halved
        {640, 480, 2.0001f, {0, 120, 640, 240}},
    };
    // Each failure prints the client size and the aspect, because the box alone does not say which
    // row failed.
    for (const Row& row : rows)
        EXPECT_EQ(gpu::present_box(row.w, row.h, row.aspect), row.box)
            << row.w << "x" << row.h << " aspect " << row.aspect;
}

// present_view packs the source, the client size, the box and the options into the shader's
// constants. Comparing the bytes against sixteen 32-bit words checks both the values and that
// PresentView begins with exactly these words in this order.
TEST(GpuPresentView, ConstantsInTheShadersOrder) {
    gpu::PresentSource source;
    source.width = 1440, source.height = 1080, source.x = 12, source.y = 34;
    source.visible_width = 1440, source.visible_height = 1044;
    const gpu::PresentView view = gpu::present_view(source, 800, 480, {80, 0, 640, 480}, true);
    // The words are the source width and height, the source x and y, the visible width and height,
    // the client width and height, the box x, y, width and height, then options with the last
    // argument as the first word and three zero words.
    const std::uint32_t expected[16] = {1440, 1080, 12, 34, 1440, 1044, 800, 480, 80, 0, 640, 480, 1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(&view, expected, sizeof expected));
    // Passing false for the last argument leaves the first option word at 0.
    EXPECT_EQ(gpu::present_view(source, 800, 480, {80, 0, 640, 480}, false).options[0], 0u);

    // Offsets stay inside the source.
    source.x = 1440, source.y = 5000;
    // An empty box is enough here because only the offsets are checked.
    const gpu::PresentView clamped = gpu::present_view(source, 800, 480, {}, false);
    // x = 1440 is one past the last column of a 1440-wide source and becomes width - 1 = 1439; y =
    // 5000 likewise becomes height - 1 = 1079.
    EXPECT_EQ(clamped.source_size[2], 1439u);
    EXPECT_EQ(clamped.source_size[3], 1079u);
    source.x = 1439;
    // An offset already inside the source passes unchanged.
    EXPECT_EQ(gpu::present_view(source, 800, 480, {}, false).source_size[2], 1439u);
}

// native_picture_aspect is wide only for a picture exactly 640 wide and 116 to 124 high; 115, 125,
// 639 and 641 give standard. target_aspect is wide only at exactly 120 lines.
TEST(GpuPresentAspect, WidePicturesAndWideTargets) {
    struct Row {
        std::uint32_t width, height;
        bool wide;
    };
    const Row pictures[] = {{640, 115, false}, {640, 116, true}, {640, 120, true}, {640, 124, true},
                            {640, 125, false}, {639, 120, false}, {641, 120, false}, {320, 120, false},
                            {640, 480, false}, {1, 1, false}};
    for (const Row& row : pictures)
        EXPECT_EQ(gpu::native_picture_aspect(row.width, row.height), row.wide ? gpu::wide_aspect : gpu::standard_aspect)
            << row.width << "x" << row.height;
    EXPECT_EQ(gpu::target_aspect(120), gpu::wide_aspect);
    for (std::uint32_t height : {119u, 121u, 116u, 240u, 480u})
        EXPECT_EQ(gpu::target_aspect(height), gpu::standard_aspect) << height;
    EXPECT_FLOAT_EQ(gpu::wide_aspect, 8.0f / 3.0f);
    EXPECT_FLOAT_EQ(gpu::standard_aspect, 4.0f / 3.0f);
}

// target_source turns a byte offset into the native image (two bytes per pixel) into a row and a
// column, then scales both by the HD size over the native size. For example, offset 2 * (320 * 8 +
// 5) is pixel 2565, which is row 8, column 5; at 960 / 320 = 3 that gives x 15 and y 24, and 232
// rows give 696 visible lines.
TEST(GpuPresentTarget, ShownPartOfAnHdSurface) {
    struct Row {
        std::uint32_t offset, width, rows, native_height, hd_width, hd_height;
        std::uint32_t x, y, visible_height;
    };
    // A rows count of 0 shows the whole HD height. An odd byte offset lands on the same pixel as
    // the even one below it. A zero width or a zero native height leaves nothing visible.
    const Row rows[] = {
        {0, 320, 0, 240, 960, 720, 0, 0, 720},                        // the whole image
        {2 * (320 * 8 + 5), 320, 232, 240, 960, 720, 15, 24, 696},    // VI origin inside the image
        {2 * (320 * 8 + 5) + 1, 320, 232, 240, 960, 720, 15, 24, 696}, // an odd byte offset
        {2 * 319, 320, 240, 240, 960, 720, 957, 0, 720},              // last pixel of the first row
        {2 * 320, 320, 1, 240, 960, 720, 0, 3, 3},
        {0, 640, 1, 480, 1440, 1080, 0, 0, 2},                        // 2.25 rows truncated
        {2 * 640 * 3, 640, 0, 120, 1440, 270, 0, 6, 270},              // 640 x 120
        {0, 0, 0, 240, 960, 720, 0, 0, 0},                            // no width: nothing visible
        {0, 320, 0, 0, 960, 720, 0, 0, 0},                            // no height: nothing visible
    };
    // In every row, the width and the visible width equal the HD width; only x, y and the visible
    // height depend on the offset and the rows.
    for (const Row& row : rows) {
        const gpu::PresentSource s =
            gpu::target_source(row.offset, row.width, row.rows, row.native_height, row.hd_width, row.hd_height);
        EXPECT_EQ(s.width, row.hd_width);
        EXPECT_EQ(s.height, row.hd_height);
        EXPECT_EQ(s.visible_width, row.hd_width);
        EXPECT_EQ(s.x, row.x) << row.offset;
        EXPECT_EQ(s.y, row.y) << row.offset;
        EXPECT_EQ(s.visible_height, row.visible_height) << row.offset << " rows " << row.rows;
    }
}

// native_picture_changed compares the last uploaded pixels and shape with the new ones. A
// differing word, another width and height over the same words, or another length each counts as a
// change.
TEST(GpuPresentNative, UploadedAgainOnlyWhenThePictureChanged) {
    const std::vector<std::uint16_t> six = {1, 2, 3, 4, 5, 6};
    std::vector<std::uint16_t> last_pixel_differs = six;
    last_pixel_differs.back() = 7;
    struct Row {
        const std::vector<std::uint16_t>* pixels;
        std::uint32_t width, height;
        bool changed;
    };
    const std::vector<std::uint16_t> five = {1, 2, 3, 4, 5};
    const Row rows[] = {
        {&six, 3, 2, false},
        {&last_pixel_differs, 3, 2, true},
        {&six, 2, 3, true},  // same words, other shape
        {&five, 5, 1, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(gpu::native_picture_changed(six, 3, 2, *row.pixels, row.width, row.height), row.changed)
            << row.width << "x" << row.height;
    // An empty previous picture of 0 x 0 counts as changed, so the first picture is always
    // uploaded.
    EXPECT_TRUE(gpu::native_picture_changed({}, 0, 0, six, 3, 2));  // nothing uploaded yet
}

// Each refused row has one fault: the window is not a window, is minimised, has an unreadable
// client rectangle or a non-positive client size, or the source has a zero size, nothing visible,
// or no view. A hidden window and a 1 x 1 client area are still accepted.
TEST(GpuPresentWindow, EveryRefusalForgetsThePictureOnScreen) {
    gpu::PresentWindow good;
    good.is_window = true, good.visible = true, good.client_read = true;
    good.client_width = 640, good.client_height = 480;
    gpu::PresentSource source;
    source.width = source.visible_width = 320;
    source.height = source.visible_height = 240;
    struct Row {
        const char* what;
        gpu::PresentWindow window;
        gpu::PresentSource source;
        bool view;
        bool accepted;
    };
    // These helpers copy the usable window or source and apply one change, so each row differs
    // from the usable case in a single field.
    auto window = [&](auto change) {
        gpu::PresentWindow w = good;
        change(w);
        return w;
    };
    auto from = [&](auto change) {
        gpu::PresentSource s = source;
        change(s);
        return s;
    };
    const Row rows[] = {
        {"usable", good, source, true, true},
        {"hidden but usable", window([](auto& w) { w.visible = false; }), source, true, true},
        {"1 x 1 client area", window([](auto& w) { w.client_width = w.client_height = 1; }), source, true, true},
        {"not a window", window([](auto& w) { w.is_window = false; }), source, true, false},
        {"minimised", window([](auto& w) { w.minimised = true; }), source, true, false},
        {"client rectangle unreadable", window([](auto& w) { w.client_read = false; }), source, true, false},
        {"zero width", window([](auto& w) { w.client_width = 0; }), source, true, false},
        {"negative height", window([](auto& w) { w.client_height = -1; }), source, true, false},
        {"no source width", good, from([](auto& s) { s.width = 0; }), true, false},
        {"no source height", good, from([](auto& s) { s.height = 0; }), true, false},
        {"nothing visible across", good, from([](auto& s) { s.visible_width = 0; }), true, false},
        {"nothing visible down", good, from([](auto& s) { s.visible_height = 0; }), true, false},
        {"no source view", good, source, false, false},
    };
    for (const Row& row : rows) {
        gpu::PresentRecord record;
        // Starting from true lets the check see that a refusal clears it and an acceptance leaves
        // it alone.
        record.last_present_ok = true;
        EXPECT_EQ(gpu::window_accepts_present(row.window, row.source, row.view, record), row.accepted) << row.what;
        // Accepted: the record is left for the skip test; refused: the next
        // present must draw again.
        EXPECT_EQ(record.last_present_ok, row.accepted) << row.what;
    }
}

// record_present books one Present result for content sequence 9. On screen, it counts as
// presented and shown. If occluded or sent into a hidden window, it counts as presented but not
// shown and clears last_present_ok, yet still records the sequence and the view. While the GPU is
// still drawing, it returns false, records nothing and counts busy_skipped.
TEST(GpuPresentOutcome, OnlyPicturesOnScreenCountAsShown) {
    gpu::PresentView view;
    // A non-default destination makes the view differ from a default last_view, so last_view ==
    // view shows whether the view was recorded.
    view.destination[2] = 640;
    struct Row {
        const char* what;
        gpu::PresentStatus status;
        bool visible;
        bool returned, ok, recorded;
        std::uint64_t presents, occluded, busy_skipped, shown;
    };
    using S = gpu::PresentStatus;
    const Row rows[] = {
        {"on screen", S::presented, true, true, true, true, 1, 0, 0, 1},
        {"occluded", S::occluded, true, true, false, true, 1, 1, 0, 0},
        {"into a hidden window", S::presented, false, true, false, true, 1, 0, 0, 0},
        {"occluded and hidden", S::occluded, false, true, false, true, 1, 1, 0, 0},
        {"GPU still drawing", S::still_drawing, true, false, false, false, 0, 0, 1, 0},
    };
    for (const Row& row : rows) {
        gpu::PresentRecord record;
        record.last_present_ok = true;
        // Starting at sequence 5, against the 9 passed in, shows whether the sequence was
        // recorded.
        record.last_sequence = 5;
        GPURaster::Statistics counters;
        EXPECT_EQ(gpu::record_present(row.status, row.visible, 9, view, record, counters), row.returned) << row.what;
        EXPECT_EQ(record.last_present_ok, row.ok) << row.what;
        EXPECT_EQ(record.last_sequence, row.recorded ? 9u : 5u) << row.what;
        EXPECT_EQ(record.last_view == view, row.recorded) << row.what;
        EXPECT_EQ(counters.presents, row.presents) << row.what;
        EXPECT_EQ(counters.occluded, row.occluded) << row.what;
        EXPECT_EQ(counters.busy_skipped, row.busy_skipped) << row.what;
        EXPECT_EQ(counters.shown, row.shown) << row.what;
    }
}

// already_on_screen skips a present only when the last present was on screen, the window is still
// visible, and both the sequence and the view equal the recorded ones. An older sequence is not
// skipped either, so only equality counts.
TEST(GpuPresentSkip, OnlyThePictureOnScreenIsSkipped) {
    gpu::PresentRecord record;
    record.last_present_ok = true;
    record.last_sequence = 7;
    record.last_view.destination[2] = 640;
    gpu::PresentView other_view = record.last_view;
    // Changing one option word is enough to make the views unequal.
    other_view.options[0] = 1;  // the filter changed
    struct Row {
        const char* what;
        bool ok, visible;
        std::uint64_t sequence;
        const gpu::PresentView* view;
        bool skipped;
    };
    const Row rows[] = {
        {"same picture on screen", true, true, 7, &record.last_view, true},
        {"new content", true, true, 8, &record.last_view, false},
        {"older content", true, true, 6, &record.last_view, false},
        {"other view", true, true, 7, &other_view, false},
        {"last present not on screen", false, true, 7, &record.last_view, false},
        {"window hidden since", true, false, 7, &record.last_view, false},
    };
    for (const Row& row : rows) {
        // Each row works on a copy, so the shared record that the view pointers refer to stays
        // unchanged.
        gpu::PresentRecord r = record;
        r.last_present_ok = row.ok;
        EXPECT_EQ(gpu::already_on_screen(r, row.visible, row.sequence, *row.view), row.skipped) << row.what;
    }
}

// The rows are due only where the count grows to 1, 61 or 121, the first of each sixty. Growing
// from 0 to 2 or from 59 to 60, or a count that stays the same, is not due.
TEST(GpuPresentDump, FirstOfEverySixtyPresentsWhenTheCountGrew) {
    struct Row {
        std::uint64_t before, after;
        bool due;
    };
    const Row rows[] = {{0, 1, true},    {1, 1, false},   {1, 2, false},   {59, 60, false},
                        {60, 61, true},  {61, 61, false}, {61, 62, false}, {120, 121, true},
                        {0, 0, false},   {0, 2, false}};
    for (const Row& row : rows) EXPECT_EQ(gpu::dump_due(row.before, row.after), row.due) << row.before << "->" << row.after;
}

// captured_to_rgba5551 keeps the top five bits of red, green and blue from the low three bytes and
// sets the low alpha bit even when the input's top byte is zero. For example, red 0x08 gives 1 <<
// 11 = 0x0800, plus alpha gives 0x0801; red 0x07 drops to 0, leaving 0x0001; green 0x08 gives
// 0x0040 | 1 = 0x0041.
TEST(GpuPresentCapture, OutputPixelsBecomeOpaqueRgba5551) {
    struct Row {
        std::uint32_t rgba;  // red in the low byte
        std::uint16_t pixel;
    };
    const Row rows[] = {
        {0xFFFFFFFFu, 0xFFFF}, {0x00000000u, 0x0001}, {0xFF0000FFu, 0xF801}, {0xFF00FF00u, 0x07C1},
        {0xFFFF0000u, 0x003F}, {0x00000007u, 0x0001}, {0x00000008u, 0x0801}, {0x00000800u, 0x0041},
        {0x00080000u, 0x0003},
    };
    for (const Row& row : rows) EXPECT_EQ(gpu::captured_to_rgba5551(row.rgba), row.pixel) << std::hex << row.rgba;
}
