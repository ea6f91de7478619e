// A thin layer that gives SDL2 (2.26) the SDL3 names and shapes that the pad
// backend is written against. Only what the backend uses is here.
//
// Differences that matter:
// - SDL2 enumerates devices by index; SDL3 by instance id. The list and the
//   open calls below translate ids to the current index.
// - SDL2 instance ids start at 0, so 0 is a valid device here: callers must
//   never use id 0 to mean "no device".
// - Gamepad buttons are positional (south/east/west/north) because the
//   button-label hint is switched off before the subsystems start.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace krvl::input::sdl3 {

using SDL_JoystickID = ::SDL_JoystickID;
using SDL_Joystick = ::SDL_Joystick;
using SDL_Gamepad = ::SDL_GameController;

// Gives SDL2 calls the SDL3 names, types and return shapes the pad backend uses. SDL2's SDL_TRUE
// and zero-on-success results become plain bools. Calls that take an instance id look up the
// device's current index through detail::device_index at the moment of the call, so an id whose
// device has gone makes them return false or null. SDL_GetJoysticks hands back an SDL_malloc'd
// array that the caller frees with SDL_free.
inline constexpr std::uint32_t SDL_INIT_GAMEPAD = SDL_INIT_GAMECONTROLLER;
inline constexpr std::uint32_t SDL_EVENT_MOUSE_MOTION = SDL_MOUSEMOTION;
inline constexpr std::uint32_t SDL_EVENT_LAST = SDL_LASTEVENT;

// Each value is SDL2's own enumerator, so the casts in SDL_GetGamepadButton and SDL_GetGamepadAxis
// pass it through unchanged; only these fourteen buttons can be asked for.
enum SDL_GamepadButton : int {
    SDL_GAMEPAD_BUTTON_SOUTH = SDL_CONTROLLER_BUTTON_A,
    SDL_GAMEPAD_BUTTON_EAST = SDL_CONTROLLER_BUTTON_B,
    SDL_GAMEPAD_BUTTON_WEST = SDL_CONTROLLER_BUTTON_X,
    SDL_GAMEPAD_BUTTON_NORTH = SDL_CONTROLLER_BUTTON_Y,
    SDL_GAMEPAD_BUTTON_BACK = SDL_CONTROLLER_BUTTON_BACK,
    SDL_GAMEPAD_BUTTON_START = SDL_CONTROLLER_BUTTON_START,
    SDL_GAMEPAD_BUTTON_LEFT_STICK = SDL_CONTROLLER_BUTTON_LEFTSTICK,
    SDL_GAMEPAD_BUTTON_RIGHT_STICK = SDL_CONTROLLER_BUTTON_RIGHTSTICK,
    SDL_GAMEPAD_BUTTON_LEFT_SHOULDER = SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
    SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER = SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    SDL_GAMEPAD_BUTTON_DPAD_UP = SDL_CONTROLLER_BUTTON_DPAD_UP,
    SDL_GAMEPAD_BUTTON_DPAD_DOWN = SDL_CONTROLLER_BUTTON_DPAD_DOWN,
    SDL_GAMEPAD_BUTTON_DPAD_LEFT = SDL_CONTROLLER_BUTTON_DPAD_LEFT,
    SDL_GAMEPAD_BUTTON_DPAD_RIGHT = SDL_CONTROLLER_BUTTON_DPAD_RIGHT,
};

enum SDL_GamepadAxis : int {
    SDL_GAMEPAD_AXIS_LEFTX = SDL_CONTROLLER_AXIS_LEFTX,
    SDL_GAMEPAD_AXIS_LEFTY = SDL_CONTROLLER_AXIS_LEFTY,
    SDL_GAMEPAD_AXIS_RIGHTX = SDL_CONTROLLER_AXIS_RIGHTX,
    SDL_GAMEPAD_AXIS_RIGHTY = SDL_CONTROLLER_AXIS_RIGHTY,
    SDL_GAMEPAD_AXIS_LEFT_TRIGGER = SDL_CONTROLLER_AXIS_TRIGGERLEFT,
    SDL_GAMEPAD_AXIS_RIGHT_TRIGGER = SDL_CONTROLLER_AXIS_TRIGGERRIGHT,
};

