// WAV capture: the header, file names, one file per device rate, the limit of
// eight files and the 60-second cut, read back by an independent reader.
#include "host/wav_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "wav_oracle.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using host_io_test::read_bytes;
using host_io_test::wav_expect;
using host_io_test::wav_oracle;
using host_io_test::wav_oracle_available;

namespace {

// Copies of finished files are queued during the test, and TearDown checks them all at once with
// the oracle.
class WavCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
    }
    void TearDown() override {
        check_oracle();
    }
    // Produces frames * 2 values counting up from seed. The int16 cast wraps large indices.
    std::vector<std::int16_t> block(std::size_t frames, std::int16_t seed = 1) {
        std::vector<std::int16_t> s(frames * 2);
        for (std::size_t i = 0; i < s.size(); i++) s[i] = static_cast<std::int16_t>(seed + i);
        return s;
    }
    // Subtracts the header and divides by 4 bytes per 16-bit stereo frame. For example, 44 + 2304
    // bytes gives 576 frames.
    std::size_t frames_in(const fs::path& file) { return (fs::file_size(file) - wav_header_size) / 4; }
    // Files checked by the independent reader at the end of the test.
    void expect_oracle(const fs::path& file, unsigned rate, std::size_t frames) {
        // Without the oracle, nothing is queued and TearDown's check has no files.
        if (!wav_oracle_available()) return;
        // The copy is kept beside the capture folder, named after it with an index. This keeps
        // files() and remove_all(dir) from seeing or deleting the copies.
        const fs::path kept = dir.parent_path() / (dir.filename().string() + "-" + std::to_string(checks.size()));
        fs::copy_file(file, kept);
        checks.push_back({kept, wav_expect(rate, frames)});
    }
    // Calls the oracle once for every queued copy, compares answers in order, then deletes the
    // copies.
    void check_oracle() {
        std::vector<fs::path> files;
        for (const auto& c : checks) files.push_back(c.first);
        const auto answers = wav_oracle(files);
        ASSERT_EQ(answers.size(), checks.size());
        for (std::size_t i = 0; i < checks.size(); i++) EXPECT_EQ(answers[i], checks[i].second) << i;
        for (const auto& c : checks) fs::remove(c.first);
        checks.clear();
    }
    std::vector<std::pair<fs::path, std::string>> checks;
    // Returns the names sorted, which keeps captures in index order while indices stay
    // single-digit.
    std::vector<fs::path> files() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    krvl_test::TempFolder folder{"krvl-wav"};
    fs::path dir = folder.path();
};

// For 22050 Hz with 4608 data bytes, the RIFF size is 36 + 4608 = 0x1224, the rate is 0x5622, the
// byte rate is 22050 * 4 = 0x15888 and the data size is 0x1200.
TEST(WavHeader, IsByteExact) {
    const std::array<std::uint8_t, 44> expected = {
        'R', 'I', 'F', 'F', 0x24, 0x12, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x22, 0x56, 0x00, 0x00, 0x88, 0x58, 0x01, 0x00,
        0x04, 0x00, 0x10, 0x00, 'd', 'a', 't', 'a', 0x00, 0x12, 0x00, 0x00};
    EXPECT_EQ(wav_header(22050, 4608), expected);
    // With no data, the RIFF size is 36, and 48000 Hz gives a byte rate of 48000 * 4 = 192000.
    const auto h = wav_header(48000, 0);
    EXPECT_EQ(h[4], 36);
    EXPECT_EQ((h[24] | h[25] << 8 | h[26] << 16), 48000);
    EXPECT_EQ((h[28] | h[29] << 8 | h[30] << 16), 192000);
}

TEST(WavHeader, FileNames) {
    // The name carries the file index and the device rate.
    EXPECT_EQ(wav_capture_name(0, 22050), "audio_device_capture_0_22050Hz.wav");
    EXPECT_EQ(wav_capture_name(7, 48000), "audio_device_capture_7_48000Hz.wav");
}

