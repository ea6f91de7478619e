/*
 * Implements a config's option set: a schema of options with an id-to-index map and two dependency
 * tables, a value store plus a temporary store used when changes need confirmation, per-option
 * change callbacks, and a list of per-option update records. Adding an option puts it in the
 * schema and seeds the stores with its default. Setting a value writes the active store, marks the
 * option changed when it differs from the stored value, runs its callback, then re-derives which
 * dependents are disabled or hidden. Applying copies temporary values into the store, and
 * reverting copies stored values back into temporary storage.
 */
#include "recomp/config.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config_internal.hpp"

namespace recomp::config {

using internal::equals_ignoring_ascii_case;

namespace {

// Replaces invalid UTF-8 in a default string value, so that the default that
// is stored reads back from the option file as the same text.
ConfigValue with_valid_text(ConfigValue value) {
    // Only string values are touched, and only when invalid; a number, bool or monostate comes
    // back unchanged.
    if (auto* text = std::get_if<std::string>(&value)) {
        if (!internal::is_valid_utf8(*text)) {
            *text = internal::make_valid_utf8(*text);
        }
    }
    return value;
}

} // namespace

// Option model ---------------------------------------------------------------

ConfigOptionEnum::const_iterator ConfigOptionEnum::find_option_from_string(const std::string& key) const {
    // Linear search with an ASCII case-insensitive key match; the first matching choice wins, and
    // end() means no match.
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (equals_ignoring_ascii_case(it->key, key)) {
            return it;
        }
    }
    return options.end();
}

// Exact match on the numeric value; the first matching choice wins.
ConfigOptionEnum::const_iterator ConfigOptionEnum::find_option_from_value(uint32_t value) const {
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (it->value == value) {
            return it;
        }
    }
    return options.end();
}

bool ConfigOptionEnum::can_add_option(const std::string& key, uint32_t value) const {
    // An empty list accepts any pair. Otherwise a key equal to an existing one ignoring case (such
    // as "Low" against "low") or a value already in use refuses the pair.
    if (options.empty()) {
        return true;
    }
    if (find_option_from_string(key) != options.end()) {
        return false;
    }
    return find_option_from_value(value) == options.end();
}

// Reads the default from the variant member named by the type; std::get throws
// std::bad_variant_access when the variant holds another member, which is how add_option refuses
// such a record.
ConfigValue get_option_default_value(const ConfigOption& option) {
    switch (option.type) {
        case ConfigOptionType::Enum:
            return std::get<ConfigOptionEnum>(option.variant).default_value;
        case ConfigOptionType::Number:
            return std::get<ConfigOptionNumber>(option.variant).default_value;
        case ConfigOptionType::String:
            return std::get<ConfigOptionString>(option.variant).default_value;
        case ConfigOptionType::Bool:
            return std::get<ConfigOptionBool>(option.variant).default_value;
    }
    // Reached only for a type outside the four cases.
    return std::monostate{};
}

// Case-insensitive. The false words are checked first, and any unlisted text, such as "1" or
// "enabled", gives false just as "off" does.
bool check_config_option_bool_string(const std::string& text) {
    static const std::array<std::string_view, 3> false_strings{"false", "off", "no"};
    static const std::array<std::string_view, 3> true_strings{"true", "on", "yes"};
    for (std::string_view word : false_strings) {
        if (equals_ignoring_ascii_case(text, word)) {
            return false;
        }
    }
    for (std::string_view word : true_strings) {
        if (equals_ignoring_ascii_case(text, word)) {
            return true;
        }
    }
    return false;
}

// Match lists are kept per dependent, not per source, so a later call for the same dependent
// replaces the list used for every source it is registered under.
void ConfigOptionDependency::add_option_dependency(size_t dependent, size_t source,
                                                   const std::vector<ConfigValue>& values) {
    dependents_by_source[source].insert(dependent);
    matches_by_dependent[dependent] = values;
}

