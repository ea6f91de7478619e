// The controls service and the binding names that the mapper shows.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/service_state.hpp"
#include "krvl/input/sdl_input.hpp"

#include "controls_platform.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace krvl::controls {

namespace {

using Clock = std::chrono::steady_clock;

// Guards every field from here through last_published; the mapper's state functions and snapshot()
// read them from any thread.
std::mutex mutex;
// Starts as the built-in profiles, so a missing or refused controls.json leaves these in force.
input::ControlsConfig config = input::default_controls();
input::RawPads raw{};
input::KeyboardState keys{};
std::array<std::string, input::port_count> device_names;
input::PadStates current{};
bool editing = false;
// Set by end_editing and cleared only by a poll that finds nothing held, so input still pressed
// when the mapper closes never reaches the game.
bool release_gate = false;
// Time of the last published poll; snapshot() turns the pads neutral once it is more than 250 ms
// old.
Clock::time_point last_published{};

// Input thread only.
std::thread::id input_thread{};
std::unique_ptr<input::SDLInput> backend;
std::filesystem::path config_path;
std::string load_warning;
WindowHandle owner_window = nullptr;
// Atomic because shutdown() and the mapper read and replace the panel handle.
std::atomic<WindowHandle> panel{nullptr};

std::atomic<state::Clock> clock_override{nullptr};

// Reads the override on every call, so set_clock changes the throttle and stale tests at once,
// while the backend's scan clock changes only at the next initialize.
Clock::time_point now() {
    const state::Clock c = clock_override.load();
    return c ? c() : Clock::now();
}

} // namespace

void initialize(const std::filesystem::path& directory) {
    input_thread = std::this_thread::get_id();
    // The new backend is built with the current clock override; after the swap `fresh` holds the
    // old one, which is destroyed before the new one starts.
    auto fresh = std::make_unique<input::SDLInput>(clock_override.load());
    backend.swap(fresh);
    fresh.reset();
    // The result is ignored; a backend that could not start reports four empty ports, so polling
    // still works.
    backend->initialize(directory);
    config_path = directory / "controls.json";

    std::error_code ec;
    const auto status = std::filesystem::status(config_path, ec);
    // A missing file, or one whose status cannot be read, keeps the current profiles and sets no
    // warning.
    if (ec || !std::filesystem::exists(status)) {
        return;
    }
    // Works on a copy so the mutex is not held during file reading; load_controls changes the copy
    // only when the whole file is valid.
    input::ControlsConfig loaded;
    {
        std::lock_guard lock(mutex);
        loaded = config;
    }
    std::string error;
    if (input::load_controls(config_path, loaded, error)) {
        std::lock_guard lock(mutex);
        config = std::move(loaded);
        load_warning.clear();
    } else {
        // load_warning is input-thread state and is written without the mutex.
        load_warning = "No se pudo cargar controls.json: " + error + " Se usan los valores iniciales.";
        std::cerr << "[Controls] " << load_warning << std::endl;
    }
}

void set_game_window(WindowHandle window) {
    owner_window = window;
    poll();
}

void poll() {
    // Shared by every call; only the input thread gets past the check below, so it needs no lock.
    static Clock::time_point last{};
    if (std::this_thread::get_id() != input_thread) {
        return;
    }
    const auto t = now();
    // Anything under 4 ms since the last accepted poll is skipped: at 3.9 ms the difference is at
    // most 3999999 ns, at 4 ms it passes.
    if (t - last <= std::chrono::nanoseconds(3999999)) {
        return;
    }
    last = t;

    // Zero-initialised, so with no backend every port reads as disconnected and every name as
    // empty.
    input::RawPads pads{};
    input::KeyboardState k{};
    std::array<std::string, input::port_count> names;
    if (backend) {
        backend->update(pads);
        names = backend->names();
    }
    platform::read_keyboard(owner_window, panel.load(), k);

    // The device and keyboard reads above run outside the lock; only publishing and mapping hold
    // it.
    std::lock_guard lock(mutex);
    raw = pads;
    keys = k;
    device_names = std::move(names);
    last_published = now();
    current = input::map_controls(config, raw, keys);
    // The gate opens on the first poll in which no key, bound device input or mapped controller is
    // held.
    if (release_gate && !state::anything_held(config, raw, keys, current)) {
        release_gate = false;
    }
}

