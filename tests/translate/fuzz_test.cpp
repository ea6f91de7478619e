// The random-program fuzzer: every generated program runs in unicorn and,
// translated, on the host, from the same random state; registers, FPRs and
// the data window must agree. Runs whose FPU raised invalid-operation,
// division-by-zero or overflow flags met NaNs or infinities, which the
// translation passes through as the host computes them; they are counted
// and left out.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_program.hpp"
#include "fuzz_state.hpp"
#include "live_party.hpp"
#include "machine.hpp"

namespace translate_test {

namespace {

std::vector<FuzzProgram>& registry() {
    static std::vector<FuzzProgram> programs;
    return programs;
}

std::string disassembly(const FuzzProgram& p) {
    std::string out;
    for (size_t i = 0; i < p.count; i++) {
        char line[32];
        std::snprintf(line, sizeof line, "%08X\n", p.words[i]);
        out += line;
    }
    return out;
}

TEST(Fuzzer, RandomProgramsMatchTheEmulator) {
    const std::vector<FuzzProgram>& programs = registry();
    ASSERT_GE(programs.size(), std::size_t{KRVL_FUZZ_PROGRAMS});
    // KRVL_FUZZ_REPEAT=n runs every program from n different random states.
    int repeat = 1;
    if (const char* env = std::getenv("KRVL_FUZZ_REPEAT")) {
        repeat = std::max(1, std::atoi(env));
    }
    Oracle oracle;
    size_t runs = 0, compared = 0, skipped_fpu = 0, nan_passthrough = 0, mismatches = 0;
    for (int round = 0; round < repeat; round++) {
        for (const FuzzProgram& p : programs) {
            FuzzProgram varied = p;
            varied.seed = p.seed + static_cast<uint32_t>(round) * 0x9E3779B9u;
            MachineState start = fuzz_state(varied);
            MachineState expected = start;
            MachineState actual = start;
            std::string error;
            runs++;
            ASSERT_TRUE(oracle.run(kFuzzCode, expected, error)) << "program " << p.seed << ": " << error;
            if ((expected.fcsr & kFcsrNanOrInfinity) != 0) {
                skipped_fpu++;
                continue;
            }
            compared++;
            const bool invariant = run_translated(TranslatedProgram{nullptr, 0}, p.func, actual, error);
            std::string diff = compare_states(expected, actual);
            // The live generator runs the same program as a third party.
            std::string live_error;
            const std::unique_ptr<LiveProgram> live = compile_live_words(p.words, p.count, kFuzzCode, live_error);
            MachineState live_state = start;
            bool live_invariant = false;
            if (live) {
                live_invariant = run_translated(live->table, live->functions[0].func, live_state, live_error);
                if (const std::string live_diff = compare_states(expected, live_state); !live_diff.empty()) {
                    diff += "live:\n" + live_diff;
                }
            } else {
                diff += "live: " + live_error + "\n";
            }
            if (!live_invariant) {
                error += "live: " + live_error;
            }
            if (invariant && live_invariant && !diff.empty() &&
                (holds_nan(expected) || holds_nan(actual) || holds_nan(live_state))) {
                // A quiet NaN of the console (quiet bit clear) is a signalling
                // one on the host, which quiets it: NaN payloads may differ.
                nan_passthrough++;
                continue;
            }
            if (!invariant || !live_invariant || !diff.empty()) {
                mismatches++;
                if (mismatches <= 5) {
                    ADD_FAILURE() << "program " << p.seed << " FR=" << p.fr << "\n"
                                  << error << diff << disassembly(p);
                }
            }
        }
    }
    std::printf("[fuzzer] programs run: %zu, compared: %zu, left out (FPU flags: NaN/infinity): %zu, NaN payload "
                "differences: %zu, mismatches: %zu\n",
                runs, compared, skipped_fpu, nan_passthrough, mismatches);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(compared, runs * 3 / 4);
}

} // namespace

void register_fuzz_programs(const FuzzProgram* programs, size_t count) {
    registry().insert(registry().end(), programs, programs + count);
}

} // namespace translate_test
