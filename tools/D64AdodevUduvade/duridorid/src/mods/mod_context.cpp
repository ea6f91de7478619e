// The mod registry: construction, destruction and the registration tables.
#include "mod_config_queue.hpp"
#include "D64Ovodir/live_generator.hpp"
#include "recomp/mods.hpp"
// Complete type of the rebuilt hook code the registry owns.
#include "recomp/mod_hook_regen.hpp"

namespace recomp::mods {

ModContext::ModContext() : ModContext(default_config_save_delay) {}

// The saving thread is started last, after the queue, the delay and the tables are in place,
// because it reads the queue and the delay as soon as it runs.
ModContext::ModContext(std::chrono::milliseconds save_delay)
    : config_queue(std::make_unique<ModConfigQueue>()), config_save_delay(save_delay) {
    // Content type ids follow registration order, so this code type gets the first id and the ROM
    // patch type the second.
    code_content_type_id = register_content_type(ModContentType{.content_filename = "mod_syms.bin",
                                                                 .allow_runtime_toggle = false,
                                                                 .on_enabled = on_code_mod_enabled});
    rom_patch_content_type_id = register_content_type(ModContentType{.content_filename = "patch.bps",
                                                                      .allow_runtime_toggle = false});
    // Stored under the key ".nrm", with no content types of its own and a manifest required.
    register_container_type("nrm", {}, true);
    config_thread = std::make_unique<std::thread>([this] { dirty_mod_configuration_thread_process(); });
}

ModContext::~ModContext() {
    // The end message makes the thread write whatever batch it has collected and then return, so
    // the join waits for those last saves before the members are destroyed.
    config_queue->enqueue(ModConfigQueueEnd{});
    if (config_thread && config_thread->joinable()) {
        config_thread->join();
    }
}

ModContentTypeId ModContext::register_content_type(const ModContentType& type) {
    // An id is the position of its type in content_types; nothing checks for a type registered
    // twice.
    ModContentTypeId id{content_types.size()};
    content_types.push_back(type);
    return id;
}

// Fails without registering anything for an unknown content type id, an extension that contains a
// dot, or one already registered; "nrm" is stored as ".nrm".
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
    // The size is read before the insert, so new games get 0, 1, 2 in registration order;
    // try_emplace keeps the first index for an id registered again.
    mod_game_ids.try_emplace(mod_game_id, mod_game_ids.size());
}

void ModContext::register_embedded_mod(const std::string& mod_id, std::span<const uint8_t> mod_bytes) {
    // The first registration of an id wins, and only the span is kept, so the bytes it views must
    // outlive the registry.
    embedded_mod_bytes.try_emplace(mod_id, mod_bytes);
}

void ModContext::register_deprecated_mod(const std::string& mod_id, DeprecationStatus status,
                                         const recomp::Version& version) {
    // A later registration of the same id replaces the earlier one.
    deprecated_mods[mod_id] = DeprecatedMod{status, version};
}

bool ModContext::get_game_index(const std::string& mod_game_id, uint64_t& index) const {
    auto it = mod_game_ids.find(mod_game_id);
    if (it == mod_game_ids.end()) {
        return false;
    }
    index = it->second;
    return true;
}

uint64_t ModContext::game_index_or_none(const std::string& mod_game_id) const {
    // get_game_index leaves `index` untouched on a miss, so an unknown id yields no_game.
    uint64_t index = no_game;
    get_game_index(mod_game_id, index);
    return index;
}

bool ModContext::is_content_runtime_toggleable(ModContentTypeId content_type) const {
    // No bounds check: the id must have come from register_content_type.
    return content_types[content_type.value].allow_runtime_toggle;
}

ConfigSaveProgress ModContext::get_config_save_progress() const {
    std::lock_guard lock{progress_mutex};
    return progress;
}

bool ModContext::wait_for_config_batches(uint64_t batches, std::chrono::milliseconds timeout) const {
    std::unique_lock lock{progress_mutex};
    // The predicate is checked under the lock, so a batch finished before the wait begins still
    // counts; false means the count was not reached in time.
    return progress_changed.wait_for(lock, timeout, [&] { return progress.batches >= batches; });
}

void ModContext::note_batch_done(uint64_t mods_config_writes, uint64_t option_file_writes) {
    {
        std::lock_guard lock{progress_mutex};
        progress.batches++;
        progress.mods_config_writes += mods_config_writes;
        progress.option_file_writes += option_file_writes;
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    progress_changed.notify_all();
}

} // namespace recomp::mods
