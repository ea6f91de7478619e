// The renderer contexts and the graphics task entry,
// in process over a real 8 MiB RDRAM block.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dl_builder.hpp"
#include "file_bytes.hpp"
#include "host/game_memory_map.hpp"
#include "host/graphics_task.hpp"
#include "host/headless_script.hpp"
#include "host/host_globals.hpp"
#include "host/renderer_contexts.hpp"

namespace {

// Tests the headless renderer context and process_graphics_task in process, each over its own
// gfxtest::Rdram. Short display lists are written into RAM at dl and handed over as tasks that
// point at them. The image those tasks paint at fb is then read back. Beyond drawing, the tests
// check how tasks are counted and logged, that a screenshot taken mid-task shows a whole frame,
// and that a throwing resolution check is survived. The size filter and scene-key helpers get case
// tables of their own. fb and dl are RDRAM offsets, kept far enough apart that the 320x240 image
// never overwrites the list.
constexpr std::uint32_t fb = 0x300000, dl = 0x200000;

// A graphics task whose list fills the 320x240 image at fb with colour.
zaziridured::renderer::OSTask fill_task(gfxtest::Rdram& ram, std::uint16_t colour) {
    // The list names fb as the colour image, sets a mode word, repeats the 16-bit colour in both
    // halves of the fill colour, fills a rectangle whose corner packs 320 shifted left by 14 and
    // 240 shifted left by 2, then ends.
    const std::uint32_t words[] = {0xFF10013Fu, fb, 0xE3000A01u, 0x00300000u, 0xF7000000u,
                                   (std::uint32_t(colour) << 16) | colour, 0xF6000000u | (320u << 14) | (240u << 2), 0,
                                   0xDF000000u, 0};
    // Ten words at 4 bytes each, so the list takes dl to dl + 39.
    for (std::uint32_t i = 0; i < 10; ++i) ram.w32(dl + 4 * i, words[i]);
    zaziridured::renderer::OSTask task{};
    // Word 0 is the task type; the log prints it as "Type: 1".
    task.words[0] = 1;
    // Word 12 is the data pointer; with bit 31 set, the log shows it sign-extended, so dl =
    // 0x200000 prints as 0xffffffff80200000.
    task.words[12] = 0x80000000u | dl;
    return task;
}

TEST(RendererContexts, FactoryBuildsTheHeadlessContextAndCountsEveryTask) {
    gfxtest::Rdram ram;
    // With a null window and no GPU request the factory returns the headless NullRendererContext,
    // and it also publishes it in g_renderer_null.
    auto context = create_renderer_context(ram.data(), {nullptr, 0xFFFFFFFFu}, false);
    auto* headless = dynamic_cast<NullRendererContext*>(context.get());
    ASSERT_NE(headless, nullptr);
    EXPECT_EQ(g_renderer_null.load(), headless);
    EXPECT_TRUE(context->valid());
    EXPECT_EQ(context->get_setup_result(), zaziridured::renderer::SetupResult::Success);
    EXPECT_EQ(context->get_resolution_scale(), 1.0f);

    // The render count is global to the process, so only its growth is compared.
    const std::uint64_t renders = g_native_render_count.load();
    zaziridured::renderer::OSTask empty{};
    empty.words[0] = 1;
    testing::internal::CaptureStdout();
    // The empty task has no data pointer. The task after it is counted only, yet it still takes a
    // number, which is why the fill task is logged as #2 rather than #1.
    context->send_dl(&empty);  // counted and logged, not interpreted
    context->send_dl(nullptr); // counted only
    auto task = fill_task(ram, 0xF801);
    context->send_dl(&task);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(headless->display_lists.load(), 3u);
    // Of the three submissions only the task with a list renders natively.
    EXPECT_EQ(g_native_render_count.load(), renders + 1);
    // The first and the last pixel (index 76799) show that the whole 320x240 image was filled.
    EXPECT_EQ(ram.pixel(fb, 0), 0xF801);
    EXPECT_EQ(ram.pixel(fb, 320 * 240 - 1), 0xF801);
    EXPECT_NE(log.find("[GFX DL #0] Type: 1, Flags: 0x0, ucode: 0x0, ucode_data: 0x0, data_ptr: 0x0, data_size: 0x0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[GFX DL #2] Type: 1, Flags: 0x0, ucode: 0x0, ucode_data: 0x0, data_ptr: 0xffffffff80200000"),
              std::string::npos)
        << log;
}

// A graphics task that paints the image at fb with `during` again and again
// (long enough to be caught at it) and only at its end with `after`.
zaziridured::renderer::OSTask slow_fill_task(gfxtest::Rdram& ram, std::uint16_t during, std::uint16_t after) {
    // Same head as fill_task; the fill colour is set only afterwards.
    std::vector<std::uint32_t> words = {0xFF10013Fu, fb, 0xE3000A01u, 0x00300000u};
    const std::uint32_t fill_rect = 0xF6000000u | (320u << 14) | (240u << 2);
    auto fill_colour = [](std::uint16_t c) { return (std::uint32_t(c) << 16) | c; };
    words.insert(words.end(), {0xF7000000u, fill_colour(during)});
    // 4000 repeated full-screen fills in the `during` colour keep the task busy long enough for
    // the test thread to see it midway.
    for (int i = 0; i < 4000; ++i) words.insert(words.end(), {fill_rect, 0});
    words.insert(words.end(), {0xF7000000u, fill_colour(after), fill_rect, 0, 0xDF000000u, 0});
    // The list runs to 8024 words, about 32 KB from dl, still well below fb.
    for (std::uint32_t i = 0; i < words.size(); ++i) ram.w32(dl + 4 * i, words[i]);
    zaziridured::renderer::OSTask task{};
    task.words[0] = 1;
    task.words[12] = 0x80000000u | dl;
    return task;
}

TEST(RendererContexts, AScreenshotTakenDuringATaskIsOfAFinishedFrame) {
    gfxtest::Rdram ram;
    // Built directly rather than through the factory, so g_renderer_null plays no part.
    NullRendererContext context(ram.data());
    constexpr std::uint16_t previous = 0x07C1, in_progress = 0xF801, finished = 0x003F;
    auto first = fill_task(ram, previous);
    context.send_dl(&first);
    ASSERT_EQ(ram.pixel(fb, 0), previous);

    auto slow = slow_fill_task(ram, in_progress, finished);
    // The slow task runs on its own thread while this thread takes the screenshot.
    std::thread gfx([&] { context.send_dl(&slow); });
    // Wait until the task has begun painting, then take the screenshot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ram.pixel(fb, 0) == previous && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The run's random seed goes into the file name, so runs with different seeds write different
    // files.
    const std::filesystem::path shot =
        std::filesystem::path(testing::TempDir()) / ("krvl_finished_frame_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".bmp");
    testing::internal::CaptureStdout();
    // The image could only be caught in the in-progress colour while the task runs, so the
    // screenshot is saved before join.
    const bool saved = context.save_finished_image(shot, fb, 320, 240);
    testing::internal::GetCapturedStdout();
    gfx.join();
    ASSERT_TRUE(saved);

    const std::vector<std::uint8_t> picture = krvl_test::read_bytes(shot);
    std::filesystem::remove(shot);
    // Builds the expected file by filling a fresh RAM block with one colour and encoding it the
    // same way as a BMP.
    auto picture_of = [](std::uint16_t colour) {
        gfxtest::Rdram frame;
        frame.fill_image(fb, 320 * 240, colour);
        return krvl::encode_bmp(frame.data(), fb, 320, 240, zaziridured::rdram_size);
    };
    // Either the frame from before the task or the one it finished is accepted; any in_progress
    // pixel fails.
    EXPECT_TRUE(picture == picture_of(previous) || picture == picture_of(finished))
        << "the screenshot shows a frame that was still being drawn";
}

TEST(GraphicsTask, AFailingResolutionCheckIsReportedAndTheTaskStillDrawn) {
    gfxtest::Rdram ram;
    // These three game variables are set before the interpreter runs; afterwards the interpreter
    // reports frame_width 320 and frame_height 240.
    ram.w32(0x117DA4, 2); // race
    ram.w32(0x117D14, 320);
    ram.w32(0x11D55C, 240);
    F3DEX2Interpreter interpreter(ram.data());
    int checks = 0;
    // The installed check counts its calls and always throws, so every call takes the failing
    // path.
    krvl::set_resolution_check([&](F3DEX2Interpreter&, const zaziridured::renderer::OSTask&) {
        ++checks;
        throw std::runtime_error("GPU comparison dimensions differ");
    });
    g_resolution_check = true;
    const std::uint64_t renders = g_native_render_count.load();
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 120; ++i) {
        // Each task gets its own odd colour (3, 5, … 241), and the image is cleared to 0 first, so
        // a task that did not draw fails on its own index.
        auto task = fill_task(ram, static_cast<std::uint16_t>(i * 2 + 1));
        ram.fill_image(fb, 320 * 240, 0);
        EXPECT_NO_THROW(process_graphics_task(interpreter, &task)) << i;
        // Pixel 160 * 320 + 5 lies in row 160, column 5.
        EXPECT_EQ(ram.pixel(fb, 160 * 320 + 5), i * 2 + 1) << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    g_resolution_check = false;
    // Restores the global check state so later tests in the process see no check.
    krvl::set_resolution_check({});
    // After the first failure the check is not run again for the other 119 tasks, and it is never
    // marked done.
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(err, "[Resolution comparison] Check failed: GPU comparison dimensions differ\n");
    EXPECT_EQ(g_native_render_count.load(), renders + 120);
    EXPECT_FALSE(g_resolution_check_done.load());
    EXPECT_EQ(interpreter.frame_width, 320u);
    EXPECT_EQ(interpreter.frame_height, 240u);
}

TEST(GraphicsTask, GameFrameSizes) {
    const struct {
        std::uint32_t w, h, ow, oh;
    } cases[] = {{320, 240, 320, 240}, {640, 240, 640, 240}, {640, 120, 640, 120}, {640, 480, 640, 480},
                 {512, 240, 0, 0},     {320, 480, 0, 0},     {0, 0, 0, 0}};
    for (const auto& c : cases) {
        // The outputs start at 1, so a size that is rejected must be written as 0 and not merely
        // left alone.
        std::uint32_t w = 1, h = 1;
        krvl::filter_game_frame_size(c.w, c.h, w, h);
        EXPECT_EQ(w, c.ow) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.oh) << c.w << "x" << c.h;
    }
}

TEST(GraphicsTask, SceneKeyFromTheGameVariables) {
    struct Case {
        const char* what;
        std::uint32_t mode, frame_width, frame_height;
        std::uint8_t submenu, stage;
        std::uint32_t key;
    };
    // Worked keys: mode goes in the low byte (0x1202 keeps only 0x02), and the submenu goes in
    // bits 8–15 in mode 1 (3 gives 0x0301). The stage goes in bits 16–23 only in mode 0 (7 gives
    // 0x00070000). A 640x480 frame adds 0x05 in the top byte and 640x120 adds 0x03, while 639x479
    // adds nothing.
    const Case cases[] = {
        {"intro: the stage counts", 0, 320, 240, 0, 7, 0x00070000},
        {"menu: the stage does not", 1, 320, 240, 3, 7, 0x00000301},
        {"mode low byte only", 0x1202, 320, 240, 0, 0, 0x00000002},
        {"640 wide, 480 lines", 2, 640, 480, 0, 0, 0x05000002},
        {"640 wide, 120 lines", 2, 640, 120, 0, 0, 0x03000002},
        {"639 wide, 479 lines", 2, 639, 479, 0, 0, 0x00000002},
    };
    for (const Case& c : cases) {
        gfxtest::Rdram ram;
        // Each case writes the game variables through game_memory::ptr into a fresh RAM block, so
        // no value carries over from the case before.
        zaziridured::write_u32(ram.data(), krvl::game_memory::ptr(krvl::game_memory::mode), c.mode);
        zaziridured::write_u32(ram.data(), krvl::game_memory::ptr(krvl::game_memory::frame_width), c.frame_width);
        zaziridured::write_u32(ram.data(), krvl::game_memory::ptr(krvl::game_memory::frame_height), c.frame_height);
        zaziridured::write_u8(ram.data(), krvl::game_memory::ptr(krvl::game_memory::submenu), c.submenu);
        zaziridured::write_u8(ram.data(), krvl::game_memory::ptr(krvl::game_memory::stage), c.stage);
        EXPECT_EQ(krvl::scene_key(ram.data()), c.key) << c.what;
    }
}

} // namespace
