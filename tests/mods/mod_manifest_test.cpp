// mod.json: every key rule, every result code and the option schema.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mod_fixtures.hpp"
#include "recomp/mods.hpp"

using namespace recomp::mods;
using recomp::config::Config;
using recomp::config::ConfigOptionType;
using recomp::config::ConfigValue;
using json = nlohmann::json;

namespace {

// Every manifest test starts from the fixture's valid manifest for id "m" and edits the parsed
// tree.
json base_manifest() {
    return json::parse(mod_fixtures::manifest_json("m"));
}

struct Parsed {
    ModOpenError error;
    // Starts as "unchanged", so a successful parse that leaves the detail alone can be told apart
    // from one that clears it.
    std::string param;
    ModManifest manifest;
    std::unique_ptr<Config> config;
};

// parse_manifest takes raw bytes; passing a null option set instead of config is what the
// without-config checks below exercise.
Parsed parse_text(const std::string& text, bool with_config = true) {
    Parsed parsed{ModOpenError::Good, "unchanged", {}, std::make_unique<Config>()};
    std::vector<char> bytes(text.begin(), text.end());
    parsed.error = parse_manifest(parsed.manifest, bytes, parsed.param, with_config ? parsed.config.get() : nullptr);
    return parsed;
}

// Dumping to text first sends every case through the same text parser a mod folder would.
Parsed parse_json(const json& value, bool with_config = true) { return parse_text(value.dump(), with_config); }

// Replaces config_schema entirely, so only the given options are present.
json with_options(json options) {
    json manifest = base_manifest();
    manifest["config_schema"] = {{"options", std::move(options)}};
    return manifest;
}

} // namespace

// Each row makes one change to a valid manifest; param names the key for missing or wrongly typed
// fields, and holds the offending text for bad version and dependency strings ("1.2", "x", "a
// b:1.0.0").
TEST(ModManifest, TopLevelKeyRules) {
    struct Row {
        const char* what;
        std::function<void(json&)> change;
        ModOpenError error;
        const char* param;
    };
    const json null_value = nullptr;
    const Row rows[] = {
        {"valid", [](json&) {}, ModOpenError::Good, "unchanged"},
        {"no game_id", [](json& m) { m.erase("game_id"); }, ModOpenError::MissingManifestField, "game_id"},
        {"game_id a number", [](json& m) { m["game_id"] = 1; }, ModOpenError::IncorrectManifestFieldType, "game_id"},
        {"no id", [](json& m) { m.erase("id"); }, ModOpenError::MissingManifestField, "id"},
        {"id null", [](json& m) { m["id"] = nullptr; }, ModOpenError::IncorrectManifestFieldType, "id"},
        {"no display_name", [](json& m) { m.erase("display_name"); }, ModOpenError::MissingManifestField,
         "display_name"},
        {"description null", [](json& m) { m["description"] = nullptr; }, ModOpenError::IncorrectManifestFieldType,
         "description"},
        {"short_description array", [](json& m) { m["short_description"] = json::array(); },
         ModOpenError::IncorrectManifestFieldType, "short_description"},
        {"no version", [](json& m) { m.erase("version"); }, ModOpenError::MissingManifestField, "version"},
        {"version a number", [](json& m) { m["version"] = 1; }, ModOpenError::IncorrectManifestFieldType, "version"},
        {"version with two numbers", [](json& m) { m["version"] = "1.2"; }, ModOpenError::InvalidVersionString,
         "1.2"},
        {"no authors", [](json& m) { m.erase("authors"); }, ModOpenError::MissingManifestField, "authors"},
        {"authors with a number", [](json& m) { m["authors"] = {"a", 1}; }, ModOpenError::IncorrectManifestFieldType,
         "authors"},
        {"authors a string", [](json& m) { m["authors"] = "a"; }, ModOpenError::IncorrectManifestFieldType,
         "authors"},
        {"no minimum version", [](json& m) { m.erase("minimum_recomp_version"); },
         ModOpenError::MissingManifestField, "minimum_recomp_version"},
        {"bad minimum version", [](json& m) { m["minimum_recomp_version"] = "x"; },
         ModOpenError::InvalidMinimumRecompVersionString, "x"},
        {"enabled_by_default a string", [](json& m) { m["enabled_by_default"] = "true"; },
         ModOpenError::IncorrectManifestFieldType, "enabled_by_default"},
        {"custom_gamemode a number", [](json& m) { m["custom_gamemode"] = 1; },
         ModOpenError::IncorrectManifestFieldType, "custom_gamemode"},
        {"dependencies an object", [](json& m) { m["dependencies"] = json::object(); },
         ModOpenError::IncorrectManifestFieldType, "dependencies"},
        {"dependency with a space", [](json& m) { m["dependencies"] = {"a b:1.0.0"}; },
         ModOpenError::InvalidDependencyString, "a b:1.0.0"},
        {"optional dependency bad", [](json& m) { m["optional_dependencies"] = {"9lives"}; },
         ModOpenError::InvalidDependencyString, "9lives"},
        {"native_libraries an array", [](json& m) { m["native_libraries"] = json::array(); },
         ModOpenError::IncorrectManifestFieldType, "native_libraries"},
        {"native library exports a string", [](json& m) { m["native_libraries"] = {{"lib", "f"}}; },
         ModOpenError::IncorrectManifestFieldType, "native_libraries"},
        {"config_schema an array", [](json& m) { m["config_schema"] = json::array(); },
         ModOpenError::IncorrectManifestFieldType, "config_schema"},
        {"config_schema empty", [](json& m) { m["config_schema"] = json::object(); },
         ModOpenError::MissingConfigSchemaField, "options"},
        {"options an object", [](json& m) { m["config_schema"] = {{"options", json::object()}}; },
         ModOpenError::IncorrectManifestFieldType, "options"},
        {"unknown keys ignored", [](json& m) { m["whatever"] = {1, 2}; }, ModOpenError::Good, "unchanged"},
    };
    // A fresh base for each row, so changes never pile up.
    for (const Row& row : rows) {
        json manifest = base_manifest();
        row.change(manifest);
        Parsed parsed = parse_json(manifest);
        EXPECT_EQ(parsed.error, row.error) << row.what;
        EXPECT_EQ(parsed.param, row.param) << row.what;
    }
}