// Maps each dependent of the source to whether the value equals one of its listed values. With
// values {true} and value true, the dependent maps to true. An unknown source gives an empty map,
// and a dependent with no match list gives false.
std::unordered_map<size_t, bool> ConfigOptionDependency::check_option_dependencies(size_t source,
                                                                                   ConfigValue value) const {
    std::unordered_map<size_t, bool> result;
    auto source_it = dependents_by_source.find(source);
    if (source_it == dependents_by_source.end()) {
        return result;
    }
    for (size_t dependent : source_it->second) {
        bool matched = false;
        auto matches_it = matches_by_dependent.find(dependent);
        if (matches_it != matches_by_dependent.end()) {
            for (const ConfigValue& match : matches_it->second) {
                if (match == value) {
                    matched = true;
                    break;
                }
            }
        }
        result[dependent] = matched;
    }
    return result;
}

// Option set: construction and schema ---------------------------------------

Config::Config() : name("Mod Config"), is_mod_config(true) {}

// The file name follows the id, so id "graphics" gives "graphics.json".
Config::Config(std::string name_, std::string id_, bool requires_confirmation_)
    : name(std::move(name_)), id(std::move(id_)), requires_confirmation(requires_confirmation_) {
    file_name = id + ".json";
}

// Defaulted here, where the member types are complete.
Config::Config(Config&&) = default;
Config& Config::operator=(Config&&) = default;
Config::~Config() = default;

// Keeps file_name in step with the new id.
void Config::set_id(const std::string& id_) {
    id = id_;
    file_name = id + ".json";
}

void Config::set_mod_version(const std::string& text) {
    mod_version = internal::make_valid_utf8(text);
}

void Config::add_option(const ConfigOption& option) {
    // Compute the default first: a record whose details do not match its
    // type is refused before anything changes.
    ConfigValue default_value = with_valid_text(recomp::config::get_option_default_value(option));

    // Works on a copy so that the caller's record stays as given. The string default is replaced
    // by its validated text so that the schema and the stores hold the same value.
    ConfigOption copy = option;
    if (copy.type == ConfigOptionType::String) {
        std::get<ConfigOptionString>(copy.variant).default_value = std::get<std::string>(default_value);
    } else if (copy.type == ConfigOptionType::Enum) {
        // Keys are written to the file and must read back as the same text.
        for (ConfigOptionEnumOption& choice : std::get<ConfigOptionEnum>(copy.variant).options) {
            choice.key = internal::make_valid_utf8(choice.key);
        }
    }

    // The index is the option's position in the list. A repeated id adds a second record and
    // points the map at the newer one.
    schema.options.push_back(std::move(copy));
    const size_t index = schema.options.size() - 1;
    schema.options_by_id[option.id] = index;
    // Temporary storage is seeded only when confirmation is required, since only then does
    // set_option_value write there.
    storage.value_map[option.id] = default_value;
    if (requires_confirmation) {
        temp_storage.value_map[option.id] = default_value;
    }
}

void Config::add_number_option(const std::string& id_, const std::string& name_, const std::string& description,
                               double min, double max, double step, int32_t precision, bool percent,
                               double default_value, bool hidden) {
    ConfigOption option;
    option.id = id_;
    option.name = name_;
    option.description = description;
    option.hidden = hidden;
    option.type = ConfigOptionType::Number;
    option.variant = ConfigOptionNumber{min, max, step, precision, percent, default_value};
    add_option(option);
}

// A whole-number range from 0 to 100 in steps of 1, shown as a percent.
void Config::add_percent_number_option(const std::string& id_, const std::string& name_,
                                       const std::string& description, double default_value, bool hidden) {
    add_number_option(id_, name_, description, 0.0, 100.0, 1.0, 0, true, default_value, hidden);
}

void Config::add_string_option(const std::string& id_, const std::string& name_, const std::string& description,
                               const std::string& default_value, bool hidden) {
    ConfigOption option;
    option.id = id_;
    option.name = name_;
    option.description = description;
    option.hidden = hidden;
    option.type = ConfigOptionType::String;
    option.variant = ConfigOptionString{default_value};
    add_option(option);
}

void Config::add_bool_option(const std::string& id_, const std::string& name_, const std::string& description,
                             bool default_value, bool hidden) {
    ConfigOption option;
    option.id = id_;
    option.name = name_;
    option.description = description;
    option.hidden = hidden;
    option.type = ConfigOptionType::Bool;
    option.variant = ConfigOptionBool{default_value};
    add_option(option);
}

