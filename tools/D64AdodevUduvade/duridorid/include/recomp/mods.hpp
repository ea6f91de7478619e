#pragma once
// The mod registry. One instance exists per process, built by the runtime's
// static initialiser and reached through recomp::get_mod_context() under
// recomp::mod_context_mutex, or through the locked functions at the end of
// this header.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "recomp/config.hpp"
#include "recomp/game.hpp"
#include "recomp/mod_files.hpp"
#include "recomp/mod_code.hpp"
#include "recomp/mod_hook_definition.hpp"
#include "recomp/mod_manifest.hpp"
#include "recomp/overlays.hpp"

namespace D64Ovodir {
class Context;
class ShimFunction;
}

namespace recomp::mods {

// --- result codes -----------------------------------------------------------

enum class ModOpenError : int32_t {
    Good = 0,
    DoesNotExist,
    NotAFileOrFolder,
    FileError,
    InvalidZip,
    NoManifest,
    FailedToParseManifest,
    InvalidManifestSchema,
    IncorrectManifestFieldType,
    MissingConfigSchemaField,
    IncorrectConfigSchemaType,
    InvalidConfigSchemaDefault,
    InvalidVersionString,
    InvalidMinimumRecompVersionString,
    InvalidDependencyString,
    MissingManifestField,
    DuplicateMod,
    WrongGame,
    InvalidDisableOptionDependency,
    InvalidHiddenOptionDependency,
    DuplicateEnumStrings,
};

enum class ModLoadError : int32_t {
    Good = 0,
    InvalidGame,
    MinimumRecompVersionNotMet,
    MissingDependency,
    WrongDependencyVersion,
    FailedToLoadCode,
    RomPatchConflict,
    FailedToLoadPatch,
};

enum class CodeModLoadError : int32_t {
    Good = 0,
    InternalError,
    HasSymsButNoBinary,
    HasBinaryButNoSyms,
    FailedToParseSyms,
    MissingDependencyInManifest,
    FailedToLoadNativeCode,
    FailedToLoadNativeLibrary,
    FailedToFindNativeExport,
    FailedToRecompile,
    InvalidReferenceSymbol,
    InvalidImport,
    InvalidCallbackEvent,
    InvalidFunctionReplacement,
    HooksUnavailable,
    InvalidHook,
    CannotBeHooked,
    FailedToFindReplacement,
    BaseRecompConflict,
    ModConflict,
    DuplicateExport,
    OfflineModHooked,
    NoSpecifiedApiVersion,
    UnsupportedApiVersion,
};

std::string error_to_string(ModOpenError error);
std::string error_to_string(ModLoadError error);
std::string error_to_string(CodeModLoadError error);

enum class DeprecationStatus : int32_t {
    NotDeprecated = 0,
    IntegratedIntoGame = 1,
    VersionHasIssues = 2,
    ModHasIssues = 3,
};

std::string deprecation_status_to_message(DeprecationStatus status);

// --- records ----------------------------------------------------------------

class ModContext;
class ModHandle;
class RegeneratedCode;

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

struct DeprecatedMod {
    DeprecationStatus status = DeprecationStatus::NotDeprecated;
    recomp::Version version; // -1.-1.-1: every version
};

struct ModDetails {
    std::string mod_id;
    std::string display_name;
    std::string description;
    std::string short_description;
    recomp::Version version;
    std::vector<std::string> authors;
    std::vector<Dependency> dependencies;
    bool runtime_toggleable = false;
    bool enabled_by_default = false;
    bool custom_gamemode = false;
};

struct ModLoadErrorDetails {
    std::string mod_id;
    ModLoadError error;
    std::string error_param;
    ModLoadErrorDetails(const std::string& mod_id, ModLoadError error, const std::string& error_param)
        : mod_id(mod_id), error(error), error_param(error_param) {}
};

// One failure of a scan.
struct ModOpenErrorDetails {
    std::filesystem::path mod_path;
    ModOpenError error;
    std::string error_param;
};

// One opened mod.
class ModHandle {
public:
    ModHandle(const ModContext& context, ModManifest&& manifest, recomp::config::Config&& config,
              std::vector<uint64_t>&& game_indices, std::vector<ModContentTypeId>&& content_types,
              std::vector<char>&& thumbnail);
    ModHandle(ModHandle&&) noexcept;
    ModHandle& operator=(ModHandle&&) noexcept;
    ModHandle(const ModHandle&) = delete;
    ModHandle& operator=(const ModHandle&) = delete;
    ~ModHandle();

