/*
 * Polls SDL joysticks and gamepads into up to port_count fixed ports, with no event handling. Each
 * update runs in this order: pump and refresh SDL state, drop queued non-window events, close
 * ports whose device has gone, scan for new devices at most every 250 ms, then read each held port
 * into the matching RawPad. A port keeps the identity of its last device after closing, so a
 * device that comes back returns to the same port. Impl lives behind a pointer; its `ready` flag
 * gates every SDL call and the subsystem shutdown.
 */
#include "krvl/input/sdl_input.hpp"

#include "sdl3_layer.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace krvl::input {

using namespace sdl3;

namespace {

// One player slot. After close, identity and name stay set, so choose_port can match a returning
// device and names() still shows the last device.
struct Port {
    SDL_JoystickID id = 0;           // meaningful only while `joystick` is set
    SDL_Joystick* joystick = nullptr; // null: the port is free
    SDL_Gamepad* gamepad = nullptr;   // null for a raw joystick
    std::string identity;             // empty: the port never held a device
    std::string name;

    bool free() const { return joystick == nullptr; }
    // Closing a gamepad also releases its joystick, which was obtained from the gamepad rather
    // than opened separately, so only one close is made.
    void close() {
        if (gamepad) {
            sdl3::SDL_CloseGamepad(gamepad);
        } else if (joystick) {
            sdl3::SDL_CloseJoystick(joystick);
        }
        id = 0;
        joystick = nullptr;
        gamepad = nullptr;
    }
};

struct ButtonBit {
    SDL_GamepadButton button;
    std::uint16_t bit;
};

// read() ORs in the bit of each pressed button, so several buttons combine into one mask.
constexpr ButtonBit button_bits[] = {
    {SDL_GAMEPAD_BUTTON_DPAD_UP, pad_button::dpad_up},
    {SDL_GAMEPAD_BUTTON_DPAD_DOWN, pad_button::dpad_down},
    {SDL_GAMEPAD_BUTTON_DPAD_LEFT, pad_button::dpad_left},
    {SDL_GAMEPAD_BUTTON_DPAD_RIGHT, pad_button::dpad_right},
    {SDL_GAMEPAD_BUTTON_START, pad_button::start},
    {SDL_GAMEPAD_BUTTON_BACK, pad_button::back},
    {SDL_GAMEPAD_BUTTON_LEFT_STICK, pad_button::left_stick},
    {SDL_GAMEPAD_BUTTON_RIGHT_STICK, pad_button::right_stick},
    {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, pad_button::left_shoulder},
    {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, pad_button::right_shoulder},
    {SDL_GAMEPAD_BUTTON_SOUTH, pad_button::south},
    {SDL_GAMEPAD_BUTTON_EAST, pad_button::east},
    {SDL_GAMEPAD_BUTTON_WEST, pad_button::west},
    {SDL_GAMEPAD_BUTTON_NORTH, pad_button::north},
};

std::string identity_of(SDL_Joystick* joystick) {
    // 32 hex digits for the 16-byte GUID plus the terminating zero.
    char guid[33] = {};
    sdl3::SDL_GUIDToString(sdl3::SDL_GetJoystickGUID(joystick), guid, static_cast<int>(sizeof guid));
    return device_identity(guid, sdl3::SDL_GetJoystickSerial(joystick), sdl3::SDL_GetJoystickPath(joystick));
}

} // namespace

struct SDLInput::Impl {
    std::array<Port, port_count> ports;
    bool ready = false;
    std::chrono::steady_clock::time_point next_scan{};
    Clock clock = &std::chrono::steady_clock::now;

    // Takes the first match in this order: a free port that last held the same identity; the
    // gamepad's player index, if that port is free and never used; the first free port that was
    // never used; any free port; otherwise -1. For example, if port 1 last held device X and X
    // comes back, X gets port 1 even when port 0 has never been used.
    int choose_port(const std::string& identity, SDL_Gamepad* gamepad) const {
        for (int k = 0; k < port_count; ++k) {
            if (ports[k].free() && ports[k].identity == identity) {
                return k;
            }
        }
        if (gamepad) {
            const int player = sdl3::SDL_GetGamepadPlayerIndex(gamepad);
            if (player >= 0 && player < port_count && ports[player].free() && ports[player].identity.empty()) {
                return player;
            }
        }
        for (int k = 0; k < port_count; ++k) {
            if (ports[k].free() && ports[k].identity.empty()) {
                return k;
            }
        }
        for (int k = 0; k < port_count; ++k) {
            if (ports[k].free()) {
                return k;
            }
        }
        return -1;
    }

    // Free ports are excluded because their id is reset to 0, which is also a valid SDL2 id.
    bool holds(SDL_JoystickID id) const {
        return std::any_of(ports.begin(), ports.end(), [&](const Port& p) { return !p.free() && p.id == id; });
    }

    bool any_free() const {
        return std::any_of(ports.begin(), ports.end(), [](const Port& p) { return p.free(); });
    }

