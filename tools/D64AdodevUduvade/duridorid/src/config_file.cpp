// Option files: where a set's JSON file lives, its form, and loading and
// saving it with a backup.

#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config_internal.hpp"
#include "json_file.hpp"
#include "recomp/config.hpp"
#include "recomp/files.hpp"
#include "recomp/game.hpp"

namespace recomp::config {

using json = nlohmann::json;

namespace {

std::filesystem::path get_path_to_config(bool is_mod_config) {
    std::filesystem::path folder = recomp::get_config_path();
    if (is_mod_config) {
        folder /= "mod_config";
    }
    return folder;
}

// Whether a file name, read with both '/' and '\' as separators, stays inside
// its folder: not absolute, no drive, never climbing above the folder. The
// same names are refused on every platform.
bool file_name_stays_inside(std::string_view file_name) {
    if (file_name.empty() || file_name.find('\0') != std::string_view::npos) {
        return false;
    }
    if (file_name[0] == '/' || file_name[0] == '\\') {
        return false;
    }
    const char first = file_name[0];
    if (file_name.size() >= 2 && file_name[1] == ':' &&
        ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
        return false;
    }
    long depth = 0;
    size_t start = 0;
    while (start <= file_name.size()) {
        size_t end = file_name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = file_name.size();
        }
        std::string_view part = file_name.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!part.empty() && part != ".") {
            depth++;
        }
        start = end + 1;
    }
    return depth > 0;
}

// The set's file, or nothing when its name would lead outside the folder or
// cannot be turned into a path on this platform.
std::optional<std::filesystem::path> config_file_path(const std::string& file_name, bool is_mod_config) {
    if (!file_name_stays_inside(file_name)) {
        return std::nullopt;
    }
    std::filesystem::path relative;
    try {
        relative = std::filesystem::path{std::u8string{file_name.begin(), file_name.end()}};
    } catch (const std::exception&) {
        return std::nullopt; // not convertible (invalid UTF-8 on Windows)
    }
    if (relative.has_root_name() || relative.has_root_directory()) {
        return std::nullopt;
    }
    relative = relative.lexically_normal();
    if (relative.empty() || *relative.begin() == ".." || !relative.has_filename()) {
        return std::nullopt;
    }
    return get_path_to_config(is_mod_config) / relative;
}

// The integer written for a number option without decimals: truncated toward
// zero, clamped to the signed 32-bit range, 0 for NaN.
int32_t number_to_int32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

} // namespace

bool ConfigFileWriter::save_config_json(const json& json_value) const {
    bool result = false;
    if (std::optional<std::filesystem::path> path = config_file_path(file_name, is_mod_config)) {
        // Invalid UTF-8 in any string is written as U+FFFD rather than throwing.
        const std::string text = json_value.dump(4, ' ', false, json::error_handler_t::replace);
        std::ofstream stream = recomp::open_output_file_with_backup(*path, std::ios_base::out);
        if (stream.is_open()) {
            stream << text;
            result = recomp::finalize_output_file_with_backup(*path, stream);
        }
    }
    if (save_callback) {
        save_callback();
    }
    return result;
}

ConfigFileWriter Config::get_file_writer() const {
    ConfigFileWriter writer;
    writer.file_name = file_name;
    writer.is_mod_config = is_mod_config;
    writer.save_callback = save_callback;
    return writer;
}

json Config::get_storage_json() const {
    json result; // null until the first member is written
    for (const ConfigOption& option : schema.options) {
        const ConfigValue value = get_option_value(option.id);
        auto serializer = option_value_serializers.find(option.id);
        if (serializer != option_value_serializers.end() && serializer->second) {
            result[option.id] = serializer->second(value);
            continue;
        }
        // A stored value of another kind than the option's is left out, as is
        // an enum value that no choice has; such options read back as defaults.
        switch (option.type) {
            case ConfigOptionType::Enum: {
                const auto& details = std::get<ConfigOptionEnum>(option.variant);
                if (const uint32_t* enum_value = std::get_if<uint32_t>(&value)) {
                    auto choice = details.find_option_from_value(*enum_value);
                    if (choice != details.options.end()) {
                        result[option.id] = choice->key;
                    }
                }
                break;
            }
            case ConfigOptionType::Number: {
                const auto& details = std::get<ConfigOptionNumber>(option.variant);
                if (const double* number = std::get_if<double>(&value)) {
                    if (details.precision == 0) {
                        result[option.id] = number_to_int32(*number);
                    } else {
                        result[option.id] = *number;
                    }
                }
                break;
            }
            case ConfigOptionType::String:
                if (const std::string* text = std::get_if<std::string>(&value)) {
                    result[option.id] = *text;
                }
                break;
            case ConfigOptionType::Bool:
                if (const bool* flag = std::get_if<bool>(&value)) {
                    result[option.id] = *flag;
                }
                break;
        }
    }
    return result;
}

json Config::get_json_config() const {
    if (!is_mod_config) {
        return get_storage_json();
    }
    json result = json::object();
    result["mod_id"] = id;
    result["mod_version"] = mod_version;
    result["recomp_version"] = recomp::get_project_version().to_string();
    result["storage"] = get_storage_json();
    return result;
}

