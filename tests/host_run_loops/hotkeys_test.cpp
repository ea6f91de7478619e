// The game window's key handling and the texts of its title bar.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "host/hotkeys.hpp"
#include "host/ini_file.hpp"
#include "host/ini_writer.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using krvl::HotkeyActions;
using krvl::HotkeyKey;
using krvl::WindowEvent;
using krvl::WindowEventKind;

namespace {

// Each test gets a fresh fixture. The settings point at its own atomics, at krvl.ini inside a
// temporary folder, and at an IniWriter whose errors go to err_, so a test can read every side
// effect of handle_window_event afterwards.
class KeyMachine : public testing::Test {
protected:
    // The settings hold only pointers, so what they point to must outlive every call. All of it is
    // fixture members, built before this body runs.
    KeyMachine() {
        settings_.running = &running_;
        settings_.filter_smooth = &smooth_;
        settings_.render_height = &height_;
        settings_.ini_file = dir_ / "krvl.ini";
        settings_.ini_writer = &writer_;
    }

    // Builds the event in the field order kind, key, repeat, alt. The defaults give a plain first
    // key press without Alt.
    HotkeyActions press(HotkeyKey key, bool repeat = false, WindowEventKind kind = WindowEventKind::KeyDown,
                        bool alt = false) {
        return krvl::handle_window_event({kind, key, repeat, alt}, settings_);
    }
    // The F6 writes are made by the writer's thread: these wait for them.
    std::string ini_height() {
        writer_.wait_idle();
        return krvl::ini_get_string(settings_.ini_file, "Graphics", "RenderHeight", "<none>", 32);
    }
    std::string err() {
        // Waiting first means a write error from the writer's thread is already in the stream when
        // it is read.
        writer_.wait_idle();
        return err_.str();
    }

