// Option set: confirm and direct modes, callbacks, update reports, dependencies.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "recomp/config.hpp"
#include "recomp/game.hpp"

using namespace recomp::config;

namespace {

std::string describe(const ConfigValue& value) {
    std::string text;
    switch (value.index()) {
        case 1:
            text = 'e';
            text += std::to_string(std::get<uint32_t>(value));
            break;
        case 2: {
            const std::string digits = std::to_string(std::get<double>(value));
            text = 'n';
            text += digits.substr(0, digits.find('.'));
            break;
        }
        case 3:
            text = '\'';
            text += std::get<std::string>(value);
            text += '\'';
            break;
        case 4:
            text = std::get<bool>(value) ? "true" : "false";
            break;
        default:
            text = "-";
    }
    return text;
}

// "?" covers a context value that none of the listed cases name.
const char* describe(OptionChangeContext context) {
    switch (context) {
        case OptionChangeContext::Load:
            return "Load";
        case OptionChangeContext::Temporary:
            return "Temporary";
        case OptionChangeContext::Permanent:
            return "Permanent";
    }
    return "?";
}

// Records every change callback as "id:new<-old@Context".
struct CallbackLog {
    // Entries in the order the callbacks ran, each formatted as "id:new<-old@Context".
    std::vector<std::string> calls;

    // The callback captures the log through `this` and the id by value. The log must therefore
    // outlive any change made to the watched set.
    void watch(Config& config, const std::string& id) {
        config.add_option_change_callback(id, [this, id](ConfigValue now, ConfigValue before, OptionChangeContext why) {
            calls.push_back(id + ":" + describe(now) + "<-" + describe(before) + "@" + describe(why));
        });
    }
    // Joins the recorded calls with single spaces and clears them, so each check sees only what
    // ran since the previous take. It returns an empty string when nothing ran.
    std::string take() {
        std::string joined;
        for (const std::string& call : calls) {
            if (!joined.empty()) {
                joined += ' ';
            }
            joined += call;
        }
        calls.clear();
        return joined;
    }
};

// Flattens the set's pending update reports into (option index, update types) pairs, keeping the
// order the set returns them in.
std::vector<std::pair<size_t, std::vector<ConfigOptionUpdateType>>> updates_of(const Config& config) {
    std::vector<std::pair<size_t, std::vector<ConfigOptionUpdateType>>> result;
    for (const ConfigOptionUpdateContext& entry : config.get_option_updates()) {
        result.emplace_back(entry.option_index, entry.updates);
    }
    return result;
}

class ConfigSetTest : public ::testing::Test {
protected:
    // Registers this fixture's temporary folder as the config path before each test body runs; dir
    // is already built by then.
    void SetUp() override { recomp::register_config_path(dir.path()); }
    config_test::TempDir dir;
};

} // namespace

