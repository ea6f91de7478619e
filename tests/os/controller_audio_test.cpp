// Controller, rumble pak and audio bridges over the host tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <vector>

#include "zaziridured/callbacks.hpp"
#include "zaziridured/controller_audio.hpp"

namespace zr = zaziridured;
using zr::PTR;

namespace {

// Each case is a host stick position (x, y) and the signed values convert_to_n64_range must
// produce for it.
struct Stick {
    float x, y;
    int8_t sx, sy;
};

// Full deflection on an axis gives ±82, half gives 41, and a diagonal gives 69 on both axes.
// Points outside the octagon are pulled back onto its edge: (2, 0) gives 82 and (3, 3) gives 69,
// 69.
TEST(Stick, OctagonTable) {
    const Stick cases[] = {
        {1, 0, 82, 0},         {0, -1, 0, -82},     {0.5f, 0, 41, 0},      {0.7071f, 0.7071f, 69, 69},
        {0, 0, 0, 0},          {2, 0, 82, 0},       {-1, 0, -82, 0},       {0, 1, 0, 82},
        {-0.7071f, -0.7071f, -69, -69}, {3, 3, 69, 69},
    };
    for (const auto& c : cases) {
        // The value 99 is outside every expected value, so a passing case shows that both outputs
        // were written.
        int8_t x = 99, y = 99;
        zr::convert_to_n64_range(c.x, c.y, x, y);
        EXPECT_EQ(x, c.sx) << c.x << "," << c.y;
        EXPECT_EQ(y, c.sy) << c.x << "," << c.y;
    }
}

// Every test gets its own zeroed RDRAM of rdram_size bytes. The destructor empties the input and
// audio tables so a later test never sees this test's host entries.
class Bridges : public ::testing::Test {
protected:
    Bridges() : storage(new uint8_t[zr::rdram_size]()) { rdram = storage.get(); }
    ~Bridges() override {
        zr::input::set_callbacks({});
        zr::set_audio_callbacks({});
    }
    std::unique_ptr<uint8_t[]> storage;
    uint8_t* rdram;
    // Four 4-byte controller status records start here: a u16 type at offset 0, the accessory byte
    // at 2 and the error byte at 3.
    const PTR status = static_cast<PTR>(0x80100000u);
    // The pak record osMotorInit fills: the status word at 0, the queue at 4 and the channel at 8.
    const PTR pfs = static_cast<PTR>(0x80100100u);
};

// Controller 0: standard controller with a rumble pak; 1: nothing; 2:
// another device kind with another accessory; 3: standard, no pak.
zr::input::connected_device_info_t devices(int i) {
    // Channel 1 and any index past 3 fall to the default, so they read as nothing connected.
    switch (i) {
    case 0:
        return {1, 1};
    case 2:
        return {2, 3};
    case 3:
        return {1, 0};
    default:
        return {0, 0};
    }
}

// These are shared by the tests below: set_rumble appends (channel, on) pairs and poll_input
// counts its calls.
std::vector<std::pair<int, bool>> rumble_calls;
int polls = 0;

// This reads byte off of controller i's record, which sits 4 * i bytes past status.
uint8_t status_byte(uint8_t* rdram, PTR status, int i, int32_t off) { return zr::read_u8(rdram, status + 4 * i + off); }

TEST_F(Bridges, ContInitFillsStatusAndPattern) {
    zr::input::callbacks_t cb{};
    cb.get_connected_device_info = [](int i) -> zr::input::connected_device_info_t {
        return i == 0 ? zr::input::connected_device_info_t{1, 1} : zr::input::connected_device_info_t{0, 0};
    };
    zr::input::set_callbacks(cb);
    for (int i = 0; i < 4; i++) {
        zr::write_u16(rdram, status + 4 * i, 0x7777); // untouched for absent controllers
    }
    uint8_t pattern = 0xF0;
    // The pattern gets bit i for each controller that is present, so only bit 0 is set here.
    EXPECT_EQ(osContInit(rdram, 0, &pattern, status), 0);
    EXPECT_EQ(pattern, 0x01);
    EXPECT_EQ(zr::read_u16(rdram, status), 5);
    EXPECT_EQ(status_byte(rdram, status, 0, 2), 1);
    EXPECT_EQ(status_byte(rdram, status, 0, 3), 0);
    // Absent controllers get error 8 in byte 3, while their type word keeps the 0x7777 written
    // above.
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(status_byte(rdram, status, i, 3), 8) << i;
        EXPECT_EQ(zr::read_u16(rdram, status + 4 * i), 0x7777) << i;
    }

