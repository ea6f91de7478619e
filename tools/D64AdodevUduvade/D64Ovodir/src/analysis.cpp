/*
 * Finds the jump tables behind register jumps in a single pass over a function's instructions in
 * address order, with state following that order rather than branches. analyze_instruction keeps,
 * per register, which address pieces it holds (a lui half, an addiu half, an added index, a gp or
 * table load), and stack slots at sp carry them across spills. A jr through a table load records a
 * JumpTable. analyze_function then adds GOT words to gp tables, sorts the tables and reads each
 * one's entries from the ROM image. It returns false, printing why, when a stack offset, GOT entry
 * or table size cannot be worked out.
 */
#include "D64Ovodir/analysis.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace D64Ovodir {

namespace {


// upper and lower hold the lui and addiu halves, and add_vram and add_reg the addu that added an
// index register. The load_ fields and table_vram are set by the lw that reads a table entry.
// table_vram is the table's address, or for a gp table the lw's offset until analyze_function adds
// the rest.
struct RegState {
    uint32_t upper = 0;
    int32_t lower = 0;
    uint32_t add_vram = 0;
    uint8_t add_reg = 0;
    uint32_t gp_offset = 0;
    bool has_upper = false;
    bool has_lower = false;
    bool has_add = false;
    bool has_gp_offset = false;
    uint32_t load_vram = 0;
    uint32_t load_add_vram = 0;
    uint32_t table_vram = 0;
    uint8_t load_add_reg = 0;
    bool has_table_load = false;
    bool has_gp_table_load = false;
};

using RegStates = std::array<RegState, 32>;

// Checks an offset from sp and returns its stack slot, or nothing after
// printing why it cannot be tracked.
std::optional<size_t> stack_slot(const Instruction& instr, const char* what) {
    // The immediate is sign-extended and divided by four, so sw ra, 0x14(sp) uses slot 5. A
    // misaligned or negative offset makes the whole analysis fail.
    const int32_t imm = static_cast<int16_t>(instr.imm16());
    if (imm % 4 != 0) {
        fmt::print(stderr, "Invalid alignment on offset for {}: {}\n", what, imm);
        return std::nullopt;
    }
    if (imm < 0) {
        fmt::print(stderr, "Negative offset for {}: {}\n", what, imm);
        return std::nullopt;
    }
    return static_cast<size_t>(imm / 4);
}

bool analyze_instruction(const Instruction& instr, FunctionStats& stats, RegStates& regs,
                         std::vector<RegState>& stack, bool has_gp) {
    const int rs = instr.rs();
    const int rt = instr.rt();
    const int rd = instr.rd();
    const uint16_t imm = instr.imm16();
    const uint32_t vram = instr.vram();

    switch (instr.id()) {
    // The first addiu onto a value adds its sign-extended immediate as the lower half: lui at,
    // 0x8040 then addiu at, at, -0x10 keeps upper 0x80400000 and lower -16. An addiu onto a value
    // that already has a lower half clears the state.
    case InstrId::cpu_addiu: {
        RegState s = regs[rs];
        if (s.has_lower) {
            s = RegState{};
        } else {
            s.has_lower = true;
            s.lower = static_cast<int16_t>(imm);
        }
        regs[rt] = s;
        break;
    }
    case InstrId::cpu_lui: {
        RegState s{};
        s.upper = static_cast<uint32_t>(imm) << 16;
        s.has_upper = true;
        regs[rt] = s;
        break;
    }
    case InstrId::cpu_lw: {
        if (rs == reg_sp) {
            auto slot = stack_slot(instr, "lw from stack");
            if (!slot) {
                return false;
            }
            if (stack.size() <= *slot) {
                stack.resize(*slot + 1);
            }
            regs[rt] = stack[*slot];
            break;
        }
        // The base's state is read before rt's is replaced: rt may be rs.
        const RegState base = regs[rs];
        RegState s{};
        // After lui and an addu of an index, lw rt, off(rs) reads a table entry. The table lies at
        // upper plus the offset, or plus the earlier addiu half when the offset is 0; with both
        // present, nothing is recorded. For example, lui v0, 0x8040; addu v0, v0, a0; lw v0,
        // 0x120(v0) gives a table at 0x80400120 indexed by a0.
        if (base.has_upper && base.has_add) {
            if (imm == 0 || !base.has_lower) {
                const int32_t offset = imm != 0 ? static_cast<int16_t>(imm) : base.lower;
                s.table_vram = base.upper + static_cast<uint32_t>(offset);
                s.load_vram = vram;
                s.load_add_reg = base.add_reg;
                s.load_add_vram = base.add_vram;
                s.has_table_load = true;
            }
        } else if (!base.has_upper && base.has_gp_offset && base.has_add) {
            s.table_vram = imm;
            s.load_vram = vram;
            s.gp_offset = base.gp_offset;
            s.load_add_reg = base.add_reg;
            s.load_add_vram = base.add_vram;
            s.has_gp_table_load = true;
        } else if (rs == reg_gp && has_gp) {
            s.gp_offset = imm;
            s.has_gp_offset = true;
        }
        regs[rt] = s;
        break;
    }
    case InstrId::cpu_sw: {
        // Only stores to sp are tracked; other stores leave every register's state alone.
        if (rs == reg_sp) {
            auto slot = stack_slot(instr, "sw to stack");
            if (!slot) {
                return false;
            }
            if (stack.size() <= *slot) {
                stack.resize(*slot + 1);
            }
            stack[*slot] = regs[rt];
        }
        break;
    }
    case InstrId::cpu_addu: {
        const RegState a = regs[rs];
        const RegState b = regs[rt];
        auto with_add = [&](const RegState& tracked, int other) {
            RegState s = tracked;
            s.add_vram = vram;
            s.add_reg = static_cast<uint8_t>(other);
            s.has_add = true;
            return s;
        };
        // The operand carrying a GOT or lui piece keeps it, and the other register is recorded as
        // the addend. Adding gp to a gp table load passes the load through, and an addu with
        // register 0 is a move.
        if (a.has_gp_offset != b.has_gp_offset) {
            regs[rd] = a.has_gp_offset ? with_add(a, rt) : with_add(b, rs);
        } else if ((rs == reg_gp || rt == reg_gp) && a.has_gp_table_load != b.has_gp_table_load) {
            regs[rd] = a.has_gp_table_load ? a : b;
        } else if (a.has_upper != b.has_upper) {
            regs[rd] = a.has_upper ? with_add(a, rt) : with_add(b, rs);
        } else if (rs == 0) {
            regs[rd] = b;
        } else if (rt == 0) {
            regs[rd] = a;
        } else {
            regs[rd] = RegState{};
        }
        break;
    }
    case InstrId::cpu_or:
    case InstrId::cpu_daddu: {
        // An or or daddu with register 0 is a move and copies the state; with two real registers
        // the result is unknown.
        if (rs == 0) {
            regs[rd] = regs[rt];
        } else if (rt == 0) {
            regs[rd] = regs[rs];
        } else {
            regs[rd] = RegState{};
        }
        break;
    }
    case InstrId::cpu_jr: {
        if (rs == reg_ra) {
            break;
        }
        const RegState& s = regs[rs];
        if (s.has_table_load || s.has_gp_table_load) {
            JumpTable table;
            table.vram = s.table_vram;
            table.addend_reg = s.load_add_reg;
            table.load_vram = s.load_vram;
            table.add_vram = s.load_add_vram;
            table.jump_vram = vram;
            // gp_offset is kept only for gp tables, and analyze_function tells the two kinds apart
            // by it.
            if (!s.has_table_load) {
                table.gp_offset = s.gp_offset;
            }
            stats.jump_tables.push_back(std::move(table));
        }
        break;
    }
    default:
        if (instr.modifies_rd()) {
            regs[rd] = RegState{};
        }
        if (instr.modifies_rt()) {
            regs[rt] = RegState{};
        }
        break;
    }
    // Register 0 always reads as zero, whatever was written to it.
    regs[0] = RegState{};
    return true;
}

// Reads the big-endian word at game address `addr` of the function's code
// through its ROM mapping; nothing when it lies outside the code image.
std::optional<uint32_t> read_word(const Context& context, const Function& function, uint64_t addr) {
    // Maps the address to ROM through the function's own vram and rom. A function at vram
    // 0x80001000 and rom 0x2000 reads 0x80001010 at ROM 0x2010.
    const int64_t rom = static_cast<int64_t>(addr) - function.vram + function.rom;
    if (rom < 0 || static_cast<uint64_t>(rom) + 4 > context.rom.size()) {
        return std::nullopt;
    }
    const uint8_t* p = context.rom.data() + rom;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

} // namespace

bool analyze_function(const Context& context, const Function& function,
                      const std::vector<Instruction>& instructions, FunctionStats& stats) {
    const Section* section =
        function.section_index < context.sections.size() ? &context.sections[function.section_index] : nullptr;
    // When the function's section has no gp value, loads from gp are not tracked and no GOT is
    // read.
    const bool has_gp = section != nullptr && section->gp_ram_addr.has_value();
    const uint32_t gp = has_gp ? *section->gp_ram_addr : 0;

    RegStates regs{};
    std::vector<RegState> stack;
    for (const Instruction& instr : instructions) {
        if (!analyze_instruction(instr, stats, regs, stack, has_gp)) {
            return false;
        }
    }

    if (has_gp) {
        for (JumpTable& table : stats.jump_tables) {
            if (!table.gp_offset) {
                continue;
            }
            auto got_entry = read_word(context, function, static_cast<uint64_t>(gp) + *table.gp_offset);
            if (!got_entry) {
                fmt::print("Failed to read the GOT entry at 0x{:08X} for jump table at 0x{:08X}\n",
                           gp + *table.gp_offset, table.jump_vram);
                std::fflush(stdout);
                return false;
            }
            // The final address adds the section's load address and the GOT word to the lw offset.
            // An offset of 0x10, a section at 0x80000000 and a GOT word of 0x4000 give 0x80004010.
            table.vram = table.vram + section->ram_addr + *got_entry;
        }
    }

    // Sorted by address so each table's size can be bounded by where the next one begins.
    std::sort(stats.jump_tables.begin(), stats.jump_tables.end(),
              [](const JumpTable& a, const JumpTable& b) { return a.vram < b.vram; });

    const uint64_t func_start = function.vram;
    const uint64_t func_end = func_start + 4 * static_cast<uint64_t>(function.words.size());
    auto entry_target = [&](const JumpTable& table, uint64_t addr) -> std::optional<uint32_t> {
        auto word = read_word(context, function, addr);
        if (word && has_gp && table.gp_offset) {
            *word += gp;
        }
        return word;
    };
    auto holds_foreign_address = [&](const JumpTable& table) {
        const auto first = entry_target(table, table.vram);
        return first && (*first < func_start || *first >= func_end);
    };
    for (size_t i = 0; i < stats.jump_tables.size(); i++) {
        JumpTable& table = stats.jump_tables[i];
        const uint64_t limit = i + 1 < stats.jump_tables.size() ? stats.jump_tables[i + 1].vram : 0xFFFFFFFFull;
        table.rom = table.vram + function.rom - function.vram;
        table.section_index = function.section_index;
        // Entries are read until a word cannot be read, points outside the function, or reaches
        // the next table's start. The last table has no such bound.
        for (uint64_t addr = table.vram; addr < limit; addr += 4) {
            const auto word = entry_target(table, addr);
            if (!word) {
                break;
            }
            const uint32_t target = *word;
            if (target < func_start || target >= func_end) {
                break;
            }
            table.entries.push_back(target);
        }
        // An empty table is a failure unless its first word can be read and points outside the
        // function; such a table is dropped below.
        if (table.entries.empty() && !holds_foreign_address(table)) {
            fmt::print("Failed to determine size of jump table at 0x{:08X} for instruction at 0x{:08X}\n",
                       table.vram, table.jump_vram);
            std::fflush(stdout);
            return false;
        }
    }
    // A table whose first word points outside the function holds function
    // pointers, not case labels: its jr is an indirect tail call.
    std::erase_if(stats.jump_tables, [](const JumpTable& table) { return table.entries.empty(); });
    return true;
}

} // namespace D64Ovodir
