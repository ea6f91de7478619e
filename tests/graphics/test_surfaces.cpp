// The HD surface cache: sizes, native pass-through, replacement, eviction with
// write-back, rebinding and scan-out, on a real 8 MiB RDRAM block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/render_surfaces.hpp"
#include "graphics/worker_pool.hpp"
#include "zaziridured/rdram.hpp"

namespace {

using krvl::RenderSurfaces;

constexpr std::size_t rdram_bytes = zaziridured::rdram_size;

struct Block {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(rdram_bytes, 0);
    std::uint16_t pixel(std::uint32_t image, std::uint32_t index) const {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + image + 2 * index, 2);
        return v;
    }
    void set_pixel(std::uint32_t image, std::uint32_t index, std::uint16_t v) {
        std::memcpy(bytes.data() + image + 2 * index, &v, 2);
    }
};

TEST(SurfaceCache, HdSizesByTargetHeight) {
    struct Case {
        std::uint32_t target, width, height, hd_width, hd_height;
        float scale_x, scale_y;
    };
    const Case cases[] = {
        {720, 320, 240, 960, 720, 3.0f, 3.0f},    {1080, 320, 240, 1440, 1080, 4.5f, 4.5f},
        {1080, 640, 480, 1440, 1080, 2.25f, 2.25f}, {1080, 640, 120, 1440, 540, 2.25f, 4.5f},
        {2160, 640, 480, 2880, 2160, 4.5f, 4.5f},   {720, 640, 240, 960, 720, 1.5f, 3.0f},
    };
    for (const Case& c : cases) {
        Block block;
        RenderSurfaces cache;
        cache.target_height = c.target;
        const RenderTarget t = cache.acquire(block.bytes.data(), 0x100000, c.width, c.height, false);
        ASSERT_NE(t.pixels, nullptr);
        EXPECT_EQ(t.width, c.hd_width) << c.target << " " << c.width << "x" << c.height;
        EXPECT_EQ(t.height, c.hd_height) << c.target << " " << c.width << "x" << c.height;
        EXPECT_EQ(t.scale_x, c.scale_x);
        EXPECT_EQ(t.scale_y, c.scale_y);
        EXPECT_EQ(cache.tick, 1u);
    }
}

TEST(SurfaceCache, NativeImagesAndInvalidRequests) {
    Block block;
    RenderSurfaces cache;
    cache.target_height = 1080;
    // 512 wide is never upscaled: the RDRAM image itself.
    RenderTarget t = cache.acquire(block.bytes.data(), 0x1000, 512, 100, true);
    EXPECT_EQ(t.pixels, reinterpret_cast<std::uint16_t*>(block.bytes.data() + 0x1000));
    EXPECT_EQ(t.width, 512u);
    EXPECT_EQ(t.scale_x, 1.0f);
    EXPECT_TRUE(cache.surfaces.empty());
    // Target height 0: native.
    cache.target_height = 0;
    t = cache.acquire(block.bytes.data(), 0x1000, 320, 240, true);
    EXPECT_EQ(t.pixels, reinterpret_cast<std::uint16_t*>(block.bytes.data() + 0x1000));
    EXPECT_TRUE(cache.surfaces.empty());
    // Invalid: zero size, no block, range past the end.
    cache.target_height = 720;
    EXPECT_EQ(cache.acquire(block.bytes.data(), 0x1000, 0, 240, true).pixels, nullptr);
    EXPECT_EQ(cache.acquire(nullptr, 0x1000, 320, 240, true).pixels, nullptr);
    EXPECT_EQ(cache.acquire(block.bytes.data(), rdram_bytes - 320 * 240 * 2 + 2, 320, 240, true).pixels, nullptr);
    EXPECT_NE(cache.acquire(block.bytes.data(), rdram_bytes - 320 * 240 * 2, 320, 240, true).pixels, nullptr);
}

TEST(SurfaceCache, OddAddressesAreNoImage) {
    // 16-bit pixels at an odd address would be misaligned: no target, native
    // or HD, and no surface.
    struct Case {
        std::uint32_t target_height, address, width, height;
        bool drawable;
    };
    const Case cases[] = {
        {0, 0x1001, 320, 240, false},    {720, 0x1001, 320, 240, false}, {1080, 0x1001, 512, 100, false},
        {0, 0x1002, 320, 240, true},     {720, 0x1002, 320, 240, true},  {1080, 0x1002, 512, 100, true},
        {720, 0x7FFFFF, 1, 1, false},
    };
    for (const Case& c : cases) {
        Block block;
        RenderSurfaces cache;
        cache.target_height = c.target_height;
        const RenderTarget t = cache.acquire(block.bytes.data(), c.address, c.width, c.height, true);
        EXPECT_EQ(t.pixels != nullptr, c.drawable) << c.target_height << " 0x" << std::hex << c.address;
        if (!c.drawable) { EXPECT_TRUE(cache.surfaces.empty()); }
    }
}

