// Rebuilding hooked game functions with the live recompiler and redirecting
// the existing host functions to the rebuilt code.

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

#include "fmt/format.h"
#include "D64Ovodir/live_generator.hpp"
#include "recomp/mod_hook_regen.hpp"
#include "recomp/mod_hooks.hpp"
#include "mod_replacement_hooks.hpp"

namespace recomp::mods {

namespace {

// Widens keys and values into the generator's map type and empties the source map, so the caller's
// list no longer holds these hooks afterwards. Keys are indices into the list's functions and
// values are hook slots.
std::unordered_map<uint64_t, uint64_t> to_slot_map(std::unordered_map<size_t, size_t>&& hooks) {
    std::unordered_map<uint64_t, uint64_t> slots;
    for (const auto& [function, slot] : hooks) {
        slots.emplace(function, slot);
    }
    hooks.clear();
    return slots;
}

// Takes the list by reference because it moves the entry and return hook maps out of it.
// local_section_index_map follows the list's section order, so generator section i stands for
// runtime section sections[i].section_index.
D64Ovodir::LiveGeneratorInputs regenerated_code_inputs(RegeneratedList& regen_list) {
    D64Ovodir::LiveGeneratorInputs inputs;
    inputs.base_event_index = 0;
    inputs.cop0_status_write = cop0_status_write;
    inputs.cop0_status_read = cop0_status_read;
    inputs.switch_error = switch_error;
    inputs.do_break = do_break;
    inputs.get_function = get_function;
    inputs.pause_self = pause_self;
    inputs.trigger_event = recomp_trigger_event;
    // Rebuilt code stands in the game's own sections: both tables are the
    // runtime's section address table.
    inputs.reference_section_addresses = section_addresses;
    inputs.local_section_addresses = section_addresses;
    inputs.run_hook = run_hook;
    inputs.entry_hooks = to_slot_map(std::move(regen_list.entry_hooks));
    inputs.return_hooks = to_slot_map(std::move(regen_list.return_hooks));
    for (const RegeneratedSection& section : regen_list.sections) {
        inputs.local_section_index_map.push_back(section.section_index);
    }
    return inputs;
}

// The live generator binds a relocated call through the symbol it names: give
// each game function that a rebuilt function calls through a relocation a
// reference symbol (found by section and offset), so the call is bound to
// that function once the code is built.
void name_relocated_call_targets(D64Ovodir::Context& context) {
    // Pairs of section and offset that already have a symbol, so a function called from several
    // relocations gets one symbol. For example, target section 3 at offset 0x40 yields the single
    // name game_func_0003_00000040.
    std::set<std::pair<uint16_t, uint32_t>> named;
    for (const D64Ovodir::Section& section : context.sections) {
        for (const D64Ovodir::Reloc& reloc : section.relocs) {
            // Only R_MIPS_26 relocations are named; targets in the event or import sections are
            // skipped.
            bool is_call = reloc.type == static_cast<uint8_t>(D64Ovodir::RelocType::R_MIPS_26);
            bool names_game_code = reloc.target_section != D64Ovodir::event_section_index &&
                                   reloc.target_section != D64Ovodir::import_section_index;
            if (!is_call || !names_game_code || !named.emplace(reloc.target_section, reloc.target_section_offset).second) {
                continue;
            }
            D64Ovodir::ReferenceSymbol symbol;
            symbol.name = fmt::format("game_func_{:04x}_{:08x}", reloc.target_section, reloc.target_section_offset);
            symbol.section_index = reloc.target_section;
            symbol.section_offset = reloc.target_section_offset;
            symbol.is_function = true;
            context.reference_symbols.push_back(std::move(symbol));
        }
    }
}

std::unique_ptr<D64Ovodir::LiveGeneratorOutput> recompile(const D64Ovodir::Context& context,
                                                          const D64Ovodir::LiveGeneratorInputs& inputs) {
    // The generator is sized for every function of the context, and functions are compiled by
    // their index in context order.
    D64Ovodir::LiveGenerator generator(context.functions.size(), inputs);
    bool good = true;
    // Stops at the first function that fails; the text each call writes into the stream is thrown
    // away.
    for (size_t i = 0; i < context.functions.size() && good; i++) {
        std::ostringstream discarded;
        good = D64Ovodir::recompile_function_live(generator, context, i, discarded, {}, true);
    }
    // finish() is called whether or not a function failed. Its output is returned only when every
    // compiled function and the finished output report success.
    auto output = std::make_unique<D64Ovodir::LiveGeneratorOutput>(generator.finish());
    if (!good || !output->good) {
        return nullptr;
    }
    return output;
}

// Binds every call of the rebuilt code to a game function; false when one
// names a function the runtime does not have.
bool bind_reference_calls(D64Ovodir::LiveGeneratorOutput& output) {
    // Each reference jump carries a section index and offset; the runtime's overlay table turns
    // that pair into the host function the jump is bound to.
    for (size_t i = 0; i < output.num_reference_symbol_jumps(); i++) {
        D64Ovodir::ReferenceJumpDetails details = output.get_reference_symbol_jump_details(i);
        recomp_func_t* function =
            recomp::overlays::get_func_by_section_index_function_offset(details.section, details.section_offset);
        if (function == nullptr) {
            // Jumps bound before this one stay set, but on false the caller drops the whole
            // output.
            return false;
        }
        output.set_reference_symbol_jump(i, function);
    }
    return true;
}

} // namespace

// Takes sole ownership of the generated output, whose functions the redirections jump into until
// the destructor undoes them.
RegeneratedCode::RegeneratedCode(std::unique_ptr<D64Ovodir::LiveGeneratorOutput> output)
    : output(std::move(output)) {}

RegeneratedCode::~RegeneratedCode() {
    // Newest first, so that a function redirected twice ends with its own bytes.
    for (auto it = redirections.rbegin(); it != redirections.rend(); ++it) {
        auto jump = absolute_jump_to(it->replacement);
        // Restores only a function whose start still holds this code's jump; if other code has
        // since rewritten it, those bytes are left as they are.
        if (std::memcmp(reinterpret_cast<const void*>(it->original), jump.data(), jump.size()) == 0) {
            unpatch_func(it->original, it->saved_bytes);
        }
    }
}

size_t RegeneratedCode::num_functions() const { return output->functions.size(); }

// index must be below num_functions().
FunctionHandle RegeneratedCode::get_function_handle(size_t index) const { return output->functions[index]; }

// Saves the original's first bytes before writing the jump, so the destructor can put them back.
// When the write fails, nothing is recorded and false is returned.
bool RegeneratedCode::redirect(recomp_func_t* original, size_t index) {
    recomp_func_t* replacement = output->functions[index];
    PatchData saved = save_func_bytes(original);
    if (!patch_func(original, replacement)) {
        return false;
    }
    redirections.push_back(Redirection{original, replacement, saved});
    return true;
}

// Returns null when a function lies outside the image, fails to compile, calls a game function the
// runtime lacks, or cannot be redirected. On success, original function i jumps to generated
// function i.
std::unique_ptr<RegeneratedCode> apply_regenlist(RegeneratedList& regen_list, std::span<const uint8_t> image) {
    if (!regen_list_fits_image(regen_list, image)) {
        return nullptr;
    }
    D64Ovodir::Context context = context_from_regenerated_list(regen_list, image);
    context.keep_all_reference_relocs = true;
    context.lookup_all_jals = true;
    // Runs after the context is built, since it reads the relocations of the context's sections.
    name_relocated_call_targets(context);

    // Built after the context: this empties the list's hook maps, which the context does not read.
    D64Ovodir::LiveGeneratorInputs inputs = regenerated_code_inputs(regen_list);
    std::unique_ptr<D64Ovodir::LiveGeneratorOutput> output = recompile(context, inputs);
    if (output == nullptr || !bind_reference_calls(*output)) {
        return nullptr;
    }
    auto code = std::make_unique<RegeneratedCode>(std::move(output));
    for (size_t i = 0; i < regen_list.original_functions.size(); i++) {
        if (!code->redirect(regen_list.original_functions[i], i)) {
            return nullptr; // the destructor restores the ones already redirected
        }
    }
    return code;
}

} // namespace recomp::mods

