// The configuration-saving thread, option values and the mods list file.
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "../json_file.hpp"
#include "mod_config_queue.hpp"
#include "recomp/files.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

using json = nlohmann::json;

constexpr size_t kind_save_mod = 0;
constexpr size_t kind_save = 1;
constexpr size_t kind_end = 2;
constexpr size_t kind_set_latest_game_mode = 3;

// Reads a JSON array of strings into `out`: false leaves `out` as it was for a
// non-array and empty for an array holding anything but strings.
bool get_to_vec(const json& value, std::vector<std::string>& out) {
    if (!value.is_array()) {
        return false;
    }
    out.clear();
    for (const json& element : value) {
        if (!element.is_string()) {
            out.clear();
            return false;
        }
        out.push_back(element.get<std::string>());
    }
    return true;
}

// The list file's JSON: the whole file must be one JSON value.
std::optional<json> read_list_file(std::ifstream stream) {
    return recomp::read_json_file(stream, recomp::AfterJsonValue::Refused);
}

} // namespace

// --- the thread -----------------------------------------------------------------

void ModContext::dirty_mod_configuration_thread_process() {
    std::unordered_set<std::string> pending_mods;
    bool save_mods_json = false;
    ModConfigQueueVariant message;

    auto collect = [&](const ModConfigQueueVariant& m, bool first_of_batch) {
        switch (m.index()) {
            case kind_save_mod:
                pending_mods.insert(std::get<ModConfigQueueSaveMod>(m).mod_id);
                if (first_of_batch) {
                    save_mods_json = false;
                }
                break;
            case kind_save:
            case kind_set_latest_game_mode:
                save_mods_json = true;
                break;
            default:
                break;
        }
    };

    for (;;) {
        config_queue->wait_dequeue(message);
        if (message.index() == kind_end) {
            return;
        }
        collect(message, true);
        // Collect until the stream of changes has been quiet for the delay. An
        // end request closes the batch early: what was collected is still
        // written, so changes made just before the registry goes are kept.
        bool ending = false;
        while (config_queue->wait_dequeue_timed(message, config_save_delay)) {
            if (message.index() == kind_end) {
                ending = true;
                break;
            }
            collect(message, false);
        }
        write_config_batch(pending_mods, save_mods_json);
        if (ending) {
            return;
        }
    }
}

void ModContext::write_config_batch(std::unordered_set<std::string>& pending_mods, bool save_mods_json) {
    // Option sets: take a self-contained writer and the JSON under the locks,
    // so a rescan that frees the set meanwhile cannot touch this write.
    struct OptionSave {
        recomp::config::ConfigFileWriter writer;
        json contents;
    };
    std::vector<OptionSave> option_saves;
    if (!pending_mods.empty()) {
        std::lock_guard mods_lock{opened_mods_mutex};
        for (const std::string& mod_id : pending_mods) {
            auto found = opened_mods_by_id.find(mod_id);
            if (found == opened_mods_by_id.end()) {
                continue;
            }
            std::lock_guard storage_lock{config_storage_mutex};
            const recomp::config::Config& config = opened_mods[found->second].config;
            option_saves.push_back(OptionSave{config.get_file_writer(), config.get_json_config()});
        }
    }
    for (const OptionSave& save : option_saves) {
        save.writer.save_config_json(save.contents);
    }
    pending_mods.clear();

    uint64_t list_writes = 0;
    if (save_mods_json) {
        std::filesystem::path path;
        std::unordered_set<std::string> enabled;
        std::vector<std::string> order;
        std::string game_mode;
        {
            std::lock_guard lock{opened_mods_mutex};
            path = mods_config_path;
            enabled = enabled_mods;
            order.reserve(opened_mods_order.size());
            for (uint64_t index : opened_mods_order) {
                order.push_back(opened_mods[index].manifest.mod_id);
            }
            game_mode = latest_game_mode_id;
        }
        // Until the runtime names the list file there is nowhere to write it (an
        // empty path would leave a stray ".temp" in the working directory).
        if (!path.empty() && save_mods_config(path, game_mode, enabled, order)) {
            list_writes = 1;
        }
    }
    note_batch_done(list_writes, option_saves.size());
}

// --- option values and the game mode ------------------------------------------------

void ModContext::set_mod_config_value(uint64_t mod_index, const std::string& option_id,
                                      const recomp::config::ConfigValue& value) {
    if (mod_index >= opened_mods.size()) {
        return;
    }
    std::lock_guard lock{config_storage_mutex};
    ModHandle& mod = opened_mods[mod_index];
    mod.config.set_option_value(option_id, value);
    config_queue->enqueue(ModConfigQueueSaveMod{mod.manifest.mod_id});
}

void ModContext::set_mod_config_value(const std::string& mod_id, const std::string& option_id,
                                      const recomp::config::ConfigValue& value) {
    auto found = opened_mods_by_id.find(mod_id);
    if (found != opened_mods_by_id.end()) {
        set_mod_config_value(found->second, option_id, value);
    }
}

recomp::config::ConfigValue ModContext::get_mod_config_value(uint64_t mod_index, const std::string& option_id) const {
    if (mod_index >= opened_mods.size()) {
        return {};
    }
    std::lock_guard lock{config_storage_mutex};
    return opened_mods[mod_index].config.get_option_value(option_id);
}

