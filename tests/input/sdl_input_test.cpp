// The SDL pad backend against SDL virtual joysticks and gamepads.
#include "krvl/input/sdl_input.hpp"

#include "sdl_test_support.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

using namespace krvl::input;
using krvl::test::ManualClock;
using krvl::test::SdlSession;
using krvl::test::VirtualDevice;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets its own SDL session, a temporary folder to pass to initialize, and a backend
// driven by ManualClock, so the scan throttle moves only when a test advances the clock. SetUp
// records everything initialize prints into log.
class Backend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sdl.ok) << SDL_GetError();
        testing::internal::CaptureStdout();
        input = std::make_unique<SDLInput>(&ManualClock::now);
        ASSERT_TRUE(input->initialize(dir.path()));
        log = testing::internal::GetCapturedStdout();
    }
    // Releases the backend before the temporary folder and the SDL session are destroyed.
    void TearDown() override { input.reset(); }

    RawPads update() {
        RawPads pads;
        // Starting from a dirty value checks that update rewrites every port, not just the ones
        // with devices.
        pads[0].connected = true; // must be overwritten
        input->update(pads);
        return pads;
    }
    // Moves past the scan throttle and updates.
    RawPads scan() {
        // 250 ms is the smallest step that lets the next update look for new devices, as
        // ScansAtMostEvery250ms pins down.
        ManualClock::advance(250ms);
        return update();
    }
    std::string logged(const std::function<void()>& f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    SdlSession sdl;
    krvl_test::TempFolder dir;
    std::unique_ptr<SDLInput> input;
    std::string log;
};

TEST_F(Backend, StartsAndAnnouncesTheVersion) {
    SDL_version v{};
    SDL_GetVersion(&v);
    EXPECT_EQ(log, "[SDL input] SDL " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                       std::to_string(v.patch) + "; gamepads and raw joysticks, four independent ports.\n");
    const RawPads pads = update();
    for (const RawPad& p : pads) {
        EXPECT_FALSE(p.connected);
    }
}

// The first update already finds the pad without advancing the clock, so the first scan runs at
// once.
TEST_F(Backend, GamepadButtonsSticksAndTriggers) {
    VirtualDevice pad(true, "Test Pad");
    const std::string announced = logged([&] { update(); });
    EXPECT_EQ(announced, "[SDL input] Port 1: Test Pad (mapped gamepad)\n");

    // SDL gamepad button i of the virtual pad, and the bit it must give.
    const std::uint16_t bits[15] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0020, 0, 0x0010, 0x0040,
                                    0x0080, 0x0100, 0x0200, 0x0001, 0x0002, 0x0004, 0x0008};
    for (int b = 0; b < 15; ++b) {
        pad.button(b, true);
        const RawPad p = update()[0];
        EXPECT_EQ(p.buttons, bits[b]) << b;
        EXPECT_EQ(p.raw_buttons, 1ull << b) << b;
        pad.button(b, false);
    }
    pad.axis(0, -32768);
    pad.axis(1, -32768); // up
    pad.axis(2, 1234);
    pad.axis(3, 32767); // down
    pad.axis(4, 32767);
    // Both Y axes are flipped (-32768 up becomes 32767, 32767 down becomes -32767), while the raw
    // axes array keeps the unflipped SDL values. The left trigger at 32767 gives 255, and the
    // untouched right trigger gives 0.
    RawPad p = update()[0];
    EXPECT_TRUE(p.connected);
    EXPECT_FALSE(p.raw);
    EXPECT_EQ(p.left_x, -32768);
    EXPECT_EQ(p.left_y, 32767);
    EXPECT_EQ(p.right_x, 1234);
    EXPECT_EQ(p.right_y, -32767);
    EXPECT_EQ(p.left_trigger, 255);
    EXPECT_EQ(p.right_trigger, 0);
    EXPECT_EQ(p.axis_count, 6);
    EXPECT_EQ(p.button_count, 15);
    EXPECT_EQ(p.axes[0], -32768);
    EXPECT_EQ(p.axes[3], 32767);
}

