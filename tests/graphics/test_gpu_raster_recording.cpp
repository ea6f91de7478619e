// GPURaster as the interpreter's raster back end, on the in-memory device
// that runs each batch through the CPU executor: boxes, surface binding, the
// GPU surface cache, batches and their inputs, read-back, and whole frames
// equal to the software HD replay.
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <graphics/cpu_raster_device.hpp>
#include <graphics/gpu_raster.hpp>

#include "gfx_fixture.hpp"
#include "hd_scenes.hpp"
#include "race_frame.hpp"

using namespace gfxtest;
namespace gpu = krvl::gpu;

namespace {

// Bytes in one 320 x 240 image of 16-bit pixels (153600), used to place images back to back and to
// find the first address past an image.
constexpr u32 image_bytes_320 = 320 * 240 * 2;

// A GPURaster drawing through a CpuRasterDevice into the fixture's
// interpreter at 720 lines (3 HD pixels per native pixel).
struct GpuRasterTest : GfxTest {
    // Points at the device that `raster` owns, so the tests can read its dispatch log and
    // counters; it stays valid only while `raster` holds the device.
    gpu::CpuRasterDevice* device = nullptr;
    std::unique_ptr<GPURaster> raster;

    void SetUp() override {
        GfxTest::SetUp();
        // The pointer is taken before the device is moved into the raster, since `owned` is empty
        // after the move.
        auto owned = std::make_unique<gpu::CpuRasterDevice>(1);
        device = owned.get();
        raster = std::make_unique<GPURaster>(std::move(owned));
        // 720 lines over 240 native lines gives the 3 HD pixels per native pixel that every
        // expected box below assumes: a 960 x 720 surface.
        gi->surfaces.target_height = 720;
        // Every raster call the interpreter makes while running a list goes to this back end.
        gi->raster = raster.get();
    }
    // Unhooks the raster before the fixture's `raster` member is destroyed, so the interpreter is
    // never left holding a pointer to a freed back end.
    void TearDown() override { gi->raster = nullptr; }

    // begin_frame must come before the list runs: several tests below depend on the per-frame
    // state it starts, such as which surfaces count as used this frame.
    void run_frame(const DisplayList& d, bool resident = true) {
        raster->begin_frame(resident);
        run(d);
    }
    GPURaster::Statistics stats() const { return raster->statistics(); }

    // Shaded, optionally depth-tested triangles in pixel space.
    void shaded(DisplayList& d, bool depth) {
        pixel_space(d);
        // Depth compare and update are set in the othermode together with G_ZBUFFER below, so a
        // depth-tested triangle is both recorded with a depth mode and tested.
        d.set_othermode_h(mode::cycle_1).set_othermode_l(depth ? mode::z_cmp | mode::z_upd : 0);
        d.geometry_mode(0xFFFFFF, G_SHADE | G_SHADING_SMOOTH | (depth ? G_ZBUFFER : 0));
        d.combine(combine_mode(0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 31, 4, 7, 7, 7, 4));
    }
    void triangle_at(u32 slot, int x, int y, int size) {
        // Slots are 48 bytes apart, three 16-byte vertices each, so slot k holds vertices 3k to
        // 3k+2 when a list loads them from VTX: a right triangle with legs of `size` pixels, red,
        // green and blue corners, and depths 100, 200 and 300.
        ram->vertex(VTX + slot * 48, x, y, 100, 0, 0, 255, 0, 0, 255);
        ram->vertex(VTX + slot * 48 + 16, x + size, y, 200, 0, 0, 0, 255, 0, 255);
        ram->vertex(VTX + slot * 48 + 32, x, y + size, 300, 0, 0, 0, 0, 255, 255);
    }
    // A fill of the whole 320 x 240 image at `address`.
    static void clear_image(DisplayList& d, u32 address, u32 colour) {
        // Sets fill mode and binds a 16-bit, 320-wide colour image at `address`. The rectangle
        // corners are inclusive, so 0..319 by 0..239 covers every pixel. The pipesync closes the
        // fill.
        d.set_othermode_h(mode::cycle_fill).set_othermode_l(0).cimg(0, 2, 320, address);
        d.fill_color(colour).fillrect(0, 0, 319, 239).pipesync();
    }
};

} // namespace

