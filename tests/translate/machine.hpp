// Differential execution of MIPS code: the same state run by unicorn (the
// original code, MIPS32 big-endian) and by translated C code on the host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recomp.h"
#include "translated_table.hpp"

struct uc_struct;

namespace translate_test {

// Guest RAM window shared by both sides: game addresses 0x80000000 up to
// kRamEnd. The emulator keeps its helper code and FPR block above kCompareEnd.
inline constexpr uint32_t kRamBase = 0x80000000u;
inline constexpr uint32_t kRamSize = 1u << 20;
inline constexpr uint32_t kCompareEnd = 0x800FE000u;
inline constexpr uint32_t kStackTop = 0x800F0000u;
inline constexpr uint32_t kScratch = 0x80080000u;
inline constexpr uint32_t kDeadStack = 0x10000u; // bytes below kStackTop left out of comparisons

// The emulator's trampoline (oracle.cpp) and its FPR block, whose address k0
// holds; k1 holds the Status value the trampoline sets.
inline constexpr uint32_t kOracleFprBlock = 0x800FE000u;   // 32 x 8 bytes, then the entry address
inline constexpr uint32_t kOracleTrampoline = 0x800FF000u;
inline constexpr uint32_t kOracleJalrIndex = 36;           // the trampoline's call, in instructions
inline constexpr int kK0 = 26;
inline constexpr int kK1 = 27;
inline constexpr uint32_t kStatusBase = 0x20000000u; // CU1

// o32 registers the test programs pass arguments and results in.
inline constexpr int V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7;

// The architectural state compared between the two sides.
struct MachineState {
    bool fr = false;            // Status.FR
    uint32_t gpr[32] = {};      // 32-bit values (o32 code)
    uint64_t fpr[32] = {};      // FR=1: 64-bit registers; FR=0: single registers in the low words
    std::vector<uint8_t> ram;   // big-endian bytes from kRamBase (at most kCompareEnd - kRamBase)
    uint32_t fcsr = 0;          // the emulator's FCSR after the run (flags of the whole run)

    void write_word(uint32_t addr, uint32_t value);
    uint32_t read_word(uint32_t addr) const;
    void write_bytes(uint32_t addr, const void* data, size_t size);
    void set_float(int reg, float value);
    void set_double(int reg, double value);
    float get_float(int reg) const;
    double get_double(int reg) const;
};

// A fresh state with random registers, the image loaded at `image_base`, the
// stack pointer set and FR as given.
MachineState make_state(const std::vector<uint8_t>& image, uint32_t image_base, bool fr, uint32_t seed);

class Oracle {
public:
    Oracle();
    ~Oracle();
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    // Runs the function at `entry` until it returns; false (with the reason
    // in `error`) when the emulator stops on a fault.
    bool run(uint32_t entry, MachineState& state, std::string& error);

private:
    ::uc_struct* uc_ = nullptr;
};

// FCSR flag bits of invalid operations, division by zero and overflow: a run
// that raised them met NaNs or infinities, whose encodings and propagation
// the translation does not model.
inline constexpr uint32_t kFcsrNanOrInfinity = (1u << 6) | (1u << 5) | (1u << 4);

// Runs translated `func` on the state. Returns false when a 64-bit register
// broke the sign-extension invariant (reason in `error`).
bool run_translated(const TranslatedProgram& program, recomp_func_t* func, MachineState& state, std::string& error);

// Differences between two final states, one line each ("" when equal).
std::string compare_states(const MachineState& expected, const MachineState& actual, uint32_t compare_from = kRamBase);

// The return address both sides see in ra.
uint32_t return_address();

} // namespace translate_test
