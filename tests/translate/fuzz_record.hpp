// The recorded outcomes of fuzzer programs: a native build runs each program
// in the emulator and writes its final state, so that a build without the
// emulator (the Windows build, under wine) compares against the same results.
// One line per program, in hexadecimal:
//   seed fr fcsr word-count words... gpr1..gpr31 fpr0..fpr31 byte-count (offset byte)...
// where the bytes are those of the data window that differ from the start
// state (offsets from kRamBase).
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "machine.hpp"

namespace translate_test {

struct RecordedRun {
    uint32_t seed = 0;
    bool fr = false;
    std::vector<uint32_t> words;
    MachineState expected; // the emulator's final state
};

void write_recorded_run(std::ostream& out, uint32_t seed, bool fr, const std::vector<uint32_t>& words,
                        const MachineState& start, const MachineState& expected);

// The next run of `in`, its final state rebuilt over the start state that the
// seed gives; nullopt at the end of the input or on a malformed line (`error`
// says which).
std::optional<RecordedRun> read_recorded_run(std::istream& in, std::string& error);

} // namespace translate_test
