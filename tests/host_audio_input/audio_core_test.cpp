// The audio backend's queue and block ring on its real worker thread, with a
// device whose blocks finish when the test says so.
#include "host/audio_backend.hpp"
#include "host/line_output.hpp"
#include "host/wav_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "test_audio_device.hpp"
#include "wav_oracle.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using host_io_test::expected_device_name;
using host_io_test::TestAudioDevice;
using namespace std::chrono_literals;

namespace {

// Polls every millisecond with no time limit, so a condition that never comes true hangs the test
// instead of failing it.
template <class Pred> void wait_for(Pred pred) {
    while (!pred()) std::this_thread::sleep_for(1ms);
}

// `frames` frames as the game lays them out (right, left), non-zero unless
// silent.
std::vector<std::int16_t> game_frames(std::size_t frames, bool silent = false, std::int16_t seed = 1) {
    // Each frame takes two values. Unless silent, the values count up from seed, so seed 7 gives
    // 7, 8, 9, and so on, and the cast wraps past 32767.
    std::vector<std::int16_t> s(frames * 2, 0);
    if (!silent) {
        for (std::size_t i = 0; i < s.size(); i++) s[i] = static_cast<std::int16_t>(seed + i);
    }
    return s;
}

void queue(Win32AudioBackend& backend, const std::vector<std::int16_t>& samples) {
    backend.queue_samples(samples.data(), samples.size());
}

class AudioRing : public ::testing::Test {
protected:
    // Whole-line output is installed on std::cout before gtest starts capturing and before the
    // worker starts, so the worker's lines arrive whole in the captured text. When a device is
    // wanted it is a TestAudioDevice over the shared state dev, and each AI message the backend
    // reports raises ai_messages.
    void start(bool with_device = true) {
        // Standard output as the program sets it up before the worker starts:
        // the worker's lines and this thread's never share a line.
        krvl::use_whole_line_output(std::cout, stdout);
        testing::internal::CaptureStdout();
        capturing_stdout = true;
        std::unique_ptr<AudioDevice> device;
        if (with_device) device = std::make_unique<TestAudioDevice>(dev);
        // capture_dir stays empty unless a test sets it before start.
        backend.start(std::move(device), [this] { ai_messages++; }, capture_dir);
    }
    // stop also runs from TearDown after a test has already called it; the capturing flag lets the
    // captured text be collected only once per start.
    void stop() {
        backend.shutdown();
        if (capturing_stdout) stdout_text = testing::internal::GetCapturedStdout();
        capturing_stdout = false;
    }
    void TearDown() override { stop(); }

