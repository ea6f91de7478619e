// Bindings model: contributions of each binding kind, player options and
// validation.
#include "krvl/input/controller_profiles.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace krvl::input;

namespace {

// Key and pad bits below are the values the tests expect from map_controls. 0x8000 is the bit that
// action_a sets, as EveryActionSetsItsButton checks.
constexpr std::uint16_t n64_a = 0x8000;

// One player on port 0 with a single binding; every other player idle.
struct Rig {
    ControlsConfig config{};
    RawPads pads{};
    KeyboardState keys{};

    // Gives every player a one-byte name. Player 0 gets port 0 with dead zone 0 and a connected
    // pad, so a case only has to add one binding and the raw input that should trigger it.
    Rig() {
        for (int i = 0; i < player_count; ++i) {
            config[static_cast<std::size_t>(i)].name.push_back('P');
        }
        config[0].slot = 0;
        config[0].deadzone = 0;
        pads[0].connected = true;
    }
    // Each call maps the whole config afresh, so a test can change pads or keys between calls and
    // read player 0 again.
    PadState run() const { return map_controls(config, pads, keys)[0]; }
};

// One row runs a binding twice: once on the stick-right action to read its analog value, and once
// on action_a to read whether it counts as a button press. The setup lambda puts the raw input in
// place.
struct ContributionCase {
    const char* what;
    Binding binding;
    std::function<void(RawPad&, KeyboardState&)> setup;
    int deadzone;
    float as_stick;   // value for "Direccion derecha" (stick_x)
    bool as_button;   // whether "Acelerar" (N64 A) is on
};

class Contribution : public ::testing::TestWithParam<ContributionCase> {};

// Two separate rigs are used so that the stick run and the button run each start from untouched
// pads and keys.
TEST_P(Contribution, StickAndButtonAction) {
    const ContributionCase& c = GetParam();
    Rig stick;
    stick.config[0].deadzone = c.deadzone;
    // Key bindings only count when the player owns the keyboard, so key cases set keyboard and
    // fill the keys table. Every other kind goes in the gamepad table.
    const bool key = c.binding.kind == kind_key;
    if (key) {
        stick.config[0].keyboard = true;
        // The binding goes in the second key entry and the third gamepad entry, not the first,
        // which shows that any entry of an action counts.
        stick.config[0].keys[action_stick_right][1] = c.binding;
    } else {
        stick.config[0].gamepad[action_stick_right][2] = c.binding;
    }
    c.setup(stick.pads[0], stick.keys);
    EXPECT_FLOAT_EQ(stick.run().stick_x, c.as_stick) << c.what;

    Rig button;
    button.config[0].deadzone = c.deadzone;
    if (key) {
        button.config[0].keyboard = true;
        button.config[0].keys[action_a][0] = c.binding;
    } else {
        button.config[0].gamepad[action_a][0] = c.binding;
    }
    c.setup(button.pads[0], button.keys);
    EXPECT_EQ((button.run().buttons & n64_a) != 0, c.as_button) << c.what;
}

void none(RawPad&, KeyboardState&) {}

// Bindings are written as {kind, code, centre}, and the case names give the kinds: 0 empty, 1 pad
// button, 2 pad axis, 3 key, 4 raw button, 5 raw axis, 6 hat. A kind of 7 and key codes 0 or 256
// contribute nothing. Raw button codes are zero-based bit numbers below both button_count and 64.
// Hat codes carry the hat number in the high nibble and a direction mask in the low nibble. The
// mask is tested against the hat value, so 0x11 matches a hat reading of 3. Hat numbers of 4 or
// more, or at or past hat_count, give nothing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Contribution,
    ::testing::Values(
        ContributionCase{"empty", {}, none, 0, 0.0f, false},
        ContributionCase{"unknown kind", {7, 1, 0}, [](RawPad& p, KeyboardState&) { p.buttons = 1; }, 0, 0.0f, false},
        ContributionCase{"key down", {3, 0x58, 0}, [](RawPad&, KeyboardState& k) { k[0x58] = true; }, 24, 1.0f, true},
        ContributionCase{"key up", {3, 0x58, 0}, [](RawPad&, KeyboardState& k) { k[0x59] = true; }, 0, 0.0f, false},
        ContributionCase{"key code 0", {3, 0, 0}, [](RawPad&, KeyboardState& k) { k[0] = true; }, 0, 0.0f, false},
        ContributionCase{"key code 256", {3, 256, 0}, [](RawPad&, KeyboardState& k) { k.fill(true); }, 0, 0.0f, false},
        ContributionCase{"raw button", {4, 5, 0},
                         [](RawPad& p, KeyboardState&) { p.button_count = 6; p.raw_buttons = 1u << 5; }, 0, 1.0f, true},
        ContributionCase{"raw button past count", {4, 5, 0},
                         [](RawPad& p, KeyboardState&) { p.button_count = 5; p.raw_buttons = ~0ull; }, 0, 0.0f, false},
        ContributionCase{"raw button 63", {4, 63, 0},
                         [](RawPad& p, KeyboardState&) { p.button_count = 64; p.raw_buttons = 1ull << 63; }, 0, 1.0f, true},
        ContributionCase{"raw button 64", {4, 64, 0},
                         [](RawPad& p, KeyboardState&) { p.button_count = 64; p.raw_buttons = ~0ull; }, 0, 0.0f, false},
        ContributionCase{"hat 1 right", {6, 0x12, 0},
                         [](RawPad& p, KeyboardState&) { p.hat_count = 2; p.hats[1] = 2; }, 0, 1.0f, true},
        ContributionCase{"hat 1 up-right, up bound", {6, 0x11, 0},
                         [](RawPad& p, KeyboardState&) { p.hat_count = 2; p.hats[1] = 3; }, 0, 1.0f, true},
        ContributionCase{"hat past count", {6, 0x12, 0},
                         [](RawPad& p, KeyboardState&) { p.hat_count = 1; p.hats[1] = 2; }, 0, 0.0f, false},
        ContributionCase{"hat wrong direction", {6, 0x14, 0},
                         [](RawPad& p, KeyboardState&) { p.hat_count = 2; p.hats[1] = 2; }, 0, 0.0f, false},
        ContributionCase{"hat code beyond four hats", {6, 0x71, 0},
                         [](RawPad& p, KeyboardState&) { p.hat_count = 4; p.hats.fill(0xF); }, 0, 0.0f, false},
        ContributionCase{"raw axis full", {5, 3, -32768},
                         [](RawPad& p, KeyboardState&) { p.axis_count = 3; p.axes[2] = 32767; }, 0, 1.0f, true},
        ContributionCase{"raw axis from low rest, middle", {5, 3, -32768},
                         [](RawPad& p, KeyboardState&) { p.axis_count = 3; p.axes[2] = 0; }, 0, 32768.0f / 65535.0f, true},
        ContributionCase{"raw axis just below half", {5, 3, -32768},
                         [](RawPad& p, KeyboardState&) { p.axis_count = 3; p.axes[2] = -1; }, 0, 32767.0f / 65535.0f, false},
        ContributionCase{"raw axis negative", {5, -1, 0},
                         [](RawPad& p, KeyboardState&) { p.axis_count = 1; p.axes[0] = -32768; }, 0, 1.0f, true},
        ContributionCase{"raw axis centre near its end", {5, 1, 31768},
                         [](RawPad& p, KeyboardState&) { p.axis_count = 1; p.axes[0] = 32767; }, 0, 0.0f, false},
        ContributionCase{"raw axis centre 1000 from end", {5, 1, 31767},
                         [](RawPad& p, KeyboardState&) { p.axis_count = 1; p.axes[0] = 32767; }, 0, 1.0f, true},
        ContributionCase{"raw axis past count", {5, 2, 0},
                         [](RawPad& p, KeyboardState&) { p.axis_count = 1; p.axes[1] = 32767; }, 0, 0.0f, false},
        ContributionCase{"raw axis dead zone", {5, 1, 0},
                         [](RawPad& p, KeyboardState&) { p.axis_count = 1; p.axes[0] = 16383; }, 50, 0.0f, false},
        ContributionCase{"pad button", {1, 0x1000, 0}, [](RawPad& p, KeyboardState&) { p.buttons = 0x1000; }, 0, 1.0f, true},
        ContributionCase{"pad button on raw joystick", {1, 0x1000, 0},
                         [](RawPad& p, KeyboardState&) { p.buttons = 0x1000; p.raw = true; }, 0, 0.0f, false},
        ContributionCase{"pad axis on raw joystick", {2, 1, 0},
                         [](RawPad& p, KeyboardState&) { p.left_x = 32767; p.raw = true; }, 0, 0.0f, false},
        ContributionCase{"raw button on mapped gamepad", {4, 0, 0},
                         [](RawPad& p, KeyboardState&) { p.button_count = 1; p.raw_buttons = 1; }, 0, 1.0f, true},
        ContributionCase{"left stick full left", {2, -1, 0}, [](RawPad& p, KeyboardState&) { p.left_x = -32768; }, 0, 1.0f, true},
        ContributionCase{"left stick full right", {2, 1, 0}, [](RawPad& p, KeyboardState&) { p.left_x = 32767; }, 24, 1.0f, true},
        ContributionCase{"stick wrong direction", {2, 1, 0}, [](RawPad& p, KeyboardState&) { p.left_x = -32768; }, 0, 0.0f, false},
        ContributionCase{"stick inside dead zone", {2, 1, 0}, [](RawPad& p, KeyboardState&) { p.left_x = 7864; }, 24, 0.0f, false},
        ContributionCase{"stick +12000 is above the threshold", {2, 1, 0},
                         [](RawPad& p, KeyboardState&) { p.left_x = 12000; }, 0, 12000.0f / 32767.0f, true},
        ContributionCase{"stick -12000 is on the threshold", {2, -1, 0},
                         [](RawPad& p, KeyboardState&) { p.left_x = -12000; }, 0, 12000.0f / 32768.0f, false},
        ContributionCase{"stick -12001", {2, -1, 0},
                         [](RawPad& p, KeyboardState&) { p.left_x = -12001; }, 0, 12001.0f / 32768.0f, true},
        ContributionCase{"right stick down", {2, -4, 0}, [](RawPad& p, KeyboardState&) { p.right_y = -32768; }, 0, 1.0f, true},
        ContributionCase{"left trigger 30", {2, 5, 0}, [](RawPad& p, KeyboardState&) { p.left_trigger = 30; }, 0, 30.0f / 255.0f, false},
        ContributionCase{"left trigger 31", {2, 5, 0}, [](RawPad& p, KeyboardState&) { p.left_trigger = 31; }, 0, 31.0f / 255.0f, true},
        ContributionCase{"trigger ignores dead zone", {2, 6, 0},
                         [](RawPad& p, KeyboardState&) { p.right_trigger = 51; }, 50, 0.2f, true},
        ContributionCase{"negative trigger code", {2, -6, 0},
                         [](RawPad& p, KeyboardState&) { p.right_trigger = 255; }, 0, 0.0f, false},
        ContributionCase{"axis code 7", {2, 7, 0}, [](RawPad& p, KeyboardState&) { p.right_trigger = 255; }, 0, 0.0f, false}));

