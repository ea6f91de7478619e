#pragma once
// Host access to game memory (RDRAM): the one definition of its size and
// layout, used by the OS layer, the game runtime, graphics and the host.
// Header-only, so that a library that only reads game memory need not link
// the runtime.
//
// RDRAM is one 8 MiB host buffer. A game address is a signed 32-bit value;
// its host location is buffer + address + 0x80000000. Memory is held as
// 32-bit words in host byte order: a byte at game address a lives at a ^ 3,
// a halfword at a ^ 2.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zaziridured {

inline constexpr std::size_t rdram_size = 8 * 1024 * 1024;

// The segment bits of a game address (KSEG0 0x80000000, KSEG1 0xA0000000);
// what is left is the offset into RDRAM.
inline constexpr uint32_t physical_address_mask = 0x1FFFFFFF;

inline constexpr uint32_t physical_offset(uint32_t address) { return address & physical_address_mask; }

// True when length bytes starting at an RDRAM offset lie inside the buffer.
// Neither value can overflow the test.
inline constexpr bool rdram_span_fits(uint64_t offset, uint64_t length) {
    return offset <= rdram_size && length <= rdram_size - offset;
}

using PTR = int32_t; // a game address

inline int64_t rdram_offset(int32_t game_addr) {
    return static_cast<int64_t>(game_addr) + 0x80000000LL;
}

// True when [game_addr, game_addr + len) lies inside the RDRAM buffer.
inline bool rdram_range_valid(int32_t game_addr, std::size_t len) {
    int64_t off = rdram_offset(game_addr);
    return off >= 0 && static_cast<uint64_t>(off) + len <= rdram_size;
}

inline uint8_t* host_ptr(uint8_t* rdram, int32_t game_addr) {
    return rdram + rdram_offset(game_addr);
}

inline uint32_t read_u32(const uint8_t* rdram, int32_t game_addr) {
    uint32_t v;
    std::memcpy(&v, rdram + rdram_offset(game_addr), sizeof(v));
    return v;
}
inline int32_t read_s32(const uint8_t* rdram, int32_t game_addr) {
    return static_cast<int32_t>(read_u32(rdram, game_addr));
}
inline void write_u32(uint8_t* rdram, int32_t game_addr, uint32_t value) {
    std::memcpy(rdram + rdram_offset(game_addr), &value, sizeof(value));
}
inline uint16_t read_u16(const uint8_t* rdram, int32_t game_addr) {
    uint16_t v;
    std::memcpy(&v, rdram + (rdram_offset(game_addr) ^ 2), sizeof(v));
    return v;
}
inline void write_u16(uint8_t* rdram, int32_t game_addr, uint16_t value) {
    std::memcpy(rdram + (rdram_offset(game_addr) ^ 2), &value, sizeof(value));
}
inline uint8_t read_u8(const uint8_t* rdram, int32_t game_addr) {
    return rdram[rdram_offset(game_addr) ^ 3];
}
inline void write_u8(uint8_t* rdram, int32_t game_addr, uint8_t value) {
    rdram[rdram_offset(game_addr) ^ 3] = value;
}

// The words the console's boot code leaves in low memory for the game.
struct BootWord {
    uint32_t address;
    uint32_t value;
};
inline constexpr BootWord boot_words[] = {
    {0x80000300u, 1},           // TV type: NTSC
    {0x80000308u, 0xB0000000u}, // cartridge ROM base
    {0x8000030Cu, 0},           // reset type: cold
    {0x80000318u, rdram_size},  // memory size
};

inline void write_boot_words(uint8_t* rdram) {
    for (const BootWord& word : boot_words) write_u32(rdram, static_cast<int32_t>(word.address), word.value);
}

// Checked reads for diagnostics, which look at memory the game may not have
// set up: an address is taken by its physical offset (any segment), and a
// read that would leave the buffer, or has no buffer, gives the fallback.

// The word at a game address.
inline uint32_t checked_read_u32(const uint8_t* rdram, uint32_t address, uint32_t fallback = 0xFFFFFFFFu) {
    const uint32_t offset = physical_offset(address);
    if (rdram == nullptr || !rdram_span_fits(offset, 4)) return fallback;
    uint32_t v;
    std::memcpy(&v, rdram + offset, sizeof(v));
    return v;
}

// The halfword at an RDRAM offset (not an address: no segment is cleared).
// Both the offset and the swapped place the bytes are read from must fit: for
// an odd offset near the end the swapped place lies past it.
inline uint16_t checked_read_u16_at(const uint8_t* rdram, uint64_t offset, uint16_t fallback = 0) {
    const uint64_t stored_at = offset ^ 2;
    if (rdram == nullptr || !rdram_span_fits(offset, 2) || !rdram_span_fits(stored_at, 2)) return fallback;
    uint16_t v;
    std::memcpy(&v, rdram + stored_at, sizeof(v));
    return v;
}

} // namespace zaziridured