    void scan() {
        int count = 0;
        SDL_JoystickID* ids = sdl3::SDL_GetJoysticks(&count);
        if (!ids) {
            return;
        }
        // Once every port is held, the remaining devices stay unopened until a later scan finds a
        // port free.
        for (int i = 0; i < count && any_free(); ++i) {
            const SDL_JoystickID id = ids[i];
            if (holds(id)) {
                continue;
            }
            SDL_Gamepad* gamepad = nullptr;
            SDL_Joystick* joystick = nullptr;
            // When the device has no mapping, or opening it as a gamepad fails, the else branch
            // opens it as a raw joystick instead.
            if (sdl3::SDL_IsGamepad(id) && (gamepad = sdl3::SDL_OpenGamepad(id)) != nullptr) {
                joystick = sdl3::SDL_GetGamepadJoystick(gamepad);
                if (!joystick) {
                    sdl3::SDL_CloseGamepad(gamepad);
                    continue;
                }
            } else {
                joystick = sdl3::SDL_OpenJoystick(id);
                if (!joystick) {
                    continue;
                }
            }
            std::string identity = identity_of(joystick);
            // k is never -1 here: the loop only runs while a port is free, and nothing has filled
            // a port since that check.
            const int k = choose_port(identity, gamepad);
            Port& port = ports[static_cast<std::size_t>(k)];
            port.id = id;
            port.joystick = joystick;
            port.gamepad = gamepad;
            port.identity = std::move(identity);
            const char* name = sdl3::SDL_GetJoystickName(joystick);
            port.name = name ? name : "Joystick";
            // Printed port numbers count from 1; k counts from 0.
            std::cout << "[SDL input] Port " << (k + 1) << ": " << port.name
                      << (gamepad ? " (mapped gamepad)" : " (raw joystick: configure with F7)") << std::endl;
        }
        sdl3::SDL_free(ids);
    }

    // Assumes `pad` was reset by update(): connected and raw are set, and every other field is
    // only filled in or ORed into.
    void read(const Port& port, RawPad& pad) const {
        pad.connected = true;
        pad.raw = port.gamepad == nullptr;
        // SDL2 reports -1 on error, and the clamp turns that into 0. The upper limit of 64 keeps
        // every shift below within raw_buttons' 64 bits.
        pad.axis_count = std::clamp(sdl3::SDL_GetNumJoystickAxes(port.joystick), 0, 16);
        pad.button_count = std::clamp(sdl3::SDL_GetNumJoystickButtons(port.joystick), 0, 64);
        pad.hat_count = std::clamp(sdl3::SDL_GetNumJoystickHats(port.joystick), 0, 4);
        for (int i = 0; i < pad.axis_count; ++i) {
            pad.axes[static_cast<std::size_t>(i)] = sdl3::SDL_GetJoystickAxis(port.joystick, i);
        }
        for (int i = 0; i < pad.button_count; ++i) {
            if (sdl3::SDL_GetJoystickButton(port.joystick, i)) {
                pad.raw_buttons |= std::uint64_t{1} << i;
            }
        }
        for (int i = 0; i < pad.hat_count; ++i) {
            pad.hats[static_cast<std::size_t>(i)] = sdl3::SDL_GetJoystickHat(port.joystick, i);
        }
        if (!port.gamepad) {
            return;
        }
        for (const ButtonBit& b : button_bits) {
            if (sdl3::SDL_GetGamepadButton(port.gamepad, b.button)) {
                pad.buttons = static_cast<std::uint16_t>(pad.buttons | b.bit);
            }
        }
        pad.left_x = sdl3::SDL_GetGamepadAxis(port.gamepad, SDL_GAMEPAD_AXIS_LEFTX);
        pad.right_x = sdl3::SDL_GetGamepadAxis(port.gamepad, SDL_GAMEPAD_AXIS_RIGHTX);
        // SDL reports up as negative on the Y axes; flip_stick_axis makes up positive.
        pad.left_y = flip_stick_axis(sdl3::SDL_GetGamepadAxis(port.gamepad, SDL_GAMEPAD_AXIS_LEFTY));
        pad.right_y = flip_stick_axis(sdl3::SDL_GetGamepadAxis(port.gamepad, SDL_GAMEPAD_AXIS_RIGHTY));
        pad.left_trigger = scale_trigger(sdl3::SDL_GetGamepadAxis(port.gamepad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER));
        pad.right_trigger = scale_trigger(sdl3::SDL_GetGamepadAxis(port.gamepad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER));
    }
};

// Example: GUID G with serial "S" gives "G:S". With no serial or an empty one it gives "G:"
// followed by the path, and with neither it gives just "G:".
std::string device_identity(std::string_view guid, const char* serial, const char* path) {
    std::string identity(guid);
    identity += ':';
    if (serial && *serial) {
        identity += serial;
    } else if (path) {
        identity += path;
    }
    return identity;
}

std::int16_t flip_stick_axis(std::int16_t sdl_value) {
    // Negating -32768 would fall outside int16_t, so it maps to 32767; any other value is simply
    // negated, for example 100 becomes -100.
    return sdl_value == -32768 ? std::int16_t{32767} : static_cast<std::int16_t>(-sdl_value);
}

