// The controls mapper's model: profile fields, working-copy edits, the live
// status texts and the binding capture, driven through the real controls
// service with SDL virtual devices and saved with the real save_controls.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/mapper_model.hpp"
#include "krvl/controls/service_state.hpp"

#include "sdl_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>
#include "temp_folder.hpp"

using namespace krvl;
using controls::MapperModel;
using controls::ProfileFields;
using input::Binding;
using krvl::test::ManualClock;
using krvl::test::SdlSession;
using krvl::test::VirtualDevice;
namespace fs = std::filesystem;
namespace text = controls::mapper_text;
using namespace std::chrono_literals;

namespace {

// SDL gamepad buttons and axes of the virtual gamepad.
constexpr int sdl_a = 0, sdl_b = 1;
constexpr int sdl_left_x = 0, sdl_right_y = 3, sdl_right_trigger = 5;

ProfileFields fields_of(const input::PlayerConfig& p) {
    ProfileFields f;
    f.name = controls::widen(p.name);
    f.deadzone = std::to_wstring(p.deadzone);
    f.invert_x = p.invert_x;
    f.invert_y = p.invert_y;
    return f;
}

// The mapper open over the running controls service, ticked as its window's
// timer does: poll, copy the service's device state, run the model.
class MapperSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sdl.ok) << SDL_GetError();
    }
    void TearDown() override {
        controls::state::end_editing();
        controls::shutdown();
        controls::state::set_clock(nullptr);
    }
    void open(const input::ControlsConfig& config = input::default_controls()) {
        controls::state::set_clock(&ManualClock::now);
        controls::initialize(dir);
        controls::state::apply_config(config);
        model.open(controls::state::begin_editing());
    }
    controls::TickResult tick() {
        ManualClock::advance(30ms);
        controls::poll();
        const controls::state::DeviceState devices = controls::state::device_state();
        controls::TickInput in;
        in.raw = devices.raw;
        in.keys = devices.keys;
        in.names = devices.names;
        const input::PlayerConfig& shown = model.draft()[static_cast<std::size_t>(model.player())];
        in.deadzone = static_cast<unsigned>(shown.deadzone);
        in.invert_x = shown.invert_x;
        in.invert_y = shown.invert_y;
        in.now = ManualClock::now();
        return model.tick(in);
    }
    // Ticks until a capture ends or `limit` ticks have passed.
    const wchar_t* tick_until_end(int limit = 20) {
        for (int i = 0; i < limit; ++i) {
            if (const wchar_t* end = tick().capture_end) return end;
        }
        return nullptr;
    }
    Binding gamepad(int player, int action, int column) const {
        return model.draft()[static_cast<std::size_t>(player)].gamepad[static_cast<std::size_t>(action)]
                            [static_cast<std::size_t>(column)];
    }

    SdlSession sdl;
    krvl_test::TempFolder folder{"krvl-mapper"};
    fs::path dir = folder.path();
    MapperModel model;
};

