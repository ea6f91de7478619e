// Enabling mods, their order, dependencies and deprecation.
#include "mod_config_queue.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

// Major, minor and patch in order; the suffix never takes part.
int compare_versions(const recomp::Version& a, const recomp::Version& b) {
    // Returns -1, 0 or 1 at the first part that differs: 1.2.9 against 1.3.0 gives -1 at the minor
    // part.
    if (a.major != b.major) {
        return a.major < b.major ? -1 : 1;
    }
    if (a.minor != b.minor) {
        return a.minor < b.minor ? -1 : 1;
    }
    if (a.patch != b.patch) {
        return a.patch < b.patch ? -1 : 1;
    }
    return 0;
}

bool is_every_version(const recomp::Version& version) {
    // All three parts at -1 with no suffix marks a deprecation that covers every version.
    return version.major == -1 && version.minor == -1 && version.patch == -1 && version.suffix.empty();
}

bool lists_game(const ModHandle& mod, uint64_t game_index) {
    return std::find(mod.game_indices.begin(), mod.game_indices.end(), game_index) != mod.game_indices.end();
}

} // namespace

bool ModContext::is_mod_deprecated(const std::string& mod_id, const recomp::Version& version) const {
    auto row = deprecated_mods.find(mod_id);
    if (row == deprecated_mods.end() || row->second.status == DeprecationStatus::NotDeprecated) {
        return false;
    }
    if (is_every_version(row->second.version)) {
        return true;
    }
    // The listed version and every earlier one are deprecated: with 2.0.0 listed, 1.9.0 and 2.0.0
    // are, 2.0.1 is not, whatever the suffixes.
    return compare_versions(version, row->second.version) <= 0;
}

DeprecationStatus ModContext::get_mod_deprecation_status(const std::string& mod_id) const {
    auto row = deprecated_mods.find(mod_id);
    return row == deprecated_mods.end() ? DeprecationStatus::NotDeprecated : row->second.status;
}

recomp::Version ModContext::get_mod_deprecation_version(const std::string& mod_id) const {
    auto row = deprecated_mods.find(mod_id);
    return row == deprecated_mods.end() ? recomp::Version{} : row->second.version;
}

bool ModContext::is_mod_enabled(const std::string& mod_id) const { return enabled_mods.contains(mod_id); }

bool ModContext::is_mod_auto_enabled(const std::string& mod_id) const { return auto_enabled_mods.contains(mod_id); }

void ModContext::call_content_callbacks(const ModHandle& mod, bool enabled) {
    // Callbacks run in the mod's content_types order, and a type without the matching callback is
    // skipped.
    for (ModContentTypeId id : mod.content_types) {
        const ModContentType& type = content_types[id.value];
        auto callback = enabled ? type.on_enabled : type.on_disabled;
        if (callback != nullptr) {
            callback(*this, mod);
        }
    }
}

// Adds the required dependencies reached from `mod_id` to `auto_enabled`.
void ModContext::auto_enable_dependencies_of(const std::string& mod_id, std::unordered_set<std::string>& auto_enabled,
                                             bool run_callbacks) {
    // Iterative depth-first walk; a dependency already in `auto_enabled` is skipped, which also
    // ends cycles, and optional dependencies or ones deprecated at their required version are
    // never followed.
    std::vector<std::string> stack{mod_id};
    while (!stack.empty()) {
        const std::string current = std::move(stack.back());
        stack.pop_back();
        auto mod = opened_mods_by_id.find(current);
        if (mod == opened_mods_by_id.end()) {
            // An id that was never opened still ends up in the set but has no manifest to walk.
            continue;
        }
        for (const Dependency& dependency : opened_mods[mod->second].manifest.dependencies) {
            if (dependency.optional || auto_enabled.contains(dependency.mod_id) ||
                is_mod_deprecated(dependency.mod_id, dependency.version)) {
                continue;
            }
            auto_enabled.insert(dependency.mod_id);
            stack.push_back(dependency.mod_id);
            auto dependency_mod = opened_mods_by_id.find(dependency.mod_id);
            // Callbacks run only for a dependency newly added here and only if it is opened.
            if (run_callbacks && dependency_mod != opened_mods_by_id.end()) {
                call_content_callbacks(opened_mods[dependency_mod->second], true);
            }
        }
    }
}

