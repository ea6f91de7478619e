// The report's values are gathered while the game's threads still run: the
// counters are read atomically (this test runs under TSan) and arrive in
// the report.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "dl_builder.hpp"
#include "host/audio_backend.hpp"
#include "host/host_globals.hpp"
#include "host/renderer_contexts.hpp"
#include "host/report_capture.hpp"
#include "host/startup.hpp"

namespace {

// Checks that gather_report_values can read the host's counters while other threads are still
// bumping them, and that after the threads stop each total arrives exactly. The later tests check
// two more things. RDP state read during interpretation is always a value some task set. Each
// interpreter and audio counter is copied by capture_interpreter_report and capture_audio_report
// into its own report field. write_counter_lines turns the gathered values into the "[Host]" lines
// checked at the end. The headless context made by create_renderer_context is the one whose
// counters the threads bump.
TEST(ReportValues, CountersAreReadWhileOtherThreadsCount) {
    gfxtest::Rdram ram;
    auto context = create_renderer_context(ram.data(), {nullptr, 0xFFFFFFFFu}, false);
    auto* headless = dynamic_cast<NullRendererContext*>(context.get());
    ASSERT_NE(headless, nullptr);

    // Large enough that the 200 reads below overlap the writing.
    constexpr int rounds = 20000;
    std::atomic<bool> go{false};
    // Each counter has one writer, as in the running program: the Gfx
    // thread, a game thread (audio callbacks), the SP task thread.
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        // Busy-waits so that all three writers start at once when go is set, rather than one after
        // another as each thread is created.
        while (!go.load()) {
        }
        for (int i = 0; i < rounds; ++i) {
            headless->display_lists.fetch_add(1);
            // Only this thread writes the interpreter fields, matching the one-writer-per-counter
            // rule stated above.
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

    // Releases the writers; from here until join, the reads race with their writes.
    go.store(true);
    std::uint64_t last_lists = 0;
    // 200 snapshots taken during the writing: the display list count must never go down from one
    // snapshot to the next.
    for (int i = 0; i < 200; ++i) {
        const krvl::ReportValues v = krvl::gather_report_values();
        EXPECT_GE(v.display_lists, last_lists); // counts only grow
        last_lists = v.display_lists;
    }
    for (auto& t : writers) t.join();

    // After join every writer has done all 20000 rounds, so each total is exact: 20000, or 40000
    // samples at 2 per round.
    const krvl::ReportValues v = krvl::gather_report_values();
    EXPECT_EQ(v.display_lists, std::uint64_t(rounds));
    EXPECT_EQ(v.interpreter.rect_count, std::uint32_t(rounds));
    EXPECT_EQ(v.interpreter.op_counts[0xE4], std::uint32_t(rounds));
    EXPECT_EQ(v.audio.buffers_queued, std::uint64_t(rounds));
    EXPECT_EQ(v.audio.samples_queued, 2 * std::uint64_t(rounds));
    EXPECT_EQ(v.rsp_task_types[2], std::uint64_t(rounds));

    std::ostringstream out;
    // texture_format_counts[0][2] is printed as "RGBA 16b", and rsp_task_types index 2 is the
    // AUDIO column of the task-type line.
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
    // Two lists that differ only in their colour image, fb_a or fb_b, each filling a 40x40 corner.
    constexpr std::uint32_t dl_a = 0x200000, dl_b = 0x200100, fb_a = 0x300000, fb_b = 0x340000;
    auto write_list = [&](std::uint32_t dl, std::uint32_t fb, std::uint32_t cycle) {
        // Same shape as fill_task, with the cycle word as a parameter and a fixed fill colour of
        // 0x00010001.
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
            // Even tasks run list A and odd ones run list B, so the colour image changes on every
            // task.
            task.words[12] = 0x80000000u | (i % 2 ? dl_b : dl_a);
            context->send_dl(&task);
        }
        done.store(true);
    });
    // Reads the report as long as the Gfx thread is submitting tasks.
    while (!done.load()) {
        const krvl::ReportValues v = krvl::gather_report_values();
        // 0 is allowed before the first task sets an image; any other value means a torn or mixed
        // read.
        EXPECT_TRUE(v.interpreter.color_image_address == 0 || v.interpreter.color_image_address == fb_a ||
                    v.interpreter.color_image_address == fb_b)
            << std::hex << v.interpreter.color_image_address;
        EXPECT_EQ(context->get_resolution_scale(), 1.0f);
    }
    gfx.join();
    // The last task, i = 399, is odd, so it ran list B.
    EXPECT_EQ(krvl::gather_report_values().interpreter.color_image_address, fb_b);
}

} // namespace