TEST(MapperFields, DeadzoneAndNameLimits) {
    struct Case {
        const wchar_t* name;
        const wchar_t* deadzone;
        bool accepted;
    };
    const std::wstring name96(96, L'n');
    const std::wstring name97(97, L'n');
    const std::wstring two_byte_48(48, L'\u00f1');  // 96 UTF-8 bytes
    const std::wstring two_byte_49(49, L'\u00f1');  // 98 UTF-8 bytes
    const Case cases[] = {
        {L"Jugador 1", L"24", true},      {L"Jugador 1", L"0", true},   {L"Jugador 1", L"50", true},
        {L"Jugador 1", L"51", false},     {L"Jugador 1", L"99", false}, {L"Jugador 1", L"", false},
        {L"Jugador 1", L"-1", false},     {L"Jugador 1", L"2x", false}, {L"", L"24", false},
        {name96.c_str(), L"24", true},    {name97.c_str(), L"24", false},
        {two_byte_48.c_str(), L"24", true}, {two_byte_49.c_str(), L"24", false},
    };
    for (const Case& c : cases) {
        ProfileFields f;
        f.name = c.name;
        f.deadzone = c.deadzone;
        EXPECT_EQ(controls::parse_profile_fields(f).has_value(), c.accepted)
            << "name of " << std::wstring(c.name).size() << " characters, deadzone \"" << controls::narrow(c.deadzone)
            << "\"";
    }
    ProfileFields f{L"Ana", L"7", true, false};
    MapperModel model;
    model.open(input::default_controls());
    ASSERT_TRUE(model.read_player_fields(f));
    EXPECT_EQ(model.draft()[0].name, "Ana");
    EXPECT_EQ(model.draft()[0].deadzone, 7);
    EXPECT_TRUE(model.draft()[0].invert_x);
    // A refused switch keeps the shown player and the working copy.
    const auto before = model.draft();
    EXPECT_FALSE(model.select_player(2, ProfileFields{L"Ana", L"51", false, false}));
    EXPECT_EQ(model.player(), 0);
    EXPECT_EQ(model.draft(), before);
}

TEST(MapperFields, NarrowEncodesUtf8AndReplacesLoneSurrogates) {
    EXPECT_EQ(controls::narrow(L"Ca\u00f1a \u20ac"), "Ca\xc3\xb1" "a \xe2\x82\xac");
    std::wstring lone;
    lone.push_back(static_cast<wchar_t>(0xD800));
    lone += L"x";
    EXPECT_EQ(controls::narrow(lone), "\xef\xbf\xbdx");
}

TEST(MapperEdits, PortsKeyboardClearRestoreAndRows) {
    MapperModel model;
    model.open(input::default_controls());
    // Player 1 takes player 3's port: player 3 gets player 1's old port.
    model.assign_port(3);
    EXPECT_EQ(model.draft()[0].slot, 2);
    EXPECT_EQ(model.draft()[2].slot, 0);
    // "Ninguno" never changes another player; a port nobody holds is no swap.
    model.assign_port(0);
    EXPECT_EQ(model.draft()[0].slot, -1);
    EXPECT_EQ(model.draft()[2].slot, 0);
    model.assign_port(1); // player 3 has port 1: it receives "none"
    EXPECT_EQ(model.draft()[0].slot, 0);
    EXPECT_EQ(model.draft()[2].slot, -1);

    ASSERT_TRUE(model.select_player(1, fields_of(model.draft()[0])));
    model.set_keyboard(true);
    EXPECT_FALSE(model.draft()[0].keyboard);
    EXPECT_TRUE(model.draft()[1].keyboard);
    model.set_keyboard(false);
    for (const auto& p : model.draft()) EXPECT_FALSE(p.keyboard);

    EXPECT_EQ(model.binding_rows()[0], L"Acelerar (A)    A / RT + / Sin asignar");
    EXPECT_EQ(model.binding_rows()[17], L"Stick abajo    Stick izq. Y - / Cruceta abajo / Sin asignar");
    model.clear_binding(0, 1);
    EXPECT_EQ(model.binding_rows()[0], L"Acelerar (A)    A / Sin asignar / Sin asignar");
    // The keyboard set of the same action is untouched by a gamepad clear.
    EXPECT_EQ(model.draft()[1].keys[0], input::default_controls()[1].keys[0]);
    model.select_device(1);
    model.clear_binding(0, 2);
    EXPECT_EQ(model.draft()[1].keys[0][2], Binding{});
    EXPECT_NE(model.draft()[1].keys[0][1], Binding{});
    EXPECT_EQ(model.binding_texts(17)[0], controls::binding_name({3, 0x28, 0}));

    // Restoring keeps port and keyboard ownership.
    model.set_keyboard(true);
    model.assign_port(4);
    ASSERT_TRUE(model.read_player_fields(ProfileFields{L"Otro", L"3", true, true}));
    model.restore_player();
    input::PlayerConfig expected = input::default_controls()[1];
    expected.slot = 3;
    expected.keyboard = true;
    EXPECT_EQ(model.draft()[1], expected);
}

