// A small reader of big-endian 32-bit MIPS executables, enough to build a
// recompiler Context from their FUNC symbols and loaded bytes and to load
// the same bytes into an emulator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "D64Ovodir/context.hpp"

namespace translate_test {

struct ElfFunction {
    std::string symbol;
    uint32_t vram = 0;
    uint32_t size = 0;
};

struct LoadedElf {
    uint32_t base = 0;               // lowest loaded address
    std::vector<uint8_t> image;      // bytes from `base`, zero-filled where nothing is loaded
    std::vector<ElfFunction> functions; // by address
};

// Reads the file; returns false with a reason in `error`.
bool load_elf(const std::string& path, LoadedElf& out, std::string& error);

// One non-relocatable section holding the whole image; one function per FUNC
// symbol, named `name_prefix` + "func_" + its address.
D64Ovodir::Context build_context(const LoadedElf& elf, const std::string& name_prefix);

std::string function_name(const std::string& name_prefix, uint32_t vram);

} // namespace translate_test