// One script of operations, run in each mode; every row gives the callbacks
// that ran and the state afterwards.
TEST_F(ConfigSetTest, ScriptAgainstTheModeTable) {
    // One row per operation: the expected joined callback text, a's stored value, a's temporary
    // value, the dirty flag, and whether d (index 2) is hidden.
    struct Step {
        const char* operation;
        const char* callbacks;
        bool stored_a;
        bool temp_a;
        bool dirty;
        bool d_hidden;
    };
    // Direct mode: the temporary copy stays empty, so it reads the default.
    const std::vector<Step> direct = {
        {"set a true", "a:true<-false@Permanent", true, false, false, true},
        {"set a true", "", true, false, false, true},
        {"set b 5", "b:n5<-n1@Permanent", true, false, false, true},
        {"set b 1", "b:n1<-n5@Permanent", true, false, false, true},
        {"revert", "", true, false, false, true},
        {"set a false", "a:false<-true@Permanent", false, false, false, false},
        {"set a true", "a:true<-false@Permanent", true, false, false, true},
        {"save", "", true, false, false, true},
    };
    // In confirm mode, sets go to the temporary copy and fire Temporary callbacks, and dirty holds
    // while temp differs from stored. Revert fires a callback only for a, the one option that
    // differs, because b was already set back to 1. Save copies temp into storage and fires
    // Permanent. Hiding follows the temporary value: in step 0 the stored a is false, yet d is
    // hidden.
    const std::vector<Step> confirm = {
        {"set a true", "a:true<-false@Temporary", false, true, true, true},
        {"set a true", "", false, true, true, true},
        {"set b 5", "b:n5<-n1@Temporary", false, true, true, true},
        {"set b 1", "b:n1<-n5@Temporary", false, true, true, true},
        {"revert", "a:false<-true@Temporary", false, false, false, false},
        {"set a false", "", false, false, false, false},
        {"set a true", "a:true<-false@Temporary", false, true, true, true},
        {"save", "a:true<-false@Permanent", true, true, false, true},
    };

    for (bool confirm_mode : {false, true}) {
        SCOPED_TRACE(confirm_mode ? "confirm mode" : "direct mode");
        Config config("Script", confirm_mode ? "confirm" : "direct", confirm_mode);
        config.add_bool_option("a", "A", "", false, false);
        // b holds its default of 1.0, which is why the first set logs "n5<-n1".
        config.add_number_option("b", "B", "", 0, 10, 1, 0, false, 1.0, false);
        config.add_string_option("d", "D", "", "x", false);
        // d is hidden while a equals true. Its index is 2 because it was the third option added.
        config.add_option_hidden_dependency("d", "a", {ConfigValue{true}});
        CallbackLog log;
        log.watch(config, "a");
        log.watch(config, "b");

        const std::vector<Step>& steps = confirm_mode ? confirm : direct;
        for (size_t i = 0; i < steps.size(); i++) {
            const Step& step = steps[i];
            const std::string operation = step.operation;
            if (operation == "set a true") {
                config.set_option_value("a", true);
            } else if (operation == "set a false") {
                config.set_option_value("a", false);
            } else if (operation == "set b 5") {
                config.set_option_value("b", 5.0);
            } else if (operation == "set b 1") {
                config.set_option_value("b", 1.0);
            } else if (operation == "revert") {
                config.revert_temp_config();
            } else if (operation == "save") {
                EXPECT_TRUE(config.save_config());
            }
            // The trace is placed after the operation, so it labels only this step's checks.
            SCOPED_TRACE("step " + std::to_string(i) + ": " + operation);
            EXPECT_EQ(log.take(), step.callbacks);
            EXPECT_EQ(config.get_option_value("a"), ConfigValue{step.stored_a});
            EXPECT_EQ(config.get_temp_option_value("a"), ConfigValue{step.temp_a});
            EXPECT_EQ(config.is_dirty(), step.dirty);
            EXPECT_EQ(config.is_config_option_hidden(2), step.d_hidden);
        }
        // After the script, the temporary storage is empty only in direct mode.
        EXPECT_EQ(config.get_temp_config_storage().value_map.empty(), !confirm_mode);
    }
}

// Reverting with nothing pending still reports a Value update for each option, in index order.
TEST_F(ConfigSetTest, ConfirmModeRevertReportsValueForEveryOption) {
    Config config("Set", "set", true);
    config.add_bool_option("a", "A", "", false, false);
    config.add_bool_option("b", "B", "", false, false);
    config.add_bool_option("c", "C", "", false, false);
    config.revert_temp_config(); // nothing pending
    using T = ConfigOptionUpdateType;
    EXPECT_EQ(updates_of(config), (decltype(updates_of(config)){{0, {T::Value}}, {1, {T::Value}}, {2, {T::Value}}}));

    // A change and its undo leave the option clean; the stored value never moved.
    config.set_option_value("b", true);
    EXPECT_TRUE(config.is_dirty());
    config.set_option_value("b", false);
    EXPECT_FALSE(config.is_dirty());
    // Dirty is worked out by comparing temporary values with stored ones, not kept as a flag, so
    // setting b back to its stored false clears it.
    EXPECT_EQ(config.get_option_value("b"), ConfigValue{false});
}

