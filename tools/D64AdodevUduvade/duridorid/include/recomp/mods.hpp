#pragma once
// The mod registry and loader. One instance exists per process, built by the
// runtime's static initialiser and reached through recomp::get_mod_context().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace recomp::mods {

class ModContext;
class ModHandle;

struct ModContentTypeId {
    uint64_t value = 0;
    friend bool operator==(const ModContentTypeId&, const ModContentTypeId&) = default;
};

struct ModContentType {
    std::string content_filename;
    bool allow_runtime_toggle = false;
    void (*on_enabled)(ModContext& context, const ModHandle& mod) = nullptr;
    void (*on_disabled)(ModContext& context, const ModHandle& mod) = nullptr;
    void (*on_reordered)(ModContext& context) = nullptr;
};

struct ModContainerType {
    std::vector<ModContentTypeId> supported_content_types;
    bool requires_manifest = true;
};

// Requests for the configuration-saving thread.
struct ModConfigQueueSaveMod {
    std::string mod_id;
};
struct ModConfigQueueSave {};
struct ModConfigQueueEnd {};
struct ModConfigSetLatestGamemode {};

class ModConfigQueue;

class ModContext {
public:
    ModContext();
    ~ModContext();
    ModContext(const ModContext&) = delete;
    ModContext& operator=(const ModContext&) = delete;

    ModContentTypeId register_content_type(const ModContentType& type);
    bool register_container_type(const std::string& extension, const std::vector<ModContentTypeId>& content_types,
                                 bool requires_manifest);
    void register_game(const std::string& mod_game_id);
    bool is_content_runtime_toggleable(ModContentTypeId content_type) const;

    void set_latest_game_mode_id(const std::string& game_mode_id);
    std::string get_latest_game_mode_id();
    void set_mods_config_path(const std::filesystem::path& path);
    void set_mod_config_directory(const std::filesystem::path& path);

    // Game index of a registered mod game id, or nothing.
    bool get_game_index(const std::string& mod_game_id, uint64_t& index) const;
    const std::unordered_map<std::string, ModContainerType>& get_container_types() const { return container_types; }
    const std::vector<ModContentType>& get_content_types() const { return content_types; }
    ModContentTypeId get_code_content_type() const { return code_content_type_id; }
    ModContentTypeId get_rom_patch_content_type() const { return rom_patch_content_type_id; }

    // Number of times the saving thread has written the mods list file.
    uint64_t get_mods_config_write_count() const;

    // How long the saving thread waits for the stream of changes to pause.
    static constexpr std::chrono::milliseconds config_save_delay{1000};

private:
    void dirty_mod_configuration_thread_process();
    bool write_mods_config();

    std::vector<ModContentType> content_types;
    std::unordered_map<std::string, ModContainerType> container_types;
    std::unordered_map<std::string, uint64_t> mod_game_ids;
    std::vector<std::string> opened_mod_ids; // the opened mods, in mod order
    std::mutex opened_mods_mutex;
    std::unordered_set<std::string> enabled_mods;
    std::unique_ptr<std::thread> config_thread;
    std::unique_ptr<ModConfigQueue> config_queue;
    std::filesystem::path mods_config_path;
    std::filesystem::path mod_config_directory;
    std::mutex config_storage_mutex;
    ModContentTypeId code_content_type_id;
    ModContentTypeId rom_patch_content_type_id;
    std::string latest_game_mode_id;
    std::atomic<uint64_t> mods_config_writes{0};
};

// Writes the mods list file through a temporary file and a backup. Keys are
// sorted, indented by four spaces, with no newline after the closing brace.
bool save_mods_config(const std::filesystem::path& path, const std::string& latest_game_mode_id,
                      const std::unordered_set<std::string>& enabled_mods,
                      const std::vector<std::string>& ordered_mod_ids);

} // namespace recomp::mods

namespace recomp {
// The single mod context and the lock its callers hold.
extern std::mutex mod_context_mutex;
recomp::mods::ModContext& get_mod_context();
} // namespace recomp
