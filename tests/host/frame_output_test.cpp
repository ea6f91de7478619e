// Frame output: letterboxing, colour conversion, BMP files, the VI frame
// layout and the presented frame.

#include <gtest/gtest.h>

#include <cstring>

#include "host/frame_output.hpp"
#include "host_test_support.hpp"

using namespace host_test;
using krvl::Rect;

namespace {

// The expected 8:3 targets are what a 4:3 box followed by a strip inside it gives. For 1000x480,
// the box is 640x480 at x = 180. The strip inside it is 640 / (8/3) = 240 rows at y = (480 - 240)
// / 2 = 120. So the side bars come from the box and the two full-width bands from the strip. 100x3
// traces the same way to a 4x3 box at x = 48 and a 1-row strip at y = 1.
TEST(Letterbox, TargetsAndBars) {
    const float r43 = 4.0f / 3.0f, r83 = 8.0f / 3.0f;
    const struct {
        int W, H;
        float aspect;
        int x, y, w, h;
        // Bars are {left, top, right, bottom} with exclusive right and bottom edges, unlike the x,
        // y, w, h target. For example, {720, 0, 800, 480} is the 80 columns to the right of a
        // 640-wide picture at x = 80. An empty list also covers one spare row or column whose half
        // rounds to zero, as in 640x481 and 641x480.
        std::vector<Rect> bars;
    } cases[] = {
        {640, 480, r43, 0, 0, 640, 480, {}},
        {800, 480, r43, 80, 0, 640, 480, {{0, 0, 80, 480}, {720, 0, 800, 480}}},
        {640, 600, r43, 0, 60, 640, 480, {{0, 0, 640, 60}, {0, 540, 640, 600}}},
        {640, 480, r83, 0, 120, 640, 240, {{0, 0, 640, 120}, {0, 360, 640, 480}}},
        {640, 481, r43, 0, 0, 640, 480, {}},                                 // one spare row: no bar
        {640, 482, r43, 0, 1, 640, 480, {{0, 0, 640, 1}, {0, 481, 640, 482}}},
        {2, 3, r43, 0, 1, 2, 1, {{0, 0, 2, 1}, {0, 2, 2, 3}}},
        {641, 480, r43, 0, 0, 641, 480, {}},
        {642, 480, r43, 1, 0, 640, 480, {{0, 0, 1, 480}, {641, 0, 642, 480}}},
        {1000, 480, r83, 180, 120, 640, 240,
         {{0, 0, 180, 480}, {820, 0, 1000, 480}, {0, 0, 1000, 120}, {0, 360, 1000, 480}}},
        {2, 10, r43, 0, 4, 2, 1, {{0, 0, 2, 4}, {0, 5, 2, 10}}},     // one or two columns
        {1, 2, r43, 0, 0, 1, 1, {}},                                 // one spare row: no bar
        {4, 10, r83, 0, 4, 4, 1, {{0, 0, 4, 4}, {0, 5, 4, 10}}},     // narrow wide strip
        {640, 1, r43, 319, 0, 1, 1, {{0, 0, 319, 1}, {320, 0, 640, 1}}},
        {100, 3, r83, 48, 1, 4, 1, {{0, 0, 48, 3}, {52, 0, 100, 3}, {0, 0, 100, 1}, {0, 2, 100, 3}}},
    };
    for (const auto& c : cases) {
        const krvl::LetterboxLayout l = krvl::letterbox_layout(c.W, c.H, c.aspect);
        const std::string name = std::to_string(c.W) + "x" + std::to_string(c.H) + " @" + std::to_string(c.aspect);
        // Every positive window size is drawable, even 1x2 or 640x1, where the target shrinks to a
        // single pixel.
        EXPECT_TRUE(l.draw) << name;
        EXPECT_EQ((std::vector<int>{l.x, l.y, l.w, l.h}), (std::vector<int>{c.x, c.y, c.w, c.h})) << name;
        // Bars are compared as an ordered list, so the order left, right, top, bottom seen in the
        // 8:3 rows is part of what is checked.
        EXPECT_EQ(l.bars, c.bars) << name;
    }
    // A zero or negative window side clears draw, so callers skip drawing altogether rather than
    // getting an empty or inverted target.
    EXPECT_FALSE(krvl::letterbox_layout(0, 480, r43).draw);
    EXPECT_FALSE(krvl::letterbox_layout(640, 0, r43).draw);
    EXPECT_FALSE(krvl::letterbox_layout(-5, 480, r43).draw);
}

// Each 5-bit channel becomes 8 bits and the low alpha bit is dropped, leaving the top byte zero,
// so 0x0001 is black. The expected values match v * 255 / 31 rounded down: channel value 16 in
// 0x8420 gives 131 (0x83), and value 1 in 0x0842 gives 8.
TEST(Rgba5551, Expansion) {
    const struct {
        std::uint16_t in;
        std::uint32_t out;
    } cases[] = {{0xFFFF, 0x00FFFFFF}, {0x0001, 0}, {0xF800, 0x00FF0000}, {0x07C0, 0x0000FF00},
                 {0x003E, 0x000000FF}, {0x0842, 0x00080808}, {0x8420, 0x00838383}};
    for (const auto& c : cases) EXPECT_EQ(krvl::rgba5551_to_xrgb8888(c.in), c.out) << std::hex << c.in;
}

// Stores pixels in the host byte order that memcpy gives, after lead filler bytes of 0xAB. A lead
// of 1 lets a frame start at an odd byte offset.
std::vector<std::uint8_t> pixel_bytes(const std::vector<std::uint16_t>& pixels, std::size_t lead = 0) {
    std::vector<std::uint8_t> out(lead + pixels.size() * 2, 0xAB);
    std::memcpy(out.data() + lead, pixels.data(), pixels.size() * 2);
    return out;
}

// With origin 1 the frame starts one filler byte into the buffer. Three 24-bit pixels take 9
// bytes, padded to 12 per row, so the file is 54 header bytes plus 2 x 12 = 78. The alpha bit
// plays no part, so 0x0001 writes black and 0xF801 plain red.
TEST(Bmp, ByteExactFileWithEveryRow) {
    TempDir dir;
    // Row 0: white, coverage only, red. Row 1: green, blue, dark grey.
    const auto buffer = pixel_bytes({0xFFFF, 0x0001, 0xF801, 0x07C0, 0x003E, 0x0842}, 1);
    // Header fields are little-endian: size 78, pixel data at 54, a 40-byte info header, width 3,
    // a positive height of 2 (rows stored bottom-up), one plane, 24 bits, no compression and 24
    // bytes of image data. Pixels are stored as blue, green, red.
    const std::vector<std::uint8_t> expected = {
        'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                       // file header
        40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 24, 0, 0, 0, // info header
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 255, 0, 255, 0, 0, 8, 8, 8, 0, 0, 0,       // bottom row first: image row 1
        255, 255, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0,   // then image row 0
    };
    const auto path = dir / "exact.bmp";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(krvl::save_fb_to_bmp(path, buffer.data(), 1, 3, 2, buffer.size()));
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string file = read_file(path);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.end()), expected);
    // Each saved file reports its path, its origin in hex and its size on stdout as one line.
    EXPECT_EQ(log, "  [Screenshot] Saved " + path.string() + " from origin=0x1 (3x2)\n");
}