TEST(MapperStatus, TextsOfPadsAndDirection) {
    input::RawPads raw{};
    raw[0].connected = true;
    raw[2].connected = true;
    input::RawPad pad = raw[0];
    pad.buttons = input::pad_button::dpad_up | 0x0400 | input::pad_button::south;
    pad.left_trigger = 254;
    pad.right_trigger = 255;
    EXPECT_EQ(controls::status_text(raw, pad, -1.0f, 0.5f),
              L"Detectados: Mando 1 conectado   Mando 2 ausente   Mando 3 conectado   Mando 4 ausente   "
              L"\nMando: Cruceta arriba ? A  | LT 99%  RT 100%\nDireccion del perfil: X -1.00  Y 0.50");
    const std::wstring idle = controls::status_text(raw, input::RawPad{}, 0.0f, 0.0f);
    EXPECT_EQ(idle.substr(idle.find(L"\nMando: ")),
              L"\nMando: sin botones pulsados | LT 0%  RT 0%\nDireccion del perfil: X 0.00  Y 0.00");

    input::RawPad stick{};
    stick.connected = stick.raw = true;
    stick.button_count = 64;
    stick.raw_buttons = (1ull << 0) | (1ull << 63);
    const std::wstring line = controls::status_text(raw, stick, 0.0f, 0.0f);
    EXPECT_NE(line.find(L"\nMando: Boton 1 Boton 64 [Joystick sin mapping: asigna las acciones manualmente]  | LT 0%"),
              std::wstring::npos)
        << controls::narrow(line);
    stick.button_count = 63; // bit 63 is beyond the device's buttons
    EXPECT_EQ(controls::status_text(raw, stick, 0, 0).find(L"Boton 64"), std::wstring::npos);

    // Port items: the device name cut at 120 bytes, raw devices marked.
    input::RawPad dev{};
    dev.connected = true;
    EXPECT_EQ(controls::port_item_text(2, dev, "Pad X"), L"Mando 2: Pad X");
    EXPECT_EQ(controls::port_item_text(3, input::RawPad{}, "Pad X"), L"Mando 3: desconectado");
    dev.raw = true;
    EXPECT_EQ(controls::port_item_text(1, dev, std::string(130, 'n')), L"Mando 1: " + std::wstring(120, L'n') + L" (configurar)");
    // A cut inside a two-byte character reads "Perfil".
    EXPECT_EQ(controls::port_item_text(1, dev, std::string(119, 'n') + "\xc3\xb1"), L"Mando 1: Perfil (configurar)");
    EXPECT_EQ(controls::port_item_text(1, dev, std::string(118, 'n') + "\xc3\xb1"),
              L"Mando 1: " + std::wstring(118, L'n') + L"\u00f1 (configurar)");
}

// A button held when "Asignar" is clicked is not taken; the next press is,
// and the saved file holds it.
TEST_F(MapperSession, GamepadCaptureWaitsForReleaseAndSaves) {
    VirtualDevice pad(true, "Mapper Pad");
    open();
    pad.button(sdl_a, true);
    controls::TickResult shown = tick();
    EXPECT_EQ(shown.port_items[0], L"Mando 1: Mapper Pad");
    EXPECT_EQ(shown.port_items[1], L"Mando 2: desconectado");
    EXPECT_EQ(shown.status,
              L"Detectados: Mando 1 conectado   Mando 2 ausente   Mando 3 ausente   Mando 4 ausente   "
              L"\nMando: A  | LT 0%  RT 0%\nDireccion del perfil: X 0.00  Y 0.00");
    // Live status follows the working copy: inverted X in the draft.
    pad.axis(sdl_left_x, -32768);
    ASSERT_TRUE(model.read_player_fields(ProfileFields{L"Jugador 1", L"24", true, false}));
    EXPECT_NE(tick().status.find(L"Direccion del perfil: X 1.00  Y 0.00"), std::wstring::npos);
    pad.axis(sdl_left_x, 0);

    model.start_capture(2, input::action_z, ManualClock::now());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tick().capture_end, nullptr);
    EXPECT_FALSE(model.capture_armed());
    pad.button(sdl_a, false);
    EXPECT_EQ(tick().capture_end, nullptr);
    EXPECT_TRUE(model.capture_armed());
    pad.button(sdl_b, true);
    EXPECT_EQ(tick().capture_end, text::captured);
    EXPECT_FALSE(model.capturing());
    EXPECT_EQ(gamepad(0, input::action_z, 2), (Binding{1, input::pad_button::east, 0}));
    EXPECT_EQ(gamepad(0, input::action_z, 0), input::default_controls()[0].gamepad[input::action_z][0]);

    std::string error;
    ASSERT_TRUE(model.save(dir / "controls.json", error)) << error;
    input::ControlsConfig loaded{};
    ASSERT_TRUE(input::load_controls(dir / "controls.json", loaded, error)) << error;
    EXPECT_EQ(loaded, model.draft());
    EXPECT_TRUE(loaded[0].invert_x);
}

