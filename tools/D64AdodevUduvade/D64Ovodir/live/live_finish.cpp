// Finishing a batch (linking its calls, placing its code), patching the
// output's call slots, shims, and the translation entry point.
#include <cstring>

#include <fmt/format.h>

#include "D64Ovodir/live_generator.hpp"
#include "live_context.hpp"

namespace D64Ovodir {

namespace x86 = asmjit::x86;

namespace {

constexpr int kRegRa = 31;

// Switch exits: each stub reports its switch and leaves through a common
// exit that tears the frame down like any return.
void emit_switch_error_stubs(live::LiveGeneratorContext& c, const LiveGeneratorInputs& inputs,
                             LiveGeneratorOutput& output) {
    live::Emitter& e = c.emitter;
    x86::Assembler& a = e.as();
    const asmjit::Label exit = a.newLabel();
    e.begin_frame_body();
    for (live::SwitchErrorExit& record : c.switch_errors) {
        e.bind(record.stub);
        // The name is copied into a buffer that the output owns through string_literals, so the
        // pointer built into the stub stays valid while the output lives.
        auto name = std::make_unique<char[]>(record.function_name.size() + 1);
        std::memcpy(name.get(), record.function_name.c_str(), record.function_name.size() + 1);
        a.mov(e.abi().integer_args[0], reinterpret_cast<uint64_t>(name.get()));
        a.mov(e.abi().integer_args[1].r32(), record.jump_vram);
        a.mov(e.abi().integer_args[2].r32(), record.table_vram);
        output.string_literals.push_back(std::move(name));
        e.begin_call();
        e.call_host(reinterpret_cast<const void*>(inputs.switch_error));
        e.end_call();
        a.jmp(exit);
    }
    // Every stub jumps to this one exit, which tears down the frame like a return.
    e.bind(exit);
    e.leave_function();
    e.end_frame_body();
    c.switch_errors.clear();
}

} // namespace

LiveGeneratorOutput LiveGenerator::finish() {
    LiveGeneratorOutput output;
    live::LiveGeneratorContext& c = *context;
    // A batch that already failed returns a default output, which is not good.
    if (c.errored) {
        return output;
    }
    // A function that was called but never started has an entry label that was never bound, so
    // placing the code would leave the call without a target.
    for (uint64_t target : c.internal_call_targets) {
        if (!c.function_started[target]) {
            output.failure = fmt::format("the batch calls function {}, which was never translated", target);
            fmt::print(stderr, "Live batch calls function {}, which was never translated\n", target);
            return output;
        }
    }
    if (!c.switch_errors.empty()) {
        if (inputs.switch_error == nullptr) {
            return output;
        }
        emit_switch_error_stubs(c, inputs, output);
    }
    // place reports its failure text into output.failure.
    std::shared_ptr<live::ExecutableBlock> block = c.emitter.place(output.failure);
    if (!block) {
        return output;
    }
    const auto base = reinterpret_cast<uintptr_t>(block->code());
    const asmjit::CodeHolder& holder = c.emitter.holder();
    // A label's runtime address is the block's base plus the label's offset in the code holder.
    auto address = [&](const asmjit::Label& label) {
        return reinterpret_cast<const void*>(base + holder.labelOffsetFromBase(label));
    };
    output.functions.resize(c.function_entries.size(), nullptr);
    for (size_t i = 0; i < c.function_entries.size(); i++) {
        // Functions that were never started stay null in output.functions.
        if (c.function_started[i]) {
            output.functions[i] = reinterpret_cast<HostFunction*>(const_cast<void*>(address(c.function_entries[i])));
        }
    }
    for (live::ResolvedJumpTable& table : c.resolved_jump_tables) {
        for (size_t i = 0; i < table.labels.size(); i++) {
            // These arrays are the ones whose addresses the switch jumps already hold.
            table.addresses[i] = address(table.labels[i]);
        }
        output.jump_tables.push_back(std::move(table.addresses));
    }
    c.resolved_jump_tables.clear();
    for (const live::PatchableCall& call : c.reference_calls) {
        output.reference_symbol_jumps.emplace_back(call.details, call.slot);
    }
    output.import_symbol_jumps = std::move(c.import_calls);
    c.import_calls.clear();
    // The slots move with the output, so the slot pointers in the reference and import lists stay
    // valid while it lives.
    output.call_slots = std::move(c.call_slots);
    output.code = block->code();
    output.code_size = block->size();
    output.code_block = std::move(block);
    output.good = true;
    return output;
}

// i is the position of the call in reference_symbol_jumps, the order in which the calls were
// emitted.
void LiveGeneratorOutput::set_reference_symbol_jump(size_t i, HostFunction* function) {
    *reference_symbol_jumps[i].second = function;
}

void LiveGeneratorOutput::populate_import_symbol_jumps(uint64_t import_index, HostFunction* function) {
    // Every call slot of this import is set, since one import can be called from many places.
    auto [first, last] = import_symbol_jumps.equal_range(import_index);
    for (auto it = first; it != last; ++it) {
        *it->second = function;
    }
}

// value goes in the third argument register; rdram and the context pass through.
ShimFunction::ShimFunction(void (*function)(uint8_t* rdram, recomp_context* ctx, uint64_t value), uint64_t value) {
    live::Emitter e;
    x86::Assembler& a = e.as();
    // The first two arguments pass through untouched; the call is a tail
    // call, so the host function returns straight to the shim's caller.
    a.mov(e.abi().integer_args[2], value);
    a.mov(x86::rax, reinterpret_cast<uint64_t>(function));
    a.jmp(x86::rax);
    std::string failure;
    code = e.place(failure);
    if (code) {
        func = reinterpret_cast<HostFunction*>(code->code());
    }
}

ShimFunction::~ShimFunction() = default;

void live_recompiler_init() {
    // The project's decoder reports plain instructions only (never the
    // beqz, bnez, move, not or bal forms): nothing to configure.
}

// Registers are planned before the shared translator runs; an index out of range skips planning
// and is left to recompile_function_custom.
bool recompile_function_live(LiveGenerator& generator, const Context& context, size_t function_index,
                             std::ostream& text_out, std::span<std::vector<uint32_t>> static_function_lists,
                             bool mark_reference_relocs) {
    if (function_index < context.functions.size()) {
        generator.plan_registers(context.functions[function_index]);
    }
    return recompile_function_custom(generator, context, function_index, text_out, static_function_lists,
                                     mark_reference_relocs);
}

} // namespace D64Ovodir
