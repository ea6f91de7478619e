// The mapper's 30 ms tick: live status texts and the binding capture.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/mapper_model.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <cstdlib>

namespace krvl::controls {

namespace {

using input::Binding;
using input::RawPad;

// A trigger counts as pressed above this (0..255).
constexpr int trigger_rest_limit = 30;
// A trigger pressed beyond this is captured as an axis.
constexpr int trigger_capture_limit = 120;
// A mapped stick is deflected beyond this magnitude.
constexpr int stick_deflection = 18000;
// A raw axis is captured once it moved this far from its rest centre.
constexpr int raw_axis_deflection = 12000;

// Virtual-key range scanned by the keyboard checks; codes below 8 are never read.
constexpr int key_first = 8;
constexpr int key_last = 254;
constexpr int vk_shift = 0x10, vk_control = 0x11, vk_menu = 0x12, vk_escape = 0x1B;
constexpr int vk_capital = 0x14, vk_numlock = 0x90, vk_scroll = 0x91;
constexpr int vk_f1 = 0x70, vk_f12 = 0x7B;

// Names for the 16 bits of RawPad::buttons, indexed by bit number, as printed by status_text.
constexpr const wchar_t* button_bit_names[16] = {
    L"Cruceta arriba", L"Cruceta abajo", L"Cruceta izquierda", L"Cruceta derecha", L"Start", L"Back",
    L"Click stick izq.", L"Click stick der.", L"LB", L"RB", L"?", L"?", L"A", L"B", L"X", L"Y"};

// Widened to int before abs, so -32768 gives 32768 instead of overflowing int16_t.
int magnitude(std::int16_t v) { return std::abs(static_cast<int>(v)); }

// Arming test for keyboard capture: no key in range may be down, except the three lock keys, whose
// state never blocks arming.
bool keyboard_at_rest(const input::KeyboardState& keys) {
    for (int v = key_first; v <= key_last; ++v) {
        if (v != vk_capital && v != vk_numlock && v != vk_scroll && keys[static_cast<std::size_t>(v)]) {
            return false;
        }
    }
    return true;
}

// The lowest pressed key code wins. Shift, Control, Alt, Escape and F1 to F12 are skipped and can
// never be captured.
std::optional<Binding> key_capture(const input::KeyboardState& keys) {
    for (int v = key_first; v <= key_last; ++v) {
        const bool reserved = v == vk_shift || v == vk_control || v == vk_menu || v == vk_escape ||
                              (v >= vk_f1 && v <= vk_f12);
        if (!reserved && keys[static_cast<std::size_t>(v)]) {
            return Binding{input::kind_key, v, 0};
        }
    }
    return std::nullopt;
}

// Buttons must be up, triggers at most 30 and each stick axis at most 18000 in magnitude, so
// slight drift or light trigger pressure does not stop the capture from arming.
bool gamepad_at_rest(const RawPad& pad) {
    if (pad.buttons != 0 || pad.left_trigger > trigger_rest_limit || pad.right_trigger > trigger_rest_limit) {
        return false;
    }
    for (std::int16_t v : {pad.left_x, pad.left_y, pad.right_x, pad.right_y}) {
        if (magnitude(v) > stick_deflection) {
            return false;
        }
    }
    return true;
}

// Checks in priority order: buttons (lowest bit first; bits 10 and 11, named "?" in
// button_bit_names, are skipped), then the most deflected stick axis, then the left and right
// triggers. An axis is coded 1 to 4 for left_x, left_y, right_x, right_y and negated when the
// value is negative: right_x at -20000 gives -3. Triggers past 120 give 5 and 6.
std::optional<Binding> gamepad_capture(const RawPad& pad) {
    for (int bit = 0; bit < 16; ++bit) {
        if (bit != 10 && bit != 11 && (pad.buttons & (1u << bit)) != 0) {
            return Binding{input::kind_pad_button, 1 << bit, 0};
        }
    }
    const std::int16_t sticks[4] = {pad.left_x, pad.left_y, pad.right_x, pad.right_y};
    int best = 0;
    for (int i = 1; i < 4; ++i) {
        if (magnitude(sticks[i]) > magnitude(sticks[best])) {
            best = i;
        }
    }
    if (magnitude(sticks[best]) > stick_deflection) {
        return Binding{input::kind_pad_axis, sticks[best] > 0 ? best + 1 : -(best + 1), 0};
    }
    if (pad.left_trigger > trigger_capture_limit) {
        return Binding{input::kind_pad_axis, 5, 0};
    }
    if (pad.right_trigger > trigger_capture_limit) {
        return Binding{input::kind_pad_axis, 6, 0};
    }
    return std::nullopt;
}

bool raw_at_rest(const RawPad& pad) {
    if (pad.raw_buttons != 0) {
        return false;
    }
    for (std::uint8_t h : pad.hats) {
        if (h != 0) {
            return false;
        }
    }
    return true;
}

// Raw buttons are clamped to the 64 bits of raw_buttons and hats to 4. The first pressed button
// index wins, then the first hat direction bit. A hat binding is packed as hat*16+bit: hat 1 with
// bit 4 set gives 20.
std::optional<Binding> raw_button_or_hat_capture(const RawPad& pad) {
    const int buttons = std::clamp(pad.button_count, 0, 64);
    for (int i = 0; i < buttons; ++i) {
        if ((pad.raw_buttons >> i) & 1u) {
            return Binding{input::kind_raw_button, i, 0};
        }
    }
    const int hats = std::clamp(pad.hat_count, 0, 4);
    for (int h = 0; h < hats; ++h) {
        for (int bit : {1, 2, 4, 8}) {
            if (pad.hats[static_cast<std::size_t>(h)] & bit) {
                return Binding{input::kind_raw_hat, h * 16 + bit, 0};
            }
        }
    }
    return std::nullopt;
}

std::wstring ascii(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

} // namespace

// Port combo item text. Only the first 120 bytes of the device name are shown, and a pad with raw
// set gets a "(configurar)" suffix.
std::wstring port_item_text(int port, const RawPad& pad, const std::string& device_name) {
    constexpr std::size_t shown_name_bytes = 120;
    std::wstring text = L"Mando " + std::to_wstring(port) + L": ";
    text += pad.connected ? widen(std::string_view(device_name).substr(0, shown_name_bytes)) : L"desconectado";
    if (pad.raw) {
        text += L" (configurar)";
    }
    return text;
}

// Three lines: connection per port; the pressed buttons of the shown pad (named bits, then raw
// buttons numbered from 1) with trigger percentages; and the profile's mapped stick direction.
// Triggers scale 0..255 to percent with integer division, so 128 shows 50%.
std::wstring status_text(const input::RawPads& raw, const RawPad& pad, float stick_x, float stick_y) {
    std::wstring text = L"Detectados: ";
    for (int p = 0; p < input::port_count; ++p) {
        text += L"Mando " + std::to_wstring(p + 1) +
                (raw[static_cast<std::size_t>(p)].connected ? L" conectado   " : L" ausente   ");
    }
    text += L"\nMando: ";
    bool named = false;
    for (int bit = 0; bit < 16; ++bit) {
        if (pad.buttons & (1u << bit)) {
            text += std::wstring(button_bit_names[bit]) + L" ";
            named = true;
        }
    }
    if (pad.raw) {
        const int buttons = std::clamp(pad.button_count, 0, 64);
        for (int i = 0; i < buttons; ++i) {
            if ((pad.raw_buttons >> i) & 1u) {
                text += L"Boton " + std::to_wstring(i + 1) + L" ";
                named = true;
            }
        }
        text += L"[Joystick sin mapping: asigna las acciones manualmente] ";
    }
    if (!named) {
        text += L"sin botones pulsados";
    }
    text += L" | LT " + std::to_wstring(pad.left_trigger * 100 / 255) + L"%  RT " +
            std::to_wstring(pad.right_trigger * 100 / 255) + L"%";
    char direction[96];
    std::snprintf(direction, sizeof direction, "\nDireccion del perfil: X %.2f  Y %.2f", static_cast<double>(stick_x),
                  static_cast<double>(stick_y));
    text += ascii(direction);
    return text;
}

// Column and action are clamped into range, so a listbox with no selection (-1) captures action 0.
// The capture starts unarmed, and capture_step arms it once the inputs rest.
void MapperModel::start_capture(int column, int action, Clock::time_point now) {
    capture_ = std::clamp(column, 0, input::bindings_per_action - 1);
    capture_action_ = std::clamp(action, 0, input::action_count - 1);
    capture_armed_ = false;
    capture_deadline_ = now + capture_limit;
}

// capture_ of -1 marks no capture; start_capture never produces it because it clamps to 0 or more.
void MapperModel::stop_capture() {
    capture_armed_ = false;
    capture_ = -1;
}

// Outside a capture, the live deadzone (when it parsed and is at most 50) and the invert boxes go
// into the shown profile, so the previewed direction follows the fields before saving. The preview
// maps the whole working copy but reads only the current player's result. pad stays all-zero when
// the shown player has no connected port.
TickResult MapperModel::tick(const TickInput& in) {
    if (!capturing()) {
        if (in.deadzone && *in.deadzone <= 50) {
            shown().deadzone = static_cast<std::int32_t>(*in.deadzone);
        }
        shown().invert_x = in.invert_x;
        shown().invert_y = in.invert_y;
    }
    const int slot = shown().slot;
    RawPad pad{};
    if (slot >= 0 && slot < input::port_count && in.raw[static_cast<std::size_t>(slot)].connected) {
        pad = in.raw[static_cast<std::size_t>(slot)];
    }
    const input::PadState mapped = input::map_controls(draft_, in.raw, in.keys)[static_cast<std::size_t>(player_)];

    TickResult result;
    result.status = status_text(in.raw, pad, mapped.stick_x, mapped.stick_y);
    for (int k = 0; k < input::port_count; ++k) {
        result.port_items[static_cast<std::size_t>(k)] =
            port_item_text(k + 1, in.raw[static_cast<std::size_t>(k)], in.names[static_cast<std::size_t>(k)]);
    }
    // A non-null capture_end both ends the capture here and is the message the window shows.
    if (capturing()) {
        result.capture_end = capture_step(in, pad);
        if (result.capture_end) {
            stop_capture();
        }
    }
    return result;
}

// Works in two phases. Until armed, each tick re-tests rest and re-snapshots capture_origin_, so
// the origin is the state from the tick that armed, and that tick never captures. Once armed, the
// first detected input is stored in the shown table at the captured action and column. Returns
// null to keep going, or the message that ends the capture; the timeout is checked first.
const wchar_t* MapperModel::capture_step(const TickInput& in, const RawPad& pad) {
    if (capture_deadline_ < in.now) {
        return mapper_text::capture_timed_out;
    }
    std::optional<Binding> found;
    if (device_ != 0) {
        if (!capture_armed_) {
            capture_armed_ = keyboard_at_rest(in.keys);
            capture_origin_ = pad;
            return nullptr;
        }
        found = key_capture(in.keys);
    } else {
        const int slot = shown().slot;
        // A gamepad capture ends at once if the shown player has no connected port.
        if (slot < 0 || slot >= input::port_count || !in.raw[static_cast<std::size_t>(slot)].connected) {
            return mapper_text::capture_needs_pad;
        }
        if (!capture_armed_) {
            capture_armed_ = pad.raw ? raw_at_rest(pad) : gamepad_at_rest(pad);
            capture_origin_ = pad;
            return nullptr;
        }
        if (!pad.raw) {
            found = gamepad_capture(pad);
        } else {
            // Raw pads try buttons and hats before axes, so a press beats a moving axis in the
            // same tick.
            found = raw_button_or_hat_capture(pad);
            if (!found) {
                found = raw_axis_capture(pad);
            }
        }
    }
    if (!found) {
        return nullptr;
    }
    shown_set()[static_cast<std::size_t>(capture_action_)][static_cast<std::size_t>(capture_)] = *found;
    return mapper_text::captured;
}

// Raw axes are measured from where they stood when the capture armed (a
// trigger or pedal resting at one end of its range rests there), whichever
// way they then move.
std::optional<Binding> MapperModel::raw_axis_capture(const RawPad& pad) {
    // Picks the axis that moved most from its origin (the first one on ties), codes it as index+1
    // signed by direction, and stores the origin as the binding's third value. Example: axis 3
    // armed at -32768 and now at 0 has moved 32768, which is over 12000, giving {kind_raw_axis, 4,
    // -32768}.
    const int axes = std::clamp(pad.axis_count, 0, 16);
    int best = -1;
    int best_distance = 0;
    for (int i = 0; i < axes; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const int distance = pad.axes[index] - capture_origin_.axes[index];
        if (best < 0 || std::abs(distance) > std::abs(best_distance)) {
            best = i;
            best_distance = distance;
        }
    }
    if (best < 0 || std::abs(best_distance) <= raw_axis_deflection) {
        return std::nullopt;
    }
    return Binding{input::kind_raw_axis, best_distance > 0 ? best + 1 : -(best + 1),
                   capture_origin_.axes[static_cast<std::size_t>(best)]};
}

} // namespace krvl::controls
