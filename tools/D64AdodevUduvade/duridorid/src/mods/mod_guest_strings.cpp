/*
 * Moves NUL-terminated strings between host and guest memory one byte at a time, XORing each
 * offset with 3 so bytes land where RDRAM's word-swapped layout keeps them. Every guest address is
 * checked against the usable memory size before it is touched. Reads stop at that size, and writes
 * go into blocks taken from the guest heap.
 */
#include "mod_guest_strings.hpp"

#include <cstdio>

#include "recomp/guest_memory.hpp"
#include "recomp/heap.hpp"

namespace recomp::mods {

namespace {

constexpr uint32_t byte_swizzle = 3;
constexpr uint64_t string_block_alignment = 16;

// The RDRAM offset of a game address, as the generated code forms it.
uint64_t guest_offset(gpr address) { return RDRAM_OFFSET(address); }

} // namespace

std::string read_guest_string(uint8_t* rdram, gpr address) {
    std::string text;
    // The loop ends only at a NUL or at the end of usable memory, so a string that is never
    // terminated cannot read past RDRAM.
    for (uint64_t offset = guest_offset(address);; offset++) {
        if (offset >= recomp::guest_memory_usable_size) {
            std::fprintf(stderr, "Mod passed a string at 0x%08X that does not end inside guest memory\n",
                         static_cast<uint32_t>(address));
            return {};
        }
        char c = static_cast<char>(rdram[offset ^ byte_swizzle]);
        if (c == '\0') {
            return text;
        }
        text.push_back(c);
    }
}

gpr copy_to_guest_heap(uint8_t* rdram, const std::string& text) {
    // Rounds the length plus room for the NUL up to a multiple of 16: a length of 0 gives 16, 15
    // gives 16, and 16 gives 32.
    uint64_t block_size = (text.size() + string_block_alignment) & ~(string_block_alignment - 1);
    if (block_size > UINT32_MAX) {
        return 0;
    }
    auto* block = static_cast<uint8_t*>(recomp::alloc(rdram, static_cast<uint32_t>(block_size)));
    if (block == nullptr) {
        return 0;
    }
    uint64_t start = static_cast<uint64_t>(block - rdram);
    for (size_t i = 0; i < text.size(); i++) {
        rdram[(start + i) ^ byte_swizzle] = static_cast<uint8_t>(text[i]);
    }
    rdram[(start + text.size()) ^ byte_swizzle] = 0;
    // Adding 0x80000000 turns the RDRAM offset into a game address. Sign extension then makes
    // 0x80001000 into 0xFFFFFFFF80001000, the form a guest register holds.
    uint32_t game_address = static_cast<uint32_t>(start + 0x80000000u);
    return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(game_address)));
}

bool guest_word_valid(gpr address) {
    uint64_t offset = guest_offset(address);
    // All four bytes must fit, so the last valid offset is the usable size minus 4.
    return offset <= recomp::guest_memory_usable_size - 4;
}

} // namespace recomp::mods
