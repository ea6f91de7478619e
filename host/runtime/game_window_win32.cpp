// The game window on Windows: a Win32 window drawn with GDI, its window
// procedure, full screen and window scales.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "host/frame_output_win32.hpp"
#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/renderer_contexts.hpp"
#include "krvl/controls/controls.hpp"
#include "krvl/controls/mapper_win32.hpp"

namespace {

constexpr const char* window_class_name = "KRVL_PORT_WINDOW";
// Posted by request_new_game_window: the window thread makes a new window.
constexpr UINT new_window_message = WM_APP + 1;
// The game window being replaced: its destruction does not end the run.
HWND retiring_window = nullptr;

// The placement to restore when leaving full screen; its length is preset.
WINDOWPLACEMENT g_prev_wp = [] {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    return placement;
}();

constexpr UINT default_dpi = 96;

// The window's DPI. Before Windows 10 1607 the system cannot say, and scales
// nothing itself for such programs: 96.
UINT window_dpi(HWND hwnd) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    const UINT dpi = get_dpi != nullptr && hwnd != nullptr ? get_dpi(hwnd) : 0;
    return dpi != 0 ? dpi : default_dpi;
}

// The outer size of an overlapped window whose client area is width x height
// pixels, with its title bar and borders drawn for dpi.
SIZE window_size_for_client(int width, int height, UINT dpi) {
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust_for_dpi = reinterpret_cast<AdjustForDpiFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    RECT rect{0, 0, width, height};
    if (adjust_for_dpi == nullptr || !adjust_for_dpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi))
        AdjustWindowRectEx(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// Gives the window a client area of width x height pixels, keeping its place.
// The picture is the console's at a whole multiple, so its pixels stay
// device pixels at every DPI; only the frame around it follows the DPI.
void set_client_size(HWND hwnd, int width, int height) {
    const SIZE size = window_size_for_client(width, height, window_dpi(hwnd));
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The window moved to a monitor of another DPI (or the user changed it):
// the system's suggested place, the same client area, the frame redrawn for
// the new DPI (the window has it already when told). Full screen keeps
// covering its monitor.
void on_dpi_changed(HWND hwnd, const RECT* suggested) {
    if (g_fullscreen || suggested == nullptr) return;
    RECT client{};
    GetClientRect(hwnd, &client);
    const SIZE size =
        window_size_for_client(client.right - client.left, client.bottom - client.top, window_dpi(hwnd));
    SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

krvl::HotkeyKey hotkey_of(WPARAM key) {
    switch (key) {
    case VK_ESCAPE: return krvl::HotkeyKey::Escape;
    case VK_RETURN: return krvl::HotkeyKey::Enter;
    case VK_F1: return krvl::HotkeyKey::F1;
    case VK_F2: return krvl::HotkeyKey::F2;
    case VK_F3: return krvl::HotkeyKey::F3;
    case VK_F4: return krvl::HotkeyKey::F4;
    case VK_F5: return krvl::HotkeyKey::F5;
    case VK_F6: return krvl::HotkeyKey::F6;
    case VK_F7: return krvl::HotkeyKey::F7;
    case VK_F11: return krvl::HotkeyKey::F11;
    default: return krvl::HotkeyKey::Other;
    }
}

void paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    std::string diagnostics;
    {
        std::lock_guard output{g_window_output_mutex};
        WindowRendererContext* context = g_renderer_win32.load();
        if (dc != nullptr && context != nullptr && !g_gpu_window_owned.load()) {
            std::lock_guard pixels{context->pixel_mutex};
            if (!context->pixels.empty()) {
                BITMAPINFO info{};
                info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
                info.bmiHeader.biWidth = static_cast<LONG>(context->pixel_width);
                info.bmiHeader.biHeight = -static_cast<LONG>(context->pixel_height);
                info.bmiHeader.biPlanes = 1;
                info.bmiHeader.biBitCount = 32;
                info.bmiHeader.biCompression = BI_RGB;
                diagnostics = krvl::render_frame_to_dc(dc, hwnd, context->pixels.data(), &info, context->pixel_width,
                                         context->pixel_height, context->aspect, g_filter_smooth.load());
            }
        }
        EndPaint(hwnd, &ps);
    }
    std::cout << diagnostics;
}

LRESULT perform(HWND hwnd, const krvl::HotkeyActions& actions, UINT message, WPARAM key, LPARAM flags) {
    if (actions.window_scale != 0) krvl::resize_window_scale(hwnd, actions.window_scale);
    if (actions.toggle_fullscreen) krvl::toggle_fullscreen(hwnd);
    if (actions.post_quit) PostQuitMessage(0);
    if (actions.show_mapper) krvl::controls::show_mapper(hwnd);
    if (actions.default_processing) return DefWindowProcA(hwnd, message, key, flags);
    return actions.result;
}

// A new game window in place of `old`, which goes (request_new_game_window).
void replace_game_window(HWND old) {
    if (old != static_cast<HWND>(g_hwnd.load())) return; // replaced already
    // The mapper is owned by the old window and would go with it: it closes
    // the way its close box closes it.
    krvl::controls::close_mapper();
    RECT frame{};
    GetWindowRect(old, &frame);
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    const bool placed = GetWindowPlacement(old, &placement) != FALSE;
    char title[256] = {};
    GetWindowTextA(old, title, sizeof title);
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrA(old, GWL_STYLE)) & ~static_cast<DWORD>(WS_VISIBLE);
    const bool visible = IsWindowVisible(old) != FALSE;
    const bool active = GetForegroundWindow() == old;
    HWND fresh = CreateWindowExA(0, window_class_name, title, style, frame.left, frame.top, frame.right - frame.left,
                                 frame.bottom - frame.top, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (fresh == nullptr) {
        std::cerr << "[Host] Could not make a new game window (error " << GetLastError() << ").\n";
        return;
    }
    if (visible) {
        // Full screen is the style and the monitor's rectangle, both taken.
        if (placed && !g_fullscreen) {
            SetWindowPlacement(fresh, &placement);
        } else {
            ShowWindow(fresh, SW_SHOW);
        }
    }
    {
        // The Gfx thread draws under this mutex into the context's window.
        std::lock_guard output{g_window_output_mutex};
        g_hwnd = fresh;
        if (WindowRendererContext* context = g_renderer_win32.load()) context->window = fresh;
    }
    krvl::controls::set_game_window(fresh);
    if (active) SetForegroundWindow(fresh);
    retiring_window = old;
    DestroyWindow(old);
    retiring_window = nullptr;
    InvalidateRect(fresh, nullptr, FALSE);
    std::cout << "[Host] Game window made anew for GDI output (HWND: 0x" << std::hex
              << reinterpret_cast<std::uintptr_t>(fresh) << std::dec << ").\n";
}

} // namespace

LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM key, LPARAM flags) {
    using krvl::WindowEventKind;
    const bool repeat = (flags & (LPARAM(1) << 30)) != 0;
    const bool alt = (flags & (LPARAM(1) << 29)) != 0;
    switch (message) {
    case WM_PAINT:
        paint(hwnd);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_CLOSE:
        return perform(hwnd, krvl::dispatch_window_event({WindowEventKind::Close}), message, key, flags);
    case WM_DESTROY:
        if (hwnd == retiring_window) return 0;
        return perform(hwnd, krvl::dispatch_window_event({WindowEventKind::Destroy}), message, key, flags);
    case new_window_message:
        replace_game_window(hwnd);
        return 0;
    case WM_KEYDOWN:
        return perform(hwnd, krvl::dispatch_window_event({WindowEventKind::KeyDown, hotkey_of(key), repeat, alt}),
                       message, key, flags);
    case WM_SYSKEYDOWN:
        return perform(hwnd,
                       krvl::dispatch_window_event({WindowEventKind::SystemKeyDown, hotkey_of(key), repeat, alt}),
                       message, key, flags);
    case WM_KEYUP:
        return perform(hwnd, krvl::dispatch_window_event({WindowEventKind::KeyUp, hotkey_of(key), repeat, alt}),
                       message, key, flags);
    case WM_SYSCHAR:
        // Alt+Enter is full screen (its key-down did it): answered here, its
        // character would look for a menu mnemonic and sound the error beep.
        if (key == VK_RETURN) return 0;
        return DefWindowProcA(hwnd, message, key, flags);
    case WM_SYSCOMMAND:
        // Alt or F10 alone would enter the (absent) menu's modal loop and
        // stop the game's input until the next key; Alt+Space still opens
        // the system menu.
        if ((key & 0xFFF0) == SC_KEYMENU && flags == 0) return 0;
        return DefWindowProcA(hwnd, message, key, flags);
    case WM_DPICHANGED:
        on_dpi_changed(hwnd, reinterpret_cast<const RECT*>(flags));
        return 0;
    default:
        return DefWindowProcA(hwnd, message, key, flags);
    }
}

