// The audio output on Linux: the default SDL2 audio device in callback
// mode. The device callback plays the submitted blocks in order from their
// own memory and signals the worker's event when one is finished, so the
// worker's block accounting is the same as with waveOut.
#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "host/audio_backend.hpp"
#include "zaziridured/ultra.hpp"

namespace {

// The device must play exactly 16-bit stereo at the requested rate; SDL
// converts from there to whatever the hardware wants.
constexpr int no_changes_allowed = 0;

class SdlAudioDevice final : public AudioDevice {
public:
    SdlAudioDevice() : initialized_(SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {}

    ~SdlAudioDevice() override {
        close();
        if (initialized_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    bool open(std::uint32_t rate, AudioEvent& event) override {
        close();
        if (!initialized_) return false;
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(rate);
        want.format = AUDIO_S16SYS;
        want.channels = 2;
        want.samples = 512;
        want.callback = &SdlAudioDevice::fill;
        want.userdata = this;
        SDL_AudioSpec have{};
        {
            std::lock_guard lock{mutex_};
            event_ = &event;
            order_count_ = 0;
            order_first_ = 0;
            slots_ = {};
        }
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, no_changes_allowed);
        if (device_ == 0) return false;
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    bool submit(std::size_t slot, const std::int16_t* samples, std::size_t frames) override {
        if (device_ == 0 || slot >= audio_block_count) return false;
        std::lock_guard lock{mutex_};
        Slot& s = slots_[slot];
        if (s.submitted || order_count_ == audio_block_count) return false;
        s = Slot{reinterpret_cast<const std::uint8_t*>(samples), frames * 4, 0, true, false};
        order_[(order_first_ + order_count_) % audio_block_count] = slot;
        order_count_++;
        return true;
    }

    bool reclaim(std::size_t slot) override {
        std::lock_guard lock{mutex_};
        Slot& s = slots_[slot];
        if (!s.submitted) return true;
        if (!s.finished) return false;
        s = Slot{};
        return true;
    }

    void reset() override {
        std::lock_guard lock{mutex_};
        for (Slot& s : slots_) {
            if (s.submitted) s.finished = true;
        }
        order_count_ = 0;
    }

    void close() override {
        // Closing waits for a running callback; nothing is played after it.
        if (device_ != 0) SDL_CloseAudioDevice(device_);
        device_ = 0;
        std::lock_guard lock{mutex_};
        for (Slot& s : slots_) {
            if (s.submitted) s.finished = true;
        }
        order_count_ = 0;
    }

private:
    struct Slot {
        const std::uint8_t* data = nullptr;
        std::size_t bytes = 0;
        std::size_t played = 0;
        bool submitted = false;
        bool finished = false;
    };

    static void SDLCALL fill(void* userdata, Uint8* stream, int length) {
        static_cast<SdlAudioDevice*>(userdata)->fill(stream, static_cast<std::size_t>(length));
    }

    void fill(Uint8* stream, std::size_t length) {
        std::size_t done = 0;
        bool finished_one = false;
        AudioEvent* event = nullptr;
        {
            std::lock_guard lock{mutex_};
            event = event_;
            while (done < length && order_count_ != 0) {
                Slot& s = slots_[order_[order_first_]];
                const std::size_t n = std::min(length - done, s.bytes - s.played);
                std::memcpy(stream + done, s.data + s.played, n);
                s.played += n;
                done += n;
                if (s.played == s.bytes) {
                    s.finished = true;
                    finished_one = true;
                    order_first_ = (order_first_ + 1) % audio_block_count;
                    order_count_--;
                }
            }
        }
        std::memset(stream + done, 0, length - done);
        if (finished_one && event != nullptr) event->signal();
    }

    bool initialized_;
    SDL_AudioDeviceID device_ = 0;
    std::mutex mutex_;
    AudioEvent* event_ = nullptr;
    std::array<Slot, audio_block_count> slots_{};
    // Submitted blocks in playing order: a ring of slot numbers.
    std::array<std::size_t, audio_block_count> order_{};
    std::size_t order_first_ = 0;
    std::size_t order_count_ = 0;
};

} // namespace

std::unique_ptr<AudioDevice> make_audio_device() { return std::make_unique<SdlAudioDevice>(); }

void audio_worker_thread_setup() {
    zaziridured::set_native_thread_name(audio_worker_thread_name());
}
