/*
 * Builds a fuzzer program's start state from its words, FR flag and seed alone. It fills in the
 * code, a random data window, random GPRs and moderate FPRs, then sets fixed base, stack, return
 * and status registers. holds_nan checks each FPR for a single NaN in either half and for a double
 * NaN.
 */
#include "fuzz_state.hpp"

#include <random>

namespace translate_test {

MachineState fuzz_state(const FuzzProgram& program) {
    MachineState s;
    s.fr = program.fr;
    s.ram.assign(kFuzzWindow, 0);
    std::mt19937 rng(program.seed ^ 0x5EED5EEDu);
    for (size_t i = 0; i < program.count; i++) {
        s.write_word(kFuzzCode + 4 * static_cast<uint32_t>(i), program.words[i]);
    }
    for (uint32_t a = kFuzzData; a < kRamBase + kFuzzWindow; a += 4) {
        // Mostly words that are finite as floats (exponent below all ones).
        const uint32_t v = rng();
        // In seven of eight words bit 30 is cleared, so the single exponent is below all ones. For
        // example, 0x7F800001 becomes 0x3F800001.
        s.write_word(a, (v & 7) != 0 ? (v & ~0x40000000u) : v);
    }
    for (int i = 1; i < 32; i++) {
        // Small, large and sign-bit values alike.
        switch (rng() % 4) {
        case 0: s.gpr[i] = rng() % 64; break;
        case 1: s.gpr[i] = 0u - rng() % 64; break;
        default: s.gpr[i] = rng(); break;
        }
    }
    for (int i = 0; i < 32; i++) {
        const uint32_t lo = (rng() & 0x80FFFFFFu) | 0x3E000000u; // about 1/8 to 4
        const uint32_t hi = (rng() & 0x801FFFFFu) | 0x3FC00000u;
        // With FR set, an FPR holds a double built from hi plus lo. With FR clear, it holds only
        // the single in the low half.
        s.fpr[i] = s.fr ? ((uint64_t{hi} << 32) | lo) : lo;
    }
    // These fixed registers are set after the random fill, so they overwrite it; register 0 is
    // forced to zero.
    s.gpr[0] = 0;
    s.gpr[16] = kFuzzBase;
    s.gpr[29] = kStackTop;
    s.gpr[31] = return_address();
    s.gpr[26] = 0x800FE000u;
    s.gpr[27] = 0x20000000u | (s.fr ? RECOMP_STATUS_FR : 0);
    return s;
}

bool holds_nan(const MachineState& s) {
    for (int i = 0; i < 32; i++) {
        const uint64_t v = s.fpr[i];
        for (uint32_t word : {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}) {
            if ((word & 0x7F800000u) == 0x7F800000u && (word & 0x007FFFFFu) != 0) {
                return true;
            }
        }
        // The same register is also checked as a double, since with FR set it holds one.
        if ((v & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (v & 0x000FFFFFFFFFFFFFull) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace translate_test