// Two pixels per row take 6 bytes plus 2 padding bytes, so each file row is 8 bytes and its
// padding must stay zero.
TEST(Bmp, RowsAreBottomUpAndNoneIsRepeated) {
    // Five rows of different greys: the file holds rows 4, 3, 2, 1, 0.
    std::vector<std::uint16_t> pixels;
    for (std::uint16_t row = 0; row < 5; ++row) {
        // v runs 4, 8, 12, 16, 20. Placing it at bits 11, 6 and 1 sets red, green and blue to the
        // same 5-bit value with alpha clear, so every colour byte in a row is one grey.
        const std::uint16_t v = static_cast<std::uint16_t>((row + 1) * 4);
        for (int x = 0; x < 2; ++x) pixels.push_back(static_cast<std::uint16_t>(v << 11 | v << 6 | v << 1));
    }
    const auto buffer = pixel_bytes(pixels);
    const auto file = krvl::encode_bmp(buffer.data(), 0, 2, 5, buffer.size());
    ASSERT_EQ(file.size(), 54u + 5 * 8);
    for (int file_row = 0; file_row < 5; ++file_row) {
        const int image_row = 4 - file_row;
        const std::uint8_t grey = krvl::expand_5bit(std::uint32_t(image_row + 1) * 4);
        for (int b = 0; b < 6; ++b) EXPECT_EQ(file[54 + file_row * 8 + b], grey) << "file row " << file_row;
        EXPECT_EQ(file[54 + file_row * 8 + 6], 0);
        EXPECT_EQ(file[54 + file_row * 8 + 7], 0);
    }
}