recomp::config::ConfigValue ModContext::get_mod_config_value(const std::string& mod_id,
                                                             const std::string& option_id) const {
    auto found = opened_mods_by_id.find(mod_id);
    if (found == opened_mods_by_id.end()) {
        return {};
    }
    return get_mod_config_value(found->second, option_id);
}

void ModContext::set_latest_game_mode_id(const std::string& game_mode_id) {
    {
        std::lock_guard lock{opened_mods_mutex};
        latest_game_mode_id = game_mode_id;
    }
    config_queue->enqueue(ModConfigSetLatestGamemode{});
}

std::string ModContext::get_latest_game_mode_id() const {
    std::lock_guard lock{opened_mods_mutex};
    return latest_game_mode_id;
}

void ModContext::set_mods_config_path(const std::filesystem::path& path) {
    std::lock_guard lock{opened_mods_mutex};
    mods_config_path = path;
}

void ModContext::set_mod_config_directory(const std::filesystem::path& path) { mod_config_directory = path; }

// --- the mods list file --------------------------------------------------------------

void ModContext::load_mods_config() {
    std::string game_mode;
    {
        std::lock_guard lock{opened_mods_mutex};
        game_mode = latest_game_mode_id;
    }
    std::unordered_set<std::string> stored_enabled;
    std::vector<std::string> stored_order;
    parse_mods_config(mods_config_path, game_mode, stored_enabled, stored_order);

    const size_t mod_count = opened_mods.size();
    std::vector<bool> listed(mod_count, false);
    {
        std::lock_guard lock{opened_mods_mutex};
        latest_game_mode_id = game_mode;
        // Mods the file does not list keep their opening order, ahead of the
        // listed ones, which follow in the file's order.
        std::vector<uint64_t> sort_keys(mod_count);
        for (size_t i = 0; i < mod_count; i++) {
            sort_keys[i] = i;
        }
        for (size_t position = 0; position < stored_order.size(); position++) {
            auto found = opened_mods_by_id.find(stored_order[position]);
            if (found != opened_mods_by_id.end()) {
                sort_keys[found->second] = mod_count + position;
                listed[found->second] = true;
            }
        }
        opened_mods_order.resize(mod_count);
        for (size_t i = 0; i < mod_count; i++) {
            opened_mods_order[i] = i;
        }
        std::sort(opened_mods_order.begin(), opened_mods_order.end(),
                  [&](uint64_t a, uint64_t b) { return sort_keys[a] < sort_keys[b]; });
        rebuild_mod_order_lookup();
    }
    for (size_t i = 0; i < mod_count; i++) {
        const ModManifest& manifest = opened_mods[i].manifest;
        if (stored_enabled.contains(manifest.mod_id) || (!listed[i] && manifest.enabled_by_default)) {
            enable_mod(manifest.mod_id, true, false);
        }
    }
}

bool save_mods_config(const std::filesystem::path& path, const std::string& latest_game_mode_id,
                      const std::unordered_set<std::string>& enabled_mods,
                      const std::vector<std::string>& ordered_mod_ids) {
    json config = json::object();
    config["enabled_mods"] = json::array();
    for (const std::string& id : enabled_mods) {
        config["enabled_mods"].push_back(id);
    }
    config["mod_order"] = ordered_mod_ids;
    config["latest_game_mode"] = latest_game_mode_id;

    std::ofstream out = open_output_file_with_backup(path, std::ios_base::out);
    if (!out.is_open()) {
        return false;
    }
    // Texts that are not valid UTF-8 are written with replacement characters
    // rather than making the write throw on the saving thread.
    out << config.dump(4, ' ', false, json::error_handler_t::replace);
    // A write or close that failed leaves the old file in place.
    return finalize_output_file_with_backup(path, out);
}

bool save_mod_config_storage(const std::string& mod_id, const recomp::Version& mod_version,
                             const recomp::config::Config* config, const json& storage) {
    json contents = json::object();
    contents["mod_id"] = mod_id;
    contents["mod_version"] = mod_version.to_string();
    contents["recomp_version"] = recomp::get_project_version().to_string();
    contents["storage"] = storage;
    return config->save_config_json(std::move(contents));
}

bool parse_mods_config(const std::filesystem::path& path, std::string& latest_game_mode_id,
                       std::unordered_set<std::string>& enabled_mods, std::vector<std::string>& ordered_mod_ids) {
    if (path.empty()) {
        return false;
    }
    std::optional<json> config = read_list_file(std::ifstream{path});
    if (!config) {
        config = read_list_file(open_input_backup_file(path));
    }
    if (!config) {
        return false;
    }
    if (!config->is_object()) {
        return true;
    }
    if (auto it = config->find("enabled_mods"); it != config->end()) {
        std::vector<std::string> ids;
        if (get_to_vec(*it, ids)) {
            enabled_mods.insert(ids.begin(), ids.end());
        }
    }
    if (auto it = config->find("mod_order"); it != config->end()) {
        get_to_vec(*it, ordered_mod_ids);
    }
    if (auto it = config->find("latest_game_mode"); it != config->end()) {
        latest_game_mode_id = it->is_string() ? it->get<std::string>() : std::string{};
    }
    return true;
}

} // namespace recomp::mods