    ModDetails get_details() const;

    ModManifest manifest;
    recomp::config::Config config;
    std::unique_ptr<D64Ovodir::Context> recompiler_context;
    std::vector<uint32_t> section_load_addresses;
    std::vector<ModContentTypeId> content_types;
    std::vector<char> thumbnail;
    std::vector<uint64_t> game_indices;
    bool runtime_toggleable = true;

    // The mod's code while it is loaded (see mod_code.hpp).
    std::unique_ptr<ModCodeHandle> code_handle;
    std::unordered_map<std::string, size_t> exported_funcs;
    std::unordered_map<std::string, GuestFunction*> native_library_exports;
    std::unordered_map<std::string, size_t> events_by_name;
    std::vector<std::unique_ptr<DynamicLibrary>> native_libraries;

    CodeModLoadError load_native_library(const NativeLibraryManifest& lib_manifest, std::string& error_param);
    void populate_exports();
    void populate_events();
    bool get_export_function(const std::string& name, FunctionHandle& function) const;
    bool get_global_event_index(const std::string& name, size_t& index) const;
    size_t num_exports() const;
    size_t num_events() const;
};

using HookSlots = std::unordered_map<HookDefinition, size_t>;
using SectionVromMap = std::unordered_map<uint32_t, uint16_t>;
using BasePatchedFuncs = std::unordered_map<GuestFunction*, recomp::overlays::BasePatchedFunction>;

// Requests for the configuration-saving thread.
struct ModConfigQueueSaveMod {
    std::string mod_id;
};
struct ModConfigQueueSave {};
struct ModConfigQueueEnd {};
struct ModConfigSetLatestGamemode {};

class ModConfigQueue;

// What the configuration-saving thread has done so far; tests and tools wait
// on it instead of guessing how long a write takes.
struct ConfigSaveProgress {
    uint64_t batches = 0;           // batches closed (written or not)
    uint64_t mods_config_writes = 0; // successful writes of the mods list file
    uint64_t option_file_writes = 0; // option files written (successfully or not)
};

// --- the registry -----------------------------------------------------------

class ModContext {
public:
    // How long the saving thread waits for the stream of changes to pause.
    static constexpr std::chrono::milliseconds default_config_save_delay{1000};

    ModContext();
    // The same with another quiet period (tests).
    explicit ModContext(std::chrono::milliseconds config_save_delay);
    ~ModContext();
    ModContext(const ModContext&) = delete;
    ModContext& operator=(const ModContext&) = delete;

    // Registration.
    ModContentTypeId register_content_type(const ModContentType& type);
    bool register_container_type(const std::string& extension, const std::vector<ModContentTypeId>& content_types,
                                 bool requires_manifest);
    void register_game(const std::string& mod_game_id);
    void register_embedded_mod(const std::string& mod_id, std::span<const uint8_t> mod_bytes);
    void register_deprecated_mod(const std::string& mod_id, DeprecationStatus status, const recomp::Version& version);
    bool is_content_runtime_toggleable(ModContentTypeId content_type) const;

    // Opening and scanning. While mods are loaded into the running game
    // (mods_loaded), their code and the mod indices it was linked with are in
    // use: close_mods and scan_mod_folder are then refused with a message
    // (close_mods returns false, the scan an empty list) and change nothing.
    std::vector<ModOpenErrorDetails> scan_mod_folder(const std::filesystem::path& mod_folder);
    ModOpenError open_mod_from_path(const std::filesystem::path& mod_path, std::string& error_param,
                                    const std::vector<ModContentTypeId>& supported_content_types,
                                    bool requires_manifest);
    ModOpenError open_mod_from_memory(std::span<const uint8_t> mod_bytes, std::string& error_param,
                                      const std::vector<ModContentTypeId>& supported_content_types,
                                      bool requires_manifest);
    ModOpenError open_mod_from_manifest(ModManifest& manifest, std::string& error_param,
                                        const std::vector<ModContentTypeId>& supported_content_types,
                                        bool requires_manifest);
    bool close_mods();
    std::string get_mod_id_from_filename(const std::filesystem::path& filename) const;

