// Differential tests: the cross-compiled corpus runs in unicorn and, as
// translated C, on the host, from the same registers and memory, with the
// FR bit clear and set; registers, FPRs and memory must agree.
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "elf_context.hpp"
#include "live_party.hpp"
#include "machine.hpp"

// Translated tables generated from the corpus at -O0 and -O2.
extern const translate_test::TranslatedProgram corpus_O0;
extern const translate_test::TranslatedProgram corpus_O2;

namespace translate_test {
namespace {

struct Program {
    const TranslatedProgram* table = nullptr;
    LoadedElf elf;
    std::string label;
    std::unique_ptr<LiveProgram> live; // the same ELF through the live generator

    // Returns 0 for an unknown symbol; callers assert it is nonzero.
    uint32_t address(const std::string& symbol) const {
        for (const ElfFunction& f : elf.functions) {
            if (f.symbol == symbol) {
                return f.vram;
            }
        }
        return 0;
    }
    // Returns nullptr when no entry has that address.
    recomp_func_t* func(uint32_t vram) const {
        for (size_t i = 0; i < table->count; i++) {
            if (table->functions[i].vram == vram) {
                return table->functions[i].func;
            }
        }
        return nullptr;
    }
};

// Builds each optimisation level once, on first use, and keeps it in a static map for the life of
// the process. A load or live-compilation failure is recorded as a non-fatal test failure and the
// Program is still cached.
const Program& program(bool optimised) {
    static std::map<bool, Program> programs;
    auto it = programs.find(optimised);
    if (it == programs.end()) {
        Program p;
        p.table = optimised ? &corpus_O2 : &corpus_O0;
        p.label = optimised ? "-O2" : "-O0";
        std::string error;
        if (!load_elf(optimised ? KRVL_CORPUS_O2 : KRVL_CORPUS_O0, p.elf, error)) {
            ADD_FAILURE() << error;
        }
        const D64Ovodir::Context context = build_context(p.elf, p.label);
        // Null on failure, with the reason in error.
        p.live = compile_live(context, error);
        if (!p.live) {
            ADD_FAILURE() << "live " << p.label << ": " << error;
        }
        it = programs.emplace(optimised, std::move(p)).first;
    }
    return it->second;
}

using Setup = std::function<void(MachineState&, std::mt19937&)>;

// A corpus symbol and the setup that fills its arguments and memory from the seeded generator.
struct Case {
    std::string symbol;
    Setup setup;
};

// Stores each float's bit pattern as one word; values lie in [−8, 8).
void write_floats(MachineState& s, uint32_t addr, int count, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    for (int i = 0; i < count; i++) {
        const float v = dist(rng);
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        s.write_word(addr + 4 * i, bits);
    }
}

// Each double is written high word first, then low word, at 8-byte steps.
void write_doubles(MachineState& s, uint32_t addr, int count, std::mt19937& rng) {
    std::uniform_real_distribution<double> dist(-8.0, 8.0);
    for (int i = 0; i < count; i++) {
        const double v = dist(rng);
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        s.write_word(addr + 8 * i, static_cast<uint32_t>(bits >> 32));
        s.write_word(addr + 8 * i + 4, static_cast<uint32_t>(bits));
    }
}

// Values lie in [−100, 100).
float rand_float(std::mt19937& rng) {
    return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng);
}

// Order fixes each case's test parameter index; the count must stay 39 to match the Range and the
// listing test below.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"sum_loop", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = r() % 200; }},
        {"crc32_words", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = kScratch + r() % 4; s.gpr[A1] = 64; }},
        {"collatz", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = 1 + r() % 5000; }},
        {"sort_words", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = kScratch; s.gpr[A1] = 20 + r() % 30; }},
        {"dispatch",
         [](MachineState& s, std::mt19937& r) {
             // 10 and 11 reach dispatch's default.
             s.gpr[A0] = r() % 12;
             s.gpr[A1] = r();
             s.gpr[A2] = r();
         }},
        {"interp",
         [](MachineState& s, std::mt19937& r) {
             s.gpr[A0] = kScratch;
             // Interprets 60 bytes of whatever make_state left at kScratch.
             s.gpr[A1] = 60;
             s.gpr[A2] = r();
         }},
        {"calls", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = r() % 1000; s.gpr[A1] = r(); }},
        {"tail_call", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = r(); }},
        {"call_pointer", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = r() % 8; s.gpr[A1] = r(); }},
        {"recursive_fib", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = 5 + r() % 8; }},
        {"packed_read", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = kScratch + 1 + r() % 7; }},
        {"packed_write",
         [](MachineState& s, std::mt19937& r) {
             // An offset of 1..7 from kScratch keeps the packed fields misaligned.
             s.gpr[A0] = kScratch + 1 + r() % 7;
             s.gpr[A1] = r();
         }},
        {"packed_copy",
         [](MachineState& s, std::mt19937& r) {
             // dst at +0x201..0x203 and src at +3..+7: at most 6 × 15 = 90 bytes from src ends by
             // +0x61, so the regions never overlap.
             s.gpr[A0] = kScratch + 0x201 + r() % 3;
             s.gpr[A1] = kScratch + 0x3 + r() % 5;
             s.gpr[A2] = 1 + r() % 6;
         }},
        {"mul64", [](MachineState& s, std::mt19937& r) { for (int i = A0; i <= A3; i++) s.gpr[i] = r(); }},
        {"shifts64", [](MachineState& s, std::mt19937& r) { for (int i = A0; i <= A2; i++) s.gpr[i] = r(); }},
        {"compare64",
         [](MachineState& s, std::mt19937& r) {
             // With a in a0/a1 and b in a2/a3, each half is made equal with probability 1/2, so a
             // == b occurs about a quarter of the time.
             for (int i = A0; i <= A3; i++) s.gpr[i] = r();
             if (r() & 1) s.gpr[A2] = s.gpr[A0];
             if (r() & 1) s.gpr[A3] = s.gpr[A1];
         }},
        {"accumulate64", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = kScratch; s.gpr[A1] = r() % 40; }},
        {"mulhi", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = r(); s.gpr[A1] = r(); }},
        {"mulhi_signed", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = r(); s.gpr[A1] = r(); }},
        {"divide",
         [](MachineState& s, std::mt19937& r) {
             s.gpr[A0] = r();
             // Divisor in −1000..999 as two's complement; zero is replaced by 7, so division by
             // zero is left to the prescribed test below.
             s.gpr[A1] = (r() % 2000) - 1000;
             if (s.gpr[A1] == 0) s.gpr[A1] = 7;
             s.gpr[A2] = kScratch;
         }},
        {"divide_unsigned",
         [](MachineState& s, std::mt19937& r) {
             s.gpr[A0] = r();
             // 1..100,000, never zero.
             s.gpr[A1] = 1 + r() % 100000;
             s.gpr[A2] = kScratch;
         }},
        {"fpoly", [](MachineState& s, std::mt19937& r) { s.set_float(12, rand_float(r)); }},
        {"dpoly", [](MachineState& s, std::mt19937& r) { s.set_double(12, rand_float(r) * 1.000001); }},
        {"mixed",
         [](MachineState& s, std::mt19937& r) {
             s.set_float(12, rand_float(r));
             // The double goes to register 14, the float to 12.
             s.set_double(14, rand_float(r) * 3.3);
         }},
        {"float_to_int", [](MachineState& s, std::mt19937& r) { s.set_float(12, rand_float(r) * 1000.0f); }},
        {"double_to_int", [](MachineState& s, std::mt19937& r) { s.set_double(12, rand_float(r) * 1e6); }},
        {"int_to_float", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = r(); }},
        {"int_to_double", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = r(); }},
        {"fcompare",
         [](MachineState& s, std::mt19937& r) {
             const float a = rand_float(r);
             s.set_float(12, a);
             // Half the time b equals a, so the equal results are exercised.
             s.set_float(14, (r() & 1) ? a : rand_float(r));
         }},
        {"dcompare",
         [](MachineState& s, std::mt19937& r) {
             // Drawn as a float, so the value is exact as a double.
             const double a = rand_float(r);
             s.set_double(12, a);
             s.set_double(14, (r() & 1) ? a : rand_float(r));
         }},
        {"fabs_neg",
         [](MachineState& s, std::mt19937& r) {
             s.set_float(12, rand_float(r));
             s.set_float(14, rand_float(r));
         }},
        {"dabs_neg",
         [](MachineState& s, std::mt19937& r) {
             s.set_double(12, rand_float(r));
             s.set_double(14, rand_float(r));
         }},
        // Positive inputs: -mfp32 code clears the sign of a double through the
        // odd half, which with FR set is another register, and a NaN result
        // has a different encoding on the host.
        {"fsqrt", [](MachineState& s, std::mt19937& r) { s.set_float(12, std::fabs(rand_float(r))); }},
        {"dsqrt", [](MachineState& s, std::mt19937& r) { s.set_double(12, std::fabs(rand_float(r)) * 7.1); }},
        {"matmul4",
         [](MachineState& s, std::mt19937& r) {
             // 32 floats: a at kScratch (16 floats, 64 bytes), b at +64, and the product at +128.
             write_floats(s, kScratch, 32, r);
             s.gpr[A0] = kScratch;
             s.gpr[A1] = kScratch + 64;
             s.gpr[A2] = kScratch + 128;
         }},
        {"dot_doubles",
         [](MachineState& s, std::mt19937& r) {
             // 40 doubles: a in the first 20 (160 bytes) and b from +160; n is 0..19, so reads
             // stay inside.
             write_doubles(s, kScratch, 40, r);
             s.gpr[A0] = kScratch;
             s.gpr[A1] = kScratch + 160;
             s.gpr[A2] = r() % 20;
         }},
        {"find_byte",
         [](MachineState& s, std::mt19937& r) {
             s.gpr[A0] = kScratch;
             s.gpr[A1] = 100;
             // The target comes from offsets 0..119 while only 100 bytes are searched, so some
             // seeds look for a value that may be absent and take the −1 path.
             s.gpr[A2] = s.ram[kScratch - kRamBase + r() % 120];
         }},
        {"halves", [](MachineState& s, std::mt19937& r) { s.gpr[A0] = kScratch + 2 * (r() % 4); s.gpr[A1] = 1 + r() % 20; }},
        {"count_matches",
         [](MachineState& s, std::mt19937& r) {
             s.gpr[A0] = kScratch;
             s.gpr[A1] = 30;
             s.gpr[A2] = s.read_word(kScratch + 4 * (r() % 30));
             // Half the time the chosen word is also written to word 2, adding a second match
             // unless it already was word 2.
             if (r() & 1) s.write_word(kScratch + 8, s.gpr[A2]);
         }},
    };
    return all;
}