    krvl_test::TempFolder folder_{"krvl_hotkeys"};
    fs::path dir_ = folder_.path();
    std::atomic<bool> running_{true};
    std::atomic<bool> smooth_{true};
    std::atomic<std::int32_t> height_{0};
    krvl::HotkeySettings settings_;
    std::ostringstream err_;
    // Declared after err_, so the stream it writes to is built before it and destroyed after it.
    krvl::IniWriter writer_{err_};
};

// The reply to most ordinary keys: the pads are re-read and the window's default handling still
// runs.
HotkeyActions refresh_default() {
    HotkeyActions a;
    a.refresh_input = true;
    a.default_processing = true;
    return a;
}

// Each case runs on the same fixture and expects exactly its actions. Scale keys refresh input and
// keep default processing, F4 even as a repeat. Repeats of F7, F11 and Alt+Enter are swallowed, so
// holding one of those keys opens the mapper or toggles full screen once. Alt+F4 and a system
// Enter without Alt get default processing alone.
TEST_F(KeyMachine, EachKeyDoesItsOneThing) {
    struct Case {
        const char* name;
        WindowEvent event;
        HotkeyActions expected;
    };
    auto scale = [](int n) {
        HotkeyActions a = refresh_default();
        a.window_scale = n;
        return a;
    };
    HotkeyActions fullscreen;
    fullscreen.toggle_fullscreen = true;
    HotkeyActions swallowed; // handled, nothing to do, return 0
    HotkeyActions mapper;
    mapper.show_mapper = true;
    HotkeyActions def;
    def.default_processing = true;
    const Case cases[] = {
        {"F1", {WindowEventKind::KeyDown, HotkeyKey::F1}, scale(1)},
        {"F2", {WindowEventKind::KeyDown, HotkeyKey::F2}, scale(2)},
        {"F3", {WindowEventKind::KeyDown, HotkeyKey::F3}, scale(3)},
        {"F4 repeated", {WindowEventKind::KeyDown, HotkeyKey::F4, true}, scale(4)},
        {"F7", {WindowEventKind::KeyDown, HotkeyKey::F7}, mapper},
        {"F7 repeated", {WindowEventKind::KeyDown, HotkeyKey::F7, true}, swallowed},
        {"F11", {WindowEventKind::KeyDown, HotkeyKey::F11}, fullscreen},
        {"F11 repeated", {WindowEventKind::KeyDown, HotkeyKey::F11, true}, swallowed},
        {"Alt+F11", {WindowEventKind::SystemKeyDown, HotkeyKey::F11, false, true}, fullscreen},
        {"Alt+Enter", {WindowEventKind::SystemKeyDown, HotkeyKey::Enter, false, true}, fullscreen},
        {"Alt+Enter repeated", {WindowEventKind::SystemKeyDown, HotkeyKey::Enter, true, true}, swallowed},
        {"Enter", {WindowEventKind::KeyDown, HotkeyKey::Enter}, refresh_default()},
        {"system Enter without Alt", {WindowEventKind::SystemKeyDown, HotkeyKey::Enter}, def},
        {"Alt+F4", {WindowEventKind::SystemKeyDown, HotkeyKey::F4, false, true}, def},
        {"other key", {WindowEventKind::KeyDown, HotkeyKey::Other}, refresh_default()},
        {"key up", {WindowEventKind::KeyUp, HotkeyKey::F11}, refresh_default()},
    };
    // No key in the table may end the loop.
    for (const Case& c : cases) {
        EXPECT_EQ(krvl::handle_window_event(c.event, settings_), c.expected) << c.name;
        EXPECT_TRUE(running_.load()) << c.name;
    }
    // Nor may any of them touch the filter or the render height, create the ini file, or report an
    // error.
    EXPECT_TRUE(smooth_.load());
    EXPECT_EQ(height_.load(), 0);
    EXPECT_FALSE(fs::exists(settings_.ini_file));
    EXPECT_EQ(err(), "");
}

// Headless runs keep the same actions except refresh_input, which stays false for scale keys and
// ordinary keys alike.
TEST_F(KeyMachine, HeadlessRunsDoNotRefreshThePads) {
    settings_.headless = true;
    HotkeyActions a;
    a.default_processing = true;
    a.window_scale = 2;
    EXPECT_EQ(press(HotkeyKey::F2), a);
    EXPECT_FALSE(press(HotkeyKey::Other).refresh_input);
}

// Escape, Close and Destroy each clear running and ask to post a quit; only Close also closes the
// mapper. running_ is set back between them so each check sees its own effect.
TEST_F(KeyMachine, EscapeAndClosingEndTheLoop) {
    HotkeyActions quit;
    quit.post_quit = true;
    EXPECT_EQ(press(HotkeyKey::Escape), quit);
    EXPECT_FALSE(running_.load());

    running_ = true;
    HotkeyActions close = quit;
    close.close_mapper = true;
    EXPECT_EQ(krvl::handle_window_event({WindowEventKind::Close}, settings_), close);
    EXPECT_FALSE(running_.load());

    running_ = true;
    EXPECT_EQ(krvl::handle_window_event({WindowEventKind::Destroy}, settings_), quit);
    EXPECT_FALSE(running_.load());
}

// Unlike F6, F5 acts on repeats too, so three presses leave smooth false, then true, then false.
TEST_F(KeyMachine, F5TogglesOnEveryRepeat) {
    press(HotkeyKey::F5);
    EXPECT_FALSE(smooth_.load());
    press(HotkeyKey::F5, true);
    EXPECT_TRUE(smooth_.load());
    press(HotkeyKey::F5, true);
    EXPECT_FALSE(smooth_.load());
}

// F6 from 0 goes to 720 and saves it. The later presses follow next_render_height round to 720
// again, saving at each step.
TEST_F(KeyMachine, F6CyclesOnceWhileHeldAndSavesEachStep) {
    EXPECT_EQ(press(HotkeyKey::F6), refresh_default());
    EXPECT_EQ(height_.load(), 720);
    EXPECT_EQ(ini_height(), "720");
    // Held: the repeats change nothing and write nothing.
    fs::remove(settings_.ini_file);
    EXPECT_EQ(press(HotkeyKey::F6, true), refresh_default());
    EXPECT_EQ(press(HotkeyKey::F6, true), refresh_default());
    EXPECT_EQ(height_.load(), 720);
    // Waits so that a write a repeat might have queued has landed before the check.
    writer_.wait_idle();
    EXPECT_FALSE(fs::exists(settings_.ini_file));

    const std::pair<std::int32_t, const char*> steps[] = {{1080, "1080"}, {2160, "2160"}, {0, "0"}, {720, "720"}};
    for (const auto& [height, text] : steps) {
        press(HotkeyKey::F6);
        EXPECT_EQ(height_.load(), height);
        EXPECT_EQ(ini_height(), text);
    }
    EXPECT_EQ(err(), "");
}

// Quick presses queue their writes without waiting for them; the file ends
// with the last height.
TEST_F(KeyMachine, F6PressedQuicklyLeavesTheLastHeight) {
    // Seven steps from 0 give 720, 1080, 2160, 0, 720, 1080, 2160, so both the atomic and the file
    // end at 2160.
    for (int i = 0; i < 7; ++i) press(HotkeyKey::F6);
    EXPECT_EQ(height_.load(), 2160);
    EXPECT_EQ(ini_height(), "2160");
    EXPECT_EQ(err(), "");
}

// The file already holds 2160 and height_ is set to match, so F6 wraps to 0. OriginalResolution
// must survive that rewrite.
TEST_F(KeyMachine, F6KeepsOtherSettingsOfTheFile) {
    {
        std::ofstream out(settings_.ini_file);
        out << "[Graphics]\nRenderHeight=2160\nOriginalResolution=half\n";
    }
    height_ = 2160;
    press(HotkeyKey::F6);
    EXPECT_EQ(height_.load(), 0);
    EXPECT_EQ(ini_height(), "0");
    EXPECT_EQ(krvl::ini_get_string(settings_.ini_file, "Graphics", "OriginalResolution", "", 32), "half");
}

// The parent folder does not exist, so the save fails. The new height still takes effect, and the
// writer reports the failure on err_.
TEST_F(KeyMachine, F6WithAnUnwritableFileKeepsTheNewHeightAndSaysSo) {
    settings_.ini_file = dir_ / "no such folder" / "krvl.ini";
    press(HotkeyKey::F6);
    EXPECT_EQ(height_.load(), 720);
    EXPECT_EQ(err(), "[Graphics] Could not save krvl.ini; resolution applies to this session.\n");
}

// Heights outside the cycle, such as 480 or -1, restart at native (0) rather than moving to a next
// step.
TEST(RenderHeightCycle, UnknownHeightsGoBackToNative) {
    EXPECT_EQ(krvl::next_render_height(0), 720);
    EXPECT_EQ(krvl::next_render_height(720), 1080);
    EXPECT_EQ(krvl::next_render_height(1080), 2160);
    EXPECT_EQ(krvl::next_render_height(2160), 0);
    EXPECT_EQ(krvl::next_render_height(480), 0);
    EXPECT_EQ(krvl::next_render_height(-1), 0);
}

// Mode 0 shows Intro, 1 Menus, 2 Race (In-Game) and any other value Game. The rate has one decimal
// (59.94 gives 59.9, 30.06 gives 30.1), and a height outside the cycle, like 480, shows as Native.
TEST(WindowTitle, NamesModeRateAndSettings) {
    struct Case {
        std::uint32_t mode;
        double fps;
        std::uint32_t tris, audio;
        bool smooth;
        std::int32_t height;
        const char* text;
    } cases[] = {
        {0, 0.0, 0, 0, true, 0,
         "Karvelo (PC) | Intro | 0.0 FPS | Tris: 0 | Audio: 0 buf | Filter: Smooth [F5] | Render: Native [F6]"},
        {1, 59.94, 1234, 56, false, 720,
         "Karvelo (PC) | Menus | 59.9 FPS | Tris: 1234 | Audio: 56 buf | Filter: Crisp [F5] | Render: 720p [F6]"},
        {2, 60.0, 4294967295u, 7, true, 1080,
         "Karvelo (PC) | Race (In-Game) | 60.0 FPS | Tris: 4294967295 | Audio: 7 buf | Filter: Smooth [F5] | "
         "Render: 1080p [F6]"},
        {7, 30.06, 1, 1, true, 2160,
         "Karvelo (PC) | Game | 30.1 FPS | Tris: 1 | Audio: 1 buf | Filter: Smooth [F5] | Render: 4K (2160p) [F6]"},
        {0xFFFFFFFFu, 0.0, 0, 0, false, 480,
         "Karvelo (PC) | Game | 0.0 FPS | Tris: 0 | Audio: 0 buf | Filter: Crisp [F5] | Render: Native [F6]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(krvl::window_title(c.mode, c.fps, c.tris, c.audio, c.smooth, c.height), c.text);
    // An absurd rate still gives a title within the window's 255 characters.
    EXPECT_LE(krvl::window_title(2, 1e300, 1, 1, true, 0).size(), 255u);
}

// 18 vis over 300 give 60.0 (18 * 1000 / 300). No vis gives 0, and a zero elapsed time gives 0
// rather than a division by zero.
TEST(WindowTitle, RateIsVisPerElapsedTime) {
    EXPECT_DOUBLE_EQ(krvl::frames_per_second(0, 301), 0.0);
    EXPECT_DOUBLE_EQ(krvl::frames_per_second(18, 300), 60.0);
    EXPECT_DOUBLE_EQ(krvl::frames_per_second(5, 0), 0.0);
}

// The live line rounds the rate like the title (59.96 becomes 60.0) and prints a stage timer above
// 2^31 as an unsigned number.
TEST(WindowTitle, LiveLine) {
    krvl::LiveValues v;
    v.mode = 2;
    v.fps = 59.96;
    v.display_lists = 100;
    v.screen_updates = 99;
    v.rsp_busy = 1;
    v.thread7 = 3;
    v.stage = 200;
    v.stage_timer = 4000000000u;
    EXPECT_EQ(krvl::live_line(v), "[Live] Mode: Race (In-Game) | FPS: 60.0 | DLs: 100 | Screens: 99 | RSP_Busy: 1 | "
                                  "Th7: 3 | Stage: 200 (T=4000000000)\n");
}

} // namespace
