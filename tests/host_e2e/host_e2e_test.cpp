// The built program end to end: the test build of krvl_native (the host's
// main linked with the test game package) run as a separate process.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/rom_loader.hpp"
#include "run_process.hpp"
#include "run_process_common.hpp"
#include "temp_folder.hpp"
#include "test_game_layout.hpp"

namespace fs = std::filesystem;
using krvl_e2e::run_process;

namespace {

using krvl_test::TempFolder;

fs::path program() { return krvl::executable_directory() / KRVL_E2E_PROGRAM; }

enum class Order { Z64, V64, N64 };

// The fixture image of the test package, sparse apart from its first bytes.
fs::path write_fixture(const fs::path& file, Order order = Order::Z64, std::uint64_t size = krvl::rom_image_size,
                       bool change_a_byte = false) {
    std::vector<std::uint8_t> head(0x40, 0);
    const std::uint8_t header[4] = {0x80, 0x37, 0x12, 0x40};
    std::copy(header, header + 4, head.begin());
    const std::string text = "KRVL E2E FIX";
    std::copy(text.begin(), text.end(), head.begin() + 0x20);
    if (change_a_byte) head[0x30] = 1;
    for (std::size_t i = 0; i < head.size(); i += 4) {
        if (order == Order::V64) {
            std::swap(head[i], head[i + 1]);
            std::swap(head[i + 2], head[i + 3]);
        } else if (order == Order::N64) {
            std::swap(head[i], head[i + 3]);
            std::swap(head[i + 1], head[i + 2]);
        }
    }
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    }
    fs::resize_file(file, size);
    return file;
}

// A private copy of the program, so that the files a run writes beside it
// (krvl.ini, saves, screenshots) stay in the test's folder.
fs::path copy_program(const TempFolder& dir) {
    const fs::path copy = dir.path() / program().filename();
    fs::copy_file(program(), copy, fs::copy_options::overwrite_existing);
    return copy;
}

using krvl_e2e::find_in_order;

} // namespace