json* Config::get_config_storage_root(json* json_value) const {
    if (!is_mod_config) {
        return json_value;
    }
    if (json_value->is_null()) {
        *json_value = json::object();
    }
    if (!json_value->is_object()) {
        return nullptr;
    }
    auto it = json_value->find("storage");
    if (it == json_value->end()) {
        it = json_value->emplace("storage", nullptr).first;
    }
    return &*it;
}

bool Config::save_config_json(json json_value) const {
    return get_file_writer().save_config_json(json_value);
}

bool Config::save_config() {
    if (requires_confirmation) {
        for (size_t i = 0; i < schema.options.size(); i++) {
            // A copy: a callback may add options and move the list.
            const ConfigOption option = schema.options[i];
            apply_option_value(option);
        }
        changed_options.clear();
    }
    return save_config_json(get_json_config());
}

ConfigValue Config::parse_config_option_json_value(const json& json_value, const ConfigOption& option) const {
    auto parser = option_value_parsers.find(option.id);
    if (parser != option_value_parsers.end() && parser->second) {
        try {
            return parser->second(json_value);
        } catch (const json::exception&) {
            // A parser that trips over an unexpected value gets the default,
            // like a built-in kind given the wrong JSON type.
            return recomp::config::get_option_default_value(option);
        }
    }
    switch (option.type) {
        case ConfigOptionType::Enum: {
            const auto& details = std::get<ConfigOptionEnum>(option.variant);
            if (json_value.is_string()) {
                auto choice = details.find_option_from_string(json_value.get_ref<const std::string&>());
                if (choice != details.options.end()) {
                    return choice->value;
                }
            }
            return details.default_value;
        }
        case ConfigOptionType::Number: {
            const auto& details = std::get<ConfigOptionNumber>(option.variant);
            if (json_value.is_number()) {
                return json_value.get<double>();
            }
            return details.default_value;
        }
        case ConfigOptionType::String: {
            const auto& details = std::get<ConfigOptionString>(option.variant);
            if (json_value.is_string()) {
                return json_value.get<std::string>();
            }
            return details.default_value;
        }
        case ConfigOptionType::Bool: {
            const auto& details = std::get<ConfigOptionBool>(option.variant);
            if (json_value.is_boolean()) {
                return json_value.get<bool>();
            }
            return details.default_value;
        }
    }
    return std::monostate{};
}

bool Config::apply_loaded_json(json& json_value, const ConfigValidator& validator) {
    if (validator && !validator(json_value)) {
        return false;
    }
    // A value that cannot hold option members is refused before anything
    // changes, the same way as a file the validator refused.
    json* root = get_config_storage_root(&json_value);
    if (root == nullptr || !(root->is_null() || root->is_object())) {
        return false;
    }
    static const json absent_member;
    for (size_t i = 0; i < schema.options.size(); i++) {
        // A copy: a callback may add options and move the list.
        const ConfigOption option = schema.options[i];
        const json* member = &absent_member;
        if (root->is_object()) {
            auto it = root->find(option.id);
            if (it != root->end()) {
                member = &*it;
            }
        }
        ConfigValue value = parse_config_option_json_value(*member, option);
        if (std::string* text = std::get_if<std::string>(&value)) {
            *text = internal::make_valid_utf8(*text);
        }
        storage.value_map[option.id] = value;
        if (requires_confirmation) {
            temp_storage.value_map[option.id] = value;
        }
        try_call_option_change_callback(option.id, value, value, OptionChangeContext::Load);
    }
    derive_all_config_option_dependencies();
    option_updates.clear();
    loaded = true;
    if (load_callback) {
        load_callback();
    }
    return true;
}

bool Config::load_config(const ConfigValidator& validator) {
    std::optional<std::filesystem::path> path = config_file_path(file_name, is_mod_config);
    if (!path) {
        return false;
    }

    std::optional<json> parsed;
    {
        std::ifstream stream{*path, std::ios_base::in};
        parsed = recomp::read_json_file(stream, recomp::AfterJsonValue::Ignored);
    }
    if (!parsed) {
        std::ifstream stream = recomp::open_input_backup_file(*path, std::ios_base::in);
        parsed = recomp::read_json_file(stream, recomp::AfterJsonValue::Ignored);
    }
    if (parsed) {
        return apply_loaded_json(*parsed, validator);
    }

    // Neither the file nor its backup holds JSON: start from the defaults.
    if (requires_confirmation) {
        revert_temp_config();
    }
    if (!is_mod_config) {
        save_config();
    }
    derive_all_config_option_dependencies();
    option_updates.clear();
    loaded = true;
    return true;
}

bool parse_mod_config_storage(const std::string& mod_id, Config& config) {
    return config.load_config([&mod_id](json& json_value) {
        if (!json_value.is_object()) {
            return false;
        }
        auto id_member = json_value.find("mod_id");
        if (id_member == json_value.end() || !id_member->is_string() ||
            id_member->get_ref<const std::string&>() != mod_id) {
            return false;
        }
        auto storage_member = json_value.find("storage");
        return storage_member != json_value.end() && storage_member->is_object();
    });
}

} // namespace recomp::config
