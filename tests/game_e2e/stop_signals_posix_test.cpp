// krvl_native with the conformance game, stopped from outside mid-run by
// SIGTERM (kill, timeout, a service manager) or SIGINT (Ctrl+C in a
// terminal): the run ends as Esc ends it, through the report, the audio
// close and the final save write, with the status its catalogues give, long
// before its time is up; headless or with its window.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "krvl_conformance_layout.h"
#include "program_folder.hpp"

namespace fs = std::filesystem;
using namespace krvl_game_e2e;

namespace {

using krvl_e2e::wait_until;

// The game loads its catalogues and asset groups one a frame over its first
// 75 frames, each before the frame goes on; by this many frames (display
// lists) all four catalogues are in RDRAM.
constexpr std::uint64_t frames_past_the_loads = 100;

// The display-list count of the last progress line (the headless status
// line, the window's live line); 0 before the first.
std::uint64_t display_lists_so_far(const std::string& out) {
    const std::size_t at = out.rfind("DLs: ");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 5, nullptr, 10);
}

using krvl_e2e::find_in_order;

struct StopCase {
    const char* name;
    bool headless;
    int signal;
    bool repeated; // sent again and again, as a user presses Ctrl+C
};

// One run stopped by the case's signals (a failed step ends this run only).
void expect_stop_runs_the_shutdown(const StopCase& c) {
    ProgramFolder folder;
    const fs::path save = folder.path() / "saves" / "krvl_usa.bin";
    std::vector<std::string> args = {"--seconds", "3600"};
    if (c.headless) args.insert(args.begin(), "--headless");
    krvl_e2e::RunningProcess run = folder.start(args);
    ASSERT_TRUE(run.started());
    // Going once the game has saved and drawn past its loads.
    std::optional<krvl_e2e::ProcessResult> ended;
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        if (display_lists_so_far(run.output_so_far()) >= frames_past_the_loads && fs::exists(save, ec)) return true;
        ended = run.wait(std::chrono::milliseconds(0));
        return ended.has_value();
    })) << run.output_so_far();
    ASSERT_FALSE(ended.has_value()) << "ended before the signal:\n" << ended->out << ended->err;

    const pid_t id = static_cast<pid_t>(run.id());
    ASSERT_EQ(::kill(id, c.signal), 0);
    std::optional<krvl_e2e::ProcessResult> r;
    if (c.repeated) {
        // Sent again every millisecond until the run has ended, so that some
        // arrive while its shutdown runs. A process that has ended is not
        // reaped before wait() sees it, so its id stays its own.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(r = run.wait(std::chrono::milliseconds(0))) && std::chrono::steady_clock::now() < end) {
            ::kill(id, c.signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        r = run.wait(std::chrono::seconds(60));
    }
    ASSERT_TRUE(r.has_value()) << "still running after the signal:\n" << run.output_so_far();
    EXPECT_EQ(r->status, 0) << r->out << r->err;
    const std::vector<std::string> lines = krvl_e2e::stopped_run_lines(!c.headless);
    const std::size_t matched = find_in_order(r->out, lines);
    EXPECT_EQ(matched, lines.size()) << "missing: " << (matched < lines.size() ? lines[matched] : "") << "\n"
                                     << r->out << r->err;
    // The save file holds what the game wrote on its boot.
    const std::vector<std::uint8_t> saved = read_bytes(save);
    ASSERT_EQ(saved.size(), 2048u);
    EXPECT_EQ(std::memcmp(saved.data(), KRVL_SAVE_MAGIC, 8), 0);
    EXPECT_EQ(saved_boot_count(save), 1u);
}

} // namespace

TEST(GameEndToEnd, StopSignalsRunTheShutdown) {
    const StopCase cases[] = {
        {"SIGTERM, headless", true, SIGTERM, false},
        {"SIGINT, headless", true, SIGINT, false},
        {"SIGINT again and again until the run has ended, headless", true, SIGINT, true},
        {"SIGTERM, window", false, SIGTERM, false},
        {"SIGINT, window", false, SIGINT, false},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_stop_runs_the_shutdown(c);
    }
}
