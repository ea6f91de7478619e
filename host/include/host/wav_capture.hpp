#pragma once
// WAV capture of what the audio worker hands to the output device (headless
// runs): at most eight files, one per device rate, holding at most 60
// seconds of audio between them.
//
// A file's samples are gathered in memory (60 s at 48 kHz is 11 MB) and the
// file is written when it is completed, as one complete, flushed copy that
// replaces an older capture of the same name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>
#include <string>
#include <utility>

inline constexpr std::size_t wav_header_size = 44;

// The 44-byte header of a 16-bit stereo PCM file (little-endian numbers).
std::array<std::uint8_t, wav_header_size> wav_header(std::uint32_t rate, std::uint32_t data_bytes);

// "audio_device_capture_" + number + "_" + rate + "Hz.wav"
std::string wav_capture_name(unsigned number, std::uint32_t rate);

class WavCapture {
public:
    static constexpr unsigned max_files = 8;
    static constexpr unsigned max_seconds = 60;

    explicit WavCapture(std::filesystem::path directory = ".");
    ~WavCapture();
    WavCapture(const WavCapture&) = delete;
    WavCapture& operator=(const WavCapture&) = delete;

    // One block as written to the device that is open at `device_rate`:
    // `frames` frames of interleaved left, right samples.
    void add_block(const std::int16_t* samples, std::size_t frames, std::uint32_t device_rate);
    // Completes the open file, if any: writes it and prints the
    // "[Audio Forensics]" line on standard output.
    void finish();

    bool stopped() const { return stopped_; }
    unsigned files_opened() const { return files_opened_; }
    // Seconds of audio in all files so far.
    double seconds_captured() const;

private:
    std::filesystem::path directory_;
    std::vector<std::uint8_t> data_; // header and samples of the open file
    std::filesystem::path path_;
    bool open_ = false;
    bool stopped_ = false;
    unsigned files_opened_ = 0;
    std::uint32_t rate_ = 0;
    // Frames and rate of every file, the open one last.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> written_;
};