TEST_F(WavCaptureTest, SamplesFollowTheHeaderInOrder) {
    const auto samples = block(576, -300);
    {
        // Two blocks at the same rate share one file of 1152 frames. The scope ends the capture
        // before the file is read.
        WavCapture capture(dir);
        capture.add_block(samples.data(), 576, 22050);
        capture.add_block(samples.data(), 576, 22050);
        testing::internal::CaptureStdout();
        capture.finish();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[Audio Forensics] Device PCM capture: " + (dir / "audio_device_capture_0_22050Hz.wav").string() +
                      " (1152 stereo frames at 22050 Hz)\n");
    }
    const auto bytes = read_bytes(dir / "audio_device_capture_0_22050Hz.wav");
    ASSERT_EQ(bytes.size(), 44u + 1152 * 4);
    const auto header = wav_header(22050, 1152 * 4);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    // samples holds one block, so the loop checks the first 576 frames, rebuilt little-endian from
    // two bytes each.
    for (std::size_t i = 0; i < samples.size(); i++) {
        const auto v = static_cast<std::int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8);
        ASSERT_EQ(v, samples[i]) << i;
    }
    expect_oracle(dir / "audio_device_capture_0_22050Hz.wav", 22050, 1152);
}

// The file exists from the first block on: 44 bytes kept for the header,
// then every block as it comes. The header's sizes are written when the file
// is completed, also after a cut write.
TEST_F(WavCaptureTest, BlocksAreAppendedAsTheyComeAndTheHeaderAtTheEnd) {
    // At 1000 Hz, 60 s is 60000 frames, which is exactly 120 blocks of 500.
    const auto samples = block(500, 7);
    const fs::path file = dir / wav_capture_name(0, 1000);
    WavCapture capture(dir);
    capture.add_block(samples.data(), 500, 1000);
    auto bytes = read_bytes(file);
    ASSERT_EQ(bytes.size(), 44u + 500 * 4);
    // Until finish, the 44 header bytes are left as zeros.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 44, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(bytes[44], 7);
    for (int i = 1; i < 120; i++) capture.add_block(samples.data(), 500, 1000);
    EXPECT_EQ(fs::file_size(file), 44u + 60000 * 4);
    EXPECT_FALSE(capture.stopped()); // the 120th block fills the 60 s exactly
    // The 121st block has no time left, so it is cut to zero frames and the capture stops.
    capture.add_block(samples.data(), 500, 1000);
    EXPECT_TRUE(capture.stopped()); // cut to nothing
    // A block after the stop changes neither the file nor the total.
    capture.add_block(samples.data(), 500, 1000);
    testing::internal::CaptureStdout();
    capture.finish();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(60000 stereo frames at 1000 Hz)"), std::string::npos);
    bytes = read_bytes(file);
    ASSERT_EQ(bytes.size(), 44u + 60000 * 4);
    const auto header = wav_header(1000, 60000 * 4);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    expect_oracle(file, 1000, 60000);
}

TEST_F(WavCaptureTest, RateChangeStartsTheNextFileAndReplacesOldOnes) {
    // An older capture of the same name is replaced by the complete new one.
    std::ofstream(dir / "audio_device_capture_1_48000Hz.wav") << "old junk";
    const auto samples = block(576);
    {
        WavCapture capture(dir);
        testing::internal::CaptureStdout();
        capture.add_block(samples.data(), 576, 22050);
        // The rate change completes the first file and prints its line during add_block.
        capture.add_block(samples.data(), 576, 48000);
        capture.add_block(samples.data(), 576, 48000);
        capture.add_block(samples.data(), 576, 48000);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("audio_device_capture_0_22050Hz.wav (576 stereo frames at 22050 Hz)"), std::string::npos);
        // Lines printed when the capture is destroyed at the end of the scope are captured and
        // dropped.
        testing::internal::CaptureStdout();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(files(), (std::vector<fs::path>{"audio_device_capture_0_22050Hz.wav",
                                              "audio_device_capture_1_48000Hz.wav"}));
    EXPECT_EQ(frames_in(dir / "audio_device_capture_0_22050Hz.wav"), 576u);
    // Three 576-frame blocks at 48000 Hz make 1728 frames, and they replace the old contents.
    EXPECT_EQ(frames_in(dir / "audio_device_capture_1_48000Hz.wav"), 1728u);
    expect_oracle(dir / "audio_device_capture_0_22050Hz.wav", 22050, 576);
    expect_oracle(dir / "audio_device_capture_1_48000Hz.wav", 48000, 1728);
}

