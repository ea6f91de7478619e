// The renderer contexts and the graphics task entry,
// in process over a real 8 MiB RDRAM block.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "dl_builder.hpp"
#include "host/graphics_task.hpp"
#include "host/host_globals.hpp"
#include "host/renderer_contexts.hpp"

namespace {

constexpr std::uint32_t fb = 0x300000, dl = 0x200000;

// A graphics task whose list fills the 320x240 image at fb with colour.
zaziridured::renderer::OSTask fill_task(gfxtest::Rdram& ram, std::uint16_t colour) {
    const std::uint32_t words[] = {0xFF10013Fu, fb, 0xE3000A01u, 0x00300000u, 0xF7000000u,
                                   (std::uint32_t(colour) << 16) | colour, 0xF6000000u | (320u << 14) | (240u << 2), 0,
                                   0xDF000000u, 0};
    for (std::uint32_t i = 0; i < 10; ++i) ram.w32(dl + 4 * i, words[i]);
    zaziridured::renderer::OSTask task{};
    task.words[0] = 1;
    task.words[12] = 0x80000000u | dl;
    return task;
}

TEST(RendererContexts, FactoryBuildsTheHeadlessContextAndCountsEveryTask) {
    gfxtest::Rdram ram;
    auto context = create_renderer_context(ram.data(), {nullptr, 0xFFFFFFFFu}, false);
    auto* headless = dynamic_cast<NullRendererContext*>(context.get());
    ASSERT_NE(headless, nullptr);
    EXPECT_EQ(g_renderer_null.load(), headless);
    EXPECT_TRUE(context->valid());
    EXPECT_EQ(context->get_setup_result(), zaziridured::renderer::SetupResult::Success);
    EXPECT_EQ(context->get_resolution_scale(), 1.0f);

    const std::uint64_t renders = g_native_render_count.load();
    zaziridured::renderer::OSTask empty{};
    empty.words[0] = 1;
    testing::internal::CaptureStdout();
    context->send_dl(&empty);  // counted and logged, not interpreted
    context->send_dl(nullptr); // counted only
    auto task = fill_task(ram, 0xF801);
    context->send_dl(&task);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(headless->display_lists.load(), 3u);
    EXPECT_EQ(g_native_render_count.load(), renders + 1);
    EXPECT_EQ(ram.pixel(fb, 0), 0xF801);
    EXPECT_EQ(ram.pixel(fb, 320 * 240 - 1), 0xF801);
    EXPECT_NE(log.find("[GFX DL #0] Type: 1, Flags: 0x0, ucode: 0x0, ucode_data: 0x0, data_ptr: 0x0, data_size: 0x0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[GFX DL #2] Type: 1, Flags: 0x0, ucode: 0x0, ucode_data: 0x0, data_ptr: 0xffffffff80200000"),
              std::string::npos)
        << log;
}

TEST(GraphicsTask, AFailingResolutionCheckIsReportedAndTheTaskStillDrawn) {
    gfxtest::Rdram ram;
    ram.w32(0x117DA4, 2); // race
    ram.w32(0x117D14, 320);
    ram.w32(0x11D55C, 240);
    F3DEX2Interpreter interpreter(ram.data());
    int checks = 0;
    krvl::set_resolution_check([&](F3DEX2Interpreter&, const zaziridured::renderer::OSTask&) {
        ++checks;
        throw std::runtime_error("GPU comparison dimensions differ");
    });
    g_resolution_check = true;
    const std::uint64_t renders = g_native_render_count.load();
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 120; ++i) {
        auto task = fill_task(ram, static_cast<std::uint16_t>(i * 2 + 1));
        ram.fill_image(fb, 320 * 240, 0);
        EXPECT_NO_THROW(process_graphics_task(interpreter, &task)) << i;
        EXPECT_EQ(ram.pixel(fb, 160 * 320 + 5), i * 2 + 1) << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    g_resolution_check = false;
    krvl::set_resolution_check({});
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
        std::uint32_t w = 1, h = 1;
        krvl::filter_game_frame_size(c.w, c.h, w, h);
        EXPECT_EQ(w, c.ow) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.oh) << c.w << "x" << c.h;
    }
}

} // namespace