TEST_F(GpuRasterTest, TrianglesOutsideTheScissorRecordNothing) {
    struct Row {
        const char* what;
        int x;           // left edge of a triangle 20 pixels wide
        u32 records;     // recorded (and dispatched) at the end of the frame
    };
    // Scissor 0..100 wide: a triangle from x 100 on lies outside it.
    const Row rows[] = {{"left edge on the scissor's right edge", 100, 0},
                        {"one pixel inside", 99, 1},
                        {"far outside", 200, 0},
                        {"ends on the scissor's left edge", -20, 0}};
    for (const Row& row : rows) {
        triangle_at(0, row.x, 50, 20);
        DisplayList d = frame();
        shaded(d, false);
        d.scissor(0, 0, 100, 240).vtx(VTX, 3, 0).tri1(0, 1, 2).fullsync().end();
        // Both counters are read before the frame, because the statistics and the dispatch log
        // accumulate over every row of the test.
        const std::uint64_t before = stats().dispatches;
        const std::size_t logged = device->dispatches().size();
        run_frame(d);
        const std::uint64_t dispatched = stats().dispatches - before;
        EXPECT_EQ(dispatched, row.records ? 1u : 0u) << row.what;
        // Later rows are checked only when exactly one new dispatch was logged. A wrong count has
        // already failed on the line above, and this skip keeps `back()` from reading an older
        // batch.
        if (row.records == 0 || device->dispatches().size() != logged + 1) continue;
        EXPECT_EQ(device->dispatches().back().records, row.records) << row.what;
        // The scissor's right edge at native x 100 is HD x 300, so a clipped triangle's box may
        // reach x 300 but not beyond it.
        EXPECT_LE(device->dispatches().back().boxes[0].x1, 300) << row.what << ": the box ends at the scissor";
    }
}

TEST_F(GpuRasterTest, DamagedVertexPositionsGiveBoxesInsideTheSurface) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* what;
        float x, y;  // the first vertex; the others at (20, 20) and (40, 60)
    };
    const Row rows[] = {{"not a number", nan, nan}, {"infinite", inf, -inf}, {"huge", 1e30f, -1e30f},
                        {"ordinary", 5, 5}};
    DisplayList d = frame();
    clear_image(d, CIMG, 0x00010001);
    d.fullsync().end();
    for (const Row& row : rows) {
        const std::size_t logged = device->dispatches().size();
        raster->begin_frame(true);
        // Running the list binds the 960 x 720 colour surface. The primitives that follow are fed
        // to the raster directly, so their damaged coordinates skip the interpreter's own vertex
        // handling.
        run(d);  // binds the image for this frame
        raster->triangle(*gi, sv(row.x, row.y), sv(20, 20), sv(40, 60));
        raster->line(*gi, sv(row.x, row.y), sv(20, 20), sv(20, 20), 2.0f);
        // Flushes what the two calls recorded, so every box they produced is in the log before it
        // is scanned.
        raster->finish(*gi);
        for (std::size_t i = logged; i < device->dispatches().size(); ++i)
            for (const krvl::raster::PixelBox& box : device->dispatches()[i].boxes) {
                // Each box must be non-empty and lie within the 960 x 720 HD surface, whatever the
                // first vertex held.
                EXPECT_TRUE(box.x0 >= 0 && box.x0 < box.x1 && box.x1 <= 960) << row.what;
                EXPECT_TRUE(box.y0 >= 0 && box.y0 < box.y1 && box.y1 <= 720) << row.what;
            }
    }
}

