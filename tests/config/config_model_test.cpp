// Option model: values, option kinds, enum lookups and dependency tables.

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recomp/config.hpp"

using namespace recomp::config;

namespace {

// Returns a fresh two-entry enum table (value 0 keyed "fast", value 1 keyed "slow") by value, so
// each test that uses it can read its own copy.
ConfigOptionEnum fast_slow() {
    ConfigOptionEnum details;
    details.options = {{0, "fast", "Fast"}, {1, "slow", "Slow"}};
    return details;
}

} // namespace

// check_config_option_bool_string is true only for the words true, on and yes in any ASCII case.
// Every other text reads as false, including the false words, empty text, digits, partial or
// padded words and near spellings.
TEST(ConfigBoolWords, Table) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"true", true},   {"TRUE", true},    {"on", true},     {"ON", true},      {"yes", true},
        {"Yes", true},    {"false", false},  {"off", false},   {"OFF", false},    {"no", false},
        {"No", false},    {"", false},       {"1", false},     {"y", false},      {"enabled", false},
        {" true", false}, {"true ", false},  {"tru", false},   {"yess", false},
        // Only ASCII letters fold: a non-ASCII look-alike is not a word.
        {"\xC3\xBD" "es", false},
    };
    // The text is quoted in the failure message so that a leading or trailing space in a failing
    // row stays visible.
    for (const Case& c : cases) {
        EXPECT_EQ(check_config_option_bool_string(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ConfigEnum, LookupsFindTheFirstMatchIgnoringAsciiCase) {
    const ConfigOptionEnum details = fast_slow();
    // Lookups by key fold ASCII case but must match the whole key: "FAST" finds entry 0, while the
    // prefix "fas" and the empty key find nothing.
    EXPECT_EQ(details.find_option_from_string("FAST"), details.options.begin());
    EXPECT_EQ(details.find_option_from_string("sLoW"), details.options.begin() + 1);
    EXPECT_EQ(details.find_option_from_string("fas"), details.options.end());
    EXPECT_EQ(details.find_option_from_string(""), details.options.end());
    EXPECT_EQ(details.find_option_from_value(1), details.options.begin() + 1);
    EXPECT_EQ(details.find_option_from_value(2), details.options.end());

    // Two entries share value 3, and key "A" differs from "a" only in case. Each lookup scans in
    // list order and returns the first hit, so both lookups land on begin().
    ConfigOptionEnum duplicates;
    duplicates.options = {{3, "a", "A"}, {3, "b", "B"}, {4, "A", "Upper"}};
    EXPECT_EQ(duplicates.find_option_from_value(3), duplicates.options.begin());
    EXPECT_EQ(duplicates.find_option_from_string("a"), duplicates.options.begin());

    ConfigOptionEnum non_ascii;
    // A multibyte key is compared byte for byte: folding the ASCII 't' still matches, but any
    // change to the non-ASCII bytes does not.
    non_ascii.options = {{0, "\xC3\xA9t\xC3\xA9", "Summer"}};
    // The non-ASCII bytes must match exactly; only A-Z fold.
    EXPECT_EQ(non_ascii.find_option_from_string("\xC3\xA9T\xC3\xA9"), non_ascii.options.begin());
    EXPECT_EQ(non_ascii.find_option_from_string("\xC3\x89T\xC3\x89"), non_ascii.options.end());
}

// can_add_option refuses a key that collides with an existing key when ASCII case is ignored, and
// refuses a value already in use. It accepts anything else, including an empty key that no entry
// has.
TEST(ConfigEnum, CanAddOption) {
    struct Case {
        const char* key;
        uint32_t value;
        bool expected;
    };
    const ConfigOptionEnum details = fast_slow();
    const Case cases[] = {
        {"Fast", 5, false},   // key taken, ignoring case
        {"medium", 1, false}, // value taken
        {"medium", 2, true},
        {"FAST", 0, false},
        {"", 7, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(details.can_add_option(c.key, c.value), c.expected) << c.key << " " << c.value;
    }
    // An empty table has nothing to collide with, so any key and any value, up to the largest
    // uint32_t, can be added.
    const ConfigOptionEnum empty;
    EXPECT_TRUE(empty.can_add_option("fast", 0));
    EXPECT_TRUE(empty.can_add_option("", 0xFFFFFFFFu));
}

// Equality first requires the same alternative, so 1u never equals 1.0 or true. Doubles then
// compare as IEEE values, which makes NaN unequal to itself and 0.0 equal to -0.0. Strings compare
// over their full length, so an embedded NUL byte counts.
TEST(ConfigValue, EqualityTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ConfigValue a;
        ConfigValue b;
        bool equal;
    };
    const Case cases[] = {
        {ConfigValue{}, ConfigValue{}, true},
        {ConfigValue{1u}, ConfigValue{1u}, true},
        {ConfigValue{1u}, ConfigValue{1.0}, false}, // enum value against number
        {ConfigValue{1u}, ConfigValue{true}, false},
        {ConfigValue{0u}, ConfigValue{}, false},
        {ConfigValue{nan}, ConfigValue{nan}, false},
        {ConfigValue{0.0}, ConfigValue{-0.0}, true},
        {ConfigValue{std::string("a")}, ConfigValue{std::string("a")}, true},
        {ConfigValue{std::string("a")}, ConfigValue{std::string("A")}, false},
        {ConfigValue{std::string("a\0b", 3)}, ConfigValue{std::string("a")}, false},
        {ConfigValue{false}, ConfigValue{false}, true},
        {ConfigValue{false}, ConfigValue{0u}, false},
    };
    // The case index goes into the failure message, because the values themselves are not printed.
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
    }
    // The alternative order is part of the model.
    EXPECT_EQ(ConfigValue{}.index(), 0u);
    // The alternative indices are fixed: empty 0, uint32_t 1, double 2, string 3, bool 4. The
    // describe helper in the option set tests switches on these numbers.
    EXPECT_EQ(ConfigValue{1u}.index(), 1u);
    EXPECT_EQ(ConfigValue{1.0}.index(), 2u);
    EXPECT_EQ(ConfigValue{std::string()}.index(), 3u);
    EXPECT_EQ(ConfigValue{true}.index(), 4u);
}

TEST(ConfigOptionModel, DefaultsByKindAndMismatchedDetails) {
    ConfigOption option;
    // A default-built option has no kind yet, so its default is the empty value.
    EXPECT_EQ(get_option_default_value(option), ConfigValue{}); // no kind yet

    option.type = ConfigOptionType::Enum;
    // The enum details have no entries, yet the default 9 is returned as stored; it is not checked
    // against the entry list.
    option.variant = ConfigOptionEnum{{}, 9};
    EXPECT_EQ(get_option_default_value(option), ConfigValue{9u});
    option.type = ConfigOptionType::Number;
    // The default read back is the last field, 2.5. The fields before it do not affect the
    // default.
    option.variant = ConfigOptionNumber{0, 10, 1, 2, false, 2.5};
    EXPECT_EQ(get_option_default_value(option), ConfigValue{2.5});
    option.type = ConfigOptionType::String;
    option.variant = ConfigOptionString{"abc"};
    EXPECT_EQ(get_option_default_value(option), ConfigValue{std::string("abc")});
    option.type = ConfigOptionType::Bool;
    option.variant = ConfigOptionBool{true};
    EXPECT_EQ(get_option_default_value(option), ConfigValue{true});
    // A kind outside the declared ones yields the empty value instead of throwing.
    option.type = static_cast<ConfigOptionType>(7);
    EXPECT_EQ(get_option_default_value(option), ConfigValue{});

    // A Number option holding bool details fails every reading of its details,
    // and the option set refuses it without changing anything.
    option.id = "broken";
    // The kind says Number but the details hold bool. Every reader calls std::get on the kind it
    // expects, so each one throws std::bad_variant_access.
    option.type = ConfigOptionType::Number;
    option.variant = ConfigOptionBool{true};
    EXPECT_THROW(get_option_default_value(option), std::bad_variant_access);
    Config config("Set", "set", false);
    EXPECT_THROW(config.add_option(option), std::bad_variant_access);
    EXPECT_FALSE(config.has_option("broken"));
    EXPECT_TRUE(config.get_config_schema().options.empty());
    EXPECT_TRUE(config.get_config_storage().value_map.empty());
    // Parsing a null JSON value also reads the mismatched details first, so it throws as well.
    EXPECT_THROW(config.parse_config_option_json_value(nullptr, option), std::bad_variant_access);
}

TEST(ConfigDependency, OneMatchListPerDependent) {
    ConfigOptionDependency table;
    const size_t dependent = 7;
    // Dependent 7 is registered under two sources. Its match list is stored once per dependent, so
    // each insertion replaces the previous list.
    table.add_option_dependency(dependent, 2, {ConfigValue{1u}});
    table.add_option_dependency(dependent, 5, {ConfigValue{true}});
    table.add_option_dependency(dependent, 5, {ConfigValue{true}}); // a second insertion changes nothing

    // dependents_by_source holds a set per source, so the repeated insertion under source 5 does
    // not add a second entry.
    EXPECT_EQ(table.dependents_by_source.at(2).count(dependent), 1u);
    EXPECT_EQ(table.dependents_by_source.at(5).size(), 1u);
    ASSERT_EQ(table.matches_by_dependent.at(dependent).size(), 1u);
    EXPECT_EQ(table.matches_by_dependent.at(dependent)[0], ConfigValue{true});

    // Source 2 is now compared against the list given with source 5.
    EXPECT_EQ(table.check_option_dependencies(2, ConfigValue{1u}), (std::unordered_map<size_t, bool>{{dependent, false}}));
    // Under source 2, true now matches because the list saved with source 5 applies to every
    // source of dependent 7.
    EXPECT_EQ(table.check_option_dependencies(2, ConfigValue{true}), (std::unordered_map<size_t, bool>{{dependent, true}}));
    // A source with no dependents yields an empty map, not a map of false entries.
    EXPECT_TRUE(table.check_option_dependencies(3, ConfigValue{true}).empty());
}

TEST(ConfigDependency, EveryDependentOnceWithItsOwnList) {
    ConfigOptionDependency table;
    table.add_option_dependency(1, 0, {ConfigValue{1.0}});
    table.add_option_dependency(2, 0, {ConfigValue{2u}, ConfigValue{1u}});
    table.add_option_dependency(3, 0, {});
    // Trace for the value 1u: dependent 1 lists only 1.0, another alternative, so false; dependent
    // 2 lists 2u and 1u, so true; dependent 3 has an empty list, so false.
    const auto result = table.check_option_dependencies(0, ConfigValue{1u});
    EXPECT_EQ(result, (std::unordered_map<size_t, bool>{{1, false}, {2, true}, {3, false}}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    table.add_option_dependency(4, 0, {ConfigValue{nan}});
    // The list holds NaN, but NaN never compares equal, so even a NaN value does not match.
    EXPECT_FALSE(table.check_option_dependencies(0, ConfigValue{nan}).at(4));
}
