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
#include "program_folder.hpp"

namespace fs = std::filesystem;
using namespace krvl_game_e2e;

namespace {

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

// The value the run report prints for a watched word.
std::string reported_word(const std::string& out, const std::string& label) {
    const std::size_t at = out.find(label);
    if (at == std::string::npos) return "";
    const std::size_t value = out.find_first_not_of(' ', out.find(':', at) + 1);
    return out.substr(value, out.find('\n', value) - value);
}

// Each line appears in the output, after the one before it.
void expect_lines_in_order(const std::string& out, std::initializer_list<std::string> lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = out.find(line, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing or out of order: " << line << "\n" << out;
            return;
        }
        at = found + line.size();
    }
}

// The game reached the race (mode 2) by the end of the run.
void expect_race_reached(const std::string& out) {
    EXPECT_EQ(reported_word(out, "0x80117DA4 (Game Mode State):"), "0x2") << out;
}

// Screenshots of the race frame: the presented frame, both framebuffers and
// the one taken when the race started.
void expect_race_screenshots(const ProgramFolder& folder) {
    for (const char* shot : {"framebuffer.bmp", "framebuffer_0x1d6380.bmp", "framebuffer_0x1fbb80.bmp",
                             "framebuffer_race_start.bmp"}) {
        expect_race_frame(folder.path() / shot);
    }
}

// The save of the game's first boot: its size, its mark and the boot count.
std::vector<std::uint8_t> expect_first_boot_save(const fs::path& save) {
    const std::vector<std::uint8_t> bytes = read_bytes(save);
    EXPECT_EQ(bytes.size(), 2048u);
    if (bytes.size() != 2048u) return bytes;
    EXPECT_EQ(std::memcmp(bytes.data(), KRVL_SAVE_MAGIC, 8), 0);
    EXPECT_EQ(saved_boot_count(save), 1u);
    return bytes;
}

} // namespace