// SDL may change the virtual axis value it reports for a trigger, so the expected value comes from
// SDL's own gamepad reading. The table matches truncating value times 255 / 32767 with negatives
// at 0: 128 gives 0, 129 gives 1, 16384 gives 127. flip_stick_axis clamps the negated -32768 to
// 32767.
TEST_F(Backend, TriggerScalingFollowsTheGamepadValue) {
    VirtualDevice pad(true, "Trigger Pad");
    SDL_GameController* own = SDL_GameControllerOpen(0);
    ASSERT_NE(own, nullptr);
    for (Sint16 raw : {Sint16(-32768), Sint16(-32600), Sint16(-30000), Sint16(0), Sint16(20000), Sint16(32767)}) {
        pad.axis(5, raw);
        const RawPad p = update()[0];
        const Sint16 value = SDL_GameControllerGetAxis(own, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
        EXPECT_EQ(p.right_trigger, scale_trigger(value)) << raw;
    }
    SDL_GameControllerClose(own);

    const std::pair<std::int16_t, int> table[] = {{-1, 0}, {0, 0}, {128, 0}, {129, 1}, {16384, 127}, {32767, 255}};
    for (auto [value, expected] : table) {
        EXPECT_EQ(scale_trigger(value), expected) << value;
    }
    EXPECT_EQ(flip_stick_axis(-32768), 32767);
    EXPECT_EQ(flip_stick_axis(32767), -32767);
    EXPECT_EQ(flip_stick_axis(0), 0);
    EXPECT_EQ(flip_stick_axis(-100), 100);
}

// The device has 20 axes, 100 buttons and 6 hats. Counts are capped at 16, 64 and 4, and input
// past those limits (axis 16, button 64, hat 4) is dropped. A raw joystick fills only the raw
// fields and leaves the mapped buttons, sticks and triggers at zero.
TEST_F(Backend, RawJoystickCountsAreClamped) {
    VirtualDevice stick(false, "Big Stick", 20, 100, 6);
    const std::string announced = logged([&] { update(); });
    EXPECT_EQ(announced, "[SDL input] Port 1: Big Stick (raw joystick: configure with F7)\n");
    stick.button(63, true);
    stick.button(64, true);
    stick.button(0, true);
    stick.axis(15, -20000);
    stick.axis(16, 30000);
    stick.hat(3, SDL_HAT_RIGHTUP);
    stick.hat(4, SDL_HAT_DOWN);
    const RawPad p = update()[0];
    EXPECT_TRUE(p.connected);
    EXPECT_TRUE(p.raw);
    EXPECT_EQ(p.axis_count, 16);
    EXPECT_EQ(p.button_count, 64);
    EXPECT_EQ(p.hat_count, 4);
    EXPECT_EQ(p.raw_buttons, (1ull << 63) | 1ull);
    EXPECT_EQ(p.axes[15], -20000);
    EXPECT_EQ(p.hats[3], 3);
    EXPECT_EQ(p.buttons, 0);
    EXPECT_EQ(p.left_x, 0);
    EXPECT_EQ(p.left_trigger, 0);
}

// A port remembers the last device it held, name included. Disconnects show up on a plain update,
// but new devices are only taken in on a scan.
TEST_F(Backend, PortsStayStickyAcrossUnplugAndReplug) {
    auto a = std::make_unique<VirtualDevice>(true, "Pad A");
    auto b = std::make_unique<VirtualDevice>(true, "Pad B");
    auto c = std::make_unique<VirtualDevice>(false, "Stick C", 2, 4, 0);
    RawPads pads = update();
    EXPECT_TRUE(pads[0].connected && pads[1].connected && pads[2].connected);
    EXPECT_FALSE(pads[3].connected);
    EXPECT_EQ(input->names()[1], "Pad B");

    b.reset();
    std::string out = logged([&] { pads = update(); });
    EXPECT_EQ(out, "[SDL input] Port 2 disconnected: Pad B\n");
    EXPECT_FALSE(pads[1].connected);
    EXPECT_EQ(input->names()[1], "Pad B");

    // A new pad takes the port that never held a device.
    auto d = std::make_unique<VirtualDevice>(true, "Pad D", 6, 15, 1, 0x4444);
    out = logged([&] { pads = scan(); });
    EXPECT_EQ(out, "[SDL input] Port 4: Pad D (mapped gamepad)\n");

    // The first pad comes back to its own port.
    b = std::make_unique<VirtualDevice>(true, "Pad B");
    out = logged([&] { pads = scan(); });
    EXPECT_EQ(out, "[SDL input] Port 2: Pad B (mapped gamepad)\n");

    // With every free port used before, a newcomer takes the lowest free one.
    c.reset();
    a.reset();
    // This update records both removals before the scan that brings in the newcomer.
    update();
    auto e = std::make_unique<VirtualDevice>(true, "Pad E", 6, 15, 1, 0x5555);
    out = logged([&] { pads = scan(); });
    EXPECT_EQ(out, "[SDL input] Port 1: Pad E (mapped gamepad)\n");
    EXPECT_TRUE(pads[0].connected);
    EXPECT_FALSE(pads[2].connected);
}

// With all four ports taken, the raw fifth device is not put on any port, so no port reports raw.
TEST_F(Backend, FifthDeviceWaitsForAFreePort) {
    std::vector<std::unique_ptr<VirtualDevice>> pads;
    for (int i = 0; i < 4; ++i) {
        pads.push_back(std::make_unique<VirtualDevice>(true, "Pad " + std::to_string(i)));
    }
    update();
    auto fifth = std::make_unique<VirtualDevice>(false, "Fifth", 2, 2, 0);
    RawPads state = scan();
    for (const RawPad& p : state) {
        EXPECT_FALSE(p.raw);
    }
    pads[2].reset();
    state = update();
    // The freed port reads disconnected right away, but the waiting device only takes it at the
    // next scan.
    EXPECT_FALSE(state[2].connected); // no scan yet
    const std::string out = logged([&] { state = scan(); });
    EXPECT_EQ(out, "[SDL input] Port 3: Fifth (raw joystick: configure with F7)\n");
    EXPECT_TRUE(state[2].connected && state[2].raw);
}

// The first update scans. A device added afterwards stays unseen until at least 250 ms have passed
// since that scan.
TEST_F(Backend, ScansAtMostEvery250ms) {
    update();
    VirtualDevice pad(true, "Late Pad");
    ManualClock::advance(249ms);
    EXPECT_FALSE(update()[0].connected);
    ManualClock::advance(1ms);
    EXPECT_TRUE(update()[0].connected);
}

// A device whose SDL player index is set goes to the port with that index (3 is Port 4). A later
// pad without one still takes the lowest free port.
TEST_F(Backend, PlayerIndexPicksAFreshPort) {
    VirtualDevice first(true, "Indexed Pad");
    first.player_index(3);
    std::string out = logged([&] { update(); });
    EXPECT_EQ(out, "[SDL input] Port 4: Indexed Pad (mapped gamepad)\n");
    VirtualDevice second(true, "Other Pad", 6, 15, 1, 0x4321);
    out = logged([&] { scan(); });
    EXPECT_EQ(out, "[SDL input] Port 1: Other Pad (mapped gamepad)\n");
}

// The identity is the GUID string, a colon, then the serial if it is non-empty, otherwise the
// path, otherwise nothing.
TEST(DeviceIdentity, SerialThenPath) {
    EXPECT_EQ(device_identity("0300abcd", "SN1", "/dev/input/event3"), "0300abcd:SN1");
    EXPECT_EQ(device_identity("0300abcd", "", "/dev/input/event3"), "0300abcd:/dev/input/event3");
    EXPECT_EQ(device_identity("0300abcd", nullptr, "/dev/input/event4"), "0300abcd:/dev/input/event4");
    EXPECT_EQ(device_identity("0300abcd", nullptr, nullptr), "0300abcd:");
    // Two identical pads without serials on different paths stay apart.
    EXPECT_NE(device_identity("0300abcd", nullptr, "usb-1"), device_identity("0300abcd", nullptr, "usb-2"));
}

// A gamecontrollerdb.txt in the folder given to initialize is loaded, and its count is the first
// line printed. Its entry for the joystick's GUID and this platform turns the device into a mapped
// gamepad, so raw button 1, mapped as b, yields 0x2000.
TEST(SdlMappingFile, TurnsARawJoystickIntoAGamepad) {
    SdlSession sdl;
    ASSERT_TRUE(sdl.ok);
    VirtualDevice stick(false, "Mapped Stick", 2, 4, 0, 0x6666);
    char guid[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(stick.handle), guid, sizeof guid);
    krvl_test::TempFolder dir;
    {
        std::ofstream db(dir.path() / "gamecontrollerdb.txt", std::ios::binary);
        db << guid << ",Mapped Stick,a:b0,b:b1,leftx:a0,lefty:a1,platform:" << SDL_GetPlatform() << ",\n";
    }
    testing::internal::CaptureStdout();
    SDLInput input(&ManualClock::now);
    ASSERT_TRUE(input.initialize(dir.path()));
    RawPads pads;
    input.update(pads);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[SDL input] Local gamepad mappings: 1.\n", 0), 0u) << out;
    EXPECT_NE(out.find("[SDL input] Port 1: Mapped Stick (mapped gamepad)\n"), std::string::npos) << out;
    stick.button(1, true);
    ManualClock::advance(1ms);
    input.update(pads);
    EXPECT_EQ(pads[0].buttons, 0x2000);
}

// A folder in place of the mapping file makes the load report -1, as SDL returns on a failed read,
// but initialize still succeeds.
TEST(SdlMappingFile, DirectoryInPlaceOfTheFileReportsANegativeCount) {
    SdlSession sdl;
    ASSERT_TRUE(sdl.ok);
    krvl_test::TempFolder dir;
    fs::create_directory(dir.path() / "gamecontrollerdb.txt");
    testing::internal::CaptureStdout();
    SDLInput input(&ManualClock::now);
    ASSERT_TRUE(input.initialize(dir.path()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[SDL input] Local gamepad mappings: -1.", 0), 0u) << out;
}

} // namespace
