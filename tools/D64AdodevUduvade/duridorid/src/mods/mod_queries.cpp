// Read-only questions about the opened mods.
#include "D64Ovodir/context.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

std::string ModContext::get_mod_display_name(uint64_t mod_index) const {
    // mod_index is used unchecked, so it must name an opened mod; the same holds for the other
    // index-based getters below.
    return opened_mods[mod_index].manifest.display_name;
}

std::filesystem::path ModContext::get_mod_path(uint64_t mod_index) const {
    return opened_mods[mod_index].manifest.mod_root_path;
}

std::pair<std::string, std::string> ModContext::get_mod_import_info(uint64_t mod_index, uint64_t import_index) const {
    // recompiler_context is dereferenced without a check, and import_index is not checked either.
    // The result pairs the import's dependency name with the symbol's name.
    const D64Ovodir::Context& context = *opened_mods[mod_index].recompiler_context;
    const D64Ovodir::ImportSymbol& import = context.import_symbols[import_index];
    return {context.dependencies[import.dependency_index], import.base.name};
}

recomp::Version ModContext::get_mod_version(uint64_t mod_index) const {
    return opened_mods[mod_index].manifest.version;
}

std::string ModContext::get_mod_id(uint64_t mod_index) const { return opened_mods[mod_index].manifest.mod_id; }

std::filesystem::path ModContext::get_mod_filename(const std::string& mod_id) const {
    auto found = opened_mods_by_id.find(mod_id);
    return found == opened_mods_by_id.end() ? std::filesystem::path{}
                                            : opened_mods[found->second].manifest.mod_root_path;
}

uint64_t ModContext::get_mod_order_index(const std::string& mod_id) const {
    auto found = opened_mods_by_id.find(mod_id);
    // ~0 marks "no position". It is given for an unknown id and for a mod that mod_order_lookup
    // does not yet cover, such as after close_mods cleared it.
    if (found == opened_mods_by_id.end() || found->second >= mod_order_lookup.size()) {
        return ~uint64_t{0};
    }
    return mod_order_lookup[found->second];
}

// The event and hook tables order their callbacks by this; an index past the
// opened mods has no position, like an unknown id.
uint64_t ModContext::get_mod_order_index(uint64_t mod_index) const {
    return mod_index < mod_order_lookup.size() ? mod_order_lookup[mod_index] : ~uint64_t{0};
}

const recomp::config::ConfigSchema& ModContext::get_mod_config_schema(const std::string& mod_id) const {
    auto found = opened_mods_by_id.find(mod_id);
    // An unknown id gives empty_schema, so the caller always receives a reference.
    return found == opened_mods_by_id.end() ? empty_schema
                                            : opened_mods[found->second].config.get_config_schema();
}

recomp::config::Config* ModContext::get_mod_config(const std::string& mod_id) {
    auto found = opened_mods_by_id.find(mod_id);
    // Returns a pointer into opened_mods, or null for an unknown id.
    return found == opened_mods_by_id.end() ? nullptr : &opened_mods[found->second].config;
}

const std::vector<char>& ModContext::get_mod_thumbnail(const std::string& mod_id) const {
    auto found = opened_mods_by_id.find(mod_id);
    return found == opened_mods_by_id.end() ? empty_bytes : opened_mods[found->second].thumbnail;
}

std::optional<ModDetails> ModContext::get_details_for_mod(const std::string& mod_id) const {
    auto found = opened_mods_by_id.find(mod_id);
    if (found == opened_mods_by_id.end()) {
        return std::nullopt;
    }
    return opened_mods[found->second].get_details();
}

std::vector<ModDetails> ModContext::get_all_mod_details(const std::string& mod_game_id) {
    // An empty game id skips the game lookup and lists every mod in display order; otherwise a mod
    // is listed when its game_indices contain the game's index.
    const uint64_t game_index = mod_game_id.empty() ? no_game : game_index_or_none(mod_game_id);
    std::vector<ModDetails> details;
    for (uint64_t mod_index : opened_mods_order) {
        const ModHandle& mod = opened_mods[mod_index];
        if (mod_game_id.empty() ||
            std::find(mod.game_indices.begin(), mod.game_indices.end(), game_index) != mod.game_indices.end()) {
            details.push_back(mod.get_details());
        }
    }
    return details;
}

uint64_t ModContext::game_mode_count(const std::string& mod_game_id, bool include_disabled) const {
    const uint64_t game_index = mod_game_id.empty() ? no_game : game_index_or_none(mod_game_id);
    uint64_t count = 0;
    // Walks opened_mods in open order, not display order. A mod counts when it matches the game,
    // is enabled or auto-enabled unless include_disabled is set, and declares custom_gamemode.
    for (const ModHandle& mod : opened_mods) {
        if (!mod_game_id.empty() &&
            std::find(mod.game_indices.begin(), mod.game_indices.end(), game_index) == mod.game_indices.end()) {
            continue;
        }
        const std::string& id = mod.manifest.mod_id;
        if (!include_disabled && !enabled_mods.contains(id) && !auto_enabled_mods.contains(id)) {
            continue;
        }
        count += mod.manifest.custom_gamemode ? 1 : 0;
    }
    return count;
}

} // namespace recomp::mods
