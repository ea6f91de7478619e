#pragma once
// The game a build of the host boots: the translated code's entry function,
// its section tables and the SHA-1 of the ROM image they belong to. A game
// package defines krvl::game_package(); a build without one links the
// definition that answers nullptr.

#include <cstddef>
#include <cstdint>

#include "recomp.h"
#include "recomp/sections.h"

namespace krvl {

struct GamePackage {
    recomp_func_t* entrypoint = nullptr;
    SectionTableEntry* sections = nullptr;
    std::size_t num_code_sections = 0;
    std::size_t total_sections = 0;
    std::int32_t* overlay_sections_by_index = nullptr;
    std::size_t num_overlay_sections = 0;
    const char* rom_sha1 = ""; // 40 hexadecimal digits
};

const GamePackage* game_package();

} // namespace krvl
