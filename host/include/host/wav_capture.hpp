#pragma once
// WAV capture of what the audio worker hands to the output device (headless
// runs): at most eight files, one per device rate, holding at most 60
// seconds of audio between them.
//
// A file is created (truncating an older capture of the same name) with 44
// zero bytes where its header goes; every block is appended and flushed as
// it comes, and the header with the right sizes is written when the file is
// completed. A write that fails stops the capture.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
    // Completes the open file, if any: writes its header and prints the
    // "[Audio Forensics]" line on standard output.
    void finish();

    bool stopped() const { return stopped_; }
    unsigned files_opened() const { return files_opened_; }
    // Seconds of audio in all files so far.
    double seconds_captured() const;

private:
    bool open_file(std::uint32_t device_rate);
    // A write failed: the file is closed as it is and capture stops.
    void fail();

    std::filesystem::path directory_;
    std::ofstream file_;
    std::uint64_t data_bytes_ = 0; // sample bytes in the open file
    std::filesystem::path path_;
    bool open_ = false;
    bool stopped_ = false;
    unsigned files_opened_ = 0;
    std::uint32_t rate_ = 0;
    // Frames and rate of every file, the open one last.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> written_;
};
