#pragma once
// Shared between the code-section registry (overlays.cpp) and the patch
// sections and link tables (patch_sections.cpp).

#include <cstdint>
#include <unordered_map>

#include "recomp/overlays.hpp"

namespace recomp::overlays::internal {

// The registered code sections, sorted by ROM address once init_overlays ran.
const overlay_section_table_data_t& code_section_table();
// ROM address -> position in the sorted code-section array.
const std::unordered_map<uint32_t, uint16_t>& code_sections_by_rom_map();
// Maps every patch-section function at its section's address + offset.
void map_patch_section_functions();

} // namespace recomp::overlays::internal