TEST(GameEndToEnd, HeadlessRunPlaysTheConformanceGame) {
    ProgramFolder folder;
    const auto r = folder.run({"--headless", "--seconds", "4"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The report, in order.
    expect_lines_in_order(r.out, {
             "[Host] Verified Karvelo USA v0 (12582912 bytes).\n",
             "[Host] Registering resident code sections (2 sections)...\n",
             "[Host] Transferred resident code & data into RDRAM (0x60B40 bytes).\n",
             "[Host] recomp_entrypoint returned successfully!\n",
             "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
             "0x80117DA4 (Game Mode State):",
             "[Host] Karvelo runner completed.\n",
             "[Native render] Average: ",
             "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (2048 bytes).\n",
         });
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
    expect_race_reached(r.out);
    expect_race_screenshots(folder);

    // The save file holds what the game wrote on its first boot.
    const fs::path save = folder.path() / "saves" / "krvl_usa.bin";
    const std::vector<std::uint8_t> bytes = expect_first_boot_save(save);
    ASSERT_EQ(bytes.size(), 2048u);
    for (std::size_t i = 12; i < KRVL_SAVE_BYTES; i++) EXPECT_EQ(bytes[i], 0xA0 + i) << i;
    for (std::size_t i = KRVL_SAVE_BYTES; i < bytes.size(); i++) ASSERT_EQ(bytes[i], 0) << i;

    // A second run reads the save back and counts its own boot.
    const auto again = folder.run({"--headless", "--seconds", "1"});
    EXPECT_NE(again.out.find("[Host] recomp_entrypoint returned successfully!\n"), std::string::npos) << again.out;
    EXPECT_EQ(saved_boot_count(save), 2u);
}

// A replay at a render height can take seconds on a loaded machine (and the
// game's own checks may end late): the run is repeated, each time twice as
// long, until it passed and ended on an HD frame (its last screenshot wider
// than the native frame).
krvl_e2e::ProcessResult run_until_it_passes_on_an_hd_frame(const ProgramFolder& folder, std::uint32_t height) {
    krvl_e2e::ProcessResult r;
    for (int seconds = 4; seconds <= 64; seconds *= 2) {
        fs::remove(folder.path() / "framebuffer.bmp");
        r = folder.run({"--headless", "--seconds", std::to_string(seconds), "--render-height", std::to_string(height)});
        Bmp last;
        if (r.status == 0 && last.load(folder.path() / "framebuffer.bmp") && last.width != KRVL_FB_WIDTH) break;
    }
    return r;
}

// With a render height the HD worker replays the frames: the presented
// frame's screenshots are HD pictures of the race.
TEST(GameEndToEnd, HeadlessRunAtRenderHeightTakesHdScreenshots) {
    for (const std::uint32_t height : {720u, 1080u}) {
        SCOPED_TRACE(height);
        ProgramFolder folder;
        const auto r = run_until_it_passes_on_an_hd_frame(folder, height);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::size_t worker = r.out.find("[HD worker] Completed: ");
        ASSERT_NE(worker, std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(worker, 24), "[HD worker] Completed: 0") << r.out;
        EXPECT_NE(r.out.find("[HD latency] Average replay: "), std::string::npos) << r.out;
        // The last presented frame is the HD one; the shot at the race's start
        // is HD only when a replay had completed by then.
        expect_race_frame(folder.path() / "framebuffer.bmp", height);
        Bmp start;
        ASSERT_TRUE(start.load(folder.path() / "framebuffer_race_start.bmp"));
        expect_race_frame(folder.path() / "framebuffer_race_start.bmp", start.width == KRVL_FB_WIDTH ? 0 : height);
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

// On the start routine's road the mods beside the program are loaded: a mod
// built from C replaces the game's audio thread, whose mark shows in RDRAM,
// and the game runs on with it.
TEST(GameEndToEnd, AModReplacesAGameFunctionOnTheStartRoutineRoad) {
    ProgramFolder folder;
    fs::create_directories(folder.path() / "mods");
    fs::copy_file(krvl::executable_directory() / KRVL_GAME_E2E_MODS / "silent_race.nrm",
                  folder.path() / "mods" / "silent_race.nrm");
    const auto r = folder.run({"--headless", "--seconds", "4"}, {{"KRVL_BOOT_ROAD", "launcher"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Loading mod silent_race\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[Host] Result: 4 / 4 catalogues verified in RDRAM.\n"), std::string::npos) << r.out;
    EXPECT_EQ(reported_word(r.out, "0x8006AC2C (Thread 7 Start Flag):"), "0x5113") << r.out;
    // Without the mod the game's own audio thread marks 1.
    ProgramFolder plain;
    const auto p = plain.run({"--headless", "--seconds", "4"}, {{"KRVL_BOOT_ROAD", "launcher"}});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(reported_word(p.out, "0x8006AC2C (Thread 7 Start Flag):"), "0x1") << p.out;
}

// A mod hooks the game's frame builder, rebuilt from the ROM with its hook
// calls: the entry hook counts the frames, the return hook keeps the
// builder's result (commands in the last frame), both visible in RDRAM.
TEST(GameEndToEnd, AModHooksAGameFunctionOnEntryAndOnReturn) {
    ProgramFolder folder;
    fs::create_directories(folder.path() / "mods");
    fs::copy_file(krvl::executable_directory() / KRVL_GAME_E2E_MODS / "frame_counter.nrm",
                  folder.path() / "mods" / "frame_counter.nrm");
    const auto r = folder.run({"--headless", "--seconds", "4"}, {{"KRVL_BOOT_ROAD", "launcher"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Loading mod frame_counter\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[Host] Result: 4 / 4 catalogues verified in RDRAM.\n"), std::string::npos) << r.out;
    // The game's own marks are 1; the hooks leave counts far above that.
    const unsigned long frames = std::stoul(reported_word(r.out, "0x800F1E80 (func_800400B0 entry):"), nullptr, 16);
    const unsigned long commands = std::stoul(reported_word(r.out, "0x800FD14C (func_800086F8 entry):"), nullptr, 16);
    EXPECT_GT(frames, 30u) << r.out;   // four seconds of frames at up to 60 a second
    EXPECT_LT(frames, 1000u) << r.out;
    EXPECT_GT(commands, 10u) << r.out; // a frame's display list
}

// Copies the named mods of the conformance game into the program's folder.
void install_mods(const ProgramFolder& folder, const std::vector<std::string>& mods) {
    fs::create_directories(folder.path() / "mods");
    for (const std::string& mod : mods) {
        fs::copy_file(krvl::executable_directory() / KRVL_GAME_E2E_MODS / (mod + ".nrm"),
                      folder.path() / "mods" / (mod + ".nrm"));
    }
}

// Two mods meet: one raises an event every frame and exports its count, the
// other handles the event and reads the count through its import.
TEST(GameEndToEnd, ModsExchangeEventsAndExportsInTheRunningGame) {
    ProgramFolder folder;
    install_mods(folder, {"lap_events", "lap_listener"});
    const auto r = folder.run({"--headless", "--seconds", "4"}, {{"KRVL_BOOT_ROAD", "launcher"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const unsigned long events = std::stoul(reported_word(r.out, "0x800F1E80 (func_800400B0 entry):"), nullptr, 16);
    const unsigned long frames = std::stoul(reported_word(r.out, "0x800FD14C (func_800086F8 entry):"), nullptr, 16);
    EXPECT_GT(frames, 30u) << r.out;
    // The game's own mark (1) plus one event a frame; the report may fall
    // between a frame's event and its end.
    EXPECT_GE(events, frames + 1) << r.out;
    EXPECT_LE(events, frames + 2) << r.out;
}

// Two mods replacing the same game function: the start is refused with the
// message naming the mod that lost and the one that replaced it first.
TEST(GameEndToEnd, ConflictingReplacementsAreRefusedWithTheirMessage) {
    ProgramFolder folder;
    install_mods(folder, {"silent_race", "quiet_race"});
    const auto r = folder.run({"--headless", "--seconds", "4"}, {{"KRVL_BOOT_ROAD", "launcher"}});
    EXPECT_NE(r.status, 0) << r.out;
    auto refusal = [](const std::string& loser, const std::string& winner_id) {
        return "Error loading mods:\n\n" + loser + ": Failed to load mod code (Conflicts with other mod:" +
               winner_id + ")\n";
    };
    const bool silent_lost = r.err.find(refusal("Silent Race", "quiet_race")) != std::string::npos;
    const bool quiet_lost = r.err.find(refusal("Quiet Race", "silent_race")) != std::string::npos;
    EXPECT_TRUE(silent_lost != quiet_lost) << r.err;
    EXPECT_NE(r.err.find("[ERROR] The start routine did not boot the game."), std::string::npos) << r.err;
}

// A call into an optional dependency that is not installed ends the game
// with the mod's, the function's and the dependency's names.
TEST(GameEndToEnd, CallingAnAbsentOptionalDependencyEndsTheGame) {
    ProgramFolder folder;
    install_mods(folder, {"needs_absent"});
    const auto r = folder.run({"--headless", "--seconds", "4"}, {{"KRVL_BOOT_ROAD", "launcher"}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Fatal error in mod \"Needs Absent\": Called function \"absent_fn\" in unmet optional "
                         "dependency \"absent_mod\".\n"),
              std::string::npos)
        << r.err;
}

// The second road: the runtime's own start routine (recomp::start) boots the
// game from its stored copy of the ROM; the run then passes the same checks.
TEST(GameEndToEnd, StartRoutineRoadPassesTheSameChecks) {
    ProgramFolder folder;
    const auto r = folder.run({"--headless", "--seconds", "4"}, {{"KRVL_BOOT_ROAD", "launcher"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    expect_lines_in_order(r.out, {
             "[Host] Verified Karvelo USA v0 (12582912 bytes).\n",
             "[Host] Booting through recomp::start...\n",
             "Initializing recomp heap at offset 0x01000000 with size 0x1F000000\n",
             "[Host] recomp::start booted the game.\n",
             "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
             "0x80117DA4 (Game Mode State):",
             "[Host] Karvelo runner completed.\n",
             "[Native render] Average: ",
             "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (2048 bytes).\n",
         });
    EXPECT_EQ(r.out.find("[Host] Transferred resident code"), std::string::npos) << "the host's own boot ran";
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
    expect_race_reached(r.out);
    expect_race_screenshots(folder);
    expect_first_boot_save(folder.path() / "saves" / "krvl_usa.bin");
    // The start routine keeps its checked copy of the ROM, big-endian.
    EXPECT_EQ(read_bytes(folder.path() / "krvl_usa.z64"), read_bytes(built_rom()));
}
