// The mod.json reader.
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "../config_internal.hpp"
#include "recomp/files.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

using json = nlohmann::json;
using recomp::config::ConfigOption;
using recomp::config::ConfigOptionType;
using recomp::config::ConfigValue;

// Top-level keys of mod.json, held as std::string because try_get and try_get_vec take const
// std::string& and copy the key into error_param.
const std::string game_mod_id_key = "game_id";
const std::string mod_id_key = "id";
const std::string display_name_key = "display_name";
const std::string description_key = "description";
const std::string short_description_key = "short_description";
const std::string version_key = "version";
const std::string authors_key = "authors";
const std::string minimum_recomp_version_key = "minimum_recomp_version";
const std::string enabled_by_default_key = "enabled_by_default";
const std::string custom_gamemode_key = "custom_gamemode";
const std::string dependencies_key = "dependencies";
const std::string optional_dependencies_key = "optional_dependencies";
const std::string native_libraries_key = "native_libraries";
const std::string config_schema_key = "config_schema";

// Keys inside each config schema option object, also used for the schema's options list and for
// each dependency object's id and matches.
constexpr std::string_view config_schema_id_key = "id";
constexpr std::string_view config_schema_name_key = "name";
constexpr std::string_view config_schema_description_key = "description";
constexpr std::string_view config_schema_type_key = "type";
constexpr std::string_view config_schema_min_key = "min";
constexpr std::string_view config_schema_max_key = "max";
constexpr std::string_view config_schema_step_key = "step";
constexpr std::string_view config_schema_precision_key = "precision";
constexpr std::string_view config_schema_percent_key = "percent";
constexpr std::string_view config_schema_options_key = "options";
constexpr std::string_view config_schema_default_key = "default";
constexpr std::string_view config_schema_matches_key = "matches";
constexpr std::string_view config_schema_hidden_from_key = "hidden_from";
constexpr std::string_view config_schema_disabled_from_key = "disabled_from";

// Type names are matched exactly, so "enum" in lower case is not a known type.
const std::unordered_map<std::string, ConfigOptionType> config_option_map{
    {"Enum", ConfigOptionType::Enum},
    {"Number", ConfigOptionType::Number},
    {"String", ConfigOptionType::String},
    {"Bool", ConfigOptionType::Bool},
};

