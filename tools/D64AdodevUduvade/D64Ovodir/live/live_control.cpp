// Control flow, calls and runtime services of the live generator: function
// frames, labels and gotos, conditional blocks, jump-table switches, direct,
// looked-up and slot calls, returns with hooks.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "D64Ovodir/live_generator.hpp"
#include "live_context.hpp"
#include "host_helpers.hpp"
#include "operand_access.hpp"
#include "register_plan.hpp"

namespace D64Ovodir {

namespace x86 = asmjit::x86;
using live::Emitter;

namespace live {

// std::_Exit skips stdio cleanup, so stderr is flushed by hand before leaving.
void unlinked_call(uint8_t*, recomp_context*) {
    std::fputs("Generated code called a function that was never linked\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace live

namespace {

// Turns a function pointer into the untyped address that call_host and require_service take.
const void* address_of(auto* function) {
    return reinterpret_cast<const void*>(function);
}

// A runtime service the batch calls must exist: a missing one fails the
// batch with a message instead of a call to address 0.
bool require_service(live::LiveGeneratorContext& c, const void* function, const char* name) {
    if (function == nullptr) {
        fmt::print(stderr, "Live code in {} calls the runtime's {}, which was not provided\n", c.function_name, name);
        c.errored = true;
        return false;
    }
    return true;
}

// Nothing is emitted for a function without an entry in hooks; only then is run_hook required. The
// hook's value goes in the third argument after the standard two.
void emit_hook_call(live::LiveGeneratorContext& c, const LiveGeneratorInputs& inputs,
                    const std::unordered_map<uint64_t, uint64_t>& hooks, uint64_t function_index) {
    auto hook = hooks.find(function_index);
    if (hook == hooks.end() || !require_service(c, address_of(inputs.run_hook), "run_hook")) {
        return;
    }
    Emitter& e = c.emitter;
    e.begin_call();
    e.set_standard_args();
    e.as().mov(e.abi().integer_args[2], hook->second);
    e.call_host(address_of(inputs.run_hook));
    e.end_call();
}

// A call through a new slot that initially fails cleanly.
HostFunction** emit_slot_call(live::LiveGeneratorContext& c) {
    Emitter& e = c.emitter;
    // The slot starts at unlinked_call, so a call made before linking stops the process with a
    // message rather than jumping to an unset address.
    c.call_slots->push_back(&live::unlinked_call);
    HostFunction** slot = &c.call_slots->back();
    e.begin_call();
    e.set_standard_args();
    // The slot's address is an immediate and the call reads through it, so writing the slot later
    // redirects the call without touching the code.
    e.as().mov(x86::rax, reinterpret_cast<uint64_t>(slot));
    e.call(x86::qword_ptr(x86::rax));
    e.end_call();
    return slot;
}

// Calls get_function(vram in the first argument) and then the result; the
// call sequence was begun before the argument was placed.
void emit_lookup_and_call(live::LiveGeneratorContext& c, const LiveGeneratorInputs& inputs) {
    Emitter& e = c.emitter;
    e.call_host(address_of(inputs.get_function));
    // The looked-up function is kept in r10 while set_standard_args fills the argument registers,
    // then called.
    e.as().mov(x86::r10, x86::rax);
    e.set_standard_args();
    e.call(x86::r10);
    e.end_call();
}

} // namespace

// One entry label per function is made up front, so a call to a function that is emitted later can
// already target it.
LiveGenerator::LiveGenerator(size_t num_funcs, const LiveGeneratorInputs& inputs)
    : inputs(inputs), context(std::make_unique<live::LiveGeneratorContext>()) {
    context->function_entries.reserve(num_funcs);
    for (size_t i = 0; i < num_funcs; i++) {
        context->function_entries.push_back(context->emitter.as().newLabel());
    }
    context->function_started.assign(num_funcs, false);
}

LiveGenerator::~LiveGenerator() = default;

// The pins hold for the next function only; emit_function_end drops them with clear_pinned.
void LiveGenerator::plan_registers(const Function& function) {
    const live::RegisterPlan plan = live::plan_registers(function.words);
    context->emitter.pin_gprs(plan.guest, plan.homes);
    context->emitter.pin_fprs(plan.fpr_slots);
}

void LiveGenerator::emit_function_start(const std::string& name, uint64_t function_index) const {
    live::LiveGeneratorContext& c = *context;
    c.function_name = name;
    // An index out of range, or one started twice, fails the batch: each entry label can be bound
    // only once.
    if (function_index >= c.function_entries.size() || c.function_started[function_index]) {
        c.errored = true;
        return;
    }
    c.function_started[function_index] = true;
    c.emitter.as().align(asmjit::AlignMode::kCode, 16);
    c.emitter.bind(c.function_entries[function_index]);
    c.emitter.enter_function();
    // The entry hook runs after the frame is set up, so it sees the context as the function
    // starts.
    emit_hook_call(c, inputs, inputs.entry_hooks, function_index);
}

// A function whose code runs on to its end without a return (a stubbed
// function, one whose last instruction calls a function that does not come
// back) returns there, as the C text does at its closing brace.
void LiveGenerator::emit_function_end() const {
    live::LiveGeneratorContext& c = *context;
    // A return is added only when control can run off the end; after a goto or switch jump the
    // code is unreachable and gets none.
    if (c.emitter.reachable()) {
        c.emitter.write_back_pinned();
        c.emitter.leave_function();
    }
    c.emitter.end_function();
    for (const auto& [label, jump] : c.pending_gotos) {
        fmt::print(stderr, "Live code in {} jumps to label {}, which the function does not define\n",
                   c.function_name, label);
        c.errored = true;
    }
    if (c.open_branch) {
        c.errored = true;
    }
    bool missing = false;
    // Target names are looked up only among this function's labels, which are cleared below. A
    // missing name is reported and skipped, and fails the batch.
    for (size_t t = 0; t < c.pending_jump_tables.size(); t++) {
        live::ResolvedJumpTable resolved;
        for (const std::string& name : c.pending_jump_tables[t]) {
            auto found = c.labels.find(name);
            if (found == c.labels.end()) {
                fmt::print(stderr, "Live code in {}: jump-table target {} has no label\n", c.function_name, name);
                missing = true;
                continue;
            }
            resolved.labels.push_back(found->second);
        }
        // Entry t of jump_table_arrays belongs to entry t of pending_jump_tables: emit_switch
        // pushes both together.
        resolved.addresses = std::move(c.jump_table_arrays[t]);
        c.resolved_jump_tables.push_back(std::move(resolved));
    }
    c.errored |= missing;
    // Per-function state is reset here. internal_call_targets, switch_errors, reference_calls and
    // import_calls stay for the whole batch and are read by finish.
    c.pending_jump_tables.clear();
    c.jump_table_arrays.clear();
    c.labels.clear();
    c.pending_gotos.clear();
    c.open_branch.reset();
    c.emitter.clear_pinned();
}

void LiveGenerator::emit_label(const std::string& label) const {
    live::LiveGeneratorContext& c = *context;
    // try_emplace inserts only a new name, so a repeated label emits nothing and gotos keep going
    // to the first one.
    auto [entry, added] = c.labels.try_emplace(label);
    if (!added) {
        return; // the first label of a name wins
    }
    if (auto pending = c.pending_gotos.find(label); pending != c.pending_gotos.end()) {
        // Gotos emitted earlier already jump to the pending label, so that same label is bound
        // here.
        entry->second = pending->second;
        c.pending_gotos.erase(pending);
    } else {
        entry->second = c.emitter.as().newLabel();
    }
    c.emitter.bind(entry->second);
}

void LiveGenerator::emit_goto(const std::string& label) const {
    live::LiveGeneratorContext& c = *context;
    x86::Assembler& a = c.emitter.as();
    // Code after an unconditional jump is not reached by falling through.
    c.emitter.mark_unreachable();
    if (auto found = c.labels.find(label); found != c.labels.end()) {
        a.jmp(found->second);
        return;
    }
    auto pending = c.pending_gotos.find(label);
    // Every goto to the same not-yet-seen label shares one label, bound later by emit_label.
    if (pending == c.pending_gotos.end()) {
        pending = c.pending_gotos.emplace(label, a.newLabel()).first;
    }
    a.jmp(pending->second);
}

void LiveGenerator::emit_branch_close() const {
    live::LiveGeneratorContext& c = *context;
    // A close with no open block fails the batch.
    if (!c.open_branch) {
        c.errored = true;
        return;
    }
    // Binding the skip label here makes the not-taken branch continue after the block.
    c.emitter.bind(*c.open_branch);
    c.open_branch.reset();
}

// Comments are for readers of the C text; machine code has none.
void LiveGenerator::emit_comment(const std::string&) const {}

// emit_switch reads the target from the same jump_target_slot, so the save must come before the
// switch's delay slot runs.
void LiveGenerator::emit_switch_target_save(int gpr) const {
    emit_indirect_target_save(gpr);
}

void LiveGenerator::emit_switch(const Context& ctx, const JumpTable& table, int) const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.switch_error), "switch_error")) {
        return;
    }
    Emitter& e = c.emitter;
    x86::Assembler& a = e.as();
    const size_t count = table.entries.size();
    std::vector<std::string> names;
    names.reserve(count);
    // The names follow the L_XXXXXXXX form, eight uppercase hex digits of the target, that
    // emit_label is given for those targets.
    for (uint32_t target : table.entries) {
        names.push_back(fmt::format("L_{:08X}", target));
    }
    c.pending_jump_tables.push_back(std::move(names));
    // The host table is allocated now so its address can go into the code; finish fills in the
    // entries once the code is placed.
    auto addresses = std::make_unique<const void*[]>(count);
    const void* const* table_address = addresses.get();
    c.jump_table_arrays.push_back(std::move(addresses));