TEST(SurfaceCache, CreationCopiesRdramNearestNeighbour) {
    Block block;
    const std::uint32_t image = 0x200000;
    for (std::uint32_t i = 0; i < 320 * 240; ++i) block.set_pixel(image, i, static_cast<std::uint16_t>(i * 7 + 1));
    RenderSurfaces cache;
    cache.target_height = 720;
    const RenderTarget t = cache.acquire(block.bytes.data(), image, 320, 240, false);
    for (std::uint32_t y : {0u, 1u, 2u, 3u, 359u, 719u})
        for (std::uint32_t x : {0u, 2u, 3u, 958u, 959u})
            EXPECT_EQ(t.pixels[y * 960 + x], block.pixel(image, (y / 3) * 320 + x / 3)) << x << "," << y;
}

// Every HD pixel is its native pixel (x / scale, y / scale), with the
// upscaling spread over a pool or not, for a surface new to the cache and
// for one built in the storage of a dropped surface (no stale pixels).
TEST(SurfaceCache, UpscaleOnAPoolAndInReusedStorage) {
    Block block;
    const std::uint32_t image = 0x200000;
    struct Case {
        std::uint32_t height;
        unsigned lanes;  // 0: no pool
    };
    const Case cases[] = {{720, 0}, {720, 3}, {1080, 2}, {2160, 6}, {1080, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " lines, " << c.lanes << " lanes");
        krvl::WorkerPool pool(c.lanes == 0 ? 1 : c.lanes);
        RenderSurfaces cache;
        cache.target_height = c.height;
        if (c.lanes) cache.pool = &pool;
        for (std::uint16_t generation = 1; generation <= 2; ++generation) {
            for (std::uint32_t i = 0; i < 320 * 240; ++i)
                block.set_pixel(image, i, static_cast<std::uint16_t>(i * 7 + generation));
            const RenderTarget t = cache.acquire(block.bytes.data(), image, 320, 240, true);
            ASSERT_NE(t.pixels, nullptr);
            std::uint32_t wrong = 0;
            for (std::uint32_t y = 0; y < t.height; ++y)
                for (std::uint32_t x = 0; x < t.width; ++x) {
                    const std::uint32_t nx = std::min(319u, static_cast<std::uint32_t>(x / t.scale_x));
                    const std::uint32_t ny = std::min(239u, static_cast<std::uint32_t>(y / t.scale_y));
                    wrong += t.pixels[std::size_t(y) * t.width + x] != block.pixel(image, ny * 320 + nx);
                }
            EXPECT_EQ(wrong, 0u) << "frame " << generation;
            // Scribble over the surface, then drop it: the next frame's
            // surface reuses the storage and must show RDRAM only.
            std::fill(t.pixels, t.pixels + std::size_t(t.width) * t.height, std::uint16_t(0xDEAD));
            cache.clear();
        }
    }
}

// Every native pixel written back is the HD pixel under its centre, with the
// rows spread over a pool or not, for native heights of one band, several
// and a partial last band.
TEST(SurfaceCache, WriteBackOnAPool) {
    Block block;
    const std::uint32_t image = 0x200000;
    struct Case {
        std::uint32_t target, width, height;
        unsigned lanes;  // 0: no pool
    };
    const Case cases[] = {{720, 320, 240, 0}, {720, 320, 240, 3}, {1080, 320, 240, 6},
                          {2160, 640, 480, 4}, {1080, 640, 120, 2}, {720, 320, 20, 6}, {1080, 320, 241, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " lines, " << c.width << "x" << c.height << ", " << c.lanes
                                        << " lanes");
        krvl::WorkerPool pool(c.lanes == 0 ? 1 : c.lanes);
        RenderSurfaces cache;
        cache.target_height = c.target;
        if (c.lanes) cache.pool = &pool;
        const RenderTarget t = cache.acquire(block.bytes.data(), image, c.width, c.height, true);
        ASSERT_NE(t.pixels, nullptr);
        for (std::size_t i = 0; i < std::size_t(t.width) * t.height; ++i)
            t.pixels[i] = static_cast<std::uint16_t>(i * 13 + 5);
        cache.write_back_dirty();
        std::uint32_t wrong = 0;
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const auto hx = std::min(t.width - 1, static_cast<std::uint32_t>((x + 0.5f) * t.scale_x));
                const auto hy = std::min(t.height - 1, static_cast<std::uint32_t>((y + 0.5f) * t.scale_y));
                wrong += block.pixel(image, y * c.width + x) != t.pixels[std::size_t(hy) * t.width + hx];
            }
        EXPECT_EQ(wrong, 0u);
    }
}

// A dropped surface's storage serves the next surface of its size, also
// after eight surfaces of another size were dropped before it.
TEST(SurfaceCache, DroppedStorageServesTheNextSurfaceOfItsSize) {
    Block block;
    RenderSurfaces cache;
    cache.target_height = 720;
    for (std::uint32_t i = 0; i < RenderSurfaces::max_surfaces; ++i)
        ASSERT_NE(cache.acquire(block.bytes.data(), 0x100000 + i * 0x40000, 320, 240, false).pixels, nullptr);
    cache.clear();
    cache.target_height = 1080;
    const std::uint16_t* first = cache.acquire(block.bytes.data(), 0x100000, 320, 240, false).pixels;
    cache.clear();
    EXPECT_EQ(cache.acquire(block.bytes.data(), 0x140000, 320, 240, false).pixels, first);
    // Another size gets storage of its own.
    EXPECT_NE(cache.acquire(block.bytes.data(), 0x180000, 640, 480, false).pixels, first);
}