    cb.get_connected_device_info = devices;
    zr::input::set_callbacks(cb);
    // osContGetQuery refills the records from the current table without touching any pattern.
    osContGetQuery(rdram, status);
    EXPECT_EQ(zr::read_u16(rdram, status + 8), 0); // device kind 2 is not a standard controller
    EXPECT_EQ(status_byte(rdram, status, 2, 2), 1);
    EXPECT_EQ(status_byte(rdram, status, 2, 3), 0);
    EXPECT_EQ(zr::read_u16(rdram, status + 12), 5);
    EXPECT_EQ(status_byte(rdram, status, 3, 2), 0);

    // Without the host entry every controller reads as absent.
    zr::input::set_callbacks({});
    // Zeroing the error bytes shows that the 8s checked below are written by this call.
    for (int i = 0; i < 4; i++) {
        zr::write_u8(rdram, status + 4 * i + 3, 0);
    }
    // 0xFF is cleared to 0, so the pattern is overwritten rather than OR-ed into.
    pattern = 0xFF;
    osContInit(rdram, 0, &pattern, status);
    EXPECT_EQ(pattern, 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(status_byte(rdram, status, i, 3), 8) << i;
    }
}

TEST_F(Bridges, ReadDataConvertsSticksAndHonoursChannelCount) {
    zr::input::callbacks_t cb{};
    cb.poll_input = [] { polls++; };
    // Returning false for channel 1 makes it the no-data case.
    cb.get_input = [](int i, uint16_t* buttons, float* x, float* y) {
        if (i == 1) {
            return false;
        }
        *buttons = static_cast<uint16_t>(0x1000 + i);
        *x = 1.0f;
        *y = i == 0 ? 0.0f : -1.0f;
        return true;
    };
    zr::input::set_callbacks(cb);
    EXPECT_EQ(osContSetCh(rdram, 9), 0); // capped at 4
    EXPECT_EQ(osContStartReadData(rdram, 0), 0);
    // osContStartReadData polls the host once, and osContGetReadData then reads what that poll
    // left.
    EXPECT_EQ(polls, 1);

    OSContPad pads[4];
    for (auto& p : pads) {
        // The fields in order are button, stick_x, stick_y and err_no.
        p = {0xEEEE, 5, 5, 0, 0};
    }
    osContGetReadData(pads);
    EXPECT_EQ(pads[0].button, 0x1000);
    // The stick (1, 0) goes through the same octagon mapping as above, giving 82 and 0.
    EXPECT_EQ(pads[0].stick_x, 82);
    EXPECT_EQ(pads[0].stick_y, 0);
    EXPECT_EQ(pads[0].err_no, 0);
    EXPECT_EQ(pads[1].err_no, 8);
    EXPECT_EQ(pads[1].button, 0xEEEE); // other fields left alone
    EXPECT_EQ(pads[3].button, 0x1003);
    // The stick (1, -1) lies beyond the octagon and is clamped to the diagonal 69, -69.
    EXPECT_EQ(pads[3].stick_x, 69);
    EXPECT_EQ(pads[3].stick_y, -69);

    // With two channels, only pads 0 and 1 are written.
    osContSetCh(rdram, 2);
    for (auto& p : pads) {
        p = {0xEEEE, 5, 5, 7, 0};
    }
    osContGetReadData(pads);
    EXPECT_EQ(pads[0].err_no, 0);
    EXPECT_EQ(pads[2].err_no, 7); // beyond the channel count: untouched
    EXPECT_EQ(pads[3].err_no, 7);

    // With no get_input entry, every channel within the count reports error 8. The count is still
    // 2, so pad 2 keeps 7.
    zr::input::set_callbacks({});
    osContGetReadData(pads);
    EXPECT_EQ(pads[0].err_no, 8);
    EXPECT_EQ(pads[1].err_no, 8);
    EXPECT_EQ(pads[2].err_no, 7);
}

