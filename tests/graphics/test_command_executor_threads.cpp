// The CPU executor's lanes on real threads (run under TSan): bins drawn in
// parallel give the software HD replay's pixels. Small scenes at 720 lines,
// so that the sanitizer run stays short.
#include <gtest/gtest.h>

#include <graphics/command_executor.hpp>

#include <memory>
#include <string>

#include "hd_scenes.hpp"

using namespace gfxtest;

TEST(CommandExecutorThreads, ParallelBinsEqualSoftwareHdReplay) {
    const Scene scenes[] = {
        {"lines, rectangles and read-back", build_mixed_scene, GfxTest::MISC + 0x100, 64},
        {"a 512-wide image and nine 320-wide images", [](Rdram& ram) { return build_many_images_scene(ram); }},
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