    // rax = saved target minus the table's guest address, giving the byte offset into the guest
    // table.
    a.mov(x86::rax, e.jump_target_slot()); // the register as emit_switch_target_save read it
    const bool relocatable = table.section_index < ctx.sections.size() && ctx.sections[table.section_index].relocatable;
    if (relocatable) {
        const auto& slot_map = inputs.local_section_index_map;
        if (inputs.local_section_addresses == nullptr ||
            (!slot_map.empty() && table.section_index >= slot_map.size())) {
            fmt::print(stderr, "Live code in {}: no address for the section of the jump table at 0x{:08X}\n",
                       c.function_name, table.vram);
            c.errored = true;
            return;
        }
        // With no slot map, the section index is the slot itself; otherwise the slot is the low 16
        // bits of the map entry.
        const uint64_t slot = slot_map.empty() ? table.section_index : (slot_map[table.section_index] & 0xFFFF);
        // The section's runtime base is read as 32 bits from local_section_addresses at run time.
        a.mov(x86::rcx, reinterpret_cast<uint64_t>(inputs.local_section_addresses + slot));
        a.mov(x86::ecx, x86::dword_ptr(x86::rcx));
        // Guest addresses add in 32 bits and are held sign-extended.
        const uint32_t offset = table.vram - ctx.sections[table.section_index].ram_addr;
        if (offset != 0) {
            a.add(x86::ecx, offset);
        }
        a.movsxd(x86::rcx, x86::ecx);
        a.sub(x86::rax, x86::rcx);
    } else {
        // The table address is sign-extended, the same form in which the target was saved.
        a.mov(x86::rcx, static_cast<int64_t>(static_cast<int32_t>(table.vram)));
        a.sub(x86::rax, x86::rcx);
    }
    // Out of range: the guest registers go back to the context before the
    // error stub (shared code after every function) runs.
    const asmjit::Label out_of_range = a.newLabel();
    const asmjit::Label in_range = a.newLabel();
    // Unsigned compare: a target below the table gives a negative offset that wraps to a huge
    // value, so it goes to the error path too. Example: 3 entries give a limit of 12, so offsets
    // 0, 4 and 8 pass.
    a.cmp(x86::rax, static_cast<int64_t>(4 * count));
    a.jb(in_range);
    // Pinned registers are written back only on the error path, since the stub is shared code
    // outside the function.
    e.write_back_pinned();
    a.jmp(out_of_range);
    e.bind(in_range);
    c.switch_errors.push_back({table.jump_vram, table.vram, c.function_name, out_of_range});
    a.mov(x86::rcx, reinterpret_cast<uint64_t>(table_address));
    // Shift 1 scales the 4-byte guest offset by 2 to step over 8-byte host pointers: offset 8
    // reads the pointer at byte 16, entry 2.
    a.jmp(x86::qword_ptr(x86::rcx, x86::rax, 1));
    e.mark_unreachable();
}

