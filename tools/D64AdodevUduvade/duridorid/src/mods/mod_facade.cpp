// The locked entry points through which everything outside the mod system
// reaches the single registry: each holds recomp::mod_context_mutex for one
// forwarded call. None may be called by a thread that already holds it.
#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {
using Lock = std::lock_guard<std::mutex>;
}

// Scans and then, when no mods are loaded, loads the saved mod config within one critical section,
// so no other caller sees the scanned mods before their config is applied. The per-file open
// errors are returned as the context gave them.
std::vector<ModOpenErrorDetails> scan_mod_folder(const std::filesystem::path& mod_folder) {
    // lock_guard releases the mutex on every way out, including when the forwarded call throws.
    Lock lock{recomp::mod_context_mutex};
    ModContext& context = recomp::get_mod_context();
    std::vector<ModOpenErrorDetails> errors = context.scan_mod_folder(mod_folder);
    // A scan refused while mods are loaded leaves their order and state alone.
    if (!context.mods_loaded()) {
        context.load_mods_config();
    }
    return errors;
}

void register_embedded_mod(const std::string& mod_id, std::span<const uint8_t> mod_bytes) {
    Lock lock{recomp::mod_context_mutex};
    recomp::get_mod_context().register_embedded_mod(mod_id, mod_bytes);
}

// The status and version recorded here are what is_mod_deprecated, get_mod_deprecation_status and
// get_mod_deprecation_version read back.
void register_deprecated_mod(const std::string& mod_id, DeprecationStatus status, const recomp::Version& version) {
    Lock lock{recomp::mod_context_mutex};
    recomp::get_mod_context().register_deprecated_mod(mod_id, status, version);
}

// The returned id is the kind of value register_mod_container_type takes in its content_types
// list.
ModContentTypeId register_mod_content_type(const ModContentType& type) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().register_content_type(type);
}

// requires_manifest and the list of content ids go to the context unchanged, and its success flag
// is returned.
bool register_mod_container_type(const std::string& extension, const std::vector<ModContentTypeId>& content_types,
                                 bool requires_manifest) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().register_container_type(extension, content_types, requires_manifest);
}

void close_mods() {
    Lock lock{recomp::mod_context_mutex};
    recomp::get_mod_context().close_mods();
}

std::string get_mod_id_from_filename(const std::filesystem::path& filename) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_id_from_filename(filename);
}

// The third argument is always true here, so callers outside the mod system cannot pass any other
// value.
void enable_mod(const std::string& mod_id, bool enabled) {
    Lock lock{recomp::mod_context_mutex};
    recomp::get_mod_context().enable_mod(mod_id, enabled, true);
}

bool is_mod_enabled(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().is_mod_enabled(mod_id);
}

bool is_mod_auto_enabled(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().is_mod_auto_enabled(mod_id);
}

bool is_mod_deprecated(const std::string& mod_id, const recomp::Version& version) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().is_mod_deprecated(mod_id, version);
}

DeprecationStatus get_mod_deprecation_status(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_deprecation_status(mod_id);
}

recomp::Version get_mod_deprecation_version(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_deprecation_version(mod_id);
}

void set_mod_index(const std::string& mod_game_id, const std::string& mod_id, uint64_t index) {
    Lock lock{recomp::mod_context_mutex};
    recomp::get_mod_context().set_mod_index(mod_game_id, mod_id, index);
}

// The mod_exports function recomp_is_dependency_met calls this and sign-extends the result into
// the guest's r2.
int32_t is_dependency_met(uint64_t mod_index, const std::string& dependency_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().is_dependency_met(mod_index, dependency_id);
}

// The lookups by index serve mod code, whose index reaches the runtime through the ext exports;
// the lookups by id serve everything else.
std::string get_mod_display_name(uint64_t mod_index) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_display_name(mod_index);
}

std::filesystem::path get_mod_path(uint64_t mod_index) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_path(mod_index);
}

std::pair<std::string, std::string> get_mod_import_info(uint64_t mod_index, uint64_t import_index) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_import_info(mod_index, import_index);
}

// recomp_get_mod_version copies the fields of this value into guest memory.
recomp::Version get_mod_version(uint64_t mod_index) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_version(mod_index);
}

// recomp_change_save_file uses this id to tie a save name to the calling mod.
std::string get_mod_id(uint64_t mod_index) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_id(mod_index);
}

std::filesystem::path get_mod_filename(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_filename(mod_id);
}

// Two overloads give the load-order position, one by id and one by mod index. finish_event_setup
// does not use them, because it calls the context it is handed directly.
uint64_t get_mod_order_index(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_order_index(mod_id);
}

uint64_t get_mod_order_index(uint64_t mod_index) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_order_index(mod_index);
}

// The lock covers only the lookup: the returned reference is used after this function returns,
// with the mutex no longer held.
const recomp::config::ConfigSchema& get_mod_config_schema(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_config_schema(mod_id);
}

// As with the schema, the pointer is used after the lock has been released.
recomp::config::Config* get_mod_config(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_config(mod_id);
}

// As with the schema, the thumbnail reference is used after the lock has been released.
const std::vector<char>& get_mod_thumbnail(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_thumbnail(mod_id);
}

// The index overload is the one that recomp_get_config_u32, _double and _string reach through
// option_value. The value is returned by value, so the caller holds its own copy once the lock is
// gone.
recomp::config::ConfigValue get_mod_config_value(uint64_t mod_index, const std::string& option_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_config_value(mod_index, option_id);
}

recomp::config::ConfigValue get_mod_config_value(const std::string& mod_id, const std::string& option_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_mod_config_value(mod_id, option_id);
}

// Sets an option by mod index; the overload below takes a mod id instead.
void set_mod_config_value(uint64_t mod_index, const std::string& option_id, const recomp::config::ConfigValue& value) {
    Lock lock{recomp::mod_context_mutex};
    recomp::get_mod_context().set_mod_config_value(mod_index, option_id, value);
}

void set_mod_config_value(const std::string& mod_id, const std::string& option_id,
                          const recomp::config::ConfigValue& value) {
    Lock lock{recomp::mod_context_mutex};
    recomp::get_mod_context().set_mod_config_value(mod_id, option_id, value);
}

std::string get_latest_game_mode_id() {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_latest_game_mode_id();
}

void set_latest_game_mode_id(const std::string& game_mode_id) {
    Lock lock{recomp::mod_context_mutex};
    recomp::get_mod_context().set_latest_game_mode_id(game_mode_id);
}

// The details come back by value, so they stay valid after the lock is released.
std::optional<ModDetails> get_details_for_mod(const std::string& mod_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_details_for_mod(mod_id);
}

// Collects the details of every mod for one game id, as one value built under the lock.
std::vector<ModDetails> get_all_mod_details(const std::string& mod_game_id) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().get_all_mod_details(mod_game_id);
}

// include_disabled is passed through to the context unchanged.
uint64_t game_mode_count(const std::string& mod_game_id, bool include_disabled) {
    Lock lock{recomp::mod_context_mutex};
    return recomp::get_mod_context().game_mode_count(mod_game_id, include_disabled);
}

} // namespace recomp::mods
