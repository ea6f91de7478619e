// An output device for the audio worker whose blocks finish when the test
// says so. It checks the ownership rules the worker must keep: a block the
// device holds is never submitted again, and the device is never closed or
// reopened while it holds a block.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "host/audio_backend.hpp"

namespace host_io_test {

// What the "[Audio Device]" line calls the platform's output.
#ifdef _WIN32
inline constexpr const char* expected_device_name = "Win32 waveOut device";
#else
inline constexpr const char* expected_device_name = "SDL audio device";
#endif

class TestAudioDevice final : public AudioDevice {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool open_ok = true;
        bool auto_finish = false; // blocks finish as soon as submitted
        bool refuse_submit = false;
        std::vector<std::uint32_t> opened_rates;
        std::vector<std::vector<std::int16_t>> played; // every submitted block
        std::array<bool, audio_block_count> held{};
        std::array<bool, audio_block_count> finished{};
        bool open = false;
        int closes = 0;
        int resets = 0;
        int violations = 0;
        AudioEvent* event = nullptr;

        int held_count() const {
            int n = 0;
            for (bool h : held) n += h ? 1 : 0;
            return n;
        }
        // Finishes block `slot` as a device would (and signals the worker).
        void finish(std::size_t slot) {
            AudioEvent* e = nullptr;
            {
                std::lock_guard lock{mutex};
                finished[slot] = true;
                e = event;
            }
            if (e != nullptr) e->signal();
        }
        template <class Pred> void wait_until(Pred pred) {
            std::unique_lock lock{mutex};
            changed.wait(lock, [&] { return pred(*this); });
        }
    };

    explicit TestAudioDevice(Shared& shared) : s_(shared) {}

    bool open(std::uint32_t rate, AudioEvent& event) override {
        std::lock_guard lock{s_.mutex};
        if (s_.held_count() != 0) s_.violations++;
        s_.opened_rates.push_back(rate);
        s_.event = &event;
        s_.open = s_.open_ok;
        s_.changed.notify_all();
        return s_.open_ok;
    }
    bool submit(std::size_t slot, const std::int16_t* samples, std::size_t frames) override {
        std::lock_guard lock{s_.mutex};
        if (!s_.open || s_.held[slot]) s_.violations++;
        if (s_.refuse_submit) return false;
        s_.played.emplace_back(samples, samples + frames * 2);
        s_.held[slot] = true;
        s_.finished[slot] = s_.auto_finish;
        s_.changed.notify_all();
        return true;
    }
    bool reclaim(std::size_t slot) override {
        std::lock_guard lock{s_.mutex};
        if (!s_.held[slot]) return true;
        if (!s_.finished[slot]) return false;
        s_.held[slot] = false;
        s_.finished[slot] = false;
        s_.changed.notify_all();
        return true;
    }
    void reset() override {
        std::lock_guard lock{s_.mutex};
        s_.resets++;
        for (std::size_t i = 0; i < audio_block_count; i++) {
            if (s_.held[i]) s_.finished[i] = true;
        }
    }
    void close() override {
        std::lock_guard lock{s_.mutex};
        if (s_.held_count() != 0) s_.violations++;
        s_.open = false;
        s_.closes++;
        s_.changed.notify_all();
    }

private:
    Shared& s_;
};

} // namespace host_io_test
