// Patch sections, base exports and events, manual patch symbols, and the
// queries through which the mod system links mod code against the game.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "overlays_internal.hpp"
#include "recomp/overlays.hpp"
#include "zaziridured/error_handling.hpp"

namespace {

using recomp::overlays::game_ext_func_t;

// Not owned or copied: register_patches keeps the caller's array.
SectionTableEntry* patch_code_sections = nullptr;
size_t num_patch_code_sections = 0;
// The patch binary, copied byte for byte by register_patches.
std::vector<uint8_t> patch_data;
// ROM address to patch-section position; the first section wins on a duplicate address.
std::unordered_map<uint32_t, uint16_t> patch_code_sections_by_rom;
std::unordered_map<std::string, recomp_func_t*> base_exports;
std::unordered_map<std::string, game_ext_func_t> ext_base_exports;
std::unordered_map<std::string, size_t> base_events;
// Filled by register_manual_patch_symbols and looked up by
// get_func_by_section_index_function_offset.
std::unordered_map<uint32_t, recomp_func_t*> manual_patch_symbols_by_vram;

// The manual symbol range is 0x8F000000 through 0x8FFFFFFF.
constexpr uint32_t manual_symbols_start = 0x8F000000u;
constexpr uint32_t manual_symbols_size = 0x01000000u;

// Bounds-checked against the registered count; past the end it returns null instead of reading
// beyond the array.
const SectionTableEntry* code_section(uint16_t index) {
    const auto& table = recomp::overlays::internal::code_section_table();
    return index < table.num_code_sections ? &table.code_sections[index] : nullptr;
}

const SectionTableEntry* patch_section(uint16_t index) {
    return index < num_patch_code_sections ? &patch_code_sections[index] : nullptr;
}

// The function of the section that starts exactly at `offset`, or null.
const FuncEntry* function_at_offset(const SectionTableEntry* section, uint32_t offset) {
    if (section == nullptr || offset >= section->size) {
        return nullptr;
    }
    for (size_t i = 0; i < section->num_funcs; i++) {
        if (section->funcs[i].offset == offset) {
            return &section->funcs[i];
        }
    }
    return nullptr;
}

// Returns an empty span when there is no section or no reloc table.
std::span<const RelocEntry> relocs_of(const SectionTableEntry* section) {
    if (section == nullptr || section->relocs == nullptr) {
        return {};
    }
    return {section->relocs, section->num_relocs};
}

} // namespace

// A single unsigned compare. Addresses below the start wrap to huge values and fail: 0x8F000010
// gives 0x10, which is in range; 0x8EFFFFFF gives 0xFFFFFFFF, which is not.
bool is_manual_patch_symbol(uint32_t address) { return address - manual_symbols_start < manual_symbols_size; }