TEST(SurfaceCache, KeysReplacementAndWriteBack) {
    Block block;
    const std::uint32_t image = 0x300000;
    RenderSurfaces cache;
    cache.target_height = 720;
    RenderTarget a = cache.acquire(block.bytes.data(), image, 320, 240, true);
    // Same address, other width: another surface.
    cache.acquire(block.bytes.data(), image, 640, 240, false);
    EXPECT_EQ(cache.surfaces.size(), 2u);
    // Draw into the first surface, then ask for it with another height: the
    // drawing reaches RDRAM before the surface is replaced.
    for (std::uint32_t i = 0; i < a.width * a.height; ++i) a.pixels[i] = 0xABCD;
    cache.acquire(block.bytes.data(), image, 320, 120, false);
    EXPECT_EQ(cache.surfaces.size(), 2u);
    EXPECT_EQ(block.pixel(image, 0), 0xABCD);
    EXPECT_EQ(block.pixel(image, 320 * 240 - 1), 0xABCD);
    EXPECT_EQ(cache.surfaces.at((std::uint64_t(image) << 32) | 320).height, 120u);
}

TEST(SurfaceCache, NinthSurfaceEvictsLeastRecentlyUsed) {
    Block block;
    RenderSurfaces cache;
    cache.target_height = 720;
    auto address = [](int i) { return 0x100000u + static_cast<std::uint32_t>(i) * 0x40000u; };
    for (int i = 0; i < 8; ++i) cache.acquire(block.bytes.data(), address(i), 320, 240, i == 1);
    // Draw into surface 1 (dirty), touch surface 0 so 1 becomes the oldest.
    RenderTarget one = cache.acquire(block.bytes.data(), address(1), 320, 240, true);
    one.pixels[0] = 0x1234;
    one.pixels[1] = 0x1234;
    one.pixels[960] = 0x1234;
    one.pixels[961] = 0x1234;
    for (int i = 0; i < 8; ++i)
        if (i != 1) cache.acquire(block.bytes.data(), address(i), 320, 240, false);
    cache.acquire(block.bytes.data(), address(8), 320, 240, false);
    EXPECT_EQ(cache.surfaces.size(), 8u);
    EXPECT_EQ(cache.surfaces.count((std::uint64_t(address(1)) << 32) | 320), 0u);
    // Native pixel 0 takes HD pixel (1, 1).
    EXPECT_EQ(block.pixel(address(1), 0), 0x1234);
}

TEST(SurfaceCache, RebindingDropsWithoutWriteBack) {
    Block a, b;
    RenderSurfaces cache;
    cache.target_height = 720;
    RenderTarget t = cache.acquire(a.bytes.data(), 0x100000, 320, 240, true);
    t.pixels[0] = t.pixels[1] = t.pixels[960] = t.pixels[961] = 0x5555;
    cache.acquire(b.bytes.data(), 0x200000, 320, 240, false);
    EXPECT_EQ(cache.surfaces.size(), 1u);
    EXPECT_EQ(cache.rdram, b.bytes.data());
    EXPECT_EQ(cache.tick, 1u);
    EXPECT_EQ(a.pixel(0x100000, 0), 0);
}

TEST(SurfaceCache, ScanoutFromAnOriginInsideTheSurface) {
    Block block;
    const std::uint32_t image = 0x100000;
    for (std::uint32_t i = 0; i < 320 * 240; ++i) block.set_pixel(image, i, static_cast<std::uint16_t>(i));
    RenderSurfaces cache;
    cache.target_height = 720;
    cache.acquire(block.bytes.data(), image, 320, 240, false);
    std::vector<std::uint16_t> out;
    std::uint32_t w = 0, h = 0;
    // Origin at native row 10, column 4.
    ASSERT_TRUE(cache.copy_scanout(image + 2 * (10 * 320 + 4), 320, 240, out, w, h));
    EXPECT_EQ(w, 960u);
    EXPECT_EQ(h, 720u);
    EXPECT_EQ(out[0], 10 * 320 + 4);
    EXPECT_EQ(out[3], 10 * 320 + 5);
    EXPECT_EQ(out[3 * 960], 11 * 320 + 4);
    // Rows past the surface repeat its last row.
    EXPECT_EQ(out[719 * 960], static_cast<std::uint16_t>(239 * 320 + 4));
    // No surface of that width, or an origin outside every surface.
    EXPECT_FALSE(cache.copy_scanout(image, 640, 240, out, w, h));
    EXPECT_FALSE(cache.copy_scanout(image + 320 * 240 * 2, 320, 240, out, w, h));
}

} // namespace