// With dead zone 24, stick values are rescaled as (v - 0.24) / (1 - 0.24). A reading of 0.62 gives
// 0.38 / 0.76 = 0.5, and a reading of exactly 0.24 gives 0.
TEST(MapControls, DeadZoneScalesTheRemainingTravel) {
    Rig rig;
    rig.config[0].deadzone = 24;
    rig.config[0].gamepad[action_stick_left][0] = {2, -1, 0};
    // 0.62 of the travel lies half-way between the dead zone and the end.
    rig.pads[0].left_x = static_cast<std::int16_t>(-0.62f * 32768.0f);
    EXPECT_NEAR(rig.run().stick_x, -0.5f, 1e-4f);
    rig.pads[0].left_x = static_cast<std::int16_t>(-0.24f * 32768.0f);
    EXPECT_EQ(rig.run().stick_x, 0.0f);
}

// A non-key binding placed in the keys table adds nothing even with the trigger fully pressed.
// valid_controls rejects that same config with the binding message.
TEST(MapControls, KeyBindingsOtherThanKeysNeverContribute) {
    Rig rig;
    rig.config[0].keyboard = true;
    rig.config[0].keys[action_a][0] = {2, 6, 0};
    rig.pads[0].right_trigger = 255;
    EXPECT_EQ(rig.run().buttons, 0);
    std::string error;
    EXPECT_FALSE(valid_controls(rig.config, error));
    EXPECT_EQ(error, "Asignacion de control invalida.");
}