// Widths and heights from 1 to 4096 are written. A 0 or 4097 in either is refused, as is a frame
// needing even one byte past buffer_size or an offset whose sum wraps. A refused request leaves no
// file.
TEST(Bmp, SizesAndRejectedRequests) {
    TempDir dir;
    // Holds two rows of 4097 pixels, so the height-4097 case at width 1 (8194 bytes) fits and can
    // fail only on the height limit.
    const std::vector<std::uint8_t> big(4097 * 2 * 2, 0x55);
    const struct {
        const char* name;
        std::uint32_t offset, width, height;
        std::uint64_t buffer_size;
        std::size_t file_size; // 0: nothing written
    } cases[] = {
        {"320x240", 0, 320, 2, big.size(), 54 + 2 * 960},
        {"width 1", 0, 1, 3, big.size(), 54 + 3 * 4},
        {"width 4096", 0, 4096, 1, big.size(), 54 + 4096 * 3},
        {"exact fit", 2, 4096, 1, 4096 * 2 + 2, 54 + 4096 * 3},
        {"width 4097", 0, 4097, 1, big.size(), 0},
        {"width 0", 0, 0, 1, big.size(), 0},
        {"height 0", 0, 4, 0, big.size(), 0},
        {"height 4097", 0, 1, 4097, big.size(), 0},
        {"past the buffer", 3, 4096, 1, 4096 * 2 + 2, 0},
        {"offset overflow", 0xFFFFFFFF, 4, 4, big.size(), 0},
    };
    for (const auto& c : cases) {
        const auto path = dir / (std::string(c.name) + ".bmp");
        testing::internal::CaptureStdout();
        // buffer_size, not big.size(), is the bound checked. The exact-fit and past-the-buffer
        // rows pass 8194, so offset 2 ends on the last allowed byte and offset 3 ends one byte
        // beyond it.
        const bool written = krvl::save_fb_to_bmp(path, big.data(), c.offset, c.width, c.height, c.buffer_size);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(written, c.file_size != 0) << c.name;
        EXPECT_EQ(std::filesystem::exists(path), c.file_size != 0) << c.name;
        if (c.file_size != 0) {
            EXPECT_EQ(std::filesystem::file_size(path), c.file_size) << c.name;
        }
    }
    // 320 x 240 in full: 54 + 240 x 960 bytes.
    EXPECT_EQ(krvl::encode_bmp(big.data(), 0, 320, 12, big.size()).size(), 54u + 12 * 960);
    // A full 320x240 16-bit frame is 153600 bytes. Rows of 320 pixels are 960 bytes, already a
    // multiple of 4, so no padding is added.
    std::vector<std::uint8_t> frame(320 * 240 * 2, 0);
    EXPECT_EQ(krvl::encode_bmp(frame.data(), 0, 320, 240, frame.size()).size(), 54u + 240 * 960);
}

