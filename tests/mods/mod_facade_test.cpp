// The locked entry points and the registry under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "D64Ovodir/context.hpp"
#include "mod_fixtures.hpp"
#include "recomp/game.hpp"
#include "recomp/guest_memory.hpp"
#include "recomp/mods.hpp"

namespace recomp::internal {
void set_project_version(const recomp::Version& version);
}

using namespace recomp::mods;
using namespace std::chrono_literals;
using mod_fixtures::manifest_json;
using mod_fixtures::write_bytes;
using recomp::config::ConfigValue;

namespace {

const std::string option_extra =
    "\"config_schema\": {\"options\": [{\"id\": \"level\", \"name\": \"Level\", \"type\": \"Number\"}]}";

void write_mod(const std::filesystem::path& mods, const std::string& id, const std::string& extra = option_extra,
               const std::string& game = "krvl") {
    write_bytes(mods / id / "mod.json", manifest_json(id, game, extra));
}

// The process-wide registry knows the game "krvl" for every test here.
void register_game_once() {
    static const bool registered = [] {
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::get_mod_context().register_game("krvl");
        recomp::get_mod_context().register_game("other");
        return true;
    }();
    (void)registered;
}

} // namespace

TEST(ModFacade, QueriesAndNeutralAnswers) {
    register_game_once();
    mod_fixtures::TempDir dir;
    write_mod(dir.path(), "alpha", option_extra + ", \"custom_gamemode\": true");
    write_mod(dir.path(), "beta", "\"custom_gamemode\": true, \"enabled_by_default\": false");
    write_mod(dir.path(), "gamma", "\"custom_gamemode\": true", "other");
    ASSERT_TRUE(scan_mod_folder(dir.path()).empty());

    EXPECT_EQ(get_mod_filename("unknown"), std::filesystem::path{});
    EXPECT_EQ(get_mod_order_index("unknown"), ~uint64_t{0});
    EXPECT_TRUE(get_mod_config_schema("unknown").options.empty());
    EXPECT_EQ(get_mod_config("unknown"), nullptr);
    EXPECT_TRUE(get_mod_thumbnail("unknown").empty());
    EXPECT_FALSE(get_details_for_mod("unknown").has_value());
    EXPECT_EQ(get_mod_config_value(uint64_t{3}, "level"), ConfigValue{}); // index == count
    EXPECT_EQ(get_mod_config_value("alpha", "level"), ConfigValue{0.0});
    EXPECT_EQ(get_mod_config_schema("alpha").options.size(), 1u);
    ASSERT_NE(get_mod_config("alpha"), nullptr);

    // Enable the mods enabled by default (no list file here).
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::get_mod_context().load_mods_config();
    }
    // Mod order: set it, then the details follow it.
    set_mod_index("", "gamma", 0);
    set_mod_index("", "beta", 1);
    std::vector<std::string> ids;
    for (const ModDetails& details : get_all_mod_details("")) ids.push_back(details.mod_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"gamma", "beta", "alpha"}));
    ids.clear();
    for (const ModDetails& details : get_all_mod_details("krvl")) ids.push_back(details.mod_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_TRUE(get_all_mod_details("unregistered").empty());

    // Game modes: alpha and gamma are enabled by default, beta is not.
    EXPECT_EQ(game_mode_count("krvl", false), 1u);
    EXPECT_EQ(game_mode_count("krvl", true), 2u);
    EXPECT_EQ(game_mode_count("", true), 3u);
    EXPECT_EQ(game_mode_count("unregistered", true), 0u);

    const uint64_t alpha = get_mod_order_index("alpha");
    EXPECT_EQ(alpha, 2u);
    std::string alpha_filename = get_mod_filename("alpha").filename().string();
    EXPECT_EQ(alpha_filename, "alpha");
    EXPECT_EQ(get_mod_id_from_filename("alpha"), "alpha");

    // Import info comes from the mod's code model.
    uint64_t beta_index = 0;
    for (uint64_t i = 0; i < 3; i++) {
        if (get_mod_id(i) == "beta") beta_index = i;
    }
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        D64Ovodir::Context& code = *recomp::get_mod_context().get_opened_mod(beta_index).recompiler_context;
        code.dependencies = {"d0", "d1"};
        code.import_symbols.push_back({{"f", 0, 0, true}, 1});
    }
    EXPECT_EQ(get_mod_import_info(beta_index, 0), (std::pair<std::string, std::string>{"d1", "f"}));
    EXPECT_EQ(get_mod_display_name(beta_index), "beta mod");
    EXPECT_EQ(get_mod_version(beta_index), (recomp::Version{1, 0, 0, ""}));

    // The message table needs no lock: callable while the lock is held.
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        EXPECT_EQ(deprecation_status_to_message(DeprecationStatus::IntegratedIntoGame),
                  "This mod has already been integrated into the game");
    }
    close_mods();
    EXPECT_TRUE(get_all_mod_details("").empty());
}

