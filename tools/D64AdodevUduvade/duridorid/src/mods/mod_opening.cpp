// Opening mods and scanning the mods folder.
#include <cstdio>
#include <new>
#include <system_error>

#include "../config_internal.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

// The manifest's name, looked up by open_mod_from_manifest at the root of a mod's archive or
// folder.
const std::string manifest_name = "mod.json";

// A file or folder name as UTF-8; false when it cannot be represented.
bool name_as_utf8(const std::filesystem::path& name, std::string& out) {
    // u8string throws when the name cannot be converted, and the catch turns that into false with
    // `out` left unchanged; a name that converts still fails the UTF-8 check below if its bytes
    // are not valid.
    try {
        std::u8string text = name.u8string();
        out.assign(text.begin(), text.end());
    } catch (const std::exception&) {
        return false;
    }
    return recomp::config::internal::is_valid_utf8(out);
}

// The manifest of a mod that carries no mod.json: its file name gives its
// id. False, with the reason in `error_param` when there is one to give, for
// a name that cannot be a mod id.
bool fill_default_manifest(ModManifest& manifest, const std::unordered_map<std::string, uint64_t>& mod_game_ids,
                           std::string& error_param) {
    std::string stem;
    // The stem drops the extension, so a file "MyMod.nrm" gives the id "MyMod". A stem that cannot
    // be converted fails with no reason given, leaving error_param as it was.
    if (!name_as_utf8(manifest.mod_root_path.stem(), stem)) {
        return false;
    }
    // mod_id_problem gives an empty string for an acceptable id; otherwise its text completes the
    // sentence put in error_param.
    if (std::string problem = mod_id_problem(stem); !problem.empty()) {
        error_param = "the mod's file name gives its id, and its " + problem;
        return false;
    }
    // The root path and file handle are set aside while the manifest is reset, so every other
    // field set before this call is replaced by a default.
    std::filesystem::path root_path = std::move(manifest.mod_root_path);
    std::unique_ptr<ModFileHandle> file_handle = std::move(manifest.file_handle);
    manifest = ModManifest{};
    manifest.mod_root_path = std::move(root_path);
    manifest.file_handle = std::move(file_handle);
    // Every known game id is listed, so a mod without a manifest passes the game check in
    // open_mod_from_manifest for any game; the order follows the unordered_map's iteration.
    for (const auto& entry : mod_game_ids) {
        manifest.mod_game_ids.push_back(entry.first);
    }
    manifest.mod_id = stem;
    manifest.display_name = stem;
    manifest.authors = {"Unknown"};
    manifest.minimum_recomp_version = recomp::Version{0, 0, 0, ""};
    manifest.version = recomp::Version{0, 0, 0, ""};
    manifest.enabled_by_default = true;
    return true;
}

// Turns a mod id back into a path for error reports about embedded mods, which have no file of
// their own; a conversion that throws gives an empty path.
std::filesystem::path path_from_utf8(const std::string& text) {
    try {
        return std::filesystem::path{std::u8string{text.begin(), text.end()}};
    } catch (const std::exception&) {
        return {};
    }
}

// The mod's picture: "thumb.dds", else "thumb.png". It stays in memory while
// the mod is open, so one beyond max_thumbnail_size is not read at all.
std::vector<char> read_thumbnail(const ModFileHandle& files, const std::string& mod_id) {
    static const std::string thumbnail_dds_name = "thumb.dds";
    static const std::string thumbnail_png_name = "thumb.png";
    bool exists = false;
    // thumb.dds is tried first; thumb.png is used only when the dds read does not report the file
    // as existing.
    for (const std::string& name : {thumbnail_dds_name, thumbnail_png_name}) {
        std::vector<char> bytes = files.read_file(name, exists, max_thumbnail_size);
        if (exists) {
            return bytes;
        }
    }
    // read_file left `exists` false for both names, yet one is present, so it was unreadable or
    // over max_thumbnail_size and was not loaded.
    if (files.file_exists(thumbnail_dds_name) || files.file_exists(thumbnail_png_name)) {
        std::printf("Mod %s: its thumbnail is unreadable or larger than %llu MiB; it is not shown\n", mod_id.c_str(),
                    static_cast<unsigned long long>(max_thumbnail_size >> 20));
    }
    return {};
}

