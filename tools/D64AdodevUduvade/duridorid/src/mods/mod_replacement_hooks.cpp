// The hooks that mods' replacements run, and the refusal of hooks that would
// call themselves without end through them.
#include <deque>
#include <string>

#include "D64Ovodir/context.hpp"
#include "recomp/mods.hpp"
#include "mod_replacement_hooks.hpp"

namespace recomp::mods {

namespace {

// Whether running slot `from` leads to running slot `to` (a slot leads to
// itself), where `runs[s]` lists the slots that the hooks of slot s run.
bool leads_to(const std::vector<std::vector<size_t>>& runs, size_t from, size_t to) {
    std::vector<bool> seen(runs.size(), false);
    std::deque<size_t> pending{from};
    seen[from] = true;
    while (!pending.empty()) {
        const size_t slot = pending.front();
        pending.pop_front();
        if (slot == to) {
            return true;
        }
        for (size_t next : runs[slot]) {
            if (!seen[next]) {
                seen[next] = true;
                pending.push_back(next);
            }
        }
    }
    return false;
}

// Calls visit(hook, its slot, the slot its function runs) for each hook of
// `context` whose function is a replacement that runs a slot.
template <class Visit>
void for_each_hook_running_a_slot(const D64Ovodir::Context& context, const HookSlots& hook_slots, Visit visit) {
    const ReplacementHooks built_in = replacement_hooks(context, hook_slots);
    for (const D64Ovodir::FunctionHook& hook : context.hooks) {
        auto slot = hook_slots.find(hook_definition(hook));
        if (slot == hook_slots.end()) {
            continue;
        }
        for (const auto* runs_of : {&built_in.entry_hooks, &built_in.return_hooks}) {
            if (auto run = runs_of->find(hook.func_index); run != runs_of->end()) {
                visit(hook, slot->second, run->second);
            }
        }
    }
}

} // namespace

HookDefinition hook_definition(const D64Ovodir::FunctionHook& hook) {
    return {hook.original_section_vrom, hook.original_vram, (hook.flags & D64Ovodir::HookFlags::AtReturn) != 0};
}

ReplacementHooks replacement_hooks(const D64Ovodir::Context& context, const HookSlots& hook_slots) {
    ReplacementHooks hooks;
    for (const D64Ovodir::FunctionReplacement& replacement : context.replacements) {
        for (bool at_return : {false, true}) {
            auto slot = hook_slots.find({replacement.original_section_vrom, replacement.original_vram, at_return});
            if (slot != hook_slots.end()) {
                (at_return ? hooks.return_hooks : hooks.entry_hooks).emplace(replacement.func_index, slot->second);
                hooks.served_slots.push_back(slot->second);
            }
        }
    }
    return hooks;
}

// A slot runs the mod functions hooked on it; a hooked function that is also
// a live replacement runs the slots built into it. A hook whose function runs
// a slot that leads back to the hook's own slot calls itself again every time
// it runs: the game would recurse until its stack ran out.
CodeModLoadError ModContext::refuse_hook_loops(const ModHandle& mod, std::string& error_param) const {
    std::vector<std::vector<size_t>> runs(hook_slots.size());
    for (size_t index : loaded_code_mods) {
        if (!is_prebuilt_mod(opened_mods[index])) {
            for_each_hook_running_a_slot(*opened_mods[index].recompiler_context, hook_slots,
                                         [&](const D64Ovodir::FunctionHook&, size_t slot, size_t run) {
                                             runs[slot].push_back(run);
                                         });
        }
    }
    if (is_prebuilt_mod(mod)) {
        return CodeModLoadError::Good;
    }
    const D64Ovodir::Context& context = *mod.recompiler_context;
    const D64Ovodir::FunctionHook* looping = nullptr;
    auto find_loop = [&](const D64Ovodir::FunctionHook& hook, size_t slot, size_t run) {
        if (looping == nullptr && leads_to(runs, run, slot)) {
            looping = &hook;
        }
    };
    for_each_hook_running_a_slot(context, hook_slots, find_loop);
    if (looping == nullptr) {
        return CodeModLoadError::Good;
    }
    error_param = library_function_name(context, looping->func_index) + " re-enters itself through its hook on " +
                  function_detail(looping->original_section_vrom, looping->original_vram);
    return CodeModLoadError::CannotBeHooked;
}

} // namespace recomp::mods
