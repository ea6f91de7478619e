// The input bridge: pad conversion, the controller results that krvl_poll_si
// leaves in an 8 MiB RDRAM block, the input callbacks and the other hooks
// the game code calls.
#include "host/input_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "host/host_globals.hpp"
#include "krvl/controls/controls.hpp"
#include "zaziridured/rdram.hpp"
#include "sdl_test_support.hpp"
#include "temp_folder.hpp"

using krvl::input::PadState;
using Pads = std::array<PadState, 4>;

namespace {

// Size of the whole RDRAM image each fixture fills.
constexpr std::size_t rdram_bytes = zaziridured::rdram_size;

// The byte at a game address, read with the byte rule (word-swapped bytes).
std::uint8_t game_byte(const std::vector<std::uint8_t>& rdram, std::uint32_t address) {
    // Subtracts the 0x80000000 base and flips the low two bits to reach the byte inside its 32-bit
    // word. For example, 0x80077058 becomes offset 0x7705B. at() throws for an address past the
    // image.
    return rdram.at((address - 0x80000000u) ^ 3u);
}

// Reads count consecutive game addresses, each through the swap, so the result is in game order
// rather than host order.
std::vector<std::uint8_t> game_bytes(const std::vector<std::uint8_t>& rdram, std::uint32_t address, int count) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < count; i++) out.push_back(game_byte(rdram, address + static_cast<std::uint32_t>(i)));
    return out;
}

// The leading 1 marks the pad present. The remaining fields are buttons and the two stick axes.
PadState pad(std::uint16_t buttons, float x, float y) { return PadState{1, buttons, x, y}; }

class InputBridge : public ::testing::Test {
protected:
    // Fills RDRAM with 0xAA so that any byte the bridge did not write stays recognisable. It also
    // clears the shared input globals between tests.
    void SetUp() override {
        rdram.assign(rdram_bytes, 0xAA);
        g_is_headless = true;
        g_controllers = {};
        g_buttons = 0;
        g_stick_x = 0.0f;
        g_stick_y = 0.0f;
    }
    void TearDown() override { g_is_headless = false; }

    std::vector<std::uint8_t> rdram;
};

using Bytes = std::vector<std::uint8_t>;
// A six-byte record holds buttons (high byte first), stick x, stick y, then an error byte that is
// 8 for an absent pad. An eight-byte block holds 0xFF 0x01, the receive size, 0x01, then the same
// four input bytes.
const Bytes absent_record = {0, 0, 0, 0, 8, 0};
const Bytes absent_block = {0xFF, 0x01, 0x84, 0x01, 0, 0, 0, 0};

// The axis is scaled by 80, truncated toward zero and clamped to ±80. For example, 0.999 gives
// 79.92, which becomes 79, and 0.0124 gives 0.992, which becomes 0. NaN gives 0.
TEST(SiConversion, StickIsTruncatedAndClamped) {
    const struct {
        float in;
        int out;
    } cases[] = {{1.0f, 80},   {-1.0f, -80}, {0.55f, 44},  {-0.55f, -44}, {0.0124f, 0}, {-0.0124f, 0},
                 {1.5f, 80},   {-7.0f, -80}, {0.999f, 79}, {std::numeric_limits<float>::infinity(), 80},
                 {-std::numeric_limits<float>::infinity(), -80}, {std::nanf(""), 0}};
    for (const auto& c : cases) EXPECT_EQ(si_stick(c.in), c.out) << c.in;
}

TEST(SiConversion, PresentAndAbsentPads) {
    // 0.5 * 80 = 40 and -0.25 * 80 = -20. The later byte tables store -20 as 0xEC.
    const SiPad present = si_pad(pad(0x9020, 0.5f, -0.25f));
    EXPECT_EQ(present.buttons, 0x9020);
    EXPECT_EQ(present.stick_x, 40);
    EXPECT_EQ(present.stick_y, -20);
    EXPECT_EQ(present.error, 0);
    EXPECT_EQ(present.receive_size, 0x04);
    // An absent pad reports nothing of what it holds.
    const SiPad absent = si_pad(PadState{0, 0xFFFF, 1.0f, 1.0f});
    EXPECT_EQ(absent.buttons, 0);
    EXPECT_EQ(absent.stick_x, 0);
    EXPECT_EQ(absent.stick_y, 0);
    EXPECT_EQ(absent.error, 8);
    EXPECT_EQ(absent.receive_size, 0x84);
}