TEST_F(MapperSession, GamepadCaptureOfSticksAndTriggers) {
    VirtualDevice pad(true, "Mapper Pad");
    open();
    struct Step {
        int axis;
        Sint16 value;
        Binding expected; // kind 0: nothing captured
    };
    // SDL's trigger range 0..32767 reaches the backend as 0..255.
    const Step steps[] = {
        {sdl_right_y, 32767, {2, -4, 0}},     // SDL down is the mapped stick's negative Y
        {sdl_left_x, -32768, {2, -1, 0}},
        {sdl_right_trigger, 32767, {2, 6, 0}},
    };
    for (const Step& s : steps) {
        model.start_capture(0, input::action_a, ManualClock::now());
        EXPECT_EQ(tick().capture_end, nullptr);
        ASSERT_TRUE(model.capture_armed());
        pad.axis(s.axis, s.value);
        EXPECT_EQ(tick().capture_end, text::captured);
        EXPECT_EQ(gamepad(0, input::action_a, 0), s.expected) << "axis " << s.axis;
        pad.axis(s.axis, 0);
    }
}

// Limits of the mapped-gamepad rules, on the model with hand-made ports.
TEST(MapperCapture, GamepadRestAndDetectionLimits) {
    struct Case {
        const char* what;
        input::RawPad during; // the control held after arming
        bool arms;            // the same state at the first tick arms
        Binding expected;     // kind 0: nothing captured
    };
    const auto with = [](auto set) {
        input::RawPad p{};
        p.connected = true;
        set(p);
        return p;
    };
    const Case cases[] = {
        {"trigger 30 is at rest", with([](auto& p) { p.left_trigger = 30; }), true, {}},
        {"trigger 31 holds arming, 120 is no capture", with([](auto& p) { p.right_trigger = 120; }), false, {}},
        {"trigger 121", with([](auto& p) { p.right_trigger = 121; }), false, {2, 6, 0}},
        {"both triggers: left first", with([](auto& p) { p.left_trigger = p.right_trigger = 255; }), false, {2, 5, 0}},
        {"stick 18000 is at rest", with([](auto& p) { p.left_x = 18000; }), true, {}},
        {"stick 18001", with([](auto& p) { p.left_y = -18001; }), false, {2, -2, 0}},
        {"-32768 is the largest", with([](auto& p) { p.left_x = 32767; p.right_x = -32768; }), false, {2, -3, 0}},
        {"ties go to the lower axis", with([](auto& p) { p.right_y = 20000; p.left_y = -20000; }), false, {2, -2, 0}},
        {"buttons before sticks", with([](auto& p) { p.left_x = 32767; p.buttons = 0x8000; }), false, {1, 0x8000, 0}},
        {"lowest button bit", with([](auto& p) { p.buttons = 0x0200 | 0x1000; }), false, {1, 0x0200, 0}},
    };
    const auto now = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        MapperModel model;
        input::ControlsConfig config = input::default_controls();
        config[0].gamepad[0][1] = {};
        model.open(config);
        controls::TickInput in;
        in.raw[0].connected = true;
        in.now = now;
        in.deadzone = 24;
        model.start_capture(1, 0, now);
        in.raw[0] = c.during;
        model.tick(in);
        EXPECT_EQ(model.capture_armed(), c.arms) << c.what;
        in.raw[0] = input::RawPad{};
        in.raw[0].connected = true;
        model.tick(in); // at rest: arms
        ASSERT_TRUE(model.capture_armed()) << c.what;
        in.raw[0] = c.during;
        const wchar_t* end = model.tick(in).capture_end;
        EXPECT_EQ(end, c.expected.kind != 0 ? text::captured : nullptr) << c.what;
        EXPECT_EQ(model.draft()[0].gamepad[0][1], c.expected) << c.what;
    }
}

