// The configuration-saving thread, option values and mods.json.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "mod_fixtures.hpp"
#include "recomp/mods.hpp"

using namespace recomp::mods;
using namespace std::chrono_literals;
using mod_fixtures::manifest_json;
using mod_fixtures::read_text;
using mod_fixtures::write_bytes;
using recomp::config::ConfigValue;

namespace {

// Every wait on the save thread is bounded by this value, so a thread that never closes a batch
// fails the test instead of hanging it. It sits far above the 50 ms and 300 ms quiet periods the
// fixtures use.
constexpr auto generous = 20s;

// These are extra manifest keys that declare one Number option, "level", with default 1. Later
// checks expect 1.0 whenever no save reached a mod.
const std::string options_extra =
    "\"config_schema\": {\"options\": [{\"id\": \"level\", \"name\": \"Level\", \"type\": \"Number\", "
    "\"default\": 1}]}";

// A registry over a temporary configuration folder with mods opened in the
// given order (each a folder holding a manifest with one option).
struct Fixture {
    // The temporary folder is declared before the context, so it outlives the context even without
    // the explicit reset in the destructor.
    mod_fixtures::TempDir dir;
    std::unique_ptr<ModContext> context;
    // The config path and its mod_config subfolder are registered before the context exists,
    // because option files land there. Mods open in the order of ids, so their indices are 0, 1, 2
    // in that order. An id also listed in not_enabled_by_default gets "enabled_by_default": false
    // in its manifest. Each mod is a plain folder holding mod.json.
    Fixture(std::chrono::milliseconds quiet_period, const std::vector<std::string>& ids,
            const std::vector<std::string>& not_enabled_by_default = {}) {
        recomp::register_config_path(dir.path());
        std::filesystem::create_directories(dir.path() / "mod_config");
        context = std::make_unique<ModContext>(quiet_period);
        context->register_game("krvl");
        context->set_mods_config_path(dir.path() / "mods.json");
        for (const std::string& id : ids) {
            std::string extra = options_extra;
            if (std::find(not_enabled_by_default.begin(), not_enabled_by_default.end(), id) !=
                not_enabled_by_default.end()) {
                extra += ", \"enabled_by_default\": false";
            }
            write_bytes(dir.path() / "mods" / id / "mod.json", manifest_json(id, "krvl", extra));
            std::string param;
            EXPECT_EQ(context->open_mod_from_path(dir.path() / "mods" / id, param, {}, true), ModOpenError::Good);
        }
    }
    // The context is reset before the config path is cleared. Destroying the context writes any
    // open batch, and that write must still land inside the temporary folder.
    ~Fixture() {
        context.reset();
        recomp::register_config_path("");
    }
    std::filesystem::path list_file() const { return dir.path() / "mods.json"; }
    std::filesystem::path option_file(const std::string& id) const { return dir.path() / "mod_config" / (id + ".json"); }
};

} // namespace