inline void SDL_SetMainReady() { ::SDL_SetMainReady(); }
// SDL2 answers SDL_TRUE when the hint was set, so any other answer reads as false.
inline bool SDL_SetHint(const char* name, const char* value) { return ::SDL_SetHint(name, value) == SDL_TRUE; }
// SDL2 returns 0 on success and a negative code on failure; only 0 maps to true.
inline bool SDL_InitSubSystem(std::uint32_t flags) { return ::SDL_InitSubSystem(flags) == 0; }
inline void SDL_QuitSubSystem(std::uint32_t flags) { ::SDL_QuitSubSystem(flags); }
inline const char* SDL_GetError() { return ::SDL_GetError(); }
inline void SDL_free(void* p) { ::SDL_free(p); }

// SDL3 packs the version as major * 1000000 + minor * 1000 + patch.
inline int SDL_GetVersion() {
    ::SDL_version v{};
    ::SDL_GetVersion(&v);
    // For example, version 2.26.5 becomes 2 * 1000000 + 26 * 1000 + 5 = 2026005, which the caller
    // splits back into its three parts by division and remainder.
    return v.major * 1000000 + v.minor * 1000 + v.patch;
}

// With SDL_IGNORE, SDL queues no joystick events; state is then read only by polling after
// SDL_UpdateJoysticks.
inline void SDL_SetJoystickEventsEnabled(bool enabled) { ::SDL_JoystickEventState(enabled ? SDL_ENABLE : SDL_IGNORE); }
inline void SDL_SetGamepadEventsEnabled(bool enabled) { ::SDL_GameControllerEventState(enabled ? SDL_ENABLE : SDL_IGNORE); }
inline void SDL_PumpEvents() { ::SDL_PumpEvents(); }
inline void SDL_UpdateJoysticks() { ::SDL_JoystickUpdate(); }
inline void SDL_UpdateGamepads() { ::SDL_GameControllerUpdate(); }
inline void SDL_FlushEvents(std::uint32_t min_type, std::uint32_t max_type) { ::SDL_FlushEvents(min_type, max_type); }

// SDL2 returns the number of mappings added, or -1 on failure, with the reason in SDL_GetError.
inline int SDL_AddGamepadMappingsFromFile(const char* file) { return ::SDL_GameControllerAddMappingsFromFile(file); }

// The ids of all devices; release with SDL_free.
inline SDL_JoystickID* SDL_GetJoysticks(int* count) {
    ::SDL_LockJoysticks();
    // The lock is held so that the count and the per-index id reads below see the same device
    // list.
    const int n = ::SDL_NumJoysticks();
    // Room for n + 1 ids, or for one when there are no devices, so the allocation is never of zero
    // bytes and a non-null result means success even when the list is empty.
    auto* ids = static_cast<SDL_JoystickID*>(::SDL_malloc(sizeof(SDL_JoystickID) * static_cast<std::size_t>(n > 0 ? n + 1 : 1)));
    int out = 0;
    if (ids) {
        for (int i = 0; i < n; ++i) {
            const SDL_JoystickID id = ::SDL_JoystickGetDeviceInstanceID(i);
            // An index whose id is negative is skipped, so the count written out can be smaller
            // than n.
            if (id >= 0) {
                ids[out++] = id;
            }
        }
    }
    ::SDL_UnlockJoysticks();
    // When the allocation fails, the count is 0 and the result is null.
    if (count) {
        *count = ids ? out : 0;
    }
    return ids;
}

namespace detail {
// The current device index of an instance id, -1 when it has gone.
inline int device_index(SDL_JoystickID id) {
    // This runs without the joystick lock; a device removed between the count and the loop simply
    // yields -1.
    const int n = ::SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (::SDL_JoystickGetDeviceInstanceID(i) == id) {
            return i;
        }
    }
    return -1;
}
} // namespace detail

