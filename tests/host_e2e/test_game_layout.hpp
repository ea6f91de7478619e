#pragma once
// Where the test game package keeps its records in game memory, shared with
// the tests that check what it drew.

#include <cstdint>

#include "zaziridured/events.hpp"

namespace krvl_e2e {

inline constexpr const char* fixture_rom_sha1 = "c75eb4a632e8ebdc7012a2354b01aeac1dd7226a";

inline constexpr std::uint32_t main_function = 0x80000450u;
inline constexpr std::uint32_t worker_function = 0x80000460u;

inline constexpr std::uint32_t scratch_stack = 0x80200100u;
inline constexpr std::uint32_t message_slot = 0x80200180u;
inline constexpr std::uint32_t frames_drawn = 0x80200190u;
inline constexpr std::uint32_t worker_ran = 0x80200194u;
inline constexpr std::uint32_t main_queue = 0x80200200u;
inline constexpr std::uint32_t gfx_done_queue = 0x80200280u;
inline constexpr std::uint32_t worker_queue = 0x80200300u;
inline constexpr std::uint32_t main_thread = 0x80200400u;
inline constexpr std::uint32_t worker_thread = 0x80200600u;
inline constexpr std::uint32_t video_mode = 0x80200800u;
inline constexpr std::uint32_t task = 0x80200900u;
inline constexpr std::uint32_t save_buffer = 0x80200A00u;
inline constexpr std::uint32_t display_list = 0x80201000u;
inline constexpr std::uint32_t main_stack = 0x80210000u;
inline constexpr std::uint32_t worker_stack = 0x80220000u;
inline constexpr std::uint32_t framebuffer = 0x80300000u;

inline constexpr std::uint32_t vi_message = 1;
inline constexpr std::uint32_t dp_message = 2;

// RGBA5551 colours of the frame: blue background, red block at (120, 80)-(199, 159).
inline constexpr std::uint32_t background = 0x003Fu;
inline constexpr std::uint32_t foreground = 0xF801u;

// What the game saves to its EEPROM (block 0 on) once its catalogues are
// loaded: the first bytes of saves/krvl_usa.bin.
inline constexpr char save_text[] = "KRVL E2E SAVE 01";
inline constexpr std::uint32_t save_text_size = sizeof save_text - 1;

struct Catalogue {
    std::uint32_t address, bound;
};
inline constexpr Catalogue catalogues[4] = {
    {0x800FD180u, 0x96078u}, {0x80101840u, 0x15528u}, {0x80116540u, 0x26C00u}, {0x80129100u, 0x106B78u}};

} // namespace krvl_e2e
