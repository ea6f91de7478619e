// Which guest integer registers a function keeps in host registers, and in
// which ones.
#pragma once

#include <cstdint>
#include <vector>

#include <asmjit/x86.h>

#include "emitter.hpp"

namespace D64Ovodir::live {

struct RegisterPlan {
    std::vector<int> guest;             // guest registers 1 to 31, most used first
    std::vector<asmjit::x86::Gp> homes; // their host registers, in the same order
    std::vector<FprPin> fpr_slots;      // even FPR slots to hold in xmm registers, most used first
};

// The plan for a function's stored words: its most used guest registers get
// the free host registers, its most used even FPRs whose odd partner it never
// names get xmm registers. A use inside a loop (between a backward branch and
// its target) weighs more than one outside, and more again in an inner loop;
// a register used once outside loops gets none. The host registers of hi/lo,
// of the COP1 condition, of the odd-FPR scratch and of the divider are free
// when the function has no instruction that needs them.
RegisterPlan plan_registers(const std::vector<uint32_t>& stored_words);

} // namespace D64Ovodir::live