TEST(ModManifest, SyntaxAndRootShape) {
    EXPECT_EQ(parse_text("{not json").error, ModOpenError::FailedToParseManifest);
    // Trailing text, even a comment, after the object fails as a parse error.
    EXPECT_EQ(parse_text("{\"a\":1} // comment").error, ModOpenError::FailedToParseManifest);
    EXPECT_EQ(parse_text("").error, ModOpenError::FailedToParseManifest);
    // Text that parses but is not an object fails as a schema error, not a parse error.
    EXPECT_EQ(parse_text("[]").error, ModOpenError::InvalidManifestSchema);
    EXPECT_EQ(parse_text("\"text\"").error, ModOpenError::InvalidManifestSchema);
    // "{}" parses, and game_id is the first required key reported missing.
    Parsed empty = parse_text("{}");
    EXPECT_EQ(empty.error, ModOpenError::MissingManifestField);
    EXPECT_EQ(empty.param, "game_id");
}

// A mod id names the mod's option file ("mod_config/<id>.json") and its save
// folder, so it must be one file name of its own on Windows and Linux alike;
// it is otherwise free. Refused ids fail like a field of the wrong type, and
// the detail says what is wrong without repeating the id (which may hold a
// line break).
TEST(ModManifest, IdsMustNameOneFileOfTheirOwnOnEverySystem) {
    // Each problem text is spliced into the detail as "id <problem>; a mod id must be usable as a
    // file name on every system".
    const std::string empty = "is empty";
    const std::string dots = "is \".\" or \"..\"";
    const std::string separator = "holds a path separator ('/' or '\\')";
    const std::string colon = "holds a colon (':'), which names a drive or a stream on Windows";
    const std::string control = "holds a control character";
    const std::string reserved = "holds one of the characters < > \" | ? *, which Windows does not allow in file names";
    const std::string final_dot = "ends with a dot or a space, which Windows drops from file names";
    const std::string device =
        "is a device name on Windows (CON, PRN, AUX, NUL, COM0-COM9 or LPT0-LPT9, with any extension)";
    // An empty problem marks a row whose id must be accepted.
    const std::string accepted;
    struct Row {
        std::string id;
        // A reference to one of the strings above, which outlive the rows.
        const std::string& problem;
    };
    // Device names are refused only as the whole base name before the first dot, also with a
    // trailing space ("nul .txt"), in any letter case; longer names such as "CONSOLE", "COM10" or
    // "LPTA" pass.
    const Row rows[] = {
        {"m", accepted},
        {"my-mod", accepted},
        {"My Mod 2", accepted},
        {"a.b", accepted},
        {"a..b", accepted},
        {".hidden", accepted},
        {"~tilde~", accepted},           // 0x7E, just below DEL
        {"m\xC3\xB3" "dulo \xE6\x97\xA5\xE6\x9C\xAC", accepted}, // UTF-8
        {"CONSOLE", accepted},           // device names only as a whole base name
        {"nul_mod", accepted},
        {"auxiliary.cfg", accepted},
        {"COM", accepted},
        {"COM10", accepted},
        {"LPTA", accepted},
        {"COM\xE2\x81\xB4", accepted},   // superscript four is no port
        {"", empty},
        {".", dots},
        {"..", dots},
        {"x/../cfg", separator},
        {"/abs", separator},
        {"a\\b", separator},
        {"C:x", colon},
        {"mod:1", colon},
        {"a\nb", control},
        {std::string("a\0b", 3), control},
        {"\x1F", control},
        {"a\x7F", control},
        {"a*b", reserved},
        {"a?b", reserved},
        {"a<b>", reserved},
        {"a|b", reserved},
        {"a\"b", reserved},
        {"cfg.", final_dot},
        {"cfg ", final_dot},
        {"cfg. ", final_dot},
        {"CON", device},
        {"con", device},
        {"Nul", device},
        {"aux", device},
        {"PRN", device},
        {"nul.txt", device},
        {"nul .txt", device},
        {"AUX.tar.gz", device},
        {"COM0", device},
        {"com9", device},
        {"LPT1", device},
        {"lpt0.x", device},
        {"COM\xC2\xB9", device},
        {"lpt\xC2\xB2", device},
        {"Com\xC2\xB3.log", device},
    };
    for (const Row& row : rows) {
        // PrintToString escapes control characters and the embedded NUL, so the traced id stays
        // readable.
        SCOPED_TRACE(testing::PrintToString(row.id));
        json manifest = base_manifest();
        manifest["id"] = row.id;
        Parsed parsed = parse_json(manifest);
        if (row.problem.empty()) {
            EXPECT_EQ(parsed.error, ModOpenError::Good);
            EXPECT_EQ(parsed.manifest.mod_id, row.id);
            // Accepted ids are also checked directly: mod_id_problem returns an empty string for
            // them.
            EXPECT_EQ(mod_id_problem(row.id), "");
        } else {
            // Refused ids report the wrong-type code, with the detail assembled from the row's
            // problem.
            EXPECT_EQ(parsed.error, ModOpenError::IncorrectManifestFieldType);
            EXPECT_EQ(parsed.param, "id " + row.problem + "; a mod id must be usable as a file name on every system");
        }
    }
}

