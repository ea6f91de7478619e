#pragma once
// The hooks that a mod's replacements run. A live-recompiled replacement of a
// hooked game function is built with the calls to that function's hook slots,
// since it is what runs in the function's place.

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "D64Ovodir/context.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

struct ReplacementHooks {
    // Function index of a replacement to the slot it runs at its entry or
    // before its returns (a function that replaces several hooked functions
    // keeps the first slot found).
    std::unordered_map<size_t, size_t> entry_hooks;
    std::unordered_map<size_t, size_t> return_hooks;
    // Every slot of a replaced function: the replacements serve them, so hook
    // regeneration leaves those functions alone.
    std::vector<size_t> served_slots;
};

// The hook slot key of a mod's hook.
HookDefinition hook_definition(const D64Ovodir::FunctionHook& hook);

ReplacementHooks replacement_hooks(const D64Ovodir::Context& context, const HookSlots& hook_slots);

// A mod whose code comes from a prebuilt library beside its file; such code
// runs no hooks.
bool is_prebuilt_mod(const ModHandle& mod);

} // namespace recomp::mods