    // Enabling, order and dependencies.
    void enable_mod(const std::string& mod_id, bool enabled, bool trigger_save);
    void set_mod_index(const std::string& mod_game_id, const std::string& mod_id, uint64_t index);
    void rebuild_mod_order_lookup();
    bool is_mod_enabled(const std::string& mod_id) const;
    bool is_mod_auto_enabled(const std::string& mod_id) const;
    bool is_mod_deprecated(const std::string& mod_id, const recomp::Version& version) const;
    DeprecationStatus get_mod_deprecation_status(const std::string& mod_id) const;
    recomp::Version get_mod_deprecation_version(const std::string& mod_id) const;
    // 0 met, 1 not a declared dependency, 2 not loaded, 3 loaded version too low.
    int32_t is_dependency_met(uint64_t mod_index, const std::string& dependency_id) const;

    // Option values and the saving thread.
    void set_mod_config_value(uint64_t mod_index, const std::string& option_id,
                              const recomp::config::ConfigValue& value);
    void set_mod_config_value(const std::string& mod_id, const std::string& option_id,
                              const recomp::config::ConfigValue& value);
    recomp::config::ConfigValue get_mod_config_value(uint64_t mod_index, const std::string& option_id) const;
    recomp::config::ConfigValue get_mod_config_value(const std::string& mod_id, const std::string& option_id) const;
    void set_latest_game_mode_id(const std::string& game_mode_id);
    std::string get_latest_game_mode_id() const;
    void load_mods_config();
    void set_mods_config_path(const std::filesystem::path& path);
    void set_mod_config_directory(const std::filesystem::path& path);

    // Queries. The forms taking a mod index expect the index of an opened mod,
    // except get_mod_order_index, which answers all ones for any other.
    std::string get_mod_display_name(uint64_t mod_index) const;
    std::filesystem::path get_mod_path(uint64_t mod_index) const;
    std::pair<std::string, std::string> get_mod_import_info(uint64_t mod_index, uint64_t import_index) const;
    recomp::Version get_mod_version(uint64_t mod_index) const;
    std::string get_mod_id(uint64_t mod_index) const;
    std::filesystem::path get_mod_filename(const std::string& mod_id) const;
    uint64_t get_mod_order_index(const std::string& mod_id) const;
    uint64_t get_mod_order_index(uint64_t mod_index) const;
    const recomp::config::ConfigSchema& get_mod_config_schema(const std::string& mod_id) const;
    recomp::config::Config* get_mod_config(const std::string& mod_id);
    const std::vector<char>& get_mod_thumbnail(const std::string& mod_id) const;
    std::optional<ModDetails> get_details_for_mod(const std::string& mod_id) const;
    std::vector<ModDetails> get_all_mod_details(const std::string& mod_game_id);
    uint64_t game_mode_count(const std::string& mod_game_id, bool include_disabled) const;
    uint64_t num_opened_mods() const { return opened_mods.size(); }

    // Registration tables.
    bool get_game_index(const std::string& mod_game_id, uint64_t& index) const;
    const std::unordered_map<std::string, ModContainerType>& get_container_types() const { return container_types; }
    const std::vector<ModContentType>& get_content_types() const { return content_types; }
    ModContentTypeId get_code_content_type() const { return code_content_type_id; }
    ModContentTypeId get_rom_patch_content_type() const { return rom_patch_content_type_id; }
    uint64_t get_active_game() const { return active_game; }
    bool mods_loaded() const { return active_game != no_game; }
    const ModHandle& get_opened_mod(uint64_t mod_index) const { return opened_mods[mod_index]; }
    std::vector<uint64_t> get_mod_order() const { return opened_mods_order; }

