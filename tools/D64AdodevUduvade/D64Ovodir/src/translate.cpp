// The translation driver, the instruction translator and call binding. Both
// are templates over the generator type: instantiated for the abstract
// Generator (virtual calls) and for CGenerator (direct calls).
#include <cstdio>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "D64Ovodir/c_generator.hpp"
#include "D64Ovodir/generator.hpp"

namespace D64Ovodir {

namespace {

// Relocation type codes as Reloc::type holds them: jump for the call target, and hi16 and lo16 for
// the two address halves. Only these three types keep a symbol index, and any call that carries a
// symbol must use the jump type.
constexpr uint8_t reloc_jump = 4;
constexpr uint8_t reloc_hi16 = 5;
constexpr uint8_t reloc_lo16 = 6;

// The row of an operation table for an instruction id, or null: through an
// index by id, built once per table, as this runs for every instruction.
template <const auto& table>
auto find_row(InstrId id) {
    using Row = typename std::remove_cvref_t<decltype(table)>::mapped_type;
    // Built on the first call of each table's instantiation, and C++ guarantees this static
    // initialization runs only once, even across threads. The pointers address rows inside the
    // const table, which is never modified, so they stay valid.
    static const std::vector<const Row*> by_id = [] {
        std::vector<const Row*> index(static_cast<size_t>(InstrId::count), nullptr);
        for (const auto& [key, row] : table) {
            index[static_cast<size_t>(key)] = &row;
        }
        return index;
    }();
    const auto i = static_cast<size_t>(id);
    // Ids at or past InstrId::count, and ids that have no row in the table, both give null.
    return i < by_id.size() ? by_id[i] : nullptr;
}

// Label names are made for every branch target, return point and likely
// skip, so they are put together by hand rather than formatted.
std::string label_name(uint32_t vram) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string name = "L_00000000";
    // Writes one hex digit per four bits, from the last character back to index 2, so exactly
    // eight digits replace the zeros. For example, 0x80001A2C gives L_80001A2C.
    for (size_t i = name.size(); i-- > 2; vram >>= 4) {
        name[i] = kHexDigits[vram & 0xF];
    }
    return name;
}

std::string numbered_label(const char* prefix, int number) {
    // For example, the prefix after_ with number 3 gives after_3. The driver numbers return labels
    // and likely-skip labels separately.
    return prefix + std::to_string(number);
}

// Everything the translation of one function shares between instructions.
template <typename GeneratorType>
struct FunctionTranslation {
    GeneratorType& generator;
    const Context& context;
    const Function& func;
    // Index of func in context.functions, passed to every return sequence the generator emits.
    uint64_t function_index;
    const FunctionStats& stats;
    // Addresses of jump-table entry loads; the instruction at each of these is rewritten before it
    // is translated.
    const std::unordered_set<uint32_t>& jump_table_load_vrams;
    const std::vector<Instruction>& instructions;
    // Stream that receives hook text and indentation directly, alongside what the generator itself
    // writes.
    std::ostream& text_out;
    // When set, relocations that still carry a symbol are marked as references in the instruction
    // context.
    bool mark_reference_relocs;
    // Lists indexed by section index that collect the addresses of static functions called from
    // this code.
    std::span<std::vector<uint32_t>> static_function_lists;

    const std::vector<Reloc>& relocs() const { return context.sections[func.section_index].relocs; }
    uint32_t start() const { return func.vram; }
    // One past the last byte of the function, since each stored word is one 4-byte instruction.
    uint32_t end() const { return func.vram + 4 * static_cast<uint32_t>(func.words.size()); }
    // The range is half-open: a target equal to end() counts as outside the function.
    bool inside(uint32_t target) const { return target >= start() && target < end(); }

