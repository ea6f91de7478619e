// The mod symbol file ("mod_syms.bin", magic "N64RSYMS", version 1): reads
// a mod's symbol file and code image into a Context, and writes a Context
// back out as a symbol file.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "D64Ovodir/context.hpp"

namespace D64Ovodir {

enum class ModSymbolsError : uint32_t {
    Ok = 0,
    BadMagic = 1,       // shorter than 12 bytes, absent, or wrong magic
    BadVersion = 2,     // version is not 1
    Corrupt = 3,        // the version-1 body failed a check (a message says which)
    CodeOutOfRange = 4, // a function's bytes lie beyond the end of the code image
};

// Reads `data` (the symbol file) and `binary` (the code image) into `out`.
// `sections_by_vrom` maps the ROM address of every base-game code section to
// its section index. On any failure `out` is left as a default Context and at
// most one line is printed to standard output. Both spans are only read
// during the call.
ModSymbolsError parse_mod_symbols(std::span<const uint8_t> data, std::span<const uint8_t> binary,
                                  const std::unordered_map<uint32_t, uint16_t>& sections_by_vrom,
                                  Context& out);

inline ModSymbolsError parse_mod_symbols(std::span<const char> data, std::span<const char> binary,
                                         const std::unordered_map<uint32_t, uint16_t>& sections_by_vrom,
                                         Context& out) {
    return parse_mod_symbols(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(binary.data()), binary.size()),
                             sections_by_vrom, out);
}

// Writes a version-1 symbol file. The Context must list the functions of each
// section in `section_functions`. Returns an empty vector (after printing a
// message) when the Context cannot be written.
std::vector<uint8_t> symbols_to_bin_v1(const Context& context);

} // namespace D64Ovodir