TEST_F(Bridges, MotorReturnCodes) {
    zr::input::callbacks_t cb{};
    cb.get_connected_device_info = devices;
    cb.set_rumble = [](int channel, bool on) { rumble_calls.emplace_back(channel, on); };
    zr::input::set_callbacks(cb);
    struct Case {
        int32_t channel;
        int32_t result;
        int32_t status;
    };
    // Each case is channel, return code and status word. Standard controller with rumble pak gives
    // 0 with status 8. Nothing or another device kind gives 4. A standard controller with no pak
    // gives 1.
    const Case cases[] = {{0, 0, 8}, {1, 4, 0}, {2, 4, 0}, {3, 1, 0}};
    for (const auto& c : cases) {
        // The status word is preset to all ones so each case shows it is rewritten.
        zr::write_u32(rdram, pfs, 0xFFFFFFFFu);
        EXPECT_EQ(osMotorInit(rdram, 0x1234, pfs, c.channel), c.result) << c.channel;
        EXPECT_EQ(zr::read_s32(rdram, pfs), c.status) << c.channel;
        EXPECT_EQ(zr::read_s32(rdram, pfs + 4), 0x1234);
        EXPECT_EQ(zr::read_s32(rdram, pfs + 8), c.channel);
        // Whatever the result, osMotorInit leaves 0xFF at offset 101.
        EXPECT_EQ(zr::read_u8(rdram, pfs + 101), 0xFF);
        // After a failed init, osMotorStart returns 5 and, as checked below, never reaches
        // set_rumble.
        if (c.result != 0) {
            EXPECT_EQ(osMotorStart(rdram, pfs), 5);
        }
    }
    EXPECT_TRUE(rumble_calls.empty());

    // A standard controller holding some other accessory.
    cb.get_connected_device_info = [](int) { return zr::input::connected_device_info_t{1, 2}; };
    zr::input::set_callbacks(cb);
    // Accessory kind 2 on a standard controller gives 11. Without the device-info entry, channel 0
    // reads as absent and gives 4.
    EXPECT_EQ(osMotorInit(rdram, 0, pfs, 1), 11);
    cb.get_connected_device_info = nullptr;
    zr::input::set_callbacks(cb);
    EXPECT_EQ(osMotorInit(rdram, 0, pfs, 0), 4);

    cb.get_connected_device_info = devices;
    zr::input::set_callbacks(cb);
    // This is an ASSERT because the start and stop calls below rely on a record that initialised
    // successfully.
    ASSERT_EQ(osMotorInit(rdram, 0, pfs, 0), 0);
    EXPECT_EQ(osMotorStart(rdram, pfs), 0);
    EXPECT_EQ(osMotorStop(rdram, pfs), 0);
    // Any nonzero value passed to __osMotorAccess turns rumble on, and 0 turns it off.
    EXPECT_EQ(__osMotorAccess(rdram, pfs, 7), 0);
    EXPECT_EQ(__osMotorAccess(rdram, pfs, 0), 0);
    EXPECT_EQ(rumble_calls, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}, {0, true}, {0, false}}));

    cb.set_rumble = nullptr; // accepted and ignored
    zr::input::set_callbacks(cb);
    EXPECT_EQ(osMotorStart(rdram, pfs), 0);
}

// A game address that names no record ends the process with a line that
// names the call the game made.
struct BadAddressCase {
    // The test name, a call given a bad game address, and the regex its stderr must match.
    const char* name;
    void (*call)(uint8_t* rdram);
    const char* expected;
};

// gtest uses this to print a parameter by its name instead of its bytes.
void PrintTo(const BadAddressCase& c, std::ostream* os) { *os << c.name; }

class BridgeAddressDeathTest : public ::testing::TestWithParam<BadAddressCase> {};