namespace krvl {

GameWindow create_game_window(bool visible) {
    GameWindow result;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = window_class_name;
    RegisterClassA(&wc); // an earlier registration is fine
    const SIZE size = window_size_for_client(640, 480, default_dpi);
    HWND hwnd = CreateWindowExA(0, window_class_name, "Karvelo (N64 Native PC Port)",
                                WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), CW_USEDEFAULT, CW_USEDEFAULT,
                                size.cx, size.cy, nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr) {
        result.error = "CreateWindowEx failed (error " + std::to_string(GetLastError()) + ")";
        return result;
    }
    // The frame for the DPI of the monitor the window landed on.
    if (window_dpi(hwnd) != default_dpi) set_client_size(hwnd, 640, 480);
    if (visible) {
        ShowWindow(hwnd, SW_SHOW);
        UpdateWindow(hwnd);
    }
    result.window = hwnd;
    result.thread_id = GetCurrentThreadId();
    return result;
}

void destroy_game_window(void* window) {
    if (window != nullptr && IsWindow(static_cast<HWND>(window))) {
        DestroyWindow(static_cast<HWND>(window));
    }
}

std::string present_to_window(void* window, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                       float aspect, bool smooth) {
    HWND hwnd = static_cast<HWND>(window);
    if (hwnd == nullptr || pixels == nullptr || width == 0 || height == 0) return {};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(hwnd);
    if (dc == nullptr) return {};
    std::string diagnostics = render_frame_to_dc(dc, hwnd, pixels, &info, width, height, aspect, smooth);
    ReleaseDC(hwnd, dc);
    return diagnostics;
}

