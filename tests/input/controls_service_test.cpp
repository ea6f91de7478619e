// The controls service with SDL virtual devices: throttles, stale snapshots,
// the release gate and the start-up load of controls.json.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/service_state.hpp"

#include "sdl_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include "temp_folder.hpp"

using namespace krvl;
using krvl::test::ManualClock;
using krvl::test::SdlSession;
using krvl::test::VirtualDevice;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t n64_a = 0x8000;
constexpr int south = 0; // SDL gamepad button A of the virtual pad

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sdl.ok) << SDL_GetError();
    }
    void TearDown() override {
        controls::shutdown();
        controls::state::set_clock(nullptr);
    }
    // Starts the service on this thread with the built-in profiles and no
    // gate or mapper left over from an earlier test.
    void start(const input::ControlsConfig& config = input::default_controls()) {
        // The clock must be set before initialize. end_editing after apply_config closes the
        // mapper, and the false gate asserted after the first poll shows nothing was held when the
        // test began.
        controls::state::set_clock(&ManualClock::now);
        testing::internal::CaptureStdout();
        controls::initialize(dir);
        testing::internal::GetCapturedStdout();
        controls::state::apply_config(config);
        controls::state::end_editing();
        next_poll();
        ASSERT_FALSE(controls::state::release_gate());
    }
    // Each call moves the clock exactly one throttle interval forward.
    void next_poll() {
        ManualClock::advance(4ms);
        controls::poll();
    }

    SdlSession sdl;
    krvl_test::TempFolder folder{"krvl-service"};
    // Declared after folder, so folder is already built when dir is initialised from it.
    fs::path dir = folder.path();
};

// start polls at time T. Polls at T+3 ms and at T+3.999999 ms are too early, so the snapshot keeps
// the unpressed state. At exactly T+4 ms the poll runs: the interval is 4 ms, inclusive.
TEST_F(Service, PollsAtMostEvery4ms) {
    VirtualDevice pad(true, "Service Pad");
    start();
    EXPECT_TRUE(controls::snapshot()[0].present);
    pad.button(south, true);
    ManualClock::advance(3ms);
    controls::poll();
    EXPECT_EQ(controls::snapshot()[0].buttons, 0);
    ManualClock::advance(999999ns);
    controls::poll();
    EXPECT_EQ(controls::snapshot()[0].buttons, 0);
    ManualClock::advance(1ns);
    controls::poll();
    EXPECT_EQ(controls::snapshot()[0].buttons, n64_a);
}

TEST_F(Service, DeviceValuesAndInversionsReachTheSnapshot) {
    VirtualDevice pad(true, "Service Pad");
    // The pedal is the second device and lands on port 1, which player 1 reads.
    VirtualDevice pedal(false, "Pedals", 3, 8, 1, 0x3131);
    input::ControlsConfig config = input::default_controls();
    config[0].invert_y = true;
    config[1].invert_x = true;
    // Player 1 gets extra raw bindings on the pedal's axis, hat and button, each placed in the
    // third binding of its action.
    config[1].gamepad[input::action_stick_right][2] = {input::kind_raw_axis, 3, -32768};
    config[1].gamepad[input::action_a][2] = {input::kind_raw_hat, 0x02, 0};
    config[1].gamepad[input::action_b][2] = {input::kind_raw_button, 7, 0};
    // Set before start, so the first poll already sees the pedal at rest.
    pedal.axis(2, -32768); // a pedal rests at its low end
    start(config);
    pad.axis(1, -32768); // left stick fully up
    pad.axis(5, 32767);  // right trigger: accelerate
    pedal.axis(2, 32767);
    pedal.hat(0, SDL_HAT_RIGHTDOWN);
    pedal.button(7, true);
    next_poll();
    const auto s = controls::snapshot();
    EXPECT_EQ(s[0].present, 1);
    EXPECT_EQ(s[0].stick_y, -1.0f);
    EXPECT_EQ(s[0].buttons, n64_a);
    EXPECT_EQ(s[1].present, 1);
    EXPECT_EQ(s[1].stick_x, -1.0f);
    // n64_a is expected from the hat bound to action_a, and 0x4000 from raw button 7 bound to
    // action_b.
    EXPECT_EQ(s[1].buttons, n64_a | 0x4000);
}