TEST(MapperCapture, KeyboardRules) {
    struct Case {
        std::vector<int> down;
        int expected; // 0: nothing captured
    };
    const Case cases[] = {
        {{0x1B}, 0},                 // Escape
        {{0x70}, 0},                 // F1
        {{0x7B}, 0},                 // F12
        {{0x10, 0x11, 0x12}, 0},     // generic Shift, Ctrl, Alt
        {{0x10, 0xA0}, 0xA0},        // left Shift is captured
        {{0x6F}, 0x6F},              // just below F1
        {{0x7C}, 0x7C},              // F13
        {{0x14}, 0x14},              // Caps Lock can be captured
        {{0x08}, 0x08},              // lowest code looked at
        {{0xFE}, 0xFE},              // highest code looked at
        {{0x07, 0xFF}, 0},           // outside 8..254
        {{0x5A, 0x41}, 0x41},        // lowest code first
    };
    const auto now = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        MapperModel model;
        model.open(input::default_controls());
        // Player 2 does not own the keyboard; the key is stored all the same.
        ASSERT_TRUE(model.select_player(1, fields_of(model.draft()[1])));
        model.select_device(1);
        controls::TickInput in;
        in.now = now;
        in.deadzone = 24;
        model.start_capture(0, input::action_b, now);
        model.tick(in);
        ASSERT_TRUE(model.capture_armed());
        for (int v : c.down) in.keys[static_cast<std::size_t>(v)] = true;
        const wchar_t* end = model.tick(in).capture_end;
        EXPECT_EQ(end, c.expected ? text::captured : nullptr) << c.down.front();
        const Binding expected =
            c.expected ? Binding{3, c.expected, 0} : input::default_controls()[1].keys[input::action_b][0];
        EXPECT_EQ(model.draft()[1].keys[input::action_b][0], expected) << c.down.front();
    }
    // A held key (other than a lock key) keeps the capture from arming.
    MapperModel model;
    model.open(input::default_controls());
    model.select_device(1);
    controls::TickInput in;
    in.now = now;
    model.start_capture(0, 0, now);
    in.keys[0x0D] = true;
    in.keys[0x90] = true;
    model.tick(in);
    EXPECT_FALSE(model.capture_armed());
    in.keys[0x0D] = false;
    model.tick(in);
    EXPECT_TRUE(model.capture_armed());
}