// Each row posts its messages within one 300 ms quiet period and then waits for a single batch.
// The counters show how a batch merges work: three changes to the same mod give one option write,
// and Save, GameMode, Save gives one list write.
TEST(ModConfigThread, BatchingTable) {
    enum Kind { SaveMod, SaveUnknownMod, Save, GameMode };
    struct Row {
        const char* what;
        std::vector<Kind> messages;
        // These are the expected mods.json and option-file write counts for the one batch.
        uint64_t list_writes;
        uint64_t option_writes;
    };
    const Row rows[] = {
        {"game mode alone", {GameMode}, 1, 0},
        {"option alone", {SaveMod}, 0, 1},
        {"option then order", {SaveMod, Save}, 1, 1},
        {"order then option", {Save, SaveMod}, 1, 1},
        {"one mod changed often", {SaveMod, SaveMod, SaveMod}, 0, 1},
        {"closed mod dropped", {SaveUnknownMod}, 0, 0},
        {"many list changes", {Save, GameMode, Save}, 1, 0},
    };
    for (const Row& row : rows) {
        // A fresh fixture per row starts both write counters at zero and leaves no files from
        // earlier rows.
        Fixture fixture{300ms, {"a"}};
        ModContext& context = *fixture.context;
        for (Kind kind : row.messages) {
            switch (kind) {
                case SaveMod: context.set_mod_config_value("a", "level", ConfigValue{2.0}); break;
                case SaveUnknownMod: context.set_mod_config_value("b", "level", ConfigValue{2.0}); break;
                // Moving the only mod to index 0 leaves the order unchanged, yet it still counts
                // as a list save.
                case Save: context.set_mod_index("", "a", 0); break;
                case GameMode: context.set_latest_game_mode_id("m"); break;
            }
        }
        // Only the row whose sole message targets the unopened mod "b" takes this path.
        const bool unknown_only = row.messages == std::vector<Kind>{SaveUnknownMod};
        if (unknown_only) {
            // Nothing was posted for an unknown mod: no batch to wait for.
            context.set_latest_game_mode_id("");
            // The empty game-mode change closes a batch so the wait can return, which proves the
            // write to "b" added no option-file write to it.
            ASSERT_TRUE(context.wait_for_config_batches(1, generous)) << row.what;
            EXPECT_EQ(context.get_config_save_progress().option_file_writes, 0u) << row.what;
            continue;
        }
        ASSERT_TRUE(context.wait_for_config_batches(1, generous)) << row.what;
        const ConfigSaveProgress progress = context.get_config_save_progress();
        EXPECT_EQ(progress.mods_config_writes, row.list_writes) << row.what;
        EXPECT_EQ(progress.option_file_writes, row.option_writes) << row.what;
        // A file exists only when its counter is nonzero, so a batch with no list save leaves no
        // mods.json behind.
        EXPECT_EQ(std::filesystem::exists(fixture.list_file()), row.list_writes > 0) << row.what;
        EXPECT_EQ(std::filesystem::exists(fixture.option_file("a")), row.option_writes > 0) << row.what;
    }
}

TEST(ModConfigThread, OptionFileHoldsTheNewValue) {
    Fixture fixture{50ms, {"a"}};
    // Index 0 is the first opened mod, "a", so this is the same as passing the id.
    fixture.context->set_mod_config_value(uint64_t{0}, "level", ConfigValue{5.0});
    ASSERT_TRUE(fixture.context->wait_for_config_batches(1, generous));
    const std::string text = read_text(fixture.option_file("a"));
    // The file is pretty-printed JSON with ": " separators. mod_version comes from the fixture
    // manifest.
    EXPECT_NE(text.find("\"mod_id\": \"a\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"mod_version\": \"1.0.0\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"level\": 5"), std::string::npos) << text;
    EXPECT_EQ(fixture.context->get_mod_config_value("a", "level"), ConfigValue{5.0});
    // Index 1 equals the count of opened mods and "zz" is unknown, so both lookups give an empty
    // ConfigValue.
    EXPECT_EQ(fixture.context->get_mod_config_value(uint64_t{1}, "level"), ConfigValue{});
    EXPECT_EQ(fixture.context->get_mod_config_value("zz", "level"), ConfigValue{});

    // The option file is read back when the mod opens again.
    fixture.context->close_mods();
    std::string param;
    ASSERT_EQ(fixture.context->open_mod_from_path(fixture.dir.path() / "mods" / "a", param, {}, true),
              ModOpenError::Good);
    EXPECT_EQ(fixture.context->get_mod_config_value("a", "level"), ConfigValue{5.0});
}

// With one mod open, index 1 is one past the end and posts nothing, as does the unknown id. The
// game-mode change only exists to close a batch.
TEST(ModConfigThread, IndexEqualToTheCountPostsNothing) {
    Fixture fixture{50ms, {"a"}};
    fixture.context->set_mod_config_value(uint64_t{1}, "level", ConfigValue{9.0});
    fixture.context->set_mod_config_value("unknown", "level", ConfigValue{9.0});
    fixture.context->set_latest_game_mode_id("g");
    ASSERT_TRUE(fixture.context->wait_for_config_batches(1, generous));
    EXPECT_EQ(fixture.context->get_config_save_progress().option_file_writes, 0u);
    // The option still holds the manifest default, so neither call reached mod "a".
    EXPECT_EQ(fixture.context->get_mod_config_value("a", "level"), ConfigValue{1.0});
}