TEST_F(Service, OtherThreadsNeverPoll) {
    VirtualDevice pad(true, "Service Pad");
    start();
    pad.button(south, true);
    ManualClock::advance(100ms);
    // A poll from another thread is ignored even though 100 ms have passed. Only the thread that
    // started the service polls.
    std::thread([] { controls::poll(); }).join();
    EXPECT_EQ(controls::snapshot()[0].buttons, 0);
    std::array<input::PadState, 4> seen{};
    next_poll();
    // Snapshots can still be read from any thread.
    std::thread([&] { seen = controls::snapshot(); }).join();
    EXPECT_EQ(seen[0].buttons, n64_a);
}

TEST_F(Service, SnapshotsTurnNeutralWhenPollsStop) {
    VirtualDevice pad(true, "Service Pad");
    start();
    pad.button(south, true);
    pad.axis(0, 32767);
    next_poll();
    // 250 ms after the last poll the snapshot is still live. At 251 ms it turns neutral: buttons
    // and stick are zero while present stays 1, and player 1, who has no device, reads absent. One
    // more poll brings the live state back.
    ManualClock::advance(250ms);
    EXPECT_EQ(controls::snapshot()[0].buttons, n64_a);
    ManualClock::advance(1ms);
    auto s = controls::snapshot();
    EXPECT_EQ(s[0].present, 1);
    EXPECT_EQ(s[0].buttons, 0);
    EXPECT_EQ(s[0].stick_x, 0.0f);
    EXPECT_EQ(s[1].present, 0);
    next_poll();
    s = controls::snapshot();
    EXPECT_EQ(s[0].buttons, n64_a);
    EXPECT_EQ(s[0].stick_x, 1.0f);
}

TEST_F(Service, MapperOpenAndReleaseGate) {
    VirtualDevice pad(true, "Service Pad");
    start();
    // The draft returned on opening equals the live configuration.
    const input::ControlsConfig draft = controls::state::begin_editing();
    EXPECT_EQ(draft, input::default_controls());
    pad.button(south, true);
    next_poll();
    // While editing, the raw device state keeps updating (0x1000 is the south button in raw form),
    // but the game's snapshot stays neutral.
    EXPECT_EQ(controls::state::device_state().raw[0].buttons, 0x1000);
    auto s = controls::snapshot();
    EXPECT_EQ(s[0].present, 1);
    EXPECT_EQ(s[0].buttons, 0);

    // Closing with the button still held keeps the game's pads neutral...
    controls::state::end_editing();
    next_poll();
    EXPECT_TRUE(controls::state::release_gate());
    EXPECT_EQ(controls::snapshot()[0].buttons, 0);
    // ...until everything is let go; the next snapshot is live.
    pad.button(south, false);
    next_poll();
    EXPECT_FALSE(controls::state::release_gate());
    pad.button(south, true);
    next_poll();
    EXPECT_EQ(controls::snapshot()[0].buttons, n64_a);
}

TEST_F(Service, AnIdlePadThatNoPlayerUsesDoesNotHoldTheGate) {
    VirtualDevice used(true, "Used Pad");
    VirtualDevice idle(true, "Idle Pad", 6, 15, 1, 0x4242);
    input::ControlsConfig config = input::default_controls();
    config[1].slot = -1; // nobody plays with the pad on port 2
    start(config);
    // Port 1's pad is pressed and pushed off centre, but no player reads that port.
    idle.button(south, true);
    idle.axis(0, -32768);
    controls::state::end_editing();
    next_poll();
    EXPECT_TRUE(controls::state::device_state().raw[1].connected);
    EXPECT_FALSE(controls::state::release_gate());
}

TEST_F(Service, RawAxisRestingOffCentreDoesNotHoldTheGate) {
    VirtualDevice stick(false, "Pedal", 2, 2, 1);
    input::ControlsConfig config = input::default_controls();
    // Hat 0 left is bound for player 0, so of this joystick's inputs only that direction should
    // count.
    config[0].gamepad[input::action_dpad_left][1] = {input::kind_raw_hat, 8, 0}; // hat 0 left
    start(config);
    stick.axis(0, -32768);
    stick.axis(1, 32767);
    controls::state::end_editing();
    next_poll();
    EXPECT_FALSE(controls::state::release_gate());
    // Calling end_editing again re-arms the gate, so the next poll checks the held hat.
    controls::state::end_editing();
    stick.hat(0, SDL_HAT_LEFT);
    next_poll();
    EXPECT_TRUE(controls::state::release_gate());
}