TEST(ModManifest, ValuesAndDefaults) {
    json manifest = base_manifest();
    manifest["authors"] = json::array();
    // "b" without a version gets 0.0.0, and "c:1.2.3-x" keeps "-x" as the version suffix.
    manifest["dependencies"] = {"b", "c:1.2.3-x"};
    // Required dependencies come before optional ones in one list of four; "b" appears twice, and
    // the by-id map keeps index 0.
    manifest["optional_dependencies"] = {"d:0.0.1", "b:9.9.9"};
    // An object mapping library names to export lists; the result has alib first and zlib's
    // exports second.
    manifest["native_libraries"] = {{"zlib", {"f", "g"}}, {"alib", json::array()}};
    Parsed parsed = parse_json(manifest);
    ASSERT_EQ(parsed.error, ModOpenError::Good);
    const ModManifest& m = parsed.manifest;
    EXPECT_EQ(m.mod_game_ids, std::vector<std::string>{"krvl"});
    EXPECT_EQ(m.mod_id, "m");
    EXPECT_EQ(m.display_name, "m mod");
    EXPECT_EQ(m.description, "");
    EXPECT_TRUE(m.authors.empty());
    EXPECT_EQ(m.version, (recomp::Version{1, 0, 0, ""}));
    EXPECT_EQ(m.minimum_recomp_version, (recomp::Version{0, 1, 0, ""}));
    EXPECT_TRUE(m.enabled_by_default);
    EXPECT_FALSE(m.custom_gamemode);
    // Two required and two optional entries: the repeated id adds an entry instead of replacing
    // one.
    ASSERT_EQ(m.dependencies.size(), 4u);
    EXPECT_EQ(m.dependencies[0].mod_id, "b");
    EXPECT_EQ(m.dependencies[0].version, (recomp::Version{0, 0, 0, ""}));
    EXPECT_FALSE(m.dependencies[0].optional);
    EXPECT_EQ(m.dependencies[1].version, (recomp::Version{1, 2, 3, "-x"}));
    EXPECT_FALSE(m.dependencies[1].optional);
    EXPECT_TRUE(m.dependencies[2].optional);
    EXPECT_TRUE(m.dependencies[3].optional);
    EXPECT_EQ(m.dependencies_by_id.at("b"), 0u); // the first entry of an id wins
    EXPECT_EQ(m.dependencies_by_id.at("d"), 2u);
    ASSERT_EQ(m.native_libraries.size(), 2u);
    EXPECT_EQ(m.native_libraries[0].name, "alib"); // sorted by name
    EXPECT_EQ(m.native_libraries[1].exports, (std::vector<std::string>{"f", "g"}));
}

