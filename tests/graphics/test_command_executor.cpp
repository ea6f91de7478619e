// The raster command records, their bins and the CPU executor: an HD replay
// through recorded commands gives the software HD replay's pixels exactly.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest-spi.h>

#include <graphics/command_executor.hpp>
#include <graphics/gpu_commands.hpp>

#include "gfx_fixture.hpp"
#include "hd_scenes.hpp"
#include "race_frame.hpp"

using namespace gfxtest;
namespace gpu = krvl::gpu;

namespace {

std::vector<Scene> scenes() {
    auto race = [](u32 w, u32 h, bool textured) {
        return [=](Rdram& ram) { return gfxbench::build_race_frame(ram, {w, h, textured}).list; };
    };
    return {
        {"race frame 320x240", race(320, 240, true)},
        {"race frame 640x480", race(640, 480, true)},
        {"untextured race frame 320x240", race(320, 240, false)},
        {"lines, rectangles and read-back", gfxtest::build_mixed_scene, GfxTest::MISC + 0x100, 64},
        {"a 512-wide image and nine 320-wide images", [](Rdram& ram) { return gfxtest::build_many_images_scene(ram); }},
    };
}

} // namespace

TEST(CommandExecutor, EqualsSoftwareHdReplay) {
    for (const Scene& scene : scenes()) {
        auto source = std::make_unique<Rdram>();
        const u32 list = scene.build(*source);
        for (const u32 height : {720u, 1080u, 2160u}) {
            const Replay software = replay(*source, list, scene, height, nullptr);
            for (const unsigned lanes : {1u, 2u, 3u}) {
                gpu::CommandExecutor executor(lanes);
                gpu::CommandRaster raster(executor);
                const Replay commands = replay(*source, list, scene, height, &raster);
                const std::string what =
                    std::string(scene.name) + " at " + std::to_string(height) + " lines, " + std::to_string(lanes) +
                    " lanes";
                EXPECT_GT(raster.records(), 0u) << what;
                EXPECT_GT(raster.batches(), 1u) << what;
                // The race frames' main batch is drawn in parts while it is
                // recorded when there are lanes to spare.
                if (std::string(scene.name).find("race") != std::string::npos) {
                    EXPECT_EQ(raster.hand_offs() > 0, lanes > 1) << what;
                }
                expect_same_pixels(software, commands, what);
            }
        }
    }
}

// The comparison above reports a single differing HD pixel, where it is.
TEST(CommandExecutor, PixelComparisonReportsOneChangedPixel) {
    const Scene scene = scenes()[2];
    auto source = std::make_unique<Rdram>();
    const u32 list = scene.build(*source);
    const Replay software = replay(*source, list, scene, 720, nullptr);
    const Replay changed = replay(*source, list, scene, 720, nullptr);
    auto surface = std::find_if(changed.gi->surfaces.surfaces.begin(), changed.gi->surfaces.surfaces.end(),
                                [](const auto& entry) { return !entry.second.hd_pixels.empty(); });
    ASSERT_NE(surface, changed.gi->surfaces.surfaces.end());
    const std::size_t pixel = surface->second.hd_pixels.size() - 1;
    surface->second.hd_pixels[pixel] ^= 1;
    EXPECT_NONFATAL_FAILURE(expect_same_pixels(software, changed, "changed"),
                            "first difference at pixel " + std::to_string(pixel));
}

