// Random straight-line MIPS programs (with forward branches over a few
// instructions) for the differential fuzzer, as the build's generator lists
// them in the generated files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recomp.h"

namespace translate_test {

inline constexpr uint32_t kFuzzCode = 0x80000400u;   // every program runs here
inline constexpr uint32_t kFuzzData = 0x80010000u;   // 64 KiB of data
inline constexpr uint32_t kFuzzBase = kFuzzData + 0x8000u; // held in s0
inline constexpr uint32_t kFuzzWindow = 0x20000u;    // RAM compared: 0x80000000 + 128 KiB

struct FuzzProgram {
    const uint32_t* words;
    size_t count;
    recomp_func_t* func;
    bool fr;
    uint32_t seed;
};

// Each generated file registers its programs at start-up.
void register_fuzz_programs(const FuzzProgram* programs, size_t count);

} // namespace translate_test