namespace recomp::mods {

namespace {

// A single error with no mod id, used when a rebuild fails for a reason no one hook accounts for.
std::vector<ModLoadErrorDetails> internal_regeneration_error() {
    std::vector<ModLoadErrorDetails> errors;
    errors.emplace_back("", ModLoadError::FailedToLoadCode, error_to_string(CodeModLoadError::InternalError));
    return errors;
}

// The patch functions that stand in for hooked game functions, as hooks on
// the patch sections; false when the runtime's tables do not know one.
bool hooks_on_patch_functions(const std::vector<PatchedHook>& patched_hooks, HookList& hooks) {
    for (const PatchedHook& patched : patched_hooks) {
        auto section = static_cast<uint16_t>(patched.patched_function.patch_section);
        const FuncEntry* entry =
            recomp::overlays::get_patch_function_entry(section, patched.patched_function.function_index);
        if (entry == nullptr) {
            return false;
        }
        // The hook moves onto the patch function: the patch section's ROM address and its RAM
        // address plus the function's offset. The slot and the at_return flag are kept.
        HookDefinition definition{recomp::overlays::get_patch_section_rom_addr(section),
                                  recomp::overlays::get_patch_section_ram_addr(section) + entry->offset,
                                  patched.at_return};
        hooks.emplace_back(definition, patched.slot);
    }
    // collect_regen_list needs hooks grouped by section and function, since its cursor opens a new
    // section or function only when the value differs from the previous hook.
    sort_in_regeneration_order(hooks);
    return true;
}

} // namespace

// Works in two passes. First, hooks on game functions are rebuilt from the ROM. Then hooks on
// functions that a base patch replaced are moved onto the patch functions and rebuilt from the
// patch binary. An empty result means success.
std::vector<ModLoadErrorDetails> ModContext::regenerate_with_hooks(
    const std::vector<std::pair<HookDefinition, size_t>>& hooks,
    const std::unordered_map<uint32_t, uint16_t>& section_vrom_map,
    const std::unordered_map<recomp_func_t*, recomp::overlays::BasePatchedFunction>& base_patched_funcs,
    std::span<const uint8_t> rom) {
    RegeneratedList list;
    if (auto failure = collect_regen_list<RegenSource::CodeSections>(hooks, section_vrom_map, base_patched_funcs,
                                                                     list)) {
        // The errors name every loaded mod that hooks the failing slot.
        return hook_failure_details(*failure, mods_hooking(failure->slot));
    }
    // With nothing to rebuild, the code held from before is kept.
    if (!list.functions.empty()) {
        // The code held so far is dropped (its functions restored) before the
        // new code redirects anything, so no function keeps a jump into it.
        regenerated_code_handle.reset();
        regenerated_code_handle = apply_regenlist(list, rom);
        if (regenerated_code_handle == nullptr) {
            return internal_regeneration_error();
        }
    }
    // No hook landed on a replaced function, so the patch code is left untouched.
    if (list.patched_hooks.empty()) {
        return {};
    }

    HookList patch_hooks;
    if (!hooks_on_patch_functions(list.patched_hooks, patch_hooks)) {
        // Drops both rebuilds, which restores every function they redirected.
        discard_regenerated_code();
        return internal_regeneration_error();
    }
    RegeneratedList patch_list;
    // Patch sections are found through their own VROM map, and in this pass collect_regen_list
    // never consults base_patched_funcs.
    const auto patch_section_map = recomp::overlays::get_patch_vrom_to_section_map();
    if (auto failure = collect_regen_list<RegenSource::PatchSections>(patch_hooks, patch_section_map,
                                                                      base_patched_funcs, patch_list)) {
        return hook_failure_details(*failure, mods_hooking(failure->slot));
    }
    // Dropped before the new patch code redirects anything, for the same reason as the game code
    // above.
    regenerated_patch_code_handle.reset();
    regenerated_patch_code_handle = apply_regenlist(patch_list, recomp::overlays::get_patch_binary());
    if (regenerated_patch_code_handle == nullptr) {
        discard_regenerated_code();
        return internal_regeneration_error();
    }
    return {};
}

// Lists each loaded code mod at most once, in loaded order, when any of its hooks maps through
// hook_slots to the given slot. Hooks missing from hook_slots are skipped.
std::vector<std::string> ModContext::mods_hooking(size_t slot) const {
    std::vector<std::string> mod_ids;
    for (size_t index : loaded_code_mods) {
        const ModHandle& mod = opened_mods[index];
        for (const D64Ovodir::FunctionHook& hook : mod.recompiler_context->hooks) {
            auto found = hook_slots.find(hook_definition(hook));
            if (found != hook_slots.end() && found->second == slot) {
                mod_ids.push_back(mod.manifest.mod_id);
                break;
            }
        }
    }
    return mod_ids;
}

// Both destructors restore the host functions their code redirected; the patch code is dropped
// first.
void ModContext::discard_regenerated_code() {
    regenerated_patch_code_handle.reset();
    regenerated_code_handle.reset();
}

bool ModContext::has_regenerated_code() const {
    return regenerated_code_handle != nullptr || regenerated_patch_code_handle != nullptr;
}

} // namespace recomp::mods
