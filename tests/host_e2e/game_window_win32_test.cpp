// The Win32 game window's procedure under wine (a display is needed: Xvfb):
// key messages reach the hotkeys, the window size, full screen and the loop.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/ini_file.hpp"
#include "krvl/controls/controls.hpp"
#include "krvl/controls/service_state.hpp"
#include "temp_folder.hpp"

namespace {

constexpr LPARAM first_press = 1, repeat_press = 0x40000001, alt_press = 0x20000001;

std::pair<int, int> client_size(HWND hwnd) {
    RECT r{};
    GetClientRect(hwnd, &r);
    return {r.right - r.left, r.bottom - r.top};
}

TEST(GameWindowWin32, KeyMessagesDriveTheHotkeys) {
    const krvl_test::TempFolder folder("krvl_window_keys");
    const std::filesystem::path& dir = folder.path();
    g_graphics_config = dir / "krvl.ini";
    g_running = true;
    g_filter_smooth = true;
    g_render_height = 2160;
    g_fullscreen = false;
    krvl::GameWindow window = krvl::create_game_window(false);
    if (window.window == nullptr) GTEST_SKIP() << "no display for a window: " << window.error;
    HWND hwnd = static_cast<HWND>(window.window);
    g_hwnd = hwnd;

    SendMessageA(hwnd, WM_KEYDOWN, VK_F3, first_press);
    EXPECT_EQ(client_size(hwnd), (std::pair{960, 720}));
    SendMessageA(hwnd, WM_KEYDOWN, VK_F5, first_press);
    SendMessageA(hwnd, WM_KEYDOWN, VK_F5, repeat_press);
    SendMessageA(hwnd, WM_KEYDOWN, VK_F5, repeat_press);
    EXPECT_FALSE(g_filter_smooth.load());
    SendMessageA(hwnd, WM_KEYDOWN, VK_F6, first_press);
    SendMessageA(hwnd, WM_KEYDOWN, VK_F6, repeat_press);
    EXPECT_EQ(g_render_height.load(), 0);
    EXPECT_EQ(krvl::ini_get_string(g_graphics_config, "Graphics", "RenderHeight", "", 16), "0");

    SendMessageA(hwnd, WM_KEYDOWN, VK_F11, first_press);
    SendMessageA(hwnd, WM_KEYDOWN, VK_F11, repeat_press);
    EXPECT_TRUE(g_fullscreen);
    SendMessageA(hwnd, WM_KEYDOWN, VK_F2, first_press);
    EXPECT_FALSE(g_fullscreen);
    EXPECT_EQ(client_size(hwnd), (std::pair{640, 480}));
    SendMessageA(hwnd, WM_SYSKEYDOWN, VK_RETURN, alt_press);
    EXPECT_TRUE(g_fullscreen);
    SendMessageA(hwnd, WM_SYSKEYDOWN, VK_RETURN, alt_press | repeat_press);
    EXPECT_TRUE(g_fullscreen);
    SendMessageA(hwnd, WM_SYSKEYDOWN, VK_F11, alt_press);
    EXPECT_FALSE(g_fullscreen);
    EXPECT_TRUE(g_running.load());

    // Closing only ends the loop; the window stays until shutdown.
    SendMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(g_running.load());
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(krvl::pump_window_events());

    g_running = true;
    PostMessageA(hwnd, WM_KEYDOWN, VK_ESCAPE, first_press);
    EXPECT_FALSE(krvl::pump_window_events()); // the quit message posted by Esc
    EXPECT_FALSE(g_running.load());

    krvl::destroy_game_window(hwnd);
    EXPECT_FALSE(IsWindow(hwnd));
    krvl::pump_window_events(true);
    g_hwnd = nullptr;
    g_running = true;
    g_graphics_config.clear();
}

// F7 opens the controls mapper over the game window; through the window
// thread's loop Alt+Enter still reaches the game window, a repeated F7 is
// swallowed and F7 closes it; closing the game window closes it too.
TEST(GameWindowWin32, F7OpensTheControlsMapper) {
    const krvl_test::TempFolder folder("krvl_window_f7");
    const std::filesystem::path& dir = folder.path();
    g_running = true;
    g_fullscreen = false;
    krvl::GameWindow window = krvl::create_game_window(true);
    if (window.window == nullptr) GTEST_SKIP() << "no display for a window: " << window.error;
    HWND hwnd = static_cast<HWND>(window.window);
    g_hwnd = hwnd;
    krvl::controls::initialize(dir);
    krvl::controls::set_game_window(hwnd);
    const auto mapper = [] { return FindWindowA("KRVL_CONTROLLER_MAPPER", "Karvelo - Controles (SDL3)"); };

    PostMessageA(hwnd, WM_KEYDOWN, VK_F7, first_press);
    EXPECT_TRUE(krvl::pump_window_events());
    HWND panel = mapper();
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(IsWindowEnabled(hwnd));
    EXPECT_TRUE(krvl::controls::state::editing());

    PostMessageA(panel, WM_SYSKEYDOWN, VK_RETURN, alt_press);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_TRUE(g_fullscreen);
    PostMessageA(panel, WM_KEYDOWN, VK_F11, first_press);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_FALSE(g_fullscreen);
    PostMessageA(panel, WM_KEYDOWN, VK_F7, repeat_press);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_EQ(mapper(), panel);
    PostMessageA(panel, WM_KEYDOWN, VK_F7, first_press);
    EXPECT_TRUE(krvl::pump_window_events());
    EXPECT_EQ(mapper(), nullptr);
    EXPECT_TRUE(IsWindowEnabled(hwnd));
    EXPECT_TRUE(g_running.load());

    // The game window closing takes an open mapper with it.
    SendMessageA(hwnd, WM_KEYDOWN, VK_F7, first_press);
    ASSERT_NE(mapper(), nullptr);
    SendMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(mapper(), nullptr);
    EXPECT_FALSE(g_running.load());
    EXPECT_FALSE(krvl::controls::state::editing());

    krvl::controls::shutdown();
    krvl::destroy_game_window(hwnd);
    krvl::pump_window_events(true);
    g_hwnd = nullptr;
    g_running = true;
}

// What reaches the window's procedure besides the test's own messages.
struct SeenMessages {
    int system_commands = 0;
    int menu_loops = 0;
};
SeenMessages seen;
WNDPROC window_procedure = nullptr;

LRESULT CALLBACK watching_procedure(HWND hwnd, UINT message, WPARAM key, LPARAM flags) {
    if (message == WM_SYSCOMMAND && (key & 0xFFF0) == SC_KEYMENU) ++seen.system_commands;
    if (message == WM_ENTERMENULOOP) {
        ++seen.menu_loops;
        EndMenu(); // a failing case must not leave the test in a modal loop
    }
    return CallWindowProcA(window_procedure, hwnd, message, key, flags);
}

// Alt+Enter's character and Alt or F10 alone are answered by the window: no
// menu search (its error beep) and no modal menu loop; the frame follows a
// DPI change while the picture keeps its pixels.
TEST(GameWindowWin32, SystemKeysAndDpiChanges) {
    g_running = true;
    g_fullscreen = false;
    krvl::GameWindow window = krvl::create_game_window(false);
    if (window.window == nullptr) GTEST_SKIP() << "no display for a window: " << window.error;
    HWND hwnd = static_cast<HWND>(window.window);
    window_procedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&watching_procedure)));

    const struct {
        const char* name;
        UINT message;
        WPARAM key;
        LPARAM flags;
    } keys[] = {
        {"Alt+Enter character", WM_SYSCHAR, VK_RETURN, alt_press},
        {"Alt released alone", WM_SYSKEYUP, VK_MENU, alt_press | static_cast<LPARAM>(0xC0000000)},
        {"F10 released", WM_SYSKEYUP, VK_F10, static_cast<LPARAM>(0xC0000001)},
        {"menu key command", WM_SYSCOMMAND, SC_KEYMENU, 0},
    };
    for (const auto& k : keys) {
        seen = {};
        SendMessageA(hwnd, k.message, k.key, k.flags);
        EXPECT_EQ(seen.menu_loops, 0) << k.name;
        if (k.message == WM_SYSCHAR) {
            EXPECT_EQ(seen.system_commands, 0) << k.name;
        }
    }
    EXPECT_TRUE(g_running.load());
    EXPECT_FALSE(g_fullscreen);

    // A DPI change: the system's suggested place, the same 640x480 client.
    RECT suggested{100, 80, 100 + 1000, 80 + 800};
    SendMessageA(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT placed{};
    GetWindowRect(hwnd, &placed);
    EXPECT_EQ(placed.left, 100);
    EXPECT_EQ(placed.top, 80);
    EXPECT_EQ(client_size(hwnd), (std::pair{640, 480}));
    // Window scales stay whole multiples of the console picture.
    SendMessageA(hwnd, WM_KEYDOWN, VK_F3, first_press);
    EXPECT_EQ(client_size(hwnd), (std::pair{960, 720}));

    SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(window_procedure));
    krvl::destroy_game_window(hwnd);
    krvl::pump_window_events(true);
    g_running = true;
}

} // namespace