class Differential : public ::testing::TestWithParam<size_t> {};

// Each case runs at two optimisation levels × FR clear and set × six seeds = 24 runs, each
// compared against the emulator twice: the C-text translation and the live translation.
TEST_P(Differential, MatchesTheEmulator) {
    const Case& c = cases()[GetParam()];
    Oracle oracle;
    int runs = 0;
    int skipped = 0;
    for (bool optimised : {false, true}) {
        const Program& p = program(optimised);
        const uint32_t entry = p.address(c.symbol);
        ASSERT_NE(entry, 0u) << c.symbol;
        recomp_func_t* func = p.func(entry);
        ASSERT_NE(func, nullptr);
        for (bool fr : {false, true}) {
            for (uint32_t seed = 1; seed <= 6; seed++) {
                // The seed depends only on the seed number, so both levels and both FR settings
                // get the same arguments.
                std::mt19937 rng(seed * 7919);
                MachineState start = make_state(p.elf.image, p.elf.base, fr, seed);
                c.setup(start, rng);
                // Emulator, C-text and live runs each start from a copy of the same state.
                MachineState expected = start;
                MachineState actual = start;
                std::string error;
                // An emulator failure stops the case; a translated failure is recorded and
                // comparison still proceeds.
                ASSERT_TRUE(oracle.run(entry, expected, error)) << c.symbol << " " << p.label << ": " << error;
                EXPECT_TRUE(run_translated(*p.table, func, actual, error)) << error;
                MachineState live = start;
                ASSERT_NE(p.live, nullptr);
                EXPECT_TRUE(run_translated(p.live->table, p.live->func(entry), live, error)) << "live: " << error;
                runs++;
                // NaN and infinity results are passed through as the host
                // computes them (their encodings differ): such runs are not
                // compared. With FR set, -mfp32 code reads a double's high
                // half from the odd register, which then is another one.
                if ((expected.fcsr & kFcsrNanOrInfinity) != 0) {
                    EXPECT_TRUE(fr) << c.symbol << " " << p.label << " seed " << seed << " met NaN or infinity";
                    skipped++;
                    continue;
                }
                // compare_states returns an empty string when the states agree.
                EXPECT_EQ(compare_states(expected, actual), "")
                    << c.symbol << " " << p.label << " FR=" << fr << " seed " << seed;
                EXPECT_EQ(compare_states(expected, live), "")
                    << "live: " << c.symbol << " " << p.label << " FR=" << fr << " seed " << seed;
            }
        }
    }
    EXPECT_EQ(runs, 24);
    // Only FR-set runs may be left out (at most all 12 of them: -mfp32 code
    // that assembles a double from halves with mtc1 is meaningless there).
    EXPECT_LE(skipped, 12) << "runs left out for NaN or infinity";
}

