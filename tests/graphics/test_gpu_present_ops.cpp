// The present operations through GPURaster on the in-memory device (which
// draws batches with the CPU executor): which surfaces present_target takes
// and when it flushes, how present_native checks and uploads its picture,
// and that nothing is captured before a present. Nothing is presented here:
// there is no DXGI window, so every present is refused after these steps.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <graphics/cpu_raster_device.hpp>
#include <graphics/gpu_raster.hpp>

#include "gfx_fixture.hpp"

using namespace gfxtest;

namespace {

struct GpuPresentOps : GfxTest {
    static constexpr u32 other_image = CIMG + 0x40000;
    krvl::gpu::CpuRasterDevice* device = nullptr;
    std::unique_ptr<GPURaster> raster;

    void SetUp() override {
        GfxTest::SetUp();
        auto owned = std::make_unique<krvl::gpu::CpuRasterDevice>();
        device = owned.get();
        raster = std::make_unique<GPURaster>(std::move(owned));
        gi->surfaces.target_height = 720;
        gi->raster = raster.get();
    }
    void TearDown() override { gi->raster = nullptr; }

    // One resident frame that fills a rectangle of the 320-wide image at CIMG.
    void draw_resident_frame() {
        raster->begin_frame(true);
        DisplayList d = frame();
        d.set_othermode_h(mode::cycle_fill).fill_color(0xF801F801u).fillrect(10, 10, 50, 50).end();
        run(d);
    }
};

} // namespace

TEST_F(GpuPresentOps, TargetIsShownOnlyWhenDrawnThisFrameAndFlushesOnlyThen) {
    draw_resident_frame();
    ASSERT_EQ(raster->statistics().dispatches, 1u);
    ASSERT_TRUE(raster->has_target(CIMG, 320));

    // The next frame queues a rectangle into another image and leaves it
    // undrawn.
    raster->begin_frame(true);
    gi->color_image.address = other_image;
    raster->rectangle(*gi, 0, 0, 20, 20, true, 0, 0, 0, 0, 0, false);
    ASSERT_EQ(raster->statistics().dispatches, 1u);

    struct Row {
        const char* what;
        std::uint32_t address, width;
        std::uint64_t dispatches_after;
    };
    const Row rows[] = {
        {"drawn in the last frame only", CIMG, 320, 1},
        {"no such surface", CIMG, 640, 1},
        {"never drawn", CIMG + 0x80000, 320, 1},
        {"drawn in this frame: the queued batch is drawn first", other_image, 320, 2},
    };
    for (const Row& row : rows) {
        EXPECT_FALSE(raster->present_target(nullptr, row.address, row.width, 0, 0, false)) << row.what;
        EXPECT_EQ(raster->statistics().dispatches, row.dispatches_after) << row.what;
    }
    EXPECT_EQ(raster->statistics().presents, 0u);
}

TEST_F(GpuPresentOps, NativePictureIsCheckedThenUploadedIntoAnInputGrownInPowersOfTwo) {
    struct Row {
        const char* what;
        std::vector<std::uint16_t> pixels;
        std::uint32_t width, height;
        std::uint64_t input_allocations;  // after this row
        std::uint32_t capacity;           // of the last allocation
    };
    const Row rows[] = {
        {"no width", std::vector<std::uint16_t>(4, 1), 0, 4, 0, 0},
        {"no height", std::vector<std::uint16_t>(4, 1), 4, 0, 0, 0},
        {"one pixel short", std::vector<std::uint16_t>(15, 1), 4, 4, 0, 0},
        {"one pixel too many", std::vector<std::uint16_t>(17, 1), 4, 4, 0, 0},
        {"a single pixel", std::vector<std::uint16_t>(1, 0), 1, 1, 1, 256},
        {"256 pixels fit", std::vector<std::uint16_t>(256, 3), 16, 16, 1, 256},
        {"the same picture again", std::vector<std::uint16_t>(256, 3), 16, 16, 1, 256},
        {"257 pixels grow it", std::vector<std::uint16_t>(257, 3), 257, 1, 2, 512},
        {"a smaller one reuses it", std::vector<std::uint16_t>(6, 2), 3, 2, 2, 512},
        {"640 x 120", std::vector<std::uint16_t>(640 * 120, 5), 640, 120, 3, 131072},
    };
    for (const Row& row : rows) {
        // No DXGI window here: checked and uploaded, then refused.
        EXPECT_FALSE(raster->present_native(nullptr, row.pixels, row.width, row.height, false)) << row.what;
        EXPECT_EQ(raster->statistics().input_allocations, row.input_allocations) << row.what;
        if (row.capacity != 0) {
            ASSERT_FALSE(device->input_capacities().empty()) << row.what;
            EXPECT_EQ(device->input_capacities().back(), row.capacity) << row.what;
        }
    }
}

TEST_F(GpuPresentOps, NothingToCaptureBeforeAPresent) {
    std::vector<std::uint32_t> out(3, 7);
    std::uint32_t width = 11, height = 12;
    EXPECT_FALSE(raster->capture_output(out, width, height));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(width, 11u);
    EXPECT_EQ(height, 12u);
    draw_resident_frame();
    EXPECT_FALSE(raster->capture_output(out, width, height));
    raster->release_presentation();
    EXPECT_EQ(raster->statistics().presents, 0u);
}
