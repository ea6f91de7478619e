// The controls service: the live configuration, the device backend and the
// four published N64 controllers.
//
// Devices are polled only on the thread that called initialize (the game
// window's thread); any thread reads the controllers through snapshot().
#pragma once

#include "krvl/input/controller_profiles.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace krvl::controls {

// A native window handle (HWND on Windows).
using WindowHandle = void*;

// Starts the service on the calling thread: the SDL backend and, when it
// exists, controls.json in `directory`.
void initialize(const std::filesystem::path& directory);

// Records the game window (whose foreground state gates the keyboard) and
// polls once.
void set_game_window(WindowHandle window);

// Reads devices and keyboard and publishes new controllers; only on the
// input thread and at most every 4 ms.
void poll();

// The four controllers, neutral while the mapper is open, after it closed
// until everything is released, and when the last poll is older than 250 ms.
std::array<input::PadState, input::player_count> snapshot();

// Closes the mapper if open and stops the device backend.
void shutdown();

// F7 of the game window. Windows: opens the controls-mapper window owned by
// `owner` (disabling it while the mapper is open), or brings the open one to
// the front. Elsewhere there is no mapper window: one line on standard
// output names the controls.json that holds the bindings.
void show_mapper(WindowHandle owner);
// Destroys the mapper window if one exists; its working copy is discarded.
void close_mapper();

// Keyboard of the game window where the platform delivers keys as window
// events (Linux). Windows reads the keyboard itself and ignores these.
void key_event(int virtual_key, bool down);
// The game window gained or lost the keyboard focus; losing it releases
// every key.
void focus_event(bool focused);
// The Windows virtual-key code of an SDL/USB-HID scancode, 0 when unknown.
int virtual_key_from_scancode(int scancode);

// Short Spanish text of a binding as the mapper shows it.
std::wstring binding_name(const input::Binding& binding);

// UTF-8 to wide text for display: empty gives empty, invalid UTF-8 gives
// "Perfil".
std::wstring widen(std::string_view utf8);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 character.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

} // namespace krvl::controls
