// The per-batch bookkeeping of the live generator.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "D64Ovodir/live_generator.hpp"
#include "emitter.hpp"

namespace D64Ovodir::live {

// Jump-table targets of one switch, resolved to labels when its function ends. finish writes each
// label's placed address into the same index of addresses, the array whose address the emitted
// indirect jump already holds.
struct ResolvedJumpTable {
    std::vector<asmjit::Label> labels;
    std::unique_ptr<const void*[]> addresses;
};

// One out-of-range exit of a switch. emit_switch_error_stubs binds stub after every function and
// passes function_name, jump_vram and table_vram to switch_error.
struct SwitchErrorExit {
    uint32_t jump_vram;
    uint32_t table_vram;
    std::string function_name;
    asmjit::Label stub;
};

// slot points at an element of call_slots, where the emitted call reads its target.
struct PatchableCall {
    ReferenceJumpDetails details;
    HostFunction** slot;
};

struct LiveGeneratorContext {
    Emitter emitter;
    std::string function_name;
    std::unordered_map<std::string, asmjit::Label> labels;
    // Labels of gotos emitted before their label. emit_label adopts and removes an entry; any
    // entry left at function end fails the batch.
    std::unordered_map<std::string, asmjit::Label> pending_gotos;
    std::vector<asmjit::Label> function_entries;
    // Parallel to function_entries: an entry label can be bound once, and finish checks that each
    // internal call target was started.
    std::vector<bool> function_started;
    std::vector<uint64_t> internal_call_targets;
    std::vector<std::vector<std::string>> pending_jump_tables;
    std::vector<std::unique_ptr<const void*[]>> jump_table_arrays;
    std::vector<ResolvedJumpTable> resolved_jump_tables;
    // A deque, because push_back keeps existing elements in place: the emitted code holds each
    // element's address.
    std::unique_ptr<std::deque<HostFunction*>> call_slots = std::make_unique<std::deque<HostFunction*>>();
    std::vector<PatchableCall> reference_calls;
    // Keyed by import symbol index; several calls to one import share a key.
    std::unordered_multimap<uint64_t, HostFunction**> import_calls;
    std::vector<SwitchErrorExit> switch_errors;
    // Skip label of the one conditional block currently open.
    std::optional<asmjit::Label> open_branch;
    // Sticky: once set, finish returns an output that is not good.
    bool errored = false;
};

// The target every patchable call slot holds until the loader binds it.
void unlinked_call(uint8_t* rdram, recomp_context* ctx);

} // namespace D64Ovodir::live
