/*
 * Builds the default control profiles, turns device and keyboard state into per-player pad states,
 * and checks a whole set of profiles. map_controls gives each action the largest value from the
 * player's gamepad bindings, read only while its slot's device is connected, and from its key
 * bindings, read only while it owns the keyboard. The first fourteen actions then set bits from
 * action_n64_buttons, and the last four make signed stick values. contribution alone interprets a
 * Binding's kind, code and centre; valid_controls and the two binding validators keep stored
 * profiles inside the ranges it expects.
 */
#include "krvl/input/controller_profiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace krvl::input {

// One wide display name per action, in action index order.
const std::array<const wchar_t*, action_count> action_names = {
    L"Acelerar (A)",
    L"Frenar (B)",
    L"Freno de mano (Z)",
    L"Marcha abajo (L)",
    L"Marcha arriba (R)",
    L"Start",
    L"Bocina / mapa (C arriba)",
    L"Camara (C abajo)",
    L"Vista trasera (C izquierda)",
    L"Nitro (C derecha)",
    L"Menu arriba",
    L"Menu abajo",
    L"Menu izquierda",
    L"Menu derecha",
    L"Direccion izquierda",
    L"Direccion derecha",
    L"Stick arriba",
    L"Stick abajo",
};

// Bit OR'd into PadState::buttons for each action by index; actions past these fourteen entries,
// the stick directions, set no bit and feed stick_x and stick_y instead.
const std::array<std::uint16_t, 14> action_n64_buttons = {
    0x8000, 0x4000, 0x2000, 0x0020, 0x0010, 0x1000, 0x0008,
    0x0004, 0x0002, 0x0001, 0x0800, 0x0400, 0x0200, 0x0100,
};

