// GDI output into a memory DC: the picture lands in the letterbox rectangle
// and the bars are black.

#include <gtest/gtest.h>

#include <vector>

#include "host/frame_output.hpp"
#include "host/frame_output_win32.hpp"

namespace {

// Wraps a memory DC holding a 32-bit top-down DIB section of w x h. It is prefilled with magenta
// 0x00FF00FF so pixels no drawing touched stand apart from both the white picture and the black
// bars.
class MemorySurface {
public:
    MemorySurface(int w, int h) : w_(w), h_(h) {
        dc_ = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        bits_ = static_cast<std::uint32_t*>(bits);
        // The DC's previous object is kept so the destructor can select it back before deleting
        // the DIB, since a bitmap still selected into a DC cannot be deleted.
        old_ = SelectObject(dc_, bitmap_);
        for (int i = 0; i < w * h; ++i) bits_[i] = 0x00FF00FF;
    }
    ~MemorySurface() {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    HDC dc() const { return dc_; }
    std::uint32_t at(int x, int y) const {
        // GdiFlush completes any batched GDI drawing before the bits are read. The top byte is
        // masked off so only colour is compared.
        GdiFlush();
        return bits_[y * w_ + x] & 0x00FFFFFF;
    }
    bool ok() const { return dc_ != nullptr && bits_ != nullptr; }

private:
    int w_, h_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    std::uint32_t* bits_ = nullptr;
};

BITMAPINFO frame_info(int w, int h) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

// Draws a 16x12 white frame into each window size. The target's centre and points two or three
// pixels inside its corners must be white. The row or column just outside the target must be
// black, which shows the bars were painted over the magenta.
TEST(GdiOutput, PictureInsideBlackBars) {
    const std::vector<std::uint32_t> white(16 * 12, 0x00FFFFFF);
    const BITMAPINFO info = frame_info(16, 12);
    const struct {
        int W, H;
        float aspect;
        bool smooth;
        int x, y, w, h;
    } cases[] = {
        {800, 480, 4.0f / 3.0f, false, 80, 0, 640, 480},
        {640, 600, 4.0f / 3.0f, true, 0, 60, 640, 480},
        {640, 480, 8.0f / 3.0f, false, 0, 120, 640, 240},
    };
    // The diagnostic lines come back to the caller, which prints them once it
    // holds no lock; drawing itself prints nothing.
    testing::internal::CaptureStdout();
    std::string log;
    for (const auto& c : cases) {
        MemorySurface surface(c.W, c.H);
        ASSERT_TRUE(surface.ok());
        log += krvl::draw_frame_letterboxed(surface.dc(), c.W, c.H, white.data(), &info, 16, 12, c.aspect, c.smooth);
        const std::string name = std::to_string(c.W) + "x" + std::to_string(c.H);
        // Inside the target: the frame; just outside it: a bar.
        EXPECT_EQ(surface.at(c.x + c.w / 2, c.y + c.h / 2), 0x00FFFFFFu) << name;
        // Checks near both corners as well as the centre, so a picture placed or sized slightly
        // off the target fails.
        EXPECT_EQ(surface.at(c.x + 2, c.y + 2), 0x00FFFFFFu) << name;
        EXPECT_EQ(surface.at(c.x + c.w - 3, c.y + c.h - 3), 0x00FFFFFFu) << name;
        if (c.x > 0) {
            EXPECT_EQ(surface.at(c.x - 1, c.H / 2), 0u) << name;
            EXPECT_EQ(surface.at(c.x + c.w, c.H / 2), 0u) << name;
        }
        if (c.y > 0) {
            EXPECT_EQ(surface.at(c.W / 2, c.y - 1), 0u) << name;
            EXPECT_EQ(surface.at(c.W / 2, c.y + c.h), 0u) << name;
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Both lines come from the first row, 800x480, whose target is 640x480 at (80, 0).
    EXPECT_NE(log.find("[StretchDIBits #1] lines="), std::string::npos) << log;
    EXPECT_NE(log.find("target=640x480 at (80,0) rgba[100]=ffffff"), std::string::npos) << log;
}

// A null window, null pixels or a zero-width window draws nothing, not even bars, so the centre
// keeps its magenta fill.
TEST(GdiOutput, NothingWithoutWindowPixelsOrDc) {
    const std::vector<std::uint32_t> white(4, 0x00FFFFFF);
    const BITMAPINFO info = frame_info(2, 2);
    MemorySurface surface(8, 6);
    ASSERT_TRUE(surface.ok());
    krvl::render_frame_to_dc(surface.dc(), nullptr, white.data(), &info, 2, 2, 4.0f / 3.0f, false);
    krvl::draw_frame_letterboxed(surface.dc(), 8, 6, nullptr, &info, 2, 2, 4.0f / 3.0f, false);
    krvl::draw_frame_letterboxed(surface.dc(), 0, 6, white.data(), &info, 2, 2, 4.0f / 3.0f, false);
    EXPECT_EQ(surface.at(4, 3), 0x00FF00FFu);
}

} // namespace