TEST(CommandBatch, RecordsListedInEveryBinTheyTouch) {
    // 100 x 70 pixels: 4 x 3 bins, the last column and row partial.
    gpu::CommandBatch batch;
    batch.begin(100, 70, 1.0f, 1.0f);
    ASSERT_EQ(batch.frame.bins_x, 4u);
    ASSERT_EQ(batch.bin_count(), 12u);
    struct Box {
        u32 x0, y0, x1, y1;
    };
    const Box boxes[] = {
        {0, 0, 32, 32},     // exactly bin 0: ends on the boundary
        {31, 0, 33, 1},     // bins 0 and 1
        {96, 64, 100, 70},  // the last, partial bin
        {10, 10, 10, 20},   // empty: no bin
        {0, 31, 100, 33},   // a row across bins 0-3 and 4-7
        {5, 5, 6, 6},       // bin 0 again, after the others
    };
    for (const Box& b : boxes) {
        batch.commands.resize(batch.commands.size() + gpu::record_words, 0);
        u32* r = batch.commands.data() + batch.commands.size() - gpu::record_words;
        r[gpu::word::x0] = b.x0, r[gpu::word::y0] = b.y0, r[gpu::word::x1] = b.x1, r[gpu::word::y1] = b.y1;
    }
    batch.build_bins();
    auto listed = [&](u32 bin) {
        std::vector<u32> records;
        for (u32 k = 0; k < batch.spans[2 * bin + 1]; ++k)
            records.push_back(batch.references[batch.spans[2 * bin] + k] / gpu::record_words);
        return records;
    };
    const std::map<u32, std::vector<u32>> expected = {
        {0, {0, 1, 4, 5}}, {1, {1, 4}}, {2, {4}}, {3, {4}}, {4, {4}}, {5, {4}},
        {6, {4}},          {7, {4}},    {8, {}},  {9, {}},  {10, {}}, {11, {2}},
    };
    for (const auto& [bin, records] : expected) EXPECT_EQ(listed(bin), records) << "bin " << bin;
    EXPECT_EQ(batch.references.size(), 13u);
    EXPECT_EQ(batch.bin_box(11), (krvl::raster::PixelBox{96, 64, 100, 70}));
}

// The tiles the lanes draw: every bin in exactly one tile, one tile for one
// lane, rows of bins for several, the costliest (most entries) first.
TEST(CommandExecutor, TilesCoverEveryBinOnceCostliestFirst) {
    struct Case {
        u32 width, height;
        unsigned lanes;
    };
    const Case cases[] = {
        {1, 1, 1},       {1, 1, 6},       // one pixel: one bin
        {32, 32, 3},     {33, 33, 3},     // one bin exactly; one more pixel: 2 x 2 bins
        {100, 70, 1},    {100, 70, 2},    // partial last bins
        {1440, 1080, 6}, {960, 720, 64},  // more lanes than bins across
        {2880, 2160, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.lanes << " lanes");
        gpu::CommandBatch batch;
        batch.begin(c.width, c.height, 1.0f, 1.0f);
        // A record in every third bin row, each one bin tall and as wide as
        // its row number: tiles differ in cost.
        for (u32 y = 0; y < c.height; y += 96) {
            batch.commands.resize(batch.commands.size() + gpu::record_words, 0);
            u32* r = batch.commands.data() + batch.commands.size() - gpu::record_words;
            r[gpu::word::x0] = 0, r[gpu::word::y0] = y;
            r[gpu::word::x1] = std::min(c.width, 1 + y), r[gpu::word::y1] = std::min(c.height, y + 1);
        }
        batch.build_bins();
        const gpu::CommandExecutor executor(c.lanes);
        const auto tiles = executor.plan_tiles(batch);
        std::vector<int> covered(batch.bin_count(), 0);
        for (const auto& t : tiles) {
            ASSERT_LT(t.bx0, t.bx1);
            ASSERT_LT(t.by0, t.by1);
            ASSERT_LE(t.bx1, batch.frame.bins_x);
            ASSERT_LE(t.by1, batch.bins_y);
            std::uint64_t entries = 0;
            for (u32 by = t.by0; by < t.by1; ++by)
                for (u32 bx = t.bx0; bx < t.bx1; ++bx) {
                    ++covered[by * batch.frame.bins_x + bx];
                    entries += batch.spans[2 * (by * batch.frame.bins_x + bx) + 1];
                }
            EXPECT_EQ(t.cost, entries);
            if (c.lanes > 1) {
                EXPECT_EQ(t.by1 - t.by0, 1u) << "a tile is one row of bins";
            }
        }
        EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), std::ptrdiff_t(covered.size()));
        if (c.lanes == 1) EXPECT_EQ(tiles.size(), 1u);
        else EXPECT_GE(tiles.size(), std::min<std::size_t>(batch.bin_count(), batch.bins_y * 2));
        EXPECT_TRUE(std::is_sorted(tiles.begin(), tiles.end(),
                                   [](const auto& a, const auto& b) { return a.cost > b.cost; }));
    }
}