TEST(ModFacade, ConcurrentCallers) {
    register_game_once();
    mod_fixtures::TempDir dir;
    for (int i = 0; i < 6; i++) {
        write_mod(dir.path(), "m" + std::to_string(i), option_extra + ", \"dependencies\": [\"m" +
                                                           std::to_string((i + 1) % 6) + "\"]");
    }
    recomp::register_config_path(dir.path());
    ASSERT_TRUE(scan_mod_folder(dir.path()).empty());
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &failed] {
            for (int i = 0; i < 200; i++) {
                const std::string id = "m" + std::to_string((t + i) % 6);
                switch ((t + i) % 5) {
                    case 0: enable_mod(id, i % 2 == 0); break;
                    case 1: set_mod_config_value(id, "level", ConfigValue{double(i)}); break;
                    case 2: set_mod_index("krvl", id, uint64_t(i % 7)); break;
                    case 3:
                        if (get_all_mod_details("krvl").size() != 6) failed = true;
                        break;
                    case 4:
                        if (!std::holds_alternative<double>(get_mod_config_value(id, "level"))) failed = true;
                        is_mod_auto_enabled(id);
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed);
    std::vector<std::string> ids;
    for (const ModDetails& details : get_all_mod_details("")) ids.push_back(details.mod_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
    for (uint64_t i = 0; i < 6; i++) {
        EXPECT_LT(get_mod_order_index(i), 6u);
    }
    close_mods();
    recomp::register_config_path("");
}

TEST(ModFacade, RescansWhileTheSavingThreadWrites) {
    // Option saves are queued and then the mods are closed and reopened while
    // the saving thread collects and writes: it must never touch a freed set.
    mod_fixtures::TempDir dir;
    write_mod(dir.path() / "mods", "a");
    std::filesystem::create_directories(dir.path() / "mod_config");
    recomp::register_config_path(dir.path());
    {
        ModContext context{0ms}; // every message is its own batch: writes never pause
        context.register_game("krvl");
        context.set_mods_config_path(dir.path() / "mods.json");
        std::mutex caller_lock; // stands for mod_context_mutex
        std::atomic<bool> stop{false};
        std::thread rescanning([&] {
            while (!stop) {
                std::lock_guard lock{caller_lock};
                context.scan_mod_folder(dir.path() / "mods");
                context.load_mods_config();
            }
        });
        for (int i = 0; i < 300; i++) {
            std::lock_guard lock{caller_lock};
            context.set_mod_config_value("a", "level", ConfigValue{double(i)});
            context.enable_mod("a", i % 2 == 0, true);
        }
        stop = true;
        rescanning.join();
        std::lock_guard lock{caller_lock};
        if (context.num_opened_mods() == 0) {
            context.scan_mod_folder(dir.path() / "mods");
        }
        context.set_mod_config_value("a", "level", ConfigValue{1234.0});
    }
    // The last change was written when the registry went away.
    EXPECT_NE(mod_fixtures::read_text(dir.path() / "mod_config" / "a.json").find("1234"), std::string::npos);
    recomp::register_config_path("");
}

namespace {

// What mods.json decides, as the facade reports it.
struct ModsState {
    std::vector<std::string> order, enabled;
    std::string game_mode;
    bool operator==(const ModsState&) const = default;
};

void PrintTo(const ModsState& state, std::ostream* out) {
    *out << "order " << testing::PrintToString(state.order) << ", enabled " << testing::PrintToString(state.enabled)
         << ", game mode " << state.game_mode;
}

ModsState mods_state() {
    ModsState now;
    for (const ModDetails& details : get_all_mod_details("")) {
        now.order.push_back(details.mod_id);
        if (is_mod_enabled(details.mod_id)) now.enabled.push_back(details.mod_id);
    }
    now.game_mode = get_latest_game_mode_id();
    return now;
}

} // namespace

// While mods are loaded into the running game, a scan is refused, and so is
// the reading of mods.json that follows it: the enabled mods, their order and
// the latest game mode stay as they were, whatever the file says by then.
TEST(ModFacade, AScanWhileModsAreLoadedLeavesTheListFileUnread) {
    register_game_once();
    mod_fixtures::TempDir dir;
    const std::filesystem::path mods = dir.path() / "mods";
    for (const char* id : {"a", "b", "c"}) {
        write_mod(mods, id, option_extra + ", \"enabled_by_default\": false");
    }
    recomp::register_config_path(dir.path());
    std::filesystem::create_directories(dir.path() / "mod_config");
    ASSERT_TRUE(scan_mod_folder(mods).empty());
    // Earlier tests may have left the saving thread a batch that writes the
    // list file once it closes. An option change closes such a batch or opens
    // one that writes no list file: once it is written, nothing writes the
    // file this test names next.
    const uint64_t batches = recomp::get_mod_context().get_config_save_progress().batches;
    set_mod_config_value("a", "level", ConfigValue{1.0});
    ASSERT_TRUE(recomp::get_mod_context().wait_for_config_batches(batches + 1, 20s));
    const std::filesystem::path list_file = dir.path() / "mods.json";
    write_bytes(list_file, R"({"enabled_mods":["a","c"],"mod_order":["c","b","a"],"latest_game_mode":"first"})");
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::get_mod_context().set_mods_config_path(list_file);
    }
    ASSERT_TRUE(scan_mod_folder(mods).empty());

    const ModsState from_file{{"c", "b", "a"}, {"c", "a"}, "first"};
    ASSERT_EQ(mods_state(), from_file);

    // Load the enabled mods (manifests only: nothing to place in game memory).
    const recomp::Version previous_version = recomp::get_project_version();
    recomp::internal::set_project_version(recomp::Version{1, 0, 0, ""});
    uint8_t* rdram = recomp::reserve_guest_memory();
    recomp::GameEntry game;
    game.mod_game_id = "krvl";
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        uint32_t ram_used = 0;
        testing::internal::CaptureStdout();
        const auto errors = recomp::get_mod_context().load_mods(game, "", rdram, 0x81000000, ram_used);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(recomp::get_mod_context().mods_loaded());
    }

    write_bytes(list_file, R"({"enabled_mods":["b"],"mod_order":["a","b","c"],"latest_game_mode":"second"})");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(scan_mod_folder(mods).empty());
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("mods are loaded"), std::string::npos) << message;
    EXPECT_EQ(mods_state(), from_file);

    {
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::get_mod_context().unload_mods();
        recomp::get_mod_context().set_mods_config_path("");
    }
    close_mods();
    recomp::release_guest_memory(rdram);
    recomp::internal::set_project_version(previous_version);
    recomp::register_config_path("");
}
