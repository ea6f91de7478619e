// Platform side of the controls service: keyboard state, key names and the
// mapper window's destruction.
#pragma once

#include "krvl/controls/controls.hpp"
#include "krvl/input/controller_profiles.hpp"

#include <string>

namespace krvl::controls::platform {

// Fills `keys` with the keys that are down while `owner` or `panel` (when
// not null) is the foreground window; otherwise every key reads released.
void read_keyboard(WindowHandle owner, WindowHandle panel, input::KeyboardState& keys);

// Key events of the game window, where the platform delivers them.
void key_event(int virtual_key, bool down);
void focus_event(bool focused);

// The keyboard layout's name of a virtual key; empty when there is none.
std::wstring key_name(int virtual_key);

// Destroys the mapper window.
void destroy_window(WindowHandle window);

} // namespace krvl::controls::platform