// These C-text steps emit nothing: emit_switch already produced the range check, the error exit
// and the jump.
void LiveGenerator::emit_jtbl_addend_declaration(const JumpTable&, int) const {}
void LiveGenerator::emit_case(int, const std::string&) const {}
void LiveGenerator::emit_switch_error(uint32_t, uint32_t) const {}
void LiveGenerator::emit_switch_close() const {}
void LiveGenerator::emit_check_fr(int) const {}
void LiveGenerator::emit_check_nan(int, bool) const {}

// A direct call to the target's entry label. The index is recorded so finish can fail the batch if
// that function is never translated.
void LiveGenerator::emit_function_call(const Context&, uint64_t function_index) const {
    live::LiveGeneratorContext& c = *context;
    if (function_index >= c.function_entries.size()) {
        c.errored = true;
        return;
    }
    c.emitter.begin_call();
    c.emitter.set_standard_args();
    c.emitter.call(c.function_entries[function_index]);
    c.emitter.end_call();
    c.internal_call_targets.push_back(function_index);
}

void LiveGenerator::emit_function_call_lookup(uint32_t vram) const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.get_function), "get_function")) {
        return;
    }
    c.emitter.begin_call();
    // The vram goes in as 32 bits; begin_call comes first, as emit_lookup_and_call expects.
    c.emitter.as().mov(c.emitter.abi().integer_args[0].r32(), vram);
    emit_lookup_and_call(c, inputs);
}