    // The saving thread's progress, and a wait for it (false on timeout).
    ConfigSaveProgress get_config_save_progress() const;
    bool wait_for_config_batches(uint64_t batches, std::chrono::milliseconds timeout) const;
    // Kept for callers that only count list-file writes.
    uint64_t get_mods_config_write_count() const { return get_config_save_progress().mods_config_writes; }

    // The mods loaded for the running game (the loader sets these).
    static constexpr uint64_t no_game = ~uint64_t{0};
    void set_active_game(uint64_t game_index) { active_game = game_index; }
    void set_loaded_mod(const std::string& mod_id, uint64_t mod_index) { loaded_mods_by_id[mod_id] = mod_index; }
    void clear_loaded_mods() { loaded_mods_by_id.clear(); }

    // Loading the enabled mods of a game into the running game, and undoing it.
    std::vector<ModLoadErrorDetails> load_mods(const recomp::GameEntry& game_entry, const std::string& game_mode_id,
                                               uint8_t* rdram, int32_t load_address, uint32_t& ram_used);
    void unload_mods();
    ModLoadError load_mod(ModHandle& mod, std::string& error_param);
    void check_dependencies(ModHandle& mod, std::vector<std::pair<ModLoadError, std::string>>& errors);

    // The three steps of loading one code mod.
    static void on_code_mod_enabled(ModContext& context, const ModHandle& mod);
    CodeModLoadError init_mod_code(uint8_t* rdram, const SectionVromMap& section_vrom_map, ModHandle& mod,
                                   int32_t load_address, bool hooks_available, uint32_t& ram_used,
                                   std::string& error_param);
    CodeModLoadError load_mod_code(uint8_t* rdram, ModHandle& mod, uint32_t base_event_index,
                                   std::string& error_param);
    CodeModLoadError resolve_code_dependencies(ModHandle& mod, size_t mod_index,
                                               const BasePatchedFuncs& base_patched_funcs, std::string& error_param);

    const std::unordered_map<GuestFunction*, ReplacedFunction>& get_patched_funcs() const { return patched_funcs; }
    const HookSlots& get_hook_slots() const { return hook_slots; }
    size_t get_num_events() const { return num_events; }

    // Hook regeneration: rebuilds the hooked game functions of `hooks` (sorted
    // in regeneration order, each with its slot) from `rom`, and those that
    // the runtime's patch functions replace from its patch code; empty on
    // success. A hook that cannot be rebuilt fails once for each loaded code
    // mod that placed it, naming the mod. The rebuilt code stays until the
    // next regeneration, a failed one, discard_regenerated_code or the
    // registry's end; dropping it first restores the functions redirected
    // into it.
    std::vector<ModLoadErrorDetails> regenerate_with_hooks(
        const std::vector<std::pair<HookDefinition, size_t>>& hooks,
        const std::unordered_map<uint32_t, uint16_t>& section_vrom_map,
        const std::unordered_map<recomp_func_t*, recomp::overlays::BasePatchedFunction>& base_patched_funcs,
        std::span<const uint8_t> rom);
    void discard_regenerated_code();
    bool has_regenerated_code() const;

private:
    ModLoadError choose_and_prepare_mods(uint64_t game_index, const std::string& game_mode_id,
                                         std::vector<size_t>& active, std::vector<ModLoadErrorDetails>& errors);
    bool apply_rom_patch(const std::vector<size_t>& active, std::vector<ModLoadErrorDetails>& errors);
    bool link_code_mods(uint8_t* rdram, int32_t load_address, uint32_t& ram_used, bool hooks_available,
                        const BasePatchedFuncs& base_patched_funcs, std::vector<ModLoadErrorDetails>& errors);
    std::vector<ModLoadErrorDetails> set_up_hooks(const BasePatchedFuncs& base_patched_funcs,
                                                  std::span<const uint8_t> rom);
    CodeModLoadError link_imports(ModHandle& mod, size_t mod_index, std::string& error_param);
    CodeModLoadError link_callbacks(ModHandle& mod, size_t mod_index, std::string& error_param);
    CodeModLoadError link_replacements(ModHandle& mod, const BasePatchedFuncs& base_patched_funcs,
                                       std::string& error_param);
    // CannotBeHooked when a hook of `mod` would call itself without end
    // through the replacements of the loaded code mods.
    CodeModLoadError refuse_hook_loops(const ModHandle& mod, std::string& error_param) const;
    // The ids of the loaded code mods that hook the function of `slot`.
    std::vector<std::string> mods_hooking(size_t slot) const;

