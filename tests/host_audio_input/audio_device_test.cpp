// The platform's audio device behind the worker: SDL2 on its dummy driver
// natively, waveOut under wine (where there may be no device at all, which
// the worker must survive in the same way).
#include "host/audio_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "test_audio_device.hpp"
#include "zaziridured/callbacks.hpp"

using host_io_test::expected_device_name;
using namespace std::chrono_literals;

namespace {

// Polls the predicate once per millisecond with no timeout, so a condition that never becomes true
// hangs the test instead of failing it.
template <class Pred> void wait_for(Pred pred) {
    while (!pred()) std::this_thread::sleep_for(1ms);
}

// Only builds with KRVL_AUDIO_TEST_DUMMY_DRIVER set SDL_AUDIODRIVER, and they overwrite any value
// already there. Each test calls this before backend.start.
void use_silent_output() {
#ifdef KRVL_AUDIO_TEST_DUMMY_DRIVER
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
#endif
}

// Returns interleaved stereo, two int16 values per frame, ranging over -1000..999. For example, i
// = 1 gives 37 - 1000 = -963. The subtraction wraps in size_t, and the cast brings it back to the
// signed value. The changing values keep every block non-silent.
std::vector<std::int16_t> tone(std::size_t frames) {
    std::vector<std::int16_t> s(frames * 2);
    for (std::size_t i = 0; i < s.size(); i++) s[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
    return s;
}

// Queues 40 blocks of 576 frames and waits until the retire callback has fired once per block.
TEST(AudioDevice, BlocksRetireAtTheDevicePace) {
    use_silent_output();
    Win32AudioBackend backend;
    std::atomic<int> ai{0};
    testing::internal::CaptureStdout();
    backend.start(make_audio_device(), [&] { ai++; }, {}, &audio_worker_thread_setup);
    // 40 * 576 = 23040 frames, which is 46080 int16 values.
    const auto samples = tone(40 * 576);
    backend.queue_samples(samples.data(), samples.size());
    // The device holds blocks while it plays them: some are seen in flight
    // before the last one retires.
    std::uint64_t most_in_flight = 0;
    // Samples in_flight on every poll and keeps the largest value seen before the 40th retire.
    wait_for([&] {
        most_in_flight = std::max<std::uint64_t>(most_in_flight, backend.in_flight.load());
        return ai.load() == 40;
    });
    backend.shutdown();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(backend.pending_frames.load(), 0u);
    EXPECT_EQ(backend.in_flight.load(), 0u);
    // With no device, nothing is submitted, but the queue must still drain. The drain checks above
    // therefore run before the skip.
    if (backend.blocks_submitted.load() == 0) {
        GTEST_SKIP() << "no audio device here; blocks were consumed without one";
    }
    // No set_frequency call was made, so the device is opened at 22050 Hz.
    EXPECT_NE(out.find(std::string("[Audio Device] Successfully opened ") + expected_device_name + " at 22050 Hz.\n"), std::string::npos);
    EXPECT_EQ(backend.blocks_submitted.load(), 40u);
    EXPECT_EQ(backend.blocks_completed.load(), 40u);
    EXPECT_EQ(backend.non_silent_submissions.load(), 40u);
    EXPECT_GT(most_in_flight, 1u);
}

// Shuts down after at least two blocks have retired, while the other 28 may still be queued or
// playing at 48000 Hz.
TEST(AudioDevice, ShutdownWhilePlayingAccountsForEveryFrame) {
    use_silent_output();
    Win32AudioBackend backend;
    std::atomic<int> ai{0};
    testing::internal::CaptureStdout();
    backend.start(make_audio_device(), [&] { ai++; }, {}, &audio_worker_thread_setup);
    backend.set_frequency(48000);
    const auto samples = tone(30 * 576);
    backend.queue_samples(samples.data(), samples.size());
    wait_for([&] { return ai.load() >= 2; });
    backend.shutdown();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(backend.in_flight.load(), 0u);
    // Every frame is either still queued or was reported as played.
    EXPECT_EQ(backend.pending_frames.load() + static_cast<std::uint64_t>(ai.load()) * 576, 30u * 576);
    EXPECT_EQ(backend.frames_remaining(), backend.pending_frames.load());
}

TEST(AudioCallbacks, ForwardToTheOneBackend) {
    // Drives the global g_audio_backend through the function table. The backend is never started
    // here, so queued frames stay queued.
    const zaziridured::audio_callbacks_t cb = audio_callbacks();
    ASSERT_NE(cb.queue_samples, nullptr);
    // After a rate of 0, the rate reads 22050. After 44100, it reads the given value.
    cb.set_frequency(0);
    EXPECT_EQ(g_audio_backend.rate.load(), 22050u);
    cb.set_frequency(44100);
    EXPECT_EQ(g_audio_backend.rate.load(), 44100u);
    // 100 int16 values are 50 stereo frames. They are counted as both remaining and buffered, and
    // they form one queued buffer.
    std::vector<std::int16_t> samples(100, 5);
    testing::internal::CaptureStdout();
    cb.queue_samples(samples.data(), samples.size());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cb.get_frames_remaining(), 50u);
    EXPECT_EQ(cb.get_ai_buffered_frames(), 50u);
    EXPECT_EQ(g_audio_backend.buffers_queued.load(), 1u);
    EXPECT_FALSE(g_audio_backend.started());
}

} // namespace