void LiveGenerator::emit_function_call_by_register(int gpr) const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.get_function), "get_function")) {
        return;
    }
    Emitter& e = c.emitter;
    // The register is read into rax before the call sequence begins, and its low 32 bits become
    // the vram to look up.
    if (!live::load_operand(e, Operand::Rs, InstructionContext{.rs = gpr}, x86::rax)) {
        c.errored = true;
        return;
    }
    e.begin_call();
    e.as().mov(e.abi().integer_args[0].r32(), x86::eax);
    emit_lookup_and_call(c, inputs);
}

// The target of an indirect call or jump is kept in a frame slot before the
// delay slot, which may overwrite its register, runs.
void LiveGenerator::emit_indirect_target_save(int gpr) const {
    live::LiveGeneratorContext& c = *context;
    Emitter& e = c.emitter;
    if (!live::load_operand(e, Operand::Rs, InstructionContext{.rs = gpr}, x86::rax)) {
        c.errored = true;
        return;
    }
    e.as().mov(e.jump_target_slot(), x86::rax);
}

void LiveGenerator::emit_function_call_by_saved_target() const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.get_function), "get_function")) {
        return;
    }
    Emitter& e = c.emitter;
    e.begin_call();
    // The target saved by emit_indirect_target_save is read back from the frame, so a delay slot
    // that changed the register does not matter.
    e.as().mov(x86::rax, e.jump_target_slot());
    e.as().mov(e.abi().integer_args[0].r32(), x86::eax);
    emit_lookup_and_call(c, inputs);
}

// An import call whose symbol the Context does not know fails the batch, as
// it fails the C text. A call into a game section needs no name: it is bound
// later by its section and offset (a mod's symbol file names none).
void LiveGenerator::emit_function_call_reference_symbol(const Context& ctx, uint16_t section_index,
                                                        uint64_t symbol_index, uint32_t target_offset) const {
    live::LiveGeneratorContext& c = *context;
    // Import and event calls are later bound by symbol name, so that name must exist now; other
    // sections are bound by section and offset.
    const bool bound_by_name = section_index == import_section_index || section_index == event_section_index;
    if (bound_by_name && reference_call_symbol_name(ctx, section_index, symbol_index, target_offset) == nullptr) {
        fmt::print(stderr, "Live code in {}: no symbol for the call to section {} at offset 0x{:X} (symbol index {})\n",
                   c.function_name, section_index, target_offset, symbol_index);
        c.errored = true;
        return;
    }
    HostFunction** slot = emit_slot_call(c);
    // An import slot is found later through its symbol index; any other slot by its position in
    // reference_calls.
    if (section_index == import_section_index) {
        c.import_calls.emplace(symbol_index, slot);
    } else {
        c.reference_calls.push_back({{section_index, target_offset}, slot});
    }
}

// Static functions (code of the section where no function of the batch
// starts) have no host function that live code could call.
void LiveGenerator::emit_named_function_call(const std::string& name) const {
    fmt::print(stderr, "Live code in {} calls {}, a static function, which live code cannot call\n",
               context->function_name, name);
    context->errored = true;
}