TEST_F(GpuRasterTest, TextureLoadsFlushOnlyOverSurfacesOfThisFrame) {
    struct Row {
        const char* what;
        u32 texture;          // RDRAM address of the 32 x 32 16-bit texture loaded mid-list
        u32 dispatches;       // in the frame (the load's flush, then the rest at the end)
        std::uint64_t reads;  // surfaces read back by the load
    };
    // 2048 bytes, so CIMG + image_bytes_320 - texture_bytes is a texture whose last byte is the
    // image's last byte, overlapping it by exactly the texture's size.
    const u32 texture_bytes = 32 * 32 * 2;
    const Row rows[] = {
        {"texture elsewhere", TEX, 1, 0},
        {"texture right after the drawn image", CIMG + image_bytes_320, 1, 0},
        {"texture ending on the drawn image's last bytes", CIMG + image_bytes_320 - texture_bytes, 2, 1},
        {"texture inside the drawn image", CIMG, 2, 1},
        {"texture in an image not drawn this frame", ZIMG, 1, 0},
    };
    // ZIMG gets a GPU surface in an earlier frame.
    DisplayList earlier = list(DL2);
    // The frame drawn before the rows gives ZIMG a GPU surface. The last row then shows that a
    // surface from an earlier frame does not force a flush.
    clear_image(earlier, ZIMG, 0x00010001);
    earlier.fullsync().end();
    run_frame(earlier);
    for (const Row& row : rows) {
        DisplayList d = frame();
        clear_image(d, CIMG, 0xF001F001);
        // The load sits between the clear and a second fill. When it overlaps a surface drawn this
        // frame, the clear's batch is dispatched and read back first, giving two dispatches and
        // one read. Otherwise, everything goes out in one batch at the end.
        d.set_othermode_h(mode::cycle_1).load_texture(row.texture, 0, 2, 32, 32, 0, 0, 5, 5);
        d.set_othermode_h(mode::cycle_fill).fill_color(0x07C107C1).fillrect(3, 3, 40, 40).fullsync().end();
        const std::uint64_t dispatches = stats().dispatches, reads = device->surface_reads();
        run_frame(d);
        EXPECT_EQ(stats().dispatches - dispatches, row.dispatches) << row.what;
        EXPECT_EQ(device->surface_reads() - reads, row.reads) << row.what;
    }
}

TEST_F(GpuRasterTest, DepthInTheColourImageDrawsEachDepthPrimitiveAlone) {
    struct Row {
        const char* what;
        u32 depth_image;
        u32 depth_mode;
        u32 dispatches;     // for three depth-tested triangles
        u32 depth_address;  // the separate depth surface bound
    };
    const Row rows[] = {{"depth image is the colour image", CIMG, gpu::depth_in_color, 3, 0},
                        {"separate depth image", ZIMG, gpu::depth_separate, 1, ZIMG}};
    for (const Row& row : rows) {
        // Three triangles 50 pixels wide at native x 10, 70 and 130, placed far enough apart that
        // they never overlap.
        for (u32 k = 0; k < 3; ++k) triangle_at(k, 10 + 60 * int(k), 40, 50);
        DisplayList d = frame();
        // The depth image is cleared to 0xFFFC first, through a fill bound as a colour image at
        // ZIMG. That is the extra batch counted below.
        clear_image(d, ZIMG, 0xFFFCFFFC);
        // Rebinds CIMG as the colour image. The depth image is either CIMG itself, which forces
        // one dispatch per depth primitive, or the separate ZIMG, which lets all three triangles
        // share one batch.
        d.cimg(0, 2, 320, CIMG).zimg(row.depth_image);
        shaded(d, true);
        d.vtx(VTX, 9, 0).tri1(0, 1, 2).tri1(3, 4, 5).tri1(6, 7, 8).fullsync().end();
        const std::size_t logged = device->dispatches().size();
        run_frame(d);
        // The ZIMG clear is a batch of its own.
        ASSERT_EQ(device->dispatches().size() - logged, row.dispatches + 1) << row.what;
        // Starts at logged + 1 to skip the ZIMG clear, whose colour address is ZIMG rather than
        // CIMG.
        for (std::size_t i = logged + 1; i < device->dispatches().size(); ++i) {
            const gpu::CpuRasterDevice::Dispatch& batch = device->dispatches()[i];
            EXPECT_EQ(batch.color_address, CIMG) << row.what;
            // When depth lives in the colour image, no separate depth surface is bound, so the
            // expected address is 0.
            EXPECT_EQ(batch.depth_address, row.depth_address) << row.what;
            for (const u32 mode : batch.depth_modes) EXPECT_EQ(mode, row.depth_mode) << row.what;
        }
    }
}

