// Option files: form, reading back, the load fallback chain, validation,
// write failures and detached writers.

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config_test_support.hpp"
#include "recomp/config.hpp"
#include "recomp/game.hpp"

using namespace recomp::config;
using config_test::read_bytes;
using config_test::with_suffix;
using config_test::write_bytes;
using json = nlohmann::json;

namespace {

// Each test gets a fresh temporary folder, registered as the config path, with a mod_config
// subfolder. Mod sets (a default-constructed Config given an id) read and write under
// mod_folder(); named sets read and write directly in dir.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        recomp::register_config_path(dir.path());
        std::filesystem::create_directories(mod_folder());
    }
    std::filesystem::path mod_folder() const { return dir.path() / "mod_config"; }
    // Golden strings go through config_test::as_text_file_bytes, with a probe path inside dir,
    // before they are compared with read_bytes.
    std::string text_file(const std::string& text) const {
        return config_test::as_text_file_bytes(text, dir.path() / "newline.probe");
    }

    config_test::TempDir dir;
};

// The options of the mod set in the examples: mode (enum), speed (number),
// extra (bool), with a hidden dependency of extra on mode.
void add_example_options(Config& config, int32_t precision = 0) {
    // The enum default is choice 1 ("slow") and the speed default is 1.0, so a failed or empty
    // load leaves mode at 1u and speed at 1.0.
    config.add_enum_option("mode", "Mode", "", {{0, "fast", "Fast"}, {1, "slow", "Slow"}}, 1, false);
    config.add_number_option("speed", "Speed", "", 0, 10, 0.1, precision, false, 1.0, false);
    config.add_bool_option("extra", "Extra", "", false, false);
    // extra is hidden while mode is 0u; as the third option added, extra has index 2 in
    // is_config_option_hidden(2) below.
    config.add_option_hidden_dependency("extra", "mode", {ConfigValue{0u}});
}

} // namespace

// With precision 0, a speed of 2.9 is written as 2, cut toward zero. Storage keys come out sorted
// (extra, mode, speed), and the enum is written by its name "fast".
TEST_F(ConfigFileTest, GoldenBytesOfAModFile) {
    Config config;
    add_example_options(config);
    config.set_id("m1");
    config.set_mod_version("1.0.0");
    config.set_option_value("mode", 0u);
    config.set_option_value("speed", 2.9);
    config.set_option_value("extra", true);
    ASSERT_TRUE(config.save_config());

    const std::string expected = "{\n"
                                 "    \"mod_id\": \"m1\",\n"
                                 "    \"mod_version\": \"1.0.0\",\n"
                                 "    \"recomp_version\": \"" +
                                 recomp::get_project_version().to_string() +
                                 "\",\n"
                                 "    \"storage\": {\n"
                                 "        \"extra\": true,\n"
                                 "        \"mode\": \"fast\",\n"
                                 "        \"speed\": 2\n"
                                 "    }\n"
                                 "}";
    EXPECT_EQ(read_bytes(mod_folder() / "m1.json"), text_file(expected));
    // The save goes through m1.json.temp, and no temporary file may remain afterwards.
    EXPECT_FALSE(std::filesystem::exists(mod_folder() / "m1.json.temp"));
}

TEST_F(ConfigFileTest, GoldenBytesOfPlainFiles) {
    Config empty("Empty", "empty", false);
    ASSERT_TRUE(empty.save_config());
    // A set with no options saves the bare JSON literal null.
    EXPECT_EQ(read_bytes(dir.path() / "empty.json"), "null");

    // Keys in byte order, non-ASCII text as it is, floats with a fraction.
    Config plain("Plain", "plain", false);
    // Keys are sorted by byte: "Alpha" (0x41) sorts before "beta" and "zeta", and the key starting
    // with 0xC3 sorts after 'z'. Alpha has precision 1 and is written as 50.0; beta has precision
    // 0 and is written as 50.
    plain.add_string_option("zeta", "", "", "\xC3\xA9t\xC3\xA9 \"q\"", false);
    plain.add_number_option("Alpha", "", "", 0, 100, 1, 1, false, 50.0, false);
    plain.add_number_option("beta", "", "", 0, 100, 1, 0, true, 50.0, false);
    plain.add_string_option("\xC3\xA9", "", "", "", false);
    ASSERT_TRUE(plain.save_config());
    EXPECT_EQ(read_bytes(dir.path() / "plain.json"), text_file("{\n"
                                                               "    \"Alpha\": 50.0,\n"
                                                               "    \"beta\": 50,\n"
                                                               "    \"zeta\": \"\xC3\xA9t\xC3\xA9 \\\"q\\\"\",\n"
                                                               "    \"\xC3\xA9\": \"\"\n"
                                                               "}"));
}

