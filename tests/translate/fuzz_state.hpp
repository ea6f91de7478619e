// The state a fuzzer program starts from, made from its seed alone (the same
// on every host), and the NaN test of the comparison.
#pragma once

#include "fuzz_program.hpp"
#include "machine.hpp"

namespace translate_test {

// Random registers, FPRs of moderate size and a random data window, with the
// program's words at kFuzzCode and s0 pointing into the data.
MachineState fuzz_state(const FuzzProgram& program);

// True when an FPR holds a NaN, single (either half) or double.
bool holds_nan(const MachineState& s);

} // namespace translate_test