// present is the expected presence flag of player index 1. buttons and the stick values are what
// that player should read.
struct PlayerCase {
    const char* what;
    std::int32_t slot;
    bool keyboard;
    bool port_connected;
    bool invert_x;
    bool invert_y;
    std::uint8_t present;
    std::uint16_t buttons;
    float stick_x;
    float stick_y;
};

class Players : public ::testing::TestWithParam<PlayerCase> {};

// Player 2 (index 1) holds the built-in bindings with the options of the
// case; port 1 has A and the left stick pushed right, and the keyboard holds
// X (A) and the up arrow.
TEST_P(Players, PresenceOwnershipAndInversion) {
    const PlayerCase& c = GetParam();
    // The defaults give player 0 the keyboard and port 0. Clearing both keeps player 0 from
    // reading the shared keyboard, so only player 1's options decide who sees the input.
    ControlsConfig config = default_controls();
    config[0].keyboard = false;
    config[0].slot = -1;
    config[1].slot = c.slot;
    config[1].keyboard = c.keyboard;
    config[1].invert_x = c.invert_x;
    config[1].invert_y = c.invert_y;
    RawPads pads{};
    pads[1].connected = c.port_connected;
    if (c.port_connected) {
        pads[1].buttons = pad_button::south;
        pads[1].left_x = 32767;
    }
    KeyboardState keys{};
    keys[0x58] = true;
    keys[0x26] = true;
    const PadStates out = map_controls(config, pads, keys);
    // The rows show that a player is present when its slot names a connected port or it owns the
    // keyboard. A slot naming a different or unplugged port gives nothing. The keyboard's up arrow
    // yields both bit 0x0800 and stick_y 1. Input from the pad and the keyboard is merged, and
    // inversion only flips the sign of its own axis.
    EXPECT_EQ(out[1].present, c.present) << c.what;
    EXPECT_EQ(out[1].buttons, c.buttons) << c.what;
    EXPECT_FLOAT_EQ(out[1].stick_x, c.stick_x) << c.what;
    EXPECT_FLOAT_EQ(out[1].stick_y, c.stick_y) << c.what;
    // Players 2 and 3 keep the default slots 2 and 3, but those ports are disconnected, so no
    // other player picks up input.
    for (std::size_t other : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
        EXPECT_EQ(out[other].buttons, 0) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, Players,
    ::testing::Values(
        PlayerCase{"no port, no keyboard", -1, false, true, false, false, 0, 0, 0.0f, 0.0f},
        PlayerCase{"no port, keyboard", -1, true, true, false, false, 1, 0x8000 | 0x0800, 0.0f, 1.0f},
        PlayerCase{"port without device, keyboard", 1, true, false, false, false, 1, 0x8000 | 0x0800, 0.0f, 1.0f},
        PlayerCase{"port without device", 1, false, false, false, false, 0, 0, 0.0f, 0.0f},
        PlayerCase{"device", 1, false, true, false, false, 1, 0x8000, 1.0f, 0.0f},
        PlayerCase{"other port", 2, false, true, false, false, 0, 0, 0.0f, 0.0f},
        PlayerCase{"device and keyboard", 1, true, true, false, false, 1, 0x8000 | 0x0800, 1.0f, 1.0f},
        PlayerCase{"inverted x", 1, true, true, true, false, 1, 0x8000 | 0x0800, -1.0f, 1.0f},
        PlayerCase{"inverted y", 1, true, true, false, true, 1, 0x8000 | 0x0800, 1.0f, -1.0f}));

// No pad is connected, so player 0 is present only through the keyboard. Every other player must
// read as absent and idle.
TEST(MapControls, BuiltInKeysDriveOnlyTheKeyboardOwner) {
    const ControlsConfig config = default_controls();
    RawPads pads{};
    KeyboardState keys{};
    keys['A'] = true;
    PadStates out = map_controls(config, pads, keys);
    EXPECT_EQ(out[0].present, 1);
    EXPECT_EQ(out[0].buttons, 0x0020 | 0x0200); // L and D-pad left
    EXPECT_EQ(out[0].stick_x, -1.0f);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(out[i].present, 0);
        EXPECT_EQ(out[i].buttons, 0);
        EXPECT_EQ(out[i].stick_x, 0.0f);
    }
    // Holding both opposing keys cancels the stick back to 0, while the buttons from both keys are
    // ORed together.
    keys['D'] = true;
    out = map_controls(config, pads, keys);
    EXPECT_EQ(out[0].stick_x, 0.0f);
    EXPECT_EQ(out[0].buttons, 0x0020 | 0x0200 | 0x0010 | 0x0100);
}

