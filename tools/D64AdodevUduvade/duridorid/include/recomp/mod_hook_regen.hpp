#pragma once
// Hook regeneration: base-game functions hooked by mods (and not replaced by
// one) are rebuilt from the game's MIPS code with the live recompiler, with
// calls to recomp::mods::run_hook at their entry or before their returns, and
// the existing host functions are redirected to the rebuilt ones.
//
// The steps are open for tests: collecting the functions, relocations and
// slots of a sorted hook list (build_regen_list), and describing them as a
// recompiler Context over a code image (context_from_regenerated_list).
// ModContext::regenerate_with_hooks drives them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "D64Ovodir/context.hpp"
#include "recomp.h"
#include "recomp/mod_function_handle.hpp"
#include "recomp/mod_hook_definition.hpp"
#include "recomp/mod_host_patch.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"

namespace D64Ovodir {
struct LiveGeneratorOutput;
}

namespace recomp::mods {

using HookList = std::vector<std::pair<HookDefinition, size_t>>;

// Sorts hooks (with their slots) in regeneration order.
void sort_in_regeneration_order(HookList& hooks);

struct RegeneratedSection {
    uint32_t section_rom = 0;
    uint32_t section_vram = 0;
    uint16_t section_index = 0;
    size_t first_function = 0;
    size_t first_reloc = 0;
    bool relocatable = false;
};

struct RegeneratedFunction {
    uint32_t section_offset = 0;
    uint32_t size = 0;
};

struct RegeneratedReloc {
    uint32_t section_offset = 0;
    uint32_t target_section = 0;
    uint32_t target_section_offset = 0;
    uint32_t type = 0;
};

// A hook on a game function that one of the runtime's patch functions
// replaces: the hook moves to the patch function.
struct PatchedHook {
    recomp::overlays::BasePatchedFunction patched_function;
    uint32_t section_rom = 0;
    uint32_t function_vram = 0;
    bool at_return = false;
    size_t slot = 0;
};

struct RegeneratedList {
    std::vector<RegeneratedSection> sections;
    std::vector<RegeneratedFunction> functions;
    std::vector<RegeneratedReloc> relocs;
    std::vector<recomp_func_t*> original_functions;
    std::unordered_map<size_t, size_t> entry_hooks;
    std::unordered_map<size_t, size_t> return_hooks;
    std::vector<PatchedHook> patched_hooks;
};

// Which of the runtime's code the hooked functions come from.
enum class RegenSource {
    CodeSections,  // the game's code sections (ROM image)
    PatchSections, // the runtime's own patch sections (patch code image)
};

using SectionVromMap = std::unordered_map<uint32_t, uint16_t>;
using BasePatchedFuncs = std::unordered_map<recomp_func_t*, recomp::overlays::BasePatchedFunction>;

// A hook that names no function (InvalidHook) or a runtime entry point
// (CannotBeHooked), with its slot.
struct HookFailure {
    CodeModLoadError error;
    HookDefinition hook;
    size_t slot = 0;
};

// Appends the sections, functions, relocations, host functions and slots of
// `hooks` (sorted in regeneration order) to `regen_list`; stops at the first
// hook that cannot be rebuilt and returns it. The patch-section form ignores
// `base_patched_funcs`.
template <RegenSource source>
std::optional<HookFailure> collect_regen_list(const HookList& hooks, const SectionVromMap& section_vrom_map,
                                              const BasePatchedFuncs& base_patched_funcs,
                                              RegeneratedList& regen_list);

// The load failures of a hook that cannot be rebuilt: one for each of
// `mod_ids` (the mods that placed it), or one without a mod id when none is
// given. The detail is the code's text, a colon, and the section and function.
std::vector<ModLoadErrorDetails> hook_failure_details(const HookFailure& failure,
                                                      const std::vector<std::string>& mod_ids);

// collect_regen_list with its failure, if any, as one entry without a mod id.
template <RegenSource source>
std::vector<ModLoadErrorDetails> build_regen_list(const HookList& hooks, const SectionVromMap& section_vrom_map,
                                                  const BasePatchedFuncs& base_patched_funcs,
                                                  RegeneratedList& regen_list);

// The recompiler Context of the listed functions, their words taken from
// `image`. Words of a function that does not lie in full inside the image
// are left out (see regen_list_fits_image).
D64Ovodir::Context context_from_regenerated_list(const RegeneratedList& regen_list, std::span<const uint8_t> image);

// True when every listed function lies in full inside `image`.
bool regen_list_fits_image(const RegeneratedList& regen_list, std::span<const uint8_t> image);

// The rebuilt code of one regeneration pass and the host functions redirected
// into it. Destroying it first writes the saved bytes back over every
// function that still jumps here, so no host function is left jumping into
// freed code.
class RegeneratedCode {
public:
    explicit RegeneratedCode(std::unique_ptr<D64Ovodir::LiveGeneratorOutput> output);
    ~RegeneratedCode();
    RegeneratedCode(const RegeneratedCode&) = delete;
    RegeneratedCode& operator=(const RegeneratedCode&) = delete;

    size_t num_functions() const;
    FunctionHandle get_function_handle(size_t index) const;
    // Saves the first bytes of `original` and redirects it to function `index`.
    bool redirect(recomp_func_t* original, size_t index);
    size_t num_redirections() const { return redirections.size(); }

private:
    struct Redirection {
        recomp_func_t* original;
        recomp_func_t* replacement;
        PatchData saved_bytes;
    };
    std::unique_ptr<D64Ovodir::LiveGeneratorOutput> output;
    std::vector<Redirection> redirections;
};

// Rebuilds the listed functions from `image` with their hook calls and
// redirects the original host functions to them; null (nothing redirected)
// when a function lies outside the image, fails to recompile or calls a game
// function the runtime does not know. Moves the hook maps out of the list.
std::unique_ptr<RegeneratedCode> apply_regenlist(RegeneratedList& regen_list, std::span<const uint8_t> image);

} // namespace recomp::mods