TEST(HostEndToEnd, HelpPrintsBannerAndUsage) {
    const auto r = run_process(program(), {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(std::string(52, '=') + "\n Karvelo (N64) - Native PC Port Runner\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("Usage: krvl_native.exe [--rom] <own ROM.z64|v64|n64>"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    const auto bad = run_process(program(), {"--seconds"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "Unknown or incomplete option. Use --help.\n");
}

#if KRVL_E2E_PRODUCT_HAS_GAME
// The product build carries the conformance game: it parses its command line
// like the test build and accepts only its own ROM image, so the test
// package's image is refused before anything boots.
TEST(HostEndToEnd, ProductRefusesAnImageOfAnotherGame) {
    const fs::path product = krvl::executable_directory() / KRVL_E2E_PRODUCT;
    TempFolder dir;
    const fs::path rom = write_fixture(dir.path() / "game.z64");
    const auto help = run_process(product, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: krvl_native.exe"), std::string::npos) << help.out;
    const auto run = run_process(product, {"--headless", "--seconds", "1", rom.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "[ERROR] Unsupported ROM revision or modified ROM. Expected Karvelo USA v0.\n");
    EXPECT_EQ(run.out.find("[Host] Registered game"), std::string::npos) << run.out;
    const auto usage = run_process(product, {"--render-height", "480"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "--render-height expects native, 720, 1080 or 2160 (4k).\n");
}

// The product on the conformance game (its ROM sits beside the product): a
// run of each check reaches a race and leaves the check's pictures.
struct ConformanceRun {
    krvl_e2e::ProcessResult result;
    fs::path folder;
};
ConformanceRun run_conformance(const TempFolder& dir, std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> environment = {}) {
    const fs::path product = krvl::executable_directory() / KRVL_E2E_PRODUCT;
    const fs::path rom = product.parent_path() / "karvelo_rom" / "normalized" / "Karvelo (USA).z64";
    const fs::path copy = dir.path() / product.filename();
    fs::copy_file(product, copy, fs::copy_options::overwrite_existing);
    args.push_back("--rom");
    args.push_back(rom.string());
    environment.emplace_back("SDL_AUDIODRIVER", "dummy");
    return {run_process(copy, args, environment), dir.path()};
}

// The files of a folder whose names start with `prefix`.
std::vector<std::string> files_starting_with(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// Standard error of a run on a machine without the GPU path: under wine the
// Direct3D 11 device exists but the compute shaders do not compile (or, with
// no display, there is no device), so each GPU raster built reports its one
// fallback line; natively there is no Direct3D 11 and nothing is said.
void expect_software_fallback_only(const std::string& err) {
    const std::string prefix = "[HD GPU] ", suffix = "; using software HD fallback.\n";
    std::size_t lines = 0;
    for (std::size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
        const std::size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << err;
        const std::string line = err.substr(at, end + 1 - at);
        EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
        EXPECT_NE(line.find(" (HRESULT "), std::string::npos) << line;
        ++lines;
    }
#ifdef _WIN32
    EXPECT_GE(lines, 1u) << err;
#else
    EXPECT_EQ(lines, 0u) << err;
#endif
    EXPECT_EQ(err.find("[DXGI] Presentation failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("[HD GPU] Replay failed"), std::string::npos) << err;
}

TEST(HostEndToEnd, ConformanceGameGraphicsCheckDrivesARace) {
    TempFolder dir;
    const auto run = run_conformance(dir, {"--headless", "--graphics-check", "--seconds", "20"});
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find("[Host] Result: 4 / 4 catalogues verified in RDRAM.\n"), std::string::npos);
    EXPECT_NE(run.result.out.find("[Framebuffer Pair] VI origin=0x"), std::string::npos) << run.result.out;
    for (const char* name : {"framebuffer_race_start.bmp", "framebuffer_rdp_target.bmp", "framebuffer_race_stable.bmp",
                             "framebuffer_graphics_brake.bmp", "framebuffer_graphics_drift.bmp",
                             "framebuffer_graphics_late.bmp", "framebuffer.bmp"})
        EXPECT_TRUE(fs::exists(run.folder / name)) << name;
}

TEST(HostEndToEnd, ConformanceGameResolutionCheckComparesARaceFrame) {
    TempFolder dir;
    const auto run = run_conformance(dir, {"--headless", "--resolution-check", "--seconds", "10"});
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_NE(run.result.out.find("[Resolution comparison] Same DL rendered at native and 1440x1080;"),
              std::string::npos)
        << run.result.out;
    EXPECT_NE(run.result.out.find("[Resolution comparison] Same DL rendered at native and 960x720;"),
              std::string::npos)
        << run.result.out;
    EXPECT_EQ(run.result.err.find("Race frame was not captured"), std::string::npos) << run.result.err;
    for (const char* name : {"framebuffer_compare_native.bmp", "framebuffer_compare_720p.bmp",
                             "framebuffer_compare_1080p.bmp"})
        EXPECT_TRUE(fs::exists(run.folder / name)) << name;
    // Without the GPU path there is no GPU replay to compare.
    EXPECT_EQ(run.result.out.find("[GPU comparison]"), std::string::npos) << run.result.out;
    EXPECT_TRUE(files_starting_with(run.folder, "framebuffer_compare_gpu_").empty());
    expect_software_fallback_only(run.result.err);
}

// The presentation check on the conformance game, on a machine without the
// GPU path: the schedule runs through its heights, window sizes, filters and
// full-screen steps while the game races, the window stays with the host's
// own drawing, no DXGI picture is dumped, and with no frame on screen through
// the GPU the run ends with status 2 and says why.
TEST(HostEndToEnd, ConformanceGamePresentationCheckFailsWithoutTheGpuPath) {
    TempFolder dir;
    const auto run = run_conformance(dir, {"--headless", "--presentation-check", "--seconds", "22"},
                                     {{"SDL_VIDEODRIVER", "dummy"}});
    if (run.result.err.find("[ERROR] Cannot create the game window: ") != std::string::npos)
        GTEST_SKIP() << "no display for the hidden window: " << run.result.err;
    EXPECT_EQ(run.result.status, 2) << run.result.out << run.result.err;
    const std::vector<std::string> lines = {
        "[Host] Created native ",
        "[Fullscreen check] F11 enter and repeat suppression: PASS.\n",
        "[Fullscreen check] F11 exit and repeat suppression: PASS.\n",
        "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
        "[DXGI] Presents: 0, occluded: 0, busy skipped: 0, resizes: 0, resident HD frames: 0, final CPU readbacks: 0.\n",
    };
    const std::size_t matched = find_in_order(run.result.out, lines);
    EXPECT_EQ(matched, lines.size()) << "missing: " << (matched < lines.size() ? lines[matched] : "") << "\n"
                                     << run.result.out << run.result.err;
    EXPECT_EQ(run.result.out.find("[DXGI] Flip presentation active"), std::string::npos) << run.result.out;
    EXPECT_NE(run.result.err.find("[Presentation check] No frame was presented through the GPU onto the screen.\n"),
              std::string::npos)
        << run.result.err;
    EXPECT_EQ(run.result.err.find("toggle/repeat failed"), std::string::npos) << run.result.err;
    EXPECT_TRUE(files_starting_with(run.folder, "framebuffer_dxgi_").empty());
    // The heights switched mid-race: the HD worker replayed frames in software.
    EXPECT_EQ(run.result.out.find("[HD worker] Completed: 0,"), std::string::npos) << run.result.out;
    EXPECT_NE(run.result.out.find("[HD GPU] Hardware frames: 0.\n"), std::string::npos) << run.result.out;
    expect_software_fallback_only(run.result.err);
    EXPECT_FALSE(fs::exists(run.folder / "krvl.ini"));
}
#else
// The product build carries no game package: it parses its command line
// and refuses to run, saying why.
TEST(HostEndToEnd, ProductWithoutGameCodeSaysSoAndBootsNothing) {
    const fs::path product = krvl::executable_directory() / KRVL_E2E_PRODUCT;
    TempFolder dir;
    const fs::path rom = write_fixture(dir.path() / "game.z64");
    const auto help = run_process(product, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: krvl_native.exe"), std::string::npos) << help.out;
    const auto run = run_process(product, {"--headless", "--seconds", "1", rom.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "[ERROR] This build has no game code built in; it can only check ROM images (--verify-rom).\n");
    EXPECT_EQ(run.out.find("[Host] Registered game"), std::string::npos) << run.out;
    const auto usage = run_process(product, {"--render-height", "480"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "--render-height expects native, 720, 1080 or 2160 (4k).\n");
}
#endif

TEST(HostEndToEnd, VerifyRomChecksTheImageOfTheBuiltInPackage) {
    TempFolder dir;
    struct Case {
        const char* name;
        Order order;
        std::uint64_t size;
        bool changed;
        int status;
        std::string text;
    } cases[] = {
        {"z64", Order::Z64, krvl::rom_image_size, false, 0, "[Host] Verified Karvelo USA v0 (12582912 bytes).\n"},
        {"v64", Order::V64, krvl::rom_image_size, false, 0, "[Host] Verified Karvelo USA v0 (12582912 bytes).\n"},
        {"n64", Order::N64, krvl::rom_image_size, false, 0, "[Host] Verified Karvelo USA v0 (12582912 bytes).\n"},
        {"one byte changed", Order::Z64, krvl::rom_image_size, true, 2,
         "[ERROR] Unsupported ROM revision or modified ROM. Expected Karvelo USA v0.\n"},
        {"one byte longer", Order::Z64, krvl::rom_image_size + 1, false, 2,
         "[ERROR] Expected a 12 MiB Karvelo USA v0 ROM.\n"},
    };
    for (const Case& c : cases) {
        const fs::path rom = write_fixture(dir.path() / (std::string(c.name) + ".rom"), c.order, c.size, c.changed);
        const auto r = run_process(program(), {"--verify-rom", "--rom", rom.string()});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << c.name << "\n" << r.out << r.err;
        // --verify-rom ends before the settings and the game.
        EXPECT_EQ(r.out.find("[Graphics]"), std::string::npos) << c.name;
    }
    const auto missing = run_process(program(), {"--verify-rom", (dir.path() / "missing.z64").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "[ERROR] Cannot open the selected ROM.\n");
    EXPECT_FALSE(fs::exists(dir.path() / "krvl.ini"));
}

// The audio line names the output that is really used.
#ifdef _WIN32
const char* const audio_callbacks_line = "[Host] Audio callbacks registered (Win32 waveOut backend).\n";
#else
const char* const audio_callbacks_line = "[Host] Audio callbacks registered (SDL audio backend).\n";
#endif

TEST(HostEndToEnd, HeadlessRunBootsTheGameDrawsAndWritesTheScreenshot) {
    TempFolder dir;
    const fs::path exe = copy_program(dir);
    const fs::path rom = write_fixture(dir.path() / "game.z64");
    const auto r = run_process(exe, {"--headless", "--seconds", "2", rom.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = {
        "[Host] Verified Karvelo USA v0 (12582912 bytes).\n",
        "[Graphics] Internal resolution: native;",
        "[Host] Running in headless test mode (audio enabled for diagnostics).\n",
        "[Sync] Graphics SP completion follows native DL consumption; HD replay stays asynchronous.\n",
        audio_callbacks_line,
        "[Host] Registered game 'Karvelo' with duridorid.\n",
        "[Host] Allocating 8 MiB RDRAM memory space...\n",
        "[Host] Registering resident code sections (2 sections)...\n",
        "[Host] Initializing zaziridured runtime (threads, queues, timers, window, save)...\n",
        "[Host] Initialized EEPROM save subsystem (target: saves/krvl_usa.bin).\n",
        "[Host] Overlays initialized and mapped.\n",
        "[Host] Transferred resident code & data into RDRAM (0x60B40 bytes).\n",
        "[Host] Starting recomp_entrypoint at 0x80000400...\n",
        "[Host] recomp_entrypoint returned successfully!\n",
        "[Host] Entrypoint execution time: ",
        "[Host] Waiting 2000 ms for background game threads (automated navigation to Mode 2)...\n",
        "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
        "[Native render] Average: ",
        " us; scale: 1.0.\n",
    };
    const std::size_t matched = find_in_order(r.out, lines);
    EXPECT_EQ(matched, lines.size()) << "missing: " << (matched < lines.size() ? lines[matched] : "") << "\n" << r.out;
    EXPECT_NE(r.out.find("[GFX DL #0] Type: 1, Flags: 0x0, ucode: 0x0, ucode_data: 0x0, data_ptr: 0xffffffff80201000"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[Screen Update #0]"), std::string::npos);
    // Headless runs never write krvl.ini.
    EXPECT_FALSE(fs::exists(dir.path() / "krvl.ini"));

    // The screenshot of the presented frame: 320x240, blue with a red block,
    // every row written.
    const std::string bmp = krvl_e2e::read_file(dir.path() / "framebuffer.bmp");
    ASSERT_EQ(bmp.size(), 54u + 240u * 960u);
    auto pixel = [&](int x, int y_from_top) {
        const std::size_t row = 239 - static_cast<std::size_t>(y_from_top);
        const std::size_t at = 54 + row * 960 + static_cast<std::size_t>(x) * 3;
        return std::vector<int>{static_cast<std::uint8_t>(bmp[at + 2]), static_cast<std::uint8_t>(bmp[at + 1]),
                                static_cast<std::uint8_t>(bmp[at])};
    };
    EXPECT_EQ(pixel(10, 10), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(pixel(160, 120), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(pixel(319, 239), (std::vector<int>{0, 0, 255}));
}

#if KRVL_E2E_WINDOW_FAILURE
TEST(HostEndToEnd, AWindowThatCannotBeCreatedEndsTheRunWithAnError) {
    TempFolder dir;
    const fs::path exe = copy_program(dir);
    const fs::path rom = write_fixture(dir.path() / "game.z64");
    const auto r = run_process(exe, {"--seconds", "1", rom.string()}, {{"SDL_VIDEODRIVER", "krvl_no_such_driver"}, {"SDL_AUDIODRIVER", "dummy"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("[ERROR] Cannot create the game window: "), std::string::npos) << r.err;
    // Not turned into a timed run.
    EXPECT_EQ(r.out.find("[Host] Waiting"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("recomp_entrypoint"), std::string::npos) << r.out;
}
#endif

// The test game never reaches a race, so the comparison cannot run: the run
// says so and fails.
TEST(HostEndToEnd, ResolutionCheckWithoutARaceFrameEndsWithStatusTwo) {
    TempFolder dir;
    const fs::path exe = copy_program(dir);
    const fs::path rom = write_fixture(dir.path() / "game.z64");
    const auto r = run_process(exe, {"--headless", "--resolution-check", "--seconds", "1", rom.string()});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("[Host] Result: 4 / 4 catalogues verified in RDRAM.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[Resolution comparison] Race frame was not captured; increase --seconds.\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "framebuffer_compare_native.bmp"));
}

// The intro capture: a picture of the presented frame every half second and
// a status line with it; the catalogues decide the status.
TEST(HostEndToEnd, IntroCheckCapturesEveryHalfSecond) {
    TempFolder dir;
    const fs::path exe = copy_program(dir);
    const fs::path rom = write_fixture(dir.path() / "game.z64");
    const auto r = run_process(exe, {"--headless", "--intro-check", "--seconds", "1", rom.string()},
                               {{"SDL_AUDIODRIVER", "dummy"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = {
        "[Host] Waiting 1000 ms for background game threads (uninterrupted intro capture)...\n",
        "[T+0.5s] Mode: 0 | Submenu: 0 (prev:0, tf:0, if:0) | Stage: 0 (T=0) | Pad0: 0x0 Eng: 0x0 Deb: 0x0 | DLs: ",
        "[T+1.0s] Mode: 0 |",
        "\n === Group Catalogue RDRAM Verification Report ===\n",
        "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
        "[Host] Audio current frequency: ",
        "\n === Game Engine State & Thread Diagnostics ===\n",
        "\n === Asset Group RDRAM Decompression Inspection ===\n",
        "\n[Active Framebuffer at RDRAM 0x300000 (320x240)]:\n  Non-zero 16-bit pixels: 76800 / 76800\n",
        "\n[Host] Karvelo runner completed.\n",
        "[Native render] Average: ",
    };
    const std::size_t matched = find_in_order(r.out, lines);
    EXPECT_EQ(matched, lines.size()) << "missing: " << (matched < lines.size() ? lines[matched] : "") << "\n" << r.out;
    EXPECT_EQ(r.out.find("[T+1.5s]"), std::string::npos);
    for (const char* name : {"framebuffer_intro_5.bmp", "framebuffer_intro_10.bmp", "framebuffer.bmp",
                             "framebuffer_0x1d6380.bmp", "framebuffer_0x1fbb80.bmp"})
        EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_FALSE(fs::exists(dir.path() / "framebuffer_intro_15.bmp"));
    // The race pictures need a race, which this game never reaches.
    EXPECT_FALSE(fs::exists(dir.path() / "framebuffer_race_start.bmp"));
}

// The presentation check drives the hidden window through its schedule; the
// full-screen steps go through the window's own key handling. Without a GPU
// presenter in this build the run fails, and says why.
TEST(HostEndToEnd, PresentationCheckWalksTheScheduleAndFailsWithoutAGpuPresenter) {
    TempFolder dir;
    const fs::path exe = copy_program(dir);
    const fs::path rom = write_fixture(dir.path() / "game.z64");
    const auto r = run_process(exe, {"--headless", "--presentation-check", "--seconds", "18", rom.string()},
                               {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
    // A Win32 window needs a display (Xvfb under wine).
    if (r.err.find("[ERROR] Cannot create the game window: ") != std::string::npos)
        GTEST_SKIP() << "no display for the hidden window: " << r.err;
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const std::vector<std::string> lines = {
        "[Host] Created native ",
        "[Fullscreen check] F11 enter and repeat suppression: PASS.\n",
        "[Fullscreen check] F11 exit and repeat suppression: PASS.\n",
        "[Host] Result: 4 / 4 catalogues verified in RDRAM.\n",
    };
    const std::size_t matched = find_in_order(r.out, lines);
    EXPECT_EQ(matched, lines.size()) << "missing: " << (matched < lines.size() ? lines[matched] : "") << "\n"
                                     << r.out << r.err;
    EXPECT_NE(r.err.find("[Presentation check] No frame was presented through the GPU onto the screen.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("toggle/repeat failed"), std::string::npos) << r.err;
    // The check sets heights directly; krvl.ini is never written.
    EXPECT_FALSE(fs::exists(dir.path() / "krvl.ini"));
}

#ifdef _WIN32
namespace {

using krvl_e2e::wait_until;

// Sends Ctrl+C to the console of a running program, as a user's key press
// there does. Attaching to the program's console or sending the event can
// fail on a busy machine (seen under wine); nothing has been sent then, so
// the sender tries again until the program has ended or the deadline
// passes. Returns the last sender's result (its error text on failure).
krvl_e2e::ProcessResult send_ctrl_c(krvl_e2e::RunningProcess& run) {
    constexpr int attach_failed = 3, send_failed = 4; // nothing sent
    const fs::path sender = krvl::executable_directory() / "krvl_console_event_sender.exe";
    krvl_e2e::ProcessResult result;
    wait_until([&] {
        result = run_process(sender, {std::to_string(run.id()), "c"});
        if (result.status != attach_failed && result.status != send_failed) return true;
        return run.wait(std::chrono::milliseconds(0)).has_value();
    });
    return result;
}

} // namespace

// Ctrl+C on the console mid-run (Ctrl+Break and closing the console take
// the same path, but wine cannot send them): the run ends as Esc ends it,
// through the report, the audio close and the final save write, with its
// own status (the one the catalogues give), long before its time is up;
// headless or with its window.
TEST(HostEndToEnd, CtrlCOnTheConsoleRunsTheShutdown) {
    const struct {
        const char* name;
        bool headless;
    } cases[] = {
        {"headless", true},
        {"window", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const fs::path exe = copy_program(dir);
        const fs::path rom = write_fixture(dir.path() / "game.z64");
        const fs::path save = dir.path() / "saves" / "krvl_usa.bin";
        std::vector<std::string> args = {"--seconds", "600", rom.string()};
        if (c.headless) args.insert(args.begin(), "--headless");
        krvl_e2e::RunningProcess run(exe, args);
        ASSERT_TRUE(run.started());
        // Ready once the loop runs and the game has saved.
        const std::string loop_line =
            c.headless ? "[Host] Waiting 600000 ms" : "Window is active at 60 FPS. Press ESC or close the window to exit.";
        std::optional<krvl_e2e::ProcessResult> ended;
        ASSERT_TRUE(wait_until([&] {
            std::error_code ec;
            if (run.output_so_far().find(loop_line) != std::string::npos && fs::exists(save, ec)) return true;
            ended = run.wait(std::chrono::milliseconds(0));
            return ended.has_value();
        })) << run.output_so_far();
        // A window needs a display (Xvfb under wine).
        if (ended && !c.headless && ended->err.find("Cannot create the game window") != std::string::npos) continue;
        ASSERT_FALSE(ended.has_value()) << "ended before the stop event:\n" << ended->out << ended->err;

        const krvl_e2e::ProcessResult sender = send_ctrl_c(run);
        ASSERT_EQ(sender.status, 0) << sender.err << run.output_so_far();
        const std::optional<krvl_e2e::ProcessResult> r = run.wait(std::chrono::seconds(60));
        ASSERT_TRUE(r.has_value()) << "still running after the stop event:\n" << run.output_so_far();
        EXPECT_EQ(r->status, 0) << r->out << r->err;
        const std::vector<std::string> lines = krvl_e2e::stopped_run_lines(!c.headless);
        const std::size_t matched = find_in_order(r->out, lines);
        EXPECT_EQ(matched, lines.size()) << "missing: " << (matched < lines.size() ? lines[matched] : "") << "\n"
                                         << r->out;
        const std::string saved = krvl_test::read_text(save);
        ASSERT_EQ(saved.size(), 2048u);
        EXPECT_EQ(saved.substr(0, krvl_e2e::save_text_size), krvl_e2e::save_text);
    }
}
#endif

#ifdef _WIN32
namespace {

// The manifests (type 24) of an executable's resource section.
struct Manifest {
    bool is_resource_1 = false; // the one Windows reads at process start
    std::string text;
};
std::vector<Manifest> manifests_of(const fs::path& exe) {
    std::vector<Manifest> found;
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return found;
    EnumResourceNamesW(
        module, MAKEINTRESOURCEW(24),
        [](HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR param) -> BOOL {
            Manifest manifest;
            manifest.is_resource_1 = IS_INTRESOURCE(name) && reinterpret_cast<ULONG_PTR>(name) == 1;
            HRSRC info = FindResourceW(m, name, type);
            HGLOBAL data = info != nullptr ? LoadResource(m, info) : nullptr;
            const char* bytes = data != nullptr ? static_cast<const char*>(LockResource(data)) : nullptr;
            if (bytes != nullptr) manifest.text.assign(bytes, SizeofResource(m, info));
            reinterpret_cast<std::vector<Manifest>*>(param)->push_back(std::move(manifest));
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&found));
    FreeLibrary(module);
    return found;
}

} // namespace

// The product declares its DPI awareness and Windows 10 support in the one
// manifest of its resource section.
TEST(HostEndToEnd, ProductCarriesItsApplicationManifest) {
    const std::vector<Manifest> manifests = manifests_of(krvl::executable_directory() / KRVL_E2E_PRODUCT);
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_TRUE(manifests[0].is_resource_1);
    const std::string& text = manifests[0].text;
    for (const char* part : {
             "<?xml", "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
             "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>",
             "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, "
             "PerMonitor</dpiAwareness>",
             "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}
#endif