std::array<input::PadState, input::player_count> snapshot() {
    std::lock_guard lock(mutex);
    auto out = current;
    // Neutral keeps `present` and zeroes only buttons and sticks. Example: last publish at t=0,
    // snapshot at t=300 ms gives neutral pads even if nothing is edited.
    if (editing || release_gate || now() - last_published > std::chrono::nanoseconds(250000000)) {
        for (input::PadState& s : out) {
            s.buttons = 0;
            s.stick_x = 0.0f;
            s.stick_y = 0.0f;
        }
    }
    return out;
}

void shutdown() {
    if (WindowHandle p = panel.load()) {
        platform::destroy_window(p);
        // If the panel handle is still the destroyed window, its destruction did not clear it, so
        // the editing state is ended here instead.
        if (panel.load() == p) {
            // The window's own destruction normally does this.
            state::set_panel(nullptr);
            state::end_editing();
        }
    }
    // The backend is dropped only after the mapper is gone.
    backend.reset();
}

void key_event(int virtual_key, bool down) { platform::key_event(virtual_key, down); }

void focus_event(bool focused) { platform::focus_event(focused); }

namespace {

// Whether gamepad axis 1..6 (left x, left y, right x, right y, left trigger,
// right trigger) is held: a stick value whose magnitude is above 18000, a
// trigger above 30.
bool pad_axis_held(const input::RawPad& pad, int axis) {
    // Cast to int before abs, so -32768 becomes 32768 instead of overflowing. Example: left_x
    // -20000 is held, 15000 is not.
    const auto stick_held = [](std::int16_t value) { return std::abs(static_cast<int>(value)) > 18000; };
    switch (axis) {
    case 1: return stick_held(pad.left_x);
    case 2: return stick_held(pad.left_y);
    case 3: return stick_held(pad.right_x);
    case 4: return stick_held(pad.right_y);
    case 5: return pad.left_trigger > 30;
    case 6: return pad.right_trigger > 30;
    default: return false;
    }
}

// Whether a device input that one of the player's bindings reads is held: a
// raw button or hat direction, a gamepad button, a trigger above 30 or a
// stick value whose magnitude is above 18000. Inputs that no binding reads
// (raw axes are never looked at) cannot keep the gate shut.
bool bound_input_held(const input::PlayerConfig& player, const input::RawPad& pad) {
    for (const auto& action : player.gamepad) {
        for (const input::Binding& b : action) {
            // A raw device is checked only against raw button and hat bindings, a mapped gamepad
            // only against pad button and axis bindings; key bindings are left to the keyboard
            // scan.
            if (pad.raw) {
                // The 0..63 bound keeps the shift within the 64-bit mask.
                if (b.kind == input::kind_raw_button && b.code >= 0 && b.code < 64 &&
                    ((pad.raw_buttons >> b.code) & 1u) != 0) {
                    return true;
                }
                // A hat code carries the hat index in its upper bits and the direction in its low
                // four bits: 0x12 is hat 1, direction 2, held when hats[1] has bit 2 set.
                if (b.kind == input::kind_raw_hat && b.code > 0 &&
                    (b.code >> 4) < static_cast<std::int32_t>(pad.hats.size()) &&
                    (pad.hats[static_cast<std::size_t>(b.code >> 4)] & b.code & 0xF) != 0) {
                    return true;
                }
                continue;
            }
            if (b.kind == input::kind_pad_button && (b.code & pad.buttons) != 0) {
                return true;
            }
            // The axis sign is dropped, so either direction of a bound axis counts as held.
            if (b.kind == input::kind_pad_axis && b.code >= -6 && b.code <= 6 && pad_axis_held(pad, std::abs(b.code))) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

namespace state {

// Whether anything that could drive a player's controller is held. Device
// inputs count only when a binding of the player on that port reads them, so
// an idle pad lying on its stick, or a stuck button that nothing is bound to,
// cannot keep the gate shut.
bool anything_held(const input::ControlsConfig& cfg, const input::RawPads& pads, const input::KeyboardState& k,
                   const input::PadStates& mapped) {
    // Codes below 8 and 255 are not scanned, and the three lock-key codes are skipped, so a lit
    // lock key never keeps the gate shut.
    for (int v = 8; v <= 254; ++v) {
        if (v == 20 || v == 144 || v == 145) {
            continue;
        }
        if (k[static_cast<std::size_t>(v)]) {
            return true;
        }
    }
    for (int port = 0; port < input::port_count; ++port) {
        const input::RawPad& pad = pads[static_cast<std::size_t>(port)];
        if (!pad.connected) {
            continue;
        }
        // Only a player whose slot is this port can make its device count.
        for (const input::PlayerConfig& p : cfg) {
            if (p.slot == port && bound_input_held(p, pad)) {
                return true;
            }
        }
    }
    for (const input::PadState& s : mapped) {
        // Mapped pads count when they have a button or a stick past 0.2 of full travel.
        if (s.present && (s.buttons != 0 || std::fabs(s.stick_x) > 0.2f || std::fabs(s.stick_y) > 0.2f)) {
            return true;
        }
    }
    return false;
}

input::ControlsConfig begin_editing() {
    std::lock_guard lock(mutex);
    controls::editing = true;
    // Returned by value, so the mapper edits a copy while the service keeps mapping the old
    // profiles.
    return config;
}

void cancel_editing() {
    std::lock_guard lock(mutex);
    controls::editing = false;
}

void end_editing() {
    std::lock_guard lock(mutex);
    controls::editing = false;
    controls::release_gate = true;
}

void apply_config(const input::ControlsConfig& cfg) {
    std::lock_guard lock(mutex);
    // Stored as given; validation happens before this, in the mapper's save.
    config = cfg;
}

input::ControlsConfig live_config() {
    std::lock_guard lock(mutex);
    return config;
}

DeviceState device_state() {
    std::lock_guard lock(mutex);
    return DeviceState{raw, keys, device_names};
}

bool editing() {
    std::lock_guard lock(mutex);
    return controls::editing;
}

bool release_gate() {
    std::lock_guard lock(mutex);
    return controls::release_gate;
}

// These accessors take no lock: config_path, load_warning and owner_window belong to the input
// thread.
const std::filesystem::path& config_path() { return controls::config_path; }
const std::string& load_warning() { return controls::load_warning; }
void clear_load_warning() { controls::load_warning.clear(); }
WindowHandle owner_window() { return controls::owner_window; }
WindowHandle panel() { return controls::panel.load(); }
void set_panel(WindowHandle window) { controls::panel.store(window); }
void set_clock(Clock clock) { clock_override.store(clock); }

} // namespace state

// Binding names ------------------------------------------------------------

std::wstring binding_name(const input::Binding& b) {
    switch (b.kind) {
    case input::kind_none:
        return L"Sin asignar";
    case input::kind_pad_button:
        // Only a single-bit code has a name; a combined mask such as 0x0003 gives "?".
        switch (b.code) {
        case 0x0001: return L"Cruceta arriba";
        case 0x0002: return L"Cruceta abajo";
        case 0x0004: return L"Cruceta izquierda";
        case 0x0008: return L"Cruceta derecha";
        case 0x0010: return L"Start";
        case 0x0020: return L"Back";
        case 0x0040: return L"Click stick izq.";
        case 0x0080: return L"Click stick der.";
        case 0x0100: return L"LB";
        case 0x0200: return L"RB";
        case 0x1000: return L"A";
        case 0x2000: return L"B";
        case 0x4000: return L"X";
        case 0x8000: return L"Y";
        default: return L"?";
        }
    case input::kind_pad_axis: {
        static const wchar_t* const names[] = {L"Stick izq. X", L"Stick izq. Y", L"Stick der. X",
                                               L"Stick der. Y", L"LT",           L"RT"};
        if (b.code == 0 || b.code < -6 || b.code > 6) {
            return L"?";
        }
        // Codes ±1..±6 index the six names, the sign gives the direction: -2 is "Stick izq. Y -".
        return std::wstring(names[std::abs(b.code) - 1]) + (b.code > 0 ? L" +" : L" -");
    }
    case input::kind_key: {
        std::wstring name = platform::key_name(b.code);
        if (name.empty()) {
            name = L"Tecla " + std::to_wstring(b.code);
        }
        return name;
    }
    case input::kind_raw_button:
        // The code is 0-based and shown 1-based; widening to 64 bits keeps the +1 from
        // overflowing.
        return L"Boton fisico " + std::to_wstring(static_cast<std::int64_t>(b.code) + 1);
    case input::kind_raw_axis:
        // Widening keeps abs of the most negative code from overflowing; code 0 shows as " +".
        return L"Eje fisico " + std::to_wstring(std::abs(static_cast<std::int64_t>(b.code))) +
               (b.code < 0 ? L" -" : L" +");
    case input::kind_raw_hat: {
        const wchar_t* dir = L"";
        switch (b.code & 0xF) {
        case 1: dir = L"arriba"; break;
        case 2: dir = L"derecha"; break;
        case 4: dir = L"abajo"; break;
        case 8: dir = L"izquierda"; break;
        default: break;
        }
        // Example: 0x24 gives "Cruceta 3 abajo"; a low nibble that is not a single direction
        // leaves the direction empty.
        return L"Cruceta " + std::to_wstring((b.code >> 4) + 1) + L" " + dir;
    }
    default:
        return L"?";
    }
}

std::wstring widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c0 = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t len = 0;
        if (c0 < 0x80) {
            cp = c0;
            len = 1;
        } else if (c0 >= 0xC2 && c0 <= 0xDF) {
            cp = c0 & 0x1F;
            len = 2;
        } else if (c0 >= 0xE0 && c0 <= 0xEF) {
            cp = c0 & 0x0F;
            len = 3;
        } else if (c0 >= 0xF0 && c0 <= 0xF4) {
            cp = c0 & 0x07;
            len = 4;
        } else {
            // Any fault discards the whole result: no partially decoded text is returned.
            return L"Perfil";
        }
        if (i + len > s.size()) {
            return L"Perfil";
        }
        for (std::size_t j = 1; j < len; ++j) {
            const auto c = static_cast<unsigned char>(s[i + j]);
            if ((c & 0xC0) != 0x80) {
                return L"Perfil";
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return L"Perfil";
        }
        // On a 2-byte wchar_t a code point above U+FFFF becomes a surrogate pair: U+1F600 gives
        // 0xD83D then 0xDE00.
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                out.push_back(static_cast<wchar_t>(cp));
            }
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    std::size_t cut = max_bytes;
    // text[cut] is the first byte that would be dropped (it exists because the text is longer than
    // max_bytes); stepping back over continuation bytes puts the cut at a character start.
    // Example: "aé" (61 C3 A9) with max 2 gives "a".
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut));
}

int virtual_key_from_scancode(int sc) {
    // HID letters run 4..29 in order, so 4 gives 'A' and 29 gives 'Z'.
    if (sc >= 4 && sc <= 29) {
        return 'A' + (sc - 4);
    }
    // HID digits run 1..9 then 0, so 0 is handled separately in the switch below.
    if (sc >= 30 && sc <= 38) {
        return '1' + (sc - 30);
    }
    if (sc >= 58 && sc <= 69) {
        return 0x70 + (sc - 58); // F1..F12
    }
    if (sc >= 89 && sc <= 97) {
        return 0x61 + (sc - 89); // keypad 1..9
    }
    switch (sc) {
    case 39: return '0';
    case 40: return 0x0D;
    case 41: return 0x1B;
    case 42: return 0x08;
    case 43: return 0x09;
    case 44: return 0x20;
    case 45: return 0xBD;
    case 46: return 0xBB;
    case 47: return 0xDB;
    case 48: return 0xDD;
    case 49: return 0xDC;
    case 51: return 0xBA;
    case 52: return 0xDE;
    case 53: return 0xC0;
    case 54: return 0xBC;
    case 55: return 0xBE;
    case 56: return 0xBF;
    case 57: return 0x14;
    case 70: return 0x2C;
    case 71: return 0x91;
    case 72: return 0x13;
    case 73: return 0x2D;
    case 74: return 0x24;
    case 75: return 0x21;
    case 76: return 0x2E;
    case 77: return 0x23;
    case 78: return 0x22;
    case 79: return 0x27;
    case 80: return 0x25;
    case 81: return 0x28;
    case 82: return 0x26;
    case 83: return 0x90;
    case 84: return 0x6F;
    case 85: return 0x6A;
    case 86: return 0x6D;
    case 87: return 0x6B;
    case 88: return 0x0D;
    case 98: return 0x60;
    case 99: return 0x6E;
    case 100: return 0xE2;
    case 224: return 0xA2;
    case 225: return 0xA0;
    case 226: return 0xA4;
    case 227: return 0x5B;
    case 228: return 0xA3;
    case 229: return 0xA1;
    case 230: return 0xA5;
    case 231: return 0x5C;
    // Scancodes without an entry give 0.
    default: return 0;
    }
}

} // namespace krvl::controls