    TestAudioDevice::Shared dev;
    Win32AudioBackend backend;
    // It is atomic because the worker thread's callback raises it while the test thread reads it.
    std::atomic<int> ai_messages{0};
    fs::path capture_dir;
    bool capturing_stdout = false;
    std::string stdout_text;
};

// The accounting of queue_samples alone (no worker): the 400 ms overrun
// rule at its threshold.
TEST(AudioQueue, OverrunThreshold) {
    // 400 ms is 8820 frames at 22050 Hz and 19200 frames at 48000 Hz. A backlog at the limit takes
    // the 10-frame buffer on top, giving 8830 pending. One frame past the limit, a non-silent
    // buffer counts an overrun and replaces the 8821 queued frames, leaving 10; a silent buffer is
    // discarded and the backlog stays.
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint64_t backlog; // frames queued first
        bool silent;           // the second buffer
        std::uint64_t overruns, silent_discarded, replaced, pending, buffers;
    };
    const Case cases[] = {
        {"22050 at the limit", 22050, 8820, false, 0, 0, 0, 8830, 2},
        {"22050 one past", 22050, 8821, false, 1, 0, 8821, 10, 2},
        {"22050 one past, silent", 22050, 8821, true, 1, 1, 0, 8821, 1},
        {"22050 at the limit, silent", 22050, 8820, true, 0, 0, 0, 8830, 2},
        {"48000 at the limit", 48000, 19200, false, 0, 0, 0, 19210, 2},
        {"48000 one past", 48000, 19201, false, 1, 0, 19201, 10, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Win32AudioBackend backend;
        backend.set_frequency(c.rate);
        // Log and warning lines are captured and thrown away so that only the counters are
        // checked.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        queue(backend, game_frames(c.backlog));
        queue(backend, game_frames(10, c.silent));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(backend.overruns.load(), c.overruns);
        EXPECT_EQ(backend.silent_discarded.load(), c.silent_discarded);
        EXPECT_EQ(backend.frames_replaced.load(), c.replaced);
        EXPECT_EQ(backend.pending_frames.load(), c.pending);
        // With no worker running, the three readings of pending frames must agree.
        EXPECT_EQ(backend.frames_remaining(), c.pending);
        EXPECT_EQ(backend.ai_buffered_frames(), c.pending);
        EXPECT_EQ(backend.buffers_queued.load(), c.buffers);
    }
}

TEST(AudioQueue, SilentOverrunWarnsOnceAndCountsInputs) {
    Win32AudioBackend backend;
    testing::internal::CaptureStdout();
    // 9000 frames pass the 8820-frame limit at the default 22050 Hz. The log counts values, two
    // per frame, hence 18000 samples.
    queue(backend, game_frames(9000));
    const std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, "[Audio Buffer #0] Queued 18000 samples at 22050 Hz\n");
    testing::internal::CaptureStderr();
    // All three silent buffers past the limit are dropped. The warning prints once, and
    // samples_queued and non_silent_accepts stay where the first buffer left them.
    for (int i = 0; i < 3; i++) queue(backend, game_frames(100, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Audio] Queue exceeded 400 ms; dropping silent buffers to keep the game thread running.\n");
    EXPECT_EQ(backend.silent_discarded.load(), 3u);
    EXPECT_EQ(backend.samples_queued.load(), 18000u);
    EXPECT_EQ(backend.non_silent_accepts.load(), 1u);

    // Input that is ignored changes nothing.
    backend.queue_samples(nullptr, 10);
    const std::int16_t one[2] = {1, 1};
    backend.queue_samples(one, 0);
    EXPECT_EQ(backend.buffers_queued.load(), 1u);
}

TEST(AudioQueue, FirstThreeBuffersAreLoggedAndFrequencyZeroIs22050) {
    Win32AudioBackend backend;
    backend.set_frequency(32000);
    EXPECT_EQ(backend.rate.load(), 32000u);
    // A rate of 0 falls back to 22050 Hz.
    backend.set_frequency(0);
    EXPECT_EQ(backend.rate.load(), 22050u);
    testing::internal::CaptureStdout();
    // Of four 2-frame buffers, only the first three are logged. The silent one (i == 1) is logged
    // too, but non_silent_accepts counts only buffers 0, 2 and 3.
    for (int i = 0; i < 4; i++) queue(backend, game_frames(2, i == 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Audio Buffer #0] Queued 4 samples at 22050 Hz\n"
                                                      "[Audio Buffer #1] Queued 4 samples at 22050 Hz\n"
                                                      "[Audio Buffer #2] Queued 4 samples at 22050 Hz\n");
    EXPECT_EQ(backend.non_silent_accepts.load(), 3u);
}

TEST_F(AudioRing, LeftThenRightAndOddCountsKeepTheAccounting) {
    // The device finishes each block as soon as it is written.
    dev.auto_finish = true;
    start();
    // 192 buffers of 5 values: two frames each plus one padded frame, 576
    // frames in all, exactly one block.
    std::vector<std::int16_t> expected;
    for (int b = 0; b < 192; b++) {
        const std::int16_t v = static_cast<std::int16_t>(10 * b + 1);
        const std::int16_t buffer[5] = {v, static_cast<std::int16_t>(v + 1), static_cast<std::int16_t>(v + 2),
                                        static_cast<std::int16_t>(v + 3), static_cast<std::int16_t>(v + 4)};
        // Each 5-value buffer adds 3 frames: the first four values as two frames swapped to left,
        // right, then a frame the device receives as zeros. The expected data mirrors this; the
        // fifth value does not appear.
        backend.queue_samples(buffer, 5);
        const std::int16_t frames[6] = {buffer[1], buffer[0], buffer[3], buffer[2], 0, 0};
        expected.insert(expected.end(), frames, frames + 6);
    }
    wait_for([&] { return backend.blocks_completed.load() == 1; });
    wait_for([&] { return ai_messages.load() == 1; });
    EXPECT_EQ(backend.pending_frames.load(), 0u);
    EXPECT_EQ(backend.frames_remaining(), 0u);
    // samples_queued counts values as given: 192 × 5 = 960.
    EXPECT_EQ(backend.samples_queued.load(), 960u);
    // The device's shared records are read while holding its mutex.
    std::lock_guard lock{dev.mutex};
    ASSERT_EQ(dev.played.size(), 1u);
    EXPECT_EQ(dev.played[0], expected);
}

TEST_F(AudioRing, PartialBlockWaitsForItsLastFrame) {
    start();
    // 575 frames are one short of a 576-frame block, so nothing is submitted however often the
    // worker wakes.
    queue(backend, game_frames(575));
    // The worker wakes every 20 ms at the latest; give it several turns.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backend.blocks_submitted.load(), 0u);
    EXPECT_EQ(backend.frames_remaining(), 575u);
    queue(backend, game_frames(1));
    wait_for([&] { return backend.blocks_submitted.load() == 1; });
    // The submitted block stays counted in pending_frames and frames_remaining until the device
    // gives it back through finish(0).
    EXPECT_EQ(backend.in_flight.load(), 1u);
    EXPECT_EQ(backend.pending_frames.load(), 576u);
    EXPECT_EQ(backend.frames_remaining(), 576u);
    dev.finish(0);
    // The retiring pass counts the block, its frames, its AI message and, at
    // its end, the ring running empty.
    wait_for([&] { return ai_messages.load() == 1 && backend.empty_transitions.load() == 1; });
    EXPECT_EQ(backend.blocks_completed.load(), 1u);
    EXPECT_EQ(backend.pending_frames.load(), 0u);
}

TEST_F(AudioRing, FullRingReusesTheOldestBlockAndShutdownTakesEveryBlockBack) {
    // 18 blocks stay below the 400 ms limit at 48000 Hz.
    backend.set_frequency(48000);
    start();
    for (int b = 0; b < 18; b++) queue(backend, game_frames(576, false, static_cast<std::int16_t>(b)));
    wait_for([&] { return backend.blocks_submitted.load() == 16; });
    // The 17th block is in the worker's hand, waiting for block 0; the 18th
    // is still queued.
    wait_for([&] { return backend.frames_remaining() == 576 + 16 * 576; });
    EXPECT_EQ(backend.in_flight.load(), 16u);
    EXPECT_EQ(backend.pending_frames.load(), 18u * 576);
    EXPECT_EQ(ai_messages.load(), 0);

    // Returning block 0 completes one block with its AI message and lets the worker submit the
    // 17th buffer into it, so 16 blocks stay in flight.
    dev.finish(0);
    wait_for([&] { return backend.blocks_submitted.load() == 17; });
    EXPECT_EQ(backend.blocks_completed.load(), 1u);
    EXPECT_EQ(ai_messages.load(), 1);
    EXPECT_EQ(backend.in_flight.load(), 16u);
    EXPECT_EQ(backend.pending_frames.load(), 17u * 576);
    {
        std::lock_guard lock{dev.mutex};
        // Block 0 was refilled with the 17th buffer only after the device
        // gave it back.
        EXPECT_EQ(dev.played[16][1], 16);
    }

    // Shutting down while the device holds all 16 blocks and the worker
    // waits for one: nothing is refilled, every block comes back (each with
    // its AI message) before the device is closed.
    wait_for([&] { return backend.frames_remaining() == 16 * 576; });
    // stop must take all 16 held blocks back before closing the device. There are 18 AI messages
    // for 18 buffers, although only 17 reached the device.
    stop();
    std::lock_guard lock{dev.mutex};
    EXPECT_EQ(dev.violations, 0);
    EXPECT_EQ(dev.held_count(), 0);
    EXPECT_FALSE(dev.open);
    EXPECT_EQ(dev.played.size(), 17u);
    EXPECT_EQ(backend.in_flight.load(), 0u);
    EXPECT_EQ(backend.pending_frames.load(), 0u);
    EXPECT_EQ(ai_messages.load(), 18);
}

TEST_F(AudioRing, RateChangeRetiresHeldBlocksAndReopens) {
    start();
    for (int b = 0; b < 3; b++) queue(backend, game_frames(576));
    wait_for([&] { return backend.blocks_submitted.load() == 3; });
    // Changing the rate while three blocks are held makes the worker give them all back, each with
    // its AI message, and reopen the device at 48000 Hz. opened_rates records both opens in order.
    backend.set_frequency(48000);
    dev.wait_until([](const TestAudioDevice::Shared& s) { return s.opened_rates.size() == 2; });
    wait_for([&] { return ai_messages.load() == 3; });
    EXPECT_EQ(backend.in_flight.load(), 0u);
    EXPECT_EQ(backend.pending_frames.load(), 0u);
    stop();
    EXPECT_EQ(dev.opened_rates, (std::vector<std::uint32_t>{22050, 48000}));
    EXPECT_EQ(dev.violations, 0);
    EXPECT_NE(stdout_text.find(std::string("[Audio Device] Successfully opened ") + expected_device_name + " at 22050 Hz.\n"),
              std::string::npos)
        << stdout_text;
    EXPECT_NE(stdout_text.find(std::string("[Audio Device] Successfully opened ") + expected_device_name + " at 48000 Hz.\n"),
              std::string::npos)
        << stdout_text;
}

TEST_F(AudioRing, WithoutAUsableDeviceBlocksAreConsumedWithTheirMessages) {
    struct Case {
        const char* name;
        bool with_device, open_ok, refuse_submit;
    };
    // Each case restarts the same backend: stop first, then reset the counters so the waits below
    // count only this case. With no device, a failed open, or refused writes, full blocks are
    // still consumed with a message each and never submitted, while the 100 extra frames wait for
    // their block.
    for (const Case c : {Case{"no device", false, true, false}, Case{"open fails", true, false, false},
                         Case{"writes refused", true, true, true}}) {
        SCOPED_TRACE(c.name);
        stop();
        backend.pending_frames = 0;
        backend.blocks_submitted = 0;
        ai_messages = 0;
        dev.open_ok = c.open_ok;
        dev.refuse_submit = c.refuse_submit;
        start(c.with_device);
        for (int b = 0; b < 3; b++) queue(backend, game_frames(576));
        queue(backend, game_frames(100));
        wait_for([&] { return ai_messages.load() == 3; });
        wait_for([&] { return backend.pending_frames.load() == 100; });
        EXPECT_EQ(backend.blocks_submitted.load(), 0u);
        EXPECT_EQ(backend.in_flight.load(), 0u);
        // Drain what is left so the next case starts empty.
        queue(backend, game_frames(476));
        // 100 + 476 = 576 frames make the fourth block, whose message ends the case.
        wait_for([&] { return ai_messages.load() == 4; });
    }
}

TEST_F(AudioRing, HeadlessCaptureFollowsTheDeviceRate) {
    const krvl_test::TempFolder captures("krvl-audio");
    // Setting capture_dir before start makes the backend write one WAV file per device open, named
    // by its index and rate.
    capture_dir = captures.path();
    dev.auto_finish = true;
    start();
    for (int b = 0; b < 2; b++) queue(backend, game_frames(576));
    wait_for([&] { return backend.blocks_submitted.load() == 2; });
    backend.set_frequency(48000);
    dev.wait_until([](const TestAudioDevice::Shared& s) { return s.opened_rates.size() == 2; });
    for (int b = 0; b < 3; b++) queue(backend, game_frames(576, false, 7));
    wait_for([&] { return backend.blocks_submitted.load() == 5; });
    stop();

    const fs::path first = capture_dir / "audio_device_capture_0_22050Hz.wav";
    const fs::path second = capture_dir / "audio_device_capture_1_48000Hz.wav";
    ASSERT_TRUE(fs::exists(first));
    ASSERT_TRUE(fs::exists(second));
    // Each file is a 44-byte header plus 4 bytes per stereo frame: 2 × 576 = 1152 frames at 22050
    // Hz, and 3 × 576 = 1728 frames at 48000 Hz.
    EXPECT_EQ(fs::file_size(first), 44u + 2 * 576 * 4);
    EXPECT_EQ(fs::file_size(second), 44u + 3 * 576 * 4);
    // The external WAV check runs only where it is available.
    if (host_io_test::wav_oracle_available()) {
        EXPECT_EQ(host_io_test::wav_oracle({first, second}),
                  (std::vector<std::string>{host_io_test::wav_expect(22050, 1152),
                                            host_io_test::wav_expect(48000, 1728)}));
    }
    // The file holds left, right: the game's second value first.
    const auto bytes = host_io_test::read_bytes(second);
    // The 48000 Hz buffers start from seed 7, so the game's first frame is 7, 8. The file stores
    // left first as little-endian 16-bit values, putting 8 at byte 44 and 7 at byte 46.
    EXPECT_EQ(bytes[44], 8);
    EXPECT_EQ(bytes[46], 7);
    EXPECT_NE(stdout_text.find("[Audio Forensics] Device PCM capture: " + first.string() +
                               " (1152 stereo frames at 22050 Hz)\n"),
              std::string::npos);
}

} // namespace