// Parameters 0..38, with each test named by its symbol.
INSTANTIATE_TEST_SUITE_P(Corpus, Differential, ::testing::Range<size_t>(0, 39),
                         [](const ::testing::TestParamInfo<size_t>& info) { return cases()[info.param].symbol; });

TEST(DifferentialCorpus, EveryCaseIsListedAndEveryFunctionTranslated) {
    EXPECT_EQ(cases().size(), 39u);
    for (bool optimised : {false, true}) {
        const Program& p = program(optimised);
        // Every function in the ELF has a translated entry.
        EXPECT_EQ(p.table->count, p.elf.functions.size());
        for (const Case& c : cases()) {
            EXPECT_NE(p.address(c.symbol), 0u) << c.symbol;
        }
    }
}

// Division by zero does not trap: the translated code, C text and live,
// gives the console's results (which the emulator does not model), for both
// optimisation levels.
TEST(DifferentialPrescribed, DivisionByZeroGivesTheConsoleResults) {
    struct Row {
        int32_t dividend;
        int32_t quotient;
    };
    for (bool optimised : {false, true}) {
        const Program& p = program(optimised);
        ASSERT_NE(p.live, nullptr);
        for (bool live : {false, true}) {
            const TranslatedProgram& table = live ? p.live->table : *p.table;
            auto func = [&](const char* symbol) {
                return live ? p.live->func(p.address(symbol)) : p.func(p.address(symbol));
            };
            const std::string label = p.label + (live ? " live" : " C text");
            // With a zero divisor, the signed quotient is −1 for non-negative dividends and 1 for
            // negative ones (5 → −1, −5 → 1, 0 → −1, INT32_MIN → 1).
            for (Row row : {Row{5, -1}, Row{-5, 1}, Row{0, -1}, Row{INT32_MIN, 1}}) {
                MachineState s = make_state(p.elf.image, p.elf.base, false, 3);
                s.gpr[A0] = static_cast<uint32_t>(row.dividend);
                s.gpr[A1] = 0;
                s.gpr[A2] = kScratch;
                std::string error;
                ASSERT_TRUE(run_translated(table, func("divide"), s, error)) << error;
                EXPECT_EQ(static_cast<int32_t>(s.gpr[V0]), row.quotient) << row.dividend << " " << label;
                // The remainder stored through A2 equals the dividend.
                EXPECT_EQ(static_cast<int32_t>(s.read_word(kScratch)), row.dividend) << label;

                MachineState u = make_state(p.elf.image, p.elf.base, false, 3);
                u.gpr[A0] = static_cast<uint32_t>(row.dividend);
                u.gpr[A1] = 0;
                u.gpr[A2] = kScratch;
                ASSERT_TRUE(run_translated(table, func("divide_unsigned"), u, error)) << error;
                // Unsigned division by zero gives all ones.
                EXPECT_EQ(u.gpr[V0], 0xFFFFFFFFu) << label;
                EXPECT_EQ(static_cast<int32_t>(u.read_word(kScratch)), row.dividend) << label;
            }
            // The one overflowing quotient agrees with the emulator.
            MachineState s = make_state(p.elf.image, p.elf.base, false, 4);
            // INT32_MIN / −1 is the overflowing case; its quotient must come out as 0x80000000 and
            // match the emulator.
            s.gpr[A0] = 0x80000000u;
            s.gpr[A1] = 0xFFFFFFFFu;
            s.gpr[A2] = kScratch;
            MachineState expected = s;
            Oracle oracle;
            std::string error;
            ASSERT_TRUE(oracle.run(p.address("divide"), expected, error)) << error;
            ASSERT_TRUE(run_translated(table, func("divide"), s, error)) << error;
            EXPECT_EQ(compare_states(expected, s), "") << label;
            EXPECT_EQ(s.gpr[V0], 0x80000000u) << label;
        }
    }
}

