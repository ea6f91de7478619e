// krvl_native with the translated conformance game, run headless with no
// argument from a private copy of its folder: the boot, the race the
// headless script drives it into, the screenshots, the save file and the
// report; and the refusal of a ROM image with one changed byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/rom_loader.hpp"
#include "krvl_conformance_layout.h"
#include "run_process.hpp"
#include "run_process_common.hpp"

namespace fs = std::filesystem;
using krvl_e2e::run_process;

namespace {

const fs::path default_rom = "karvelo_rom/normalized/Karvelo (USA).z64";

fs::path product() { return krvl::executable_directory() / KRVL_GAME_E2E_PRODUCT; }
fs::path built_rom() { return krvl::executable_directory() / KRVL_GAME_E2E_ROM; }

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A copy of the program folder: the program, its ROM at the default path,
// and the files a run writes beside it. Runs start in this folder.
class ProgramFolder {
public:
    explicit ProgramFolder(const std::vector<std::uint8_t>* rom = nullptr) {
        path_ = fs::temp_directory_path() / ("krvl_game_e2e_" + std::to_string(std::random_device{}()));
        fs::create_directories(path_ / default_rom.parent_path());
        fs::copy_file(product(), path_ / product().filename(), fs::copy_options::overwrite_existing);
        if (rom != nullptr) write_bytes(path_ / default_rom, *rom);
        else fs::copy_file(built_rom(), path_ / default_rom, fs::copy_options::overwrite_existing);
    }
    ~ProgramFolder() {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(path_, ec);
    }
    krvl_e2e::ProcessResult run(const std::vector<std::string>& args,
                                std::vector<std::pair<std::string, std::string>> env = {}) const {
        fs::current_path(path_); // the default ROM path is relative to the starting folder
        env.emplace_back("SDL_VIDEODRIVER", "dummy");
        env.emplace_back("SDL_AUDIODRIVER", "dummy");
        return run_process(path_ / product().filename(), args, env);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A 24-bit bottom-up BMP as the host writes it.
struct Bmp {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
    bool load(const fs::path& file) {
        bytes = read_bytes(file);
        if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return false;
        auto u32 = [&](std::size_t at) {
            return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
                   std::uint32_t(bytes[at + 3]) << 24;
        };
        width = u32(18);
        height = u32(22);
        return bytes[28] == 24 && bytes.size() >= 54 + std::size_t(stride()) * height;
    }
    std::uint32_t stride() const { return (3 * width + 3) & ~3u; }
    // The pixel as 5-bit red, green, blue, like an RGBA5551 colour.
    std::uint32_t rgb5(std::uint32_t x, std::uint32_t y) const {
        const std::size_t at = 54 + std::size_t(height - 1 - y) * stride() + 3 * x;
        return std::uint32_t(bytes[at + 2] >> 3) << 10 | std::uint32_t(bytes[at + 1] >> 3) << 5 | (bytes[at] >> 3);
    }
};

constexpr std::uint32_t rgb5(std::uint32_t rgba5551) {
    return ((rgba5551 >> 11) & 31) << 10 | ((rgba5551 >> 6) & 31) << 5 | ((rgba5551 >> 1) & 31);
}

// The race frame's probe pixels; an HD picture of render_height lines is
// probed at the centre of each native pixel's scaled square.
void expect_race_frame(const fs::path& file, std::uint32_t render_height = 0) {
    SCOPED_TRACE(file.filename().string());
    Bmp bmp;
    ASSERT_TRUE(bmp.load(file));
    const double scale = render_height == 0 ? 1.0 : double(render_height) / KRVL_FB_HEIGHT;
    ASSERT_EQ(bmp.width, std::uint32_t(KRVL_FB_WIDTH * scale));
    ASSERT_EQ(bmp.height, std::uint32_t(KRVL_FB_HEIGHT * scale));
    struct Probe {
        const char* what;
        std::uint32_t x, y, colour;
    };
    const Probe probes[] = {
        {"fill rectangle", KRVL_RACE_PROBE_MARK_X, KRVL_RACE_PROBE_MARK_Y, KRVL_RACE_MARK_COLOR},
        {"sky", KRVL_RACE_PROBE_SKY_X, KRVL_RACE_PROBE_SKY_Y, KRVL_RACE_SKY},
        {"quad", KRVL_RACE_PROBE_QUAD_X, KRVL_RACE_PROBE_QUAD_Y, KRVL_RACE_QUAD_COLOR},
        // Checker texture rectangle: texel square (0,0) red, (1,0) white, (1,1) red.
        {"texture square 0,0", KRVL_RACE_TEXRECT_X0 + 3, KRVL_RACE_TEXRECT_Y0 + 3, KRVL_TEX_CHECKER_C0},
        {"texture square 1,0", KRVL_RACE_TEXRECT_X0 + 11, KRVL_RACE_TEXRECT_Y0 + 3, KRVL_TEX_CHECKER_C1},
        {"texture square 1,1", KRVL_RACE_TEXRECT_X0 + 12, KRVL_RACE_TEXRECT_Y0 + 12, KRVL_TEX_CHECKER_C0},
    };
    auto at = [scale](std::uint32_t native) { return std::uint32_t((native + 0.5) * scale); };
    for (const Probe& p : probes) EXPECT_EQ(bmp.rgb5(at(p.x), at(p.y)), rgb5(p.colour)) << p.what;
}

std::uint32_t saved_boot_count(const fs::path& save) {
    const std::vector<std::uint8_t> bytes = read_bytes(save);
    if (bytes.size() < KRVL_SAVE_BYTES) return 0;
    return std::uint32_t(bytes[8]) << 24 | std::uint32_t(bytes[9]) << 16 | std::uint32_t(bytes[10]) << 8 | bytes[11];
}

} // namespace

TEST(GameEndToEnd, HeadlessRunPlaysTheConformanceGame) {
    ProgramFolder folder;
    const auto r = folder.run({"--headless", "--seconds", "4"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The report, in order.
    std::size_t at = 0;
    for (const std::string line : {
             "[Host] Verified Karvelo USA v0 (12582912 bytes).\n",
             "[Host] Registering resident code sections (2 sections)...\n",
             "[Host] Transferred resident code & data into RDRAM (0x60B40 bytes).\n",
             "[Host] recomp_entrypoint returned successfully!\n",
             "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
             "0x80117DA4 (Game Mode State):",
             "[Host] Karvelo runner completed.\n",
             "[Native render] Average: ",
             "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (2048 bytes).\n",
         }) {
        const std::size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
        at = found + line.size();
    }
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
    // The game reached the race (mode 2) by the end of the run.
    const std::size_t mode = r.out.find("0x80117DA4 (Game Mode State):");
    const std::size_t value = r.out.find_first_not_of(' ', r.out.find(':', mode) + 1);
    EXPECT_EQ(r.out.substr(value, 4), "0x2\n") << r.out;

    // Screenshots of the race frame: the presented frame, both framebuffers
    // and the one taken when the race started.
    for (const char* shot : {"framebuffer.bmp", "framebuffer_0x1d6380.bmp", "framebuffer_0x1fbb80.bmp",
                             "framebuffer_race_start.bmp"}) {
        expect_race_frame(folder.path() / shot);
    }

    // The save file holds what the game wrote on its first boot.
    const fs::path save = folder.path() / "saves" / "krvl_usa.bin";
    const std::vector<std::uint8_t> bytes = read_bytes(save);
    ASSERT_EQ(bytes.size(), 2048u);
    EXPECT_EQ(std::memcmp(bytes.data(), KRVL_SAVE_MAGIC, 8), 0);
    EXPECT_EQ(saved_boot_count(save), 1u);
    for (std::size_t i = 12; i < KRVL_SAVE_BYTES; i++) EXPECT_EQ(bytes[i], 0xA0 + i) << i;
    for (std::size_t i = KRVL_SAVE_BYTES; i < bytes.size(); i++) ASSERT_EQ(bytes[i], 0) << i;

    // A second run reads the save back and counts its own boot.
    const auto again = folder.run({"--headless", "--seconds", "1"});
    EXPECT_NE(again.out.find("[Host] recomp_entrypoint returned successfully!\n"), std::string::npos) << again.out;
    EXPECT_EQ(saved_boot_count(save), 2u);
}

// With a render height the HD worker replays the frames: the presented
// frame's screenshots are HD pictures of the race.
TEST(GameEndToEnd, HeadlessRunAtRenderHeightTakesHdScreenshots) {
    for (const std::uint32_t height : {720u, 1080u}) {
        SCOPED_TRACE(height);
        ProgramFolder folder;
        const auto r = folder.run({"--headless", "--seconds", "4", "--render-height", std::to_string(height)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::size_t worker = r.out.find("[HD worker] Completed: ");
        ASSERT_NE(worker, std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(worker, 24), "[HD worker] Completed: 0") << r.out;
        EXPECT_NE(r.out.find("[HD latency] Average replay: "), std::string::npos) << r.out;
        for (const char* shot : {"framebuffer.bmp", "framebuffer_race_start.bmp"})
            expect_race_frame(folder.path() / shot, height);
        // The framebuffers in RDRAM stay native.
        expect_race_frame(folder.path() / "framebuffer_0x1d6380.bmp");
    }
}

TEST(GameEndToEnd, RomWithOneChangedByteIsRefused) {
    std::vector<std::uint8_t> rom = read_bytes(built_rom());
    ASSERT_EQ(rom.size(), std::size_t(KRVL_ROM_SIZE));

    // The same image in .v64 order is the same game.
    std::vector<std::uint8_t> v64 = rom;
    for (std::size_t i = 0; i + 1 < v64.size(); i += 2) std::swap(v64[i], v64[i + 1]);
    {
        ProgramFolder folder(&v64);
        const auto r = folder.run({"--verify-rom"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("[Host] Verified Karvelo USA v0 (12582912 bytes).\n"), std::string::npos) << r.out;
    }

    rom[KRVL_ROM_RESIDENT + 0x123] ^= 0x01;
    ProgramFolder folder(&rom);
    const auto r = folder.run({"--headless", "--seconds", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "[ERROR] Unsupported ROM revision or modified ROM. Expected Karvelo USA v0.\n");
    EXPECT_EQ(r.out.find("[Host] Registered game"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(folder.path() / "saves"));
}

// The second road: the runtime's own start routine (recomp::start) boots the
// game from its stored copy of the ROM; the run then passes the same checks.
TEST(GameEndToEnd, StartRoutineRoadPassesTheSameChecks) {
    ProgramFolder folder;
    const auto r = folder.run({"--headless", "--seconds", "4"}, {{"KRVL_BOOT_ROAD", "launcher"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::size_t at = 0;
    for (const std::string line : {
             "[Host] Verified Karvelo USA v0 (12582912 bytes).\n",
             "[Host] Booting through recomp::start...\n",
             "Initializing recomp heap at offset 0x01000000 with size 0x1F000000\n",
             "[Host] recomp::start booted the game.\n",
             "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
             "0x80117DA4 (Game Mode State):",
             "[Host] Karvelo runner completed.\n",
             "[Native render] Average: ",
             "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (2048 bytes).\n",
         }) {
        const std::size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
        at = found + line.size();
    }
    EXPECT_EQ(r.out.find("[Host] Transferred resident code"), std::string::npos) << "the host's own boot ran";
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
    const std::size_t mode = r.out.find("0x80117DA4 (Game Mode State):");
    const std::size_t value = r.out.find_first_not_of(' ', r.out.find(':', mode) + 1);
    EXPECT_EQ(r.out.substr(value, 4), "0x2\n") << r.out;

    for (const char* shot : {"framebuffer.bmp", "framebuffer_0x1d6380.bmp", "framebuffer_0x1fbb80.bmp",
                             "framebuffer_race_start.bmp"}) {
        expect_race_frame(folder.path() / shot);
    }
    const fs::path save = folder.path() / "saves" / "krvl_usa.bin";
    const std::vector<std::uint8_t> bytes = read_bytes(save);
    ASSERT_EQ(bytes.size(), 2048u);
    EXPECT_EQ(std::memcmp(bytes.data(), KRVL_SAVE_MAGIC, 8), 0);
    EXPECT_EQ(saved_boot_count(save), 1u);
    // The start routine keeps its checked copy of the ROM, big-endian.
    EXPECT_EQ(read_bytes(folder.path() / "krvl_usa.z64"), read_bytes(built_rom()));
}