TEST_F(GfxTest, RecordsCarryStateAndShareSnapshots) {
    gpu::CommandBatch batch;
    batch.begin(960, 720, 3.0f, 3.0f);
    gpu::CommandRecorder recorder(batch);
    const Vertex3D a = sv(10, 10, 5, 1, 2, 3, 4, 0.5f, 0.25f), b = sv(100, 10), c = sv(10, 100);
    gi->othermode_h = 0x80000;  // perspective texturing
    gi->texture_tile = 11;
    gi->fill_color = 0x12345678;
    gi->tiles[3].lrt = -2;
    gi->tiles[3].ult_frac = 3;
    Vertex3D far = a;
    far.clip_w = -4.0f;
    recorder.triangle(*gi, far, b, c, {30, 30, 300, 300}, gpu::depth_separate);
    recorder.triangle(*gi, a, b, c, {30, 30, 300, 300}, gpu::depth_in_color);
    gi->tmem[100] = 7;
    recorder.fill_rectangle(*gi, 4, 5, {12, 15, 960, 720});
    recorder.texture_rectangle(*gi, 1, 2, 6, 0.5f, 1.5f, 1.0f, 2.0f, true, {3, 6, 20, 20}, gpu::depth_none);
    ASSERT_EQ(batch.record_count(), 4u);
    const u32* r0 = batch.commands.data();
    const u32* r1 = r0 + gpu::record_words;
    const u32* fill = r1 + gpu::record_words;
    const u32* texrect = fill + gpu::record_words;
    EXPECT_EQ(r0[gpu::word::tmem], r1[gpu::word::tmem]);  // unchanged TMEM: one snapshot
    EXPECT_EQ(texrect[gpu::word::tmem], u32(gpu::tmem_words));
    EXPECT_EQ(batch.textures.size(), 2u * gpu::tmem_words);
    EXPECT_EQ(fill[gpu::word::tmem], 0u);
    EXPECT_EQ(fill[gpu::word::tile], 0u);
    EXPECT_EQ(fill[gpu::word::fill_color], 0x5678u);
    EXPECT_EQ(texrect[gpu::word::tile], 6u);
    EXPECT_EQ(texrect[gpu::word::rect_flip], 1u);
    EXPECT_EQ(r0[gpu::word::tile], 3u);
    EXPECT_EQ(r0[gpu::word::depth_mode], 1u);
    EXPECT_EQ(r1[gpu::word::depth_mode], 2u);
    EXPECT_EQ(r0[gpu::word::kind], 0u);
    EXPECT_EQ(fill[gpu::word::kind], 1u);
    EXPECT_EQ(texrect[gpu::word::kind], 2u);
    const u32* tile3 = r0 + gpu::word::tiles + 3 * gpu::word::tile_words;
    EXPECT_EQ(tile3[16], u32(-2));
    EXPECT_EQ(tile3[18], 3u);
    EXPECT_EQ(tile3[19], 0u);
    // Vertex words: inverse w from |clip_w| with perspective on, colour packed.
    EXPECT_EQ(std::bit_cast<float>(r0[gpu::word::vertices + gpu::vertex_word::inverse_w]), 0.25f);
    EXPECT_EQ(std::bit_cast<float>(r1[gpu::word::vertices + gpu::vertex_word::inverse_w]), 1.0f);
    EXPECT_EQ(r0[gpu::word::vertices + gpu::vertex_word::color], 0x01020304u);
    EXPECT_EQ(std::bit_cast<float>(r0[gpu::word::vertices + gpu::vertex_word::t]), 0.25f);
    // Boxes are kept inside the surface.
    EXPECT_EQ(fill[gpu::word::x1], 960u);
    EXPECT_EQ(fill[gpu::word::y1], 720u);
}