// An empty fixture with an empty game mode shows the bare list format. It uses four-space
// indentation, keys in alphabetical order, and empty arrays on one line.
TEST(ModConfigThread, ListFileFormatAndGameMode) {
    Fixture fixture{50ms, {}};
    fixture.context->set_latest_game_mode_id("");
    ASSERT_TRUE(fixture.context->wait_for_config_batches(1, generous));
    EXPECT_EQ(read_text(fixture.list_file()),
              "{\n    \"enabled_mods\": [],\n    \"latest_game_mode\": \"\",\n    \"mod_order\": []\n}");
    // The write goes through mods.json.temp, and after it finishes no temp file remains.
    EXPECT_FALSE(std::filesystem::exists(fixture.dir.path() / "mods.json.temp"));
}

TEST(ModConfigThread, ListFileHoldsEnabledModsAndOrder) {
    Fixture fixture{50ms, {"a", "b", "c"}};
    // Passing false as the third argument posts no save. The later reorder still writes b as
    // enabled, because the list is written from the state at write time.
    fixture.context->enable_mod("b", true, false);
    fixture.context->set_mod_index("", "c", 0);
    ASSERT_TRUE(fixture.context->wait_for_config_batches(1, generous));
    // Moving c to 0 keeps a and b in their relative order, giving c, a, b.
    EXPECT_EQ(read_text(fixture.list_file()),
              "{\n    \"enabled_mods\": [\n        \"b\"\n    ],\n    \"latest_game_mode\": \"\",\n"
              "    \"mod_order\": [\n        \"c\",\n        \"a\",\n        \"b\"\n    ]\n}");
}

TEST(ModConfigThread, NoListFileWithoutAPath) {
    mod_fixtures::TempDir dir;
    // The working directory is switched to the temporary folder so that any write to a relative
    // path would show up in it.
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        ModContext context{10ms};
        context.set_latest_game_mode_id("x");
        EXPECT_TRUE(context.wait_for_config_batches(1, generous));
        // The batch still closes, but with no mods.json path set, nothing is counted as written.
        EXPECT_EQ(context.get_mods_config_write_count(), 0u);
    }
    // The working directory is restored before checking the folder, so the check sees only what
    // the context left there.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())); // no stray ".temp"
}

TEST(ModConfigThread, ChangesJustBeforeTheEndAreSaved) {
    mod_fixtures::TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    {
        // The 60 s quiet period is far longer than the 30 s bound below, so only a write at
        // destruction can pass in time.
        ModContext context{60s};
        context.set_mods_config_path(dir.path() / "mods.json");
        context.set_latest_game_mode_id("last");
    }
    // Destruction writes the open batch at once rather than after the quiet period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_NE(read_text(dir.path() / "mods.json").find("\"latest_game_mode\": \"last\""), std::string::npos);
}

