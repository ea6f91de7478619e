// Jump-table analysis: finds the `jr` instructions of a function that
// dispatch through a table of code addresses (a compiled `switch`) and reads
// each table's entries from the code image.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/decoder.hpp"

namespace D64Ovodir {

struct JumpTable {
    uint32_t vram = 0;        // address of the first entry
    uint32_t addend_reg = 0;  // register holding the case's byte offset
    uint32_t rom = 0;         // ROM address of the table
    uint32_t load_vram = 0;   // the lw that loads the entry
    uint32_t add_vram = 0;    // the addu that adds addend_reg to the base
    uint32_t jump_vram = 0;   // the jr
    uint16_t section_index = 0;
    std::optional<uint32_t> gp_offset; // tables reached through the GOT
    std::vector<uint32_t> entries;
};

struct FunctionStats {
    std::vector<JumpTable> jump_tables; // sorted by vram after a successful analysis
};

// Scans the decoded instructions of `function` (one per word, in order) in a
// single straight-line pass and fills `stats`. Returns false, after printing
// the reason, on a negative or misaligned stack offset of lw/sw from sp and
// on a table for which no entry could be read. A table whose first word
// points outside the function is a table of function pointers: it is left
// out, and its jr is then translated as an indirect tail call.
bool analyze_function(const Context& context, const Function& function,
                      const std::vector<Instruction>& instructions, FunctionStats& stats);

} // namespace D64Ovodir