// The comparison behind every case above: a byte that differs anywhere it
// looks is reported by address, the dead stack below the caller's sp and
// everything before compare_from are not, and a flood of differences is cut
// at eight lines.
TEST(DifferentialHarness, StateComparisonReportsEveryLiveByte) {
    // An empty image at kRamBase; only the seeded contents from make_state fill memory.
    const MachineState base = make_state({}, kRamBase, false, 7);
    const uint32_t dead_from = kStackTop - kDeadStack;
    // Bytes in [kStackTop − kDeadStack, kStackTop) are never reported, even after compare_from;
    // bytes from kStackTop up to kCompareEnd − 1 are reported unless they lie below compare_from.
    const struct Row {
        uint32_t address, compare_from;
        bool reported;
    } rows[] = {
        {kRamBase, kRamBase, true},          {dead_from - 1, kRamBase, true},     {dead_from, kRamBase, false},
        {kStackTop - 1, kRamBase, false},    {kStackTop, kRamBase, true},         {kCompareEnd - 1, kRamBase, true},
        {kScratch - 1, kScratch, false},     {kScratch, kScratch, true},          {kStackTop - 4, kStackTop - 8, false},
        {kStackTop, kStackTop - 8, true},    {kStackTop + 8, kStackTop + 4, true}, {kStackTop, kStackTop + 4, false},
    };
    for (const Row& row : rows) {
        MachineState changed = base;
        // XOR with 0x5A changes exactly one byte.
        changed.ram[row.address - kRamBase] ^= 0x5A;
        const std::string diff = compare_states(base, changed, row.compare_from);
        const std::string where = fmt::format("byte 0x{:08X}:", row.address);
        EXPECT_EQ(diff.find(where) != std::string::npos, row.reported) << where << " from " << row.compare_from
                                                                       << ": " << diff;
        // Also checks that nothing beyond that byte is reported.
        EXPECT_EQ(diff.empty(), !row.reported) << diff;
    }

    MachineState flooded = base;
    // Twenty changed bytes, while the report is capped at eight lines.
    for (uint32_t i = 0; i < 20; i++) flooded.ram[kScratch - kRamBase + i] ^= 0xFF;
    const std::string diff = compare_states(base, flooded);
    size_t lines = 0;
    // Counts report lines by the occurrences of "byte ".
    for (size_t at = diff.find("byte "); at != std::string::npos; at = diff.find("byte ", at + 1)) lines++;
    EXPECT_EQ(lines, 8u) << diff;
}

} // namespace
} // namespace translate_test
