#pragma once
// The start routine's view of the mod system and of the live generator.
//
// The start routine prepares the mod folders itself; opening mods, reading
// the mod list, the game-mode queries and mod loading belong to the mod
// registry and loader, and starting the live generator to the recompiler.
// They reach the start routine through this table, which the component that
// provides them fills in before recomp::start. An empty entry means "no such
// service": no mods are opened or loaded and no game mode is offered.
//
// Every entry except init_live_recompiler is called under
// recomp::mod_context_mutex; scan_mod_folder and load_mods_config under one
// hold of it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "recomp/game.hpp"

namespace recomp::mods {

// A mod that could not be opened.
struct ModOpenFailure {
    std::filesystem::path path;
    std::string error_text; // the fixed text of its error code
    std::string detail;
};

// A mod that could not be loaded.
struct ModLoadFailure {
    std::string mod_id;
    std::string error_text; // the fixed text of its error code
    std::string detail;     // may be empty
};

// A mod of a game, as the command line needs it.
struct GameModeCandidate {
    std::string mod_id;
    std::string display_name;
    bool custom_game_mode = false;
    bool enabled = false;
    bool auto_enabled = false;
};

struct LauncherServices {
    // Starts the live generator (D64Ovodir::live_recompiler_init).
    void (*init_live_recompiler)() = nullptr;
    // Opens the mods in the folder; one entry per mod that failed.
    std::vector<ModOpenFailure> (*scan_mod_folder)(const std::filesystem::path& mods_folder) = nullptr;
    void (*load_mods_config)() = nullptr;
    // All opened mods of the mod game id, in mod order.
    std::vector<GameModeCandidate> (*get_mods_of_game)(const std::string& mod_game_id) = nullptr;
    // The display name of an opened mod; false when no opened mod has the id.
    bool (*get_mod_display_name)(const std::string& mod_id, std::string& display_name) = nullptr;
    // Loads the game's active mods from the load address on and adds the RAM
    // their code took to ram_used.
    std::vector<ModLoadFailure> (*load_mods)(const GameEntry& game, const std::string& game_mode_id, uint8_t* rdram,
                                             int32_t load_address, uint32_t& ram_used) = nullptr;
    // Registers the option and hook exports for mods, in that order.
    void (*register_mod_exports)() = nullptr;
};

void set_launcher_services(const LauncherServices& services);
// Fills the table with the mod registry, the mod loader and the live
// generator.
void install_launcher_services();
const LauncherServices& get_launcher_services();

} // namespace recomp::mods
