// Windows side: the keyboard through GetAsyncKeyState while the game window
// or the mapper is in front, key names from the keyboard layout.
#include "controls_platform.hpp"

#include <windows.h>

#include <cwchar>

namespace krvl::controls::platform {

void read_keyboard(WindowHandle owner, WindowHandle panel, input::KeyboardState& keys) {
    keys.fill(false);
    HWND front = GetForegroundWindow();
    if (!front || (front != static_cast<HWND>(owner) && front != static_cast<HWND>(panel))) {
        return;
    }
    for (int v = 0; v < 256; ++v) {
        keys[static_cast<std::size_t>(v)] = (static_cast<unsigned short>(GetAsyncKeyState(v)) & 0x8000u) != 0;
    }
}

void key_event(int, bool) {}

void focus_event(bool) {}

std::wstring key_name(int vk) {
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(vk), MAPVK_VK_TO_VSC);
    LONG param = static_cast<LONG>(scan << 16);
    if ((vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || vk == 111) {
        param |= 1L << 24;
    }
    wchar_t buffer[80] = {};
    const int n = GetKeyNameTextW(param, buffer, 80);
    if (n <= 0) {
        return {};
    }
    // Some layouts report a length for a name that is only a terminator.
    return std::wstring(buffer, wcsnlen(buffer, static_cast<std::size_t>(n < 80 ? n : 79)));
}

void destroy_window(WindowHandle window) { DestroyWindow(static_cast<HWND>(window)); }

} // namespace krvl::controls::platform
