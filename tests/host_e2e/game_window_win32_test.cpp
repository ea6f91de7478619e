// The Win32 game window's procedure under wine (a display is needed: Xvfb):
// key messages reach the hotkeys, the window size, full screen and the loop.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/ini_file.hpp"
#include "host/ini_writer.hpp"
#include "host/renderer_contexts.hpp"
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
    g_ini_writer.wait_idle();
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

// Sends F6 `presses` times and returns how long the window procedure took.
std::chrono::steady_clock::duration press_f6(HWND hwnd, int presses) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < presses; ++i) SendMessageA(hwnd, WM_KEYDOWN, VK_F6, first_press);
    return std::chrono::steady_clock::now() - start;
}

// F6 never waits for krvl.ini. With the file held by another program (no
// sharing) or read-only, the key returns at once and the height changes;
// the write is made once the other program lets go, and a read-only file's
// refusal is reported, both away from the window. Waiting for the file
// would take about two seconds per press.
TEST(GameWindowWin32, F6DoesNotWaitForAnUnwritableIni) {
    using namespace std::chrono_literals;
    const krvl_test::TempFolder folder("krvl_window_f6");
    g_graphics_config = folder.path() / "krvl.ini";
    {
        std::ofstream ini(g_graphics_config);
        ini << "[Graphics]\r\nRenderHeight=0\r\n";
    }
    g_running = true;
    g_render_height = 0;
    krvl::GameWindow window = krvl::create_game_window(false);
    if (window.window == nullptr) GTEST_SKIP() << "no display for a window: " << window.error;
    HWND hwnd = static_cast<HWND>(window.window);
    const auto height_in_file = [] {
        g_ini_writer.wait_idle();
        return krvl::ini_get_string(g_graphics_config, "Graphics", "RenderHeight", "", 16);
    };

    HANDLE held = CreateFileW(g_graphics_config.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto held_presses = press_f6(hwnd, 3);
    CloseHandle(held);
    EXPECT_LT(held_presses, 2s) << "F6 waited for the held file";
    EXPECT_EQ(g_render_height.load(), 2160);
    EXPECT_EQ(height_in_file(), "2160");

    ASSERT_TRUE(SetFileAttributesW(g_graphics_config.c_str(), FILE_ATTRIBUTE_READONLY));
    // Wine run by the superuser writes read-only files all the same.
    HANDLE writer = CreateFileW(g_graphics_config.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool read_only_kept = writer == INVALID_HANDLE_VALUE;
    if (!read_only_kept) CloseHandle(writer);
    testing::internal::CaptureStderr();
    const auto read_only_presses = press_f6(hwnd, 3);
    EXPECT_LT(read_only_presses, 2s) << "F6 waited for the read-only file";
    EXPECT_EQ(g_render_height.load(), 1080);
    EXPECT_EQ(height_in_file(), read_only_kept ? "2160" : "1080");
    const std::string err = testing::internal::GetCapturedStderr();
    if (read_only_kept) {
        EXPECT_NE(err.find("[Graphics] Could not save krvl.ini; resolution applies to this session.\n"),
                  std::string::npos)
            << err;
    }
    SetFileAttributesW(g_graphics_config.c_str(), FILE_ATTRIBUTE_NORMAL);

    krvl::destroy_game_window(hwnd);
    krvl::pump_window_events(true);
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

// When the GPU gives up a window it presented into (on Windows GDI cannot
// draw into a window that has had a flip-model swap chain), the host makes a
// new game window in its place, asked from the HD worker's thread: the same
// size and title, the run goes on, the renderer context and the controls
// follow it, an open mapper closes, and the last frame is drawn into it.
TEST(GameWindowWin32, AWindowGivenUpByTheGpuIsMadeAnew) {
    const krvl_test::TempFolder folder("krvl_window_new");
    g_running = true;
    g_fullscreen = false;
    krvl::GameWindow window = krvl::create_game_window(true);
    if (window.window == nullptr) GTEST_SKIP() << "no display for a window: " << window.error;
    HWND old = static_cast<HWND>(window.window);
    g_hwnd = old;
    std::vector<std::uint8_t> rdram(8 * 1024 * 1024);
    WindowRendererContext context(rdram.data(), old);
    {
        std::lock_guard pixels{context.pixel_mutex};
        context.pixels.assign(std::size_t(context.pixel_width) * context.pixel_height, 0x00FF8000u);
    }
    g_renderer_win32.store(&context);
    krvl::controls::initialize(folder.path());
    krvl::controls::set_game_window(old);
    SendMessageA(old, WM_KEYDOWN, VK_F3, first_press);
    SendMessageA(old, WM_KEYDOWN, VK_F7, first_press);
    ASSERT_NE(krvl::controls::state::panel(), nullptr);

    testing::internal::CaptureStdout();
    std::thread([] { krvl::request_new_game_window(); }).join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_hwnd.load() == old && std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(krvl::pump_window_events()) << "the run was ended";
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    HWND fresh = static_cast<HWND>(g_hwnd.load());
    ASSERT_NE(fresh, old) << "no new window";
    EXPECT_NE(out.find("[Host] Game window made anew for GDI output"), std::string::npos) << out;
    EXPECT_FALSE(IsWindow(old));
    EXPECT_TRUE(IsWindowVisible(fresh));
    EXPECT_TRUE(krvl::pump_window_events()) << "the old window's end posted the quit message";
    EXPECT_TRUE(g_running.load());
    EXPECT_EQ(client_size(fresh), (std::pair{960, 720}));
    char title[128] = {};
    GetWindowTextA(fresh, title, sizeof title);
    EXPECT_STREQ(title, "Karvelo (N64 Native PC Port)");
    EXPECT_EQ(context.window.load(), fresh);
    EXPECT_EQ(krvl::controls::state::owner_window(), fresh);
    EXPECT_EQ(krvl::controls::state::panel(), nullptr);
    EXPECT_FALSE(krvl::controls::state::editing());
    EXPECT_TRUE(IsWindowEnabled(fresh));

    // The last frame, drawn by GDI when the new window paints.
    HDC dc = GetDC(fresh);
    COLORREF centre = CLR_INVALID;
    const auto drawn_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((centre = GetPixel(dc, 480, 360)) != RGB(0xFF, 0x80, 0x00) && std::chrono::steady_clock::now() < drawn_by) {
        krvl::pump_window_events();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    ReleaseDC(fresh, dc);
    EXPECT_EQ(centre, RGB(0xFF, 0x80, 0x00));

    g_renderer_win32.store(nullptr);
    krvl::controls::shutdown();
    krvl::destroy_game_window(fresh);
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
