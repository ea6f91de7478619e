#pragma once
// The game's audio output: game threads queue 16-bit stereo samples, one
// worker thread cuts them into blocks of 576 frames, plays them on the
// default output device through a ring of 16 blocks, retires finished
// blocks with one AI event message each and, in headless runs, captures
// what it plays into WAV files.
//
// The output device is a small seam (AudioDevice): waveOut on Windows
// (krvl_host_runtime then needs winmm), an SDL2 audio device on Linux.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zaziridured {
struct audio_callbacks_t; // zaziridured/callbacks.hpp
}

inline constexpr std::uint32_t audio_default_rate = 22050;
inline constexpr std::size_t audio_block_frames = 576;
inline constexpr std::size_t audio_block_samples = audio_block_frames * 2;
inline constexpr std::size_t audio_block_count = 16;
// Frames that may be buffered before input counts as an overrun: 400 ms.
inline constexpr std::uint64_t audio_overrun_frames(std::uint32_t rate) { return std::uint64_t{rate} * 2 / 5; }

// An auto-reset event: signal() releases one wait (the next one if nobody
// waits). On Windows it is a kernel event that the device can signal.
class AudioEvent {
public:
    AudioEvent();
    ~AudioEvent();
    AudioEvent(const AudioEvent&) = delete;
    AudioEvent& operator=(const AudioEvent&) = delete;

    void signal();
    // Waits at most `ms` milliseconds; true when it was signalled.
    bool wait(unsigned ms);
    // The platform's event handle (HANDLE on Windows), null elsewhere.
    void* native_handle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// An output device for blocks of 16-bit stereo samples. A submitted block
// belongs to the device until reclaim() gives it back; its samples must not
// change before then.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // Opens the default output at `rate` Hz, 16-bit stereo; the device
    // signals `event` whenever it finishes a block.
    virtual bool open(std::uint32_t rate, AudioEvent& event) = 0;
    // Queues block `slot` (0..15) for playing; false when refused (the
    // block then stays with the caller).
    virtual bool submit(std::size_t slot, const std::int16_t* samples, std::size_t frames) = 0;
    // True when the device has finished block `slot` and released it.
    virtual bool reclaim(std::size_t slot) = 0;
    // Stops playing at once; every submitted block counts as finished.
    virtual void reset() = 0;
    virtual void close() = 0;
};

// The platform's device: waveOut (wave mapper) on Windows, the default SDL2
// audio device elsewhere.
std::unique_ptr<AudioDevice> make_audio_device();
// Run first on the worker thread: names it (audio_worker_thread_name) and,
// on Windows, gives it time-critical priority.
void audio_worker_thread_setup();

// Names of the platform's audio output in the program's lines: "Win32 waveOut
// device", "Win32 waveOut backend" and "KRVL Win32 Audio Worker" on Windows;
// "SDL audio device", "SDL audio backend" and "KRVL SDL Audio Worker"
// elsewhere.
const char* audio_device_name();
const char* audio_backend_name();
const char* audio_worker_thread_name();

class Win32AudioBackend {
public:
    Win32AudioBackend();
    // Stops and joins the worker if it runs.
    ~Win32AudioBackend();
    Win32AudioBackend(const Win32AudioBackend&) = delete;
    Win32AudioBackend& operator=(const Win32AudioBackend&) = delete;

    // Game threads. `count` is the number of 16-bit values; each frame
    // arrives right then left (RDRAM word order) and is queued left, right.
    void queue_samples(const std::int16_t* samples, std::size_t count);
    // Frames queued plus 576 per block the device holds.
    std::uint64_t frames_remaining();
    std::uint64_t ai_buffered_frames() const { return pending_frames.load(); }
    // 0 selects 22050 Hz.
    void set_frequency(std::uint32_t hz);

    // Starts the worker with the platform device, AI messages to the game
    // and WAV capture in headless runs (into the working directory). Does
    // nothing when the worker already runs.
    void start();
    // The same with a given device (null: no device), AI message sink,
    // capture folder (empty: no capture) and a setup run first on the
    // worker thread (its name and priority).
    void start(std::unique_ptr<AudioDevice> device, std::function<void()> ai_message,
               std::filesystem::path capture_directory, std::function<void()> thread_setup = {});
    bool started() const { return worker.joinable(); }
    // Stops the worker: it retires every block (each with its AI message),
    // closes the device and completes the capture before this returns.
    void shutdown();

    // Read by the report and the title bar from any thread.
    std::atomic<std::uint32_t> rate{audio_default_rate};
    std::atomic<bool> running{true};
    std::atomic<std::uint32_t> buffers_queued{0};
    std::atomic<std::uint64_t> samples_queued{0};
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> blocks_submitted{0};
    std::atomic<std::uint64_t> blocks_completed{0};
    std::atomic<std::uint64_t> empty_transitions{0};
    std::atomic<std::uint64_t> non_silent_accepts{0};
    std::atomic<std::uint64_t> non_silent_submissions{0};
    std::atomic<std::uint64_t> pending_frames{0};
    std::atomic<std::uint64_t> overruns{0};
    std::atomic<std::uint64_t> silent_discarded{0};
    std::atomic<std::uint64_t> frames_replaced{0};

private:
    struct Block {
        std::array<std::int16_t, audio_block_samples> samples{};
        std::uint64_t frames = 0;  // frames this block accounts for
        bool with_device = false;  // submitted and not yet reclaimed
        bool non_silent = false;
    };

    void audio_worker();
    void retire_finished();
    void retire_frames(std::uint64_t frames);
    void retire_block(std::size_t index);
    void release_all_blocks();
    void reopen_device(std::uint32_t new_rate);
    void subtract_pending(std::uint64_t frames);

    AudioEvent event_;
    std::mutex queue_mutex_;
    std::vector<std::int16_t> queue_;
    std::thread worker;
    std::atomic<bool> accepting_{true};
    std::atomic<bool> overrun_warned_{false};

    // Worker state.
    std::unique_ptr<AudioDevice> device_;
    bool device_open_ = false;
    std::uint32_t open_rate_ = 0;
    std::size_t next_block_ = 0;
    std::unique_ptr<std::array<Block, audio_block_count>> blocks_;
    std::function<void()> ai_message_;
    std::filesystem::path capture_directory_;
    std::function<void()> thread_setup_;
};

// The one backend, built before main.
extern Win32AudioBackend g_audio_backend;

// The four audio callbacks over g_audio_backend, in the slot order of the OS
// layer's table, and their registration.
zaziridured::audio_callbacks_t audio_callbacks();
void install_audio_callbacks();