TEST_F(GpuRasterTest, HeightChangeReleasesEverySurface) {
    DisplayList d = frame();
    clear_image(d, CIMG, 0x00010001);
    clear_image(d, ZIMG, 0x00010001);
    d.fullsync().end();
    struct Row {
        u32 height;
        std::uint64_t allocations;  // surface_allocations after the frame
    };
    // Each frame draws two images. The same height reuses both surfaces, so the count holds at 2.
    // Each change of height (720 to 1080, then back to 720) allocates two new surfaces while the
    // live count stays at 2, showing the old pair was released.
    const Row rows[] = {{720, 2}, {720, 2}, {1080, 4}, {1080, 4}, {720, 6}};
    for (const Row& row : rows) {
        // The interpreter's surfaces are cleared before the target height changes for the row.
        gi->surfaces.clear();
        gi->surfaces.target_height = row.height;
        run_frame(d);
        EXPECT_EQ(stats().surface_allocations, row.allocations) << row.height;
        EXPECT_EQ(device->live_surfaces(), 2u) << row.height;
    }
}

TEST_F(GpuRasterTest, FramesBeyondTheGpu) {
    constexpr u32 first_image = 0x400000;
    struct Row {
        const char* what;
        u32 images;        // distinct 320 x 240 images cleared in one frame
        u32 other_width;   // then an image of this width (0: none)
        u32 other_size;    // and pixel size
        const char* error; // null: the frame is drawn
    };
    const Row rows[] = {
        {"eight images", 8, 0, 2, nullptr},
        {"nine images", 9, 0, 2, "GPU surface cache limit reached"},
        {"a 512-wide image", 1, 512, 2, "Unsupported GPU framebuffer width"},
        {"a 640-wide image", 1, 640, 2, nullptr},
        {"a 32-bit image (drawn in software, not on the GPU)", 1, 320, 3, nullptr},
    };
    for (const Row& row : rows) {
        DisplayList d = list();
        // Images are laid back to back from 0x400000, each cleared with its own colour. Each clear
        // is a separate batch, so eight images give eight dispatches.
        for (u32 k = 0; k < row.images; ++k) clear_image(d, first_image + k * image_bytes_320, 0x00410041 * k);
        if (row.other_width) {
            d.set_othermode_h(mode::cycle_fill).cimg(0, row.other_size, row.other_width, 0x600000);
            d.fill_color(0x12341234).fillrect(0, 0, row.other_width - 1, 100).pipesync();
        }
        d.fullsync().end();
        const std::uint64_t dispatches = stats().dispatches;
        try {
            run_frame(d);
            EXPECT_EQ(row.error, nullptr) << row.what;
            // One dispatch per 320-wide image, plus one for the extra image only when it is
            // 16-bit. The 32-bit image is drawn in software and dispatches nothing.
            EXPECT_EQ(stats().dispatches - dispatches, row.images + (row.other_width && row.other_size == 2))
                << row.what;
        } catch (const gpu::FrameUnsupported& failure) {
            // An unexpected failure is compared with "(none)", so the message names the row that
            // threw. A missing expected failure is caught by the check after run_frame instead.
            EXPECT_STREQ(failure.what(), row.error ? row.error : "(none)") << row.what;
        }
    }
}