// Action a is bound to raw button a. The first 14 actions must each set exactly the bit at the
// same index of expected. Actions 14 to 17 set no bit and move the stick left, right, up and down.
// The pad is not raw, so raw buttons still count.
TEST(MapControls, EveryActionSetsItsButton) {
    ControlsConfig config{};
    for (auto& p : config) {
        p.name.push_back('P');
    }
    config[0].slot = 0;
    RawPads pads{};
    pads[0].connected = true;
    pads[0].button_count = 64;
    for (int a = 0; a < action_count; ++a) {
        config[0].gamepad[static_cast<std::size_t>(a)][0] = {kind_raw_button, a, 0};
    }
    const std::uint16_t expected[14] = {0x8000, 0x4000, 0x2000, 0x0020, 0x0010, 0x1000, 0x0008,
                                        0x0004, 0x0002, 0x0001, 0x0800, 0x0400, 0x0200, 0x0100};
    for (int a = 0; a < 14; ++a) {
        pads[0].raw_buttons = 1ull << a;
        EXPECT_EQ(map_controls(config, pads, {})[0].buttons, expected[a]) << a;
    }
    const float sticks[4][2] = {{-1, 0}, {1, 0}, {0, 1}, {0, -1}};
    for (int a = 14; a < 18; ++a) {
        pads[0].raw_buttons = 1ull << a;
        const PadState s = map_controls(config, pads, {})[0];
        EXPECT_EQ(s.buttons, 0);
        EXPECT_EQ(s.stick_x, sticks[a - 14][0]);
        EXPECT_EQ(s.stick_y, sticks[a - 14][1]);
    }
}

