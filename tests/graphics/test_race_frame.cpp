// The benchmark's synthetic race frame renders as intended: every kind of
// primitive draws, nothing is rejected for bad texels.
#include <gtest/gtest.h>

#include <graphics/f3dex2.hpp>

#include <memory>

#include "race_frame.hpp"

TEST(RaceFrame, RendersEveryPart) {
    auto ram = std::make_unique<gfxtest::Rdram>();
    const gfxbench::RaceFrame rf = gfxbench::build_race_frame(*ram, {320, 240, true});
    auto gi = std::make_unique<F3DEX2Interpreter>(ram->data());
    gi->log_enabled = false;
    gi->process_display_list(rf.list, 0, 0);
    EXPECT_GE(gi->triangle_count, 1800u);
    EXPECT_EQ(gi->invalid_texel_pixels, 0u);
    EXPECT_EQ(rf.texture_loads, 100u);
    EXPECT_GT(gi->written_pixels, 76800u);
    EXPECT_GT(gi->triangles_by_cycle[1], 0u);
}