// Conversion results are ignored and the line prints regardless. `b` defaults to an empty path, so
// a format with one %s just receives an unused second argument.
void print_path_line(const char* format, const std::filesystem::path& a, const std::filesystem::path& b = {}) {
    std::string first, second;
    name_as_utf8(a, first);
    name_as_utf8(b, second);
    std::printf(format, first.c_str(), second.c_str());
}

} // namespace

ModOpenError ModContext::open_mod_from_path(const std::filesystem::path& mod_path, std::string& error_param,
                                            const std::vector<ModContentTypeId>& supported_content_types,
                                            bool requires_manifest) {
    ModManifest manifest;
    manifest.mod_root_path = mod_path;
    error_param.clear();

    std::error_code ec;
    // The error_code form does not throw. The type is tested before `ec`, so a missing path is
    // reported as DoesNotExist and not as FileError.
    const std::filesystem::file_status status = std::filesystem::status(mod_path, ec);
    if (status.type() == std::filesystem::file_type::none || status.type() == std::filesystem::file_type::not_found) {
        return ModOpenError::DoesNotExist;
    }
    if (ec) {
        return ModOpenError::FileError;
    }
    ModOpenError error = ModOpenError::Good;
    if (std::filesystem::is_regular_file(status)) {
        // Regular files are opened as zip archives and folders as loose files; anything else, such
        // as a device, is refused.
        manifest.file_handle = std::make_unique<ZipModFileHandle>(mod_path, error);
        if (error != ModOpenError::Good) {
            return error;
        }
    } else if (std::filesystem::is_directory(status)) {
        manifest.file_handle = std::make_unique<LooseModFileHandle>(mod_path, error);
    } else {
        return ModOpenError::NotAFileOrFolder;
    }
    return open_mod_from_manifest(manifest, error_param, supported_content_types, requires_manifest);
}

ModOpenError ModContext::open_mod_from_memory(std::span<const uint8_t> mod_bytes, std::string& error_param,
                                              const std::vector<ModContentTypeId>& supported_content_types,
                                              bool requires_manifest) {
    ModManifest manifest;
    ModOpenError error = ModOpenError::Good;
    // Every failure to read the bytes as a zip is reported as InvalidZip, whatever error the
    // handle gave.
    manifest.file_handle = std::make_unique<ZipModFileHandle>(mod_bytes, error);
    if (error != ModOpenError::Good) {
        return ModOpenError::InvalidZip;
    }
    return open_mod_from_manifest(manifest, error_param, supported_content_types, requires_manifest);
}

