#pragma once
// Typed option sets with JSON storage.
//
// A Config is a schema of enum, number, string and bool options with their
// stored values, an optional temporary copy of the values (confirm mode),
// change callbacks, options disabled or hidden by other options' values, and
// one JSON file per set written with a backup. The mod system keeps one per
// opened mod.
//
// Only the light forward declarations of nlohmann::json are included here;
// code that builds or reads JSON values includes <nlohmann/json.hpp> itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace recomp::config {

// The value of one option. Alternative index: 0 empty, 1 enum value, 2 number,
// 3 string (UTF-8), 4 bool. Equality is std::variant's: same alternative and
// equal contents, so an enum value 1 differs from the number 1.0 and a NaN
// equals nothing.
using ConfigValue = std::variant<std::monostate, uint32_t, double, std::string, bool>;

enum class ConfigOptionType : uint32_t {
    Enum = 1,
    Number = 2,
    String = 3,
    Bool = 4,
};

struct ConfigOptionEnumOption {
    uint32_t value = 0;
    std::string key;  // matched ignoring ASCII letter case; written to the file
    std::string name; // display name
};

struct ConfigOptionEnum {
    using const_iterator = std::vector<ConfigOptionEnumOption>::const_iterator;

    std::vector<ConfigOptionEnumOption> options;
    uint32_t default_value = 0;

    // First choice whose key equals `key` ignoring ASCII letter case, or options.end().
    const_iterator find_option_from_string(const std::string& key) const;
    // First choice with this value, or options.end().
    const_iterator find_option_from_value(uint32_t value) const;
    // Whether a choice with this key and this value may be appended: neither
    // the key (ignoring case) nor the value is taken yet.
    bool can_add_option(const std::string& key, uint32_t value) const;
};

struct ConfigOptionNumber {
    // min, max and step describe the option to a user interface; nothing
    // clamps or rounds values to them.
    double min = 0.0;
    double max = 0.0;
    double step = 0.0;
    int32_t precision = 0; // 0: written to the file as an integer
    bool percent = false;
    double default_value = 0.0;
};

struct ConfigOptionString {
    std::string default_value;
};

struct ConfigOptionBool {
    bool default_value = false;
};

// The alternative index is the option type minus 1.
using ConfigOptionVariant = std::variant<ConfigOptionEnum, ConfigOptionNumber, ConfigOptionString, ConfigOptionBool>;

struct ConfigOption {
    std::string id;
    std::string name;
    std::string description;
    bool hidden = false; // always hidden, whatever the dependencies say
    ConfigOptionType type{};
    ConfigOptionVariant variant;
};

// The option's default value by kind; the empty value for a type outside 1..4.
// Throws std::bad_variant_access when `variant` does not hold the details of `type`.
ConfigValue get_option_default_value(const ConfigOption& option);

// true for "true", "on", "yes" in any ASCII letter case; false for everything else.
bool check_config_option_bool_string(const std::string& text);

// Options named by their index in the schema: which dependents a source
// controls, and the source values that trigger each dependent. A dependent has
// one match list per table, shared by all of its sources.
struct ConfigOptionDependency {
    std::unordered_map<size_t, std::unordered_set<size_t>> dependents_by_source;
    std::unordered_map<size_t, std::vector<ConfigValue>> matches_by_dependent;

    void add_option_dependency(size_t dependent, size_t source, const std::vector<ConfigValue>& values);
    // For every dependent of `source`: whether `value` is in its match list.
    std::unordered_map<size_t, bool> check_option_dependencies(size_t source, ConfigValue value) const;
};

struct ConfigSchema {
    std::vector<ConfigOption> options;
    std::unordered_map<std::string, size_t> options_by_id;
    ConfigOptionDependency disable_dependencies;
    ConfigOptionDependency hidden_dependencies;
};

struct ConfigStorage {
    std::unordered_map<std::string, ConfigValue> value_map;
};

enum class OptionChangeContext {
    Load = 0,
    Temporary = 1,
    Permanent = 2,
};

enum class ConfigOptionUpdateType {
    Disabled = 0,
    Hidden = 1,
    EnumDetails = 2,
    EnumDisabled = 3,
    Value = 4,
    Description = 5,
};