// Each of the four default profiles takes the port matching its index and the same dead zone of
// 24. All four share player 0's bindings, and only player 0 owns the keyboard.
TEST(DefaultControls, ProfilesAndSampleBindings) {
    const ControlsConfig config = default_controls();
    for (int i = 0; i < 4; ++i) {
        const PlayerConfig& p = config[static_cast<std::size_t>(i)];
        EXPECT_EQ(p.slot, i);
        EXPECT_EQ(p.keyboard, i == 0);
        EXPECT_EQ(p.name, std::string("Jugador ") + std::to_string(i + 1));
        EXPECT_EQ(p.deadzone, 24);
        EXPECT_FALSE(p.invert_x || p.invert_y);
        EXPECT_EQ(p.gamepad, config[0].gamepad);
        EXPECT_EQ(p.keys, config[0].keys);
    }
    const PlayerConfig& p = config[0];
    EXPECT_EQ(p.gamepad[action_a][1], (Binding{2, 6, 0}));
    EXPECT_EQ(p.gamepad[action_c_down][1], (Binding{2, -4, 0}));
    EXPECT_EQ(p.gamepad[action_stick_down][1], (Binding{1, 0x0002, 0}));
    EXPECT_EQ(p.keys[action_b][1], (Binding{3, 0x08, 0}));
    EXPECT_EQ(p.keys[action_z][1], (Binding{3, 0xA2, 0}));
    EXPECT_EQ(p.keys[action_z][2], Binding{});
    std::string error = "untouched";
    // On success valid_controls leaves the error string as it was, so a caller cannot tell success
    // by reading the string.
    EXPECT_TRUE(valid_controls(config, error));
    EXPECT_EQ(error, "untouched");
}