TEST_F(InputBridge, SiResultsInGameMemory) {
    struct Case {
        const char* name;
        Pads pads;
        std::uint8_t mask;
        std::array<Bytes, 4> records;
        std::array<Bytes, 4> blocks;
    };
    const Case cases[] = {
        {"only pad 2",
         {PadState{}, PadState{}, pad(0x9020, 0.5f, -0.25f), PadState{}},
         0x04,
         {absent_record, absent_record, Bytes{0x90, 0x20, 40, 0xEC, 0, 0}, absent_record},
         {absent_block, absent_block, Bytes{0xFF, 0x01, 0x04, 0x01, 0x90, 0x20, 40, 0xEC}, absent_block}},
        {"all four",
         {pad(0x8000, 1.0f, -1.0f), pad(0x0001, 0.0f, 0.0f), pad(0x1000, 2.0f, 0.55f), pad(0xFFFF, -0.3f, 0.3f)},
         0x0F,
         {Bytes{0x80, 0x00, 80, 0xB0, 0, 0}, Bytes{0x00, 0x01, 0, 0, 0, 0}, Bytes{0x10, 0x00, 80, 44, 0, 0},
          Bytes{0xFF, 0xFF, 0xE8, 24, 0, 0}},
         {Bytes{0xFF, 0x01, 0x04, 0x01, 0x80, 0x00, 80, 0xB0}, Bytes{0xFF, 0x01, 0x04, 0x01, 0x00, 0x01, 0, 0},
          Bytes{0xFF, 0x01, 0x04, 0x01, 0x10, 0x00, 80, 44}, Bytes{0xFF, 0x01, 0x04, 0x01, 0xFF, 0xFF, 0xE8, 24}}},
        {"none",
         {},
         0x00,
         {absent_record, absent_record, absent_record, absent_record},
         {absent_block, absent_block, absent_block, absent_block}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refills RDRAM per case so that bytes written by an earlier case cannot pass for this
        // one's.
        rdram.assign(rdram_bytes, 0xAA);
        write_si_results(rdram.data(), c.pads);
        for (std::uint32_t i = 0; i < 4; i++) {
            // Records are six bytes apart from 0x80077058, and blocks are eight bytes apart from
            // 0x800F7B30.
            EXPECT_EQ(game_bytes(rdram, 0x80077058u + 6 * i, 6), c.records[i]) << "record " << i;
            EXPECT_EQ(game_bytes(rdram, 0x800F7B30u + 8 * i, 8), c.blocks[i]) << "block " << i;
        }
        // Bit i is set for each present pad, so only pad 2 gives 0x04.
        EXPECT_EQ(game_byte(rdram, 0x800522D0u), c.mask);
        // This byte is 4 in every case, even when no pad is present.
        EXPECT_EQ(game_byte(rdram, 0x80100184u), 4);
        // Bytes next to the written areas are untouched.
        for (std::uint32_t a : {0x80077057u, 0x80077070u, 0x800F7B2Fu, 0x800F7B50u, 0x800522CFu, 0x800522D1u,
                                0x80100183u, 0x80100185u}) {
            EXPECT_EQ(game_byte(rdram, a), 0xAA) << std::hex << a;
        }
    }
}

TEST_F(InputBridge, HeadlessPollReportsPortZeroFromTheScript) {
    // Port 0 is present before the script sets anything; what g_controllers
    // holds for port 0 does not count in a headless run.
    g_controllers[0] = PadState{0, 0x1234, 1.0f, 1.0f};
    // Pad 3 carries buttons 0x0020 and x -1.0, which appears as 0xB0 in its record.
    g_controllers[3] = pad(0x0020, -1.0f, 0.0f);
    recomp_context ctx{};
    // The mask 0x09 marks ports 0 and 3. Port 0 uses the script's values, which are still zero,
    // and its error byte of 0 shows it is present.
    krvl_poll_si(rdram.data(), &ctx);
    EXPECT_EQ(game_byte(rdram, 0x800522D0u), 0x09);
    EXPECT_EQ(game_bytes(rdram, 0x80077058u, 6), (Bytes{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(game_bytes(rdram, 0x80077058u + 18, 6), (Bytes{0x00, 0x20, 0xB0, 0, 0, 0}));

    // 0x8000 | 0x2000 gives buttons 0xA000, and 0.75 * 80 = 60 for stick x.
    g_buttons = 0x8000 | 0x2000;
    g_stick_x = 0.75f;
    krvl_poll_si(rdram.data(), &ctx);
    EXPECT_EQ(game_bytes(rdram, 0x80077058u, 6), (Bytes{0xA0, 0x00, 60, 0, 0, 0}));
    EXPECT_EQ(game_bytes(rdram, 0x800F7B30u, 8), (Bytes{0xFF, 0x01, 0x04, 0x01, 0xA0, 0x00, 60, 0}));
}

// Ports 0 and 1 are present and report values. Every other port returns false and leaves the
// caller's sentinels 0xEEEE and 9.0 in place.
TEST_F(InputBridge, CallbacksRefusePortsOutsideTheFour) {
    g_buttons = 0x4000;
    g_stick_x = -0.5f;
    g_stick_y = 0.25f;
    g_controllers[1] = pad(0x0800, 0.1f, 0.2f);
    const zaziridured::input::callbacks_t cb = input_callbacks();
    ASSERT_NE(cb.poll_input, nullptr);
    ASSERT_NE(cb.set_rumble, nullptr);
    // Both hooks are called once before the table, and neither changes what get_input reports
    // afterwards.
    cb.poll_input();
    cb.set_rumble(0, true);

    struct Case {
        int port;
        bool result;
        std::uint16_t buttons;
        float x, y;
        int device;
    };
    const Case cases[] = {
        {0, true, 0x4000, -0.5f, 0.25f, 1},   // headless port 0: the script's values
        {1, true, 0x0800, 0.1f, 0.2f, 1},     // present pad
        {2, false, 0xEEEE, 9.0f, 9.0f, 0},    // absent: outputs untouched
        {4, false, 0xEEEE, 9.0f, 9.0f, 0},    // past the last port
        {-1, false, 0xEEEE, 9.0f, 9.0f, 0},   // negative ports index nothing
        {-100000, false, 0xEEEE, 9.0f, 9.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        std::uint16_t buttons = 0xEEEE;
        float x = 9.0f, y = 9.0f;
        EXPECT_EQ(cb.get_input(c.port, &buttons, &x, &y), c.result);
        EXPECT_EQ(buttons, c.buttons);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        // Device info is 1 for a present port and 0 otherwise, and pak is 0 for every port listed.
        const auto info = cb.get_connected_device_info(c.port);
        EXPECT_EQ(info.device, c.device);
        EXPECT_EQ(info.pak, 0);
    }
}

// Choice -1 writes and prints nothing but still sets the applied flag. Choices 0 to 2 are written
// as one byte and reported once.
TEST_F(InputBridge, OriginalResolutionAppliesOnce) {
    struct Case {
        std::int32_t choice;
        int written; // -1: nothing
        const char* line;
    };
    const Case cases[] = {
        {-1, -1, ""},
        {0, 0, "[Graphics] Original startup mode: Off; subsequent Setup choices remain available.\n"},
        {1, 1, "[Graphics] Original startup mode: Half; subsequent Setup choices remain available.\n"},
        {2, 2, "[Graphics] Original startup mode: Full; subsequent Setup choices remain available.\n"},
    };
    // The global choice is restored after the loop so later tests see the value they started with.
    const std::int32_t saved = g_original_resolution;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        rdram.assign(rdram_bytes, 0xAA);
        g_original_resolution_applied = false;
        g_original_resolution = c.choice;
        testing::internal::CaptureStdout();
        krvl_apply_original_resolution(rdram.data());
        // A later call does nothing, even with another choice.
        g_original_resolution = 2;
        krvl_apply_original_resolution(rdram.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(game_byte(rdram, 0x80102344u), c.written < 0 ? 0xAA : c.written);
        // Only the single byte at 0x80102344 is written. Its neighbour keeps the fill value.
        EXPECT_EQ(game_byte(rdram, 0x80102345u), 0xAA);
        EXPECT_TRUE(g_original_resolution_applied);
    }
    g_original_resolution = saved;
}

TEST(GameHooks, SyscallHandlerAndReplacement) {
    recomp_context ctx{};
    ctx.r2 = 0x1234;
    // The replaced function clears r2, which was set to 0x1234 beforehand. Both calls here accept
    // a null RDRAM pointer.
    func_8004A580(nullptr, &ctx);
    EXPECT_EQ(ctx.r2, 0u);
    testing::internal::CaptureStderr();
    // The address is printed to stderr in hexadecimal with a 0x prefix.
    recomp_syscall_handler(nullptr, &ctx, static_cast<std::int32_t>(0x80000040u));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Syscall] Syscall triggered at VRAM 0x80000040\n");
}

} // namespace

// Interactive runs: the callbacks refresh the host copy from the controls
// service, here fed by an SDL virtual gamepad.
namespace {

// Requires a working SDL session and runs non-headless. TearDown shuts down the controls service
// that each test initializes.
class InteractiveInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sdl.ok) << SDL_GetError();
        g_is_headless = false;
        g_controllers = {};
        g_buttons = 0;
    }
    void TearDown() override {
        krvl::controls::shutdown();
    }
    // The service polls devices at most every 4 ms.
    void next_poll() { std::this_thread::sleep_for(std::chrono::milliseconds(6)); }

    krvl::test::SdlSession sdl;
    // A fresh temporary folder is handed to the controls service as its directory.
    krvl_test::TempFolder folder{"krvl-bridge"};
    std::filesystem::path dir = folder.path();
};

TEST_F(InteractiveInput, CallbacksAndPollReadTheControlsService) {
    krvl::test::VirtualDevice gamepad(true, "Bridge Pad");
    testing::internal::CaptureStdout();
    // Initialization output is captured and discarded.
    krvl::controls::initialize(dir);
    testing::internal::GetCapturedStdout();

    // next_poll waits 6 ms, longer than the service's 4 ms poll interval, so the press is seen.
    gamepad.button(0, true); // the south face button: N64 A by default
    next_poll();
    // Copies the service state into g_buttons and g_controllers. Only the virtual pad's port is
    // present.
    update_key_input();
    EXPECT_EQ(g_buttons.load(), 0x8000);
    EXPECT_TRUE(g_controllers[0].present);
    EXPECT_FALSE(g_controllers[1].present);

    gamepad.button(0, false);
    next_poll();
    std::uint16_t buttons = 0xEEEE;
    float x = 9.0f, y = 9.0f;
    // get input refreshes first.
    EXPECT_TRUE(input_get(0, &buttons, &x, &y));
    EXPECT_EQ(buttons, 0);
    EXPECT_EQ(g_buttons.load(), 0);
    EXPECT_FALSE(input_get(1, &buttons, &x, &y));
    EXPECT_EQ(input_device_info(0).device, 1);
    EXPECT_EQ(input_device_info(1).device, 0);

    std::vector<std::uint8_t> rdram(rdram_bytes, 0xAA);
    gamepad.button(0, true);
    next_poll();
    recomp_context ctx{};
    // Polling also refreshes, so only port 0 is marked (0x01), with A as 0x8000. Port 1 gets the
    // absent record.
    krvl_poll_si(rdram.data(), &ctx);
    EXPECT_EQ(game_byte(rdram, 0x800522D0u), 0x01);
    EXPECT_EQ(game_bytes(rdram, 0x80077058u, 6), (Bytes{0x80, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(game_bytes(rdram, 0x80077058u + 6, 6), absent_record);
}

} // namespace
