// The fuzzer's programs through the live generator against the emulator's
// recorded final states: the build that records them runs unicorn natively;
// this test needs no emulator, so the Windows build runs it under wine and
// checks the generated code on the Win64 ABI.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fuzz_record.hpp"
#include "fuzz_state.hpp"
#include "live_party.hpp"
#include "machine.hpp"

namespace translate_test {
namespace {

std::string listing(const std::vector<uint32_t>& words) {
    std::string out;
    for (uint32_t w : words) {
        char line[16];
        std::snprintf(line, sizeof line, "%08X\n", w);
        out += line;
    }
    return out;
}

TEST(FuzzerReplay, LiveCodeMatchesTheRecordedEmulatorRuns) {
    std::ifstream in(KRVL_FUZZ_RECORD, std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << KRVL_FUZZ_RECORD;
    size_t runs = 0, compared = 0, skipped_fpu = 0, nan_passthrough = 0, mismatches = 0;
    std::string read_error;
    while (const std::optional<RecordedRun> run = read_recorded_run(in, read_error)) {
        runs++;
        if ((run->expected.fcsr & kFcsrNanOrInfinity) != 0) {
            skipped_fpu++;
            continue;
        }
        compared++;
        MachineState actual =
            fuzz_state(FuzzProgram{run->words.data(), run->words.size(), nullptr, run->fr, run->seed});
        std::string error;
        bool invariant = false;
        std::string diff;
        if (const auto live = compile_live_words(run->words.data(), run->words.size(), kFuzzCode, error)) {
            invariant = run_translated(live->table, live->functions[0].func, actual, error);
            diff = compare_states(run->expected, actual);
        }
        if (invariant && !diff.empty() && (holds_nan(run->expected) || holds_nan(actual))) {
            // NaN payloads may differ: the console's quiet NaN is a host's
            // signalling one, which the host quiets.
            nan_passthrough++;
            continue;
        }
        if (!invariant || !diff.empty()) {
            mismatches++;
            if (mismatches <= 5) {
                ADD_FAILURE() << "program " << run->seed << " FR=" << run->fr << "\n"
                              << error << diff << listing(run->words);
            }
        }
    }
    EXPECT_EQ(read_error, "");
    std::printf("[fuzzer replay] programs run: %zu, compared: %zu, left out (FPU flags: NaN/infinity): %zu, NaN "
                "payload differences: %zu, mismatches: %zu\n",
                runs, compared, skipped_fpu, nan_passthrough, mismatches);
    EXPECT_EQ(runs, std::size_t{KRVL_FUZZ_RECORDED_PROGRAMS});
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(compared, runs * 3 / 4);
}

} // namespace
} // namespace translate_test