struct ConfigOptionUpdateContext {
    size_t option_index = 0;
    std::vector<ConfigOptionUpdateType> updates; // in report order, repeats kept
};

using OptionChangeCallback = std::function<void(ConfigValue new_value, ConfigValue old_value, OptionChangeContext context)>;
using OptionValueParser = std::function<ConfigValue(const nlohmann::json& value)>;
using OptionValueSerializer = std::function<nlohmann::json(const ConfigValue& value)>;
using ConfigValidator = std::function<bool(nlohmann::json& json)>;

// Everything a file write of an option set needs, copied out of the set: the
// file name, whether it is a mod's set and the save callback. A writer stays
// valid after its set has been moved or destroyed, so a saving thread can take
// one (with the JSON) under its lock and write outside it.
class ConfigFileWriter {
public:
    // Writes `json` as the set's file with a backup; the save callback runs
    // afterwards whatever the result. Never throws for a bad path or bad text:
    // an id that leads outside the folder gives false, invalid UTF-8 in
    // strings is written as U+FFFD.
    bool save_config_json(const nlohmann::json& json) const;

private:
    friend class Config;
    std::string file_name;
    bool is_mod_config = false;
    std::function<void()> save_callback;
};

class Config {
public:
    // A mod's set: name "Mod Config", no id and no file name until set_id.
    Config();
    Config(std::string name, std::string id, bool requires_confirmation);
    Config(Config&&);
    Config& operator=(Config&&);
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config();

    // Identity.
    void set_id(const std::string& id);
    void set_mod_version(const std::string& text);
    const std::string& get_name() const { return name; }
    const std::string& get_id() const { return id; }
    const std::string& get_file_name() const { return file_name; }
    const std::string& get_mod_version() const { return mod_version; }
    bool get_requires_confirmation() const { return requires_confirmation; }
    bool is_mod_config_set() const { return is_mod_config; }
    bool is_loaded() const { return loaded; }

    // Building the schema.
    void add_option(const ConfigOption& option);
    void add_number_option(const std::string& id, const std::string& name, const std::string& description, double min,
                           double max, double step, int32_t precision, bool percent, double default_value,
                           bool hidden);
    void add_percent_number_option(const std::string& id, const std::string& name, const std::string& description,
                                   double default_value, bool hidden);
    void add_string_option(const std::string& id, const std::string& name, const std::string& description,
                           const std::string& default_value, bool hidden);
    void add_bool_option(const std::string& id, const std::string& name, const std::string& description,
                         bool default_value, bool hidden);
    void add_enum_option(const std::string& id, const std::string& name, const std::string& description,
                         const std::vector<ConfigOptionEnumOption>& choices, uint32_t default_value, bool hidden);
    void add_option_disable_dependency(const std::string& dependent_id, const std::string& source_id,
                                       const std::vector<ConfigValue>& values);
    void add_option_hidden_dependency(const std::string& dependent_id, const std::string& source_id,
                                      const std::vector<ConfigValue>& values);
    void add_option_change_callback(const std::string& id, OptionChangeCallback callback);

    // Hooks of the owner.
    void set_load_callback(std::function<void()> callback) { load_callback = std::move(callback); }
    void set_save_callback(std::function<void()> callback) { save_callback = std::move(callback); }
    void set_option_value_parser(const std::string& id, OptionValueParser parser);
    void set_option_value_serializer(const std::string& id, OptionValueSerializer serializer);

    // Queries.
    const ConfigSchema& get_config_schema() const { return schema; }
    const ConfigStorage& get_config_storage() const { return storage; }
    const ConfigStorage& get_temp_config_storage() const { return temp_storage; }
    const ConfigOption& get_option(size_t index) const; // throws std::out_of_range
    const ConfigOption& get_option(const std::string& id) const; // throws std::out_of_range
    bool has_option(const std::string& id) const;
    ConfigValue get_option_default_value(const std::string& id) const;
    ConfigValue get_option_value_from_storage(const std::string& id, const ConfigStorage& from) const;
    ConfigValue get_option_value(const std::string& id) const;
    ConfigValue get_temp_option_value(const std::string& id) const;
    bool is_config_option_hidden(size_t index) const;
    bool is_config_option_disabled(size_t index) const;
    bool get_enum_option_disabled(size_t index, uint32_t value) const;
    std::string get_enum_option_details(size_t index) const;
    bool is_dirty() const;
    // The update list since the last load, one entry per option in order of
    // first report. A settings screen reads it and may clear it.
    const std::vector<ConfigOptionUpdateContext>& get_option_updates() const { return option_updates; }
    void clear_option_updates() { option_updates.clear(); }