// The built-in profiles read no raw buttons: a joystick whose button 40
// reads pressed all the time must not keep every player neutral.
TEST_F(Service, AStuckButtonThatNoBindingReadsDoesNotHoldTheGate) {
    VirtualDevice wheel(false, "Wheel", 2, 48, 0);
    start();
    wheel.button(40, true);
    controls::state::end_editing();
    next_poll();
    // Bit 40 is set in the raw buttons, yet no binding reads it.
    EXPECT_EQ(controls::state::device_state().raw[0].raw_buttons, 1ull << 40);
    EXPECT_FALSE(controls::state::release_gate());

    // Bound, the same button holds the gate until it is let go.
    input::ControlsConfig config = input::default_controls();
    config[0].gamepad[input::action_a][2] = {input::kind_raw_button, 40, 0};
    // Applying the new profiles and closing the mapper again re-arms the gate with the binding in
    // place.
    controls::state::apply_config(config);
    controls::state::end_editing();
    next_poll();
    EXPECT_TRUE(controls::state::release_gate());
    wheel.button(40, false);
    next_poll();
    EXPECT_FALSE(controls::state::release_gate());
}

TEST_F(Service, ShutdownLeavesDisconnectedPorts) {
    VirtualDevice pad(true, "Service Pad");
    start();
    EXPECT_TRUE(controls::state::device_state().raw[0].connected);
    controls::shutdown();
    // After shutdown a poll finds no devices on any port it reports.
    next_poll();
    EXPECT_FALSE(controls::state::device_state().raw[0].connected);
    EXPECT_EQ(controls::snapshot()[0].present, 1); // player 1 still owns the keyboard
    EXPECT_EQ(controls::snapshot()[1].present, 0);
}

TEST_F(Service, LoadsControlsJsonAtStart) {
    input::ControlsConfig custom = input::default_controls();
    custom[2].deadzone = 40;
    std::string error;
    ASSERT_TRUE(input::save_controls(dir / "controls.json", custom, error)) << error;
    // initialize runs without start(), so the start-up load is seen on its own. A good file gives
    // no stderr output and no warning.
    controls::state::set_clock(&ManualClock::now);
    testing::internal::CaptureStderr();
    controls::initialize(dir);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(controls::state::live_config(), custom);
    EXPECT_EQ(controls::state::config_path(), dir / "controls.json");
    EXPECT_EQ(controls::state::load_warning(), "");
}

TEST_F(Service, BadControlsJsonKeepsTheProfilesAndWarns) {
    controls::state::apply_config(input::default_controls());
    {
        std::ofstream f(dir / "controls.json", std::ios::binary);
        // Version 3 is refused. The warning adds the load error to a fixed sentence and goes to
        // stderr with a "[Controls] " prefix.
        f << "{\"version\": 3, \"players\": []}";
    }
    controls::state::set_clock(&ManualClock::now);
    testing::internal::CaptureStderr();
    controls::initialize(dir);
    const std::string warning =
        "No se pudo cargar controls.json: Version o jugadores incompatibles. Se usan los valores iniciales.";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Controls] " + warning + "\n");
    EXPECT_EQ(controls::state::load_warning(), warning);
    EXPECT_EQ(controls::state::live_config(), input::default_controls());
}

// set fills the raw pads, the keyboard and the mapped pads for one row, and held is the answer
// anything_held must give.
struct HeldCase {
    const char* what;
    std::function<void(input::RawPads&, input::KeyboardState&, input::PadStates&)> set;
    bool held;
};

class Held : public ::testing::TestWithParam<HeldCase> {};

// Players 1 and 2 use ports 0 and 1; port 2 has a device nobody uses.
// Player 2 reads raw button 40 and the left direction of hat 3 besides the
// built-in bindings (which read no raw input).
TEST_P(Held, ReleaseTest) {
    input::ControlsConfig config = input::default_controls();
    // Players 0, 1 and 3 use ports 0, 1 and 3, and port 2 has a device that no player uses.
    config[2].slot = -1;
    config[3].slot = 3;
    config[1].gamepad[input::action_a][2] = {input::kind_raw_button, 40, 0};
    // (3 << 4) | 8 puts hat index 3 above the low four bits, which hold direction 8 (left), giving
    // 56.
    config[1].gamepad[input::action_dpad_left][1] = {input::kind_raw_hat, (3 << 4) | 8, 0};
    input::RawPads pads{};
    pads[0].connected = true;
    pads[1].connected = true;
    // Port 1 is a raw joystick, so its gamepad fields are not read.
    pads[1].raw = true;
    pads[2].connected = true;
    input::KeyboardState keys{};
    input::PadStates mapped{};
    GetParam().set(pads, keys, mapped);
    EXPECT_EQ(controls::state::anything_held(config, pads, keys, mapped), GetParam().held) << GetParam().what;
}