// Rows show the id rules: a letter, underscore, "*" or "." may start it; digits, hyphens, dots
// inside, a doubled "*" and non-ASCII bytes are refused; a version needs three numbers and keeps a
// "+" or "-" suffix.
TEST(ModManifest, DependencyStrings) {
    struct Row {
        const char* text;
        bool ok;
        const char* id;
        recomp::Version version;
    };
    const Row rows[] = {
        {"mod", true, "mod", {0, 0, 0, ""}},
        {"_m9", true, "_m9", {0, 0, 0, ""}},
        {"*", true, "*", {0, 0, 0, ""}},
        {".", true, ".", {0, 0, 0, ""}},
        {"m:1.2.3", true, "m", {1, 2, 3, ""}},
        {"m:1.2.3+b", true, "m", {1, 2, 3, "+b"}},
        {"*:1.0.0", true, "*", {1, 0, 0, ""}},
        {"", false, "", {}},
        {":1.0.0", false, "", {}},
        {"m:", false, "", {}},
        {"m:1.2", false, "", {}},
        {"9m", false, "", {}},
        {"my-mod", false, "", {}},
        {"a.b", false, "", {}},
        {"**", false, "", {}},
        {"m\xC3\xA9", false, "", {}},
        {"m:1.2.3:4", false, "", {}},
    };
    for (const Row& row : rows) {
        // Prefilled with "before", so a failed parse is seen to leave the dependency untouched.
        Dependency dependency{"before", {7, 7, 7, ""}, true};
        EXPECT_EQ(parse_dependency(row.text, dependency), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(dependency.mod_id, row.id) << row.text;
            EXPECT_EQ(dependency.version, row.version) << row.text;
        } else {
            EXPECT_EQ(dependency.mod_id, "before") << row.text;
        }
    }
}