namespace {

// All three helpers leave centre at 0, which the validators require for every kind except raw
// axes.
constexpr Binding btn(std::int32_t bit) { return {kind_pad_button, bit, 0}; }
constexpr Binding axis(std::int32_t code) { return {kind_pad_axis, code, 0}; }
constexpr Binding key(std::int32_t vk) { return {kind_key, vk, 0}; }

// Fills the first two gamepad slots of an action and always clears the third; an omitted second
// binding stays kind none.
void set_gamepad(PlayerConfig& p, int action, Binding a, Binding b = {}) {
    p.gamepad[action] = {a, b, Binding{}};
}

void set_keys(PlayerConfig& p, int action, std::int32_t k1, std::int32_t k2 = 0, std::int32_t k3 = 0) {
    // A zero code leaves the slot as Binding{}, since valid_key_binding rejects key code 0.
    auto make = [](std::int32_t vk) { return vk ? key(vk) : Binding{}; };
    p.keys[action] = {make(k1), make(k2), make(k3)};
}

// Slot equals index, so players 0 to 3 start on ports 0 to 3, and only player 0 owns the keyboard.
// Deadzone 24 becomes 0.24 in map_controls. Axis codes follow contribution: the magnitude picks
// stick axes 1 to 4 or triggers 5 and 6, and the sign picks the direction, so axis(-4) is the
// right stick's Y pushed negative.
PlayerConfig default_player(int index) {
    PlayerConfig p;
    p.slot = index;
    p.keyboard = index == 0;
    p.name = std::string("Jugador ") + std::to_string(index + 1);
    p.deadzone = 24;

    set_gamepad(p, action_a, btn(pad_button::south), axis(6));
    set_gamepad(p, action_b, btn(pad_button::east), axis(5));
    set_gamepad(p, action_z, btn(pad_button::west));
    set_gamepad(p, action_l, btn(pad_button::left_shoulder));
    set_gamepad(p, action_r, btn(pad_button::right_shoulder));
    set_gamepad(p, action_start, btn(pad_button::start));
    set_gamepad(p, action_c_up, axis(4));
    set_gamepad(p, action_c_down, btn(pad_button::north), axis(-4));
    set_gamepad(p, action_c_left, axis(-3));
    set_gamepad(p, action_c_right, axis(3));
    set_gamepad(p, action_dpad_up, btn(pad_button::dpad_up));
    set_gamepad(p, action_dpad_down, btn(pad_button::dpad_down));
    set_gamepad(p, action_dpad_left, btn(pad_button::dpad_left));
    set_gamepad(p, action_dpad_right, btn(pad_button::dpad_right));
    // Stick actions fall back on the d-pad buttons as their second binding.
    set_gamepad(p, action_stick_left, axis(-1), btn(pad_button::dpad_left));
    set_gamepad(p, action_stick_right, axis(1), btn(pad_button::dpad_right));
    set_gamepad(p, action_stick_up, axis(2), btn(pad_button::dpad_up));
    set_gamepad(p, action_stick_down, axis(-2), btn(pad_button::dpad_down));

    // Several keys serve both a d-pad action and the matching stick action, so one press drives
    // both.
    set_keys(p, action_a, 0x58, 0x20, 0x57);
    set_keys(p, action_b, 0x5A, 0x08, 0x53);
    set_keys(p, action_z, 0x43, 0xA2);
    set_keys(p, action_l, 0x41, 0x51);
    set_keys(p, action_r, 0x44, 0x45);
    set_keys(p, action_start, 0x0D, 0x09);
    set_keys(p, action_c_up, 0x54, 0x34);
    set_keys(p, action_c_down, 0x56, 0x31);
    set_keys(p, action_c_left, 0x42, 0x32);
    set_keys(p, action_c_right, 0x4E, 0x33);
    set_keys(p, action_dpad_up, 0x26);
    set_keys(p, action_dpad_down, 0x28);
    set_keys(p, action_dpad_left, 0x25, 0x41);
    set_keys(p, action_dpad_right, 0x27, 0x44);
    set_keys(p, action_stick_left, 0x25, 0x41);
    set_keys(p, action_stick_right, 0x27, 0x44);
    set_keys(p, action_stick_up, 0x26);
    set_keys(p, action_stick_down, 0x28);
    return p;
}

// Thresholds at which an analog input bound to a button action counts as
// pressed (strictly above).
constexpr float stick_button_threshold = 12000.0f / 32768.0f;
// Sticks need more than 12000/32768, about 0.366; triggers need more than 30/255, about 0.118.
constexpr float trigger_button_threshold = 30.0f / 255.0f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Different divisors map -32768 to exactly -1.0 and 32767 to exactly 1.0.
float normalise_stick(std::int16_t value) {
    return value < 0 ? static_cast<float>(value) / 32768.0f : static_cast<float>(value) / 32767.0f;
}

// Rescales so the deadzone maps to 0 and full deflection stays 1: with d 0.24, v 0.62 gives 0.38 /
// 0.76 = 0.5. A deadzone of 1 or more would divide by zero, so only full deflection counts then.
float apply_deadzone(float v, float d) {
    if (d >= 1.0f) {
        return v >= 1.0f ? 1.0f : 0.0f;
    }
    return clamp01((v - d) / (1.0f - d));
}

// Returns 0 to 1 for one binding. stick_action picks an analog, deadzone-scaled value; otherwise
// the result is 0 or 1 from a threshold.
float contribution(const Binding& b, const RawPad& pad, const KeyboardState& keys, bool stick_action, float d) {
    switch (b.kind) {
    case kind_key:
        // Codes outside 1 to 255 read as released, so out-of-range codes never index the key
        // state.
        return (b.code >= 1 && b.code <= 255 && keys[static_cast<std::size_t>(b.code)]) ? 1.0f : 0.0f;
    case kind_raw_button:
        // The shift is only done for bits below both the device's button count and 64.
        if (b.code < 0 || b.code >= pad.button_count || b.code >= 64) {
            return 0.0f;
        }
        return ((pad.raw_buttons >> b.code) & 1u) ? 1.0f : 0.0f;
    case kind_raw_hat: {
        if (b.code <= 0) {
            return 0.0f;
        }
        // The code packs the hat index above bit 4 and a direction mask in the low four bits: code
        // 0x12 is hat 1, direction 2.
        const std::int32_t h = b.code >> 4;
        if (h >= pad.hat_count || h >= static_cast<std::int32_t>(pad.hats.size())) {
            return 0.0f;
        }
        return (pad.hats[static_cast<std::size_t>(h)] & b.code & 0xF) ? 1.0f : 0.0f;
    }
    case kind_raw_axis: {
        if (b.code == 0) {
            return 0.0f;
        }
        // The magnitude is a 1-based axis number and the sign is the direction, hence index - 1
        // below.
        const std::int32_t index = std::abs(b.code);
        if (index > pad.axis_count || index > static_cast<std::int32_t>(pad.axes.size())) {
            return 0.0f;
        }
        // extent is the signed travel from the stored centre to the end in the chosen direction.
        // With centre 0 and a negative code it is -32768, so a reading of -16384 gives 0.5. Axes
        // with under 1000 of travel are ignored, so a centre near an end cannot give a huge gain.
        const std::int32_t extent = b.code > 0 ? 32767 - b.centre : -32768 - b.centre;
        if (std::abs(extent) < 1000) {
            return 0.0f;
        }
        const float v = clamp01(static_cast<float>(pad.axes[static_cast<std::size_t>(index - 1)] - b.centre) /
                                static_cast<float>(extent));
        if (!stick_action) {
            // A raw axis bound to a button action counts only past half of its travel.
            return v > 0.5f ? 1.0f : 0.0f;
        }
        return apply_deadzone(v, d);
    }
    case kind_pad_button:
        // Standard-kind bindings read nothing while the pad is in raw mode.
        if (pad.raw) {
            return 0.0f;
        }
        // The code is a pad_button mask; validation keeps it to a single bit.
        return (b.code & pad.buttons) ? 1.0f : 0.0f;
    case kind_pad_axis: {
        if (pad.raw || b.code == 0 || b.code < -6 || b.code > 6) {
            return 0.0f;
        }
        const std::int32_t index = std::abs(b.code);
        float v = 0.0f;
        switch (index) {
        case 1: v = normalise_stick(pad.left_x); break;
        case 2: v = normalise_stick(pad.left_y); break;
        case 3: v = normalise_stick(pad.right_x); break;
        case 4: v = normalise_stick(pad.right_y); break;
        case 5: v = static_cast<float>(pad.left_trigger) / 255.0f; break;
        // Only 6 reaches this default, because of the range check above.
        default: v = static_cast<float>(pad.right_trigger) / 255.0f; break;
        }
        if (b.code < 0) {
            v = -v;
        }
        // Clipping at zero makes each binding count one direction only; a negative trigger code
        // therefore always yields 0.
        v = std::max(v, 0.0f);
        const bool trigger = index >= 5;
        if (!stick_action) {
            return v > (trigger ? trigger_button_threshold : stick_button_threshold) ? 1.0f : 0.0f;
        }
        // Triggers skip the deadzone and pass through clamped.
        return trigger ? clamp01(v) : apply_deadzone(v, d);
    }
    default:
        return 0.0f;
    }
}

// True when the code is positive, has exactly one bit set and that bit lies within
// pad_button::all.
bool single_pad_bit(std::int32_t code) {
    return code > 0 && (code & ~static_cast<std::int32_t>(pad_button::all)) == 0 &&
           std::has_single_bit(static_cast<std::uint32_t>(code));
}

bool valid_device_binding(const Binding& b) {
    switch (b.kind) {
    case kind_none: return b.code == 0 && b.centre == 0;
    case kind_pad_button: return single_pad_bit(b.code) && b.centre == 0;
    case kind_pad_axis: return b.code >= -6 && b.code <= 6 && b.code != 0 && b.centre == 0;
    case kind_raw_button: return b.code >= 0 && b.code <= 63 && b.centre == 0;
    // Raw axes are the only kind allowed a nonzero centre, which must fit a signed 16-bit reading.
    case kind_raw_axis: return b.code >= -16 && b.code <= 16 && b.code != 0 && b.centre >= -32768 && b.centre <= 32767;
    case kind_raw_hat: {
        const std::int32_t dir = b.code & 0xF;
        // Codes 1 to 63 keep the hat index between 0 and 3, and the low nibble must be exactly one
        // direction bit.
        return b.code >= 1 && b.code <= 63 && (dir == 1 || dir == 2 || dir == 4 || dir == 8) && b.centre == 0;
    }
    default: return false;
    }
}

bool valid_key_binding(const Binding& b) {
    switch (b.kind) {
    case kind_none: return b.code == 0 && b.centre == 0;
    case kind_key:
        // Besides keeping the code within 1 to 255, this rejects a handful of reserved codes.
        return b.code >= 1 && b.code <= 255 && b.code != 27 && !(b.code >= 112 && b.code <= 123) && b.centre == 0;
    default: return false;
    }
}

} // namespace

