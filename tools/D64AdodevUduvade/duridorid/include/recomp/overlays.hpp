#pragma once

#include <cstddef>
#include <cstdint>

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

} // namespace recomp::overlays

extern "C" {
void load_overlays(uint32_t rom, int32_t ram_addr, uint32_t size);
void load_overlay_by_id(uint32_t id, int32_t ram_addr);
void unload_overlay_by_id(uint32_t id);
void unload_overlays(int32_t ram_addr, uint32_t size);
extern int32_t* section_addresses;
}

// Runs a game thread's entry function on the calling host thread.
void run_thread_function(uint8_t* rdram, uint64_t entry, uint64_t sp, uint64_t arg);
