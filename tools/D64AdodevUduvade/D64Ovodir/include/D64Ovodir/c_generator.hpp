// The C-text back end of the translator: every MIPS function becomes one C
// function of the game-function signature, written with the macros and
// helpers of recomp.h.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "D64Ovodir/generator.hpp"

namespace D64Ovodir {

class CGenerator final : public Generator {
public:
    explicit CGenerator(std::ostream& output_stream) : output_stream(output_stream) {}

    void process_binary_op(const BinaryOp& op, const InstructionContext& instr) const override;
    void process_unary_op(const UnaryOp& op, const InstructionContext& instr) const override;
    void process_store_op(const StoreOp& op, const InstructionContext& instr) const override;
    void emit_function_start(const std::string& name, uint64_t function_index) const override;
    void emit_function_end() const override;
    void emit_function_call_lookup(uint32_t vram) const override;
    void emit_function_call_by_register(int gpr) const override;
    void emit_indirect_target_save(int gpr) const override;
    void emit_function_call_by_saved_target() const override;
    void emit_switch_target_save(int gpr) const override;
    void emit_function_call_reference_symbol(const Context& context, uint16_t section_index, uint64_t symbol_index,
                                             uint32_t target_offset) const override;
    void emit_function_call(const Context& context, uint64_t function_index) const override;
    void emit_named_function_call(const std::string& name) const override;
    void emit_goto(const std::string& label) const override;
    void emit_label(const std::string& label) const override;
    void emit_jtbl_addend_declaration(const JumpTable& table, int gpr) const override;
    void emit_branch_condition(const ConditionalBranchOp& op, const InstructionContext& instr) const override;
    void emit_branch_close() const override;
    void emit_switch(const Context& context, const JumpTable& table, int gpr) const override;
    void emit_case(int index, const std::string& label) const override;
    void emit_switch_error(uint32_t jr_address, uint32_t table_address) const override;
    void emit_switch_close() const override;
    void emit_return(const Context& context, uint64_t function_index) const override;
    void emit_check_fr(int fpr) const override;
    void emit_check_nan(int fpr, bool is_double) const override;
    void emit_cop0_status_read(int gpr) const override;
    void emit_cop0_status_write(int gpr) const override;
    void emit_cop1_cs_read(int gpr) const override;
    void emit_cop1_cs_write(int gpr) const override;
    void emit_muldiv(InstrId id, int rs, int rt) const override;
    void emit_syscall(uint32_t vram) const override;
    void emit_do_break(uint32_t vram) const override;
    void emit_pause_self() const override;
    void emit_trigger_event(uint32_t event_index) const override;
    void emit_comment(const std::string& text) const override;

private:
    // Writes "name = value;", declaring the variable first unless a
    // declaration of it is in scope, so that every variable the text
    // introduces is declared once per block.
    void assign_local(const std::string& name, const std::string& value) const;

    std::ostream& output_stream;
    // Names declared in the function's scope and in each open block.
    mutable std::vector<std::set<std::string>> declared_locals;
};

} // namespace D64Ovodir
