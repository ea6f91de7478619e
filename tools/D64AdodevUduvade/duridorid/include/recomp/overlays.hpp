#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "recomp.h"
#include "recomp/sections.h"

namespace recomp::overlays {

struct overlay_section_table_data_t {
    SectionTableEntry* code_sections;
    size_t num_code_sections;
    size_t total_num_sections;
};

struct overlays_by_index_t {
    int32_t* table;
    size_t len;
};

void register_overlays(const overlay_section_table_data_t& sections, const overlays_by_index_t& overlays);
void init_overlays();
void add_loaded_function(int32_t ram_addr, recomp_func_t* func);

// Inspection used by tests and by the mod system.
const int32_t* get_section_addresses();
size_t num_loaded_sections();
size_t num_mapped_functions();

// --- Patch sections, base exports and events, manual patch symbols ---------
//
// Tables through which the mod system links mod code against the game: the
// project's own patch sections (game functions it rewrote), named functions
// and events it publishes, and functions at fixed addresses. Registered on
// the main thread before the game starts; the first registration of a name
// (or a ROM address) wins and later ones are ignored.

// In a (section index, offset) pair, this section index makes the offset an
// absolute game address.
inline constexpr uint16_t section_absolute = 0xFFFE;
// The answer of get_base_event_index for an unknown name.
inline constexpr size_t no_event_index = static_cast<size_t>(-1);
// The answer of the patch-section address queries for an unknown section.
inline constexpr uint32_t no_section_address = 0xFFFFFFFFu;

using game_ext_func_t = void (*)(uint8_t* rdram, recomp_context* ctx, uint64_t arg);

struct FunctionExport {
    const char* name; // null ends a list
    uint32_t ram_addr; // a function of a patch section
};

struct ManualPatchSymbol {
    uint32_t ram_addr;
    recomp_func_t* func; // null ends a list
};

struct BasePatchedFunction {
    size_t patch_section;
    size_t function_index;
};

void register_patches(const char* data, size_t size, SectionTableEntry* sections, size_t count);
// Exports whose address is not a function of a patch section are skipped.
void register_base_exports(const FunctionExport* exports);
void register_base_export(const std::string& name, recomp_func_t* func);
void register_ext_base_export(const std::string& name, game_ext_func_t func);
void register_base_events(const char* const* event_names);
// A second symbol at one address ends the process.
void register_manual_patch_symbols(const ManualPatchSymbol* symbols);

// Queries of the game's code sections (indices into the sorted array).
const std::unordered_map<uint32_t, uint16_t>& get_vrom_to_section_map();
// The index must name a registered code section.
uint32_t get_section_ram_addr(uint16_t index);
std::span<const RelocEntry> get_section_relocs(uint16_t index);
bool get_func_entry_by_section_index_function_offset(uint16_t index, uint32_t offset, FuncEntry& out);
recomp_func_t* get_func_by_section_index_function_offset(uint16_t index, uint32_t offset);
recomp_func_t* get_func_by_section_rom_function_vram(uint32_t rom, uint32_t vram);
// The game functions that a patch section replaces (built on each call).
std::unordered_map<recomp_func_t*, BasePatchedFunction> get_base_patched_funcs();

// Queries of the patch sections.
const std::unordered_map<uint32_t, uint16_t>& get_patch_vrom_to_section_map();
uint32_t get_patch_section_ram_addr(uint16_t index);
uint32_t get_patch_section_rom_addr(uint16_t index);
const FuncEntry* get_patch_function_entry(uint16_t index, size_t function_index);
bool get_patch_func_entry_by_section_index_function_offset(uint16_t index, uint32_t offset, FuncEntry& out);
std::span<const RelocEntry> get_patch_section_relocs(uint16_t index);
std::span<const uint8_t> get_patch_binary();
// Copies the patch data into game memory from `rdram_address` on.
void read_patch_data(uint8_t* rdram, gpr rdram_address);

// Exports and events.
recomp_func_t* get_base_export(const std::string& name);
game_ext_func_t get_ext_base_export(const std::string& name);
size_t get_base_event_index(const std::string& name);
size_t num_base_events();

} // namespace recomp::overlays

// Manual patch symbols live at game addresses 0x8F000000 to 0x8FFFFFFF.
bool is_manual_patch_symbol(uint32_t address);

extern "C" {
void load_overlays(uint32_t rom, int32_t ram_addr, uint32_t size);
void load_overlay_by_id(uint32_t id, int32_t ram_addr);
void unload_overlay_by_id(uint32_t id);
void unload_overlays(int32_t ram_addr, uint32_t size);
extern int32_t* section_addresses;
}

// Runs a game thread's entry function on the calling host thread.
void run_thread_function(uint8_t* rdram, uint64_t entry, uint64_t sp, uint64_t arg);
