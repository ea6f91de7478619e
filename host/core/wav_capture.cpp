// WAV capture of the audio sent to the output device.
#include "host/wav_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <vector>


namespace {

// Writes the value lowest byte first, the little-endian order of every WAV field.
void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_tag(std::uint8_t* at, const char* tag, std::size_t length) {
    for (std::size_t i = 0; i < length; i++) at[i] = static_cast<std::uint8_t>(tag[i]);
}

} // namespace

// Builds a PCM header for 16-bit stereo at rate; data_bytes is the length of the sample data that
// follows it.
std::array<std::uint8_t, wav_header_size> wav_header(std::uint32_t rate, std::uint32_t data_bytes) {
    std::array<std::uint8_t, wav_header_size> h{};
    put_tag(&h[0], "RIFF", 4);
    // The RIFF size counts everything after this field: the 36 header bytes from offset 8 to the
    // data, plus the data itself.
    put_u32(&h[4], data_bytes + 36);
    put_tag(&h[8], "WAVEfmt ", 8);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], 2);
    put_u32(&h[24], rate);
    // Byte rate and block alignment follow from 2 channels of 2 bytes each: 22050 Hz gives 88200
    // bytes per second and 4 bytes per frame.
    put_u32(&h[28], rate * 4);
    put_u16(&h[32], 4);
    put_u16(&h[34], 16);
    put_tag(&h[36], "data", 4);
    put_u32(&h[40], data_bytes);
    return h;
}

std::string wav_capture_name(unsigned number, std::uint32_t rate) {
    return "audio_device_capture_" + std::to_string(number) + "_" + std::to_string(rate) + "Hz.wav";
}

WavCapture::WavCapture(std::filesystem::path directory) : directory_(std::move(directory)) {}

WavCapture::~WavCapture() { finish(); }

bool WavCapture::open_file(std::uint32_t device_rate) {
    rate_ = device_rate;
    const std::string name = wav_capture_name(files_opened_, rate_);
    // In the working directory the file is named by its bare name.
    path_ = directory_ == "." ? std::filesystem::path(name) : directory_ / name;
    files_opened_++;
    // Each file gets its own frames and rate entry, so seconds_captured can sum files written at
    // different rates.
    written_.emplace_back(0, rate_);
    data_bytes_ = 0;
    file_.open(path_, std::ios::binary | std::ios::trunc);
    // Zeros reserve the header space; finish overwrites them once the data size is known.
    const std::array<char, wav_header_size> zeros{};
    file_.write(zeros.data(), zeros.size());
    file_.flush();
    open_ = true;
    if (!file_) {
        fail();
        return false;
    }
    return true;
}

void WavCapture::fail() {
    std::cerr << "[Audio] Cannot write the capture " << path_.string() << "; capture stopped.\n";
    file_.close();
    open_ = false;
    stopped_ = true;
}

void WavCapture::add_block(const std::int16_t* samples, std::size_t frames, std::uint32_t device_rate) {
    if (stopped_ || device_rate == 0) return;
    // A new device rate ends the current file; the next step opens a fresh file named with the new
    // rate, unless finishing failed and stopped the capture.
    if (open_ && rate_ != device_rate) finish();
    if (stopped_) return;
    if (!open_) {
        // Once max_files files have been opened, capture stops for good instead of starting
        // another file.
        if (files_opened_ == max_files) {
            stopped_ = true;
            return;
        }
        if (!open_file(device_rate)) return;
    }

    // The time left, in frames at this rate. The small allowance keeps a
    // whole number of seconds from losing its last frame to rounding.
    const double seconds_left = std::max(0.0, static_cast<double>(max_seconds) - seconds_captured());
    // With 1.5 seconds left at 22050 Hz this gives floor(33075 + 1e-6) = 33075 frames.
    const auto frames_left = static_cast<std::size_t>(std::floor(seconds_left * rate_ + 1e-6));
    const std::size_t kept = std::min(frames, frames_left);
    std::vector<char> bytes(kept * 4);
    // Samples are interleaved, two per frame; the uint16 cast keeps the two's-complement bits
    // unchanged.
    for (std::size_t i = 0; i < kept * 2; i++) {
        put_u16(reinterpret_cast<std::uint8_t*>(&bytes[2 * i]), static_cast<std::uint16_t>(samples[i]));
    }
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file_.flush();
    if (!file_) {
        fail();
        return;
    }
    written_.back().first += kept;
    data_bytes_ += bytes.size();
    // A block cut short means the time limit was reached, so later blocks are refused.
    if (kept < frames) stopped_ = true;
}

double WavCapture::seconds_captured() const {
    double seconds = 0.0;
    // The time limit covers all files together, with each file's frames divided by its own rate.
    for (const auto& [frames, rate] : written_) seconds += static_cast<double>(frames) / rate;
    return seconds;
}

void WavCapture::finish() {
    if (!open_) return;
    const auto data_bytes = static_cast<std::uint32_t>(data_bytes_);
    const auto header = wav_header(rate_, data_bytes);
    // The real header goes in only here, so a file whose capture failed before finishing keeps its
    // zeroed header.
    file_.seekp(0);
    file_.write(reinterpret_cast<const char*>(header.data()), header.size());
    file_.close();
    if (!file_) {
        fail();
        return;
    }
    open_ = false;
    // Four bytes per stereo frame turn the byte count back into frames.
    std::cout << "[Audio Forensics] Device PCM capture: " << path_.string() << " (" << data_bytes / 4
              << " stereo frames at " << rate_ << " Hz)\n";
}
