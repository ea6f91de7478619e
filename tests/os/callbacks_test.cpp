// Host tables, their defaults, error reporting and the small start-up calls.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "zaziridured/callbacks.hpp"
#include "zaziridured/events.hpp"

namespace zr = zaziridured;
using zr::renderer::GraphicsApi;

namespace {

TEST(RendererNames, BuiltInNamesWithoutHostEntry) {
    // An empty table means no host entry, so the built-in names are used.
    zr::renderer::set_callbacks({});
    const std::pair<int32_t, const char*> cases[] = {
        {0, "Auto"}, {1, "D3D12"}, {2, "Vulkan"}, {3, "Metal"}, {7, "[Unknown graphics API]"}, {-1, "[Unknown graphics API]"},
    };
    for (const auto& [api, name] : cases) {
        EXPECT_EQ(zr::renderer::get_graphics_api_name(static_cast<GraphicsApi>(api)), name) << api;
    }
    zr::renderer::callbacks_t cb{};
    // A host entry overrides the built-in names; Vulkan is 2, so "host 2" comes back.
    cb.get_graphics_api_name = [](GraphicsApi api) { return "host " + std::to_string(static_cast<int>(api)); };
    zr::renderer::set_callbacks(cb);
    EXPECT_EQ(zr::renderer::get_graphics_api_name(GraphicsApi::Vulkan), "host 2");
    // The tables are global, so they are reset for the tests that follow.
    zr::renderer::set_callbacks({});
}

TEST(VirtualToPhysical, DirectSegmentsLoseTheirTopBits) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x80001000u, 0x00001000u}, {0xA0001000u, 0x00001000u}, // cached and uncached alike
        {0x80000000u, 0u},          {0xBFFFFFFFu, 0x1FFFFFFFu},
        {0xC0000000u, 0xC0000000u}, {0xFFFFFFFFu, 0xFFFFFFFFu}, // mapped segments unchanged
        {0x7FFFFFFFu, 0x7FFFFFFFu}, {0x00000400u, 0x00000400u},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(osVirtualToPhysical(in), out) << std::hex << in;
    }
}

// A global, so the lambdas can record the text without a capture.
std::string shown;

TEST(ErrorReporting, MessageBoxWritesTheLineAndShowsIt) {
    zr::error_handling::set_callbacks({});
    testing::internal::CaptureStderr();
    zr::error_handling::message_box("first text");
    // With no host entry the text still goes to stderr, followed by a newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first text\n");

    zr::error_handling::callbacks_t cb{};
    cb.show_error_message = [](const char* text) { shown = text; };
    zr::error_handling::set_callbacks(cb);
    testing::internal::CaptureStderr();
    zr::error_handling::message_box("second");
    // A host entry does not replace the stderr line; the text is both written and passed on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "second\n");
    EXPECT_EQ(shown, "second");
    zr::error_handling::set_callbacks({});
}

TEST(ErrorReportingDeathTest, MissingRendererFactoryEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zr::renderer::set_callbacks({});
            zr::renderer::create_render_context(nullptr, {}, false);
        },
        testing::ExitedWithCode(1),
        "^\\[Error\\] The mandatory render callback `create_render_context` was not registered\\s"
        "Exiting with exit status '1'\\. Function create_render_context, at file "
        "tools/D64AdodevUduvade/zaziridured/src/renderer_context:17\\s$");
}

int rsp_inits = 0;
std::string thread_name_seen;

// The combined setter takes the tables in a fixed order: rsp first, gfx fifth, error handling
// seventh and threads eighth.
TEST(Registration, CombinedSetterStoresEveryTable) {
    zr::rsp::callbacks_t rsp{};
    rsp.init = [] { rsp_inits++; };
    zr::error_handling::callbacks_t errors{};
    errors.show_error_message = [](const char* text) { shown = text; };
    zr::threads::callbacks_t threads{};
    threads.get_game_thread_name = [](const void*) { return std::string("named"); };
    zr::gfx_callbacks_t gfx{};
    gfx.create_gfx = [] { return static_cast<void*>(nullptr); };
    zr::set_callbacks(rsp, {}, {}, {}, gfx, {}, errors, threads);

    zr::rsp::init();
    EXPECT_EQ(rsp_inits, 1);
    testing::internal::CaptureStderr();
    zr::error_handling::message_box("via table");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown, "via table");
    // A full rdram-sized buffer is given along with the guest address, which this host entry
    // ignores.
    std::vector<uint8_t> rdram(zr::rdram_size);
    EXPECT_EQ(zr::threads::get_game_thread_name(rdram.data(), static_cast<zr::PTR>(0x80000400u)), "named");

    // All tables are cleared; rsp::init with no entry leaves the counter at 1.
    zr::set_callbacks({}, {}, {}, {}, {}, {}, {}, {});
    zr::rsp::init(); // a missing init does nothing
    EXPECT_EQ(rsp_inits, 1);
}

TEST(GraphicsConfig, TargetFramerateFollowsTheRefreshMode) {
    struct Case {
        int32_t mode;
        int32_t manual;
        uint32_t expected;
    };
    // Mode 1 gives 60, mode 2 takes the manual rate, and modes 0 and an unrecognised 5 both give
    // 30.
    const Case cases[] = {{0, 0, 30}, {1, 0, 60}, {2, 144, 144}, {5, 144, 30}};
    for (const auto& c : cases) {
        zr::renderer::GraphicsConfig config;
        config.refresh_rate_mode = c.mode;
        config.manual_refresh_rate = c.manual;
        zr::renderer::set_graphics_config(config);
        EXPECT_EQ(zr::get_target_framerate(30), c.expected) << c.mode;
    }
    // The global config is reset so the other tests start from defaults.
    zr::renderer::set_graphics_config({});
}

TEST(GraphicsConfig, ReadersGetWholeCopiesWhileItChanges) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int32_t i = 1; i < 2000; i++) {
            zr::renderer::GraphicsConfig config;
            // Each write sets four fields to one value, so a copy mixing two writes would have
            // unequal pairs.
            config.setting0 = config.setting5 = config.manual_refresh_rate = config.setting9 = i;
            zr::renderer::set_graphics_config(config);
        }
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        zr::renderer::GraphicsConfig copy = zr::renderer::get_graphics_config();
        // Any mismatch means the reader saw part of one write and part of another.
        if (copy.setting0 != copy.setting9 || copy.setting5 != copy.manual_refresh_rate) {
            torn++;
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    // The last write is i = 1999, since the loop stops before 2000.
    EXPECT_EQ(zr::renderer::get_graphics_config().setting9, 1999);
}

} // namespace