// Each row writes mods.json and, optionally, mods.json.bak, then parses them. A non-string element
// in an array leaves that list empty. A wrong-typed or null latest_game_mode becomes "". A root
// that is not an object is accepted without changing anything.
TEST(ModsListFile, ParseTable) {
    struct Row {
        const char* what;
        const char* text;       // nullptr: no file
        const char* backup;     // nullptr: no backup
        bool result;
        std::vector<std::string> enabled;
        std::vector<std::string> order;
        std::string latest;
    };
    // The order starts as {"pre"} and the latest mode as "keep". Any row that still shows these
    // values did not have that field overwritten.
    const std::vector<std::string> prefilled{"pre"};
    // In "number among order", the order ends up {} instead of {"pre"}: a bad element clears the
    // list rather than keeping the old one. A mod_order that is not an array leaves {"pre"}
    // untouched.
    const Row rows[] = {
        {"full", R"({"enabled_mods":["a","b"],"mod_order":["b","a"],"latest_game_mode":"g"})", nullptr, true,
         {"a", "b"}, {"b", "a"}, "g"},
        {"number among enabled", R"({"enabled_mods":["a",1],"mod_order":["b"],"latest_game_mode":"g"})", nullptr,
         true, {}, {"b"}, "g"},
        {"number among order", R"({"mod_order":["b",2]})", nullptr, true, {}, {}, "keep"},
        {"order not an array", R"({"mod_order":"b"})", nullptr, true, {}, {"pre"}, "keep"},
        {"latest a number", R"({"latest_game_mode":5})", nullptr, true, {}, {"pre"}, ""},
        {"latest null", R"({"latest_game_mode":null})", nullptr, true, {}, {"pre"}, ""},
        {"root an array", R"(["a"])", nullptr, true, {}, {"pre"}, "keep"},
        {"broken, good backup", "{", R"({"latest_game_mode":"from_bak"})", true, {}, {"pre"}, "from_bak"},
        {"missing, good backup", nullptr, R"({"mod_order":[]})", true, {}, {}, "keep"},
        {"broken, broken backup", "{", "[", false, {}, {"pre"}, "keep"},
        {"nothing at all", nullptr, nullptr, false, {}, {"pre"}, "keep"},
        {"good file wins over backup", R"({"latest_game_mode":"main"})", R"({"latest_game_mode":"bak"})", true, {},
         {"pre"}, "main"},
    };
    for (const Row& row : rows) {
        mod_fixtures::TempDir dir;
        const auto path = dir.path() / "mods.json";
        if (row.text) write_bytes(path, row.text);
        if (row.backup) write_bytes(dir.path() / "mods.json.bak", row.backup);
        std::string latest = "keep";
        std::unordered_set<std::string> enabled;
        std::vector<std::string> order = prefilled;
        // The result is false only when neither file yields JSON. The outputs are then left
        // exactly as they were passed in.
        EXPECT_EQ(parse_mods_config(path, latest, enabled, order), row.result) << row.what;
        EXPECT_EQ(enabled, std::unordered_set<std::string>(row.enabled.begin(), row.enabled.end())) << row.what;
        EXPECT_EQ(order, row.order) << row.what;
        EXPECT_EQ(latest, row.latest) << row.what;
    }
}

