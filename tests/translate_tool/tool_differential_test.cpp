// The fault program (faults/faults.c), translated by krvl_translate at build
// time and by the live generator at run time, against unicorn: every
// function runs from the same registers and memory on all three sides, which
// must agree. Built once per optimisation level.
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_context.hpp"
#include "funcs.h"
#include "live_party.hpp"
#include "machine.hpp"

namespace translate_test {
namespace {

constexpr int A0 = 4, A1 = 5, A2 = 6, V0 = 2, V1 = 3, T0 = 8;

struct FaultProgram {
    LoadedElf elf;
    std::vector<TranslatedFunction> functions;
    TranslatedProgram table{};
    // The same ELF through the live generator.
    std::unique_ptr<LiveProgram> live;

    uint32_t address(const std::string& symbol) const {
        for (const ElfFunction& f : elf.functions) {
            if (f.symbol == symbol) return f.vram;
        }
        return 0;
    }
    recomp_func_t* func(uint32_t vram) const {
        for (const TranslatedFunction& f : functions) {
            if (f.vram == vram) return f.func;
        }
        return nullptr;
    }
};

// The ELF for the emulator; the tool's lookup table for the host.
const FaultProgram& program() {
    static const FaultProgram p = [] {
        FaultProgram out;
        std::string error;
        if (!load_elf(KRVL_FAULTS_ELF, out.elf, error)) ADD_FAILURE() << error;
        for (size_t i = 0; i < krvl_generated::num_functions; i++) {
            const auto& entry = krvl_generated::functions_by_vram[i];
            out.functions.push_back({"", entry.vram, entry.func});
        }
        out.table = {out.functions.data(), out.functions.size()};
        out.live = compile_live(build_context(out.elf, "live_"), error);
        if (!out.live) ADD_FAILURE() << "live generator: " << error;
        return out;
    }();
    return p;
}

// The C path and the live generator, each with its table and its function
// at `entry`.
struct Party {
    const char* name;
    TranslatedProgram table;
    recomp_func_t* func;
};
std::vector<Party> parties(const FaultProgram& p, uint32_t entry) {
    std::vector<Party> out = {{"C path", p.table, p.func(entry)}};
    if (p.live) out.push_back({"live", p.live->table, p.live->func(entry)});
    return out;
}

struct Case {
    const char* symbol;
    void (*setup)(MachineState&, std::mt19937&, uint32_t seed);
};

// One row per fault: each function runs with six random states.
const Case cases[] = {
    // A table of function pointers: a tail call at -O2, a jalr at -O0.
    {"call_from_table",
     [](MachineState& s, std::mt19937& r, uint32_t) {
         s.gpr[A0] = r();
         s.gpr[A1] = r() % 100000;
         s.gpr[A2] = r() % 100000;
     }},
    {"fold_table", [](MachineState& s, std::mt19937& r, uint32_t) { s.gpr[A0] = r() % 12; s.gpr[A1] = r(); }},
    // jalr and jr whose delay slot overwrites the target register.
    {"jalr_delay_overwrites", [](MachineState& s, std::mt19937& r, uint32_t) { s.gpr[A0] = r(); }},
    {"jr_delay_overwrites", [](MachineState& s, std::mt19937& r, uint32_t) { s.gpr[A0] = r(); }},
    // A jump-table addu in the delay slot of jal, jalr, j, b and jr $ra.
    {"switch_after_jal", [](MachineState& s, std::mt19937& r, uint32_t) { s.gpr[A0] = r(); }},
    {"switch_after_jalr", [](MachineState& s, std::mt19937& r, uint32_t) { s.gpr[A0] = r(); }},
    {"switch_after_j", [](MachineState& s, std::mt19937& r, uint32_t) { s.gpr[A0] = r(); }},
    {"switch_after_b", [](MachineState& s, std::mt19937& r, uint32_t) { s.gpr[A0] = r(); }},
    {"switch_after_return",
     [](MachineState& s, std::mt19937& r, uint32_t seed) {
         s.gpr[A0] = r();
         s.gpr[A1] = seed & 1; // both the early return and the switch
     }},
};

class KRVL_FAULTS_SUITE : public ::testing::TestWithParam<size_t> {};

TEST_P(KRVL_FAULTS_SUITE, MatchesTheEmulator) {
    const Case& c = cases[GetParam()];
    const FaultProgram& p = program();
    const uint32_t entry = p.address(c.symbol);
    ASSERT_NE(entry, 0u) << c.symbol;
    recomp_func_t* func = p.func(entry);
    ASSERT_NE(func, nullptr) << c.symbol;
    ASSERT_NE(p.live, nullptr);
    recomp_func_t* live_func = p.live->func(entry);
    ASSERT_NE(live_func, nullptr) << c.symbol;
    Oracle oracle;
    for (uint32_t seed = 1; seed <= 6; seed++) {
        std::mt19937 rng(seed * 7919);
        MachineState start = make_state(p.elf.image, p.elf.base, false, seed);
        c.setup(start, rng, seed);
        MachineState expected = start;
        MachineState actual = start;
        MachineState live = start;
        std::string error;
        ASSERT_TRUE(oracle.run(entry, expected, error)) << c.symbol << ": " << error;
        EXPECT_TRUE(run_translated(p.table, func, actual, error)) << error;
        EXPECT_EQ(compare_states(expected, actual), "") << c.symbol << " " << KRVL_FAULTS_LEVEL << " seed " << seed;
        EXPECT_TRUE(run_translated(p.live->table, live_func, live, error)) << error;
        EXPECT_EQ(compare_states(expected, live), "")
            << "live " << c.symbol << " " << KRVL_FAULTS_LEVEL << " seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, KRVL_FAULTS_SUITE, ::testing::Range<size_t>(0, std::size(cases)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return cases[info.param].symbol; });

// The delay slot loads $t9 with mul3 after the target (add7) was taken: the
// emulator agrees with the processor, and the translation with both.
TEST(KRVL_FAULTS_SUITE, IndirectCallsGoWhereTheRegisterPointedBeforeTheDelaySlot) {
    const FaultProgram& p = program();
    for (const char* symbol : {"jalr_delay_overwrites", "jr_delay_overwrites"}) {
        SCOPED_TRACE(symbol);
        ASSERT_NE(p.live, nullptr);
        const uint32_t entry = p.address(symbol);
        for (const Party& party : parties(p, entry)) {
            MachineState s = make_state(p.elf.image, p.elf.base, false, 1);
            s.gpr[A0] = 5;
            std::string error;
            ASSERT_TRUE(run_translated(party.table, party.func, s, error)) << party.name << ": " << error;
            EXPECT_EQ(s.gpr[V0], 12u) << party.name;
        }
    }
}

// Doubleword shifts of $zero (MIPS III, which the 32-bit emulator does not
// run): zero for every amount, and the registers stay sign-extended words.
TEST(KRVL_FAULTS_SUITE, ZeroRegisterShiftsGiveZero) {
    const FaultProgram& p = program();
    for (uint32_t amount : {0u, 31u, 32u, 36u, 63u}) {
        SCOPED_TRACE(amount);
        ASSERT_NE(p.live, nullptr);
        const uint32_t entry = p.address("zero_shifts");
        for (const Party& party : parties(p, entry)) {
            MachineState s = make_state(p.elf.image, p.elf.base, false, 2);
            s.gpr[A0] = amount;
            s.gpr[V0] = s.gpr[V1] = s.gpr[T0] = 0xDEADBEEFu;
            std::string error;
            ASSERT_TRUE(run_translated(party.table, party.func, s, error)) << party.name << ": " << error;
            EXPECT_EQ(s.gpr[V0], 0u) << party.name;
            EXPECT_EQ(s.gpr[V1], 0u) << party.name;
            EXPECT_EQ(s.gpr[T0], 0u) << party.name;
        }
    }
}

} // namespace
} // namespace translate_test