void Config::add_enum_option(const std::string& id_, const std::string& name_, const std::string& description,
                             const std::vector<ConfigOptionEnumOption>& choices, uint32_t default_value,
                             bool hidden) {
    ConfigOption option;
    option.id = id_;
    option.name = name_;
    option.description = description;
    option.hidden = hidden;
    option.type = ConfigOptionType::Enum;
    option.variant = ConfigOptionEnum{choices, default_value};
    add_option(option);
}

// Returns 0 when the id is unknown. Because 0 is also a valid index, callers must test `found`.
size_t Config::index_of(const std::string& id_, bool& found) const {
    auto it = schema.options_by_id.find(id_);
    found = it != schema.options_by_id.end();
    return found ? it->second : 0;
}

// Unknown ids are ignored. Registering does not evaluate the dependency; it acts on the next value
// change of the source or on derive_all_config_option_dependencies.
void Config::add_option_disable_dependency(const std::string& dependent_id, const std::string& source_id,
                                           const std::vector<ConfigValue>& values) {
    bool dependent_found;
    bool source_found;
    size_t dependent = index_of(dependent_id, dependent_found);
    size_t source = index_of(source_id, source_found);
    if (dependent_found && source_found) {
        schema.disable_dependencies.add_option_dependency(dependent, source, values);
    }
}

void Config::add_option_hidden_dependency(const std::string& dependent_id, const std::string& source_id,
                                          const std::vector<ConfigValue>& values) {
    bool dependent_found;
    bool source_found;
    size_t dependent = index_of(dependent_id, dependent_found);
    size_t source = index_of(source_id, source_found);
    if (dependent_found && source_found) {
        schema.hidden_dependencies.add_option_dependency(dependent, source, values);
    }
}

// One callback per option, so a later one replaces the earlier. Ids not yet added are ignored,
// while parsers and serializers below are accepted for any id string.
void Config::add_option_change_callback(const std::string& id_, OptionChangeCallback callback) {
    bool found;
    size_t index = index_of(id_, found);
    if (found) {
        option_change_callbacks[index] = std::move(callback);
    }
}

void Config::set_option_value_parser(const std::string& id_, OptionValueParser parser) {
    option_value_parsers[id_] = std::move(parser);
}

void Config::set_option_value_serializer(const std::string& id_, OptionValueSerializer serializer) {
    option_value_serializers[id_] = std::move(serializer);
}

// Queries --------------------------------------------------------------------

const ConfigOption& Config::get_option(size_t index) const {
    // Bounds-checked, unlike the index-taking queries below, which require a valid index.
    if (index >= schema.options.size()) {
        throw std::out_of_range("Option index out of range: " + std::to_string(index));
    }
    return schema.options[index];
}

const ConfigOption& Config::get_option(const std::string& id_) const {
    auto it = schema.options_by_id.find(id_);
    // Throws for an unknown id, whereas get_option_default_value gives monostate.
    if (it == schema.options_by_id.end()) {
        throw std::out_of_range("Option ID not found: " + id_);
    }
    return schema.options[it->second];
}

bool Config::has_option(const std::string& id_) const {
    return schema.options_by_id.contains(id_);
}

ConfigValue Config::get_option_default_value(const std::string& id_) const {
    auto it = schema.options_by_id.find(id_);
    if (it == schema.options_by_id.end()) {
        return std::monostate{};
    }
    return recomp::config::get_option_default_value(schema.options[it->second]);
}

ConfigValue Config::get_option_value_from_storage(const std::string& id_, const ConfigStorage& from) const {
    auto it = from.value_map.find(id_);
    // Falls back to the schema default when the store has no entry, and to monostate when the
    // option is unknown.
    if (it != from.value_map.end()) {
        return it->second;
    }
    return get_option_default_value(id_);
}

ConfigValue Config::get_option_value(const std::string& id_) const {
    return get_option_value_from_storage(id_, storage);
}

ConfigValue Config::get_temp_option_value(const std::string& id_) const {
    return get_option_value_from_storage(id_, temp_storage);
}

bool Config::is_config_option_hidden(size_t index) const {
    // Hidden either by the schema flag or by a derived hidden dependency.
    return schema.options[index].hidden || hidden_options.contains(index);
}

bool Config::is_config_option_disabled(size_t index) const {
    return disabled_options.contains(index);
}

