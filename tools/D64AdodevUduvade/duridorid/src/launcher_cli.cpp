// The start routine's command line: "--game <mod game id>" starts a game
// whose stored ROM is valid, "--game-mode <mod id>" picks one of its game
// modes. Option lists and complaints go to standard error.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "game_internal.hpp"
#include "recomp/launcher.hpp"
#include "recomp/launcher_mods.hpp"
#include "recomp/mods.hpp"

namespace {

using recomp::mods::GameModeCandidate;

// Empty when the mod system offers no listing; otherwise the listing is taken while holding the
// mod context's lock.
std::vector<GameModeCandidate> mods_of_game(const std::string& mod_game_id) {
    const auto& services = recomp::mods::get_launcher_services();
    if (services.get_mods_of_game == nullptr) {
        return {};
    }
    std::lock_guard lock{recomp::mod_context_mutex};
    return services.get_mods_of_game(mod_game_id);
}

void print_cli_game_mode_options(const std::vector<GameModeCandidate>& mods) {
    for (const GameModeCandidate& mod : mods) {
        // Only mods that are custom game modes are listed; one that is neither enabled nor
        // auto-enabled is still shown, marked disabled.
        if (mod.custom_game_mode) {
            std::fprintf(stderr, "\"%s\" (%s)%s\n", mod.mod_id.c_str(), mod.display_name.c_str(),
                         mod.enabled || mod.auto_enabled ? "" : " (Disabled)");
        }
    }
}

void print_game_not_available(const std::string& game) {
    std::fprintf(stderr, "Game \"%s\" is not available. Possible options are:\n", game.c_str());
    recomp::launcher::print_cli_game_options();
}

// Linear search of the registered games by mod game id; the first match wins and null means none.
const recomp::GameEntry* find_by_mod_game_id(const std::string& mod_game_id) {
    for (const recomp::GameEntry* game : recomp::internal::registered_games()) {
        if (game->mod_game_id == mod_game_id) {
            return game;
        }
    }
    return nullptr;
}

// The chosen game mode; nothing when the run must not start.
std::optional<std::string> choose_game_mode(const recomp::GameEntry& game, const std::string& game_mode) {
    std::vector<GameModeCandidate> mods = mods_of_game(game.mod_game_id);
    for (const GameModeCandidate& mod : mods) {
        // Only an exact id that names a custom game mode matches; a mod with that id that is not a
        // game mode is skipped like any other mod.
        if (mod.mod_id != game_mode || !mod.custom_game_mode) {
            continue;
        }
        if (mod.enabled || mod.auto_enabled) {
            return mod.mod_id;
        }
        // A matching but disabled mode leaves the loop, so this message is followed by the
        // not-available one and the list of modes.
        std::fprintf(stderr, "Game mode \"%s\" is disabled. Please enable it on the mods menu first.\n",
                     game_mode.c_str());
        break;
    }
    std::fprintf(stderr, "Game mode \"%s\" is not available. Possible options are:\n", game_mode.c_str());
    print_cli_game_mode_options(mods);
    return std::nullopt;
}

} // namespace

namespace recomp::launcher {

void print_cli_game_options() {
    for (const GameEntry* game : internal::registered_games()) {
        std::fprintf(stderr, "\"%s\" (%s)%s\n", game->mod_game_id.c_str(), game->display_name.c_str(),
                     internal::is_valid_game_rom(game->game_id) ? "" : " (No ROM)");
    }
}

// Options are scanned left to right and unknown arguments are ignored; a repeated --game or
// --game-mode keeps the last value. Nothing starts unless --game names a registered game with a
// valid ROM and any given game mode is usable; e.g. "--game x --game-mode" lists the game modes of
// x and returns.
void parse_cli(int argc, char** argv) {
    std::optional<std::string> game;
    std::optional<std::string> game_mode;
    bool game_mode_without_value = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--game") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "No argument was specified for the game. Possible options are:\n");
                print_cli_game_options();
                return;
            }
            game = argv[++i];
        } else if (arg == "--game-mode") {
            // A value is missing only when --game-mode is the last argument, so any --game has
            // been seen by now; without one there is no game whose modes could be listed.
            if (i + 1 >= argc) {
                if (!game.has_value()) {
                    std::fprintf(stderr, "No argument was specified for the game mode. The game must be specified "
                                         "first to show the options.\n");
                    return;
                }
                game_mode_without_value = true;
                break;
            }
            game_mode = argv[++i];
        }
    }
    if (!game.has_value()) {
        return;
    }

    const GameEntry* entry = find_by_mod_game_id(*game);
    if (entry == nullptr) {
        print_game_not_available(*game);
        return;
    }
    // A registered game with no valid stored ROM is refused here, before start_game is reached.
    if (!internal::is_valid_game_rom(entry->game_id)) {
        std::fprintf(stderr, "Game \"%s\" does not have a valid ROM. Please select a ROM on the launcher first.\n",
                     game->c_str());
        print_game_not_available(*game);
        return;
    }

    std::string chosen_mode;
    // Checked only after the game passed its checks, so the mode list printed belongs to a game
    // that could start.
    if (game_mode_without_value) {
        std::fprintf(stderr, "No argument was specified for the game mode. Possible options are:\n");
        print_cli_game_mode_options(mods_of_game(entry->mod_game_id));
        return;
    }
    if (game_mode.has_value()) {
        std::optional<std::string> mode = choose_game_mode(*entry, *game_mode);
        if (!mode.has_value()) {
            return;
        }
        chosen_mode = *mode;
    }
    // chosen_mode stays empty when no --game-mode was given.
    start_game(entry->game_id, chosen_mode);
}

} // namespace recomp::launcher