    // Changing values. Strings that are not valid UTF-8 are stored with each
    // invalid sequence replaced by U+FFFD.
    void set_option_value(const std::string& id, ConfigValue value);
    void update_option_value(const std::string& id, ConfigValue value);
    void apply_option_value(const ConfigOption& option);
    void apply_option_value(const std::string& id);
    void revert_temp_config();
    void determine_changed_option(const std::string& id);
    void try_call_option_change_callback(const std::string& id, ConfigValue new_value, ConfigValue old_value,
                                         OptionChangeContext context);

    // Disabled, hidden and details state.
    void update_option_disabled(size_t index, bool disabled);
    void update_option_disabled(const std::string& id, bool disabled);
    void update_option_hidden(size_t index, bool hidden);
    void update_option_hidden(const std::string& id, bool hidden);
    void update_enum_option_disabled(const std::string& id, uint32_t value, bool disabled);
    void update_option_enum_details(const std::string& id, const std::string& text);
    void update_option_description(const std::string& id, const std::string& text);
    void report_config_option_update(size_t index, ConfigOptionUpdateType type);
    void derive_option_dependencies(size_t index);
    void derive_all_config_option_dependencies();

    // Files. The file lives in the configuration folder (its "mod_config"
    // subfolder for a mod's set) and is named after the id.
    nlohmann::json get_storage_json() const;
    nlohmann::json get_json_config() const;
    // For a mod's set: the "storage" member of *json (added as null when
    // missing; a null *json first becomes an object), or nullptr when *json is
    // neither an object nor null. For a plain set: `json` itself.
    nlohmann::json* get_config_storage_root(nlohmann::json* json) const;
    // Writes `json` as the set's file. It reads the set while it runs: a
    // thread that writes outside the owner's lock uses get_file_writer().
    bool save_config_json(nlohmann::json json) const;
    // Confirm mode: applies every pending change first. Then writes
    // get_json_config().
    bool save_config();
    ConfigValue parse_config_option_json_value(const nlohmann::json& json, const ConfigOption& option) const;
    // Loads the file, falling back to its backup and then to the defaults.
    // false when the id leads outside the folder, when the validator refuses
    // the JSON read, or when that JSON has a shape that cannot hold values
    // (a top level, or a mod's "storage", that is neither an object nor null);
    // the set is then unchanged.
    bool load_config(const ConfigValidator& validator = {});
    // A copy of what writing the set's file needs; see ConfigFileWriter.
    ConfigFileWriter get_file_writer() const;

private:
    size_t index_of(const std::string& id, bool& found) const;
    bool apply_loaded_json(nlohmann::json& json, const ConfigValidator& validator);

    std::string name;
    std::string id;
    bool requires_confirmation = false;
    std::unordered_set<size_t> changed_options;
    bool loaded = false;
    bool is_mod_config = false;
    std::string file_name;
    std::string mod_version;
    ConfigSchema schema;
    ConfigStorage storage;
    ConfigStorage temp_storage;
    std::unordered_map<size_t, OptionChangeCallback> option_change_callbacks;
    std::function<void()> load_callback;
    std::function<void()> save_callback;
    std::vector<ConfigOptionUpdateContext> option_updates;
    std::unordered_set<size_t> disabled_options;
    std::unordered_set<size_t> hidden_options;
    std::unordered_map<size_t, std::string> enum_option_details;
    std::unordered_map<size_t, std::unordered_set<uint32_t>> enum_options_disabled;
    std::unordered_map<std::string, OptionValueParser> option_value_parsers;
    std::unordered_map<std::string, OptionValueSerializer> option_value_serializers;
};

// Loads a mod's option set, accepting only a file whose "mod_id" is the string
// `mod_id` and whose "storage" is an object.
bool parse_mod_config_storage(const std::string& mod_id, Config& config);

} // namespace recomp::config