namespace recomp::overlays {

// Uses each section's link-time ram_addr. init_overlays calls it after clearing func_map.
void internal::map_patch_section_functions() {
    for (size_t s = 0; s < num_patch_code_sections; s++) {
        const SectionTableEntry& section = patch_code_sections[s];
        for (size_t f = 0; f < section.num_funcs; f++) {
            add_loaded_function(static_cast<int32_t>(section.ram_addr + section.funcs[f].offset),
                                section.funcs[f].func);
        }
    }
}

// Repeated calls add to the ROM map without clearing it. try_emplace keeps the first position for
// a ROM address.
void register_patches(const char* data, size_t size, SectionTableEntry* sections, size_t count) {
    patch_code_sections = sections;
    num_patch_code_sections = count;
    patch_data.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
    patch_code_sections_by_rom.reserve(count);
    for (size_t i = 0; i < count; i++) {
        patch_code_sections_by_rom.try_emplace(sections[i].rom_addr, static_cast<uint16_t>(i));
    }
}

void register_base_exports(const FunctionExport* exports) {
    // Maps patch-function start addresses to functions; the first function at an address wins.
    std::unordered_map<uint32_t, recomp_func_t*> patch_funcs_by_vram;
    for (size_t s = 0; s < num_patch_code_sections; s++) {
        const SectionTableEntry& section = patch_code_sections[s];
        for (size_t f = 0; f < section.num_funcs; f++) {
            patch_funcs_by_vram.try_emplace(section.ram_addr + section.funcs[f].offset, section.funcs[f].func);
        }
    }
    // The list ends at a null name. An export whose address is not a patch function's start is
    // warned about and skipped, and a repeated name keeps its first function.
    for (const FunctionExport* e = exports; e->name != nullptr; e++) {
        auto found = patch_funcs_by_vram.find(e->ram_addr);
        if (found == patch_funcs_by_vram.end()) {
            std::fprintf(stderr, "[WARN] Base export %s at 0x%08X is not a patch function; skipped\n", e->name,
                         e->ram_addr);
            continue;
        }
        base_exports.try_emplace(e->name, found->second);
    }
}

void register_base_export(const std::string& name, recomp_func_t* func) { base_exports.try_emplace(name, func); }

void register_ext_base_export(const std::string& name, game_ext_func_t func) {
    ext_base_exports.try_emplace(name, func);
}

void register_base_events(const char* const* event_names) {
    // An event's index is its position in the null-terminated list. A repeated name keeps its
    // first index, so num_base_events can be smaller than the list length.
    for (size_t i = 0; event_names[i] != nullptr; i++) {
        base_events.try_emplace(event_names[i], i);
    }
}

void register_manual_patch_symbols(const ManualPatchSymbol* symbols) {
    // The list ends at a null function. A repeated address shows an error and exits instead of
    // being overwritten.
    for (const ManualPatchSymbol* s = symbols; s->func != nullptr; s++) {
        if (!manual_patch_symbols_by_vram.try_emplace(s->ram_addr, s->func).second) {
            std::printf("Duplicate manual patch symbol address: %08X\n", s->ram_addr);
            zaziridured::error_handling::message_box("Duplicate manual patch symbol address (syms.ld)!");
            zaziridured::error_handling::quick_exit("tools/D64AdodevUduvade/duridorid/src/overlays", 323,
                                                    "register_manual_patch_symbols", 1);
        }
    }
}

// Empty until init_overlays has built the map.
const std::unordered_map<uint32_t, uint16_t>& get_vrom_to_section_map() {
    return internal::code_sections_by_rom_map();
}

// An index is a position in the sorted code-section array. An out-of-range index yields
// no_section_address.
uint32_t get_section_ram_addr(uint16_t index) {
    const SectionTableEntry* section = code_section(index);
    return section == nullptr ? no_section_address : section->ram_addr;
}

std::span<const RelocEntry> get_section_relocs(uint16_t index) { return relocs_of(code_section(index)); }

bool get_func_entry_by_section_index_function_offset(uint16_t index, uint32_t offset, FuncEntry& out) {
    const FuncEntry* entry = function_at_offset(code_section(index), offset);
    if (entry == nullptr) {
        return false;
    }
    out = *entry;
    return true;
}

recomp_func_t* get_func_by_section_index_function_offset(uint16_t index, uint32_t offset) {
    // Code sections are searched first. Only when that fails and the index is section_absolute is
    // the offset taken as an absolute address in the manual range.
    if (const FuncEntry* entry = function_at_offset(code_section(index), offset)) {
        return entry->func;
    }
    if (index == section_absolute && is_manual_patch_symbol(offset)) {
        auto found = manual_patch_symbols_by_vram.find(offset);
        return found == manual_patch_symbols_by_vram.end() ? nullptr : found->second;
    }
    return nullptr;
}

recomp_func_t* get_func_by_section_rom_function_vram(uint32_t rom, uint32_t vram) {
    const auto& by_rom = internal::code_sections_by_rom_map();
    auto found = by_rom.find(rom);
    if (found == by_rom.end()) {
        return nullptr;
    }
    uint16_t position = found->second;
    // The offset is relative to the section's link address. Example: ram_addr 0x80100000 and vram
    // 0x80100040 give offset 0x40. A vram below ram_addr wraps to a large offset, which
    // function_at_offset rejects.
    return get_func_by_section_index_function_offset(position, vram - code_section(position)->ram_addr);
}

std::unordered_map<recomp_func_t*, BasePatchedFunction> get_base_patched_funcs() {
    std::unordered_map<recomp_func_t*, BasePatchedFunction> patch_funcs;
    // Pass one maps each patch function pointer to its patch-section position and function
    // position.
    for (size_t s = 0; s < num_patch_code_sections; s++) {
        const SectionTableEntry& section = patch_code_sections[s];
        for (size_t f = 0; f < section.num_funcs; f++) {
            patch_funcs.try_emplace(section.funcs[f].func, BasePatchedFunction{s, f});
        }
    }
    std::unordered_map<recomp_func_t*, BasePatchedFunction> result;
    const auto& table = internal::code_section_table();
    // Pass two keeps only the patch functions whose pointer also appears in some code section's
    // function list.
    for (size_t s = 0; s < table.num_code_sections; s++) {
        const SectionTableEntry& section = table.code_sections[s];
        for (size_t f = 0; f < section.num_funcs; f++) {
            auto found = patch_funcs.find(section.funcs[f].func);
            if (found != patch_funcs.end()) {
                result.try_emplace(found->first, found->second);
            }
        }
    }
    return result;
}

const std::unordered_map<uint32_t, uint16_t>& get_patch_vrom_to_section_map() { return patch_code_sections_by_rom; }

uint32_t get_patch_section_ram_addr(uint16_t index) {
    const SectionTableEntry* section = patch_section(index);
    return section == nullptr ? no_section_address : section->ram_addr;
}

uint32_t get_patch_section_rom_addr(uint16_t index) {
    const SectionTableEntry* section = patch_section(index);
    return section == nullptr ? no_section_address : section->rom_addr;
}

// Rejects both an out-of-range section and an out-of-range function position.
const FuncEntry* get_patch_function_entry(uint16_t index, size_t function_index) {
    const SectionTableEntry* section = patch_section(index);
    if (section == nullptr || function_index >= section->num_funcs) {
        return nullptr;
    }
    return &section->funcs[function_index];
}

bool get_patch_func_entry_by_section_index_function_offset(uint16_t index, uint32_t offset, FuncEntry& out) {
    const FuncEntry* entry = function_at_offset(patch_section(index), offset);
    if (entry == nullptr) {
        return false;
    }
    out = *entry;
    return true;
}

std::span<const RelocEntry> get_patch_section_relocs(uint16_t index) { return relocs_of(patch_section(index)); }

std::span<const uint8_t> get_patch_binary() { return patch_data; }

void read_patch_data(uint8_t* rdram, gpr rdram_address) {
    for (size_t i = 0; i < patch_data.size(); i++) {
        // XOR 3 flips each byte's place within its 4-byte word of the RDRAM_OFFSET result. With a
        // word-aligned start and a linear offset, patch bytes 0, 1, 2, 3 land at 3, 2, 1, 0 of the
        // word.
        rdram[RDRAM_OFFSET(rdram_address + i) ^ 3] = patch_data[i];
    }
}

recomp_func_t* get_base_export(const std::string& name) {
    auto found = base_exports.find(name);
    return found == base_exports.end() ? nullptr : found->second;
}

game_ext_func_t get_ext_base_export(const std::string& name) {
    auto found = ext_base_exports.find(name);
    return found == ext_base_exports.end() ? nullptr : found->second;
}

size_t get_base_event_index(const std::string& name) {
    auto found = base_events.find(name);
    // no_event_index marks an unknown name.
    return found == base_events.end() ? no_event_index : found->second;
}

size_t num_base_events() { return base_events.size(); }

} // namespace recomp::overlays
