// The mod system's services for the runtime's start routine.
#include "D64Ovodir/live_generator.hpp"
#include "recomp/launcher_mods.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

// Runs a folder scan and turns each error into the launcher's failure form, with the error code
// given as text and its parameter kept.
std::vector<ModOpenFailure> scan_folder(const std::filesystem::path& mods_folder) {
    std::vector<ModOpenFailure> failures;
    for (const ModOpenErrorDetails& error : get_mod_context().scan_mod_folder(mods_folder)) {
        failures.push_back({error.mod_path, error_to_string(error.error), error.error_param});
    }
    return failures;
}

void load_config() { get_mod_context().load_mods_config(); }

// Lists every mod the context knows for the given game id, with whether each is enabled or
// auto-enabled; nothing is filtered out here.
std::vector<GameModeCandidate> mods_of_game(const std::string& mod_game_id) {
    ModContext& context = get_mod_context();
    std::vector<GameModeCandidate> candidates;
    for (const ModDetails& details : context.get_all_mod_details(mod_game_id)) {
        candidates.push_back({details.mod_id, details.display_name, details.custom_gamemode,
                              context.is_mod_enabled(details.mod_id), context.is_mod_auto_enabled(details.mod_id)});
    }
    return candidates;
}

// Leaves display_name untouched and returns false when no mod has this id.
bool display_name_of(const std::string& mod_id, std::string& display_name) {
    std::optional<ModDetails> details = get_mod_context().get_details_for_mod(mod_id);
    if (!details) {
        return false;
    }
    display_name = details->display_name;
    return true;
}

// Counts this load's RAM in a local first, so the caller's total grows only when every mod loaded;
// on any failure ram_used is left as it was.
std::vector<ModLoadFailure> load_game_mods(const GameEntry& game, const std::string& game_mode_id, uint8_t* rdram,
                                           int32_t load_address, uint32_t& ram_used) {
    uint32_t used = 0;
    std::vector<ModLoadFailure> failures;
    for (const ModLoadErrorDetails& error :
         get_mod_context().load_mods(game, game_mode_id, rdram, load_address, used)) {
        failures.push_back({error.mod_id, error_to_string(error.error), error.error_param});
    }
    if (failures.empty()) {
        ram_used += used;
    }
    return failures;
}

} // namespace

// Hands the runtime a table of these functions; designated initializers have to follow the member
// order of LauncherServices.
void install_launcher_services() {
    set_launcher_services(LauncherServices{
        .init_live_recompiler = D64Ovodir::live_recompiler_init,
        .scan_mod_folder = scan_folder,
        .load_mods_config = load_config,
        .get_mods_of_game = mods_of_game,
        .get_mod_display_name = display_name_of,
        .load_mods = load_game_mods,
        .register_mod_exports = register_mod_exports,
    });
}

} // namespace recomp::mods
