// What the controls-mapper window tests share: a stand-in game window, the
// mapper's controls by id, the host's message loop, and a helper that
// answers the next message box.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/game_window.hpp"

namespace krvl::test::mapper_window {

inline constexpr auto patience = std::chrono::seconds(60);
inline constexpr int bindings_list_id = 104;

// A visible top-level window that owns the mapper as the game window does.
inline HWND make_owner(WNDPROC procedure, const wchar_t* class_name) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = class_name;
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"Test game window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 660, 520,
                           nullptr, nullptr, wc.hInstance, nullptr);
}

inline HWND mapper() { return FindWindowW(L"KRVL_CONTROLLER_MAPPER", L"Karvelo - Controles (SDL3)"); }
inline HWND child(int id) { return GetDlgItem(mapper(), id); }

inline std::wstring text_of(HWND window) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(window, buffer, 1024);
    return buffer;
}

// A row of the bindings list as the mapper wrote it.
inline std::wstring list_row(int row) {
    wchar_t buffer[512] = {};
    SendMessageW(child(bindings_list_id), LB_GETTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

// Messages of the window thread, through the host's own loop, which offers
// each to the mapper first.
inline void pump_once() { krvl::pump_window_events(true); }

// What a control sends its parent when the user acts on it.
inline void command(int id, int notification = BN_CLICKED) {
    SendMessageW(mapper(), WM_COMMAND, MAKEWPARAM(id, notification), reinterpret_cast<LPARAM>(child(id)));
}

// Answers the next message box of this process with OK from another thread
// and keeps its caption and text.
class MessageBoxAnswer {
public:
    MessageBoxAnswer() {
        worker_ = std::thread([this] {
            const auto end = std::chrono::steady_clock::now() + patience;
            while (std::chrono::steady_clock::now() < end) {
                HWND box = FindWindowW(L"#32770", nullptr);
                if (box != nullptr && IsWindowVisible(box)) {
                    caption = text_of(box);
                    wchar_t body[512] = {};
                    GetDlgItemTextW(box, 0xFFFF, body, 512);
                    message = body;
                    PostMessageW(box, WM_COMMAND, IDOK, 0);
                    answered = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~MessageBoxAnswer() { worker_.join(); }
    MessageBoxAnswer(const MessageBoxAnswer&) = delete;
    MessageBoxAnswer& operator=(const MessageBoxAnswer&) = delete;

    std::atomic<bool> answered{false};
    std::wstring caption;
    std::wstring message;

private:
    std::thread worker_;
};

} // namespace krvl::test::mapper_window
