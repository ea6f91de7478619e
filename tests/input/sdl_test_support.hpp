// SDL virtual joysticks as test devices, and a clock that tests move by hand.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace krvl::test {

// A manual steady clock: starts well after the epoch so that "zero" times in
// the code under test are old.
struct ManualClock {
    static inline std::atomic<std::int64_t> ns{1'000'000'000'000};
    static std::chrono::steady_clock::time_point now() {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
    }
    static void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Keeps SDL's joystick subsystem up for the test and environment variables
// that keep SDL away from real displays and sound.
class SdlSession {
public:
    SdlSession() {
        SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
        SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
        SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
        ok = SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) == 0;
    }
    ~SdlSession() { SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER); }
    bool ok = false;
};

// One virtual device. A gamepad has SDL's 6 gamepad axes and 15 buttons; a
// raw joystick has whatever counts it is given.
class VirtualDevice {
public:
    VirtualDevice(bool gamepad, const std::string& name, int axes = 6, int buttons = 15, int hats = 1,
                  Uint16 product = 0x1234) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = gamepad ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
        desc.naxes = static_cast<Uint16>(axes);
        desc.nbuttons = static_cast<Uint16>(buttons);
        desc.nhats = static_cast<Uint16>(hats);
        desc.vendor_id = 0x7777;
        desc.product_id = product;
        desc.name = name.c_str();
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        id = SDL_JoystickGetDeviceInstanceID(index);
        handle = SDL_JoystickOpen(index);
        EXPECT_NE(handle, nullptr) << SDL_GetError();
    }
    ~VirtualDevice() { unplug(); }

    void unplug() {
        if (!handle) {
            return;
        }
        SDL_JoystickClose(handle);
        handle = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
    }

    void axis(int a, Sint16 v) { SDL_JoystickSetVirtualAxis(handle, a, v); }
    void button(int b, bool down) { SDL_JoystickSetVirtualButton(handle, b, down ? 1 : 0); }
    void hat(int h, Uint8 v) { SDL_JoystickSetVirtualHat(handle, h, v); }
    void player_index(int index) { SDL_JoystickSetPlayerIndex(handle, index); }

    SDL_JoystickID id = -1;
    SDL_Joystick* handle = nullptr;
};

} // namespace krvl::test