    void dirty_mod_configuration_thread_process();
    void write_config_batch(std::unordered_set<std::string>& pending_mods, bool save_mods_json);
    void note_batch_done(uint64_t mods_config_writes, uint64_t option_file_writes);
    void add_opened_mod(ModManifest&& manifest, recomp::config::Config&& config, std::vector<uint64_t>&& game_indices,
                        std::vector<ModContentTypeId>&& detected_content_types, std::vector<char>&& thumbnail);
    ModOpenError open_candidate(const std::filesystem::path& mod_path, std::string& error_param,
                                const std::vector<ModContentTypeId>& supported_content_types, bool requires_manifest);
    void auto_enable_dependencies_of(const std::string& mod_id, std::unordered_set<std::string>& auto_enabled,
                                     bool run_callbacks);
    void call_content_callbacks(const ModHandle& mod, bool enabled);
    uint64_t game_index_or_none(const std::string& mod_game_id) const;

    std::vector<ModContentType> content_types;
    std::unordered_map<std::string, ModContainerType> container_types;
    std::unordered_map<std::string, uint64_t> mod_game_ids;
    std::unordered_map<std::string, std::span<const uint8_t>> embedded_mod_bytes;
    std::vector<ModHandle> opened_mods;
    std::unordered_map<std::string, uint64_t> opened_mods_by_id;
    std::unordered_map<std::filesystem::path::string_type, uint64_t> opened_mods_by_filename;
    std::vector<uint64_t> opened_mods_order;
    std::vector<uint64_t> mod_order_lookup;
    mutable std::mutex opened_mods_mutex;
    std::unordered_set<std::string> mod_ids;
    std::unordered_set<std::string> enabled_mods;
    std::unordered_set<std::string> auto_enabled_mods;
    std::unordered_map<std::string, DeprecatedMod> deprecated_mods;
    std::unordered_map<std::string, uint64_t> loaded_mods_by_id;
    std::unique_ptr<std::thread> config_thread;
    std::unique_ptr<ModConfigQueue> config_queue;
    std::filesystem::path mods_config_path;
    std::filesystem::path mod_config_directory;
    mutable std::mutex config_storage_mutex;
    recomp::config::ConfigSchema empty_schema;
    std::vector<char> empty_bytes;
    ModContentTypeId code_content_type_id;
    ModContentTypeId rom_patch_content_type_id;
    uint64_t active_game = no_game;
    std::string latest_game_mode_id;
    std::chrono::milliseconds config_save_delay;
    mutable std::mutex progress_mutex;
    mutable std::condition_variable progress_changed;
    ConfigSaveProgress progress;