TEST(ModManifest, OptionKeyRules) {
    struct Row {
        const char* what;
        json option;
        ModOpenError error;
        const char* param;
    };
    // A minimal valid Number option; with and without each change one key.
    const json base = {{"id", "o"}, {"name", "O"}, {"type", "Number"}};
    auto with = [&](const char* key, json value) {
        json option = base;
        option[key] = std::move(value);
        return option;
    };
    auto without = [&](const char* key) {
        json option = base;
        option.erase(key);
        return option;
    };
    // A non-object option is reported as a missing "id"; type names are case-sensitive; Enum
    // choices repeating in another letter case are duplicates; an Enum default must name a choice,
    // so without choices any default is refused.
    const Row rows[] = {
        {"not an object", 5, ModOpenError::MissingConfigSchemaField, "id"},
        {"no id", without("id"), ModOpenError::MissingConfigSchemaField, "id"},
        {"id a number", with("id", 1), ModOpenError::IncorrectConfigSchemaType, "id"},
        {"no name", without("name"), ModOpenError::MissingConfigSchemaField, "name"},
        {"description a bool", with("description", true), ModOpenError::IncorrectConfigSchemaType, "description"},
        {"no type", without("type"), ModOpenError::MissingConfigSchemaField, "type"},
        {"type lower case", with("type", "number"), ModOpenError::IncorrectConfigSchemaType, "type"},
        {"type a number", with("type", 2), ModOpenError::IncorrectConfigSchemaType, "type"},
        {"min a string", with("min", "1"), ModOpenError::IncorrectConfigSchemaType, "min"},
        {"max null", with("max", nullptr), ModOpenError::IncorrectConfigSchemaType, "max"},
        {"step a bool", with("step", false), ModOpenError::IncorrectConfigSchemaType, "step"},
        {"precision a string", with("precision", "2"), ModOpenError::IncorrectConfigSchemaType, "precision"},
        {"percent a number", with("percent", 1), ModOpenError::IncorrectConfigSchemaType, "percent"},
        {"number default a string", with("default", "1"), ModOpenError::IncorrectConfigSchemaType, "default"},
        {"string default a number", {{"id", "o"}, {"name", "O"}, {"type", "String"}, {"default", 1}},
         ModOpenError::IncorrectConfigSchemaType, "default"},
        {"bool default a string", {{"id", "o"}, {"name", "O"}, {"type", "Bool"}, {"default", "true"}},
         ModOpenError::IncorrectConfigSchemaType, "default"},
        {"enum options a string", {{"id", "o"}, {"name", "O"}, {"type", "Enum"}, {"options", "a"}},
         ModOpenError::IncorrectConfigSchemaType, "options"},
        {"enum option a number", {{"id", "o"}, {"name", "O"}, {"type", "Enum"}, {"options", {"a", 1}}},
         ModOpenError::IncorrectConfigSchemaType, "options"},
        {"enum repeats in other case", {{"id", "o"}, {"name", "O"}, {"type", "Enum"}, {"options", {"Fast", "fAST"}}},
         ModOpenError::DuplicateEnumStrings, "options"},
        {"enum default a number", {{"id", "o"}, {"name", "O"}, {"type", "Enum"}, {"options", {"a"}}, {"default", 0}},
         ModOpenError::IncorrectConfigSchemaType, "default"},
        {"enum default no choice", {{"id", "o"}, {"name", "O"}, {"type", "Enum"}, {"options", {"a"}}, {"default", "b"}},
         ModOpenError::InvalidConfigSchemaDefault, "default"},
        {"enum without options, default", {{"id", "o"}, {"name", "O"}, {"type", "Enum"}, {"default", "a"}},
         ModOpenError::InvalidConfigSchemaDefault, "default"},
    };
    for (const Row& row : rows) {
        // An array of the one option: a json braced around one json is a
        // copy of it for some compilers and an array for others.
        Parsed parsed = parse_json(with_options(json::array({row.option})));
        EXPECT_EQ(parsed.error, row.error) << row.what;
        EXPECT_EQ(parsed.param, row.param) << row.what;
        // Without an option set the schema is checked just the same.
        Parsed unchecked = parse_json(with_options(json::array({row.option})), false);
        EXPECT_EQ(unchecked.error, row.error) << row.what;
    }
}

