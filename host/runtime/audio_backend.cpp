// The one audio backend and the audio callbacks that the OS layer calls.
#include "host/audio_backend.hpp"

#include "host/host_globals.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/events.hpp"

// One global backend serves all audio: the OS layer's table, built by audio_callbacks and
// registered by install_audio_callbacks, forwards each of its four calls to g_audio_backend. start
// opens the platform device and gives the backend a callback that posts the AI event through the
// OS layer.
Win32AudioBackend g_audio_backend;

void Win32AudioBackend::start() {
    // Once started, later calls return here without touching the device.
    if (started()) return;
    // Headless runs capture what is played into the working directory.
    start(make_audio_device(), [] { zaziridured::send_ai_message(); },
          g_is_headless ? std::filesystem::path(".") : std::filesystem::path(), &audio_worker_thread_setup);
}

namespace {

void queue_samples(std::int16_t* samples, std::size_t count) { g_audio_backend.queue_samples(samples, count); }

// The backend's counts are converted to size_t, the type the OS layer's table uses.
std::size_t frames_remaining() { return static_cast<std::size_t>(g_audio_backend.frames_remaining()); }

std::size_t ai_buffered_frames() { return static_cast<std::size_t>(g_audio_backend.ai_buffered_frames()); }

void set_frequency(std::uint32_t hz) { g_audio_backend.set_frequency(hz); }

} // namespace

zaziridured::audio_callbacks_t audio_callbacks() {
    zaziridured::audio_callbacks_t callbacks{};
    callbacks.queue_samples = &queue_samples;
    callbacks.get_frames_remaining = &frames_remaining;
    callbacks.get_ai_buffered_frames = &ai_buffered_frames;
    callbacks.set_frequency = &set_frequency;
    return callbacks;
}

void install_audio_callbacks() { zaziridured::set_audio_callbacks(audio_callbacks()); }