void invalidate_window(void* window) {
    if (window != nullptr) InvalidateRect(static_cast<HWND>(window), nullptr, FALSE);
}

void request_new_game_window() {
    if (void* window = g_hwnd.load()) PostMessageW(static_cast<HWND>(window), new_window_message, 0, 0);
}

bool pump_window_events(bool drop_quit) {
    // Messages are taken and dispatched wide: the controls mapper's edit
    // boxes are Unicode windows, and a character taken with the ANSI calls
    // reaches them in the system's code page ("€" as U+0080, "ж" as "?").
    // The game window's own ANSI procedure still gets ANSI text.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            if (drop_quit) continue;
            return false;
        }
        // The controls mapper sees every message first (its keys, Tab and
        // Enter between its controls).
        if (krvl::controls::handle_message(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

void set_window_title(void* window, const std::string& title) {
    if (window != nullptr) SetWindowTextA(static_cast<HWND>(window), title.c_str());
}

void toggle_fullscreen(void* window) {
    HWND hwnd = static_cast<HWND>(window);
    if (hwnd == nullptr) return;
    const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
    if (g_fullscreen) {
        SetWindowLongPtrA(hwnd, GWL_STYLE, style | WS_OVERLAPPEDWINDOW);
        SetWindowPlacement(hwnd, &g_prev_wp);
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
        g_fullscreen = false;
        return;
    }
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetWindowPlacement(hwnd, &g_prev_wp) ||
        !GetMonitorInfoA(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor))
        return;
    SetWindowLongPtrA(hwnd, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
    const RECT& r = monitor.rcMonitor;
    SetWindowPos(hwnd, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    g_fullscreen = true;
}

void resize_window_scale(void* window, int n) {
    HWND hwnd = static_cast<HWND>(window);
    if (hwnd == nullptr || n < 1) return;
    if (g_fullscreen) toggle_fullscreen(hwnd);
    set_client_size(hwnd, 320 * n, 240 * n);
}

void send_fullscreen_key(void* window, bool repeat) {
    if (window == nullptr) return;
    SendMessageA(static_cast<HWND>(window), WM_KEYDOWN, VK_F11, repeat ? 0x40000001 : 1);
}

std::string window_created_line(void* window) {
    char text[96];
    std::snprintf(text, sizeof text, "[Host] Created native Win32 window (HWND: 0x%llX, 640x480 client area)\n",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    return text;
}

} // namespace krvl