ControlsConfig default_controls() {
    ControlsConfig config;
    for (int i = 0; i < player_count; ++i) {
        config[static_cast<std::size_t>(i)] = default_player(i);
    }
    return config;
}

PadStates map_controls(const ControlsConfig& config, const RawPads& pads, const KeyboardState& keys) {
    // A default pad passed with key bindings, which read only the keyboard state.
    static const RawPad no_device{};
    PadStates out{};
    for (std::size_t i = 0; i < config.size(); ++i) {
        const PlayerConfig& p = config[i];
        const RawPad* device = nullptr;
        // A slot of -1, a slot outside the ports or a disconnected device leaves device null.
        if (p.slot >= 0 && p.slot < port_count && pads[static_cast<std::size_t>(p.slot)].connected) {
            device = &pads[static_cast<std::size_t>(p.slot)];
        }
        PadState& s = out[i];
        // A player with neither device nor keyboard is marked absent, and all its values stay
        // zero.
        s.present = (device || p.keyboard) ? 1 : 0;
        // Percent to fraction: 24 becomes 0.24.
        const float d = static_cast<float>(p.deadzone) / 100.0f;

        std::array<float, action_count> value{};
        for (int a = 0; a < action_count; ++a) {
            // Actions from action_stick_left on are analog; all earlier ones are read as buttons.
            const bool stick_action = a >= action_stick_left;
            float v = 0.0f;
            if (device) {
                for (const Binding& b : p.gamepad[static_cast<std::size_t>(a)]) {
                    // Bindings are combined by maximum, not summed: the strongest input wins and
                    // the result never exceeds 1.
                    v = std::max(v, contribution(b, *device, keys, stick_action, d));
                }
            }
            if (p.keyboard) {
                for (const Binding& b : p.keys[static_cast<std::size_t>(a)]) {
                    // Only key kinds are read here, so a stray kind in the key table contributes
                    // nothing.
                    if (b.kind == kind_key) {
                        v = std::max(v, contribution(b, no_device, keys, stick_action, d));
                    }
                }
            }
            value[static_cast<std::size_t>(a)] = v;
        }
        for (std::size_t a = 0; a < action_n64_buttons.size(); ++a) {
            // Any positive value sets the bit; for button actions contribution has already applied
            // the threshold.
            if (value[a] > 0.0f) {
                s.buttons = static_cast<std::uint16_t>(s.buttons | action_n64_buttons[a]);
            }
        }
        // Opposite directions cancel: right 0.8 and left 0.3 give 0.5, so each axis stays within
        // -1 to 1.
        s.stick_x = value[action_stick_right] - value[action_stick_left];
        s.stick_y = value[action_stick_up] - value[action_stick_down];
        // Inversion is applied after the opposite directions are combined.
        if (p.invert_x) {
            s.stick_x = -s.stick_x;
        }
        if (p.invert_y) {
            s.stick_y = -s.stick_y;
        }
    }
    return out;
}