TEST_F(ConfigFileTest, NumbersAndUnmatchedEnumsWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double stored;
        int32_t precision;
        const char* written;
    };
    // With precision 0, values are cut toward zero (-2.9 gives -2, -0.5 gives 0) and clamped to
    // the int32 range: 1e12 and infinity give 2147483647, -1e12 gives -2147483648, and NaN gives
    // 0. The option's 0–10 range plays no part in what is written.
    const Case cases[] = {
        {2.9, 0, "2"},
        {-2.9, 0, "-2"},
        {2.9, 2, "2.9"},
        {-0.5, 0, "0"},
        {50.0, 1, "50.0"},
        {2147483647.9, 0, "2147483647"},
        {1e12, 0, "2147483647"},
        {-1e12, 0, "-2147483648"},
        {std::numeric_limits<double>::infinity(), 0, "2147483647"},
        {nan, 0, "0"},
    };
    for (const Case& c : cases) {
        Config config("Set", "set", false);
        config.add_number_option("n", "", "", 0, 10, 1, c.precision, false, 0.0, false);
        config.set_option_value("n", c.stored);
        EXPECT_EQ(config.get_storage_json().at("n").dump(), c.written) << c.stored << " precision " << c.precision;
    }

    // An enum value that no choice has is left out; with nothing left the
    // storage is null.
    Config config;
    config.set_id("m2");
    // The default 7 matches no choice, so mode is left out; with nothing else stored, both the
    // storage and the storage member of the full JSON are null.
    config.add_enum_option("mode", "", "", {{0, "fast", "Fast"}}, 7, false);
    EXPECT_TRUE(config.get_storage_json().is_null());
    EXPECT_TRUE(config.get_json_config().at("storage").is_null());
    config.add_bool_option("flag", "", "", true, false);
    EXPECT_EQ(config.get_storage_json(), json({{"flag", true}}));
    // A stored value of another kind is left out as well.
    config.set_option_value("flag", 3u);
    EXPECT_TRUE(config.get_storage_json().is_null());
}