// Reports are grouped per option in the order each option was first reported (4, 1, 3, 0). Each
// group keeps its types in call order, repeats included.
TEST_F(ConfigSetTest, ReportOrderAndRepeats) {
    Config config("Set", "set", false);
    for (const char* id : {"o0", "o1", "o2", "o3", "o4"}) {
        config.add_enum_option(id, id, "", {{0, "k", "K"}}, 0, false);
    }
    using T = ConfigOptionUpdateType;
    config.report_config_option_update(4, T::Value);
    config.report_config_option_update(4, T::Value);
    config.report_config_option_update(1, T::Hidden);
    // Disabling by index and then enabling by id gives two Disabled reports for o3. The repeated
    // disable in between changes nothing and adds none.
    config.update_option_disabled(size_t{3}, true);
    config.update_option_disabled(size_t{3}, true); // no change: no report
    config.update_option_disabled("o3", false);
    config.update_enum_option_disabled("o4", 1, true);
    config.update_enum_option_disabled("o4", 1, true); // reported every call
    config.update_option_enum_details("o1", "details");
    config.update_option_description("o0", "new text");
    config.update_option_value("o0", 0u); // unchanged value, still reported

    EXPECT_EQ(updates_of(config), (decltype(updates_of(config)){
                                      {4, {T::Value, T::Value, T::EnumDisabled, T::EnumDisabled}},
                                      {1, {T::Hidden, T::EnumDetails}},
                                      {3, {T::Disabled, T::Disabled}},
                                      {0, {T::Description, T::Value}},
                                  }));
    // Only the marked enum value 1 of option 4 reads as disabled; value 0 of option 4 and value 1
    // of an untouched option read as enabled.
    EXPECT_TRUE(config.get_enum_option_disabled(4, 1));
    EXPECT_FALSE(config.get_enum_option_disabled(4, 0));
    EXPECT_FALSE(config.get_enum_option_disabled(2, 1));
    EXPECT_EQ(config.get_enum_option_details(1), "details");
    // An option whose enum details were never set reads back an empty string.
    EXPECT_EQ(config.get_enum_option_details(2), "");
    EXPECT_EQ(config.get_option("o0").description, "new text");
    EXPECT_FALSE(config.is_config_option_disabled(3));
}

TEST_F(ConfigSetTest, HidingThroughABoolDependency) {
    Config config("Set", "set", false);
    config.add_bool_option("b", "B", "", false, false);
    config.add_string_option("d", "D", "", "", false);
    // "always" is added with its own hidden flag set, independent of any dependency.
    config.add_string_option("always", "Always", "", "", true);
    config.add_option_hidden_dependency("d", "b", {ConfigValue{true}});
    config.add_option_hidden_dependency("always", "b", {ConfigValue{true}});
    config.add_option_disable_dependency("d", "b", {ConfigValue{false}});

    // Nothing is derived until the first change or load.
    EXPECT_FALSE(config.is_config_option_hidden(1));
    EXPECT_FALSE(config.is_config_option_disabled(1));
    EXPECT_TRUE(config.is_config_option_hidden(2));

    using T = ConfigOptionUpdateType;
    // With b true, d is hidden, and its disable rule on false gives not disabled. Only the change
    // in hiding is reported, and only for index 1.
    config.set_option_value("b", true);
    EXPECT_TRUE(config.is_config_option_hidden(1));
    EXPECT_FALSE(config.is_config_option_disabled(1));
    EXPECT_EQ(updates_of(config), (decltype(updates_of(config)){{1, {T::Hidden}}}));

    config.set_option_value("b", true); // derives again, nothing changes, nothing reported
    // With b false, d shows again and becomes disabled. These reports are appended after the
    // earlier Hidden because nothing cleared the list.
    config.set_option_value("b", false);
    EXPECT_FALSE(config.is_config_option_hidden(1));
    EXPECT_TRUE(config.is_config_option_disabled(1));
    EXPECT_TRUE(config.is_config_option_hidden(2)); // its own flag wins, and it is never reported
    EXPECT_EQ(updates_of(config), (decltype(updates_of(config)){{1, {T::Hidden, T::Disabled, T::Hidden}}}));

    // Option 2 is already hidden by its own flag, so this call adds no entry for it; the list
    // still holds only option 1.
    config.update_option_hidden(size_t{2}, true);
    EXPECT_EQ(config.get_option_updates().size(), 1u);
}

// get_option throws std::out_of_range with a message naming the index or id. Index 3 equals the
// option count, so it is already out of range.
TEST_F(ConfigSetTest, GetOptionExceptions) {
    Config config("Set", "set", false);
    config.add_bool_option("a", "A", "", false, false);
    config.add_bool_option("b", "B", "", false, false);
    config.add_bool_option("c", "C", "", false, false);
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {[&] { config.get_option(size_t{7}); }, "Option index out of range: 7"},
        {[&] { config.get_option(size_t{3}); }, "Option index out of range: 3"},
        {[&] { config.get_option(std::string("x")); }, "Option ID not found: x"},
        {[&] { config.get_option(std::string("")); }, "Option ID not found: "},
    };
    // ADD_FAILURE runs only when the call returns normally. An exception of another type escapes
    // the loop and fails the test.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::out_of_range& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_EQ(config.get_option(size_t{2}).id, "c");
}