inline bool SDL_IsGamepad(SDL_JoystickID id) {
    const int index = detail::device_index(id);
    // False both when the device has gone and when SDL2 has no gamepad mapping for it.
    return index >= 0 && ::SDL_IsGameController(index) == SDL_TRUE;
}
inline SDL_Gamepad* SDL_OpenGamepad(SDL_JoystickID id) {
    const int index = detail::device_index(id);
    // The index is looked up again at every call because SDL2 indices shift when devices come and
    // go.
    return index >= 0 ? ::SDL_GameControllerOpen(index) : nullptr;
}
inline SDL_Joystick* SDL_OpenJoystick(SDL_JoystickID id) {
    const int index = detail::device_index(id);
    return index >= 0 ? ::SDL_JoystickOpen(index) : nullptr;
}
inline SDL_Joystick* SDL_GetGamepadJoystick(SDL_Gamepad* gamepad) { return ::SDL_GameControllerGetJoystick(gamepad); }
inline void SDL_CloseGamepad(SDL_Gamepad* gamepad) { ::SDL_GameControllerClose(gamepad); }
inline void SDL_CloseJoystick(SDL_Joystick* joystick) { ::SDL_JoystickClose(joystick); }
// Reports false once the device behind an open handle has been unplugged.
inline bool SDL_JoystickConnected(SDL_Joystick* joystick) { return ::SDL_JoystickGetAttached(joystick) == SDL_TRUE; }

inline ::SDL_JoystickGUID SDL_GetJoystickGUID(SDL_Joystick* joystick) { return ::SDL_JoystickGetGUID(joystick); }
// `size` must include room for the terminating zero; a 16-byte GUID needs 33 bytes.
inline void SDL_GUIDToString(::SDL_JoystickGUID guid, char* text, int size) { ::SDL_JoystickGetGUIDString(guid, text, size); }
inline const char* SDL_GetJoystickSerial(SDL_Joystick* joystick) { return ::SDL_JoystickGetSerial(joystick); }
inline const char* SDL_GetJoystickPath(SDL_Joystick* joystick) { return ::SDL_JoystickPath(joystick); }
inline const char* SDL_GetJoystickName(SDL_Joystick* joystick) { return ::SDL_JoystickName(joystick); }
// SDL2 answers -1 when the gamepad has no player index.
inline int SDL_GetGamepadPlayerIndex(SDL_Gamepad* gamepad) { return ::SDL_GameControllerGetPlayerIndex(gamepad); }

inline int SDL_GetNumJoystickAxes(SDL_Joystick* joystick) { return ::SDL_JoystickNumAxes(joystick); }
inline int SDL_GetNumJoystickButtons(SDL_Joystick* joystick) { return ::SDL_JoystickNumButtons(joystick); }
inline int SDL_GetNumJoystickHats(SDL_Joystick* joystick) { return ::SDL_JoystickNumHats(joystick); }
inline std::int16_t SDL_GetJoystickAxis(SDL_Joystick* joystick, int axis) { return ::SDL_JoystickGetAxis(joystick, axis); }
// SDL2 returns 1 for pressed and 0 for released or on error.
inline bool SDL_GetJoystickButton(SDL_Joystick* joystick, int button) { return ::SDL_JoystickGetButton(joystick, button) != 0; }
inline std::uint8_t SDL_GetJoystickHat(SDL_Joystick* joystick, int hat) { return ::SDL_JoystickGetHat(joystick, hat); }
inline bool SDL_GetGamepadButton(SDL_Gamepad* gamepad, SDL_GamepadButton button) {
    return ::SDL_GameControllerGetButton(gamepad, static_cast<::SDL_GameControllerButton>(button)) != 0;
}
inline std::int16_t SDL_GetGamepadAxis(SDL_Gamepad* gamepad, SDL_GamepadAxis axis) {
    return ::SDL_GameControllerGetAxis(gamepad, static_cast<::SDL_GameControllerAxis>(axis));
}

} // namespace krvl::input::sdl3