TEST_F(WavCaptureTest, NoNinthFile) {
    const auto samples = block(576);
    WavCapture capture(dir);
    testing::internal::CaptureStdout();
    // Each alternation opens a new file. After eight files the next change stops the capture, so
    // each file holds one block.
    for (int change = 0; change < 12; change++) {
        capture.add_block(samples.data(), 576, change % 2 == 0 ? 22050 : 32000);
    }
    EXPECT_TRUE(capture.stopped());
    EXPECT_EQ(capture.files_opened(), 8u);
    capture.finish();
    testing::internal::GetCapturedStdout();
    const auto names = files();
    ASSERT_EQ(names.size(), 8u);
    for (unsigned i = 0; i < 8; i++) {
        const unsigned rate = i % 2 == 0 ? 22050 : 32000;
        EXPECT_EQ(names[i], wav_capture_name(i, rate));
        EXPECT_EQ(frames_in(dir / names[i]), 576u);
        expect_oracle(dir / names[i], rate, 576);
    }
}

TEST_F(WavCaptureTest, SixtySecondsAcrossFiles) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, std::size_t>> writes; // rate, frames per write (repeated below)
        std::size_t repeats;
        std::vector<std::size_t> expected_frames;
    };
    const std::vector<Case> cases = {
        // 61 one-second writes: the last one is cut to nothing.
        {"whole seconds", {{8000, 8000}}, 61, {60 * 8000}},
        // 576-frame blocks at 1 kHz: the 105th block is cut to 96 frames.
        {"cut inside a block", {{1000, 576}}, 110, {60000}},
        // 30 s at 2000 Hz leave 30 s for 3000 Hz.
        {"two rates", {{2000, 2000 * 30}, {3000, 3000 * 45}}, 1, {2000 * 30, 3000 * 30}},
        // Thirds of a second at 3 Hz add up to exactly 60 s.
        {"thirds", {{3, 1}}, 200, {180}},
    };
    // Each case starts from an empty folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        testing::internal::CaptureStdout();
        {
            WavCapture capture(dir);
            for (std::size_t r = 0; r < c.repeats; r++) {
                for (const auto& [rate, frames] : c.writes) {
                    const auto samples = block(frames);
                    capture.add_block(samples.data(), frames, rate);
                }
            }
            // Both values are read before finish, while the capture is still in use.
            const bool stopped = capture.stopped();
            const double seconds = capture.seconds_captured();
            capture.finish();
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(stopped);
            EXPECT_LE(seconds, 60.0);
        }
        const auto names = files();
        ASSERT_EQ(names.size(), c.expected_frames.size());
        double seconds = 0;
        for (std::size_t i = 0; i < names.size(); i++) {
            // File i is expected at the rate of the i-th write pair. In "two rates", the 3000 Hz
            // file is cut from 135000 frames to 90000 to fill the remaining 30 s.
            const unsigned rate = c.writes[i].first;
            EXPECT_EQ(frames_in(dir / names[i]), c.expected_frames[i]);
            expect_oracle(dir / names[i], rate, c.expected_frames[i]);
            seconds += static_cast<double>(c.expected_frames[i]) / rate;
        }
        // In "thirds", 180 one-frame writes at 3 Hz fill exactly 60 s, and the remaining 20 are
        // cut to nothing.
        EXPECT_LE(seconds, 60.0);
    }
}

TEST_F(WavCaptureTest, UnwritableFolderOnlyStopsTheCapture) {
    const auto samples = block(576);
    // The folder does not exist, so the first open fails.
    WavCapture capture(dir / "missing" / "folder");
    testing::internal::CaptureStderr();
    capture.add_block(samples.data(), 576, 22050);
    capture.finish();
    // The failure is reported on stderr and stops the capture rather than failing the caller.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Audio] Cannot write the capture"), std::string::npos);
    EXPECT_TRUE(capture.stopped());
    capture.add_block(samples.data(), 576, 48000);
    // The failed attempt counts as one opened file, and the later rate change opens no other.
    EXPECT_EQ(capture.files_opened(), 1u);
}

} // namespace
