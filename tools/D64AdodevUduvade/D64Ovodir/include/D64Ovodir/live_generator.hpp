// The live back end of the translator: the functions of a mod become x86-64
// machine code at load time. A batch of functions is translated one after
// another into one code block; `finish` links the calls between them and
// hands out the code, whose calls to functions known only later (base-game
// functions, other mods' exports) go through a table of slots that the
// loader fills afterwards, one store per slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "D64Ovodir/generator.hpp"

struct recomp_context;

namespace D64Ovodir {

using HostFunction = void(uint8_t* rdram, recomp_context* ctx);

// What generated code calls and reads; filled by the mod loader.
struct LiveGeneratorInputs {
    uint32_t base_event_index = 0;
    void (*cop0_status_write)(recomp_context* ctx, uint32_t value) = nullptr;
    uint64_t (*cop0_status_read)(recomp_context* ctx) = nullptr;
    void (*switch_error)(const char* function, uint32_t vram, uint32_t table_vram) = nullptr;
    void (*do_break)(uint32_t vram) = nullptr;
    HostFunction* (*get_function)(int32_t vram) = nullptr;
    void (*syscall_handler)(uint8_t* rdram, recomp_context* ctx, int32_t vram) = nullptr;
    void (*pause_self)(uint8_t* rdram) = nullptr;
    void (*trigger_event)(uint8_t* rdram, recomp_context* ctx, uint32_t event_index) = nullptr;
    const int32_t* reference_section_addresses = nullptr;
    const int32_t* local_section_addresses = nullptr;
    void (*run_hook)(uint8_t* rdram, recomp_context* ctx, uint64_t slot) = nullptr;
    std::unordered_map<uint64_t, uint64_t> entry_hooks;
    std::unordered_map<uint64_t, uint64_t> return_hooks;
    std::vector<uint64_t> local_section_index_map;
};

struct ReferenceJumpDetails {
    uint16_t section = 0;
    uint32_t section_offset = 0;
};

namespace live {
class ExecutableBlock;
struct LiveGeneratorContext;
}

// What one batch yields. Owns the code and everything the code refers to;
// must outlive every thread that may run the code.
struct LiveGeneratorOutput {
    bool good = false;
    // Why a batch failed, when that is known (the system refused the memory
    // for its code, for one).
    std::string failure;
    std::vector<std::unique_ptr<char[]>> string_literals;
    std::vector<std::unique_ptr<const void*[]>> jump_tables;
    std::shared_ptr<live::ExecutableBlock> code_block;
    const void* code = nullptr;
    size_t code_size = 0;
    std::vector<HostFunction*> functions;
    // Each patchable call reads its target from one of these slots.
    std::unique_ptr<std::deque<HostFunction*>> call_slots;
    std::vector<std::pair<ReferenceJumpDetails, HostFunction**>> reference_symbol_jumps;
    std::unordered_multimap<uint64_t, HostFunction**> import_symbol_jumps;

    size_t num_reference_symbol_jumps() const { return reference_symbol_jumps.size(); }
    ReferenceJumpDetails get_reference_symbol_jump_details(size_t i) const { return reference_symbol_jumps[i].first; }
    // Makes reference call i call `function`; may be repeated.
    void set_reference_symbol_jump(size_t i, HostFunction* function);
    // Makes every call to that import call `function`; an import without
    // calls is ignored.
    void populate_import_symbol_jumps(uint64_t import_index, HostFunction* function);
};

class LiveGenerator final : public Generator {
public:
    LiveGenerator(size_t num_funcs, const LiveGeneratorInputs& inputs);
    ~LiveGenerator();
    LiveGenerator(const LiveGenerator&) = delete;
    LiveGenerator& operator=(const LiveGenerator&) = delete;

    LiveGeneratorOutput finish();

    // Picks the guest registers the next function, `function`, holds in host
    // registers (recompile_function_live calls it). Without it every guest
    // register lives in the context.
    void plan_registers(const Function& function);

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
    bool writes_text() const override { return false; }

private:
    LiveGeneratorInputs inputs;
    std::unique_ptr<live::LiveGeneratorContext> context;
};

// Translates function `function_index` of `context` with `generator`.
bool recompile_function_live(LiveGenerator& generator, const Context& context, size_t function_index,
                             std::ostream& text_out, std::span<std::vector<uint32_t>> static_function_lists,
                             bool mark_reference_relocs);

// A trampoline of the game-function signature that tail-calls
// `function`(rdram, ctx, value).
class ShimFunction {
public:
    ShimFunction(void (*function)(uint8_t* rdram, recomp_context* ctx, uint64_t value), uint64_t value);
    ~ShimFunction();
    ShimFunction(const ShimFunction&) = delete;
    ShimFunction& operator=(const ShimFunction&) = delete;

    HostFunction* get_func() const { return func; }

private:
    std::shared_ptr<live::ExecutableBlock> code;
    HostFunction* func = nullptr;
};

// Prepares the live translator; call once before any live translation.
void live_recompiler_init();

} // namespace D64Ovodir