// Choices are checked for repeats (ASCII letter case aside) in time that
// grows with their number, not with its square: 250,000 choices parse at once
// (checked against each other they take minutes here, and the test times
// out), and a repeat of the first choice at the far end is still found.
TEST(ModManifest, ManyEnumChoicesAreCheckedForRepeatsInLinearTime) {
    // Enough choices that comparing each pair would take minutes.
    constexpr size_t choice_count = 250000;
    // The manifest's text is made directly: as a JSON tree it would take
    // longer to build than to parse. Its last choice is "last".
    std::string choices;
    // Writes choice0 to choice249998; adding "last" makes 250000 choices, with "last" at index
    // 249999.
    for (size_t i = 0; i + 1 < choice_count; i++) {
        choices += "\"choice" + std::to_string(i) + "\",";
    }
    std::string text = mod_fixtures::manifest_json(
        "m", "krvl",
        "\"config_schema\": {\"options\": [{\"id\": \"o\", \"name\": \"O\", \"type\": \"Enum\", \"options\": [" +
            choices + "\"last\"]}]}");
    Parsed parsed = parse_text(text);
    ASSERT_EQ(parsed.error, ModOpenError::Good);
    const auto& details = std::get<recomp::config::ConfigOptionEnum>(parsed.config->get_option("o").variant);
    ASSERT_EQ(details.options.size(), choice_count);
    EXPECT_EQ(details.options.back().key, "last");
    EXPECT_EQ(details.options.back().value, choice_count - 1);

    // Replaces the six characters of "\"last\"" with "\"CHOICE0\"", a case-folded repeat of the
    // first choice at the far end.
    text.replace(text.rfind("\"last\""), 6, "\"CHOICE0\"");
    parsed = parse_text(text);
    EXPECT_EQ(parsed.error, ModOpenError::DuplicateEnumStrings);
    EXPECT_EQ(parsed.param, "options");

    // Only ASCII letters are folded: other characters differ in case.
    const auto enum_with = [](const json& options) {
        return with_options(json::array({{{"id", "o"}, {"name", "O"}, {"type", "Enum"}, {"options", options}}}));
    };
    // These two choices differ only outside ASCII, so they count as distinct.
    EXPECT_EQ(parse_json(enum_with({"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"})).error, ModOpenError::Good);
    // Folding ASCII letters alone makes "a-Z_1" and "A-z_1" equal.
    EXPECT_EQ(parse_json(enum_with({"a-Z_1", "A-z_1"})).error, ModOpenError::DuplicateEnumStrings);
}

