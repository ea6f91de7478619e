#pragma once
// The runtime's own start routine, for hosts that hand over their settings
// and let the runtime run the program: stored ROM images checked by hash, the
// mods folder, a 4 GiB guest address space, a small command line, and the
// boot of the chosen game on a "Game Start Thread".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "recomp/game.hpp"
#include "recomp/rsp.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/ultra.hpp"

namespace recomp {

struct Configuration {
    int argc = 0;
    char** argv = nullptr;
    Version project_version;
    // No window: an empty handle with thread id 0xFFFFFFFF.
    zaziridured::renderer::WindowHandle window_handle{};
    rsp::callbacks_t rsp_callbacks;
    zaziridured::renderer::callbacks_t renderer_callbacks;
    zaziridured::audio_callbacks_t audio_callbacks;
    zaziridured::input::callbacks_t input_callbacks;
    zaziridured::gfx_callbacks_t gfx_callbacks;
    zaziridured::events::callbacks_t events_callbacks;
    zaziridured::error_handling::callbacks_t error_handling_callbacks;
    zaziridured::threads::callbacks_t threads_callbacks;
    zaziridured::MessageQueueControl message_queue_control;
};

// The whole start, run and shutdown sequence; returns once the runtime has
// quit and every thread it started has been joined.
void start(const Configuration& config);

// The result of select_rom.
enum class RomValidation : int32_t {
    Accepted = 0,        // stored in big-endian order
    FileError = 1,       // empty, unreadable, or could not be stored
    NotARom = 2,
    OtherGame = 3,
    OtherRevision = 5,   // the right game, another revision
    UnknownGame = 6,     // the game id is not registered
};

// Marks every registered game whose stored image matches its hash as valid.
void check_all_stored_roms();
bool is_rom_valid(const std::u8string& game_id);
// Moves the stored image of the game into the ROM store. A stored image
// whose hash does not match is deleted; false then, and for an unknown id.
bool load_stored_rom(const std::u8string& game_id);
// Checks a user's ROM file for the game and stores it in big-endian order.
RomValidation select_rom(const std::filesystem::path& rom_path, const std::u8string& game_id);
// The mod game id of the current game ("" when no registered game is current).
std::string current_mod_game_id();

namespace mods {
std::filesystem::path get_mods_directory();
// Creates the mod folders and hands their paths to the mod context.
void initialize_mods();
// Opens the mods folder and reads the mod list, under one hold of
// recomp::mod_context_mutex.
void scan_mods();
} // namespace mods

// The steps of the start routine, open to tests.
namespace launcher {

enum class RomByteOrder : int32_t {
    BigEndian = 0,      // 80 37 12 40
    WordSwapped = 1,    // 40 12 37 80: the four bytes of each word reversed
    HalfwordSwapped = 2, // 37 80 40 12: the two bytes of each halfword swapped
    Unknown = 3,
};

RomByteOrder check_rom_start(std::span<const uint8_t> rom);
// In every 4-byte group moves byte k to position k ^ index_mask.
void byteswap_data(std::span<uint8_t> data, uint32_t index_mask);
// The hash that identifies a game's ROM image (XXH3, 64 bits).
uint64_t rom_hash(std::span<const uint8_t> data);
bool check_hash(std::span<const uint8_t> data, uint64_t expected_hash);
// Empty when the file cannot be opened.
std::vector<uint8_t> read_file(const std::filesystem::path& path);
// Replaces the file with a complete, flushed copy; false on any failure (the
// old file is then left as it was).
bool write_file(const std::filesystem::path& path, std::span<const uint8_t> data);
std::filesystem::path stored_rom_path(const GameEntry& game);
// Reads the stored image; a hash mismatch deletes it.
bool check_stored_rom(const GameEntry& game);

// The command line: "--game <mod game id>" and "--game-mode <mod id>".
void parse_cli(int argc, char** argv);
void print_cli_game_options();

// Boots the game once a start was requested; false asks the caller to wait
// for the next request.
bool wait_for_game_started(uint8_t* rdram, recomp_context* context);

// The guest memory of the running start routine (null before it is
// reserved), and whether the game's entry function has returned.
uint8_t* guest_memory();
bool game_entry_returned();

} // namespace launcher
} // namespace recomp