TEST_F(ConfigSetTest, DuplicateIdsAndUnknownIds) {
    Config config("Set", "set", false);
    CallbackLog log;
    config.add_number_option("speed", "Old", "", 0, 10, 1, 0, false, 1.0, false);
    // A repeated id adds a second entry to the schema. Lookup by id then resolves to the later
    // entry (name "New", value 2.0), while index 0 still reaches the first.
    config.add_number_option("speed", "New", "", 0, 10, 1, 0, false, 2.0, false);
    EXPECT_EQ(config.get_config_schema().options.size(), 2u);
    EXPECT_EQ(config.get_option("speed").name, "New");
    EXPECT_EQ(config.get_option(size_t{0}).name, "Old");
    EXPECT_EQ(config.get_option_value("speed"), ConfigValue{2.0});

    log.watch(config, "speed");
    // Watching an unknown id is accepted. Every operation on an unknown id does nothing: no
    // callback, no report, and each getter returns the empty value.
    log.watch(config, "nothing");
    config.set_option_value("nothing", true);
    config.update_option_value("nothing", true);
    config.update_option_hidden("nothing", true);
    config.update_option_description("nothing", "x");
    EXPECT_EQ(log.take(), "");
    EXPECT_TRUE(config.get_option_updates().empty());
    EXPECT_FALSE(config.has_option("nothing"));
    EXPECT_EQ(config.get_option_value("nothing"), ConfigValue{});
    EXPECT_EQ(config.get_temp_option_value("nothing"), ConfigValue{});
    EXPECT_EQ(config.get_option_default_value("nothing"), ConfigValue{});

    // Values are stored as given, even of another kind.
    config.set_option_value("speed", true);
    EXPECT_EQ(config.get_option_value("speed"), ConfigValue{true});
    // The old value shows as n2, the default of the entry the id resolves to.
    EXPECT_EQ(log.take(), "speed:true<-n2@Permanent");
}

// Set values are stored as given, bytes that are not UTF-8 included (the
// option file replaces them when it is written). A default string is stored
// with each ill-formed sequence replaced, so that the file reads back the same.
TEST_F(ConfigSetTest, SetValuesAreStoredAsGivenDefaultsAreMadeValid) {
    Config config("Set", "set", false);
    struct Case {
        std::string in;
        std::string default_stored;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"ok\xC3", "ok\xEF\xBF\xBD"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // an overlong slash
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short: one maximal subpart
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // "name" receives every raw input through set_option_value. Each default goes to a new option,
    // and its id is made unique per row so that no two rows share an id.
    config.add_string_option("name", "Name", "", "", false);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row);
        const std::string id = "default" + std::to_string(row++);
        // A default is stored after ill-formed UTF-8 is replaced, so default_stored can differ
        // from the input. An embedded NUL is valid and stays.
        config.add_string_option(id, "Default", "", c.in, false);
        EXPECT_EQ(config.get_option_value(id), ConfigValue{c.default_stored});
        config.set_option_value("name", c.in);
        EXPECT_EQ(config.get_option_value("name"), ConfigValue{c.in});
    }
}

TEST_F(ConfigSetTest, FileNamesFollowTheId) {
    // A default-built set is a mod set named "Mod Config" with an empty file name, and nothing has
    // been loaded into it yet.
    Config mod_set;
    EXPECT_EQ(mod_set.get_name(), "Mod Config");
    EXPECT_EQ(mod_set.get_file_name(), "");
    EXPECT_TRUE(mod_set.is_mod_config_set());
    EXPECT_FALSE(mod_set.is_loaded());
    Config plain("Graphics", "gfx", false);
    EXPECT_EQ(plain.get_file_name(), "gfx.json");
    // The file name is the id plus ".json" and follows a later set_id.
    plain.set_id("abc");
    EXPECT_EQ(plain.get_file_name(), "abc.json");
    EXPECT_FALSE(plain.is_mod_config_set());

    // A set moved into its owner keeps everything, callbacks included.
    CallbackLog log;
    plain.add_bool_option("a", "A", "", false, false);
    log.watch(plain, "a");
    // The callback captured the log, not the set, so it still fires from the moved-to set.
    Config moved = std::move(plain);
    moved.set_option_value("a", true);
    EXPECT_EQ(log.take(), "a:true<-false@Permanent");
    EXPECT_EQ(moved.get_file_name(), "abc.json");
}
