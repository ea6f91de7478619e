// The game window on Windows: a Win32 window drawn with GDI.

#include <windows.h>

#include <cstdio>

#include "host/frame_output_win32.hpp"
#include "host/game_window.hpp"
#include "host/host_globals.hpp"

namespace krvl {
namespace {

LRESULT CALLBACK game_window_proc(HWND hwnd, UINT message, WPARAM key, LPARAM flags) {
    switch (message) {
    case WM_CLOSE:
    case WM_DESTROY:
        g_running.store(false);
        PostQuitMessage(0);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_KEYDOWN:
        if (key == VK_ESCAPE) {
            g_running.store(false);
            PostQuitMessage(0);
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcA(hwnd, message, key, flags);
}

} // namespace

GameWindow create_game_window(bool visible) {
    GameWindow result;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = game_window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = "KRVL_PORT_WINDOW";
    RegisterClassA(&wc); // an earlier registration is fine
    RECT rect{0, 0, 640, 480};
    AdjustWindowRectEx(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0);
    HWND hwnd = CreateWindowExA(0, "KRVL_PORT_WINDOW", "Karvelo (N64 Native PC Port)",
                                WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), CW_USEDEFAULT, CW_USEDEFAULT,
                                rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr) {
        result.error = "CreateWindowEx failed (error " + std::to_string(GetLastError()) + ")";
        return result;
    }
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

void present_to_window(void* window, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                       float aspect, bool smooth) {
    HWND hwnd = static_cast<HWND>(window);
    if (hwnd == nullptr || pixels == nullptr || width == 0 || height == 0) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(hwnd);
    if (dc == nullptr) return;
    render_frame_to_dc(dc, hwnd, pixels, &info, width, height, aspect, smooth);
    ReleaseDC(hwnd, dc);
}

bool pump_window_events() {
    bool open = true;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            open = false;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return open && g_running.load();
}

std::string window_created_line(void* window) {
    char text[96];
    std::snprintf(text, sizeof text, "[Host] Created native Win32 window (HWND: 0x%llX, 640x480 client area)\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    return text;
}

} // namespace krvl