// A list file that cannot be read (a folder stands at its path), one larger
// than a settings file may be, or one with text after its JSON value counts
// like a malformed one: the backup is read instead, and nothing throws.
TEST(ModsListFile, UnreadableOrOversizedFilesFallBackToTheBackup) {
    // The cap is 16 MiB. At the cap the main file is accepted, and one byte over it the backup is
    // used instead.
    constexpr size_t size_cap = size_t{16} << 20;
    enum class Kind { None, Folder, Main, Backup, Trailing, MainAtCap, MainOverCap, BackupOverCap };
    // Padding is spaces after the JSON value, so trailing whitespace is allowed while the " x" of
    // Trailing is not. For example, MainAtCap is the 27-byte main text plus size_cap minus 27
    // spaces, exactly size_cap bytes.
    const auto contents = [&](Kind kind) -> std::string {
        const std::string main = R"({"latest_game_mode":"main"})";
        const std::string backup = R"({"latest_game_mode":"bak"})";
        switch (kind) {
            case Kind::Main: return main;
            case Kind::Backup: return backup;
            case Kind::Trailing: return main + " x";
            case Kind::MainAtCap: return main + std::string(size_cap - main.size(), ' ');
            case Kind::MainOverCap: return main + std::string(size_cap + 1 - main.size(), ' ');
            case Kind::BackupOverCap: return backup + std::string(size_cap + 1 - backup.size(), ' ');
            default: return {};
        }
    };
    // A Folder kind puts a directory where the file should be, so opening it fails. A None kind
    // leaves the path absent.
    const auto make = [&](const std::filesystem::path& path, Kind kind) {
        if (kind == Kind::Folder) {
            std::filesystem::create_directories(path);
        } else if (kind != Kind::None) {
            write_bytes(path, contents(kind));
        }
    };
    struct Row {
        const char* what;
        Kind main, backup;
        bool result;
        std::string latest;
    };
    const Row rows[] = {
        {"main a folder", Kind::Folder, Kind::Backup, true, "bak"},
        {"main and backup folders", Kind::Folder, Kind::Folder, false, "keep"},
        {"backup a folder behind a good main", Kind::Main, Kind::Folder, true, "main"},
        {"missing main, backup a folder", Kind::None, Kind::Folder, false, "keep"},
        {"text after the JSON value", Kind::Trailing, Kind::Backup, true, "bak"},
        {"main of exactly the cap", Kind::MainAtCap, Kind::Backup, true, "main"},
        {"main one byte over the cap", Kind::MainOverCap, Kind::Backup, true, "bak"},
        {"backup one byte over the cap", Kind::Folder, Kind::BackupOverCap, false, "keep"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        mod_fixtures::TempDir dir;
        const auto path = dir.path() / "mods.json";
        make(path, row.main);
        make(dir.path() / "mods.json.bak", row.backup);
        std::string latest = "keep";
        std::unordered_set<std::string> enabled;
        std::vector<std::string> order;
        EXPECT_EQ(parse_mods_config(path, latest, enabled, order), row.result);
        EXPECT_EQ(latest, row.latest);
    }
}

TEST(ModsListFile, FailedWritesAreNeverCommitted) {
    mod_fixtures::TempDir dir;
    const auto path = dir.path() / "mods.json";
    // The first save gives a known main file to compare against after the failed save.
    ASSERT_TRUE(save_mods_config(path, "old", {}, {}));
    const std::string before = read_text(path);

    // The temporary file cannot be created at all (a full disk is in
    // mod_posix_test.cpp).
    std::filesystem::create_directory(dir.path() / "mods.json.temp");
    EXPECT_FALSE(save_mods_config(path, "new", {}, {}));
    EXPECT_EQ(read_text(path), before);
    std::filesystem::remove(dir.path() / "mods.json.temp");

    // A write that works keeps the old file as the backup.
    ASSERT_TRUE(save_mods_config(path, "new", {}, {}));
    // A successful save moves the previous main file to mods.json.bak, so the backup holds the
    // "old" contents.
    EXPECT_EQ(read_text(dir.path() / "mods.json.bak"), before);
}

TEST(ModsListFile, LoadRestoresOrderAndEnabledState) {
    // The test runs twice, with b enabled by default and then not. c is never enabled by default,
    // and x is named in the file but never opened.
    for (bool b_enabled_by_default : {true, false}) {
        std::vector<std::string> not_default{"c"};
        if (!b_enabled_by_default) not_default.push_back("b");
        Fixture fixture{50ms, {"a", "b", "c"}, not_default};
        write_bytes(fixture.list_file(),
                    R"({"enabled_mods":["a","x"],"mod_order":["c","x","a"],"latest_game_mode":"gm"})");
        fixture.context->load_mods_config();
        // Indices are a=0, b=1, c=2. b is absent from the file and goes first, then c and a follow
        // the file's order, and x is dropped.
        EXPECT_EQ(fixture.context->get_mod_order(), (std::vector<uint64_t>{1, 2, 0})); // b, c, a
        EXPECT_EQ(fixture.context->get_mod_order_index("b"), 0u);
        EXPECT_EQ(fixture.context->get_mod_order_index("a"), 2u);
        EXPECT_TRUE(fixture.context->is_mod_enabled("a"));
        EXPECT_FALSE(fixture.context->is_mod_enabled("c"));
        EXPECT_FALSE(fixture.context->is_mod_enabled("x"));
        // b is not named in the file, so its state falls back to its manifest's
        // enabled_by_default.
        EXPECT_EQ(fixture.context->is_mod_enabled("b"), b_enabled_by_default);
        EXPECT_EQ(fixture.context->get_latest_game_mode_id(), "gm");
        // Loading does not rewrite the file.
        fixture.context->set_mod_config_value("a", "level", ConfigValue{3.0});
        ASSERT_TRUE(fixture.context->wait_for_config_batches(1, generous));
        EXPECT_EQ(fixture.context->get_config_save_progress().mods_config_writes, 0u);
    }
}

TEST(ModsListFile, LoadWithoutAFileEnablesDefaults) {
    // b is not enabled by default. With no mods.json on disk, load_mods_config keeps the opening
    // order and each mod's default, and it leaves the game mode already set.
    Fixture fixture{50ms, {"a", "b"}, {"b"}};
    fixture.context->set_latest_game_mode_id("kept");
    fixture.context->load_mods_config();
    EXPECT_EQ(fixture.context->get_mod_order(), (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(fixture.context->is_mod_enabled("a"));
    EXPECT_FALSE(fixture.context->is_mod_enabled("b"));
    EXPECT_EQ(fixture.context->get_latest_game_mode_id(), "kept");
}

// Each row runs one action and then an option change that closes the same batch. The list write
// count shows whether the action posted a list save.
TEST(ModConfigThread, WhichEnableCallsPostASave) {
    struct Row {
        const char* what;
        std::function<void(ModContext&)> action;
        uint64_t list_writes;
    };
    // Enabling a mod that is already enabled, or disabling one that is already disabled, still
    // posts a save. A deprecated or unknown mod, or a call with save set to false, posts nothing.
    const Row rows[] = {
        {"enable again", [](ModContext& c) { c.enable_mod("a", true, true); }, 1},
        {"disable a disabled mod", [](ModContext& c) { c.enable_mod("b", false, true); }, 1},
        {"enable without saving", [](ModContext& c) { c.enable_mod("b", true, false); }, 0},
        {"deprecated mod", [](ModContext& c) { c.enable_mod("old", true, true); }, 0},
        {"unknown mod", [](ModContext& c) { c.enable_mod("zz", true, true); }, 0},
        {"unknown mod moved", [](ModContext& c) { c.set_mod_index("", "zz", 0); }, 0},
        {"mod moved to its own place", [](ModContext& c) { c.set_mod_index("", "a", 0); }, 1},
    };
    for (const Row& row : rows) {
        // A fresh registry per row keeps the counters at zero. The 300 ms quiet period lets the
        // action and the option change share one batch.
        Fixture fixture{300ms, {"a", "b", "old"}};
        ModContext& context = *fixture.context;
        context.register_deprecated_mod("old", DeprecationStatus::ModHasIssues, {});
        // "a" is enabled here without a save, so "enable again" changes no state but still asks
        // for a save.
        context.enable_mod("a", true, false);
        row.action(context);
        // An option change closes the same batch: the list file is written
        // only when the action itself asked for it.
        context.set_mod_config_value("a", "level", ConfigValue{2.0});
        ASSERT_TRUE(context.wait_for_config_batches(1, generous)) << row.what;
        EXPECT_EQ(context.get_config_save_progress().mods_config_writes, row.list_writes) << row.what;
    }
}

// save_mod_config_storage is called directly, without a context, to check the option-file form it
// writes.
TEST(ModConfigThread, SaveModConfigStorageWritesTheModOptionFileForm) {
    mod_fixtures::TempDir dir;
    recomp::register_config_path(dir.path());
    std::filesystem::create_directories(dir.path() / "mod_config");
    recomp::config::Config config;
    config.set_id("m");
    // The suffix is appended directly after the numbers, so {2, 1, 0, "-b"} is written as
    // "2.1.0-b".
    EXPECT_TRUE(save_mod_config_storage("m", {2, 1, 0, "-b"}, &config, nlohmann::json{{"level", 3}}));
    const std::string text = read_text(dir.path() / "mod_config" / "m.json");
    EXPECT_NE(text.find("\"mod_id\": \"m\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"mod_version\": \"2.1.0-b\""), std::string::npos) << text;
    // The Config has only its id set, and the written recomp_version is "-1.-1.-1".
    EXPECT_NE(text.find("\"recomp_version\": \"-1.-1.-1\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"level\": 3"), std::string::npos) << text;
    recomp::register_config_path("");
}