// Null for a non-object, so callers can probe any json value without a type check first; the
// returned pointer lives as long as object.
const json* find_member(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only the std::string and bool specializations exist, so try_get can be instantiated for just
// those two field types.
template <typename T>
bool holds(const json& value);
template <>
bool holds<std::string>(const json& value) {
    return value.is_string();
}
template <>
bool holds<bool>(const json& value) {
    return value.is_boolean();
}

// --- top-level keys -----------------------------------------------------------

template <typename T>
ModOpenError try_get(T& out, const json& object, const std::string& key, bool required, std::string& error_param,
                     const T& default_value = T{}) {
    // Present with the wrong type, or absent while required, both put the key in error_param;
    // absent and optional writes default_value, so the field is always assigned on success.
    if (const json* value = find_member(object, key)) {
        if (!holds<T>(*value)) {
            error_param = key;
            return ModOpenError::IncorrectManifestFieldType;
        }
        out = value->get<T>();
        return ModOpenError::Good;
    }
    if (required) {
        error_param = key;
        return ModOpenError::MissingManifestField;
    }
    out = default_value;
    return ModOpenError::Good;
}

// All or nothing: out ends empty unless value is an array whose every element is a string; e.g.
// ["a", 1] gives false and an empty out.
bool get_to_vec(const json& value, std::vector<std::string>& out) {
    out.clear();
    if (!value.is_array()) {
        return false;
    }
    for (const json& element : value) {
        if (!element.is_string()) {
            out.clear();
            return false;
        }
        out.push_back(element.get<std::string>());
    }
    return true;
}

// Unlike try_get, an absent optional key leaves out as it was rather than assigning a default.
ModOpenError try_get_vec(std::vector<std::string>& out, const json& object, const std::string& key, bool required,
                         std::string& error_param) {
    if (const json* value = find_member(object, key)) {
        if (!get_to_vec(*value, out)) {
            error_param = key;
            return ModOpenError::IncorrectManifestFieldType;
        }
        return ModOpenError::Good;
    }
    if (required) {
        error_param = key;
        return ModOpenError::MissingManifestField;
    }
    return ModOpenError::Good;
}

// The key is always required; a string that does not parse reports the caller's error_code with
// the text itself as the parameter.
ModOpenError try_get_version(recomp::Version& out, const json& object, const std::string& key,
                             std::string& error_param, ModOpenError error_code) {
    std::string text;
    ModOpenError result = try_get(text, object, key, true, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    if (!recomp::Version::from_string(text, out)) {
        error_param = text;
        return error_code;
    }
    return ModOpenError::Good;
}

// Plain ASCII range tests that, unlike std::isalpha, do not depend on the locale.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "*" and "." pass as they are; any other id must start with an ASCII letter or underscore and
// hold only letters, digits and underscores, so "2d" and "my-mod" fail while "_core2" passes.
bool is_valid_dependency_id(const std::string& id) {
    if (id == "*" || id == ".") {
        return true;
    }
    if (id.empty() || !(is_ascii_letter(id[0]) || id[0] == '_')) {
        return false;
    }
    for (char c : id) {
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) {
            return false;
        }
    }
    return true;
}

// Any problem text from mod_id_problem becomes the parameter of a field-type error.
ModOpenError check_mod_id(const std::string& mod_id, std::string& error_param) {
    std::string problem = mod_id_problem(mod_id);
    if (problem.empty()) {
        return ModOpenError::Good;
    }
    error_param = std::move(problem);
    return ModOpenError::IncorrectManifestFieldType;
}

// Each entry is an id, optionally followed by a colon and a version; one bad entry stops the read
// with that entry as the parameter, and entries read before it stay in the manifest.
ModOpenError read_dependencies(ModManifest& manifest, const json& root, const std::string& key, bool optional,
                               std::string& error_param) {
    std::vector<std::string> texts;
    ModOpenError result = try_get_vec(texts, root, key, false, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    for (const std::string& text : texts) {
        Dependency dependency;
        if (!parse_dependency(text, dependency)) {
            error_param = text;
            return ModOpenError::InvalidDependencyString;
        }
        dependency.optional = optional;
        // try_emplace keeps the first index for an id, so because the required list is read first,
        // an id also listed as optional maps to its required entry.
        manifest.dependencies_by_id.try_emplace(dependency.mod_id, manifest.dependencies.size());
        manifest.dependencies.push_back(std::move(dependency));
    }
    return ModOpenError::Good;
}

// An absent key is fine; a present one must be an object mapping each library name to an array of
// export names, and any non-array or non-string export fails the whole key.
ModOpenError read_native_libraries(ModManifest& manifest, const json& root, std::string& error_param) {
    const json* libraries = find_member(root, native_libraries_key);
    if (libraries == nullptr) {
        return ModOpenError::Good;
    }
    if (!libraries->is_object()) {
        error_param = native_libraries_key;
        return ModOpenError::IncorrectManifestFieldType;
    }
    for (const auto& [name, exports] : libraries->items()) {
        NativeLibraryManifest library{name, {}};
        if (!get_to_vec(exports, library.exports)) {
            error_param = native_libraries_key;
            return ModOpenError::IncorrectManifestFieldType;
        }
        manifest.native_libraries.push_back(std::move(library));
    }
    return ModOpenError::Good;
}

// --- config schema options ------------------------------------------------------

// A key of an option object: absent (false, with `required` giving 9), present
// and of the type `is_type` accepts (true), or present and of another type (10).
ModOpenError option_member(const json& option, std::string_view key, bool required, bool (*is_type)(const json&),
                           const json*& out, std::string& error_param) {
    // out is always assigned first, so callers can reuse one pointer across calls without seeing
    // an earlier key's value.
    out = find_member(option, key);
    if (out == nullptr) {
        if (required) {
            error_param = key;
            return ModOpenError::MissingConfigSchemaField;
        }
        return ModOpenError::Good;
    }
    if (!is_type(*out)) {
        error_param = key;
        // Cleared so that no value of the wrong type is handed back with the error.
        out = nullptr;
        return ModOpenError::IncorrectConfigSchemaType;
    }
    return ModOpenError::Good;
}

// Type tests in the plain function-pointer form option_member takes.
bool is_string_value(const json& value) { return value.is_string(); }
bool is_bool_value(const json& value) { return value.is_boolean(); }
bool is_number_value(const json& value) { return value.is_number(); }
bool is_array_value(const json& value) { return value.is_array(); }

// Whole part of `value`, clamped to the signed 32-bit range.
int32_t precision_from_number(double value) {
    // Worked values: 3.7 gives 3, -2.9 gives -2, 1e12 gives 2147483647 and NaN gives 0; NaN is
    // tested first because clamp passes it through and casting NaN to an integer is undefined.
    constexpr double lowest = static_cast<double>(std::numeric_limits<int32_t>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<int32_t>::max());
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<int32_t>(std::clamp(std::trunc(value), lowest, highest));
}

// options is optional and, when present, must be an array of strings; each string becomes a choice
// whose value is its index. A default, when given, must name one of those choices and its value is
// stored; without one, details.default_value keeps its constructed value.
ModOpenError read_enum_details(const json& option_json, ConfigOption& option, std::string& error_param) {
    recomp::config::ConfigOptionEnum details;
    const json* choices = nullptr;
    ModOpenError result =
        option_member(option_json, config_schema_options_key, false, is_array_value, choices, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    if (choices != nullptr) {
        // Each choice's value is new (its position), so only its text can
        // repeat an earlier one, ignoring ASCII letter case: the folded texts
        // seen so far find a repeat in constant time.
        std::unordered_set<std::string> folded_choices;
        folded_choices.reserve(choices->size());
        details.options.reserve(choices->size());
        for (const json& choice : *choices) {
            if (!choice.is_string()) {
                error_param = config_schema_options_key;
                return ModOpenError::IncorrectConfigSchemaType;
            }
            const std::string& text = choice.get_ref<const std::string&>();
            // e.g. ["Low", "low"] fails on the second entry, since both fold to the same text.
            if (!folded_choices.insert(recomp::config::internal::fold_ascii_case(text)).second) {
                error_param = config_schema_options_key;
                return ModOpenError::DuplicateEnumStrings;
            }
            const uint32_t value = static_cast<uint32_t>(details.options.size());
            // The choice text fills both string fields of the entry.
            details.options.push_back({value, text, text});
        }
    }
    const json* default_json = nullptr;
    result = option_member(option_json, config_schema_default_key, false, is_string_value, default_json, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    if (default_json != nullptr) {
        auto found = details.find_option_from_string(default_json->get<std::string>());
        if (found == details.options.end()) {
            error_param = config_schema_default_key;
            return ModOpenError::InvalidConfigSchemaDefault;
        }
        details.default_value = found->value;
    }
    option.variant = std::move(details);
    return ModOpenError::Good;
}

// min, max, step and precision are optional numbers; an absent one leaves the field as
// ConfigOptionNumber constructs it, with precision starting at 0. percent is false and default is
// 0.0 when absent.
ModOpenError read_number_details(const json& option_json, ConfigOption& option, std::string& error_param) {
    recomp::config::ConfigOptionNumber details;
    struct NumberKey {
        std::string_view key;
        double* out;
    };
    double precision = 0.0;
    // Each entry ties a key to the double it fills, so the four reads share one loop that stops at
    // the first wrong type.
    const NumberKey number_keys[] = {
        {config_schema_min_key, &details.min},
        {config_schema_max_key, &details.max},
        {config_schema_step_key, &details.step},
        {config_schema_precision_key, &precision},
    };
    for (const NumberKey& number_key : number_keys) {
        const json* value = nullptr;
        ModOpenError result = option_member(option_json, number_key.key, false, is_number_value, value, error_param);
        if (result != ModOpenError::Good) {
            return result;
        }
        if (value != nullptr) {
            *number_key.out = value->get<double>();
        }
    }
    // precision is read as a double so any json number is accepted, then cut to a whole number.
    details.precision = precision_from_number(precision);
    const json* value = nullptr;
    ModOpenError result = option_member(option_json, config_schema_percent_key, false, is_bool_value, value, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    details.percent = value != nullptr && value->get<bool>();
    result = option_member(option_json, config_schema_default_key, false, is_number_value, value, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    details.default_value = value != nullptr ? value->get<double>() : 0.0;
    option.variant = details;
    return ModOpenError::Good;
}

// An absent default gives an empty string; a non-string default leaves option.variant unset and
// returns the error.
ModOpenError read_string_details(const json& option_json, ConfigOption& option, std::string& error_param) {
    const json* value = nullptr;
    ModOpenError result = option_member(option_json, config_schema_default_key, false, is_string_value, value, error_param);
    if (result == ModOpenError::Good) {
        option.variant = recomp::config::ConfigOptionString{value != nullptr ? value->get<std::string>() : ""};
    }
    return result;
}

// An absent default gives false.
ModOpenError read_bool_details(const json& option_json, ConfigOption& option, std::string& error_param) {
    const json* value = nullptr;
    ModOpenError result = option_member(option_json, config_schema_default_key, false, is_bool_value, value, error_param);
    if (result == ModOpenError::Good) {
        option.variant = recomp::config::ConfigOptionBool{value != nullptr && value->get<bool>()};
    }
    return result;
}

// Requires id, name and type as strings and reads description when present; type must be one of
// the four names in config_option_map, after which that type's reader fills option.variant.
// Reading stops at the first error, and the option reaches config only when every read succeeded
// and config is given.
ModOpenError parse_manifest_config_schema_option(const json& option_json, recomp::config::Config* config,
                                                 std::string& error_param) {
    ConfigOption option;
    const json* value = nullptr;
    ModOpenError result = option_member(option_json, config_schema_id_key, true, is_string_value, value, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    option.id = value->get<std::string>();
    result = option_member(option_json, config_schema_name_key, true, is_string_value, value, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    option.name = value->get<std::string>();
    result = option_member(option_json, config_schema_description_key, false, is_string_value, value, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    option.description = value != nullptr ? value->get<std::string>() : "";
    result = option_member(option_json, config_schema_type_key, true, is_string_value, value, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    // A string naming no known type is reported with the type key as the parameter, under the same
    // error as a non-string type.
    auto type = config_option_map.find(value->get<std::string>());
    if (type == config_option_map.end()) {
        error_param = config_schema_type_key;
        return ModOpenError::IncorrectConfigSchemaType;
    }
    option.type = type->second;
    switch (option.type) {
        case ConfigOptionType::Enum:
            result = read_enum_details(option_json, option, error_param);
            break;
        case ConfigOptionType::Number:
            result = read_number_details(option_json, option, error_param);
            break;
        case ConfigOptionType::String:
            result = read_string_details(option_json, option, error_param);
            break;
        case ConfigOptionType::Bool:
            result = read_bool_details(option_json, option, error_param);
            break;
    }
    if (result == ModOpenError::Good && config != nullptr) {
        config->add_option(option);
    }
    return result;
}

// --- option dependencies ----------------------------------------------------------

std::vector<ConfigValue> parse_config_option_dependency_matches(const json& matches, const ConfigOption& source) {
    // For an Enum source, matches is an array of choice strings turned into their values; reading
    // stops at the first non-string or unknown entry but keeps those before it, so ["Low", 7,
    // "High"] yields only Low's value. For a Bool source it is a single boolean. Any other source
    // type, or no usable entry, gives an empty vector.
    std::vector<ConfigValue> values;
    if (source.type == ConfigOptionType::Enum) {
        if (!matches.is_array()) {
            return values;
        }
        const auto& details = std::get<recomp::config::ConfigOptionEnum>(source.variant);
        for (const json& match : matches) {
            if (!match.is_string()) {
                break;
            }
            auto found = details.find_option_from_string(match.get<std::string>());
            if (found == details.options.end()) {
                break;
            }
            values.emplace_back(found->value);
        }
    } else if (source.type == ConfigOptionType::Bool && matches.is_boolean()) {
        values.emplace_back(matches.get<bool>());
    }
    return values;
}

// One of "disabled_from" / "hidden_from": false when present but unusable.
bool parse_config_option_dependency(const json& option_json, std::string_view key, recomp::config::Config& config,
                                    bool disable) {
    // An absent key is fine. Otherwise it must be an object whose id names an option already in
    // config and whose matches yields at least one value; the option described by option_json is
    // then made to depend on that source.
    const json* dependency = find_member(option_json, key);
    if (dependency == nullptr) {
        return true;
    }
    if (!dependency->is_object()) {
        return false;
    }
    const json* source_id = find_member(*dependency, config_schema_id_key);
    if (source_id == nullptr || !source_id->is_string() || !config.has_option(source_id->get<std::string>())) {
        return false;
    }
    const json* matches = find_member(*dependency, config_schema_matches_key);
    if (matches == nullptr) {
        return false;
    }
    const std::string source = source_id->get<std::string>();
    std::vector<ConfigValue> values = parse_config_option_dependency_matches(*matches, config.get_option(source));
    if (values.empty()) {
        return false;
    }
    // at cannot throw here: the first pass already required a string id for every option before
    // this pass runs.
    const std::string dependent = option_json.at(config_schema_id_key).get<std::string>();
    if (disable) {
        config.add_option_disable_dependency(dependent, source, values);
    } else {
        config.add_option_hidden_dependency(dependent, source, values);
    }
    return true;
}

// disabled_from is checked before hidden_from, so when both are bad only the disable error is
// reported.
ModOpenError parse_config_option_dependencies(const json& option_json, recomp::config::Config& config,
                                              std::string& error_param) {
    if (!parse_config_option_dependency(option_json, config_schema_disabled_from_key, config, true)) {
        error_param = config_schema_disabled_from_key;
        return ModOpenError::InvalidDisableOptionDependency;
    }
    if (!parse_config_option_dependency(option_json, config_schema_hidden_from_key, config, false)) {
        error_param = config_schema_hidden_from_key;
        return ModOpenError::InvalidHiddenOptionDependency;
    }
    return ModOpenError::Good;
}

// An absent schema is fine; a present one must be an object holding an options array. The first
// pass reads and adds every option, stopping at the first bad one; with no config the options are
// still validated but their dependencies are not read at all.
ModOpenError read_config_schema(const json& root, recomp::config::Config* config, std::string& error_param) {
    const json* schema = find_member(root, config_schema_key);
    if (schema == nullptr) {
        return ModOpenError::Good;
    }
    if (!schema->is_object()) {
        error_param = config_schema_key;
        return ModOpenError::IncorrectManifestFieldType;
    }
    const json* options = find_member(*schema, config_schema_options_key);
    if (options == nullptr) {
        error_param = config_schema_options_key;
        return ModOpenError::MissingConfigSchemaField;
    }
    if (!options->is_array()) {
        error_param = config_schema_options_key;
        return ModOpenError::IncorrectManifestFieldType;
    }
    for (const json& option : *options) {
        ModOpenError result = parse_manifest_config_schema_option(option, config, error_param);
        if (result != ModOpenError::Good) {
            return result;
        }
    }
    if (config == nullptr) {
        return ModOpenError::Good;
    }
    // Every option exists by now, so a dependency may name a later one.
    for (const json& option : *options) {
        ModOpenError result = parse_config_option_dependencies(option, *config, error_param);
        if (result != ModOpenError::Good) {
            return result;
        }
    }
    return ModOpenError::Good;
}

} // namespace

// An empty result means the id is usable; otherwise the text reads "id " followed by the file-name
// problem and the reason.
std::string mod_id_problem(const std::string& mod_id) {
    const std::string_view problem = recomp::file_name_problem(mod_id);
    if (problem.empty()) {
        return {};
    }
    return mod_id_key + " " + std::string{problem} + "; a mod id must be usable as a file name on every system";
}

// Accepts "id" or "id:version", split at the first colon: "core_lib:1.2.0" gives id core_lib and
// version 1.2.0. Without a colon the required version is 0.0.0.
bool parse_dependency(const std::string& text, Dependency& dependency) {
    if (text.empty()) {
        return false;
    }
    std::string id = text;
    recomp::Version version{0, 0, 0, ""};
    if (size_t colon = text.find(':'); colon != std::string::npos) {
        id = text.substr(0, colon);
        // Everything after the first colon is the version text, so "a:1:2" hands "1:2" to
        // Version::from_string.
        if (!recomp::Version::from_string(text.substr(colon + 1), version)) {
            return false;
        }
    }
    // An empty id, as in ":1.0.0", fails here.
    if (!is_valid_dependency_id(id)) {
        return false;
    }
    dependency.mod_id = std::move(id);
    dependency.version = std::move(version);
    return true;
}

// Parses without exceptions, so malformed json shows up as a discarded value. Keys are read in a
// fixed order and the first failure is returned, leaving the fields read before it in manifest.
ModOpenError parse_manifest(ModManifest& manifest, const std::vector<char>& bytes, std::string& error_param,
                            recomp::config::Config* config) {
    const json root = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (root.is_discarded()) {
        return ModOpenError::FailedToParseManifest;
    }
    if (!root.is_object()) {
        return ModOpenError::InvalidManifestSchema;
    }
    std::string game_id;
    ModOpenError result = try_get(game_id, root, game_mod_id_key, true, error_param);
    if (result != ModOpenError::Good) {
        return result;
    }
    // The single game_id is appended to mod_game_ids.
    manifest.mod_game_ids.push_back(std::move(game_id));

    if ((result = try_get(manifest.mod_id, root, mod_id_key, true, error_param)) != ModOpenError::Good ||
        (result = check_mod_id(manifest.mod_id, error_param)) != ModOpenError::Good) {
        return result;
    }

    // References to the key constants and manifest fields, so the three text reads share one loop.
    struct TextKey {
        const std::string& key;
        std::string& out;
        bool required;
    };
    const TextKey text_keys[] = {
        {display_name_key, manifest.display_name, true},
        {description_key, manifest.description, false},
        {short_description_key, manifest.short_description, false},
    };
    for (const TextKey& text_key : text_keys) {
        result = try_get(text_key.out, root, text_key.key, text_key.required, error_param);
        if (result != ModOpenError::Good) {
            return result;
        }
    }
    // This order sets which error wins: version, authors (required), minimum recomp version
    // (required), enabled_by_default (true when absent), custom_gamemode (false when absent),
    // required then optional dependencies, then native libraries.
    if ((result = try_get_version(manifest.version, root, version_key, error_param,
                                  ModOpenError::InvalidVersionString)) != ModOpenError::Good ||
        (result = try_get_vec(manifest.authors, root, authors_key, true, error_param)) != ModOpenError::Good ||
        (result = try_get_version(manifest.minimum_recomp_version, root, minimum_recomp_version_key, error_param,
                                  ModOpenError::InvalidMinimumRecompVersionString)) != ModOpenError::Good ||
        (result = try_get(manifest.enabled_by_default, root, enabled_by_default_key, false, error_param, true)) !=
            ModOpenError::Good ||
        (result = try_get(manifest.custom_gamemode, root, custom_gamemode_key, false, error_param, false)) !=
            ModOpenError::Good ||
        (result = read_dependencies(manifest, root, dependencies_key, false, error_param)) != ModOpenError::Good ||
        (result = read_dependencies(manifest, root, optional_dependencies_key, true, error_param)) !=
            ModOpenError::Good ||
        (result = read_native_libraries(manifest, root, error_param)) != ModOpenError::Good) {
        return result;
    }
    // The config schema is read last, after every other field has passed.
    return read_config_schema(root, config, error_param);
}

} // namespace recomp::mods