void ModContext::enable_mod(const std::string& mod_id, bool enabled, bool trigger_save) {
    // The lock is held for the whole change, including every content callback.
    std::lock_guard lock{opened_mods_mutex};
    auto found = opened_mods_by_id.find(mod_id);
    if (found == opened_mods_by_id.end()) {
        return;
    }
    const ModHandle& mod = opened_mods[found->second];
    const bool game_active = active_game != no_game;
    // While a game is active, only runtime-toggleable mods that list that game can change; a
    // deprecated mod is never enabled or disabled.
    if (game_active && (!mod.runtime_toggleable || !lists_game(mod, active_game))) {
        return;
    }
    if (is_mod_deprecated(mod.manifest.mod_id, mod.manifest.version)) {
        return;
    }
    if (enabled) {
        // insert reports false for a mod already enabled, so enabling it again changes nothing but
        // the save request.
        if (enabled_mods.insert(mod_id).second) {
            if (game_active) {
                call_content_callbacks(mod, true);
            }
            auto_enable_dependencies_of(mod_id, auto_enabled_mods, game_active);
        }
    } else if (enabled_mods.erase(mod_id) != 0) {
        if (game_active) {
            call_content_callbacks(mod, false);
        }
        // The needed set is rebuilt from every mod still enabled, so a dependency shared with
        // another enabled mod stays auto-enabled.
        std::unordered_set<std::string> still_needed;
        for (const std::string& enabled_id : enabled_mods) {
            auto_enable_dependencies_of(enabled_id, still_needed, false);
        }
        if (game_active) {
            // Only auto-enabled mods that nothing needs any more get their disable callbacks.
            for (const std::string& old_id : auto_enabled_mods) {
                auto old_mod = opened_mods_by_id.find(old_id);
                if (!still_needed.contains(old_id) && old_mod != opened_mods_by_id.end()) {
                    call_content_callbacks(opened_mods[old_mod->second], false);
                }
            }
        }
        auto_enabled_mods = std::move(still_needed);
    }
    // Reached only when all the checks passed, even if the enabled sets ended up unchanged.
    if (trigger_save) {
        config_queue->enqueue(ModConfigQueueSave{});
    }
}

void ModContext::rebuild_mod_order_lookup() {
    // Mods missing from opened_mods_order keep the all-ones marker.
    mod_order_lookup.assign(opened_mods.size(), ~uint64_t{0});
    for (size_t position = 0; position < opened_mods_order.size(); position++) {
        mod_order_lookup[opened_mods_order[position]] = position;
    }
}

void ModContext::set_mod_index(const std::string& mod_game_id, const std::string& mod_id, uint64_t index) {
    std::lock_guard lock{opened_mods_mutex};
    const uint64_t game_index = game_index_or_none(mod_game_id);
    auto found = opened_mods_by_id.find(mod_id);
    if (found == opened_mods_by_id.end()) {
        return;
    }
    const uint64_t moved = found->second;
    // The mod lands with exactly `index` mods of the game before it (counting
    // every other mod of that game, wherever the mod itself stood), or last;
    // it stays in the order once whatever game it lists.
    auto counts = [&](uint64_t mod_index) {
        return mod_index != moved && (mod_game_id.empty() || lists_game(opened_mods[mod_index], game_index));
    };
    size_t previous = 0;          // position just after the (index - 1)-th counted mod
    size_t target = opened_mods_order.size(); // position of the index-th counted mod
    uint64_t counted = 0;
    for (size_t position = 0; position < opened_mods_order.size(); position++) {
        if (!counts(opened_mods_order[position])) {
            continue;
        }
        // If fewer than `index` mods count, target stays at the end and the mod goes last.
        if (counted == index) {
            target = position;
            break;
        }
        counted++;
        previous = position + 1;
    }
    auto current = std::find(opened_mods_order.begin(), opened_mods_order.end(), moved);
    const size_t current_position = static_cast<size_t>(current - opened_mods_order.begin());
    // Example: order [A, B, C] with all three counting and C moved to 1: A raises counted to 1 and
    // previous to 1, B gives target 1, C at 2 is not before the target, so C is erased and
    // inserted at 1, giving [A, C, B].
    const bool already_there = target < opened_mods_order.size() && current != opened_mods_order.end() &&
                               current_position >= previous && current_position < target;
    if (!already_there) {
        if (current != opened_mods_order.end()) {
            opened_mods_order.erase(current);
            // Erasing a slot before the target shifts the target one place left.
            if (current_position < target) {
                target--;
            }
        }
        opened_mods_order.insert(opened_mods_order.begin() + static_cast<std::ptrdiff_t>(target), moved);
    }
    rebuild_mod_order_lookup();
    // on_reordered runs once for each content type the moved mod lists, and the save is queued
    // even when the order did not change.
    for (ModContentTypeId id : opened_mods[moved].content_types) {
        if (content_types[id.value].on_reordered != nullptr) {
            content_types[id.value].on_reordered(*this);
        }
    }
    config_queue->enqueue(ModConfigQueueSave{});
}

// 0 means met, 1 that the mod declares no such dependency, 2 that it is not loaded, 3 that the
// loaded version is older than required: 1.3.9 loaded against 1.4.0 required gives 3; mod_index is
// not range-checked.
int32_t ModContext::is_dependency_met(uint64_t mod_index, const std::string& dependency_id) const {
    const ModManifest& manifest = opened_mods[mod_index].manifest;
    auto declared = manifest.dependencies_by_id.find(dependency_id);
    if (declared == manifest.dependencies_by_id.end()) {
        return 1;
    }
    auto loaded = loaded_mods_by_id.find(dependency_id);
    if (loaded == loaded_mods_by_id.end()) {
        return 2;
    }
    const recomp::Version& required = manifest.dependencies[declared->second].version;
    if (compare_versions(opened_mods[loaded->second].manifest.version, required) < 0) {
        return 3;
    }
    return 0;
}

} // namespace recomp::mods
