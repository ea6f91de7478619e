// The audio worker's wake-up event: an auto-reset kernel event, which the
// waveOut device signals itself when it finishes a block.
#include <windows.h>

#include "host/audio_backend.hpp"

struct AudioEvent::State {
    HANDLE handle = nullptr;
};

AudioEvent::AudioEvent() : state_(std::make_unique<State>()) {
    state_->handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

AudioEvent::~AudioEvent() {
    if (state_->handle != nullptr) CloseHandle(state_->handle);
}

void AudioEvent::signal() {
    if (state_->handle != nullptr) SetEvent(state_->handle);
}

bool AudioEvent::wait(unsigned ms) {
    if (state_->handle == nullptr) {
        Sleep(ms);
        return false;
    }
    return WaitForSingleObject(state_->handle, ms) == WAIT_OBJECT_0;
}

void* AudioEvent::native_handle() const { return state_->handle; }
