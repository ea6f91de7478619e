// The SDL pad backend: gamepads and raw joysticks on four sticky ports.
#pragma once

#include "krvl/input/controller_profiles.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace krvl::input {

class SDLInput {
public:
    using Clock = std::chrono::steady_clock::time_point (*)();

    SDLInput();
    // `clock` replaces the steady clock for the hot-plug scan throttle.
    explicit SDLInput(Clock clock);
    ~SDLInput();
    SDLInput(const SDLInput&) = delete;
    SDLInput& operator=(const SDLInput&) = delete;

    // Starts SDL's joystick and gamepad subsystems and reads the optional
    // gamecontrollerdb.txt in `directory`. False when SDL cannot start; the
    // instance then reports four empty ports.
    bool initialize(const std::filesystem::path& directory);

    // Overwrites the four ports with the current state of their devices;
    // notices disconnections on every call and new devices at most every
    // 250 ms.
    void update(RawPads& pads);

    // The name of the device last seen on each port.
    std::array<std::string, port_count> names() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// The identity of a device: its GUID text, a colon, then its serial when it
// has one, else its path when it has one.
std::string device_identity(std::string_view guid, const char* serial, const char* path);

// Gamepad values as stored in a RawPad: Y axes negated (SDL reports down as
// positive) and kept in range, triggers scaled to 0..255.
std::int16_t flip_stick_axis(std::int16_t sdl_value);
std::uint8_t scale_trigger(std::int16_t sdl_value);

} // namespace krvl::input