// A refused request (width 0) must not touch an existing file. A successful one replaces it whole:
// 58 bytes is the header plus one 4-byte padded row, with nothing of the old text kept.
TEST(Bmp, ReplacesAnExistingFileOnlyWhenWriting) {
    TempDir dir;
    const auto path = dir / "shot.bmp";
    write_file(path, "old");
    const auto buffer = pixel_bytes({0xFFFF});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(krvl::save_fb_to_bmp(path, buffer.data(), 0, 0, 1, buffer.size()));
    EXPECT_EQ(read_file(path), "old");
    EXPECT_TRUE(krvl::save_fb_to_bmp(path, buffer.data(), 0, 1, 1, buffer.size()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::filesystem::file_size(path), 58u);
    std::size_t entries = 0;
    // Exactly one entry means no temporary or side file is left next to the screenshot.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// vi_frame_layout accepts this wider block as well as ViScanout. The fields ViScanout lacks are
// zeroed below and must not change the result.
struct FakeViRegs { // the OS layer's register block has these names
    std::uint32_t status, origin, width, v_intr, v_current, burst, v_sync, h_sync, leap, h_start, v_start, v_burst,
        x_scale, y_scale;
};

// The last layout field is true for status 0x3202 and 0x3242 and false for 0x3203. The frame must
// end at or before 0x800000: 320 x 240 x 2 bytes ending exactly there is kept, and two bytes later
// is refused. x_scale 0x1000 counts as a zero scale.
TEST(ViFrameLayout, Rules) {
    // The base setup: origin 0x80100000 comes back as 0x100000, so the high address bits are
    // masked off before any range check.
    const krvl::ViScanout ntsc{0x3202, 0x80100000, 320, 0x006C02EC, 0x002501FF, 0x200, 0x400};
    // Copies the base registers and applies one edit, so each row differs from ntsc only in the
    // fields its lambda names.
    auto with = [&](auto edit) {
        krvl::ViScanout r = ntsc;
        edit(r);
        return r;
    };
    using L = krvl::FrameLayout;
    const struct {
        const char* name;
        krvl::ViScanout regs;
        L expected;
    } cases[] = {
        {"ntsc 320x240", ntsc, {0x100000, 320, 240, true}},
        {"32-bit", with([](auto& r) { r.status = 0x3203; }), {0x100000, 320, 240, false}},
        {"640 not halved", with([](auto& r) { r.status = 0x3242, r.width = 640, r.h_start = 0x280, r.x_scale = 0x400; }),
         {0x100000, 640, 240, true}},
        {"640 halved", with([](auto& r) { r.status = 0x3242, r.width = 640, r.h_start = 0x280, r.x_scale = 0x100; }),
         {0x100000, 320, 476, true}},
        {"one column is not halved",
         with([](auto& r) { r.status = 0x3242, r.width = 1, r.h_start = 0x1, r.x_scale = 0x1; }),
         {0x100000, 1, 240, true}},
        {"smallest height", with([](auto& r) { r.v_start = 0x00250026, r.y_scale = 1; }), {0x100000, 320, 4, true}},
        {"ends at 8 MiB", with([](auto& r) { r.origin = 0x800000 - 320 * 240 * 2; }),
         {0x800000 - 320 * 240 * 2, 320, 240, true}},
        {"passes 8 MiB", with([](auto& r) { r.origin = 0x800000 - 320 * 240 * 2 + 2; }), {}},
        {"width 0", with([](auto& r) { r.width = 0; }), {}},
        {"width 2049", with([](auto& r) { r.width = 2049; }), {}},
        {"origin 0", with([](auto& r) { r.origin = 0; }), {}},
        {"origin masked to 0", with([](auto& r) { r.origin = 0xA0000000; }), {}},
        {"x-scale 0", with([](auto& r) { r.x_scale = 0x1000; }), {}},
        {"y-scale 0", with([](auto& r) { r.y_scale = 0; }), {}},
        {"no horizontal span", with([](auto& r) { r.h_start = 0x02EC006C; }), {}},
        {"no vertical span", with([](auto& r) { r.v_start = 0x01FF01FF; }), {}},
        {"too tall", with([](auto& r) { r.v_start = 0x000003FF, r.y_scale = 0xFFF; }), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(krvl::vi_frame_layout(c.regs), c.expected) << c.name;
        // The same registers through the full block, with every extra field zero, must give the
        // same layout.
        const FakeViRegs full{c.regs.status, c.regs.origin, c.regs.width, 0, 0, 0, 0, 0, 0, c.regs.h_start,
                              c.regs.v_start, 0, c.regs.x_scale, c.regs.y_scale};
        EXPECT_EQ(krvl::vi_frame_layout(full), c.expected) << c.name;
    }
}

// Each test gets a zeroed RDRAM image of rdram_size bytes. put copies pixels in host byte order at
// a byte offset, which is how update reads them.
class Frame : public ::testing::Test {
protected:
    std::vector<std::uint8_t> rdram = std::vector<std::uint8_t>(zaziridured::rdram_size, 0);
    void put(std::uint32_t origin, const std::vector<std::uint16_t>& pixels) {
        std::memcpy(rdram.data() + origin, pixels.data(), pixels.size() * 2);
    }
};

// update copies width x height 16-bit pixels from RDRAM at origin. snapshot returns those pixels
// with their size and display aspect.
TEST_F(Frame, NativeUpdatesAndTheirGuards) {
    PresentedFrame frame;
    const std::vector<std::uint16_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    put(0x100000, pixels);
    frame.update(rdram.data(), 0x100000, 4, 2);
    auto s = frame.snapshot();
    EXPECT_EQ(s.pixels, pixels);
    EXPECT_EQ(s.width, 4u);
    EXPECT_EQ(s.height, 2u);
    EXPECT_FLOAT_EQ(s.aspect, 4.0f / 3.0f);

    frame.update(rdram.data(), 0, 4, 2); // origin 0 keeps the frame
    frame.update(rdram.data(), 0x800000 - 8, 4, 2); // would pass 8 MiB
    frame.update(rdram.data(), 0xFFFFFFF0, 0x10000, 0x10000); // overflowing sizes
    // None of the three guarded updates replaced the first frame, so a refused update keeps the
    // last good picture rather than blanking it.
    EXPECT_EQ(frame.snapshot().pixels, pixels);

    // A 640-wide frame of 116 to 124 rows is shown at 8:3. Frames of 640x115, 640x125 or 320x120
    // stay 4:3, so only width 640 with a height within 4 of 120 counts as wide.
    for (std::uint32_t h : {116u, 120u, 124u}) {
        frame.update(rdram.data(), 0x100000, 640, h);
        EXPECT_FLOAT_EQ(frame.snapshot().aspect, 8.0f / 3.0f) << h;
    }
    for (auto [w, h] : {std::pair{640u, 115u}, {640u, 125u}, {320u, 120u}}) {
        frame.update(rdram.data(), 0x100000, w, h);
        EXPECT_FLOAT_EQ(frame.snapshot().aspect, 4.0f / 3.0f) << w << "x" << h;
    }
}

// The HD source is asked with the frame's origin and may supply its own larger picture, which
// replaces the RDRAM pixels. When fetch returns false, the RDRAM frame is used instead.
TEST_F(Frame, HdSourceWinsWhenItHasAFrame) {
    struct Source : PresentedFrame::HdSource {
        bool answer = true;
        std::uint32_t asked_origin = 0;
        // The width and height requested go unused here. The source reports its own 8x4 size
        // through w and h.
        bool fetch(std::uint32_t origin, std::uint32_t, std::uint32_t, std::vector<std::uint16_t>& pixels,
                   std::uint32_t& w, std::uint32_t& h) override {
            asked_origin = origin;
            if (!answer) return false;
            pixels.assign(8 * 4, 0x1234);
            w = 8;
            h = 4;
            return true;
        }
    } source;
    put(0x200000, {9, 9, 9, 9, 9, 9, 9, 9});
    PresentedFrame frame;
    frame.update(rdram.data(), 0x200000, 4, 2, &source);
    EXPECT_EQ(source.asked_origin, 0x200000u);
    auto s = frame.snapshot();
    EXPECT_EQ(s.width, 8u);
    EXPECT_EQ(s.height, 4u);
    EXPECT_EQ(s.pixels, std::vector<std::uint16_t>(32, 0x1234));
    source.answer = false;
    frame.update(rdram.data(), 0x200000, 4, 2, &source);
    EXPECT_EQ(frame.snapshot().pixels, std::vector<std::uint16_t>(8, 9));
}

// save fails and creates no file before any frame exists. clear keeps the frame size but blanks
// the pixels, so a later save writes a black image of the same dimensions.
TEST_F(Frame, SaveWritesTheFrameOrBlackAfterClear) {
    TempDir dir;
    PresentedFrame frame;
    EXPECT_FALSE(frame.save(dir / "none.bmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "none.bmp"));

    put(0x100000, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF});
    frame.update(rdram.data(), 0x100000, 2, 2);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(frame.save(dir / "white.bmp"));
    frame.clear();
    ASSERT_TRUE(frame.save(dir / "black.bmp"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(frame.snapshot().width, 2u);
    const std::string white = read_file(dir / "white.bmp"), black = read_file(dir / "black.bmp");
    ASSERT_EQ(white.size(), 54u + 2 * 8);
    ASSERT_EQ(black.size(), white.size());
    // Each 2-pixel row is 6 colour bytes then 2 padding bytes, starting at 54 + row * 8.
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t b = 0; b < 6; ++b) {
            EXPECT_EQ(std::uint8_t(white[54 + row * 8 + b]), 255);
            EXPECT_EQ(std::uint8_t(black[54 + row * 8 + b]), 0);
        }
    }
}

} // namespace