// The time limit ends the capture in the waiting and the armed state, and a
// gamepad capture needs the player's pad.
TEST(MapperCapture, TimeOutAndMissingPad) {
    const auto start = std::chrono::steady_clock::now();
    for (bool armed : {false, true}) {
        MapperModel model;
        model.open(input::default_controls());
        const auto before = model.draft();
        controls::TickInput in;
        in.raw[0].connected = true;
        in.raw[0].buttons = armed ? 0 : 0x1000;
        in.now = start;
        model.start_capture(0, 0, start);
        model.tick(in);
        ASSERT_EQ(model.capture_armed(), armed);
        in.now = start + MapperModel::capture_limit;
        EXPECT_EQ(model.tick(in).capture_end, nullptr);
        in.now += 1ns;
        EXPECT_EQ(model.tick(in).capture_end, text::capture_timed_out);
        EXPECT_FALSE(model.capturing());
        EXPECT_EQ(model.draft(), before);
    }
    MapperModel model;
    model.open(input::default_controls());
    model.assign_port(0); // "Ninguno"
    controls::TickInput in;
    in.now = start;
    in.raw[0].connected = true;
    model.start_capture(0, 0, start);
    EXPECT_EQ(model.tick(in).capture_end, text::capture_needs_pad);
    // The pad unplugged while the capture waits.
    model.assign_port(1);
    model.start_capture(0, 0, start);
    model.tick(in);
    in.raw[0] = input::RawPad{};
    EXPECT_EQ(model.tick(in).capture_end, text::capture_needs_pad);
}

// Deadzone and inversion follow the fields between captures only.
TEST(MapperCapture, FieldsFollowWhileIdle) {
    MapperModel model;
    model.open(input::default_controls());
    controls::TickInput in;
    in.deadzone = 50;
    in.invert_y = true;
    model.tick(in);
    EXPECT_EQ(model.draft()[0].deadzone, 50);
    EXPECT_TRUE(model.draft()[0].invert_y);
    in.deadzone = 51;
    model.tick(in);
    EXPECT_EQ(model.draft()[0].deadzone, 50);
    in.deadzone.reset();
    model.tick(in);
    EXPECT_EQ(model.draft()[0].deadzone, 50);
    model.start_capture(0, 0, in.now);
    in.deadzone = 10;
    in.invert_y = false;
    model.tick(in);
    EXPECT_EQ(model.draft()[0].deadzone, 50);
    EXPECT_TRUE(model.draft()[0].invert_y);
}

class RawJoystickCapture : public MapperSession {
protected:
    void open_with_raw_pad() {
        input::ControlsConfig config = input::default_controls();
        open(config);
    }
};

// Raw joysticks: buttons, hats (a diagonal takes its first direction) and an
// axis resting at its low end (a pedal).
TEST_F(RawJoystickCapture, ButtonsHatsAndPedal) {
    VirtualDevice stick(false, "Mapper Stick", 3, 8, 2, 0x4242);
    stick.axis(2, -32768); // the pedal rests pressed to its low end
    open_with_raw_pad();
    EXPECT_EQ(tick().port_items[0], L"Mando 1: Mapper Stick (configurar)");
    struct Step {
        void (*act)(VirtualDevice&);
        void (*undo)(VirtualDevice&);
        Binding expected;
    };
    const Step steps[] = {
        {[](VirtualDevice& d) { d.button(7, true); }, [](VirtualDevice& d) { d.button(7, false); }, {4, 7, 0}},
        {[](VirtualDevice& d) { d.hat(1, SDL_HAT_RIGHTUP); }, [](VirtualDevice& d) { d.hat(1, 0); }, {6, 0x11, 0}},
        {[](VirtualDevice& d) { d.hat(0, SDL_HAT_LEFTDOWN); }, [](VirtualDevice& d) { d.hat(0, 0); }, {6, 0x04, 0}},
        {[](VirtualDevice& d) { d.axis(2, 32767); }, [](VirtualDevice& d) { d.axis(2, -32768); }, {5, 3, -32768}},
        {[](VirtualDevice& d) { d.axis(0, -20000); }, [](VirtualDevice& d) { d.axis(0, 0); }, {5, -1, 0}},
    };
    for (const Step& s : steps) {
        model.start_capture(1, input::action_b, ManualClock::now());
        tick();
        ASSERT_TRUE(model.capture_armed());
        s.act(stick);
        EXPECT_EQ(tick_until_end(), text::captured);
        EXPECT_EQ(gamepad(0, input::action_b, 1), s.expected) << s.expected.kind << " " << s.expected.code;
        s.undo(stick);
    }
    // A move of 12000 from the centre is not yet a capture.
    model.start_capture(1, input::action_b, ManualClock::now());
    tick();
    stick.axis(1, 12000);
    EXPECT_EQ(tick_until_end(5), nullptr);
    stick.axis(1, 12001);
    EXPECT_EQ(tick_until_end(), text::captured);
    EXPECT_EQ(gamepad(0, input::action_b, 1), (Binding{5, 2, 0}));
}

