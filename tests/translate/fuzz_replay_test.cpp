// The fuzzer's programs through the live generator and the C path against
// the emulator's recorded final states: the build machine runs unicorn and
// the generator; this test needs no emulator, so the Windows build runs it
// under wine and checks both paths' code on the Win64 ABI.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fuzz_record.hpp"
#include "fuzz_state.hpp"
#include "live_party.hpp"
#include "machine.hpp"

namespace translate_test {
namespace {

// The C translations of the recorded programs, by seed.
std::map<uint32_t, FuzzProgram>& registry() {
    // Seeds map to recorded programs. register_fuzz_programs fills the map from the static
    // initialisers of the generated files. A function-local static is built on first use, so it
    // exists whichever translation unit initialises first.
    static std::map<uint32_t, FuzzProgram> programs;
    return programs;
}

// The result of one path: the final state, what run_translated returned, and any error text.
struct PathRun {
    MachineState state;
    bool invariant = false; // registers stayed sign-extended words
    std::string error;
};

// Runs the compiled C translation only when its seed is registered and its words match the
// recorded words, count and values. On any miss the state stays at the start and invariant stays
// false, so the run counts as a mismatch.
PathRun run_c_path(const RecordedRun& run, const MachineState& start) {
    PathRun out;
    out.state = start;
    const auto found = registry().find(run.seed);
    if (found == registry().end() || found->second.count != run.words.size() ||
        !std::equal(run.words.begin(), run.words.end(), found->second.words)) {
        out.error = "no C translation of these words\n";
        return out;
    }
    out.invariant = run_translated(TranslatedProgram{nullptr, 0}, found->second.func, out.state, out.error);
    return out;
}

// Compiles the recorded words at kFuzzCode with the live generator and runs its first function
// with the live table. If compilation fails, out.error holds the reason and invariant stays false.
PathRun run_live(const RecordedRun& run, const MachineState& start) {
    PathRun out;
    out.state = start;
    if (const auto live = compile_live_words(run.words.data(), run.words.size(), kFuzzCode, out.error)) {
        out.invariant = run_translated(live->table, live->functions[0].func, out.state, out.error);
    }
    return out;
}

// Prints one hex word per line under a failure. 16 bytes hold eight digits, the newline and the
// terminator.
std::string listing(const std::vector<uint32_t>& words) {
    std::string out;
    for (uint32_t w : words) {
        char line[16];
        std::snprintf(line, sizeof line, "%08X\n", w);
        out += line;
    }
    return out;
}

// Reads each recorded run, rebuilds its start state, runs both paths from it and compares each
// with the emulator's recorded final state.
TEST(FuzzerReplay, LiveCodeAndCPathMatchTheRecordedEmulatorRuns) {
    std::ifstream in(KRVL_FUZZ_RECORD, std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << KRVL_FUZZ_RECORD;
    size_t runs = 0, compared = 0, skipped_fpu = 0, nan_passthrough = 0, mismatches = 0;
    std::string read_error;
    while (const std::optional<RecordedRun> run = read_recorded_run(in, read_error)) {
        runs++;
        // Runs whose recorded FCSR has NaN or infinity flags are counted and left out, as in the
        // live fuzzer.
        if ((run->expected.fcsr & kFcsrNanOrInfinity) != 0) {
            skipped_fpu++;
            continue;
        }
        compared++;
        // fuzz_state depends only on the words, FR and seed, so the start is rebuilt without the
        // emulator.
        const MachineState start =
            fuzz_state(FuzzProgram{run->words.data(), run->words.size(), nullptr, run->fr, run->seed});
        const PathRun c_path = run_c_path(*run, start);
        const PathRun live = run_live(*run, start);
        std::string diff;
        if (const std::string d = compare_states(run->expected, c_path.state); !d.empty()) {
            diff += "C path:\n" + d;
        }
        if (const std::string d = compare_states(run->expected, live.state); !d.empty()) {
            diff += "live:\n" + d;
        }
        const bool invariant = c_path.invariant && live.invariant;
        // A difference is let through only when both paths kept the invariant and a NaN appears in
        // the expected or either actual state.
        if (invariant && !diff.empty() &&
            (holds_nan(run->expected) || holds_nan(c_path.state) || holds_nan(live.state))) {
            // NaN payloads may differ: the console's quiet NaN is a host's
            // signalling one, which the host quiets.
            nan_passthrough++;
            continue;
        }
        if (!invariant || !diff.empty()) {
            mismatches++;
            // Only the first five mismatches are reported in detail; the counter still counts
            // every one.
            if (mismatches <= 5) {
                ADD_FAILURE() << "program " << run->seed << " FR=" << run->fr << "\n"
                              << c_path.error << "live: " << live.error << "\n"
                              << diff << listing(run->words);
            }
        }
    }
    // An empty read_error shows the loop stopped at the end of the data, not on a damaged record.
    EXPECT_EQ(read_error, "");
    std::printf("[fuzzer replay] programs run: %zu, compared: %zu, left out (FPU flags: NaN/infinity): %zu, NaN "
                "payload differences: %zu, mismatches: %zu\n",
                runs, compared, skipped_fpu, nan_passthrough, mismatches);
    // Every recorded program must have been read back.
    EXPECT_EQ(runs, std::size_t{KRVL_FUZZ_RECORDED_PROGRAMS});
    EXPECT_EQ(mismatches, 0u);
    // More than three quarters must be compared. With 1000 runs, 1000 * 3 / 4 = 750, so at least
    // 751 are needed.
    EXPECT_GT(compared, runs * 3 / 4);
}

// The record round-trips, and a damaged one fails with a reason, never a
// read outside the data window.
TEST(FuzzerReplay, RecordReadsBackAndRefusesDamagedLines) {
    const uint32_t seed = 1234;
    const std::vector<uint32_t> words = {0x24020007u, 0x03E00008u, 0};
    const MachineState start = fuzz_state(FuzzProgram{words.data(), words.size(), nullptr, false, seed});
    // The expected state differs from the start in a register, the FCSR, the first data byte and
    // the window's last byte, so the round trip covers both ends of the data.
    MachineState expected = start;
    expected.gpr[2] = 7;
    expected.fcsr = 0x1000;
    // kFuzzData - kRamBase is the ram index of the first data byte.
    expected.ram[kFuzzData - kRamBase] ^= 0xFF;
    expected.ram.back() ^= 0x01; // the last byte of the window
    std::ostringstream out;
    write_recorded_run(out, seed, false, words, start, expected);
    const std::string line = out.str();

    std::istringstream good(line);
    std::string error;
    const std::optional<RecordedRun> run = read_recorded_run(good, error);
    ASSERT_TRUE(run.has_value()) << error;
    EXPECT_EQ(run->seed, seed);
    EXPECT_EQ(run->words, words);
    EXPECT_EQ(run->expected.fcsr, 0x1000u);
    EXPECT_EQ(compare_states(expected, run->expected), "");
    // A second read on the used-up stream returns nothing and leaves error empty: the end of the
    // data is not an error.
    EXPECT_FALSE(read_recorded_run(good, error).has_value());
    EXPECT_EQ(error, "");

    // The window size in hex, one past the last valid ram index.
    const std::string window_end = [] {
        std::ostringstream hex;
        hex << std::hex << kFuzzWindow;
        return hex.str();
    }();
    const struct {
        const char* what;
        std::string text;
        const char* reason;
    } damaged[] = {
        {"truncated", line.substr(0, line.size() / 2), "truncated run of seed 1234"},
        {"no words", "4d2 0 0 0\n", "malformed run header"},
        {"outside the window", line.substr(0, line.rfind(' ', line.rfind(' ') - 1)) + " " + window_end + " 1\n",
         "byte outside the data window"},
    };
    // Each damaged line must be refused, with the expected reason somewhere in the error text.
    for (const auto& row : damaged) {
        std::istringstream in(row.text);
        std::string reason;
        EXPECT_FALSE(read_recorded_run(in, reason).has_value()) << row.what;
        EXPECT_NE(reason.find(row.reason), std::string::npos) << row.what << ": " << reason;
    }
}

} // namespace

// The generated files call this at static initialisation. A repeated seed overwrites the earlier
// entry.
void register_fuzz_programs(const FuzzProgram* programs, size_t count) {
    for (size_t i = 0; i < count; i++) {
        registry()[programs[i].seed] = programs[i];
    }
}

} // namespace translate_test