ModOpenError ModContext::open_mod_from_manifest(ModManifest& manifest, std::string& error_param,
                                                const std::vector<ModContentTypeId>& supported_content_types,
                                                bool requires_manifest) {
    recomp::config::Config config;
    bool manifest_exists = false;
    std::vector<char> manifest_bytes = manifest.file_handle->read_file(manifest_name, manifest_exists);
    if (!manifest_exists) {
        // An archive that holds a mod.json it cannot give says why. One whose
        // mod.json is damaged is refused as a whole, even where a mod.json is
        // not required: the mod is not one without a manifest.
        UnreadableFile why = manifest.file_handle->why_unreadable(manifest_name);
        if (why.damaged) {
            error_param = std::move(why.reason);
            return ModOpenError::FileError;
        }
        if (requires_manifest) {
            if (!why.reason.empty()) {
                error_param = std::move(why.reason);
            }
            return ModOpenError::NoManifest;
        }
        // Reached only when mod.json is absent and not required; the file name then stands in for
        // the manifest.
        if (!fill_default_manifest(manifest, mod_game_ids, error_param)) {
            return ModOpenError::FileError;
        }
    } else {
        // `config` is handed in to be filled from the manifest; a mod without a manifest keeps the
        // default-built Config.
        ModOpenError result = parse_manifest(manifest, manifest_bytes, error_param, &config);
        if (result != ModOpenError::Good) {
            return result;
        }
    }

    // The game check comes first: a mod for another game does not take its id
    // from a later mod of the same id that is for this game.
    std::vector<uint64_t> game_indices;
    // Each game id of the manifest must be known. The first unknown one is reported, and
    // game_indices keeps the index of each known game in manifest order.
    for (const std::string& game_id : manifest.mod_game_ids) {
        auto found = mod_game_ids.find(game_id);
        if (found == mod_game_ids.end()) {
            error_param = game_id;
            return ModOpenError::WrongGame;
        }
        game_indices.push_back(found->second);
    }
    // mod_ids holds every id accepted since the last close_mods; the id is claimed here, before
    // content detection and the thumbnail read.
    if (mod_ids.contains(manifest.mod_id)) {
        error_param = manifest.mod_id;
        return ModOpenError::DuplicateMod;
    }
    mod_ids.insert(manifest.mod_id);

    std::vector<ModContentTypeId> detected_content_types;
    // A content type counts as present when its content_filename exists in the mod; `id.value`
    // indexes content_types directly.
    auto detect = [&](ModContentTypeId id) {
        if (manifest.file_handle->file_exists(content_types[id.value].content_filename)) {
            detected_content_types.push_back(id);
        }
    };
    // An empty list means every registered content type is checked; folders and embedded mods are
    // opened this way.
    if (supported_content_types.empty()) {
        for (uint64_t id = 0; id < content_types.size(); id++) {
            detect(ModContentTypeId{id});
        }
    } else {
        for (ModContentTypeId id : supported_content_types) {
            detect(id);
        }
    }

    config.set_id(manifest.mod_id);
    config.set_mod_version(manifest.version.to_string());
    // Loads the settings stored for this mod id into `config`, after its id and version are set.
    recomp::config::parse_mod_config_storage(manifest.mod_id, config);

    std::vector<char> thumbnail = read_thumbnail(*manifest.file_handle, manifest.mod_id);
    add_opened_mod(std::move(manifest), std::move(config), std::move(game_indices), std::move(detected_content_types),
                   std::move(thumbnail));
    return ModOpenError::Good;
}

void ModContext::add_opened_mod(ModManifest&& manifest, recomp::config::Config&& config,
                                std::vector<uint64_t>&& game_indices,
                                std::vector<ModContentTypeId>&& detected_content_types, std::vector<char>&& thumbnail) {
    // `index` is the new mod's position in opened_mods. try_emplace keeps an existing entry, so
    // when two mods share a file name (embedded mods all have an empty one), only the first is
    // found by it.
    std::lock_guard lock{opened_mods_mutex};
    const uint64_t index = opened_mods.size();
    opened_mods_by_id.try_emplace(manifest.mod_id, index);
    opened_mods_by_filename.try_emplace(manifest.mod_root_path.filename().native(), index);
    opened_mods.emplace_back(*this, std::move(manifest), std::move(config), std::move(game_indices),
                             std::move(detected_content_types), std::move(thumbnail));
    // The display order starts as the order in which mods were opened.
    opened_mods_order.push_back(index);
}

bool ModContext::close_mods() {
    // While mods are loaded nothing is cleared and false is returned, so the caller keeps the
    // current set.
    if (mods_loaded()) {
        std::fprintf(stderr, "[ERROR] The mods cannot be closed or rescanned: mods are loaded into the running "
                             "game\n");
        return false;
    }
    std::lock_guard lock{opened_mods_mutex};
    // Every table is cleared, including the enabled and auto-enabled sets.
    opened_mods_by_id.clear();
    opened_mods_by_filename.clear();
    opened_mods.clear();
    opened_mods_order.clear();
    mod_order_lookup.clear();
    mod_ids.clear();
    enabled_mods.clear();
    auto_enabled_mods.clear();
    return true;
}

