#pragma once
// Where the game keeps what the host reads and writes: every game address the
// host uses has its name here, once. Addresses are KSEG0 game addresses
// unless said otherwise; the comment tells the width of the value.

#include <cstdint>

namespace krvl::game_memory {

// A game address as the runtime's memory functions take it (signed 32-bit).
inline constexpr std::int32_t ptr(std::uint32_t address) { return static_cast<std::int32_t>(address); }
// The same, sign-extended to a 64-bit register value.
inline constexpr std::uint64_t register_value(std::uint32_t address) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(ptr(address)));
}

// The game's mode (word) and its values.
inline constexpr std::uint32_t mode = 0x80117DA4u;
inline constexpr std::uint32_t mode_frontend = 1;
inline constexpr std::uint32_t mode_race = 2;

// The size of the frame the game draws (words).
inline constexpr std::uint32_t frame_width = 0x80117D14u;
inline constexpr std::uint32_t frame_height = 0x8011D55Cu;

// Front-end menu state (bytes); the headless script sets the transition flag.
inline constexpr std::uint32_t transition_flag = 0x800E97C1u;
inline constexpr std::uint32_t submenu = 0x800E97C2u;
inline constexpr std::uint32_t previous_submenu = 0x800E97C3u;

inline constexpr std::uint32_t state0_init_flag = 0x800EA074u; // word
inline constexpr std::uint32_t stage = 0x80053650u;            // byte
inline constexpr std::uint32_t stage_timer = 0x80053654u;      // word
inline constexpr std::uint32_t engine_state = 0x80100120u;     // halfword
inline constexpr std::uint32_t debug_state = 0x800FF61Cu;      // halfword

// The controller results the host writes for the game's SI reads, and the
// display mode it chooses at start-up (byte).
inline constexpr std::uint32_t pad_records = 0x80077058u;       // 6 bytes a port
inline constexpr std::uint32_t pad0_buttons = pad_records;      // halfword
inline constexpr std::uint32_t pad_read_blocks = 0x800F7B30u;   // 8 bytes a port
inline constexpr std::uint32_t pads_present_mask = 0x800522D0u; // byte, bit i for port i
inline constexpr std::uint32_t pad_channel_count = 0x80100184u; // byte
inline constexpr std::uint32_t startup_display_mode = 0x80102344u;

// Engine words the run report and the live status line show (words).
inline constexpr std::uint32_t func_800086F8_entry_marker = 0x800FD14Cu;
inline constexpr std::uint32_t eeprom_probe_done = 0x800770A0u;
inline constexpr std::uint32_t func_800400B0_entry_marker = 0x800F1E80u;
inline constexpr std::uint32_t vi_buffer_index = 0x8006AC24u;
inline constexpr std::uint32_t active_gfx_task_index = 0x8006AC28u;
inline constexpr std::uint32_t thread7_start_flag = 0x8006AC2Cu;
inline constexpr std::uint32_t rsp_busy_flag = 0x800F7B14u;
inline constexpr std::uint32_t decompressor_pointer = 0x801019E4u;

// The four asset catalogues (16-byte entries; word 3 of entry 0 is the bound).
inline constexpr std::uint32_t frontend_catalogue = 0x800FD180u;
inline constexpr std::uint32_t core_catalogue = 0x80101840u;
inline constexpr std::uint32_t vehicle_catalogue = 0x80116540u;
inline constexpr std::uint32_t track_catalogue = 0x80129100u;

// Where the asset groups are decompressed to.
inline constexpr std::uint32_t core_group = 0x80341F60u;
inline constexpr std::uint32_t frontend_group = 0x80329A50u;
inline constexpr std::uint32_t vehicle_group_1 = 0x8018CA30u;
inline constexpr std::uint32_t vehicle_group_2 = 0x801A4F40u;
inline constexpr std::uint32_t track_group_1 = 0x801BD450u;
inline constexpr std::uint32_t track_group_2 = 0x80221100u;

// The game's two framebuffers (RDRAM offsets, not addresses).
inline constexpr std::uint32_t framebuffer_1_offset = 0x1D6380u;
inline constexpr std::uint32_t framebuffer_2_offset = 0x1FBB80u;

// Boot: the resident image (code and data) is copied from its ROM offset to
// the entry address, inside a fixed window the start routine clears, and the
// entry function starts on the boot stack.
inline constexpr std::uint32_t entry_address = 0x80000400u;
inline constexpr std::uint32_t resident_rom_offset = 0x1000u;
inline constexpr std::uint32_t resident_cart_address = 0x10000000u + resident_rom_offset;
inline constexpr std::uint32_t resident_image_size = 0x60B40u;
inline constexpr std::uint32_t boot_window_size = 0x100000u;
inline constexpr std::uint32_t boot_stack_pointer = 0x800F80A0u;

} // namespace krvl::game_memory