    // Translates one instruction, and through recursion its delay slot, returning false after
    // printing an error. out_wants_return_label asks the driver to place an after_ label after the
    // next instruction. out_is_likely asks the driver for a skip_ jump and a matching label.
    bool process_instruction(size_t instruction_index, bool extra_indent, bool emit_return_label,
                             int return_label_index, size_t reloc_cursor, bool& out_wants_return_label,
                             bool& out_is_likely);
};

// The relocation that applies to one instruction, as the translator uses it.
struct AppliedReloc {
    // Stays 0 when the relocation is dropped, in which case no relocation type is passed on to the
    // generator.
    uint8_t type = 0;
    uint32_t section = 0;
    uint32_t offset = 0;
    // Set only for reference-symbol relocations of the jump, hi16 or lo16 type that survive the
    // filtering below.
    std::optional<uint32_t> symbol;
    // True whenever a relocation sat at the instruction's address, even if its type was later
    // dropped.
    bool found = false;
};

// Emits the FR check for the register behind an FPU operand, grouped by fd, fs or ft regardless of
// format. Any other operand emits nothing.
void check_fr_for_operand(auto& generator, const InstructionContext& ic, Operand operand) {
    switch (operand) {
    case Operand::FdSingle:
    case Operand::FdDouble:
    case Operand::FdWordLow:
    case Operand::FdWordHigh:
    case Operand::FdDoubleword:
        generator.emit_check_fr(ic.fd);
        break;
    case Operand::FsSingle:
    case Operand::FsDouble:
    case Operand::FsWordLow:
    case Operand::FsWordHigh:
    case Operand::FsDoubleword:
        generator.emit_check_fr(ic.fs);
        break;
    case Operand::FtSingle:
    case Operand::FtDouble:
    case Operand::FtWordLow:
    case Operand::FtWordHigh:
    case Operand::FtDoubleword:
        generator.emit_check_fr(ic.ft);
        break;
    default:
        break;
    }
}

// Emits a NaN check only for single or double value operands, with true marking double. Word and
// doubleword views get no check.
void check_nan_for_operand(auto& generator, const InstructionContext& ic, Operand operand) {
    switch (operand) {
    case Operand::FdSingle: generator.emit_check_nan(ic.fd, false); break;
    case Operand::FsSingle: generator.emit_check_nan(ic.fs, false); break;
    case Operand::FtSingle: generator.emit_check_nan(ic.ft, false); break;
    case Operand::FdDouble: generator.emit_check_nan(ic.fd, true); break;
    case Operand::FsDouble: generator.emit_check_nan(ic.fs, true); break;
    case Operand::FtDouble: generator.emit_check_nan(ic.ft, true); break;
    default: break;
    }
}

template <typename GeneratorType>
bool FunctionTranslation<GeneratorType>::process_instruction(size_t instruction_index, bool extra_indent,
                                                             bool emit_return_label, int return_label_index,
                                                             size_t reloc_cursor, bool& out_wants_return_label,
                                                             bool& out_is_likely) {
    // Cleared first, so every return, including errors and delay-slot recursion, reports no label
    // and no skip unless a case sets them.
    out_wants_return_label = false;
    out_is_likely = false;

    const Instruction& original = instructions[instruction_index];
    const uint32_t vram = original.vram();
    // Layout of the C text only: a generator that writes none is spared it.
    const bool layout = generator.writes_text();
    auto indent = [&] {
        if (layout) {
            text_out << "    ";
        }
    };
    auto new_line = [&] {
        if (layout) {
            text_out << "\n";
        }
    };

    // A hook keyed by this instruction's index is written verbatim before it. Inside a delay slot,
    // the indentation is restored after the hook.
    if (auto hook = func.function_hooks.find(static_cast<int32_t>(instruction_index));
        hook != func.function_hooks.end()) {
        text_out << "    " << hook->second << "\n";
        if (extra_indent) {
            indent();
        }
    }

    indent();
    if (layout) {
        std::string target_text;
        // jal targets are shown as raw addresses, while j and branch targets are shown as the
        // label names the driver emits.
        if (original.id() == InstrId::cpu_jal) {
            target_text = fmt::format("0x{:08X}", original.branch_target());
        } else if (original.id() == InstrId::cpu_j || original.is_branch()) {
            target_text = label_name(original.branch_target());
        }
        generator.emit_comment(fmt::format("0x{:08X}: {}", vram, original.disassemble(target_text)));
    }

    // The entry load of a jump table yields the entry's address: the dispatch
    // uses the offset kept at the table's addu.
    Instruction instr = original;
    if (jump_table_load_vrams.contains(vram)) {
        // Keeps the low 26 bits and sets the top six bits to 9. From here on, instr rather than
        // original is translated, while the comment above still shows the original instruction.
        instr = Instruction((original.word() & 0x03FFFFFFu) | (9u << 26), vram);
    }
    const InstrId id = instr.id();

    // Relocation of the instruction.
    AppliedReloc reloc;
    const std::vector<Reloc>& section_relocs = relocs();
    // Only the relocation under the cursor is tried, and only when its address equals this
    // instruction's. The driver and the delay-slot lambda are what advance the cursor.
    if (!section_relocs.empty() && reloc_cursor < section_relocs.size() &&
        section_relocs[reloc_cursor].address == vram) {
        const Reloc& r = section_relocs[reloc_cursor];
        uint32_t s = r.target_section;
        bool redirect = true;
        if (!r.reference_symbol) {
            // Without a symbol, a target in an unknown section is an error. An absolute or
            // non-relocatable target leaves the type at 0 and skips the redirect.
            if (s != absolute_section_index && s >= context.sections.size()) {
                fmt::print(stderr, "Relocation at 0x{:08X} in {} targets unknown section {}\n", vram, func.name, s);
                return false;
            }
            if (s == absolute_section_index || !context.sections[s].relocatable) {
                redirect = false;
            } else {
                reloc.type = r.type;
                reloc.offset = r.target_section_offset;
            }
        } else {
            reloc.type = r.type;
            reloc.offset = r.target_section_offset;
            // Reference relocations keep their type and offset; only the three listed types also
            // keep the symbol.
            if (r.type == reloc_jump || r.type == reloc_hi16 || r.type == reloc_lo16) {
                reloc.symbol = r.symbol_index;
                // Unless all reference relocations are kept, one that targets an absolute or
                // non-relocatable reference section loses its type and symbol. Jump relocations,
                // and those into the event or import section, are exempt from this.
                if (s != event_section_index && s != import_section_index && !context.keep_all_reference_relocs) {
                    if (s != absolute_section_index && s >= context.reference_sections.size()) {
                        fmt::print(stderr, "Relocation at 0x{:08X} in {} targets unknown reference section {}\n",
                                   vram, func.name, s);
                        return false;
                    }
                    if ((s == absolute_section_index || !context.reference_sections[s].relocatable) &&
                        r.type != reloc_jump) {
                        reloc.type = 0;
                        reloc.symbol.reset();
                    }
                }
            }
        }
        if (redirect) {
            // A redirect replaces the section index; the lookup narrows the index to 16 bits
            // first.
            if (auto it = context.section_redirects.find(static_cast<uint16_t>(s));
                it != context.section_redirects.end()) {
                s = it->second;
            }
        }
        reloc.section = s;
        reloc.found = true;
    }

    if (extra_indent) {
        indent();
    }

    InstructionContext ic;
    ic.rd = instr.rd();
    ic.rs = instr.rs();
    ic.rt = instr.rt();
    ic.sa = instr.sa();
    ic.fd = instr.fd();
    ic.fs = instr.fs();
    ic.ft = instr.ft();
    ic.cop1_cs = instr.cop1cs();
    ic.imm16 = instr.imm16();
    // Marked as a reference only when the option is on and a symbol survived the filtering above.
    ic.reloc_is_reference = mark_reference_relocs && reloc.symbol.has_value();
    ic.reloc_type = reloc.type;
    ic.reloc_section_index = reloc.section;
    ic.reloc_target_offset = reloc.offset;

    auto translate_delay_slot = [&](bool delay_indent) -> bool {
        // At the function's last instruction there is no delay slot to translate, and this counts
        // as success.
        if (instruction_index + 1 >= instructions.size()) {
            return true;
        }
        size_t cursor = reloc_cursor;
        // If the current relocation lies at or below this instruction, the cursor moves to the
        // next one, never past the last. This lets the delay slot match its own relocation.
        if (cursor + 1 < section_relocs.size() && section_relocs[cursor].address < vram + 4) {
            cursor++;
        }
        bool scratch_wants = false;
        bool scratch_likely = false;
        // The delay slot gets no return label and its out flags are discarded, so it cannot open
        // an after_ or skip_ label itself. The driver still visits it in sequence, so its code is
        // emitted twice.
        return process_instruction(instruction_index + 1, delay_indent, false, return_label_index, cursor,
                                   scratch_wants, scratch_likely);
    };

    // The call sequence for a jal, a linking branch or a tail call.
    auto emit_call_to_address = [&](uint32_t target, bool is_tail_call, bool indent_delay_slot) -> bool {
        // The order is delay slot, then call, then goto after_N for non-tail calls. The driver
        // places after_N after the sequential copy of the delay slot, so returning from the call
        // skips that copy. Tail calls set no return label and emit no goto.
        auto finish_call = [&](auto&& emit_call) -> bool {
            if (!is_tail_call) {
                out_wants_return_label = true;
            }
            if (indent_delay_slot) {
                indent();
            }
            if (!translate_delay_slot(false)) {
                return false;
            }
            indent();
            emit_call();
            if (out_wants_return_label) {
                indent();
                generator.emit_goto(numbered_label("after_", return_label_index));
            }
            return true;
        };

        // Calls relocated into the event section become event triggers; without a symbol, the
        // event index is 0.
        if (reloc.found && reloc.section == event_section_index) {
            const uint32_t event_index = reloc.symbol.value_or(0);
            return finish_call([&] { generator.emit_trigger_event(event_index); });
        }

        if (!reloc.symbol) {
            // With no symbol, the target is resolved by address. This happens in the caller's
            // section, or in the relocated section when a relocation names a section index of at
            // most 0xFFDB.
            uint64_t resolve_section = func.section_index;
            if (reloc.found && reloc.section <= 0xFFDB) {
                resolve_section = reloc.section;
                if (resolve_section >= context.sections.size()) {
                    fmt::print(stderr, "Call at 0x{:08X} in {} is relocated to unknown section {}\n", vram,
                               func.name, resolve_section);
                    return false;
                }
            }
            uint64_t callee = 0;
            switch (resolve_jal(context, resolve_section, target, callee)) {
            // The static function's name uses the caller's section and the target address; for
            // example, section 2 and 0x80001000 give static_2_80001000. Each call also appends the
            // address to that section's list.
            case JalTarget::LocalStatic: {
                if (func.section_index >= static_function_lists.size()) {
                    fmt::print(stderr, "No static function list for section {} (call to 0x{:08X} in {})\n",
                               func.section_index, target, func.name);
                    return false;
                }
                const std::string name = fmt::format("static_{}_{:08X}", func.section_index, target);
                static_function_lists[func.section_index].push_back(target);
                return finish_call([&] { generator.emit_named_function_call(name); });
            }
            case JalTarget::ByLookup:
                // The info line is printed only when jals are not all being looked up, since
                // otherwise every jal takes this path.
                if (!context.lookup_all_jals) {
                    fmt::print(stderr,
                               "[Info] Ambiguous jal target 0x{:08X} in function {}, falling back to function lookup\n",
                               target, func.name);
                }
                return finish_call([&] { generator.emit_function_call_lookup(target); });
            case JalTarget::Unique:
                return finish_call([&] { generator.emit_function_call(context, callee); });
            // NotFound leaves the switch and falls through to the error below.
            case JalTarget::NotFound:
                break;
            }
            fmt::print(stderr, "No function found for jal target: 0x{:08X}\n", target);
            return false;
        }

        // A call that carries a symbol is accepted only with the jump relocation type.
        if (reloc.type != reloc_jump) {
            fmt::print(stderr, "Unsupported reloc type {} on jal instruction in {}\n", reloc.type, func.name);
            return false;
        }
        const uint32_t symbol_index = *reloc.symbol;
        // Unless this check is skipped, the symbol's section offset must equal the relocation's
        // offset. Import symbols come from their own table, and every other section's symbols come
        // from the reference table.
        if (!context.skip_jal_addend_check) {
            const ReferenceSymbol* symbol = nullptr;
            if (reloc.section == import_section_index) {
                if (symbol_index < context.import_symbols.size()) {
                    symbol = &context.import_symbols[symbol_index].base;
                }
            } else if (symbol_index < context.reference_symbols.size()) {
                symbol = &context.reference_symbols[symbol_index];
            }
            // A symbol record that does not exist has no offset to compare:
            // the check is skipped.
            if (symbol != nullptr && symbol->section_offset != reloc.offset) {
                fmt::print(stderr, "Function {} uses a MIPS_R_26 addend, which is not supported yet\n", func.name);
                return false;
            }
        }
        // The generator receives the section index narrowed to 16 bits.
        const auto section = static_cast<uint16_t>(reloc.section);
        const uint32_t offset = reloc.offset;
        return finish_call(
            [&] { generator.emit_function_call_reference_symbol(context, section, symbol_index, offset); });
    };

    bool handled = false;
    switch (id) {
    case InstrId::cpu_j:
    case InstrId::cpu_b: {
        const uint32_t target = instr.branch_target();
        // A jump to its own address becomes a pause instead of a goto.
        if (target == vram) {
            indent();
            generator.emit_pause_self();
            handled = true;
            break;
        }
        // A jump that leaves the function is a tail call when a function starts at the target: the
        // call is emitted without a return label, then the function returns. Any other outside
        // target is an error.
        if (!inside(target)) {
            if (context.functions_by_vram.contains(target)) {
                fmt::print("[Info] Tail call in {} to 0x{:08X}\n", func.name, target);
                if (!emit_call_to_address(target, true, false)) {
                    return false;
                }
                indent();
                generator.emit_return(context, function_index);
                handled = true;
                break;
            }
            fmt::print(stderr, "Unhandled branch in {} at 0x{:08X} to 0x{:08X}\n", func.name, vram, target);
            return false;
        }
        // The delay slot is emitted before the jump, and the goto is emitted only if the delay
        // slot translated.
        if (translate_delay_slot(false)) {
            indent();
            generator.emit_goto(label_name(target));
        }
        handled = true;
        break;
    }
    case InstrId::cpu_jal:
        if (!emit_call_to_address(instr.branch_target(), false, false)) {
            return false;
        }
        handled = true;
        break;
    case InstrId::cpu_jr: {
        // A jr through ra is a return, emitted after its delay slot.
        if (ic.rs == reg_ra) {
            if (translate_delay_slot(false)) {
                indent();
                generator.emit_return(context, function_index);
            }
            handled = true;
            break;
        }
        // A jr at a jump table's jump address becomes a switch. The register is saved before the
        // delay slot, so writes made in the delay slot cannot change the dispatch.
        const JumpTable* table = nullptr;
        for (const JumpTable& t : stats.jump_tables) {
            if (t.jump_vram == vram) {
                table = &t;
                break;
            }
        }
        if (table != nullptr) {
            generator.emit_switch_target_save(ic.rs);
            if (!translate_delay_slot(false)) {
                return false;
            }
            indent();
            generator.emit_switch(context, *table, ic.rs);
            // Case i jumps to the label of entry i; those labels exist because the driver added
            // the table entries to the branch labels.
            for (size_t i = 0; i < table->entries.size(); i++) {
                indent();
                indent();
                generator.emit_case(static_cast<int>(i), label_name(table->entries[i]));
            }
            indent();
            indent();
            // Any other index reaches the error, which reports the jump address and the table
            // address.
            generator.emit_switch_error(vram, table->vram);
            indent();
            generator.emit_switch_close();
            handled = true;
            break;
        }
        // Any other jr is an indirect tail call: the saved target is called after the delay slot,
        // and then the function returns.
        fmt::print("[Info] Indirect tail call in {}\n", func.name);
        indent();
        generator.emit_indirect_target_save(ic.rs);
        if (translate_delay_slot(false)) {
            indent();
            generator.emit_function_call_by_saved_target();
        }
        indent();
        generator.emit_return(context, function_index);
        handled = true;
        break;
    }
    case InstrId::cpu_jalr:
        // Only a jalr that writes ra is supported. It asks for a return label, like jal, and calls
        // the target that was saved before the delay slot.
        if (ic.rd != reg_ra) {
            fmt::print(stderr, "Invalid return address reg for jalr: f{}\n", ic.rd);
            return false;
        }
        out_wants_return_label = true;
        indent();
        generator.emit_indirect_target_save(ic.rs);
        if (translate_delay_slot(false)) {
            indent();
            generator.emit_function_call_by_saved_target();
            indent();
            generator.emit_goto(numbered_label("after_", return_label_index));
        }
        handled = true;
        break;
    case InstrId::cpu_mult:
    case InstrId::cpu_multu:
    case InstrId::cpu_div:
    case InstrId::cpu_divu:
    case InstrId::cpu_dmult:
    case InstrId::cpu_dmultu:
    case InstrId::cpu_ddiv:
    case InstrId::cpu_ddivu:
        indent();
        // The generator receives the id so that it can choose the multiply or divide variant.
        generator.emit_muldiv(id, ic.rs, ic.rt);
        handled = true;
        break;
    case InstrId::cpu_add:
    case InstrId::cpu_addu:
        // At a jump table's add, the addend is declared first. handled stays false here, so the
        // binary table below still emits the addition itself.
        for (const JumpTable& t : stats.jump_tables) {
            if (t.add_vram == vram) {
                indent();
                generator.emit_jtbl_addend_declaration(t, static_cast<int>(t.addend_reg));
                break;
            }
        }
        break;
    case InstrId::cpu_syscall:
        indent();
        // A syscall is always followed by a return from the function.
        generator.emit_syscall(vram);
        indent();
        generator.emit_return(context, function_index);
        handled = true;
        break;
    case InstrId::cpu_break:
        indent();
        generator.emit_do_break(vram);
        handled = true;
        break;
    case InstrId::cpu_nop:
        // A nop emits only a blank line, and only when text is being written.
        new_line();
        handled = true;
        break;
    case InstrId::cpu_mfc0:
    case InstrId::cpu_mtc0: {
        const bool read = id == InstrId::cpu_mfc0;
        // Only cop0 register 12 is accepted; any other register is an error.
        if (instr.cop0d() != 12) {
            fmt::print(stderr, "Unhandled cop0 register in {}: {}\n", read ? "mfc0" : "mtc0", instr.cop0d());
            return false;
        }
        indent();
        if (read) {
            generator.emit_cop0_status_read(ic.rt);
        } else {
            generator.emit_cop0_status_write(ic.rt);
        }
        handled = true;
        break;
    }
    case InstrId::cpu_cfc1:
    case InstrId::cpu_ctc1: {
        const bool read = id == InstrId::cpu_cfc1;
        // Only FP control register 31 is accepted; any other register is an error.
        if (ic.cop1_cs != 31) {
            fmt::print(stderr, "Invalid FP control register for {}: {}\n", read ? "cfc1" : "ctc1", ic.cop1_cs);
            return false;
        }
        indent();
        if (read) {
            generator.emit_cop1_cs_read(ic.rt);
        } else {
            generator.emit_cop1_cs_write(ic.rt);
        }
        handled = true;
        break;
    }
    default:
        break;
    }

    // Tables are tried in the order binary, unary, branch, store, and only the first match is
    // used. FR checks on the output and inputs are emitted before the NaN checks on the inputs.
    if (const BinaryOp* row = find_row<binary_ops>(id)) {
        const BinaryOp& op = *row;
        indent();
        if (op.check_fr) {
            check_fr_for_operand(generator, ic, op.output);
            check_fr_for_operand(generator, ic, op.operands.operands[0]);
            check_fr_for_operand(generator, ic, op.operands.operands[1]);
        }
        if (op.check_nan) {
            check_nan_for_operand(generator, ic, op.operands.operands[0]);
            check_nan_for_operand(generator, ic, op.operands.operands[1]);
            new_line();
            indent();
        }
        generator.process_binary_op(op, ic);
        handled = true;
    } else if (const UnaryOp* row = find_row<unary_ops>(id)) {
        const UnaryOp& op = *row;
        indent();
        if (op.check_fr) {
            check_fr_for_operand(generator, ic, op.output);
            check_fr_for_operand(generator, ic, op.input);
        }
        if (op.check_nan) {
            check_nan_for_operand(generator, ic, op.input);
            new_line();
            indent();
        }
        generator.process_unary_op(op, ic);
        handled = true;
    } else if (const ConditionalBranchOp* row = find_row<conditional_branch_ops>(id)) {
        const ConditionalBranchOp& op = *row;
        const uint32_t target = instr.branch_target();
        indent();
        generator.emit_branch_condition(op, ic);
        indent();
        bool closed_by_tail_call = false;
        if (op.link) {
            if (!emit_call_to_address(target, false, false)) {
                return false;
            }
        } else {
            if (!inside(target)) {
                if (context.functions_by_vram.contains(target)) {
                    fmt::print("Tail call in {} to 0x{:08X}\n", func.name, target);
                    if (!emit_call_to_address(target, true, true)) {
                        return false;
                    }
                    indent();
                    generator.emit_return(context, function_index);
                    closed_by_tail_call = true;
                } else {
                    // An outside target that is not a function only produces a warning, and the
                    // branch is still emitted as a jump to its label.
                    fmt::print(stderr, "[Warn] Function {} is branching outside of the function (to 0x{:08X})\n",
                               func.name, target);
                }
            }
            if (!closed_by_tail_call) {
                if (!translate_delay_slot(true)) {
                    return false;
                }
                indent();
                indent();
                generator.emit_goto(label_name(target));
            }
        }
        indent();
        generator.emit_branch_close();
        out_is_likely = op.likely;
        handled = true;
    } else if (const StoreOp* row = find_row<store_ops>(id)) {
        const StoreOp& op = *row;
        indent();
        // Only the doubleword coprocessor store checks FR on its value register.
        if (op.type == StoreOpType::StoreDoublewordCop1) {
            check_fr_for_operand(generator, ic, op.value_input);
        }
        generator.process_store_op(op, ic);
        handled = true;
    }

    // An id that matched no case and no table is an error. add and addu outside jump tables are
    // not errors, because they are found in the binary table.
    if (!handled) {
        fmt::print(stderr, "Unhandled instruction: {}\n", instr.opcode_name());
        return false;
    }

    // This instruction follows a call, so the label targeted by the call's goto is placed after
    // it.
    if (emit_return_label) {
        indent();
        generator.emit_label(numbered_label("after_", return_label_index));
    }
    return true;
}

template <typename GeneratorType>
bool recompile_function_impl(GeneratorType& generator, const Context& context, uint64_t function_index,
                             std::ostream& text_out, std::span<std::vector<uint32_t>> static_function_lists,
                             bool mark_reference_relocs) {
    const Function& func = context.functions[function_index];

    // A stubbed function gets its start and end but no body, and this counts as success.
    generator.emit_function_start(func.name, function_index);
    if (context.trace_mode) {
        text_out << "    TRACE_ENTRY()\n";
    }
    if (func.stubbed) {
        generator.emit_function_end();
        return true;
    }
    // The hook keyed -1 is written at function entry, before any instruction.
    if (auto hook = func.function_hooks.find(-1); hook != func.function_hooks.end()) {
        text_out << "    " << hook->second << "\n";
    }

    const std::vector<Instruction> instructions = decode_stored_words(func.words, func.vram);
    // Holds the sorted, deduplicated targets of branches and j; jal targets do not become labels.
    std::set<uint32_t> branch_labels;
    for (const Instruction& instr : instructions) {
        if (instr.is_branch() || instr.id() == InstrId::cpu_j) {
            branch_labels.insert(instr.branch_target());
        }
    }

    FunctionStats stats;
    // Analysis supplies the jump tables; if it fails, translation stops before any instruction is
    // written.
    if (!analyze_function(context, func, instructions, stats)) {
        fmt::print(stderr, "Failed to analyze {}\n", func.name);
        text_out.clear();
        return false;
    }

    std::unordered_set<uint32_t> jump_table_load_vrams;
    // Each table's entry load is marked for rewriting, and each of its entries becomes a label.
    for (const JumpTable& table : stats.jump_tables) {
        jump_table_load_vrams.insert(table.load_vram);
        branch_labels.insert(table.entries.begin(), table.entries.end());
    }

    FunctionTranslation<GeneratorType> translation{generator,  context,      func,
                                                   function_index, stats,    jump_table_load_vrams,
                                                   instructions,   text_out, mark_reference_relocs,
                                                   static_function_lists};
    const std::vector<Reloc>& relocs = context.sections[func.section_index].relocs;

    // label_it walks the sorted labels in step with the instruction addresses. The two counters
    // number the skip_ and after_ labels. The prev_ flags carry one instruction's requests on to
    // the next instruction.
    auto label_it = branch_labels.begin();
    size_t reloc_cursor = 0;
    int skip_counter = 0;
    int return_label_counter = 0;
    bool prev_wants_return_label = false;
    bool prev_is_likely = false;
    for (size_t j = 0; j < instructions.size(); j++) {
        const uint32_t vram = func.vram + 4 * static_cast<uint32_t>(j);
        // Every label at or below this address goes here, so that targets
        // below the function's start do not displace the labels that follow.
        while (label_it != branch_labels.end() && *label_it <= vram) {
            generator.emit_label(label_name(*label_it));
            ++label_it;
        }
        // Moves the cursor to the first relocation at or after vram, stopping at the last one.
        // This walk relies on the relocations being sorted by address.
        while (reloc_cursor + 1 < relocs.size() && relocs[reloc_cursor].address < vram) {
            reloc_cursor++;
        }
        bool wants_return_label = false;
        bool is_likely = false;
        if (!translation.process_instruction(j, false, prev_wants_return_label, return_label_counter, reloc_cursor,
                                             wants_return_label, is_likely)) {
            fmt::print(stderr, "Error in recompiling {}, clearing output file\n", func.name);
            text_out.clear();
            return false;
        }
        // The previous instruction was a likely branch, so its skip_ label goes after this delay
        // slot and the counter moves on. For example, goto skip_0 follows the branch at j=5, label
        // skip_0 follows j=6, and the counter becomes 1.
        if (prev_is_likely) {
            if (generator.writes_text()) {
                text_out << "    ";
            }
            generator.emit_label(numbered_label("skip_", skip_counter));
            skip_counter++;
        }
        // After the last instruction, no goto and no counter step follow.
        if (j + 1 == instructions.size()) {
            break;
        }
        // For example, a jal at j=3 uses after_0 and sets the flag; j=4 then emits after_0, and
        // the counter becomes 1.
        if (prev_wants_return_label) {
            return_label_counter++;
        }
        if (is_likely) {
            // The goto comes after the branch has closed, so the not-taken path skips the
            // sequential delay slot.
            generator.emit_goto(numbered_label("skip_", skip_counter));
        }
        prev_wants_return_label = wants_return_label;
        prev_is_likely = is_likely;
    }

    generator.emit_function_end();
    return true;
}

} // namespace

