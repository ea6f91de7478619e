#pragma once
// The parsed mod.json of a mod and its reader.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "recomp/config.hpp"
#include "recomp/game.hpp"
#include "recomp/mod_files.hpp"

namespace recomp::mods {

struct Dependency {
    std::string mod_id;
    recomp::Version version; // lowest acceptable version; 0.0.0 when none is named
    bool optional = false;
};

struct NativeLibraryManifest {
    std::string name;
    std::vector<std::string> exports;
};

struct ModManifest {
    std::filesystem::path mod_root_path; // empty for a mod read from memory
    std::vector<std::string> mod_game_ids;
    std::string mod_id;
    std::string display_name;
    std::string description;
    std::string short_description;
    std::vector<std::string> authors;
    // "dependencies" entries, then "optional_dependencies" entries.
    std::vector<Dependency> dependencies;
    // Position of each dependency id in `dependencies` (its first entry).
    std::unordered_map<std::string, size_t> dependencies_by_id;
    recomp::Version minimum_recomp_version;
    recomp::Version version;
    bool enabled_by_default = false;
    bool custom_gamemode = false;
    std::vector<NativeLibraryManifest> native_libraries;
    std::unique_ptr<ModFileHandle> file_handle;
};

// Fills `manifest` from the bytes of a mod.json and, with a non-null
// `config`, adds the options of its "config_schema" to `config`. Returns Good
// or the first failure, with the offending key (or value) in `error_param`.
ModOpenError parse_manifest(ModManifest& manifest, const std::vector<char>& bytes, std::string& error_param,
                            recomp::config::Config* config);

// Why `mod_id` cannot be a mod id, in words that begin with "id" (the detail
// of the opening error); empty when it can. A mod id names the mod's option
// file and its save folder, so it must be a file name of its own on every
// system (recomp::file_name_problem); it is otherwise free.
std::string mod_id_problem(const std::string& mod_id);

// Parses "id" or "id:major.minor.patch[suffix]"; false leaves `dependency` as it was.
bool parse_dependency(const std::string& text, Dependency& dependency);

} // namespace recomp::mods