using P = input::RawPads;
using K = input::KeyboardState;
using M = input::PadStates;

// The rows pin the thresholds: keyboard codes 8 to 254 count except the lock keys, sticks count
// above a magnitude of 18000, triggers above 30 and mapped sticks above 0.2. Raw inputs count only
// when a binding reads them. Unused ports, used ports with no device and mapped pads that are not
// present never hold the gate.
INSTANTIATE_TEST_SUITE_P(
    Table, Held,
    ::testing::Values(
        HeldCase{"nothing", [](P&, K&, M&) {}, false},
        HeldCase{"Enter", [](P&, K& k, M&) { k[0x0D] = true; }, true},
        HeldCase{"backspace (8)", [](P&, K& k, M&) { k[8] = true; }, true},
        HeldCase{"code 254", [](P&, K& k, M&) { k[254] = true; }, true},
        HeldCase{"code 255", [](P&, K& k, M&) { k[255] = true; }, false},
        HeldCase{"mouse buttons", [](P&, K& k, M&) { for (int v = 0; v < 8; ++v) k[v] = true; }, false},
        HeldCase{"lock keys", [](P&, K& k, M&) { k[20] = k[144] = k[145] = true; }, false},
        HeldCase{"stick 18000", [](P& p, K&, M&) { p[0].left_x = 18000; p[0].right_y = -18000; }, false},
        HeldCase{"stick 18001", [](P& p, K&, M&) { p[0].right_x = 18001; }, true},
        HeldCase{"stick -32768", [](P& p, K&, M&) { p[0].left_y = -32768; }, true},
        HeldCase{"trigger 30", [](P& p, K&, M&) { p[0].left_trigger = 30; p[0].right_trigger = 30; }, false},
        HeldCase{"trigger 31", [](P& p, K&, M&) { p[0].right_trigger = 31; }, true},
        HeldCase{"pad button", [](P& p, K&, M&) { p[0].buttons = 0x0010; }, true},
        HeldCase{"unbound pad button (back)", [](P& p, K&, M&) { p[0].buttons = 0x0020 | 0x0040 | 0x0080; }, false},
        HeldCase{"pad fields of a raw joystick", [](P& p, K&, M&) { p[1].buttons = 1; p[1].left_x = 32767; }, false},
        HeldCase{"raw button", [](P& p, K&, M&) { p[1].raw_buttons = 1ull << 40; }, true},
        HeldCase{"raw hat", [](P& p, K&, M&) { p[1].hats[3] = 8; }, true},
        HeldCase{"unbound raw buttons", [](P& p, K&, M&) { p[1].raw_buttons = ~(1ull << 40); }, false},
        HeldCase{"unbound hat directions", [](P& p, K&, M&) { p[1].hats[3] = 1 | 2 | 4; }, false},
        HeldCase{"unbound hats", [](P& p, K&, M&) { p[1].hats = {8, 8, 8, 0}; }, false},
        HeldCase{"raw axis off centre", [](P& p, K&, M&) { p[1].axes[0] = -32768; }, false},
        HeldCase{"raw button on a gamepad port", [](P& p, K&, M&) { p[0].raw_buttons = 1; }, false},
        HeldCase{"unused port", [](P& p, K&, M&) { p[2].buttons = 0xFFFF; p[2].left_x = -32768; }, false},
        HeldCase{"used port without device", [](P& p, K&, M&) { p[3].buttons = 1; }, false},
        HeldCase{"mapped button", [](P&, K&, M& m) { m[3].present = 1; m[3].buttons = 0x0001; }, true},
        HeldCase{"mapped stick 0.2", [](P&, K&, M& m) { m[3].present = 1; m[3].stick_x = 0.2f; m[3].stick_y = -0.2f; }, false},
        HeldCase{"mapped stick 0.21", [](P&, K&, M& m) { m[3].present = 1; m[3].stick_y = -0.21f; }, true},
        HeldCase{"absent controller", [](P&, K&, M& m) { m[3].buttons = 0x8000; }, false}));

} // namespace
