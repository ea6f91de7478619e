#pragma once
// Host access to game memory (RDRAM).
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

} // namespace zaziridured
