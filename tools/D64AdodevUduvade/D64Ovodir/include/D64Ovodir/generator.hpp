// Translation of one function of a Context into code, through an abstract
// code generator. The driver decodes the function, runs the jump-table
// analysis, places labels and hands every instruction to the instruction
// translator, which calls the generator's operations; the generator decides
// what those calls produce (machine code, C text).
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "D64Ovodir/analysis.hpp"
#include "D64Ovodir/context.hpp"
#include "D64Ovodir/decoder.hpp"
#include "D64Ovodir/operations.hpp"

namespace D64Ovodir {

// What the translator knows about one instruction when it hands a table row
// to the generator.
struct InstructionContext {
    int32_t rd = 0;
    int32_t rs = 0;
    int32_t rt = 0;
    int32_t sa = 0;
    int32_t fd = 0;
    int32_t fs = 0;
    int32_t ft = 0;
    int32_t cop1_cs = 0;
    uint16_t imm16 = 0;
    bool reloc_is_reference = false;
    uint8_t reloc_type = 0;          // 0 none, 4 jump target, 5 HI16, 6 LO16
    uint32_t reloc_section_index = 0;
    uint32_t reloc_target_offset = 0;
};

// The operations a code generator offers the translator. Register numbers
// are MIPS register numbers 0 to 31.
class Generator {
public:
    virtual void process_binary_op(const BinaryOp& op, const InstructionContext& instr) const = 0;
    virtual void process_unary_op(const UnaryOp& op, const InstructionContext& instr) const = 0;
    virtual void process_store_op(const StoreOp& op, const InstructionContext& instr) const = 0;
    virtual void emit_function_start(const std::string& name, uint64_t function_index) const = 0;
    virtual void emit_function_end() const = 0;
    virtual void emit_function_call_lookup(uint32_t vram) const = 0;
    virtual void emit_function_call_by_register(int gpr) const = 0;
    // An indirect call or jump (jalr, a jr that is no return and no switch)
    // takes its target before its delay slot runs, and the delay slot may
    // overwrite the register: the translator keeps the register's value with
    // emit_indirect_target_save before the delay slot and calls through
    // emit_function_call_by_saved_target after it.
    virtual void emit_indirect_target_save(int gpr) const = 0;
    virtual void emit_function_call_by_saved_target() const = 0;
    // A switch's jr reads its register before the delay slot too: the
    // translator calls this before the delay slot, and emit_switch after it
    // dispatches on what was read here.
    virtual void emit_switch_target_save(int gpr) const = 0;
    virtual void emit_function_call_reference_symbol(const Context& context, uint16_t section_index,
                                                     uint64_t symbol_index, uint32_t target_offset) const = 0;
    virtual void emit_function_call(const Context& context, uint64_t function_index) const = 0;
    virtual void emit_named_function_call(const std::string& name) const = 0;
    virtual void emit_goto(const std::string& label) const = 0;
    virtual void emit_label(const std::string& label) const = 0;
    virtual void emit_jtbl_addend_declaration(const JumpTable& table, int gpr) const = 0;
    virtual void emit_branch_condition(const ConditionalBranchOp& op, const InstructionContext& instr) const = 0;
    virtual void emit_branch_close() const = 0;
    virtual void emit_switch(const Context& context, const JumpTable& table, int gpr) const = 0;
    virtual void emit_case(int index, const std::string& label) const = 0;
    virtual void emit_switch_error(uint32_t jr_address, uint32_t table_address) const = 0;
    virtual void emit_switch_close() const = 0;
    virtual void emit_return(const Context& context, uint64_t function_index) const = 0;
    virtual void emit_check_fr(int fpr) const = 0;
    virtual void emit_check_nan(int fpr, bool is_double) const = 0;
    virtual void emit_cop0_status_read(int gpr) const = 0;
    virtual void emit_cop0_status_write(int gpr) const = 0;
    virtual void emit_cop1_cs_read(int gpr) const = 0;
    virtual void emit_cop1_cs_write(int gpr) const = 0;
    virtual void emit_muldiv(InstrId id, int rs, int rt) const = 0;
    virtual void emit_syscall(uint32_t vram) const = 0;
    virtual void emit_do_break(uint32_t vram) const = 0;
    virtual void emit_pause_self() const = 0;
    virtual void emit_trigger_event(uint32_t event_index) const = 0;
    virtual void emit_comment(const std::string& text) const = 0;
    // Whether the generator writes C text: the translator lays the text out
    // (a comment with each instruction's disassembly, indentation) only for
    // one that does.
    virtual bool writes_text() const { return true; }

protected:
    Generator() = default;
    Generator(const Generator&) = default;
    Generator& operator=(const Generator&) = default;
    ~Generator() = default;
};

// "ctx->r" for registers other than 0, nothing for register 0 (which then
// reads as the bare number 0).
std::string_view ctx_gpr_prefix(int reg);

// Translates function `function_index` of `context` into C text written to
// `text_out`. `static_function_lists` holds one list per section of the
// Context; the game address of every static function the translation calls
// is appended to the list of the caller's section. Returns false, after
// printing why, when an instruction could not be translated.
bool recompile_function(const Context& context, uint64_t function_index, std::ostream& text_out,
                        std::span<std::vector<uint32_t>> static_function_lists, bool mark_reference_relocs);

// The same with any generator.
bool recompile_function_custom(Generator& generator, const Context& context, uint64_t function_index,
                               std::ostream& text_out, std::span<std::vector<uint32_t>> static_function_lists,
                               bool mark_reference_relocs);

// The name a call relocated to a reference symbol binds to: the symbol at
// the relocation's target (section and offset), else the one at its symbol
// index. Null when the Context has no such symbol; such a call cannot be
// translated.
const std::string* reference_call_symbol_name(const Context& context, uint16_t section_index, uint64_t symbol_index,
                                              uint32_t target_offset);

// How a call to a game address is bound.
enum class JalTarget {
    NotFound = 0,
    Unique = 1,
    LocalStatic = 2,
    ByLookup = 3,
};

// Looks a call target up among the functions of `context`, preferring those
// of section `section_index`. `out_function_index` is written only for
// JalTarget::Unique.
JalTarget resolve_jal(const Context& context, uint64_t section_index, uint32_t target, uint64_t& out_function_index);

} // namespace D64Ovodir
