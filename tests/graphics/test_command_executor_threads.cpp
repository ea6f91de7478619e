// The CPU executor's lanes on real threads (run under TSan): bins drawn in
// parallel give the software HD replay's pixels, also when a batch is handed
// to the lanes in parts while it is recorded. Small scenes at 720 lines, so
// that the sanitizer run stays short.
#include <gtest/gtest.h>

#include <graphics/command_executor.hpp>

#include <memory>
#include <string>

#include "gfx_fixture.hpp"
#include "hd_scenes.hpp"
#include "race_frame.hpp"

using namespace gfxtest;

TEST(CommandExecutorThreads, ParallelBinsEqualSoftwareHdReplay) {
    const Scene scenes[] = {
        {"lines, rectangles and read-back", build_mixed_scene, GfxTest::MISC + 0x100, 64},
        {"a 512-wide image and nine 320-wide images", [](Rdram& ram) { return build_many_images_scene(ram); }},
        {"race frame", [](Rdram& ram) { return gfxbench::build_race_frame(ram, {320, 240, true}).list; }},
    };
    for (const Scene& scene : scenes) {
        auto source = std::make_unique<Rdram>();
        const u32 list = scene.build(*source);
        const Replay software = replay(*source, list, scene, 720, nullptr);
        krvl::gpu::CommandExecutor executor(4);
        krvl::gpu::CommandRaster raster(executor);
        // The same executor for several frames: its lanes are reused.
        for (int frame = 0; frame < 2; ++frame) {
            const Replay commands = replay(*source, list, scene, 720, &raster);
            expect_same_pixels(software, commands, std::string(scene.name) + ", frame " + std::to_string(frame));
        }
    }
}

// A list that fails after records were handed to the lanes: discarding its
// batch waits for them, so the surfaces are the caller's again at once (this
// thread reading them races with the lanes under TSan otherwise).
TEST_F(GfxTest, DiscardWaitsForHandedRecords) {
    ram->fill_image(CIMG, 320 * 240, 0x0001);
    krvl::gpu::CommandExecutor executor(3);
    krvl::gpu::CommandRaster raster(executor);
    gi->log_enabled = false;
    gi->surfaces.target_height = 720;
    gi->surfaces.rdram = gi->rdram;
    gi->color_image.address = CIMG;
    gi->othermode_h = 0;
    gi->combine_w0 = 0, gi->combine_w1 = 0;
    for (u32 i = 0; i < 4 * krvl::gpu::CommandRaster::hand_off_records; ++i)
        raster.triangle(*gi, sv(0, 0), sv(300, 0), sv(0, 200, 0, u8(i)));
    EXPECT_GT(raster.hand_offs(), 0u);
    raster.discard();
    std::uint64_t sum = 0;
    for (const auto& [key, surface] : gi->surfaces.surfaces)
        for (const std::uint16_t pixel : surface.hd_pixels) sum += pixel;
    EXPECT_GT(sum, 0u);
    gi->surfaces.clear();
    EXPECT_EQ(raster.batches(), 0u);
}