std::string_view ctx_gpr_prefix(int reg) {
    // Register 0 gets an empty prefix; any other register gets ctx->r.
    return reg != 0 ? std::string_view("ctx->r") : std::string_view();
}

// Relocations against the sections a body links against carry no symbol
// index of their own (it is 0 for all of them): the target names the symbol.
const std::string* reference_call_symbol_name(const Context& context, uint16_t section_index, uint64_t symbol_index,
                                              uint32_t target_offset) {
    const std::string* name = nullptr;
    // Import and event sections are looked up by symbol index, with bounds checks against their
    // tables.
    if (section_index == import_section_index) {
        if (symbol_index < context.import_symbols.size()) {
            name = &context.import_symbols[symbol_index].base.name;
        }
    } else if (section_index == event_section_index) {
        if (symbol_index < context.event_symbols.size()) {
            name = &context.event_symbols[symbol_index].name;
        }
    } else {
        // Other sections first search linearly for the symbol at this section and offset, and fall
        // back to the symbol index if none matches. An empty name also gives null.
        for (const ReferenceSymbol& symbol : context.reference_symbols) {
            if (symbol.section_index == section_index && symbol.section_offset == target_offset) {
                name = &symbol.name;
                break;
            }
        }
        if (name == nullptr && symbol_index < context.reference_symbols.size()) {
            name = &context.reference_symbols[symbol_index].name;
        }
    }
    return name != nullptr && !name->empty() ? name : nullptr;
}