bool Config::get_enum_option_disabled(size_t index, uint32_t value) const {
    auto it = enum_options_disabled.find(index);
    return it != enum_options_disabled.end() && it->second.contains(value);
}

std::string Config::get_enum_option_details(size_t index) const {
    auto it = enum_option_details.find(index);
    return it == enum_option_details.end() ? std::string{} : it->second;
}

bool Config::is_dirty() const {
    // changed_options is filled only through determine_changed_option, which runs only under
    // requires_confirmation, so a config without confirmation is never dirty.
    return !changed_options.empty();
}

// Changing values --------------------------------------------------------------

void Config::set_option_value(const std::string& id_, ConfigValue value) {
    // Ids missing from the target store are ignored. With confirmation, add_option seeded the
    // temporary store for every option.
    ConfigStorage& target = requires_confirmation ? temp_storage : storage;
    auto it = target.value_map.find(id_);
    if (it == target.value_map.end()) {
        return;
    }
    // The old value is copied before the overwrite so the callback can see both.
    ConfigValue old_value = it->second;
    it->second = value;
    if (requires_confirmation) {
        // With stored 5, setting 7 marks the option changed, and setting 5 again clears the mark.
        determine_changed_option(id_);
        try_call_option_change_callback(id_, value, old_value, OptionChangeContext::Temporary);
    } else {
        try_call_option_change_callback(id_, value, old_value, OptionChangeContext::Permanent);
    }
    // Dependencies are derived after the callback has run, from the value now in the store.
    bool found;
    size_t index = index_of(id_, found);
    if (found) {
        derive_option_dependencies(index);
    }
}

void Config::update_option_value(const std::string& id_, ConfigValue value) {
    bool found;
    size_t index = index_of(id_, found);
    if (!found) {
        return;
    }
    // Unknown ids return before any change; a known id also records a Value update for the option.
    set_option_value(id_, std::move(value));
    report_config_option_update(index, ConfigOptionUpdateType::Value);
}

void Config::apply_option_value(const ConfigOption& option) {
    // Reads before writing so the callback gets the previous stored value; the callback is skipped
    // when the temporary value equals it.
    ConfigValue old_value = get_option_value(option.id);
    ConfigValue temp_value = get_temp_option_value(option.id);
    storage.value_map[option.id] = temp_value;
    try_call_option_change_callback(option.id, temp_value, old_value, OptionChangeContext::Permanent);
}

void Config::apply_option_value(const std::string& id_) {
    bool found;
    size_t index = index_of(id_, found);
    if (!found) {
        return;
    }
    apply_option_value(schema.options[index]);
    // The applied option is no longer pending.
    changed_options.erase(index);
}

void Config::revert_temp_config() {
    // Without confirmation, values already live in the store and there is nothing to revert.
    if (!requires_confirmation) {
        return;
    }
    changed_options.clear();
    for (size_t i = 0; i < schema.options.size(); i++) {
        // Copy the id: a callback may add options and move the list.
        const std::string option_id = schema.options[i].id;
        ConfigValue old_temp = get_temp_option_value(option_id);
        ConfigValue stored = get_option_value(option_id);
        temp_storage.value_map[option_id] = stored;
        try_call_option_change_callback(option_id, stored, old_temp, OptionChangeContext::Temporary);
    }
    // After every option is restored, each one gets a Value update record, even those whose value
    // did not change.
    for (size_t i = 0; i < schema.options.size(); i++) {
        report_config_option_update(i, ConfigOptionUpdateType::Value);
    }
    // Dependencies are derived once more from the restored values.
    derive_all_config_option_dependencies();
}

void Config::determine_changed_option(const std::string& id_) {
    bool found;
    size_t index = index_of(id_, found);
    if (!found) {
        return;
    }
    // Compares the temporary value with the stored one, both falling back to the default when
    // missing.
    if (get_temp_option_value(id_) != get_option_value(id_)) {
        changed_options.insert(index);
    } else {
        changed_options.erase(index);
    }
}