// Return hook, then write-back of pinned registers, then frame teardown, in that order, so the
// hook runs before the function's registers leave the host registers.
void LiveGenerator::emit_return(const Context&, uint64_t function_index) const {
    live::LiveGeneratorContext& c = *context;
    emit_hook_call(c, inputs, inputs.return_hooks, function_index);
    c.emitter.write_back_pinned();
    c.emitter.leave_function();
}

void LiveGenerator::emit_trigger_event(uint32_t event_index) const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.trigger_event), "trigger_event")) {
        return;
    }
    c.emitter.begin_call();
    c.emitter.set_standard_args();
    // The batch's base_event_index is added so the runtime receives a global event number.
    c.emitter.as().mov(c.emitter.abi().integer_args[2].r32(), inputs.base_event_index + event_index);
    c.emitter.call_host(address_of(inputs.trigger_event));
    c.emitter.end_call();
}

void LiveGenerator::emit_syscall(uint32_t vram) const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.syscall_handler), "syscall handler")) {
        return;
    }
    c.emitter.begin_call();
    c.emitter.set_standard_args();
    // The vram goes in the third argument, after rdram and the context.
    c.emitter.as().mov(c.emitter.abi().integer_args[2].r32(), vram);
    c.emitter.call_host(address_of(inputs.syscall_handler));
    c.emitter.end_call();
}

void LiveGenerator::emit_do_break(uint32_t vram) const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.do_break), "do_break")) {
        return;
    }
    c.emitter.begin_call();
    // do_break takes only the vram, so the standard arguments are not set.
    c.emitter.as().mov(c.emitter.abi().integer_args[0].r32(), vram);
    c.emitter.call_host(address_of(inputs.do_break));
    c.emitter.end_call();
}

void LiveGenerator::emit_pause_self() const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.pause_self), "pause_self")) {
        return;
    }
    c.emitter.begin_call();
    // pause_self takes only rdram.
    c.emitter.move_rdram_to(c.emitter.abi().integer_args[0]);
    c.emitter.call_host(address_of(inputs.pause_self));
    c.emitter.end_call();
}

void LiveGenerator::emit_cop0_status_write(int gpr) const {
    live::LiveGeneratorContext& c = *context;
    if (!require_service(c, address_of(inputs.cop0_status_write), "cop0_status_write")) {
        return;
    }
    Emitter& e = c.emitter;
    e.begin_call();
    live::load_operand(e, Operand::Rs, InstructionContext{.rs = gpr}, e.abi().integer_args[1]);
    // Writing the 32-bit register zeroes bits 32 to 63, so the runtime receives only the low word.
    e.as().mov(e.abi().integer_args[1].r32(), e.abi().integer_args[1].r32());
    e.as().mov(e.abi().integer_args[0], live::reg::context);
    e.call_host(address_of(inputs.cop0_status_write));
    e.end_call();
}

void LiveGenerator::emit_cop0_status_read(int gpr) const {
    live::LiveGeneratorContext& c = *context;
    // A read into register 0 is discarded, so no call is emitted.
    if (gpr == 0 || !require_service(c, address_of(inputs.cop0_status_read), "cop0_status_read")) {
        return;
    }
    Emitter& e = c.emitter;
    e.begin_call();
    e.as().mov(e.abi().integer_args[0], live::reg::context);
    e.call_host(address_of(inputs.cop0_status_read));
    e.end_call();
    live::store_operand(e, Operand::Rt, InstructionContext{.rt = gpr}, x86::rax);
}

void LiveGenerator::emit_cop1_cs_write(int gpr) const {
    Emitter& e = context->emitter;
    e.begin_call();
    live::load_operand(e, Operand::Rs, InstructionContext{.rs = gpr}, e.abi().integer_args[0]);
    e.as().mov(e.abi().integer_args[0].r32(), e.abi().integer_args[0].r32());
    // set_cop1_cs is a host helper of this tool, so no runtime service check is needed.
    e.call_host(address_of(&live::set_cop1_cs));
    e.end_call();
}

void LiveGenerator::emit_cop1_cs_read(int gpr) const {
    if (gpr == 0) {
        return;
    }
    Emitter& e = context->emitter;
    e.begin_call();
    e.call_host(address_of(&live::get_cop1_cs));
    e.end_call();
    // The 32-bit result is sign-extended, the form in which guest registers hold 32-bit values.
    e.as().movsxd(x86::rax, x86::eax);
    live::store_operand(e, Operand::Rt, InstructionContext{.rt = gpr}, x86::rax);
}

} // namespace D64Ovodir