    // What a load established in the game.
    std::unordered_map<GuestFunction*, ReplacedFunction> patched_funcs;
    std::vector<size_t> loaded_code_mods;
    HookSlots hook_slots;
    std::vector<bool> processed_hook_slots;
    std::vector<std::unique_ptr<D64Ovodir::ShimFunction>> shims;
    size_t num_events = 0;
    std::unique_ptr<RegeneratedCode> regenerated_code_handle;
    std::unique_ptr<RegeneratedCode> regenerated_patch_code_handle;
};

// Writes the mods list file through a temporary file and a backup. Keys are
// sorted, indented by four spaces, with no newline after the closing brace.
bool save_mods_config(const std::filesystem::path& path, const std::string& latest_game_mode_id,
                      const std::unordered_set<std::string>& enabled_mods,
                      const std::vector<std::string>& ordered_mod_ids);
// Reads the mods list file, falling back to its backup; false (nothing
// changed) when neither can be read as JSON.
bool parse_mods_config(const std::filesystem::path& path, std::string& latest_game_mode_id,
                       std::unordered_set<std::string>& enabled_mods, std::vector<std::string>& ordered_mod_ids);

// Writes one mod's option file: "mod_id", "mod_version", "recomp_version" and a
// copy of `storage`, through the option set's own file writer.
bool save_mod_config_storage(const std::string& mod_id, const recomp::Version& mod_version,
                             const recomp::config::Config* config, const nlohmann::json& storage);

// Ends the process with a message when mod code calls a function of an
// optional dependency that is not loaded. `reason`: the mod's index in the low
// 32 bits, the import's index in the high 32 bits.
[[noreturn]] void unmet_dependency_handler(uint8_t* rdram, recomp_context* ctx, uint64_t reason);

// --- the locked entry points (each holds recomp::mod_context_mutex) ----------

// Scans `mod_folder` and then applies the mods list file, as one locked call.
std::vector<ModOpenErrorDetails> scan_mod_folder(const std::filesystem::path& mod_folder);
void register_embedded_mod(const std::string& mod_id, std::span<const uint8_t> mod_bytes);
void register_deprecated_mod(const std::string& mod_id, DeprecationStatus status, const recomp::Version& version);
ModContentTypeId register_mod_content_type(const ModContentType& type);
bool register_mod_container_type(const std::string& extension, const std::vector<ModContentTypeId>& content_types,
                                 bool requires_manifest);
void close_mods();
std::string get_mod_id_from_filename(const std::filesystem::path& filename);
void enable_mod(const std::string& mod_id, bool enabled);
bool is_mod_enabled(const std::string& mod_id);
bool is_mod_auto_enabled(const std::string& mod_id);
bool is_mod_deprecated(const std::string& mod_id, const recomp::Version& version);
DeprecationStatus get_mod_deprecation_status(const std::string& mod_id);
recomp::Version get_mod_deprecation_version(const std::string& mod_id);
void set_mod_index(const std::string& mod_game_id, const std::string& mod_id, uint64_t index);
int32_t is_dependency_met(uint64_t mod_index, const std::string& dependency_id);
std::string get_mod_display_name(uint64_t mod_index);
std::filesystem::path get_mod_path(uint64_t mod_index);
std::pair<std::string, std::string> get_mod_import_info(uint64_t mod_index, uint64_t import_index);
recomp::Version get_mod_version(uint64_t mod_index);
std::string get_mod_id(uint64_t mod_index);
std::filesystem::path get_mod_filename(const std::string& mod_id);
uint64_t get_mod_order_index(const std::string& mod_id);
uint64_t get_mod_order_index(uint64_t mod_index);
const recomp::config::ConfigSchema& get_mod_config_schema(const std::string& mod_id);
recomp::config::Config* get_mod_config(const std::string& mod_id);
const std::vector<char>& get_mod_thumbnail(const std::string& mod_id);
recomp::config::ConfigValue get_mod_config_value(uint64_t mod_index, const std::string& option_id);
recomp::config::ConfigValue get_mod_config_value(const std::string& mod_id, const std::string& option_id);
void set_mod_config_value(uint64_t mod_index, const std::string& option_id, const recomp::config::ConfigValue& value);
void set_mod_config_value(const std::string& mod_id, const std::string& option_id,
                          const recomp::config::ConfigValue& value);
std::string get_latest_game_mode_id();
void set_latest_game_mode_id(const std::string& game_mode_id);
std::optional<ModDetails> get_details_for_mod(const std::string& mod_id);
std::vector<ModDetails> get_all_mod_details(const std::string& mod_game_id);
uint64_t game_mode_count(const std::string& mod_game_id, bool include_disabled);

} // namespace recomp::mods

namespace recomp {
// The single mod context and the lock its callers hold.
extern std::mutex mod_context_mutex;
recomp::mods::ModContext& get_mod_context();
} // namespace recomp
