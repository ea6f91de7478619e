// Collecting what hook regeneration rebuilds: for a sorted list of hooks, the
// sections and functions they name, the runtime's relocation records inside
// those functions and the slots to call; and the recompiler Context that
// describes them over a code image.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "recomp/mod_hook_regen.hpp"

namespace recomp::mods {

namespace {

// The runtime's queries for one kind of section.
struct SectionQueries {
    uint32_t (*ram_addr)(uint16_t index);
    // Relocation records of the section; copy_function_relocs scans them forward only, so they are
    // taken in ascending offset order.
    std::span<const RelocEntry> (*relocs)(uint16_t index);
    // Fills out for the function at that section offset; returns false when there is none.
    bool (*function_entry)(uint16_t index, uint32_t offset, FuncEntry& out);
};

// Chosen at compile time: code sections use the runtime's game section tables, and the other
// source uses the patch section tables.
template <RegenSource source>
constexpr SectionQueries section_queries() {
    if constexpr (source == RegenSource::CodeSections) {
        return {recomp::overlays::get_section_ram_addr, recomp::overlays::get_section_relocs,
                recomp::overlays::get_func_entry_by_section_index_function_offset};
    } else {
        return {recomp::overlays::get_patch_section_ram_addr, recomp::overlays::get_patch_section_relocs,
                recomp::overlays::get_patch_func_entry_by_section_index_function_offset};
    }
}

// Where the walk over the sorted hooks stands.
struct RegenCursor {
    // Empty until the first hook, so the first hook always opens a section.
    std::optional<uint32_t> section_rom;
    uint16_t section_index = 0;
    // RAM address of the section start; a hook's address minus this gives its section offset.
    uint32_t section_vram = 0;
    std::span<const RelocEntry> section_relocs;
    // Index of the first relocation not yet passed; it only moves forward within a section.
    size_t next_reloc = 0;
    // Empty after a section opens, so the section's first hook always opens a function.
    std::optional<uint32_t> function_vram;
    // Set while the current function is one a base patch replaced, so its hooks go to
    // patched_hooks instead of being rebuilt.
    std::optional<recomp::overlays::BasePatchedFunction> replaced_by;
};

// Copies the relocations whose offset lies in [entry.offset, entry.offset + rom_size) and passes
// earlier ones for good. For example, offset 0x100 with size 0x20 takes offsets 0x100 to 0x11F.
// Since the index never rewinds, functions of a section must arrive in ascending offset.
void copy_function_relocs(RegenCursor& cursor, const FuncEntry& entry, RegeneratedList& regen_list) {
    const auto& relocs = cursor.section_relocs;
    // Computed in 64 bits so that offset plus size cannot wrap.
    uint64_t end = uint64_t{entry.offset} + entry.rom_size;
    while (cursor.next_reloc < relocs.size() && relocs[cursor.next_reloc].offset < entry.offset) {
        cursor.next_reloc++;
    }
    while (cursor.next_reloc < relocs.size() && relocs[cursor.next_reloc].offset < end) {
        const RelocEntry& reloc = relocs[cursor.next_reloc++];
        regen_list.relocs.push_back(
            RegeneratedReloc{reloc.offset, reloc.target_section, reloc.target_section_offset, reloc.type});
    }
}

} // namespace

// std::sort is not stable, so hooks that compare equal may end up in either order.
void sort_in_regeneration_order(HookList& hooks) {
    std::sort(hooks.begin(), hooks.end(),
              [](const auto& a, const auto& b) { return comes_before_in_regeneration(a.first, b.first); });
}

// Yields one error per mod id, all with the same detail: the error text, a colon, then the
// function description. When the list is empty, it yields a single error with no mod id, so the
// result is never empty.
std::vector<ModLoadErrorDetails> hook_failure_details(const HookFailure& failure,
                                                      const std::vector<std::string>& mod_ids) {
    const std::string detail = error_to_string(failure.error) + ":" +
                               function_detail(failure.hook.section_rom, failure.hook.function_vram);
    std::vector<ModLoadErrorDetails> errors;
    for (const std::string& mod_id : mod_ids) {
        errors.emplace_back(mod_id, ModLoadError::FailedToLoadCode, detail);
    }
    if (errors.empty()) {
        errors.emplace_back("", ModLoadError::FailedToLoadCode, detail);
    }
    return errors;
}

// Appends to regen_list and never clears it. On failure it returns the hook and slot at fault and
// leaves what was appended so far. Hooks must be grouped by section and function.
template <RegenSource source>
std::optional<HookFailure> collect_regen_list(const HookList& hooks, const SectionVromMap& section_vrom_map,
                                              const BasePatchedFuncs& base_patched_funcs,
                                              RegeneratedList& regen_list) {
    constexpr SectionQueries queries = section_queries<source>();
    RegenCursor cursor;
    for (const auto& [hook, slot] : hooks) {
        // A new section resets the cursor. Its runs of functions and relocs start at the lists'
        // current sizes, which is what run_end relies on to find where each run ends.
        if (cursor.section_rom != hook.section_rom) {
            auto found = section_vrom_map.find(hook.section_rom);
            if (found == section_vrom_map.end()) {
                return HookFailure{CodeModLoadError::InvalidHook, hook, slot};
            }
            cursor = RegenCursor{};
            cursor.section_rom = hook.section_rom;
            cursor.section_index = found->second;
            cursor.section_vram = queries.ram_addr(found->second);
            cursor.section_relocs = queries.relocs(found->second);
            // Only code sections that have relocation records are marked relocatable; patch
            // sections never are.
            bool relocatable = source == RegenSource::CodeSections && !cursor.section_relocs.empty();
            regen_list.sections.push_back(RegeneratedSection{hook.section_rom, cursor.section_vram, found->second,
                                                             regen_list.functions.size(), regen_list.relocs.size(),
                                                             relocatable});
        }
        if (cursor.function_vram != hook.function_vram) {
            FuncEntry entry{};
            // The hook's address becomes a section offset; no entry at that offset means the hook
            // names no known function.
            if (!queries.function_entry(cursor.section_index, hook.function_vram - cursor.section_vram, entry)) {
                return HookFailure{CodeModLoadError::InvalidHook, hook, slot};
            }
            // A function with no ROM bytes has nothing to rebuild.
            if (entry.rom_size == 0) {
                return HookFailure{CodeModLoadError::CannotBeHooked, hook, slot};
            }
            cursor.function_vram = hook.function_vram;
            cursor.replaced_by.reset();
            // Only code sections look for a base patch. A replaced function is not rebuilt here,
            // and its hooks are carried on to the patch function instead.
            auto patched = source == RegenSource::CodeSections ? base_patched_funcs.find(entry.func)
                                                                 : base_patched_funcs.end();
            if (patched != base_patched_funcs.end()) {
                cursor.replaced_by = patched->second;
            } else {
                // functions and original_functions grow together, so index i in one matches index
                // i in the other.
                regen_list.functions.push_back(RegeneratedFunction{entry.offset, entry.rom_size});
                regen_list.original_functions.push_back(entry.func);
                copy_function_relocs(cursor, entry, regen_list);
            }
        }
        if (cursor.replaced_by) {
            regen_list.patched_hooks.push_back(
                PatchedHook{*cursor.replaced_by, hook.section_rom, hook.function_vram, hook.at_return, slot});
        } else {
            // The hooked function is the last one pushed, because every change to a function that
            // is not replaced pushes one. A second hook of the same kind on the same function
            // overwrites the earlier slot.
            size_t function_index = regen_list.functions.size() - 1;
            (hook.at_return ? regen_list.return_hooks : regen_list.entry_hooks)[function_index] = slot;
        }
    }
    return std::nullopt;
}

// The same walk, with any failure turned into a single error that names no mod.
template <RegenSource source>
std::vector<ModLoadErrorDetails> build_regen_list(const HookList& hooks, const SectionVromMap& section_vrom_map,
                                                  const BasePatchedFuncs& base_patched_funcs,
                                                  RegeneratedList& regen_list) {
    const std::optional<HookFailure> failure =
        collect_regen_list<source>(hooks, section_vrom_map, base_patched_funcs, regen_list);
    return failure ? hook_failure_details(*failure, {}) : std::vector<ModLoadErrorDetails>{};
}

// Instantiated here for both sources so that other files can call them.
template std::optional<HookFailure> collect_regen_list<RegenSource::CodeSections>(const HookList&,
                                                                                  const SectionVromMap&,
                                                                                  const BasePatchedFuncs&,
                                                                                  RegeneratedList&);
template std::optional<HookFailure> collect_regen_list<RegenSource::PatchSections>(const HookList&,
                                                                                   const SectionVromMap&,
                                                                                   const BasePatchedFuncs&,
                                                                                   RegeneratedList&);
template std::vector<ModLoadErrorDetails> build_regen_list<RegenSource::CodeSections>(const HookList&,
                                                                                      const SectionVromMap&,
                                                                                      const BasePatchedFuncs&,
                                                                                      RegeneratedList&);
template std::vector<ModLoadErrorDetails> build_regen_list<RegenSource::PatchSections>(const HookList&,
                                                                                       const SectionVromMap&,
                                                                                       const BasePatchedFuncs&,
                                                                                       RegeneratedList&);

namespace {

// The end of section `i`'s run in a list indexed by first_function/first_reloc.
template <class Member>
size_t run_end(const RegeneratedList& list, size_t i, Member first, size_t total) {
    // For example, first_function values 0 and 2 with five functions give section 0 the run [0, 2)
    // and section 1 the run [2, 5).
    return i + 1 < list.sections.size() ? list.sections[i + 1].*first : total;
}

void fill_function(D64Ovodir::Function& function, const RegeneratedSection& section,
                   const RegeneratedFunction& entry, size_t index, uint16_t section_number,
                   std::span<const uint8_t> image) {
    function.vram = section.section_vram + entry.section_offset;
    function.rom = section.section_rom + entry.section_offset;
    // The number in the name is the function's index across all sections, not within its own
    // section.
    function.name = "patch_function_" + std::to_string(index);
    function.section_index = section_number;
    // Rounds the size down to whole words; for example, 0x1E bytes give 0x1C bytes, or seven
    // words. Words are copied only when they lie inside the image; otherwise they stay as they
    // were, which is empty in a fresh context.
    uint64_t byte_count = entry.size & ~uint32_t{3};
    // Checked in this order so that the subtraction cannot wrap.
    if (function.rom <= image.size() && byte_count <= image.size() - function.rom) {
        function.words.resize(byte_count / 4);
        std::memcpy(function.words.data(), image.data() + function.rom, byte_count);
    }
}

} // namespace

// Checks that every function's bytes lie inside the image before a context is built from it; an
// empty list fits.
bool regen_list_fits_image(const RegeneratedList& regen_list, std::span<const uint8_t> image) {
    for (size_t i = 0; i < regen_list.sections.size(); i++) {
        const RegeneratedSection& section = regen_list.sections[i];
        size_t end = run_end(regen_list, i, &RegeneratedSection::first_function, regen_list.functions.size());
        for (size_t f = section.first_function; f < end; f++) {
            uint64_t start = uint64_t{section.section_rom} + regen_list.functions[f].section_offset;
            // Compares against the space left after start, so start plus size is never formed.
            if (start > image.size() || regen_list.functions[f].size > image.size() - start) {
                return false;
            }
        }
    }
    return true;
}

// Section i and function f of the context are section i and function f of the list, so the list's
// function indices, and with them original_functions, match the context's.
D64Ovodir::Context context_from_regenerated_list(const RegeneratedList& regen_list, std::span<const uint8_t> image) {
    D64Ovodir::Context context;
    context.rom.assign(image.begin(), image.end());
    context.sections.resize(regen_list.sections.size());
    context.section_functions.resize(regen_list.sections.size());
    context.functions.resize(regen_list.functions.size());

    for (size_t i = 0; i < regen_list.sections.size(); i++) {
        const RegeneratedSection& entry = regen_list.sections[i];
        size_t functions_end = run_end(regen_list, i, &RegeneratedSection::first_function, regen_list.functions.size());
        size_t relocs_end = run_end(regen_list, i, &RegeneratedSection::first_reloc, regen_list.relocs.size());
        D64Ovodir::Section& section = context.sections[i];
        section.rom_addr = entry.section_rom;
        section.ram_addr = entry.section_vram;
        section.size = 0;
        section.bss_size = 0;
        // One zero entry for each function of the section.
        section.function_slots.assign(functions_end - entry.first_function, 0);
        section.name = "patch_section_" + std::to_string(i);
        section.bss_section_index = 0;
        section.reserved_flag = true;
        section.relocatable = entry.relocatable;
        section.reserved_flag_2 = false;

        for (size_t f = entry.first_function; f < functions_end; f++) {
            context.section_functions[i].push_back(f);
            D64Ovodir::Function& function = context.functions[f];
            fill_function(function, entry, regen_list.functions[f], f, static_cast<uint16_t>(i), image);
            // Each VRAM address maps to a list of function indices.
            context.functions_by_vram[function.vram].push_back(f);
        }
        for (size_t r = entry.first_reloc; r < relocs_end; r++) {
            const RegeneratedReloc& record = regen_list.relocs[r];
            D64Ovodir::Reloc reloc;
            // Turns the section-relative offset into the VRAM address of the relocated
            // instruction.
            reloc.address = entry.section_vram + record.section_offset;
            reloc.target_section_offset = record.target_section_offset;
            reloc.target_section = static_cast<uint16_t>(record.target_section);
            // For targets in the event section, the target offset is also copied into
            // symbol_index; other targets use 0.
            reloc.symbol_index =
                reloc.target_section == D64Ovodir::event_section_index ? record.target_section_offset : 0;
            reloc.type = static_cast<uint8_t>(record.type);
            // Every relocation is marked as a reference relocation, which apply_regenlist asks the
            // generator to keep.
            reloc.reference_symbol = true;
            section.relocs.push_back(reloc);
        }
    }
    return context;
}

} // namespace recomp::mods