TEST(ModManifest, OptionValuesReachTheOptionSet) {
    // "fAsT" matches "Fast" regardless of case, giving default index 1; the Bool with no default
    // reads false; the bare Number reads zero everywhere; in "full", precision 2.9 truncates to 2
    // and the integer default 7 becomes 7.0.
    json options = {
        {{"id", "speed"}, {"name", "Speed"}, {"type", "Enum"}, {"options", {"Slow", "Fast"}}, {"default", "fAsT"}},
        {{"id", "flag"}, {"name", "Flag"}, {"type", "Bool"}},
        {{"id", "bare"}, {"name", "Bare"}, {"type", "Number"}},
        {{"id", "full"}, {"name", "Full"}, {"type", "Number"}, {"min", -1}, {"max", 2.5}, {"step", 0.5},
         {"precision", 2.9}, {"percent", true}, {"default", 7u}, {"description", "d"}},
        {{"id", "text"}, {"name", "Text"}, {"type", "String"}, {"default", "hi"}},
    };
    Parsed parsed = parse_json(with_options(options));
    ASSERT_EQ(parsed.error, ModOpenError::Good);
    const Config& config = *parsed.config;
    // Five options, kept in the order given.
    ASSERT_EQ(config.get_config_schema().options.size(), 5u);
    const auto& speed = std::get<recomp::config::ConfigOptionEnum>(config.get_option("speed").variant);
    ASSERT_EQ(speed.options.size(), 2u);
    EXPECT_EQ(speed.options[1].key, "Fast");
    EXPECT_EQ(speed.options[1].name, "Fast");
    EXPECT_EQ(speed.options[1].value, 1u);
    EXPECT_EQ(speed.default_value, 1u);
    EXPECT_EQ(config.get_option_value("flag"), ConfigValue{false});
    const auto& bare = std::get<recomp::config::ConfigOptionNumber>(config.get_option("bare").variant);
    EXPECT_EQ(bare.min, 0.0);
    EXPECT_EQ(bare.max, 0.0);
    EXPECT_EQ(bare.step, 0.0);
    EXPECT_EQ(bare.precision, 0);
    EXPECT_FALSE(bare.percent);
    EXPECT_EQ(bare.default_value, 0.0);
    const auto& full = std::get<recomp::config::ConfigOptionNumber>(config.get_option("full").variant);
    EXPECT_EQ(full.min, -1.0);
    EXPECT_EQ(full.max, 2.5);
    EXPECT_EQ(full.step, 0.5);
    EXPECT_EQ(full.precision, 2);
    EXPECT_TRUE(full.percent);
    EXPECT_EQ(full.default_value, 7.0);
    EXPECT_EQ(config.get_option("full").description, "d");
    EXPECT_FALSE(config.get_option("full").hidden);
    EXPECT_EQ(config.get_option_value("text"), ConfigValue{std::string{"hi"}});

    // Without an option set the parse still succeeds, but nothing is stored.
    Parsed unchecked = parse_json(with_options(options), false);
    EXPECT_EQ(unchecked.error, ModOpenError::Good);
    EXPECT_TRUE(unchecked.config->get_config_schema().options.empty());
}

// Precision truncates toward zero, then clamps to the int32 range: 2147483648.0 and 1e300 become
// INT32_MAX, -2147483649.0 becomes INT32_MIN; the minimum is written as -2147483647 - 1 because
// the literal 2147483648 does not fit an int.
TEST(ModManifest, PrecisionIsClampedToInt32) {
    const std::pair<double, int32_t> rows[] = {
        {2.9, 2},
        {-2.9, -2},
        {2147483647.0, 2147483647},
        {2147483648.0, 2147483647},
        {1e300, 2147483647},
        {-2147483648.0, -2147483647 - 1},
        {-2147483649.0, -2147483647 - 1},
        {-1e300, -2147483647 - 1},
    };
    for (const auto& [precision, expected] : rows) {
        Parsed parsed = parse_json(with_options({{{"id", "n"}, {"name", "N"}, {"type", "Number"}, {"precision", precision}}}));
        ASSERT_EQ(parsed.error, ModOpenError::Good) << precision;
        EXPECT_EQ(std::get<recomp::config::ConfigOptionNumber>(parsed.config->get_option("n").variant).precision,
                  expected)
            << precision;
    }
}

