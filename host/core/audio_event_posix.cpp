// The audio worker's wake-up event on a mutex and condition variable.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/audio_backend.hpp"

// The flag keeps a signal that arrives while no thread is waiting, so the next wait returns at
// once instead of sleeping.
struct AudioEvent::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
};

AudioEvent::AudioEvent() : state_(std::make_unique<State>()) {}
AudioEvent::~AudioEvent() = default;

void AudioEvent::signal() {
    {
        std::lock_guard lock{state_->mutex};
        state_->signalled = true;
    }
    state_->cv.notify_one();
}

// Returns true only if a signal came before the timeout, and clears the flag either way, so each
// signal wakes at most one wait.
bool AudioEvent::wait(unsigned ms) {
    std::unique_lock lock{state_->mutex};
    const bool signalled =
        state_->cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state_->signalled; });
    state_->signalled = false;
    return signalled;
}

void* AudioEvent::native_handle() const { return nullptr; }