namespace {

// Every counter arrives in its own report field: each source counter gets a
// value of its own, so a field copied from the wrong counter, or not at all,
// shows.
TEST(ReportValues, CaptureCopiesEachCounterToItsOwnField) {
    gfxtest::Rdram ram;
    auto context = create_renderer_context(ram.data(), {nullptr, 0xFFFFFFFFu}, false);
    auto* headless = dynamic_cast<NullRendererContext*>(context.get());
    ASSERT_NE(headless, nullptr);
    // Every value below is written straight into this context's interpreter, with no task run.
    F3DEX2Interpreter& in = headless->interpreter;
    using R = krvl::InterpreterReport;
    struct InterpreterCounter {
        const char* name;
        std::function<void(F3DEX2Interpreter&, std::uint32_t)> set;
        std::function<std::uint64_t(const R&)> get;
    };
// Builds each entry from the field's spelling: its name for the failure message, a setter that
// stores into the field, and a getter that widens the report field to 64 bits.
#define KRVL_COUNTER(field) \
    {#field, [](F3DEX2Interpreter& i, std::uint32_t v) { i.field.store(v); }, [](const R& r) { return std::uint64_t(r.field); }}
    // Array elements at both ends (indices 0 and 3, 0 and 255, [0][0] and [7][3]) catch off-by-one
    // copies.
    const InterpreterCounter counters[] = {
        KRVL_COUNTER(rect_count),           KRVL_COUNTER(triangle_count),        KRVL_COUNTER(untextured_triangles),
        KRVL_COUNTER(lit_vertices),         KRVL_COUNTER(light_loads),           KRVL_COUNTER(texgen_vertices),
        KRVL_COUNTER(two_texture_triangles), KRVL_COUNTER(line_count),           KRVL_COUNTER(line_pixel_count),
        KRVL_COUNTER(ucode_load_count),     KRVL_COUNTER(ucode_unsupported_count), KRVL_COUNTER(culled_triangles),
        KRVL_COUNTER(depth_rejected_pixels), KRVL_COUNTER(invalid_texel_pixels), KRVL_COUNTER(written_pixels),
        KRVL_COUNTER(triangles_by_cycle[0]), KRVL_COUNTER(triangles_by_cycle[3]), KRVL_COUNTER(op_counts[0]),
        KRVL_COUNTER(op_counts[255]),       KRVL_COUNTER(texture_format_counts[0][0]),
        KRVL_COUNTER(texture_format_counts[7][3]),
    };
#undef KRVL_COUNTER
    std::uint32_t value = 1000;
    // Gives each counter its own value from 1000 upward, so a field filled from its neighbour
    // shows as off by one.
    for (const InterpreterCounter& c : counters) c.set(in, value++);
    // The colour image and mode words are plain fields, so they are set directly and given
    // distinctive values.
    in.color_image.address = 0x123450;
    in.color_image.width = 321;
    in.othermode_h = 0xAAAA0001u;
    in.othermode_l = 0xAAAA0002u;
    in.combine_w0 = 0xAAAA0003u;
    in.combine_w1 = 0xAAAA0004u;

    // Capture is made under the context's task_mutex, the same lock that send_dl tasks run under.
    const R r = krvl::capture_interpreter_report(in, headless->task_mutex);
    value = 1000;
    for (const InterpreterCounter& c : counters) EXPECT_EQ(c.get(r), value++) << c.name;
    EXPECT_EQ(r.color_image_address, 0x123450u);
    EXPECT_EQ(r.color_image_width, 321u);
    EXPECT_EQ(r.othermode_h, 0xAAAA0001u);
    EXPECT_EQ(r.othermode_l, 0xAAAA0002u);
    EXPECT_EQ(r.combine_w0, 0xAAAA0003u);
    EXPECT_EQ(r.combine_w1, 0xAAAA0004u);

    // A backend of its own, separate from g_audio_backend, so the values come only from this test.
    Win32AudioBackend backend;
    using A = krvl::AudioReport;
    struct AudioCounter {
        const char* name;
        std::function<void(Win32AudioBackend&, std::uint32_t)> set;
        std::function<std::uint64_t(const A&)> get;
    };
#define KRVL_COUNTER(field) \
    {#field, [](Win32AudioBackend& b, std::uint32_t v) { b.field.store(v); }, [](const A& a) { return a.field; }}
    const AudioCounter audio_counters[] = {
        KRVL_COUNTER(buffers_queued),     KRVL_COUNTER(samples_queued),         KRVL_COUNTER(overruns),
        KRVL_COUNTER(silent_discarded),   KRVL_COUNTER(frames_replaced),        KRVL_COUNTER(blocks_submitted),
        KRVL_COUNTER(blocks_completed),   KRVL_COUNTER(in_flight),              KRVL_COUNTER(non_silent_accepts),
        KRVL_COUNTER(non_silent_submissions), KRVL_COUNTER(rate),               KRVL_COUNTER(empty_transitions),
    };
#undef KRVL_COUNTER
    // Audio counters start at 2000, which keeps their range apart from the interpreter values.
    value = 2000;
    for (const AudioCounter& c : audio_counters) c.set(backend, value++);
    const A a = krvl::capture_audio_report(backend);
    value = 2000;
    for (const AudioCounter& c : audio_counters) EXPECT_EQ(c.get(a), value++) << c.name;
}

} // namespace
