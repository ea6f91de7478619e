// The audio output on Windows: the wave mapper's waveOut device, which
// signals the worker's event whenever it finishes a block.
#include <windows.h>
#include <mmsystem.h>

#include <array>

#include "host/audio_backend.hpp"
#include "zaziridured/ultra.hpp"

namespace {

// Plays blocks through the waveOut wave mapper as 16-bit stereo, with one WAVEHDR per slot kept in
// headers_ so the device can use it until it is reclaimed. open hands the device the worker's
// event handle with CALLBACK_EVENT, so each finished block wakes the worker. submit prepares and
// writes a slot's header, reclaim unprepares it once the device marks it done, and close resets
// before closing.
class WaveOutDevice final : public AudioDevice {
public:
    ~WaveOutDevice() override { close(); }

    bool open(std::uint32_t rate, AudioEvent& event) override {
        close();
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = 2;
        format.nSamplesPerSec = rate;
        // Four bytes per frame (two 16-bit channels): at 44100 Hz that is 176400 bytes a second.
        format.nAvgBytesPerSec = rate * 4;
        format.nBlockAlign = 4;
        format.wBitsPerSample = 16;
        format.cbSize = 0;
        HWAVEOUT out = nullptr;
        const MMRESULT result = waveOutOpen(&out, WAVE_MAPPER, &format,
                                            reinterpret_cast<DWORD_PTR>(event.native_handle()), 0, CALLBACK_EVENT);
        if (result != MMSYSERR_NOERROR) return false;
        out_ = out;
        // A new device starts with every slot free, since reclaim treats a header without the
        // prepared flag as free.
        headers_ = {};
        return true;
    }

    bool submit(std::size_t slot, const std::int16_t* samples, std::size_t frames) override {
        WAVEHDR& header = headers_[slot];
        header = WAVEHDR{};
        header.lpData = reinterpret_cast<LPSTR>(const_cast<std::int16_t*>(samples));
        header.dwBufferLength = static_cast<DWORD>(frames * 4);
        if (waveOutPrepareHeader(out_, &header, sizeof(header)) != MMSYSERR_NOERROR) {
            header = WAVEHDR{};
            return false;
        }
        if (waveOutWrite(out_, &header, sizeof(header)) != MMSYSERR_NOERROR) {
            // A header prepared but not written is unprepared and cleared, so the slot reads as
            // free again.
            waveOutUnprepareHeader(out_, &header, sizeof(header));
            header = WAVEHDR{};
            return false;
        }
        return true;
    }

    bool reclaim(std::size_t slot) override {
        WAVEHDR& header = headers_[slot];
        // The device sets the done flag from its own thread.
        const DWORD flags = *reinterpret_cast<volatile DWORD*>(&header.dwFlags);
        if ((flags & WHDR_PREPARED) == 0) return true;
        if ((flags & WHDR_DONE) == 0) return false;
        // If unpreparing fails the slot stays taken and the header is kept for a later try.
        if (waveOutUnprepareHeader(out_, &header, sizeof(header)) != MMSYSERR_NOERROR) return false;
        header = WAVEHDR{};
        return true;
    }

    void reset() override {
        if (out_ != nullptr) waveOutReset(out_);
    }

    void close() override {
        if (out_ == nullptr) return;
        // Reset returns the queued blocks first, since waveOutClose refuses while blocks are still
        // playing.
        waveOutReset(out_);
        waveOutClose(out_);
        out_ = nullptr;
    }

private:
    HWAVEOUT out_ = nullptr;
    std::array<WAVEHDR, audio_block_count> headers_{};
};

} // namespace

std::unique_ptr<AudioDevice> make_audio_device() { return std::make_unique<WaveOutDevice>(); }

void audio_worker_thread_setup() {
    zaziridured::set_native_thread_name(audio_worker_thread_name());
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}
