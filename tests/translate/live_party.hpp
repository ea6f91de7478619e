// The live generator as a third party beside the emulator and the C path:
// the same MIPS functions compiled to machine code at run time, called with
// the runtime services of the test machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/live_generator.hpp"
#include "translated_table.hpp"

namespace translate_test {

struct LiveProgram {
    D64Ovodir::LiveGeneratorOutput output;
    std::vector<TranslatedFunction> functions; // by function index
    TranslatedProgram table{};

    recomp_func_t* func(uint32_t vram) const;
};

// The runtime services of machine.cpp, as live code calls them.
D64Ovodir::LiveGeneratorInputs machine_inputs();

// Every function of `context` in one batch; null (reason in `error`) when a
// function or the batch fails.
std::unique_ptr<LiveProgram> compile_live(const D64Ovodir::Context& context, std::string& error);

// One function at `vram` made of `words` (instruction words, not stored
// bytes), in a context of one section from 0x80000000.
std::unique_ptr<LiveProgram> compile_live_words(const uint32_t* words, size_t count, uint32_t vram,
                                                std::string& error);

} // namespace translate_test