// Stops at the first problem and puts its message in error; the config itself is not changed.
bool valid_controls(const ControlsConfig& config, std::string& error) {
    bool slot_used[port_count] = {};
    bool keyboard_owned = false;
    for (const PlayerConfig& p : config) {
        // The slot must be -1 (no device) or 0 to 3, and no two players may take the same slot.
        if (p.slot < -1 || p.slot > 3 || (p.slot >= 0 && slot_used[p.slot])) {
            error = "Un mando no puede ocupar dos jugadores.";
            return false;
        }
        if (p.slot >= 0) {
            slot_used[p.slot] = true;
        }
        // At most one player may own the keyboard.
        if (p.keyboard && keyboard_owned) {
            error = "El teclado ya pertenece a otro jugador.";
            return false;
        }
        keyboard_owned = keyboard_owned || p.keyboard;
        // The name length is counted in bytes of the std::string, so 1 to 96 bytes.
        if (p.deadzone < 0 || p.deadzone > 50 || p.name.empty() || p.name.size() > 96) {
            error = "Perfil o zona muerta invalida (0-50%).";
            return false;
        }
        // Every slot is checked, including empty ones, which must be kind none with zero code and
        // centre.
        for (const auto& action : p.gamepad) {
            for (const Binding& b : action) {
                if (!valid_device_binding(b)) {
                    error = "Asignacion de control invalida.";
                    return false;
                }
            }
        }
        for (const auto& action : p.keys) {
            for (const Binding& b : action) {
                if (!valid_key_binding(b)) {
                    error = "Asignacion de control invalida.";
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace krvl::input