struct ValidationCase {
    const char* what;
    std::function<void(ControlsConfig&)> change;
    const char* error; // null: valid
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

// Only the first failure's message is reported, so each row changes a valid default config just
// enough to break one rule.
TEST_P(Validation, FirstFailureMessage) {
    const ValidationCase& c = GetParam();
    ControlsConfig config = default_controls();
    c.change(config);
    std::string error;
    EXPECT_EQ(valid_controls(config, error), c.error == nullptr) << c.what;
    if (c.error) {
        EXPECT_EQ(error, c.error) << c.what;
    }
}

constexpr const char* slot_error = "Un mando no puede ocupar dos jugadores.";
constexpr const char* keyboard_error = "El teclado ya pertenece a otro jugador.";
constexpr const char* profile_error = "Perfil o zona muerta invalida (0-50%).";
constexpr const char* binding_error = "Asignacion de control invalida.";

// Accepted ranges: slots from -1 to 3, used at most once. At most one keyboard owner. Dead zones
// from 0 to 50. Names of 1 to 96 bytes. Key codes from 1 to 255 with centre 0, except 27 and 112
// through 123. Pad buttons as a single allowed bit. Pad axes from -6 to 6 except 0. Raw buttons
// from 0 to 63. Raw axes up to ±16 with a 16-bit centre. Hats below 4 with a single direction bit.
// The last two rows show that players are checked in order, and that slot is checked before
// keyboard within one player.
INSTANTIATE_TEST_SUITE_P(
    Rules, Validation,
    ::testing::Values(
        ValidationCase{"slot 4", [](ControlsConfig& c) { c[2].slot = 4; }, slot_error},
        ValidationCase{"slot -2", [](ControlsConfig& c) { c[2].slot = -2; }, slot_error},
        ValidationCase{"shared slot", [](ControlsConfig& c) { c[3].slot = 0; }, slot_error},
        ValidationCase{"no slots", [](ControlsConfig& c) { for (auto& p : c) p.slot = -1; }, nullptr},
        ValidationCase{"two keyboards", [](ControlsConfig& c) { c[2].keyboard = true; }, keyboard_error},
        ValidationCase{"no keyboard", [](ControlsConfig& c) { c[0].keyboard = false; }, nullptr},
        ValidationCase{"deadzone -1", [](ControlsConfig& c) { c[1].deadzone = -1; }, profile_error},
        ValidationCase{"deadzone 51", [](ControlsConfig& c) { c[1].deadzone = 51; }, profile_error},
        ValidationCase{"deadzone 0 and 50", [](ControlsConfig& c) { c[1].deadzone = 0; c[2].deadzone = 50; }, nullptr},
        ValidationCase{"empty name", [](ControlsConfig& c) { c[1].name.clear(); }, profile_error},
        ValidationCase{"name of 96 bytes", [](ControlsConfig& c) { c[1].name.assign(96, 'n'); }, nullptr},
        ValidationCase{"name of 97 bytes", [](ControlsConfig& c) { c[1].name.assign(97, 'n'); }, profile_error},
        ValidationCase{"key Escape", [](ControlsConfig& c) { c[0].keys[0][2] = {3, 27, 0}; }, binding_error},
        ValidationCase{"key F1", [](ControlsConfig& c) { c[0].keys[0][2] = {3, 112, 0}; }, binding_error},
        ValidationCase{"key F12", [](ControlsConfig& c) { c[0].keys[0][2] = {3, 123, 0}; }, binding_error},
        ValidationCase{"key F13", [](ControlsConfig& c) { c[0].keys[0][2] = {3, 124, 0}; }, nullptr},
        ValidationCase{"key 255", [](ControlsConfig& c) { c[0].keys[0][2] = {3, 255, 0}; }, nullptr},
        ValidationCase{"key 256", [](ControlsConfig& c) { c[0].keys[0][2] = {3, 256, 0}; }, binding_error},
        ValidationCase{"key with centre", [](ControlsConfig& c) { c[0].keys[0][2] = {3, 65, 1}; }, binding_error},
        ValidationCase{"pad button in keys", [](ControlsConfig& c) { c[0].keys[0][2] = {1, 0x1000, 0}; }, binding_error},
        ValidationCase{"key in gamepad", [](ControlsConfig& c) { c[0].gamepad[0][2] = {3, 65, 0}; }, binding_error},
        ValidationCase{"two button bits", [](ControlsConfig& c) { c[0].gamepad[0][2] = {1, 0x0003, 0}; }, binding_error},
        ValidationCase{"bit 0x0400", [](ControlsConfig& c) { c[0].gamepad[0][2] = {1, 0x0400, 0}; }, binding_error},
        ValidationCase{"bit 0x8000", [](ControlsConfig& c) { c[0].gamepad[0][2] = {1, 0x8000, 0}; }, nullptr},
        ValidationCase{"axis 0", [](ControlsConfig& c) { c[0].gamepad[0][2] = {2, 0, 0}; }, binding_error},
        ValidationCase{"axis -6", [](ControlsConfig& c) { c[0].gamepad[0][2] = {2, -6, 0}; }, nullptr},
        ValidationCase{"axis 7", [](ControlsConfig& c) { c[0].gamepad[0][2] = {2, 7, 0}; }, binding_error},
        ValidationCase{"raw button 63", [](ControlsConfig& c) { c[0].gamepad[0][2] = {4, 63, 0}; }, nullptr},
        ValidationCase{"raw button 64", [](ControlsConfig& c) { c[0].gamepad[0][2] = {4, 64, 0}; }, binding_error},
        ValidationCase{"raw axis -16 low centre", [](ControlsConfig& c) { c[0].gamepad[0][2] = {5, -16, -32768}; }, nullptr},
        ValidationCase{"raw axis 17", [](ControlsConfig& c) { c[0].gamepad[0][2] = {5, 17, 0}; }, binding_error},
        ValidationCase{"raw axis centre 32768", [](ControlsConfig& c) { c[0].gamepad[0][2] = {5, 1, 32768}; }, binding_error},
        ValidationCase{"hat 0x3F", [](ControlsConfig& c) { c[0].gamepad[0][2] = {6, 0x38, 0}; }, nullptr},
        ValidationCase{"hat diagonal", [](ControlsConfig& c) { c[0].gamepad[0][2] = {6, 0x13, 0}; }, binding_error},
        ValidationCase{"hat 64", [](ControlsConfig& c) { c[0].gamepad[0][2] = {6, 0x41, 0}; }, binding_error},
        ValidationCase{"empty with code", [](ControlsConfig& c) { c[0].gamepad[0][2] = {0, 1, 0}; }, binding_error},
        ValidationCase{"kind 7", [](ControlsConfig& c) { c[0].gamepad[0][2] = {7, 0, 0}; }, binding_error},
        ValidationCase{"player 1 before player 2",
                       [](ControlsConfig& c) { c[0].deadzone = 60; c[1].slot = 9; }, profile_error},
        ValidationCase{"slot before keyboard",
                       [](ControlsConfig& c) { c[1].keyboard = true; c[1].slot = 0; }, slot_error}));

} // namespace
