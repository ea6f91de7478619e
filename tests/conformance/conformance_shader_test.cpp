// The conformance game's race frame, rendered from its ELF file, recorded as
// raster command batches at HD heights: every batch drawn by the HLSL raster
// shader through Vulkan (lavapipe on machines without a GPU) and by the CPU
// executor from the same surfaces must give the same colour and depth pixels.
// Skipped where no Vulkan device exists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conformance_scene.hpp"
#include "krvl_conformance_layout.h"
#include "shader_batches.hpp"
#include "vulkan_compute.hpp"

namespace {

using conformance_scene::game_memory;
using conformance_scene::render_game_scene;
using conformance_scene::u32;

class ConformanceRaceShader : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        vulkan_ = gputest::shared_device(reason);
        if (!vulkan_) GTEST_SKIP() << "no Vulkan: " << reason;
        spirv_ = gputest::read_spirv(KRVL_RASTER_SPIRV);
        ASSERT_FALSE(spirv_.empty()) << "the compiled shader is missing: " << KRVL_RASTER_SPIRV;
    }

    gputest::VulkanCompute* vulkan_ = nullptr;
    std::vector<u32> spirv_;
};

} // namespace

TEST_F(ConformanceRaceShader, EveryBatchEqualsTheCpuExecutorAtHdHeights) {
    RecordProperty("vulkan_device", vulkan_->device_name());
    for (const u32 lines : {720u, 1080u}) {
        const std::string what = "race frame at " + std::to_string(lines) + " lines";
        gputest::CheckedCommandRaster checked(*vulkan_, spirv_);
        auto ram = game_memory();
        render_game_scene(*ram, "krvl_dl_race", 0, lines, &checked);
        RecordProperty("batches_at_" + std::to_string(lines), int(checked.batches()));
        EXPECT_GT(checked.batches(), 0u) << what;
        EXPECT_GT(checked.records(), std::uint64_t(KRVL_RACE_LINES)) << what;
        for (const std::string& failure : checked.failures) ADD_FAILURE() << what << ": " << failure;
    }
}