TEST_F(GpuRasterTest, UnchangedTextureMemorySharesOneSnapshot) {
    struct Row {
        const char* what;
        bool reload_other;  // another texture loaded between the rectangles
        // ... drawn by a rectangle outside the image (dropped, but its
        // snapshot is taken), then the first texture loaded again
        bool drawn_outside;
        u32 snapshots;
    };
    const Row rows[] = {{"same texture", false, false, 1},
                        {"another texture between", true, false, 2},
                        {"another texture for a rectangle outside the image", true, true, 3}};
    for (const Row& row : rows) {
        DisplayList d = frame();
        // Loads TEX once; the two rectangles that follow read the same unchanged texture memory
        // and so share one snapshot.
        d.set_othermode_h(mode::cycle_1).scissor(0, 0, 320, 240).load_texture(TEX, 0, 2, 32, 32, 0, 0, 5, 5);
        d.texrect(10, 10, 40, 30, 0, 0, 0, 1.0f, 1.0f).texrect(50, 10, 80, 30, 0, 0, 0, 1.0f, 1.0f);
        if (row.reload_other) d.load_texture(TEX + 0x1000, 0, 2, 32, 32, 0, 0, 5, 5);
        if (row.drawn_outside)
            d.texrect(400, 10, 420, 30, 0, 0, 0, 1.0f, 1.0f).load_texture(TEX, 0, 2, 32, 32, 0, 0, 5, 5);
        d.texrect(90, 10, 120, 30, 0, 0, 0, 1.0f, 1.0f).fullsync().end();
        // Gives the second texture's memory its own fill before the frame reads it.
        ram->fill_image(TEX + 0x1000, 32 * 32, 0x1235);
        const std::size_t logged = device->dispatches().size();
        run_frame(d);
        ASSERT_EQ(device->dispatches().size(), logged + 1) << row.what;
        // Always three records: the rectangle outside the image is never recorded.
        EXPECT_EQ(device->dispatches().back().records, 3u) << row.what;
        EXPECT_EQ(device->dispatches().back().snapshots, row.snapshots) << row.what;
    }
}

TEST_F(GpuRasterTest, NineSurfacesOverSeveralFramesEvictTheLeastRecentlyUsed) {
    constexpr u32 first_image = 0x400000;
    auto image_frame = [&](std::initializer_list<u32> images) {
        DisplayList d = list();
        for (const u32 k : images) clear_image(d, first_image + k * image_bytes_320, 0x00410041 * (k + 1));
        d.fullsync().end();
        run_frame(d);
        return stats().surface_allocations;
    };
    // Eight surfaces fill the cache. In use order, image 0 is the oldest (frame 1, with 1 to 3)
    // and 4 to 7 follow. Reusing 1 makes 0 the least recently used, so 8 evicts 0. After 1 and 2
    // are reused, 3 is the oldest left, so 0 returning evicts 3, and 3 returning evicts 4. That
    // makes 11 allocations with 8 surfaces live.
    EXPECT_EQ(image_frame({0, 1, 2, 3}), 4u);
    EXPECT_EQ(image_frame({4, 5, 6, 7}), 8u);
    EXPECT_EQ(image_frame({1}), 8u);     // kept; now used after 0
    EXPECT_EQ(image_frame({8}), 9u);     // evicts 0, the least recently used
    EXPECT_EQ(image_frame({1, 2}), 9u);  // still there
    EXPECT_EQ(image_frame({0}), 10u);    // evicted: a new surface (evicting 3)
    EXPECT_EQ(image_frame({3}), 11u);
    EXPECT_EQ(device->live_surfaces(), 8u);
}