JalTarget resolve_jal(const Context& context, uint64_t section_index, uint32_t target, uint64_t& out_function_index) {
    // When every jal is to be looked up, no resolution is attempted and out_function_index is left
    // unchanged.
    if (context.lookup_all_jals) {
        return JalTarget::ByLookup;
    }
    bool in_section = false;
    if (section_index < context.sections.size()) {
        const Section& section = context.sections[section_index];
        // Subtracting first keeps the bound test free of overflow. For example, with ram_addr
        // 0x80000000 and size 0x1000, 0x80000FFC is accepted and 0x80001000 is rejected.
        in_section = target >= section.ram_addr && target - section.ram_addr < section.size;
    }
    auto found = context.functions_by_vram.find(target);
    if (found == context.functions_by_vram.end()) {
        // When no function starts at the target, a target inside the caller's section is a static
        // function, and anything else is not found.
        return in_section ? JalTarget::LocalStatic : JalTarget::NotFound;
    }
    // Reused per thread to avoid an allocation on each call, and cleared before use.
    thread_local std::vector<size_t> matched_funcs;
    matched_funcs.clear();
    for (size_t index : found->second) {
        if (index >= context.functions.size()) {
            continue;
        }
        const Function& candidate = context.functions[index];
        // A candidate without words is skipped unless vram + 0x71000000, wrapped to 32 bits, is at
        // most 0xFFFFFF. That holds for vram from 0x8F000000 to 0x8FFFFFFF.
        if (candidate.words.empty() && static_cast<uint32_t>(candidate.vram + 0x71000000u) > 0xFFFFFFu) {
            continue;
        }
        // A candidate in the caller's own section wins immediately.
        if (candidate.section_index == section_index) {
            out_function_index = index;
            return JalTarget::Unique;
        }
        // Candidates in other relocatable sections are skipped, so only fixed-address candidates
        // are counted.
        if (candidate.section_index < context.sections.size() &&
            context.sections[candidate.section_index].relocatable) {
            continue;
        }
        matched_funcs.push_back(index);
    }
    // A target inside the caller's section is treated as static even when other sections have
    // matching functions.
    if (in_section) {
        return JalTarget::LocalStatic;
    }
    if (matched_funcs.empty()) {
        return JalTarget::NotFound;
    }
    // A single match is called directly, and several matches go through lookup. out_function_index
    // is written only when the result is Unique.
    if (matched_funcs.size() == 1) {
        out_function_index = matched_funcs[0];
        return JalTarget::Unique;
    }
    return JalTarget::ByLookup;
}

bool recompile_function(const Context& context, uint64_t function_index, std::ostream& text_out,
                        std::span<std::vector<uint32_t>> static_function_lists, bool mark_reference_relocs) {
    // Uses direct calls through the concrete C generator, which writes to text_out.
    CGenerator generator(text_out);
    return recompile_function_impl(generator, context, function_index, text_out, static_function_lists,
                                   mark_reference_relocs);
}

bool recompile_function_custom(Generator& generator, const Context& context, uint64_t function_index,
                               std::ostream& text_out, std::span<std::vector<uint32_t>> static_function_lists,
                               bool mark_reference_relocs) {
    // Uses virtual calls through the caller's generator; text_out still receives the hook and
    // indentation text.
    return recompile_function_impl(generator, context, function_index, text_out, static_function_lists,
                                   mark_reference_relocs);
}

} // namespace D64Ovodir
