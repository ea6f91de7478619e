#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recomp.h"

namespace recomp {

enum class SaveType : int32_t {
    None = 0,
    Eeprom4k = 1,
    Eeprom16k = 2,
    Sram = 3,
    FlashRam = 4,
    AnyMedium = 5,
};

struct GameEntry {
    uint64_t rom_hash = 0;
    std::string internal_name;
    std::string display_name;
    std::u8string game_id;
    std::string mod_game_id;
    SaveType save_type = SaveType::None;
    uint64_t reserved0 = 0;
    uint64_t reserved1 = 0;
    bool reserved_flag = false;
    std::vector<uint8_t> (*rom_decompressor)(std::span<const uint8_t> compressed_rom) = nullptr;
    bool compressed_code = false;
    gpr entrypoint_address = 0;
    recomp_func_t* entrypoint = nullptr;
    recomp_func_t* thread_create_callback = nullptr;
    recomp_func_t* on_init_callback = nullptr;

    // The name of the stored copy of the user's ROM in the configuration folder.
    std::u8string stored_filename() const { return game_id + u8".z64"; }
};

struct Version {
    int32_t major = -1;
    int32_t minor = -1;
    int32_t patch = -1;
    std::string suffix;

    static bool from_string(const std::string& text, Version& out);
    std::string to_string() const;
    friend bool operator==(const Version&, const Version&) = default;
};

enum class GameStatus : int32_t {
    Waiting = 0,
    Running = 1,
    Quit = 2,
};

bool register_game(const GameEntry& entry);
void start_game(const std::u8string& game_id, const std::string& game_mode_id);
std::string current_game_id();
// The registered record of the current game, or nullptr. Lock-free: the
// registry does not change once game threads run.
const GameEntry* current_game_entry();

SaveType get_save_type();
void set_save_type(SaveType type);
bool eeprom_allowed();
bool sram_allowed();
bool flashram_allowed();

void register_config_path(std::filesystem::path path);
std::filesystem::path get_config_path();
const Version& get_project_version();

GameStatus get_game_status();
// Blocks while the game status equals `old`.
void wait_game_status_change(GameStatus old);

} // namespace recomp

namespace zaziridured {
bool is_game_started();
void quit();
bool is_exited();
} // namespace zaziridured
