// The report's values are gathered while the game's threads still run: the
// counters are read atomically (this test runs under TSan) and arrive in
// the report.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "dl_builder.hpp"
#include "host/audio_backend.hpp"
#include "host/host_globals.hpp"
#include "host/renderer_contexts.hpp"
#include "host/startup.hpp"

namespace {

TEST(ReportValues, CountersAreReadWhileOtherThreadsCount) {
    gfxtest::Rdram ram;
    auto context = create_renderer_context(ram.data(), {nullptr, 0xFFFFFFFFu}, false);
    auto* headless = dynamic_cast<NullRendererContext*>(context.get());
    ASSERT_NE(headless, nullptr);

    constexpr int rounds = 20000;
    std::atomic<bool> go{false};
    // Each counter has one writer, as in the running program: the Gfx
    // thread, a game thread (audio callbacks), the SP task thread.
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < rounds; ++i) {
            headless->display_lists.fetch_add(1);
            headless->interpreter.rect_count += 1;
            headless->interpreter.op_counts[0xE4] += 1;
            headless->interpreter.texture_format_counts[0][2] += 1;
        }
    });
    writers.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < rounds; ++i) {
            g_audio_backend.buffers_queued.fetch_add(1);
            g_audio_backend.samples_queued.fetch_add(2);
        }
    });
    writers.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < rounds; ++i) g_rsp_task_types[2].fetch_add(1);
    });

    go.store(true);
    std::uint64_t last_lists = 0;
    for (int i = 0; i < 200; ++i) {
        const krvl::ReportValues v = krvl::gather_report_values();
        EXPECT_GE(v.display_lists, last_lists); // counts only grow
        last_lists = v.display_lists;
    }
    for (auto& t : writers) t.join();

    const krvl::ReportValues v = krvl::gather_report_values();
    EXPECT_EQ(v.display_lists, std::uint64_t(rounds));
    EXPECT_EQ(v.interpreter.rect_count, std::uint32_t(rounds));
    EXPECT_EQ(v.interpreter.op_counts[0xE4], std::uint32_t(rounds));
    EXPECT_EQ(v.audio.buffers_queued, std::uint64_t(rounds));
    EXPECT_EQ(v.audio.samples_queued, 2 * std::uint64_t(rounds));
    EXPECT_EQ(v.rsp_task_types[2], std::uint64_t(rounds));

    std::ostringstream out;
    krvl::write_counter_lines(out, v);
    EXPECT_NE(out.str().find("[Host] Graphics display lists submitted: 20000\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("  - 0xe4: 20000\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("  - RGBA 16b: 20000 triangles\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("[Host] Unimplemented RSP callbacks by task type (0/GFX/AUDIO/3/other): 0/0/20000/0/0\n"),
              std::string::npos)
        << out.str();
}

} // namespace

namespace {

// The interpreter's plain RDP state (colour image, modes) is read for the
// report while the Gfx thread interprets tasks that change it.
TEST(ReportValues, RdpStateIsReadBetweenTasks) {
    gfxtest::Rdram ram;
    auto context = create_renderer_context(ram.data(), {nullptr, 0xFFFFFFFFu}, false);
    constexpr std::uint32_t dl_a = 0x200000, dl_b = 0x200100, fb_a = 0x300000, fb_b = 0x340000;
    auto write_list = [&](std::uint32_t dl, std::uint32_t fb, std::uint32_t cycle) {
        const std::uint32_t words[] = {0xFF10013Fu, fb,   0xE3000A01u, cycle, 0xF7000000u, 0x00010001u,
                                       0xF6000000u | (40u << 14) | (40u << 2), 0, 0xDF000000u, 0};
        for (std::uint32_t i = 0; i < 10; ++i) ram.w32(dl + 4 * i, words[i]);
    };
    write_list(dl_a, fb_a, 0x00300000u);
    write_list(dl_b, fb_b, 0x00300000u);
    std::atomic<bool> done{false};
    std::thread gfx([&] {
        for (int i = 0; i < 400; ++i) {
            zaziridured::renderer::OSTask task{};
            task.words[0] = 1;
            task.words[12] = 0x80000000u | (i % 2 ? dl_b : dl_a);
            context->send_dl(&task);
        }
        done.store(true);
    });
    while (!done.load()) {
        const krvl::ReportValues v = krvl::gather_report_values();
        EXPECT_TRUE(v.interpreter.color_image_address == 0 || v.interpreter.color_image_address == fb_a ||
                    v.interpreter.color_image_address == fb_b)
            << std::hex << v.interpreter.color_image_address;
        EXPECT_EQ(context->get_resolution_scale(), 1.0f);
    }
    gfx.join();
    EXPECT_EQ(krvl::gather_report_values().interpreter.color_image_address, fb_b);
}

} // namespace
