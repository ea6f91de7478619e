// The keyboard as the Linux game window delivers it: key events while the
// window has the focus.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/service_state.hpp"

#include "sdl_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace krvl;
using krvl::test::ManualClock;
using namespace std::chrono_literals;

namespace {

// Enter's key code, pressed and released in the gate test.
constexpr int vk_return = 0x0D;

class Keyboard : public ::testing::Test {
protected:
    // The manual clock is installed before initialize so the service takes its times from it. The
    // folder does not exist, so no controls.json is loaded and the built-in profiles are applied
    // explicitly. The captured stdout is thrown away.
    void SetUp() override {
        controls::state::set_clock(&ManualClock::now);
        testing::internal::CaptureStdout();
        controls::initialize(std::filesystem::temp_directory_path() / "krvl-no-such-dir");
        testing::internal::GetCapturedStdout();
        controls::state::apply_config(input::default_controls());
        // Keys count only with the focus and a non-null game window; the focus and no-window tests
        // below depend on both being set here.
        controls::focus_event(true);
        controls::set_game_window(reinterpret_cast<controls::WindowHandle>(0x1234));
    }
    void TearDown() override {
        // The focus is dropped before shutdown, which releases any key a test left held.
        controls::focus_event(false);
        controls::shutdown();
        controls::state::set_clock(nullptr);
    }
    // Advancing 4 ms each time gets every poll past the service's 4 ms throttle.
    std::array<input::PadState, 4> poll() {
        ManualClock::advance(4ms);
        controls::poll();
        return controls::snapshot();
    }
};

// Player 0 owns the keyboard in the built-in profiles, so only its buttons change.
TEST_F(Keyboard, KeysReachOnlyTheOwnerWhileFocused) {
    controls::key_event('X', true);
    auto s = poll();
    EXPECT_EQ(s[0].buttons, 0x8000);
    EXPECT_EQ(s[1].buttons, 0);
    // Losing the focus releases held keys, and they stay released after the focus returns until
    // they are pressed again.
    controls::focus_event(false);
    s = poll();
    EXPECT_EQ(s[0].buttons, 0);
    controls::focus_event(true);
    s = poll();
    EXPECT_EQ(s[0].buttons, 0); // the key was released with the focus
}

TEST_F(Keyboard, SideSpecificModifiersSetTheGenericCode) {
    controls::key_event(0xA2, true); // left Ctrl: Z in the built-in profile
    poll();
    // The device state marks both the side-specific code and the generic 0x11.
    const auto keys = controls::state::device_state().keys;
    EXPECT_TRUE(keys[0xA2]);
    EXPECT_TRUE(keys[0x11]);
    EXPECT_EQ(controls::snapshot()[0].buttons, 0x2000);
    controls::key_event(0xA2, false);
}

TEST_F(Keyboard, GateWaitsForEnterButNotForLockKeys) {
    // Enter and Caps Lock are both held when editing ends. Enter holds the gate and Caps Lock does
    // not, so releasing Enter alone opens the gate and the next press reaches player 0.
    controls::key_event(vk_return, true);
    controls::key_event(0x14, true); // Caps Lock
    controls::state::begin_editing();
    poll();
    controls::state::end_editing();
    auto s = poll();
    EXPECT_TRUE(controls::state::release_gate());
    EXPECT_EQ(s[0].buttons, 0);
    controls::key_event(vk_return, false);
    s = poll();
    EXPECT_FALSE(controls::state::release_gate());
    controls::key_event(vk_return, true);
    s = poll();
    EXPECT_EQ(s[0].buttons, 0x1000);
    controls::key_event(vk_return, false);
    controls::key_event(0x14, false);
}

TEST_F(Keyboard, NoKeysWithoutAGameWindow) {
    // With a null game window, key events reach no player.
    controls::set_game_window(nullptr);
    controls::key_event('X', true);
    EXPECT_EQ(poll()[0].buttons, 0);
    controls::key_event('X', false);
}

} // namespace