// A list that did not finish leaves its batch open; discarding it keeps its
// primitives out of the next list's drawing.
TEST_F(GfxTest, DiscardedBatchIsNotDrawnIntoTheNextList) {
    ram->fill_image(CIMG, 320 * 240, 0x0001);
    DisplayList d = list();
    d.set_othermode_h(mode::cycle_fill).set_othermode_l(0).cimg(0, 2, 320, CIMG);
    d.fill_color(0xF801F801).fillrect(10, 10, 20, 20).end();
    const Scene scene{"small fill", nullptr};
    const Replay software = replay(*ram, DL, scene, 720, nullptr);

    gpu::CommandExecutor executor(2);
    gpu::CommandRaster raster(executor);
    Replay commands{std::make_unique<Rdram>(*ram), nullptr};
    commands.gi = std::make_unique<F3DEX2Interpreter>(commands.ram->data());
    F3DEX2Interpreter& gi = *commands.gi;
    gi.log_enabled = false;
    gi.surfaces.target_height = 720;
    gi.surfaces.rdram = gi.rdram;
    // An unfinished list's triangle over the same image.
    gi.color_image.address = CIMG;
    gi.othermode_h = 0;
    gi.combine_w0 = 0, gi.combine_w1 = 0;
    raster.triangle(gi, sv(0, 0), sv(300, 0), sv(0, 200));
    ASSERT_EQ(raster.records(), 1u);
    raster.discard();
    gi.raster = &raster;
    gi.process_display_list(DL, 0, 0);
    gi.raster = nullptr;
    expect_same_pixels(software, commands, "after a discarded batch");
    EXPECT_EQ(raster.batches(), 1u);
}

// Records are handed to idle lanes once hand_off_records have gathered, and
// the surface is the same as drawn on one lane: overlapping fills in order,
// with a row on each side of the limit.
TEST_F(GfxTest, HandsRecordsOffAtTheLimitAndDrawsTheSame) {
    constexpr u32 limit = gpu::CommandRaster::hand_off_records;
    for (const u32 count : {limit - 1, limit, limit + 1, 3 * limit}) {
        std::vector<std::uint16_t> surfaces[2];
        std::uint64_t hand_offs[2] = {};
        for (const unsigned lanes : {1u, 3u}) {
            ram->fill_image(CIMG, 320 * 240, 0x0001);
            gi = std::make_unique<F3DEX2Interpreter>(ram->data());
            gi->log_enabled = false;
            gi->surfaces.target_height = 720;
            gi->surfaces.rdram = gi->rdram;
            gi->color_image.address = CIMG;
            gi->othermode_h = mode::cycle_fill;
            gpu::CommandExecutor executor(lanes);
            gpu::CommandRaster raster(executor);
            for (u32 i = 0; i < count; ++i) {
                gi->fill_color = (i * 0x0842u + 1u) * 0x10001u;
                const int x = int(i * 37 % 280), y = int(i * 23 % 200);
                raster.rectangle(*gi, x, y, x + 40, y + 40, true, 0, 0.0f, 0.0f, 0.0f, 0.0f, false);
            }
            raster.images_changing(*gi);
            const unsigned side = lanes == 1 ? 0 : 1;
            hand_offs[side] = raster.hand_offs();
            ASSERT_EQ(gi->surfaces.surfaces.size(), 1u);
            surfaces[side] = gi->surfaces.surfaces.begin()->second.hd_pixels;
            EXPECT_EQ(raster.batches(), 1u) << count << " records, " << lanes << " lanes";
        }
        EXPECT_EQ(hand_offs[0], 0u) << count;
        EXPECT_EQ(hand_offs[1] > 0, count >= limit) << count;
        EXPECT_LT(std::count(surfaces[0].begin(), surfaces[0].end(), std::uint16_t(0x0001)),
                  std::ptrdiff_t(surfaces[0].size()) * 3 / 4)
            << "the fills cover the surface";
        EXPECT_TRUE(surfaces[0] == surfaces[1]) << count << " records";
    }
}
