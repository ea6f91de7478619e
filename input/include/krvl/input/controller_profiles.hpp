// Value types of the players' controls and the pure functions on them:
// bindings, player profiles, device port states, mapped N64 controllers,
// the built-in profiles, the mapping to four N64 pads, validation, and the
// controls.json file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace krvl::input {

// One binding of a game action to a device input. All three fields 0 is an
// empty slot.
struct Binding {
    std::int32_t kind = 0;   // 0 none, 1 pad button, 2 pad axis, 3 key,
                             // 4 raw button, 5 raw axis, 6 raw hat
    std::int32_t code = 0;
    std::int32_t centre = 0; // rest value of a raw axis (kind 5 only)

    bool operator==(const Binding&) const = default;
};

enum BindingKind : std::int32_t {
    kind_none = 0,
    kind_pad_button = 1,
    kind_pad_axis = 2,
    kind_key = 3,
    kind_raw_button = 4,
    kind_raw_axis = 5,
    kind_raw_hat = 6,
};

inline constexpr int action_count = 18;
inline constexpr int bindings_per_action = 3;
inline constexpr int player_count = 4;
inline constexpr int port_count = 4;

// Actions 0..13 set an N64 button, 14..17 drive the stick.
enum Action : int {
    action_a = 0,
    action_b,
    action_z,
    action_l,
    action_r,
    action_start,
    action_c_up,
    action_c_down,
    action_c_left,
    action_c_right,
    action_dpad_up,
    action_dpad_down,
    action_dpad_left,
    action_dpad_right,
    action_stick_left,
    action_stick_right,
    action_stick_up,
    action_stick_down,
};

using BindingTable = std::array<std::array<Binding, bindings_per_action>, action_count>;

// Button bits of the XInput layout (bindings of kind 1, RawPad::buttons).
namespace pad_button {
inline constexpr std::uint16_t dpad_up = 0x0001;
inline constexpr std::uint16_t dpad_down = 0x0002;
inline constexpr std::uint16_t dpad_left = 0x0004;
inline constexpr std::uint16_t dpad_right = 0x0008;
inline constexpr std::uint16_t start = 0x0010;
inline constexpr std::uint16_t back = 0x0020;
inline constexpr std::uint16_t left_stick = 0x0040;
inline constexpr std::uint16_t right_stick = 0x0080;
inline constexpr std::uint16_t left_shoulder = 0x0100;
inline constexpr std::uint16_t right_shoulder = 0x0200;
inline constexpr std::uint16_t south = 0x1000;
inline constexpr std::uint16_t east = 0x2000;
inline constexpr std::uint16_t west = 0x4000;
inline constexpr std::uint16_t north = 0x8000;
inline constexpr std::uint16_t all = 0xF3FF;
} // namespace pad_button

// One player's profile.
struct PlayerConfig {
    std::int32_t slot = -1; // device port 0..3, -1 none
    bool keyboard = false;  // this player owns the keyboard
    std::string name;       // UTF-8
    BindingTable gamepad{}; // kinds 0, 1, 2, 4, 5, 6
    BindingTable keys{};    // kinds 0 and 3
    std::int32_t deadzone = 24; // percent, 0..50
    bool invert_x = false;
    bool invert_y = false;

    bool operator==(const PlayerConfig&) const = default;
};

using ControlsConfig = std::array<PlayerConfig, player_count>;

// The state of one device port as read by one poll; all zero when no device
// is on the port.
struct RawPad {
    bool connected = false;
    std::uint16_t buttons = 0; // XInput-layout bits (mapped gamepads only)
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t left_x = 0;
    std::int16_t left_y = 0; // up positive
    std::int16_t right_x = 0;
    std::int16_t right_y = 0;
    bool raw = false; // no gamepad mapping: read as a raw joystick only
    std::int32_t axis_count = 0;   // 0..16
    std::int32_t button_count = 0; // 0..64
    std::int32_t hat_count = 0;    // 0..4
    std::array<std::int16_t, 16> axes{};
    std::uint64_t raw_buttons = 0;
    std::array<std::uint8_t, 4> hats{}; // 1 up, 2 right, 4 down, 8 left
};

using RawPads = std::array<RawPad, port_count>;
// Indexed by Windows virtual-key code; true while the key is down.
using KeyboardState = std::array<bool, 256>;

// One mapped N64 controller.
struct PadState {
    std::uint8_t present = 0;
    std::uint16_t buttons = 0; // N64 button mask
    float stick_x = 0.0f;      // -1..1, right positive
    float stick_y = 0.0f;      // -1..1, up positive
};

using PadStates = std::array<PadState, player_count>;

// Labels of the 18 actions as the mapper shows them, and the N64 button that
// each of actions 0..13 sets.
extern const std::array<const wchar_t*, action_count> action_names;
extern const std::array<std::uint16_t, 14> action_n64_buttons;

// The four built-in profiles.
ControlsConfig default_controls();

// Maps four profiles, four device ports and the keyboard to four N64 pads.
// Allocates nothing.
PadStates map_controls(const ControlsConfig& config, const RawPads& pads, const KeyboardState& keys);

// True when all four profiles are acceptable; otherwise `error` holds the
// reason (left untouched on success).
bool valid_controls(const ControlsConfig& config, std::string& error);

// controls.json is never larger than this.
inline constexpr std::uintmax_t controls_file_limit = 262144;

// Reads controls.json; `config` changes only when the whole file is valid.
bool load_controls(const std::filesystem::path& path, ControlsConfig& config, std::string& error);

// The checks of load_controls on text already in memory (no size limit).
bool parse_controls(std::string_view text, ControlsConfig& config, std::string& error);

// Validates and writes the profiles through a temporary file, keeping the
// previous good file as the ".bak" copy.
bool save_controls(const std::filesystem::path& path, const ControlsConfig& config, std::string& error);

} // namespace krvl::input