std::uint8_t scale_trigger(std::int16_t sdl_value) {
    // Negative values count as 0. For example, 32767 gives 255, and 16384 gives 16384 * 255 /
    // 32767 = 127.
    return static_cast<std::uint8_t>(std::max<int>(sdl_value, 0) * 255 / 32767);
}

SDLInput::SDLInput() : impl(std::make_unique<Impl>()) {}

// A null clock keeps steady_clock::now.
SDLInput::SDLInput(Clock clock) : impl(std::make_unique<Impl>()) {
    if (clock) {
        impl->clock = clock;
    }
}

// Every port is closed before the subsystems are shut down, and the shutdown only happens when
// initialize succeeded.
SDLInput::~SDLInput() {
    for (Port& port : impl->ports) {
        port.close();
    }
    if (impl->ready) {
        sdl3::SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMEPAD);
    }
}

// Hints are set before InitSubSystem so that SDL takes them up as it starts.
bool SDLInput::initialize(const std::filesystem::path& directory) {
    sdl3::SDL_SetMainReady();
    sdl3::SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    // Face buttons by position (south, east, west, north), not by label.
    sdl3::SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (!sdl3::SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMEPAD)) {
        std::cerr << "[SDL input] Initialization failed: " << sdl3::SDL_GetError() << "; keyboard remains available."
                  << std::endl;
        return false;
    }
    impl->ready = true;
    // Events are switched off, so state comes only from the polling in update().
    sdl3::SDL_SetJoystickEventsEnabled(false);
    sdl3::SDL_SetGamepadEventsEnabled(false);

    const std::filesystem::path mappings = directory / "gamecontrollerdb.txt";
    std::error_code ec;
    const auto status = std::filesystem::status(mappings, ec);
    // A missing path, or one whose status cannot be read, is skipped silently.
    if (std::filesystem::exists(status)) {
        // Only regular files go to SDL: it sizes its read buffer from the
        // file's length, which a directory does not have.
        int count = -1;
        // Stays -1, with this reason, when the path exists but is not a regular file.
        const char* why = "gamecontrollerdb.txt is not a regular file";
        if (std::filesystem::is_regular_file(status)) {
            const std::u8string utf8 = mappings.u8string();
            count = sdl3::SDL_AddGamepadMappingsFromFile(reinterpret_cast<const char*>(utf8.c_str()));
            why = count < 0 ? sdl3::SDL_GetError() : "";
        }
        std::cout << "[SDL input] Local gamepad mappings: " << count << ".";
        if (count < 0) {
            std::cout << why;
        }
        std::cout << std::endl;
    }
    const int v = sdl3::SDL_GetVersion();
    // Splits the packed number back into major, minor and patch.
    std::cout << "[SDL input] SDL " << v / 1000000 << "." << (v / 1000) % 1000 << "." << v % 1000
              << "; gamepads and raw joysticks, four independent ports." << std::endl;
    return true;
}

void SDLInput::update(RawPads& pads) {
    // Pads are reset on every call, including before initialization, so ports without a device
    // report the reset state.
    pads = RawPads{};
    if (!impl->ready) {
        return;
    }
    sdl3::SDL_PumpEvents();
    sdl3::SDL_UpdateJoysticks();
    sdl3::SDL_UpdateGamepads();
    // The pump may also read the game window's events: quit, window and
    // keyboard events (the types below mouse motion) stay queued for the
    // window loop, which would otherwise never see a key that arrives now.
    // The rest is dropped, so the queue cannot grow where nothing reads it.
    sdl3::SDL_FlushEvents(sdl3::SDL_EVENT_MOUSE_MOTION, sdl3::SDL_EVENT_LAST);

    for (int k = 0; k < port_count; ++k) {
        Port& port = impl->ports[static_cast<std::size_t>(k)];
        // Disconnected ports are freed before the scan, so their devices' replacements can take
        // the port in the same update.
        if (port.joystick && !sdl3::SDL_JoystickConnected(port.joystick)) {
            std::cout << "[SDL input] Port " << (k + 1) << " disconnected: " << port.name << std::endl;
            port.close();
        }
    }

    const auto now = impl->clock();
    // A default next_scan lies at the clock's epoch, so an update at or after it scans at once.
    if (now >= impl->next_scan) {
        // The next scan comes 250 ms after this update, however long the scan itself takes.
        impl->next_scan = now + std::chrono::milliseconds(250);
        impl->scan();
    }

    for (std::size_t k = 0; k < pads.size(); ++k) {
        if (!impl->ports[k].free()) {
            impl->read(impl->ports[k], pads[k]);
        }
    }
}

// A free port reports its last device's name; a port that has never held a device reports an empty
// string.
std::array<std::string, port_count> SDLInput::names() const {
    std::array<std::string, port_count> out;
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = impl->ports[k].name;
    }
    return out;
}

} // namespace krvl::input