TEST_F(GpuRasterTest, CopyModeRectanglesCoverOneMoreNativePixel) {
    struct Row {
        const char* what;
        u32 cycle;
        int width, height;  // HD box at 3 HD pixels per native pixel
    };
    const Row rows[] = {{"one-cycle", mode::cycle_1, 30 * 3, 20 * 3},
                        {"two-cycle", mode::cycle_2, 30 * 3, 20 * 3},
                        {"copy", mode::cycle_copy, 31 * 3, 21 * 3}};
    for (const Row& row : rows) {
        DisplayList d = frame();
        d.set_othermode_h(row.cycle).load_texture(TEX, 0, 2, 32, 32, 0, 0, 5, 5);
        d.scissor(0, 0, 320, 240).texrect(10, 10, 40, 30, 0, 0, 0, 1.0f, 1.0f).fullsync().end();
        const std::size_t logged = device->dispatches().size();
        run_frame(d);
        ASSERT_EQ(device->dispatches().size(), logged + 1) << row.what;
        const krvl::raster::PixelBox box = device->dispatches().back().boxes.at(0);
        // Native (10, 10) times 3 is HD (30, 30) in every cycle mode. Only the size differs: 30 x
        // 20 native pixels normally, 31 x 21 in copy mode (93 x 63 HD).
        EXPECT_EQ(box.x0, 30) << row.what;
        EXPECT_EQ(box.y0, 30) << row.what;
        EXPECT_EQ(box.x1 - box.x0, row.width) << row.what;
        EXPECT_EQ(box.y1 - box.y0, row.height) << row.what;
    }
}

TEST_F(GpuRasterTest, HasTargetOnlyForSurfacesUsedThisFrame) {
    DisplayList d = frame();
    clear_image(d, CIMG, 0x00010001);
    d.fullsync().end();
    // has_target requires both the address and the width to match a surface uploaded in the
    // current frame.
    EXPECT_FALSE(raster->has_target(CIMG, 320)) << "before any frame";
    run_frame(d);
    EXPECT_TRUE(raster->has_target(CIMG, 320));
    EXPECT_FALSE(raster->has_target(CIMG, 640)) << "another width";
    EXPECT_FALSE(raster->has_target(CIMG + 2, 320)) << "another address";
    raster->begin_frame(true);
    // A new frame resets that: the surface still exists, but has_target is false until a list
    // draws into it again.
    EXPECT_FALSE(raster->has_target(CIMG, 320)) << "exists, not uploaded this frame";
    run(d);
    EXPECT_TRUE(raster->has_target(CIMG, 320));
}

TEST_F(GpuRasterTest, InputsGrowInPowersOfTwoOfAtLeast256Words) {
    // 960 x 720 HD pixels: 30 x 23 bins, two span words each (1380 words).
    struct Row {
        u32 rectangles;  // fill rectangles over one bin each, in one batch
        std::vector<u32> new_capacities;  // inputs created by the frame
    };
    // At 960 x 720 with 32-pixel bins, there are 30 x 23 = 690 bins and 1380 span words, rounded
    // up to 2048. Each rectangle takes 256 command words: 2 rectangles give 512, 3 give 768,
    // rounded up to 1024, and 5 give 1280, rounded up to 2048. Sizes that already fit reuse the
    // earlier inputs.
    const Row rows[] = {
        {1, {256, 1024, 2048, 256}},  // commands, textures, spans, references
        {1, {}},                      // the same sizes: reused
        {2, {512}},                   // 512 command words
        {3, {1024}},                  // 768 words: the next power of two
        {4, {}},                      // 1024 words fit
        {5, {2048}},
    };
    for (const Row& row : rows) {
        DisplayList d = frame();
        d.set_othermode_h(mode::cycle_fill).set_othermode_l(0).scissor(0, 0, 320, 240).fill_color(0x00410041);
        // Rectangles 11 native (33 HD) pixels apart and 4 wide, so each one lands in a separate
        // 32-pixel bin.
        for (u32 k = 0; k < row.rectangles; ++k) d.fillrect(11 * k, 0, 11 * k + 3, 3);
        d.fullsync().end();
        const std::size_t created = device->input_capacities().size();
        const std::uint64_t allocations = stats().input_allocations;
        run_frame(d);
        // Only capacities logged during this frame: the device's list keeps every input created
        // since the fixture began.
        const std::vector<u32> capacities(device->input_capacities().begin() + std::ptrdiff_t(created),
                                          device->input_capacities().end());
        EXPECT_EQ(capacities, row.new_capacities) << row.rectangles << " rectangles";
        EXPECT_EQ(stats().input_allocations - allocations, row.new_capacities.size()) << row.rectangles;
    }
}