ModOpenError ModContext::open_candidate(const std::filesystem::path& mod_path, std::string& error_param,
                                        const std::vector<ModContentTypeId>& supported_content_types,
                                        bool requires_manifest) {
    // Whatever goes wrong with one mod (its names, its file system, memory
    // for its files) is that mod's failure; the scan goes on.
    try {
        // Only these three kinds of exception are turned into FileError; any other propagates.
        // filesystem_error derives from system_error, so its handler has to come before
        // system_error's.
        return open_mod_from_path(mod_path, error_param, supported_content_types, requires_manifest);
    } catch (const std::bad_alloc&) {
        return ModOpenError::FileError;
    } catch (const std::filesystem::filesystem_error&) {
        return ModOpenError::FileError;
    } catch (const std::system_error&) {
        return ModOpenError::FileError;
    }
}

std::vector<ModOpenErrorDetails> ModContext::scan_mod_folder(const std::filesystem::path& mod_folder) {
    // Passing this empty list means "check every content type".
    static const std::vector<ModContentTypeId> empty_content_types;
    std::vector<ModOpenErrorDetails> errors;
    // When mods are loaded the scan does nothing and reports no errors.
    if (!close_mods()) {
        return errors;
    }

    std::error_code ec;
    // The error_code form leaves `ec` set instead of throwing when the folder is missing or
    // unreadable, and the loop then never runs.
    std::filesystem::directory_iterator entries{mod_folder,
                                                std::filesystem::directory_options::skip_permission_denied, ec};
    // A folder that cannot be listed (missing or unreadable) holds no mods; an
    // entry that cannot be read fails alone, and an error while moving to the
    // next entry ends the listing with what was found so far.
    for (; !ec && entries != std::filesystem::directory_iterator{}; entries.increment(ec)) {
        const std::filesystem::path& path = entries->path();
        std::error_code status_ec;
        // status_ec is not checked: a failed status gives a type that is neither file nor folder,
        // so the entry is skipped as a non-mod.
        const std::filesystem::file_status status = std::filesystem::status(path, status_ec);
        const std::vector<ModContentTypeId>* supported = nullptr;
        bool requires_manifest = true;
        if (std::filesystem::is_regular_file(status)) {
            std::string extension;
            // extension() keeps the leading dot, so container_types is searched with keys such as
            // ".zip".
            if (!name_as_utf8(path.extension(), extension)) {
                errors.push_back({path, ModOpenError::FileError, {}});
                continue;
            }
            auto container = container_types.find(extension);
            // A file whose extension is not a container type leaves `supported` null and is
            // skipped below.
            if (container != container_types.end()) {
                supported = &container->second.supported_content_types;
                requires_manifest = container->second.requires_manifest;
            }
        } else if (std::filesystem::is_directory(status)) {
            // Folders are checked for every content type and keep requires_manifest true.
            supported = &empty_content_types;
        }
        if (supported == nullptr) {
            print_path_line("Skipping non-mod %s%s\n", path.stem(), path.extension());
            continue;
        }
        print_path_line("Opening mod %s\n", path.stem());
        std::string error_param;
        ModOpenError result = open_candidate(path, error_param, *supported, requires_manifest);
        if (result != ModOpenError::Good) {
            errors.push_back({path, result, error_param});
        }
    }

    // Embedded mods are opened after the folder, and one whose id was already opened from the
    // folder is skipped, so the folder's copy wins.
    for (const auto& [mod_id, bytes] : embedded_mod_bytes) {
        if (opened_mods_by_id.contains(mod_id)) {
            continue;
        }
        std::string error_param;
        ModOpenError result = ModOpenError::Good;
        try {
            // Embedded mods must carry a mod.json. Only bad_alloc is caught here.
            result = open_mod_from_memory(bytes, error_param, empty_content_types, true);
        } catch (const std::bad_alloc&) {
            result = ModOpenError::FileError;
        }
        if (result != ModOpenError::Good) {
            errors.push_back({path_from_utf8(mod_id), result, error_param});
        }
    }
    return errors;
}

std::string ModContext::get_mod_id_from_filename(const std::filesystem::path& filename) const {
    // Matches the bare file name stored by add_opened_mod, not a full path; an unknown name gives
    // an empty id.
    auto found = opened_mods_by_filename.find(filename.native());
    if (found == opened_mods_by_filename.end()) {
        return {};
    }
    return opened_mods[found->second].manifest.mod_id;
}

} // namespace recomp::mods
