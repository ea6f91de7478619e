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
    static void SetUpTestSuite() {
        std::string reason;
        vulkan_ = gputest::VulkanCompute::create(reason).release();
        if (!vulkan_) skip_reason_ = new std::string(reason);
    }
    static void TearDownTestSuite() {
        delete vulkan_;
        vulkan_ = nullptr;
    }
    void SetUp() override {
        if (!vulkan_) GTEST_SKIP() << "no Vulkan: " << *skip_reason_;
        spirv_ = gputest::read_spirv(KRVL_RASTER_SPIRV);
        ASSERT_FALSE(spirv_.empty()) << "the compiled shader is missing: " << KRVL_RASTER_SPIRV;
    }

    static gputest::VulkanCompute* vulkan_;
    static std::string* skip_reason_;
    std::vector<u32> spirv_;
};
gputest::VulkanCompute* ConformanceRaceShader::vulkan_ = nullptr;
std::string* ConformanceRaceShader::skip_reason_ = nullptr;

} // namespace

TEST_F(ConformanceRaceShader, EveryBatchEqualsTheCpuExecutorAtHdHeights) {
    RecordProperty("vulkan_device", vulkan_->device_name());
    for (const u32 lines : {720u, 1080u}) {
        const std::string what = "race frame at " + std::to_string(lines) + " lines";
        gputest::CheckedCommandRaster checked(*vulkan_, spirv_);
        auto ram = game_memory();
        render_game_scene(*ram, "krvl_dl_race", 0, lines, &checked);
        RecordProperty("batches_at_" + std::to_string(lines), int(checked.batches));
        EXPECT_GT(checked.batches, 0u) << what;
        EXPECT_GT(checked.records, u32(KRVL_RACE_LINES)) << what;
        for (const std::string& failure : checked.failures) ADD_FAILURE() << what << ": " << failure;
    }
}