TEST_F(ConfigFileTest, ReadingValuesBack) {
    Config config("Set", "set", false);
    add_example_options(config);
    config.add_string_option("name", "", "", "def", false);
    const ConfigOption& mode = config.get_option("mode");
    const ConfigOption& speed = config.get_option("speed");
    const ConfigOption& extra = config.get_option("extra");
    const ConfigOption& name = config.get_option("name");
    struct Case {
        const ConfigOption& option;
        json member;
        ConfigValue expected;
    };
    // Enum names match without regard to case ("FAST" gives 0). An unknown name, a number or null
    // gives the default 1. A number option takes any JSON number, including the uint64 maximum as
    // a double. A bool or a string gives the default 1.0, not 1. A bool option only takes a JSON
    // bool, and a string option given an array gives "def".
    const Case cases[] = {
        {mode, "FAST", ConfigValue{0u}},
        {mode, "Slow", ConfigValue{1u}},
        {mode, "medium", ConfigValue{1u}},
        {mode, 3, ConfigValue{1u}},
        {mode, nullptr, ConfigValue{1u}},
        {speed, true, ConfigValue{1.0}},
        {speed, 7, ConfigValue{7.0}},
        {speed, -7, ConfigValue{-7.0}},
        {speed, 18446744073709551615u, ConfigValue{18446744073709551615.0}},
        {speed, 2.25, ConfigValue{2.25}},
        {speed, "2", ConfigValue{1.0}},
        {extra, "true", ConfigValue{false}},
        {extra, true, ConfigValue{true}},
        {extra, 1, ConfigValue{false}},
        {name, "x", ConfigValue{std::string("x")}},
        {name, json::array({"x"}), ConfigValue{std::string("def")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config.parse_config_option_json_value(c.member, c.option), c.expected)
            << c.option.id << " <- " << c.member.dump();
    }

    // Custom parsers and serializers replace the built-in forms; a parser
    // that trips over the value gives the default.
    config.set_option_value_parser("speed", [](const json& value) { return ConfigValue{value.at("v").get<double>()}; });
    config.set_option_value_serializer("speed", [](const ConfigValue& value) {
        return json{{"v", std::get<double>(value)}};
    });
    config.set_option_value("speed", 4.5);
    EXPECT_EQ(config.get_storage_json().at("speed"), json({{"v", 4.5}}));
    EXPECT_EQ(config.parse_config_option_json_value(json{{"v", 3.0}}, speed), ConfigValue{3.0});
    EXPECT_EQ(config.parse_config_option_json_value(json(3), speed), ConfigValue{1.0});
}

TEST_F(ConfigFileTest, LoadFallbackChain) {
    // The main file has a key no option knows, which is ignored. The backup has text after its
    // object, and that text does not stop the parse.
    const std::string good_main = R"({"mode": "FAST", "speed": 7, "extra": true, "unknown": 1})";
    const std::string good_backup = R"({"mode": "slow", "speed": 3.5} trailing text is ignored)";
    struct Case {
        const char* name;
        const char* main;   // nullptr: no file
        const char* backup; // nullptr: no file
        ConfigValue mode;
        ConfigValue speed;
        bool load_callback;
        bool main_rewritten;
    };
    // A main file that parses wins. A malformed, empty or missing main falls back to the backup.
    // With neither file usable, the defaults stay, the load callback does not run, and the main
    // file is rewritten with the defaults.
    const Case cases[] = {
        {"main", good_main.c_str(), good_backup.c_str(), ConfigValue{0u}, ConfigValue{7.0}, true, false},
        {"malformed main", "{\"mode\": ", good_backup.c_str(), ConfigValue{1u}, ConfigValue{3.5}, true, false},
        {"empty main", "", good_backup.c_str(), ConfigValue{1u}, ConfigValue{3.5}, true, false},
        {"missing main", nullptr, good_backup.c_str(), ConfigValue{1u}, ConfigValue{3.5}, true, false},
        {"nothing", nullptr, nullptr, ConfigValue{1u}, ConfigValue{1.0}, false, true},
        {"both malformed", "[1,", "nul", ConfigValue{1u}, ConfigValue{1.0}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_test::TempDir folder;
        recomp::register_config_path(folder.path());
        const std::filesystem::path file = folder.path() / "set.json";
        if (c.main) {
            write_bytes(file, c.main);
        }
        if (c.backup) {
            write_bytes(with_suffix(file, ".bak"), c.backup);
        }
        Config config("Set", "set", false);
        add_example_options(config);
        int loads = 0;
        config.set_load_callback([&] { loads++; });
        config.update_option_description("mode", "reported before the load");

        ASSERT_TRUE(config.load_config());
        EXPECT_TRUE(config.is_loaded());
        EXPECT_EQ(config.get_option_value("mode"), c.mode);
        EXPECT_EQ(config.get_option_value("speed"), c.speed);
        EXPECT_EQ(loads, c.load_callback ? 1 : 0);
        EXPECT_TRUE(config.get_option_updates().empty());
        // Everything is derived at the end of a load.
        EXPECT_EQ(config.is_config_option_hidden(2), c.mode == ConfigValue{0u});
        if (c.main_rewritten) {
            // The defaults were written, through a temporary file.
            EXPECT_EQ(json::parse(read_bytes(file)), json({{"extra", false}, {"mode", "slow"}, {"speed", 1}}));
            EXPECT_FALSE(std::filesystem::exists(with_suffix(file, ".temp")));
        } else {
            // Loading from the backup leaves the main file's bytes as they were; a malformed main
            // is not replaced.
            EXPECT_EQ(read_bytes(file), c.main ? std::string(c.main) : std::string());
        }
    }
}

TEST_F(ConfigFileTest, ModSetLoadsQuietly) {
    // A mod set with no file and no backup keeps its defaults and writes nothing.
    Config config;
    add_example_options(config);
    config.set_id("quiet");
    // Unlike a named set in the "nothing" case, a mod set with no file still loads (returns true)
    // and does not write its defaults.
    EXPECT_TRUE(parse_mod_config_storage("quiet", config));
    EXPECT_TRUE(config.is_loaded());
    EXPECT_FALSE(std::filesystem::exists(mod_folder() / "quiet.json"));

    // Every option with a callback hears about the load, also when absent from
    // the file; the callback runs before later options are read.
    write_bytes(mod_folder() / "quiet.json",
                R"({"mod_id": "quiet", "mod_version": "0.1.0", "recomp_version": "9.9.9", "storage": {"speed": 9}})");
    std::vector<std::string> calls;
    // Callbacks are added in the order mode, speed, extra. Each one is called with the Load
    // context and now equal to before, and the set already holds that value when the callback
    // runs. Speed comes out as 9.0, taken from the storage.
    for (const char* id : {"mode", "speed", "extra"}) {
        config.add_option_change_callback(id, [&calls, &config, id](ConfigValue now, ConfigValue before,
                                                                   OptionChangeContext why) {
            EXPECT_EQ(why, OptionChangeContext::Load);
            EXPECT_EQ(now, before);
            EXPECT_EQ(config.get_option_value(id), now);
            calls.push_back(id);
        });
    }
    EXPECT_TRUE(parse_mod_config_storage("quiet", config));
    EXPECT_EQ(calls, (std::vector<std::string>{"mode", "speed", "extra"}));
    EXPECT_EQ(config.get_option_value("speed"), ConfigValue{9.0});
}

TEST_F(ConfigFileTest, ValidatorRefusal) {
    struct Case {
        const char* name;
        const char* main;
    };
    // Each case breaks one rule the mod set validator checks: a matching string mod_id, a storage
    // member that is an object, and an object at the top level.
    const Case cases[] = {
        {"other mod id", R"({"mod_id": "m2", "storage": {"mode": "fast"}})"},
        {"mod id not a string", R"({"mod_id": 1, "storage": {"mode": "fast"}})"},
        {"storage is an array", R"({"mod_id": "m1", "storage": ["fast"]})"},
        {"storage is null", R"({"mod_id": "m1", "storage": null})"},
        {"no storage", R"({"mod_id": "m1"})"},
        {"top level array", R"([{"mod_id": "m1", "storage": {}}])"},
        {"top level null", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = mod_folder() / "m1.json";
        write_bytes(file, c.main);
        // A good backup is not tried once the main file was read.
        write_bytes(with_suffix(file, ".bak"), R"({"mod_id": "m1", "storage": {"mode": "fast"}})");
        Config config;
        add_example_options(config);
        config.set_id("m1");
        int loads = 0;
        config.set_load_callback([&] { loads++; });
        config.update_option_description("mode", "pending report");

        EXPECT_FALSE(parse_mod_config_storage("m1", config));
        EXPECT_FALSE(config.is_loaded());
        EXPECT_EQ(config.get_option_value("mode"), ConfigValue{1u});
        EXPECT_EQ(loads, 0);
        EXPECT_EQ(config.get_option_updates().size(), 1u);
        EXPECT_EQ(read_bytes(file), c.main);
    }
    // A matching file loads, whatever versions it names.
    write_bytes(mod_folder() / "m1.json", R"({"mod_id": "m1", "mod_version": "0.0.1", "storage": {"mode": "fast"}})");
    Config config;
    add_example_options(config);
    config.set_id("m1");
    EXPECT_TRUE(parse_mod_config_storage("m1", config));
    EXPECT_EQ(config.get_option_value("mode"), ConfigValue{0u});
}

// A well-formed file whose top level cannot hold values is a failed load, not
// an exception out of the loader.
TEST_F(ConfigFileTest, TopLevelThatIsNotAnObjectFailsTheLoad) {
    struct Case {
        const char* text;
        bool mod_set;
    };
    // For named sets, an array, number, string or bool at the top level fails the load. For mod
    // sets, a non-object at the top level or a non-object storage fails it.
    const Case cases[] = {
        {"[1, 2]", false}, {"42", false}, {"\"text\"", false}, {"true", false},
        {"[1, 2]", true},  {"42", true},  {R"({"storage": [1]})", true}, {R"({"storage": 5})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.mod_set ? " (mod set)" : ""));
        // A mod set with id "odd" reads mod_config/odd.json; the named set reads odd.json directly
        // in dir.
        Config config = c.mod_set ? Config() : Config("Set", "odd", false);
        config.set_id("odd");
        add_example_options(config);
        const std::filesystem::path file = (c.mod_set ? mod_folder() : dir.path()) / "odd.json";
        write_bytes(file, c.text);
        bool result = true;
        EXPECT_NO_THROW(result = config.load_config());
        EXPECT_FALSE(result);
        EXPECT_FALSE(config.is_loaded());
        EXPECT_EQ(config.get_option_value("speed"), ConfigValue{1.0});
        EXPECT_EQ(read_bytes(file), c.text);
    }
    // A null top level reads like an empty object.
    write_bytes(dir.path() / "nul.json", "null");
    Config config("Set", "nul", false);
    add_example_options(config);
    EXPECT_TRUE(config.load_config());
    EXPECT_EQ(config.get_option_value("mode"), ConfigValue{1u});
}

// Strings that are not valid UTF-8 never make a save throw.
TEST_F(ConfigFileTest, InvalidUtf8SavesAndReadsBack) {
    Config config("Set", "text", false);
    config.add_string_option("name", "", "", "", false);
    config.add_enum_option("choice", "", "", {{0, "k\xFF", "K"}}, 0, false);
    // 0xC3 starts a two-byte sequence, but '(' (0x28) is not a continuation byte, so the sequence
    // is invalid.
    config.set_option_value("name", std::string("bad \xC3\x28 end"));
    bool saved = false;
    ASSERT_NO_THROW(saved = config.save_config());
    ASSERT_TRUE(saved);
    // Only the file holds the replacement; the set keeps what it was given.
    EXPECT_EQ(config.get_option_value("name"), ConfigValue{std::string("bad \xC3\x28 end")});

    Config reread("Set", "text", false);
    reread.add_string_option("name", "", "", "", false);
    reread.add_enum_option("choice", "", "", {{0, "k\xFF", "K"}, {1, "other", "O"}}, 1, false);
    ASSERT_TRUE(reread.load_config());
    // On the round trip, the lone 0xC3 became U+FFFD (EF BF BD) and '(' was kept. The enum choice
    // still reads back as 0, not as the default 1.
    EXPECT_EQ(reread.get_option_value("name"), ConfigValue{std::string("bad \xEF\xBF\xBD( end")});
    EXPECT_EQ(reread.get_option_value("choice"), ConfigValue{0u});

    // JSON built by an owner with raw bytes in keys and values.
    json raw = {{"ok", "x\xFE"}};
    // Invalid bytes in keys are replaced the same way as invalid bytes in values.
    raw["k\x80"] = 1;
    EXPECT_NO_THROW(saved = config.save_config_json(raw));
    EXPECT_TRUE(saved);
    EXPECT_EQ(json::parse(read_bytes(dir.path() / "text.json")),
              json({{"ok", "x\xEF\xBF\xBD"}, {"k\xEF\xBF\xBD", 1}}));
}

TEST_F(ConfigFileTest, IdsThatWouldEscapeTheFolderAreRefused) {
    // Ids that climb out with .., absolute paths, backslash forms, drive letters, UNC paths, and
    // an id with an embedded NUL (a string of length 10) before a ../../ part.
    const std::vector<std::string> refused = {
        "../x", "/abs", "a/../../x", "..\\x", "a\\..\\..\\x", "\\abs", "C:/x", "c:x",
        "//server/share/x", "\\\\server\\share\\x", std::string("a\0/../../x", 10),
    };
    const std::filesystem::path inner = dir.path() / "inner";
    std::filesystem::create_directories(inner / "mod_config");
    recomp::register_config_path(inner);
    for (const std::string& id : refused) {
        for (bool mod_set : {false, true}) {
            SCOPED_TRACE("id '" + id + "'" + (mod_set ? " (mod set)" : ""));
            Config config = mod_set ? Config() : Config("Set", id, false);
            config.set_id(id);
            config.add_bool_option("a", "", "", true, false);
            int saves = 0;
            config.set_save_callback([&] { saves++; });
            EXPECT_FALSE(config.load_config());
            EXPECT_FALSE(config.is_loaded());
            EXPECT_FALSE(config.save_config());
            // A refused save returns false, yet the save callback still runs once.
            EXPECT_EQ(saves, 1);
        }
    }
    // A mod set has no file name until it is given an id.
    Config unnamed;
    unnamed.add_bool_option("a", "", "", true, false);
    EXPECT_FALSE(unnamed.load_config());
    EXPECT_FALSE(unnamed.save_config());

    // Nothing was written anywhere around the folder.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    // EXPECT_TRUE evaluates the streamed message only on failure, so files.front() is read only
    // when files is not empty.
    EXPECT_TRUE(files.empty()) << files.front();

    // Names that stay inside are fine, below a subfolder too.
    std::filesystem::create_directories(inner / "sub");
    // "a/../x" and "./z" stay inside inner and become x.json and z.json; "sub/y" needs the sub
    // folder created just above.
    for (const char* id : {"a/../x", "sub/y", "./z"}) {
        Config config("Set", id, false);
        config.add_bool_option("a", "", "", true, false);
        EXPECT_TRUE(config.save_config()) << id;
        EXPECT_TRUE(config.load_config()) << id;
    }
    EXPECT_TRUE(std::filesystem::exists(inner / "x.json"));
    EXPECT_TRUE(std::filesystem::exists(inner / "sub" / "y.json"));
    EXPECT_TRUE(std::filesystem::exists(inner / "z.json"));
}

// An option file of up to 16 MiB is read; a larger one counts like a
// malformed file, so the backup is read instead.
TEST_F(ConfigFileTest, SizeLimitOfAnOptionFile) {
    // The limit is 16 << 20 = 16,777,216 bytes. The file is padded with spaces to exactly that
    // size or one byte more. At the limit, speed 7 comes from the main file; one byte over, speed
    // 3.5 comes from the backup.
    constexpr size_t limit = size_t{16} << 20;
    const std::string value = R"({"mode": "fast", "speed": 7})";
    const std::filesystem::path file = dir.path() / "big.json";
    write_bytes(with_suffix(file, ".bak"), R"({"mode": "fast", "speed": 3.5})");
    for (const size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        write_bytes(file, value + std::string(size - value.size(), ' '));
        ASSERT_EQ(std::filesystem::file_size(file), size);
        Config config("Set", "big", false);
        add_example_options(config);
        ASSERT_TRUE(config.load_config());
        EXPECT_EQ(config.get_option_value("speed"), ConfigValue{size == limit ? 7.0 : 3.5});
    }
}

TEST_F(ConfigFileTest, WriteFailuresKeepThePreviousFile) {
    // Putting a directory where the .temp or .bak file would go makes that step of the save fail.
    // The save returns false and the callback still runs, giving 2 calls in all; the main file
    // keeps its previous bytes and the directory is left in place.
    for (const char* blocked : {".temp", ".bak"}) {
        SCOPED_TRACE(blocked);
        Config config("Set", "blocked", false);
        config.add_number_option("n", "", "", 0, 10, 1, 0, false, 1.0, false);
        int saves = 0;
        config.set_save_callback([&] { saves++; });
        ASSERT_TRUE(config.save_config());
        const std::filesystem::path file = dir.path() / "blocked.json";
        const std::string previous = read_bytes(file);

        // create_directory would not replace an existing .bak file, so any .bak from the first
        // save is removed first.
        std::filesystem::remove(with_suffix(file, ".bak"));
        std::filesystem::create_directory(with_suffix(file, blocked));
        config.set_option_value("n", 5.0);
        EXPECT_FALSE(config.save_config());
        EXPECT_EQ(saves, 2);
        EXPECT_EQ(read_bytes(file), previous);
        EXPECT_TRUE(std::filesystem::is_directory(with_suffix(file, blocked)));
        std::filesystem::remove_all(with_suffix(file, blocked));
        std::filesystem::remove(with_suffix(file, ".temp"));
        std::filesystem::remove(with_suffix(file, ".bak"));
        // Everything is removed so that the next blocked suffix starts from an empty folder.
        std::filesystem::remove(file);
    }

    // A mod set whose folder does not exist: false, no file, callback ran.
    std::filesystem::remove_all(mod_folder());
    Config config;
    config.set_id("nofolder");
    config.add_bool_option("a", "", "", true, false);
    int saves = 0;
    config.set_save_callback([&] { saves++; });
    // The missing mod folder is not created; the save fails and the callback still runs once.
    EXPECT_FALSE(config.save_config());
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(std::filesystem::exists(mod_folder()));
}

TEST_F(ConfigFileTest, EachWriteKeepsThePreviousAsBackup) {
    Config config("Set", "history", false);
    config.add_number_option("n", "", "", 0, 10, 1, 0, false, 1.0, false);
    const std::filesystem::path file = dir.path() / "history.json";
    // With no file yet, loading writes the defaults, and no .bak is made because there was no
    // previous file.
    ASSERT_TRUE(config.load_config()); // writes the defaults
    EXPECT_FALSE(std::filesystem::exists(with_suffix(file, ".bak")));
    for (double n : {2.0, 3.0}) {
        const std::string before = read_bytes(file);
        config.set_option_value("n", n);
        ASSERT_TRUE(config.save_config());
        // Each save keeps the previous contents as .bak: after saving 2.0 it holds the defaults (n
        // 1); after saving 3.0 it holds n 2.
        EXPECT_EQ(read_bytes(with_suffix(file, ".bak")), before);
        EXPECT_EQ(json::parse(read_bytes(file)).at("n"), n);
        EXPECT_FALSE(std::filesystem::exists(with_suffix(file, ".temp")));
    }
}

// The saving thread takes a writer and the JSON under its lock and writes
// outside it; the set may be destroyed by another thread in between.
TEST_F(ConfigFileTest, WriterOutlivesItsSet) {
    // This mutex stands in for the lock an owner holds around its set.
    std::mutex config_lock;
    auto config = std::make_unique<Config>();
    config->set_id("gone");
    config->add_bool_option("a", "", "", false, false);
    config->set_option_value("a", true);
    std::atomic<int> saves{0};
    config->set_save_callback([&saves] { saves++; });

    ConfigFileWriter writer;
    json snapshot;
    {
        std::lock_guard guard{config_lock};
        // The writer and the snapshot are taken under the lock; then another thread destroys the
        // set before the writer is used.
        writer = config->get_file_writer();
        snapshot = config->get_json_config();
    }
    std::thread closer([&] {
        std::lock_guard guard{config_lock};
        config.reset();
    });
    closer.join();

    bool saved = false;
    std::thread saver([&] { saved = writer.save_config_json(snapshot); });
    saver.join();
    EXPECT_TRUE(saved);
    // The save callback still runs, and the file is still written to mod_config/gone.json, after
    // the set is gone.
    EXPECT_EQ(saves.load(), 1);
    EXPECT_EQ(json::parse(read_bytes(mod_folder() / "gone.json")).at("storage"), json({{"a", true}}));
}