// Raw axes are not tested for rest: wherever they stand when the capture
// arms is their rest centre, and the first tick that finds one more than
// 12000 from it takes that axis, with that centre. One row a capture; each
// value is where the axis stands on one tick after arming.
TEST_F(RawJoystickCapture, AxisRestCentreIsWhereItStoodAtArming) {
    constexpr int pedal = 2, stick_x = 0;
    struct Row {
        const char* what;
        int axis;
        Sint16 at_arming;
        std::vector<Sint16> ticks;
        int captured_on; // index into ticks, -1: not captured
        Binding expected;
    };
    auto repeat = [](Sint16 v, int n) { return std::vector<Sint16>(static_cast<std::size_t>(n), v); };
    auto join = [](std::initializer_list<std::vector<Sint16>> parts) {
        std::vector<Sint16> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Row rows[] = {
        {"a trigger resting at -32768, pressed", pedal, -32768, {32767}, 0, {5, 3, -32768}},
        {"a pedal pressed slowly", pedal, -32768, {-31000, -29000, -27000, -25000, -23000, -21000, -20000, -18000}, 6,
         {5, 3, -32768}},
        {"a pedal pressed and held", pedal, -32768, repeat(-20000, 5), 0, {5, 3, -32768}},
        {"a pedal pressed after a pause", pedal, -32768, join({repeat(-32768, 15), {0}}), 15, {5, 3, -32768}},
        {"a pedal that pauses part-way", pedal, -32768, join({repeat(-26000, 12), repeat(-22000, 12), {-8000}}), 24,
         {5, 3, -32768}},
        {"a pedal at 12000 and at 12001 from its rest", pedal, -32768, {-20768, -20768, -20767}, 2, {5, 3, -32768}},
        {"a stick held at arming, let go", stick_x, 32767, {20000}, 0, {5, -1, 32767}},
        {"a centred stick moved less than 12000", stick_x, 0, repeat(12000, 5), -1, {}},
    };
    VirtualDevice stick(false, "Mapper Stick", 3, 4, 0, 0x4444);
    open_with_raw_pad();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int a = 0; a < 3; ++a) stick.axis(a, a == r.axis ? r.at_arming : 0);
        model.start_capture(0, input::action_stick_right, ManualClock::now());
        tick();
        ASSERT_TRUE(model.capture_armed());
        int captured_on = -1;
        for (std::size_t i = 0; i < r.ticks.size() && captured_on < 0; ++i) {
            stick.axis(r.axis, r.ticks[i]);
            if (tick().capture_end != nullptr) captured_on = static_cast<int>(i);
        }
        EXPECT_EQ(captured_on, r.captured_on);
        if (r.captured_on >= 0) {
            EXPECT_EQ(gamepad(0, input::action_stick_right, 0), r.expected)
                << "code " << gamepad(0, input::action_stick_right, 0).code << " centre "
                << gamepad(0, input::action_stick_right, 0).centre;
        }
        model.stop_capture();
    }
    // The pedal's binding reads 0 at its rest and 1 pressed full.
    input::ControlsConfig cfg = model.draft();
    cfg[0].gamepad[input::action_stick_right][0] = Binding{5, 3, -32768};
    input::RawPads pads{};
    pads[0].connected = pads[0].raw = true;
    pads[0].axis_count = 3;
    pads[0].axes[pedal] = -32768;
    EXPECT_EQ(input::map_controls(cfg, pads, input::KeyboardState{})[0].stick_x, 0.0f);
    pads[0].axes[pedal] = 32767;
    EXPECT_EQ(input::map_controls(cfg, pads, input::KeyboardState{})[0].stick_x, 1.0f);
}

} // namespace
