// The SDL2 game window on SDL's dummy video driver, whose window surface is
// plain memory: frames are drawn letterboxed with black bars.

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/ini_file.hpp"
#include "host/ini_writer.hpp"
#include "host/renderer_contexts.hpp"
#include "host/startup.hpp"
#include "krvl/controls/controls.hpp"
#include "temp_folder.hpp"

namespace {

std::uint32_t surface_rgb(SDL_Window* window, int x, int y) {
    SDL_Surface* s = SDL_GetWindowSurface(window);
    Uint32 raw = 0;
    std::memcpy(&raw, static_cast<const std::uint8_t*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel,
                s->format->BytesPerPixel);
    Uint8 r, g, b;
    SDL_GetRGB(raw, s->format, &r, &g, &b);
    return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
}

TEST(GameWindowSdl, FramesAreLetterboxedIntoTheWindowSurface) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    krvl::GameWindow window = krvl::create_game_window(false);
    ASSERT_NE(window.window, nullptr) << window.error;
    auto* sdl_window = static_cast<SDL_Window*>(window.window);
    SDL_SetWindowSize(sdl_window, 800, 480);
    SDL_GetWindowSurface(sdl_window);

    // 4:3 into 800x480: 640x480 at x = 80, bars left and right.
    const std::vector<std::uint32_t> frame(4 * 3, 0x00FF8040u);
    krvl::present_to_window(window.window, frame.data(), 4, 3, 4.0f / 3.0f, true);
    EXPECT_EQ(surface_rgb(sdl_window, 79, 240), 0u);
    EXPECT_EQ(surface_rgb(sdl_window, 80, 0), 0xFF8040u);
    EXPECT_EQ(surface_rgb(sdl_window, 719, 479), 0xFF8040u);
    EXPECT_EQ(surface_rgb(sdl_window, 720, 240), 0u);

    // A window renderer context comes from the factory for a window handle.
    std::vector<std::uint8_t> rdram(0x800000, 0);
    auto context = create_renderer_context(rdram.data(), {window.window, window.thread_id}, false);
    auto* windowed = dynamic_cast<WindowRendererContext*>(context.get());
    ASSERT_NE(windowed, nullptr);
    EXPECT_EQ(g_renderer_win32.load(), windowed);
    // No VI registers yet: the blank picture is drawn over the whole frame area.
    context->update_screen();
    EXPECT_EQ(windowed->screen_updates.load(), 1u);
    EXPECT_EQ(surface_rgb(sdl_window, 400, 240), 0u);

    context.reset();
    g_renderer_win32.store(nullptr);
    krvl::destroy_game_window(window.window);
    // A late frame for the destroyed window (the Gfx thread during shutdown)
    // is dropped.
    krvl::present_to_window(window.window, frame.data(), 4, 3, 4.0f / 3.0f, true);
}

void push_key(Uint32 type, SDL_Keycode key, bool repeat = false, Uint16 mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    e.key.keysym.mod = mod;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

// Real SDL key events through the window's event pump: the hotkeys reach
// the settings, krvl.ini, the window size and full screen.
TEST(GameWindowSdl, KeyEventsDriveTheHotkeys) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    const krvl_test::TempFolder folder("krvl_window_keys");
    const std::filesystem::path& dir = folder.path();
    g_graphics_config = dir / "krvl.ini";
    g_running = true;
    g_filter_smooth = true;
    g_render_height = 0;
    g_fullscreen = false;
    krvl::GameWindow window = krvl::create_game_window(false);
    ASSERT_NE(window.window, nullptr) << window.error;
    g_hwnd = window.window;
    auto* sdl_window = static_cast<SDL_Window*>(window.window);
    auto client_size = [&] {
        int w = 0, h = 0;
        SDL_GetWindowSize(sdl_window, &w, &h);
        return std::pair{w, h};
    };

    push_key(SDL_KEYDOWN, SDLK_F3);
    push_key(SDL_KEYUP, SDLK_F3);
    push_key(SDL_KEYDOWN, SDLK_F5);
    push_key(SDL_KEYDOWN, SDLK_F5, true);
    push_key(SDL_KEYDOWN, SDLK_F5, true);
    push_key(SDL_KEYDOWN, SDLK_F6);
    push_key(SDL_KEYDOWN, SDLK_F6, true);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_EQ(client_size(), (std::pair{960, 720}));
    EXPECT_FALSE(g_filter_smooth.load());
    EXPECT_EQ(g_render_height.load(), 720);
    g_ini_writer.wait_idle();
    EXPECT_EQ(krvl::ini_get_string(g_graphics_config, "Graphics", "RenderHeight", "", 16), "720");

    // F11, its repeat ignored; F2 leaves full screen and sets 640x480.
    push_key(SDL_KEYDOWN, SDLK_F11);
    push_key(SDL_KEYDOWN, SDLK_F11, true);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_TRUE(g_fullscreen);
    push_key(SDL_KEYDOWN, SDLK_F2);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_FALSE(g_fullscreen);
    EXPECT_EQ(client_size(), (std::pair{640, 480}));
    // Alt+Enter toggles, Enter alone does not.
    push_key(SDL_KEYDOWN, SDLK_RETURN);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_FALSE(g_fullscreen);
    push_key(SDL_KEYDOWN, SDLK_RETURN, false, KMOD_LALT);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_TRUE(g_fullscreen);
    krvl::send_fullscreen_key(window.window, false);
    krvl::send_fullscreen_key(window.window, true);
    EXPECT_FALSE(g_fullscreen);
    EXPECT_TRUE(g_running.load());

    // Esc ends the loop: the pump stops at it, leaving later events.
    push_key(SDL_KEYDOWN, SDLK_ESCAPE);
    push_key(SDL_KEYDOWN, SDLK_F5);
    EXPECT_FALSE(krvl::pump_window_events());
    EXPECT_FALSE(g_running.load());
    EXPECT_FALSE(g_filter_smooth.load());
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_TRUE(g_filter_smooth.load());

    // A quit request (window close) with drop_quit keeps pumping.
    g_running = true;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    push_key(SDL_KEYDOWN, SDLK_F1);
    EXPECT_TRUE(krvl::pump_window_events(true));
    EXPECT_FALSE(g_running.load());
    EXPECT_EQ(client_size(), (std::pair{320, 240}));

    krvl::destroy_game_window(window.window);
    g_hwnd = nullptr;
    g_running = true;
    g_graphics_config.clear();
}

