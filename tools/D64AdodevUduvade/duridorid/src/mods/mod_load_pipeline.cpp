// Loading the enabled mods of a game into the running game in one pass, and
// undoing it.
#include <algorithm>
#include <cstdio>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/live_generator.hpp"
#include "recomp/mod_hook_regen.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "recomp/pi.hpp"
#include "recomp/rom_patcher.hpp"

namespace recomp::mods {

namespace {

// Name of the patch file read from inside the one active mod that carries ROM patch content.
constexpr const char* rom_patch_file = "patch.bps";

// True when version is strictly older than required, comparing major, then minor, then patch; e.g.
// 1.2.3 against 1.3.0 is below at the minor field, and equal versions are not below.
bool version_below(const recomp::Version& version, const recomp::Version& required) {
    if (version.major != required.major) return version.major < required.major;
    if (version.minor != required.minor) return version.minor < required.minor;
    return version.patch < required.patch;
}

// Only the three numbers, e.g. "1.4.0", for the dependency version message.
std::string plain_version(const recomp::Version& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

// The error text alone, or "text:param" when there is a parameter.
std::string code_error_detail(CodeModLoadError error, const std::string& error_param) {
    return error_param.empty() ? error_to_string(error) : error_to_string(error) + ":" + error_param;
}

} // namespace

// Resets the mod's section addresses, rejects it when the running project is older than the mod's
// minimum, and otherwise runs the on_enabled callback of each of its content types in the order
// the mod lists them; content_types is indexed by the id's value.
ModLoadError ModContext::load_mod(ModHandle& mod, std::string& error_param) {
    mod.section_load_addresses.clear();
    if (version_below(recomp::get_project_version(), mod.manifest.minimum_recomp_version)) {
        error_param = mod.manifest.minimum_recomp_version.to_string();
        return ModLoadError::MinimumRecompVersionNotMet;
    }
    for (ModContentTypeId id : mod.content_types) {
        if (content_types[id.value].on_enabled != nullptr) {
            content_types[id.value].on_enabled(*this, mod);
        }
    }
    return ModLoadError::Good;
}

// Any dependency list, even one of only optional entries, makes the mod not toggleable at runtime,
// and each required dependency that is loaded becomes not toggleable too. Optional entries are
// never checked. Results go into errors, which is cleared first.
void ModContext::check_dependencies(ModHandle& mod, std::vector<std::pair<ModLoadError, std::string>>& errors) {
    errors.clear();
    if (mod.manifest.dependencies.empty()) {
        return;
    }
    mod.runtime_toggleable = false;
    for (const Dependency& dependency : mod.manifest.dependencies) {
        if (dependency.optional) {
            continue;
        }
        // Looked up among the mods chosen for this load, so this must run after every active mod
        // has been entered in loaded_mods_by_id.
        auto loaded = loaded_mods_by_id.find(dependency.mod_id);
        if (loaded == loaded_mods_by_id.end()) {
            errors.emplace_back(ModLoadError::MissingDependency, dependency.mod_id);
            continue;
        }
        ModHandle& dependency_mod = opened_mods[loaded->second];
        dependency_mod.runtime_toggleable = false;
        // The manifest version is a lower bound: requiring 1.2.0 and finding 1.1.5 gives the
        // message requires mod "core" 1.2.0, got 1.1.5.
        if (version_below(dependency_mod.manifest.version, dependency.version)) {
            errors.emplace_back(ModLoadError::WrongDependencyVersion,
                                "requires mod \"" + dependency.mod_id + "\" " + plain_version(dependency.version) +
                                    ", got " + plain_version(dependency_mod.manifest.version));
        }
    }
}

// A mod is chosen when it lists this game, is enabled or auto-enabled, and is either not a custom
// game mode or is the selected mode itself. Every chosen mod is recorded in active and
// loaded_mods_by_id even when its load fails, and all failures are collected before the result is
// returned.
ModLoadError ModContext::choose_and_prepare_mods(uint64_t game_index, const std::string& game_mode_id,
                                                 std::vector<size_t>& active,
                                                 std::vector<ModLoadErrorDetails>& errors) {
    for (size_t i = 0; i < opened_mods.size(); i++) {
        ModHandle& mod = opened_mods[i];
        const std::string& id = mod.manifest.mod_id;
        const bool for_game = std::find(mod.game_indices.begin(), mod.game_indices.end(), game_index) !=
                              mod.game_indices.end();
        const bool chosen = enabled_mods.contains(id) || auto_enabled_mods.contains(id);
        const bool in_mode = !mod.manifest.custom_gamemode || id == game_mode_id;
        if (!for_game || !chosen || !in_mode) {
            continue;
        }
        active.push_back(i);
        // emplace leaves an existing entry in place, so with a repeated id the first index stays.
        loaded_mods_by_id.emplace(id, i);
        std::printf("Loading mod %s\n", id.c_str());
        std::string error_param;
        if (load_mod(mod, error_param) != ModLoadError::Good) {
            errors.emplace_back(id, ModLoadError::MinimumRecompVersionNotMet, error_param);
        }
    }
    return errors.empty() ? ModLoadError::Good : ModLoadError::MinimumRecompVersionNotMet;
}

// Allows at most one active mod with ROM patch content: each later one adds a conflict error
// naming the first. With no such mod nothing changes and true is returned; otherwise the mod's
// patch file is applied to the current ROM and the result replaces the stored ROM.
bool ModContext::apply_rom_patch(const std::vector<size_t>& active, std::vector<ModLoadErrorDetails>& errors) {
    const ModHandle* patch_mod = nullptr;
    for (size_t index : active) {
        const ModHandle& mod = opened_mods[index];
        if (std::find(mod.content_types.begin(), mod.content_types.end(), rom_patch_content_type_id) ==
            mod.content_types.end()) {
            continue;
        }
        if (patch_mod == nullptr) {
            patch_mod = &mod;
        } else {
            errors.emplace_back(mod.manifest.mod_id, ModLoadError::RomPatchConflict,
                                "conflicts with " + patch_mod->manifest.display_name);
        }
    }
    // Reached with no patch mod or with conflicts; true only in the first case.
    if (!errors.empty() || patch_mod == nullptr) {
        return errors.empty();
    }
    bool exists = false;
    const std::vector<char> patch = patch_mod->manifest.file_handle->read_file(rom_patch_file, exists);
    if (!exists) {
        errors.emplace_back(patch_mod->manifest.mod_id, ModLoadError::FailedToLoadPatch, "Internal error");
        return false;
    }
    RomBytes patched;
    const auto patch_bytes = std::span(reinterpret_cast<const uint8_t*>(patch.data()), patch.size());
    if (recomp::patcher::patch_rom(recomp::get_rom(), patch_bytes, patched) != recomp::patcher::patch_ok) {
        errors.emplace_back(patch_mod->manifest.mod_id, ModLoadError::FailedToLoadPatch, "");
        return false;
    }
    recomp::set_rom_contents(std::move(patched));
    return true;
}

// Places, loads and links every code mod, one step at a time for all of them.
bool ModContext::link_code_mods(uint8_t* rdram, int32_t load_address, uint32_t& ram_used, bool hooks_available,
                                const BasePatchedFuncs& base_patched_funcs,
                                std::vector<ModLoadErrorDetails>& errors) {
    auto record = [&](size_t index, CodeModLoadError error, const std::string& error_param) {
        errors.emplace_back(opened_mods[index].manifest.mod_id, ModLoadError::FailedToLoadCode,
                            code_error_detail(error, error_param));
    };
    // Indexed by position in opened_mods, so it covers every mod whether or not it holds code.
    std::vector<uint32_t> base_event_indices(opened_mods.size(), 0);
    const auto& section_vrom_map = recomp::overlays::get_vrom_to_section_map();
    for (size_t index : loaded_code_mods) {
        // num_events as it stood before this mod's init is kept as the first index of its events,
        // which the load pass below is given.
        const size_t first_event = num_events;
        uint32_t mod_ram = 0;
        std::string error_param;
        const CodeModLoadError error = init_mod_code(rdram, section_vrom_map, opened_mods[index], load_address,
                                                     hooks_available, mod_ram, error_param);
        if (error != CodeModLoadError::Good) {
            record(index, error, error_param);
            continue;
        }
        // Each mod is placed right after the previous one; the sum is done in uint32_t so an
        // address such as 0x80800000, negative as int32_t, plus 0x2000 gives 0x80802000 without
        // signed overflow.
        load_address = static_cast<int32_t>(static_cast<uint32_t>(load_address) + mod_ram);
        ram_used += mod_ram;
        base_event_indices[index] = static_cast<uint32_t>(first_event);
    }
    // Every mod's init error is collected before stopping, and the event and hook tables below are
    // sized from the totals only once all inits have succeeded.
    if (!errors.empty()) {
        return false;
    }
    setup_events(num_events);
    setup_hooks(hook_slots.size());
    // Every slot starts unprocessed; set_up_hooks later rebuilds the functions of slots still
    // marked false.
    processed_hook_slots.assign(hook_slots.size(), false);
    for (size_t index : loaded_code_mods) {
        std::string error_param;
        const CodeModLoadError error =
            load_mod_code(rdram, opened_mods[index], base_event_indices[index], error_param);
        if (error != CodeModLoadError::Good) {
            record(index, error, error_param);
        }
    }
    if (!errors.empty()) {
        return false;
    }
    // Runs only once every mod's code has loaded without error.
    for (size_t index : loaded_code_mods) {
        std::string error_param;
        const CodeModLoadError error =
            resolve_code_dependencies(opened_mods[index], index, base_patched_funcs, error_param);
        if (error != CodeModLoadError::Good) {
            record(index, error, error_param);
        }
    }
    return errors.empty();
}

// Sets each slot's hook type from its definition, then collects the slots still unprocessed; with
// none, no function is rebuilt and no errors come back. Otherwise they are sorted and their
// functions are rebuilt from the given ROM image.
std::vector<ModLoadErrorDetails> ModContext::set_up_hooks(const BasePatchedFuncs& base_patched_funcs,
                                                          std::span<const uint8_t> rom) {
    std::vector<std::pair<HookDefinition, size_t>> unprocessed;
    for (const auto& [definition, slot] : hook_slots) {
        set_hook_type(slot, definition.at_return);
        if (!processed_hook_slots[slot]) {
            unprocessed.emplace_back(definition, slot);
        }
    }
    if (unprocessed.empty()) {
        return {};
    }
    sort_in_regeneration_order(unprocessed);
    return regenerate_with_hooks(unprocessed, recomp::overlays::get_vrom_to_section_map(), base_patched_funcs, rom);
}

std::vector<ModLoadErrorDetails> ModContext::load_mods(const recomp::GameEntry& game_entry,
                                                       const std::string& game_mode_id, uint8_t* rdram,
                                                       int32_t load_address, uint32_t& ram_used) {
    // A second load would patch functions that are already patched and place
    // code over code in use: refuse it before anything changes.
    if (!patched_funcs.empty() || active_game != no_game) {
        std::printf("Mods already loaded!\n");
        return {ModLoadErrorDetails{game_entry.mod_game_id, ModLoadError::FailedToLoadCode, "Mods already loaded"}};
    }
    // ram_used counts only this load, and the event count starts again from the base game's
    // events.
    ram_used = 0;
    num_events = recomp::overlays::num_base_events();
    loaded_code_mods.clear();

    // The image hooked functions are rebuilt from, kept apart from a patch
    // this load may apply to the stored ROM.
    std::vector<uint8_t> base_rom;
    // A compressed image without a decompressor leaves base_rom empty, which link_code_mods
    // receives as hooks being unavailable.
    if (game_entry.compressed_code) {
        if (game_entry.rom_decompressor != nullptr) {
            base_rom = game_entry.rom_decompressor(recomp::get_rom());
        }
    } else {
        const std::span<const uint8_t> rom = recomp::get_rom();
        base_rom.assign(rom.begin(), rom.end());
    }
    const BasePatchedFuncs base_patched_funcs = recomp::overlays::get_base_patched_funcs();

    uint64_t game_index = no_game;
    // Nothing has been registered yet, so this failure returns without calling unload_mods.
    if (!get_game_index(game_entry.mod_game_id, game_index)) {
        return {ModLoadErrorDetails{game_entry.mod_game_id, ModLoadError::InvalidGame, ""}};
    }

    std::vector<ModLoadErrorDetails> errors;
    std::vector<size_t> active;
    // Every failure from here on undoes the partial load through unload_mods before handing back
    // the collected errors.
    auto fail = [&] {
        unload_mods();
        return errors;
    };
    if (choose_and_prepare_mods(game_index, game_mode_id, active, errors) != ModLoadError::Good) {
        return fail();
    }
    if (!apply_rom_patch(active, errors)) {
        return fail();
    }
    // Checked only after every active mod is in loaded_mods_by_id and the ROM patch is settled, so
    // a dependency later in opened_mods is still found.
    for (size_t index : active) {
        std::vector<std::pair<ModLoadError, std::string>> dependency_errors;
        check_dependencies(opened_mods[index], dependency_errors);
        for (auto& [error, detail] : dependency_errors) {
            errors.emplace_back(opened_mods[index].manifest.mod_id, error, detail);
        }
    }
    if (!errors.empty()) {
        return fail();
    }
    if (!link_code_mods(rdram, load_address, ram_used, !base_rom.empty(), base_patched_funcs, errors)) {
        return fail();
    }
    // Hooks are rebuilt from base_rom, the image copied before any ROM patch was applied.
    errors = set_up_hooks(base_patched_funcs, base_rom);
    if (!errors.empty()) {
        return fail();
    }
    // active_game is set last, so it marks only a load that fully succeeded.
    finish_event_setup(*this);
    finish_hook_setup(*this);
    active_game = game_index;
    return {};
}

// Puts back the saved bytes of each patched function, then clears the per-load tables and returns
// the event count to the base game's.
void ModContext::unload_mods() {
    for (const auto& [function, data] : patched_funcs) {
        unpatch_func(function, data.replaced_bytes);
    }
    patched_funcs.clear();
    loaded_mods_by_id.clear();
    hook_slots.clear();
    processed_hook_slots.clear();
    shims.clear();
    reset_events();
    reset_hooks();
    active_game = no_game;
    num_events = recomp::overlays::num_base_events();
}

} // namespace recomp::mods
