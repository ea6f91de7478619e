// The resolution check without a GPU: the race frame is drawn natively and
// replayed in software at 720 and 1080 lines into HD surfaces, and the three
// comparison pictures are written.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dl_builder.hpp"
#include "host/graphics_task.hpp"
#include "host/host_globals.hpp"

namespace {

// Physical addresses in the test RDRAM. The task gets dl with 0x80000000 added.
constexpr std::uint32_t fb = 0x300000, dl = 0x200000;

struct BmpSize {
    std::int32_t width = 0, height = 0;
};

BmpSize bmp_size(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[26] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // Returns 0x0 when the file is missing, shorter than 26 bytes or doesn't start with BM.
    if (!in || header[0] != 'B' || header[1] != 'M') return {};
    auto i32 = [&](int o) {
        return static_cast<std::int32_t>(header[o] | header[o + 1] << 8 | header[o + 2] << 16 |
                                         std::uint32_t(header[o + 3]) << 24);
    };
    // Width is the little-endian int at offset 18 and height the one at 22. Height is made
    // positive because a negative height marks a top-down picture.
    return {i32(18), i32(22) < 0 ? -i32(22) : i32(22)};
}

// Blue, green, red of pixel (x, y) of a 24-bit bottom-up picture.
std::array<int, 3> bmp_pixel(const std::filesystem::path& path, int x, int y) {
    const BmpSize size = bmp_size(path);
    std::ifstream in(path, std::ios::binary);
    // Rows are padded to 4 bytes. Width 3 gives 9 bytes padded to 12, while width 1440 gives 4320,
    // already aligned.
    const int stride = (3 * size.width + 3) & ~3;
    // Pixel data is taken to start at byte 54, and row y counted from the top is stored as row
    // height-1-y from the start.
    in.seekg(54 + static_cast<std::streamoff>(size.height - 1 - y) * stride + 3 * x);
    unsigned char bgr[3] = {};
    in.read(reinterpret_cast<char*>(bgr), 3);
    return {bgr[0], bgr[1], bgr[2]};
}

TEST(ResolutionCheck, SoftwareReplayWritesTheThreeComparisonPictures) {
    // The pictures are written under relative names, so the test runs in its own temporary
    // directory named by the gtest seed and restores the old one at the end.
    const auto old_dir = std::filesystem::current_path();
    const auto dir = std::filesystem::temp_directory_path() / ("krvl_rescheck_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);

    gfxtest::Rdram ram;
    ram.w32(0x117DA4, 2); // race
    ram.w32(0x117D14, 320);
    ram.w32(0x11D55C, 240);
    const std::uint32_t words[] = {
        0xFF10013Fu, fb, 0xE3000A01u, 0x00300000u,                           // 320 wide, fill mode
        0xF7000000u, 0x003F003Fu, 0xF6000000u | (320u << 14) | (240u << 2), 0, // blue
        0xF7000000u, 0xF801F801u, 0xF6000000u | (199u << 14) | (159u << 2), (120u << 14) | (80u << 2), // red block
        0xDF000000u, 0};
    for (std::uint32_t i = 0; i < sizeof words / 4; ++i) ram.w32(dl + 4 * i, words[i]);
    zaziridured::renderer::OSTask task{};
    task.words[0] = 1;
    // Word 0 is the task type (1, graphics) and word 12 the data pointer, as a KSEG0 address.
    task.words[12] = 0x80000000u | dl;

    F3DEX2Interpreter interpreter(ram.data());
    g_resolution_check = true;
    testing::internal::CaptureStdout();
    // The same task is processed 100 times with the check flag on and stdout captured, because the
    // comparison reports its replays by printing.
    for (int i = 0; i < 100; ++i) process_graphics_task(interpreter, &task);
    const std::string out = testing::internal::GetCapturedStdout();
    g_resolution_check = false;

    EXPECT_TRUE(g_resolution_check_done.load());
    EXPECT_NE(out.find("[Resolution comparison] Same DL rendered at native and 960x720; 720p replay took "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[Resolution comparison] Same DL rendered at native and 1440x1080; 1080p replay took "),
              std::string::npos)
        << out;
    const BmpSize native = bmp_size("framebuffer_compare_native.bmp");
    const BmpSize p720 = bmp_size("framebuffer_compare_720p.bmp");
    const BmpSize p1080 = bmp_size("framebuffer_compare_1080p.bmp");
    EXPECT_EQ(native.width, 320);
    EXPECT_EQ(native.height, 240);
    EXPECT_EQ(p720.width, 960);
    EXPECT_EQ(p720.height, 720);
    EXPECT_EQ(p1080.width, 1440);
    EXPECT_EQ(p1080.height, 1080);
    // The red block is where the native one is, scaled by 4.5.
    const std::array<int, 3> red{0, 0, 255}, blue{255, 0, 0};
    // 1080/240 = 4.5, so the native block x 120..199, y 80..159 covers about 540..899 by 360..719.
    // (720, 540) is its middle, (545, 365) is just inside its corner and (535, 540) is just left
    // of it.
    EXPECT_EQ(bmp_pixel("framebuffer_compare_1080p.bmp", 720, 540), red);
    EXPECT_EQ(bmp_pixel("framebuffer_compare_1080p.bmp", 545, 365), red);
    EXPECT_EQ(bmp_pixel("framebuffer_compare_1080p.bmp", 535, 540), blue);
    EXPECT_EQ(bmp_pixel("framebuffer_compare_1080p.bmp", 100, 100), blue);
    // At 720 lines the scale is 3, so (480, 360) is native (160, 120), the middle of the block.
    EXPECT_EQ(bmp_pixel("framebuffer_compare_720p.bmp", 480, 360), red);
    // The live frame stays native and complete.
    EXPECT_EQ(ram.pixel(fb, 100 * 320 + 150), 0xF801);
    EXPECT_EQ(ram.pixel(fb, 10 * 320 + 10), 0x003F);
    EXPECT_EQ(interpreter.surfaces.target_height, 0u);

    std::filesystem::current_path(old_dir);
    std::filesystem::remove_all(dir);
}

} // namespace

// The GPU comparison's metrics: pixels that differ, and the largest 5-bit
// channel difference (red, green, blue; never the alpha bit).
TEST(GpuComparison, DifferentPixelsAndLargestChannelError) {
    struct Row {
        const char* what;
        std::vector<std::uint16_t> gpu;  // against software {0x0000, 0xFFFF, 0x8421}
        std::uint64_t different;
        int maximum;
    };
    // different counts 16-bit values that are unequal, alpha bit included, while maximum looks
    // only at the 5-bit fields. So 0x0001 against 0x0000 counts as different with error 0.
    const Row rows[] = {
        {"equal", {0x0000, 0xFFFF, 0x8421}, 0, 0},
        {"alpha bit only", {0x0001, 0xFFFE, 0x8420}, 3, 0},
        {"red off by 31", {0xF800, 0xFFFF, 0x8421}, 1, 31},
        {"green off by 1", {0x0040, 0xFFFF, 0x8421}, 1, 1},
        {"blue off by 2 and red by 1", {0x0004, 0xF7FF, 0x8421}, 2, 2},
        {"blue alone off by 31", {0x0000, 0xFFC1, 0x8421}, 1, 31},
    };
    // 0xF7FF against 0xFFFF has red 30 against 31, and 0x0004 has blue (bits 1..5) equal to 2, so
    // that row's largest error is 2.
    const std::vector<std::uint16_t> software = {0x0000, 0xFFFF, 0x8421};
    for (const Row& row : rows) {
        const krvl::GpuComparison c = krvl::compare_hd_replays(3, 1, software, 3, 1, row.gpu);
        EXPECT_EQ(c.different, row.different) << row.what;
        EXPECT_EQ(c.maximum_error, row.maximum) << row.what;
    }
    struct Size {
        std::uint32_t width, height;
        std::size_t pixels;
    };
    // Only 3x1 with three pixels matches. Swapped sides, 3x2 with three pixels and 3x1 with two
    // pixels all throw.
    for (const Size size : {Size{1, 3, 3}, Size{3, 2, 3}, Size{3, 1, 2}})
        EXPECT_THROW(krvl::compare_hd_replays(3, 1, software, size.width, size.height,
                                              std::vector<std::uint16_t>(size.pixels)),
                     std::runtime_error)
            << size.width << "x" << size.height;
    // The time is read in nanoseconds and cut, not rounded, to three decimals with trailing zeros
    // dropped: 12345678 gives 12.345 and 2000999 gives 2.
    EXPECT_EQ(krvl::gpu_comparison_line(720, 12345678, {3, 31}, 921600),
              "[GPU comparison] 720p: 12.345 ms; different pixels 3/921600, maximum 5-bit channel error 31.\n");
    EXPECT_EQ(krvl::gpu_comparison_line(1080, 2000999, {0, 0}, 5),
              "[GPU comparison] 1080p: 2 ms; different pixels 0/5, maximum 5-bit channel error 0.\n");
}