// There is no mapper window here: F7 prints one line naming the file that
// holds the bindings, once per press (its auto-repeats print nothing).
TEST(GameWindowSdl, F7NamesTheControlsFile) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    const krvl_test::TempFolder folder("krvl_window_f7");
    const std::filesystem::path& dir = folder.path();
    krvl::controls::initialize(dir);
    krvl::GameWindow window = krvl::create_game_window(false);
    ASSERT_NE(window.window, nullptr) << window.error;
    g_hwnd = window.window;
    g_running = true;

    testing::internal::CaptureStdout();
    push_key(SDL_KEYDOWN, SDLK_F7);
    push_key(SDL_KEYDOWN, SDLK_F7, true);
    push_key(SDL_KEYUP, SDLK_F7);
    EXPECT_TRUE(krvl::pump_window_events());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Controls] No controls mapper window in this build; the bindings are in " +
                       (dir / "controls.json").string() + "\n");
    EXPECT_TRUE(g_running.load());

    krvl::destroy_game_window(window.window);
    krvl::controls::shutdown();
    g_hwnd = nullptr;
}

// The interactive loop keeps the title current and ends on Esc.
TEST(GameWindowSdl, InteractiveLoopUpdatesTheTitleUntilEscape) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    g_running = true;
    g_filter_smooth = true;
    g_render_height = 1080;
    g_renderer_win32.store(nullptr); // no renderer context: counts are 0
    krvl::GameWindow window = krvl::create_game_window(false);
    ASSERT_NE(window.window, nullptr) << window.error;
    g_hwnd = window.window;
    std::vector<std::uint8_t> rdram(0x800000, 0);
    const std::uint32_t menus = 1;
    std::memcpy(&rdram[0x117DA4], &menus, 4); // the game's mode word

    // Esc arrives well after the first title update (300 ms) and live line
    // (one second later); SDL's event queue takes events from any thread.
    std::thread user([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        push_key(SDL_KEYDOWN, SDLK_ESCAPE);
    });
    testing::internal::CaptureStdout();
    krvl::run_interactive_loop(rdram.data());
    const std::string out = testing::internal::GetCapturedStdout();
    user.join();

    EXPECT_FALSE(g_running.load());
    EXPECT_EQ(out.rfind("\n" + std::string(52, '=') + "\n === Karvelo Interactive Session ===\n", 0), 0u) << out;
    EXPECT_NE(out.find("[Live] Mode: Menus | FPS: 0.0 | DLs: "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n[Host] Window closed. Shutting down.\n")) << out;
    EXPECT_EQ(std::string(SDL_GetWindowTitle(static_cast<SDL_Window*>(window.window))),
              "Karvelo (PC) | Menus | 0.0 FPS | Tris: 0 | Audio: 0 buf | Filter: Smooth [F5] | Render: 1080p [F6]");

    krvl::destroy_game_window(window.window);
    g_hwnd = nullptr;
    g_running = true;
    g_render_height = 0;
}

} // namespace