void Config::try_call_option_change_callback(const std::string& id_, ConfigValue new_value, ConfigValue old_value,
                                             OptionChangeContext context) {
    bool found;
    size_t index = index_of(id_, found);
    if (!found) {
        return;
    }
    auto it = option_change_callbacks.find(index);
    if (it == option_change_callbacks.end() || !it->second) {
        return;
    }
    // Equal values skip the callback, except in the Load context, where it always runs.
    if (context != OptionChangeContext::Load && new_value == old_value) {
        return;
    }
    // Call a copy: the callback may replace itself.
    OptionChangeCallback callback = it->second;
    callback(std::move(new_value), std::move(old_value), context);
}

// Disabled, hidden and details state ------------------------------------------

void Config::update_option_disabled(size_t index, bool disabled) {
    // insert().second and the erase count are true only for a real change, so repeated calls with
    // the same flag report nothing.
    bool changed = disabled ? disabled_options.insert(index).second : disabled_options.erase(index) != 0;
    if (changed) {
        report_config_option_update(index, ConfigOptionUpdateType::Disabled);
    }
}

void Config::update_option_disabled(const std::string& id_, bool disabled) {
    bool found;
    size_t index = index_of(id_, found);
    if (found) {
        update_option_disabled(index, disabled);
    }
}

void Config::update_option_hidden(size_t index, bool hidden) {
    // An option hidden by its schema flag stays hidden whatever its dependencies say.
    if (schema.options[index].hidden) {
        return;
    }
    bool changed = hidden ? hidden_options.insert(index).second : hidden_options.erase(index) != 0;
    if (changed) {
        report_config_option_update(index, ConfigOptionUpdateType::Hidden);
    }
}

void Config::update_option_hidden(const std::string& id_, bool hidden) {
    bool found;
    size_t index = index_of(id_, found);
    if (found) {
        update_option_hidden(index, hidden);
    }
}

void Config::update_enum_option_disabled(const std::string& id_, uint32_t value, bool disabled) {
    bool found;
    size_t index = index_of(id_, found);
    if (!found) {
        return;
    }
    // operator[] creates the set on first use. An update is reported even when the set did not
    // change, unlike update_option_disabled.
    std::unordered_set<uint32_t>& values = enum_options_disabled[index];
    if (disabled) {
        values.insert(value);
    } else {
        values.erase(value);
    }
    report_config_option_update(index, ConfigOptionUpdateType::EnumDisabled);
}

void Config::update_option_enum_details(const std::string& id_, const std::string& text) {
    bool found;
    size_t index = index_of(id_, found);
    if (!found) {
        return;
    }
    enum_option_details[index] = text;
    report_config_option_update(index, ConfigOptionUpdateType::EnumDetails);
}

void Config::update_option_description(const std::string& id_, const std::string& text) {
    bool found;
    size_t index = index_of(id_, found);
    if (!found) {
        return;
    }
    schema.options[index].description = text;
    report_config_option_update(index, ConfigOptionUpdateType::Description);
}

void Config::report_config_option_update(size_t index, ConfigOptionUpdateType type) {
    // Keeps one record per option index, in the order options were first reported; later reports
    // append their type to that record. Value then Disabled on index 3 gives one entry {3, [Value,
    // Disabled]}. Nothing here clears the list.
    for (ConfigOptionUpdateContext& entry : option_updates) {
        if (entry.option_index == index) {
            entry.updates.push_back(type);
            return;
        }
    }
    option_updates.push_back(ConfigOptionUpdateContext{index, {type}});
}

void Config::derive_option_dependencies(size_t index) {
    // Reads from the same store that set_option_value writes.
    const ConfigValue value =
        get_option_value_from_storage(schema.options[index].id, requires_confirmation ? temp_storage : storage);
    // A dependent is disabled when the source value matches one of its listed values, and enabled
    // otherwise; options that do not depend on this source are left alone.
    for (const auto& [dependent, disabled] : schema.disable_dependencies.check_option_dependencies(index, value)) {
        update_option_disabled(dependent, disabled);
    }
    for (const auto& [dependent, hidden] : schema.hidden_dependencies.check_option_dependencies(index, value)) {
        update_option_hidden(dependent, hidden);
    }
}

void Config::derive_all_config_option_dependencies() {
    // Sources are processed in index order, so a dependent controlled by two sources ends with the
    // state given by the later one.
    for (size_t i = 0; i < schema.options.size(); i++) {
        derive_option_dependencies(i);
    }
}

} // namespace recomp::config