TEST_F(GpuRasterTest, LongBatchesEndAfter8192Records) {
    struct Row {
        u32 rectangles;
        std::vector<u32> batches;  // records per dispatch
    };
    const Row rows[] = {{8192, {8192}}, {8193, {8192, 1}}};
    for (const Row& row : rows) {
        DisplayList d = frame();
        d.set_othermode_h(mode::cycle_fill).set_othermode_l(0).scissor(0, 0, 320, 240).fill_color(0x00410041);
        // `k % 300` keeps every 3 x 3 rectangle inside the image, so none is dropped and all of
        // them count toward the record limit.
        for (u32 k = 0; k < row.rectangles; ++k) d.fillrect(k % 300, 0, k % 300 + 2, 2);
        d.fullsync().end();
        const std::size_t logged = device->dispatches().size();
        run_frame(d);
        std::vector<u32> batches;
        for (std::size_t i = logged; i < device->dispatches().size(); ++i)
            batches.push_back(device->dispatches()[i].records);
        EXPECT_EQ(batches, row.batches) << row.rectangles;
    }
}

TEST_F(GpuRasterTest, TimelineMeasuresEachFinishedFrame) {
    DisplayList d = frame();
    clear_image(d, CIMG, 0x00010001);
    d.fullsync().end();
    for (int frame = 1; frame <= 10; ++frame) {
        run_frame(d);
        // Each finished frame adds one timeline sample; the total over all frames can never be
        // below the longest one.
        EXPECT_EQ(stats().timeline_samples, std::uint64_t(frame));
    }
    EXPECT_EQ(stats().timeline_unavailable, 0u);
    EXPECT_GE(stats().timeline_total_us, stats().timeline_max_us);
}

TEST_F(GpuRasterTest, TimelineRotatesOverEightSlots) {
    DisplayList d = frame();
    clear_image(d, CIMG, 0x00010001);
    d.fullsync().end();
    // While held, no measurement finishes, so each frame's slot stays taken. Frames 1 to 8 fill
    // the eight slots, and frames 9 and 10 find none free and count as unavailable.
    device->hold_timeline(true);  // nothing finishes: every measured frame keeps its slot
    struct Row {
        int frame;
        std::uint64_t unavailable;
    };
    const Row rows[] = {{1, 0}, {8, 0}, {9, 1}, {10, 2}};
    int frames = 0;
    for (const Row& row : rows) {
        while (frames < row.frame) run_frame(d), ++frames;
        EXPECT_EQ(stats().timeline_unavailable, row.unavailable) << "frame " << row.frame;
        EXPECT_EQ(stats().timeline_samples, 0u) << "frame " << row.frame;
    }
    device->hold_timeline(false);
    // Releasing the hold lets the eight held measurements finish, and reading the statistics
    // collects them. Frame 11 then gets a free slot, adding a ninth sample while the unavailable
    // count stays 2.
    EXPECT_EQ(stats().timeline_samples, 8u);
    run_frame(d);
    EXPECT_EQ(stats().timeline_samples, 9u);
    EXPECT_EQ(stats().timeline_unavailable, 2u);
}