TEST_P(BridgeAddressDeathTest, NamesTheCaller) {
    // The threadsafe style re-runs the binary so the child executes only this test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BadAddressCase& c = GetParam();
    // If the call returns, the child prints "accepted" and exits 0, which fails both the exit code
    // and the message match.
    EXPECT_EXIT(
        {
            static uint8_t* rdram = new uint8_t[zr::rdram_size]();
            c.call(rdram);
            std::fprintf(stderr, "accepted\n");
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BridgeAddressDeathTest,
    ::testing::Values(
        // Four status records from here would run 4 bytes past the end of RDRAM.
        BadAddressCase{"osContInit",
                       [](uint8_t* rdram) {
                           uint8_t pattern = 0;
                           // The four records would end at 0x807FFFF4 + 16 = 0x80800004.
                           osContInit(rdram, 0, &pattern, static_cast<PTR>(0x807FFFF4u));
                       },
                       "^\\[OS\\] Invalid controller status address 0x807FFFF4 in osContInit\\s$"},
        BadAddressCase{"osContGetQuery", [](uint8_t* rdram) { osContGetQuery(rdram, 0); },
                       "^\\[OS\\] Invalid controller status address 0x00000000 in osContGetQuery\\s$"},
        BadAddressCase{"osMotorInit", [](uint8_t* rdram) { osMotorInit(rdram, 0, 0, 0); },
                       "^\\[OS\\] Invalid pak address 0x00000000 in osMotorInit\\s$"},
        BadAddressCase{"osMotorStart", [](uint8_t* rdram) { osMotorStart(rdram, 0); },
                       "^\\[OS\\] Invalid pak address 0x00000000 in osMotorStart\\s$"},
        BadAddressCase{"osMotorStop", [](uint8_t* rdram) { osMotorStop(rdram, 0); },
                       "^\\[OS\\] Invalid pak address 0x00000000 in osMotorStop\\s$"},
        BadAddressCase{"osMotorAccess", [](uint8_t* rdram) { __osMotorAccess(rdram, 0, 1); },
                       "^\\[OS\\] Invalid pak address 0x00000000 in __osMotorAccess\\s$"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridges, StatusRecordsEndingWithRdramAreFilled) {
    uint8_t pattern = 0;
    // Here 0x807FFFF0 + 16 = 0x80800000, so the last byte written is the last byte of RDRAM.
    const PTR last = static_cast<PTR>(0x807FFFF0u); // four records fill the last 16 bytes
    EXPECT_EQ(osContInit(rdram, 0, &pattern, last), 0);
    EXPECT_EQ(status_byte(rdram, last, 3, 3), 8); // no input table: no response
}

// These record the last queue_samples call, supply get_frames_remaining's answer, and log each
// rate sent to set_frequency.
int16_t* queued_ptr = nullptr;
std::size_t queued_count = 0;
std::size_t frames_remaining = 0;
std::vector<uint32_t> frequencies;

TEST_F(Bridges, AudioArithmetic) {
    zr::audio_callbacks_t cb{};
    cb.queue_samples = [](int16_t* p, std::size_t n) {
        queued_ptr = p;
        queued_count = n;
    };
    cb.get_frames_remaining = [] { return frames_remaining; };
    cb.set_frequency = [](uint32_t hz) { frequencies.push_back(hz); };
    zr::set_audio_callbacks(cb);
    // init_audio sends 48000 to the host once.
    zr::init_audio();
    EXPECT_EQ(frequencies, std::vector<uint32_t>{48000});

    const PTR buffer = static_cast<PTR>(0x80200000u);
    // The byte count is halved into 16-bit samples, so 1 byte queues none and 3840 bytes queue
    // 1920. The host gets a pointer into RDRAM at the buffer itself.
    zr::queue_audio_buffer(rdram, buffer, 1);
    EXPECT_EQ(queued_count, 0u);
    zr::queue_audio_buffer(rdram, buffer, 3840);
    EXPECT_EQ(queued_count, 1920u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(queued_ptr), zr::host_ptr(rdram, buffer));

    struct Case {
        uint32_t rate;
        std::size_t frames;
        uint32_t remaining;
    };
    // Remaining bytes are frames * 4 minus rate / 60 in integer division, floored at 0. For
    // example, 32000 / 60 = 533, so 4000 - 533 = 3467.
    const Case cases[] = {
        {48000, 200, 0},    // 800 - 800
        {48000, 1000, 3200},
        {48000, 199, 0},    // below the offset
        {32000, 1000, 3467}, // 4000 - 533
        {44100, 300, 465},  // 1200 - 735
    };
    for (const auto& c : cases) {
        zr::set_audio_frequency(c.rate);
        frames_remaining = c.frames;
        EXPECT_EQ(zr::get_remaining_audio_bytes(), c.remaining) << c.rate << " " << c.frames;
        // Each frame counts as 4 bytes.
        EXPECT_EQ(zr::get_audio_buffered_bytes(), c.frames * 4);
        EXPECT_EQ(zr::get_ai_buffered_bytes(), c.frames * 4); // falls back to the host frames
    }
    // Every set_audio_frequency call is forwarded, so the last logged rate is the last case's
    // 44100.
    EXPECT_EQ(frequencies.back(), 44100u);

    // With get_ai_buffered_frames present, its 1152 frames give 1152 * 4 = 4608 bytes instead of
    // the host frames.
    cb.get_ai_buffered_frames = [] { return std::size_t{1152}; };
    zr::set_audio_callbacks(cb);
    EXPECT_EQ(zr::get_ai_buffered_bytes(), 4608u);

    // Without host entries: 100 bytes, the buffer is not played.
    zr::set_audio_callbacks({});
    // Resetting the count shows that no queue call happens without host entries.
    queued_count = 0;
    zr::queue_audio_buffer(rdram, buffer, 3840);
    EXPECT_EQ(queued_count, 0u);
    // With no host entries, both buffered counts are a fixed 100. At 48000, 100 - 800 floors to 0.
    EXPECT_EQ(zr::get_ai_buffered_bytes(), 100u);
    EXPECT_EQ(zr::get_audio_buffered_bytes(), 100u);
    zr::set_audio_frequency(48000);
    EXPECT_EQ(zr::get_remaining_audio_bytes(), 0u);
    zr::set_audio_frequency(3000); // c = 50
    EXPECT_EQ(zr::get_remaining_audio_bytes(), 50u);
}

} // namespace