TEST(ModManifest, OptionDependencies) {
    const json mode = {{"id", "mode"}, {"name", "Mode"}, {"type", "Enum"}, {"options", {"Off", "On", "Auto"}}};
    const json toggle = {{"id", "toggle"}, {"name", "Toggle"}, {"type", "Bool"}};
    const json level = {{"id", "level"}, {"name", "Level"}, {"type", "Number"}};
    // Builds the Bool option "dep"; a null argument leaves out disabled_from or hidden_from.
    auto dependent = [](json disabled, json hidden) {
        json option = {{"id", "dep"}, {"name", "Dep"}, {"type", "Bool"}};
        if (!disabled.is_null()) option["disabled_from"] = std::move(disabled);
        if (!hidden.is_null()) option["hidden_from"] = std::move(hidden);
        return option;
    };
    struct Row {
        const char* what;
        json option;
        ModOpenError error;
    };
    // Matches are Enum choice names in any case, or one bool for a Bool source; reading stops at
    // the first unknown choice and keeps the earlier ones, so only an unknown first choice fails;
    // later and self references pass, so ids are resolved once all options are read.
    const Row rows[] = {
        {"enum match in other case", dependent({{"id", "mode"}, {"matches", {"oN"}}}, nullptr), ModOpenError::Good},
        {"stops at unknown choice but keeps earlier",
         dependent({{"id", "mode"}, {"matches", {"auto", "nope", "on"}}}, nullptr), ModOpenError::Good},
        {"bool match", dependent(nullptr, {{"id", "toggle"}, {"matches", true}}), ModOpenError::Good},
        {"names a later option", dependent({{"id", "later"}, {"matches", true}}, nullptr), ModOpenError::Good},
        {"names itself", dependent({{"id", "dep"}, {"matches", true}}, nullptr), ModOpenError::Good},
        {"empty matches", dependent({{"id", "mode"}, {"matches", json::array()}}, nullptr),
         ModOpenError::InvalidDisableOptionDependency},
        {"first match unknown", dependent({{"id", "mode"}, {"matches", {"nope"}}}, nullptr),
         ModOpenError::InvalidDisableOptionDependency},
        {"not an object", dependent(true, nullptr), ModOpenError::InvalidDisableOptionDependency},
        {"no id", dependent({{"matches", true}}, nullptr), ModOpenError::InvalidDisableOptionDependency},
        {"unknown id", dependent({{"id", "none"}, {"matches", true}}, nullptr),
         ModOpenError::InvalidDisableOptionDependency},
        {"no matches", dependent({{"id", "toggle"}}, nullptr), ModOpenError::InvalidDisableOptionDependency},
        {"bool source, array matches", dependent({{"id", "toggle"}, {"matches", {true}}}, nullptr),
         ModOpenError::InvalidDisableOptionDependency},
        {"hidden from a number", dependent(nullptr, {{"id", "level"}, {"matches", {1}}}),
         ModOpenError::InvalidHiddenOptionDependency},
        {"disabled checked before hidden", dependent({{"id", "none"}, {"matches", true}}, {{"id", "none"}}),
         ModOpenError::InvalidDisableOptionDependency},
    };
    const json later = {{"id", "later"}, {"name", "Later"}, {"type", "Bool"}};
    for (const Row& row : rows) {
        // Schema order mode, toggle, level, the row's option, then later, so "later" follows the
        // option naming it.
        Parsed parsed = parse_json(with_options({mode, toggle, level, row.option, later}));
        EXPECT_EQ(parsed.error, row.error) << row.what;
        if (row.error != ModOpenError::Good) {
            // The detail names the key that failed: disabled_from or hidden_from.
            EXPECT_EQ(parsed.param, row.error == ModOpenError::InvalidDisableOptionDependency ? "disabled_from"
                                                                                              : "hidden_from")
                << row.what;
        }
        // Without an option set the dependency pass does not run.
        EXPECT_EQ(parse_json(with_options({mode, toggle, level, row.option, later}), false).error, ModOpenError::Good)
            << row.what;
    }

    // The recorded dependency acts: "dep" is disabled while "mode" is On.
    Parsed parsed = parse_json(with_options({mode, dependent({{"id", "mode"}, {"matches", {"ON"}}}, nullptr)}));
    ASSERT_EQ(parsed.error, ModOpenError::Good);
    Config& config = *parsed.config;
    // The option's index in the schema, which is what is_config_option_disabled takes.
    const size_t dep = config.get_config_schema().options_by_id.at("dep");
    EXPECT_FALSE(config.is_config_option_disabled(dep));
    // Setting mode to 1 (On) disables dep; 2 (Auto) enables it again.
    config.set_option_value("mode", ConfigValue{uint32_t{1}});
    EXPECT_TRUE(config.is_config_option_disabled(dep));
    config.set_option_value("mode", ConfigValue{uint32_t{2}});
    EXPECT_FALSE(config.is_config_option_disabled(dep));
}