namespace {

// The in-memory device giving each finished measurement the next scripted
// result (read in frame order).
class ScriptedTimeline : public gpu::CpuRasterDevice {
public:
    explicit ScriptedTimeline(std::vector<gpu::TimelineResult> results) : results_(std::move(results)) {}
    bool read_timeline(gpu::TimelineSlot& slot, gpu::TimelineResult& result) override {
        // The scripted result replaces the device's own only when a measurement is ready. Once the
        // script runs out, the device's own results pass through.
        if (!CpuRasterDevice::read_timeline(slot, result)) return false;
        if (next_ < results_.size()) result = results_[next_++];
        return true;
    }

private:
    std::vector<gpu::TimelineResult> results_;
    std::size_t next_ = 0;
};

} // namespace

// Only measurements that are usable count (not disjoint, a known frequency,
// an end not before the begin); a span over 100 ms is long, and the first
// long frame is the earliest one.
TEST_F(GpuRasterTest, TimelineCountsUsableSpansAndKeepsTheFirstLongFrame) {
    // The rows' results read as {ticks per second, disjoint, begin tick, end tick}.
    constexpr std::uint64_t us = 1000000;  // ticks per second: one tick a microsecond
    struct Row {
        const char* what;
        gpu::TimelineResult result;
        std::uint64_t samples, total_us, max_us, over_100ms, first_long_frame;  // after this frame
    };
    // First row: (51000 - 1000) ticks at 1000000 per second is 50000 us. The last row is
    // 1000000000 ticks at 1000000000 per second, so 1000000 us, bringing the total to 420000 +
    // 1000000 = 1420000. Rejected rows leave every figure unchanged. first_long_frame counts
    // frames from 1, so it stays 3 after the later long frames.
    const Row rows[] = {
        {"50 ms", {us, false, 1000, 51000}, 1, 50000, 50000, 0, 0},
        {"exactly 100 ms: not long", {us, false, 0, 100000}, 2, 150000, 100000, 0, 0},
        {"150 ms: the first long frame", {us, false, 0, 150000}, 3, 300000, 150000, 1, 3},
        {"disjoint", {us, true, 0, 400000}, 3, 300000, 150000, 1, 3},
        {"no frequency", {0, false, 0, 400000}, 3, 300000, 150000, 1, 3},
        {"ending before it began", {us, false, 400000, 0}, 3, 300000, 150000, 1, 3},
        {"120 ms: long, not the first", {us, false, 0, 120000}, 4, 420000, 150000, 2, 3},
        {"1 s at a nanosecond clock", {1000000000, false, 0, 1000000000}, 5, 1420000, 1000000, 3, 3},
    };
    std::vector<gpu::TimelineResult> results;
    for (const Row& row : rows) results.push_back(row.result);
    auto owned = std::make_unique<ScriptedTimeline>(results);
    // The interpreter is unhooked before the old raster is destroyed, then hooked to the new one
    // that owns the scripted device.
    gi->raster = nullptr;
    raster = std::make_unique<GPURaster>(std::move(owned));
    gi->raster = raster.get();
    DisplayList d = frame();
    clear_image(d, CIMG, 0x00010001);
    d.fullsync().end();
    for (const Row& row : rows) {
        run_frame(d);
        const GPURaster::Statistics s = stats();  // collects this frame's measurement
        EXPECT_EQ(s.timeline_samples, row.samples) << row.what;
        EXPECT_EQ(s.timeline_total_us, row.total_us) << row.what;
        EXPECT_EQ(s.timeline_max_us, row.max_us) << row.what;
        EXPECT_EQ(s.timeline_over_100ms, row.over_100ms) << row.what;
        EXPECT_EQ(s.first_long_frame, row.first_long_frame) << row.what;
    }
}

TEST(GPURasterReplay, EqualsSoftwareHdReplay) {
    // Whole frames drawn through GPURaster on the in-memory device at 720 and 1080 lines must
    // equal the software HD replay.
    gfxtest::expect_gpu_raster_equals_software([] { return std::make_unique<gpu::CpuRasterDevice>(2); },
                                               {720u, 1080u});
}
