#include <chrono>
#include <variant>

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <nlohmann/json.hpp>

#include "recomp/files.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

using ModConfigQueueVariant =
    std::variant<ModConfigQueueSaveMod, ModConfigQueueSave, ModConfigQueueEnd, ModConfigSetLatestGamemode>;

class ModConfigQueue : public moodycamel::BlockingConcurrentQueue<ModConfigQueueVariant> {};

ModContext::ModContext() : config_queue(std::make_unique<ModConfigQueue>()) {
    code_content_type_id = register_content_type(ModContentType{.content_filename = "mod_syms.bin",
                                                                 .allow_runtime_toggle = false});
    rom_patch_content_type_id = register_content_type(ModContentType{.content_filename = "patch.bps",
                                                                      .allow_runtime_toggle = false});
    register_container_type("nrm", {}, true);
    config_thread = std::make_unique<std::thread>([this] { dirty_mod_configuration_thread_process(); });
}

ModContext::~ModContext() {
    config_queue->enqueue(ModConfigQueueEnd{});
    if (config_thread && config_thread->joinable()) {
        config_thread->join();
    }
}

ModContentTypeId ModContext::register_content_type(const ModContentType& type) {
    ModContentTypeId id{content_types.size()};
    content_types.push_back(type);
    return id;
}

bool ModContext::register_container_type(const std::string& extension,
                                         const std::vector<ModContentTypeId>& supported_content_types,
                                         bool requires_manifest) {
    for (ModContentTypeId id : supported_content_types) {
        if (id.value >= content_types.size()) {
            return false;
        }
    }
    if (extension.find('.') != std::string::npos) {
        return false;
    }
    std::string key = "." + extension;
    if (container_types.contains(key)) {
        return false;
    }
    container_types.emplace(key, ModContainerType{supported_content_types, requires_manifest});
    return true;
}

void ModContext::register_game(const std::string& mod_game_id) {
    mod_game_ids.try_emplace(mod_game_id, mod_game_ids.size());
}

bool ModContext::get_game_index(const std::string& mod_game_id, uint64_t& index) const {
    auto it = mod_game_ids.find(mod_game_id);
    if (it == mod_game_ids.end()) {
        return false;
    }
    index = it->second;
    return true;
}

bool ModContext::is_content_runtime_toggleable(ModContentTypeId content_type) const {
    return content_types[content_type.value].allow_runtime_toggle;
}

void ModContext::set_latest_game_mode_id(const std::string& game_mode_id) {
    {
        std::lock_guard lock{opened_mods_mutex};
        latest_game_mode_id = game_mode_id;
    }
    config_queue->enqueue(ModConfigSetLatestGamemode{});
}

std::string ModContext::get_latest_game_mode_id() {
    std::lock_guard lock{opened_mods_mutex};
    return latest_game_mode_id;
}

void ModContext::set_mods_config_path(const std::filesystem::path& path) {
    std::lock_guard lock{opened_mods_mutex};
    mods_config_path = path;
}

void ModContext::set_mod_config_directory(const std::filesystem::path& path) { mod_config_directory = path; }

uint64_t ModContext::get_mods_config_write_count() const { return mods_config_writes.load(); }

void ModContext::dirty_mod_configuration_thread_process() {
    using namespace std::chrono_literals;
    bool save_mods_json = false;
    ModConfigQueueVariant message;

    // Returns false when the thread must end.
    auto handle = [&](const ModConfigQueueVariant& m, bool first_of_batch) {
        switch (m.index()) {
        case 0: // an option set changed
            if (first_of_batch) {
                save_mods_json = false;
            }
            return true;
        case 1: // enabled set or order changed
        case 3: // latest game mode changed
            save_mods_json = true;
            return true;
        default: // end
            return false;
        }
    };

    for (;;) {
        config_queue->wait_dequeue(message);
        if (!handle(message, true)) {
            return;
        }
        // Collect until the stream of changes has been quiet for the delay.
        while (config_queue->wait_dequeue_timed(message, config_save_delay)) {
            if (!handle(message, false)) {
                return;
            }
        }
        if (save_mods_json) {
            write_mods_config();
        }
    }
}

bool ModContext::write_mods_config() {
    std::filesystem::path path;
    std::unordered_set<std::string> enabled;
    std::vector<std::string> order;
    std::string game_mode;
    {
        std::lock_guard lock{opened_mods_mutex};
        path = mods_config_path;
        enabled = enabled_mods;
        order = opened_mod_ids;
        game_mode = latest_game_mode_id;
    }
    // Until the runtime names the list file there is nowhere to write it (an
    // empty path would leave a stray ".temp" in the working directory).
    if (path.empty()) {
        return false;
    }
    if (!save_mods_config(path, game_mode, enabled, order)) {
        return false;
    }
    mods_config_writes++;
    return true;
}

bool save_mods_config(const std::filesystem::path& path, const std::string& latest_game_mode_id,
                      const std::unordered_set<std::string>& enabled_mods,
                      const std::vector<std::string>& ordered_mod_ids) {
    nlohmann::json config = nlohmann::json::object();
    config["enabled_mods"] = nlohmann::json::array();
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
    out << config.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    return finalize_output_file_with_backup(path, out);
}

} // namespace recomp::mods
