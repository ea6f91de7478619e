// Game registry, save types, versions and the mod context's first duties.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "recomp/game.hpp"
#include "recomp/mods.hpp"
#include "temp_folder.hpp"

using ::testing::ExitedWithCode;

// Only three dot-separated decimal fields are accepted, each at most 65535, and leading zeros are
// fine. A suffix starting with '-' or '+' is kept verbatim. Every rejected text makes from_string
// return false.
TEST(Version, Parse) {
    struct Case {
        const char* text;
        bool ok;
        int32_t major, minor, patch;
        const char* suffix;
    };
    const Case cases[] = {
        {"1.2.3", true, 1, 2, 3, ""},
        {"1.2.3-rc1", true, 1, 2, 3, "-rc1"},
        {"0.10.65535+x", true, 0, 10, 65535, "+x"},
        {"007.0.01", true, 7, 0, 1, ""},
        {"1.2", false, 0, 0, 0, ""},
        {"1.2.3.4", false, 0, 0, 0, ""},
        {"1.2.3 ", false, 0, 0, 0, ""},
        {"1..3", false, 0, 0, 0, ""},
        {".1.2", false, 0, 0, 0, ""},
        {"1.2.", false, 0, 0, 0, ""},
        {"1.2.65536", false, 0, 0, 0, ""},
        {"65536.0.0", false, 0, 0, 0, ""},
        {"+1.2.3", false, 0, 0, 0, ""},
        {"1.-2.3", false, 0, 0, 0, ""},
        {"1.2.x", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to sentinel values so the failing cases can show that v is left unchanged.
        recomp::Version v{9, 9, 9, "keep"};
        ASSERT_EQ(recomp::Version::from_string(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, (recomp::Version{c.major, c.minor, c.patch, c.suffix}));
        } else {
            EXPECT_EQ(v, (recomp::Version{9, 9, 9, "keep"}));
        }
    }
}

TEST(Version, ToString) {
    EXPECT_EQ((recomp::Version{1, 2, 3, "-beta"}).to_string(), "1.2.3-beta");
    // With no version registered, each field reads as -1, and to_string prints the fields as
    // signed numbers.
    EXPECT_EQ(recomp::get_project_version().to_string(), "-1.-1.-1");
}

TEST(SaveTypes, AllowedMedia) {
    struct Case {
        recomp::SaveType type;
        bool eeprom, sram, flash;
    };
    using S = recomp::SaveType;
    const Case cases[] = {
        {S::None, false, false, false},    {S::Eeprom4k, true, false, false}, {S::Eeprom16k, true, false, false},
        {S::Sram, false, true, false},     {S::FlashRam, false, false, true}, {S::AnyMedium, true, true, true},
    };
    for (const Case& c : cases) {
        // The save type is process-wide state, so the test resets it to None at the end for later
        // tests.
        recomp::set_save_type(c.type);
        EXPECT_EQ(recomp::get_save_type(), c.type);
        EXPECT_EQ(recomp::eeprom_allowed(), c.eeprom);
        EXPECT_EQ(recomp::sram_allowed(), c.sram);
        EXPECT_EQ(recomp::flashram_allowed(), c.flash);
    }
    recomp::set_save_type(S::None);
}

TEST(Registry, FirstRegistrationOfAnIdWins) {
    recomp::GameEntry first{};
    first.display_name = "First";
    first.game_id = u8"dup_game";
    first.mod_game_id = "dup_mod_a";
    recomp::GameEntry second = first;
    second.display_name = "Second";
    second.mod_game_id = "dup_mod_b";
    // Registering a duplicate game_id still returns true, but start_game then selects the first
    // record.
    EXPECT_TRUE(recomp::register_game(first));
    EXPECT_TRUE(recomp::register_game(second));
    recomp::start_game(u8"dup_game", "");
    ASSERT_NE(recomp::current_game_entry(), nullptr);
    EXPECT_EQ(recomp::current_game_entry()->display_name, "First");
    EXPECT_EQ(recomp::current_game_id(), "dup_game");
    // The dropped record's mod game id is still registered.
    std::lock_guard lock{recomp::mod_context_mutex};
    uint64_t a = 0, b = 0;
    EXPECT_TRUE(recomp::get_mod_context().get_game_index("dup_mod_a", a));
    EXPECT_TRUE(recomp::get_mod_context().get_game_index("dup_mod_b", b));
    // The second record's mod game id got the next index, right after the first.
    EXPECT_EQ(b, a + 1);
}

TEST(Registry, ConfigPath) {
    recomp::register_config_path("some/where");
    EXPECT_EQ(recomp::get_config_path(), std::filesystem::path("some/where"));
    // Resets the process-wide path so later tests do not see this one.
    recomp::register_config_path("");
}

TEST(RegistryDeathTest, EmptyDisplayNameEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    recomp::GameEntry entry{};
    entry.game_id = u8"nameless";
    entry.mod_game_id = "nameless";
    // The match covers the whole message, including the exit-status line and the file and line it
    // names.
    EXPECT_EXIT(recomp::register_game(entry), ExitedWithCode(1),
                "Game display name was not set.\n"
                "Exiting with exit status '1'. Function register_game, at file "
                "tools/D64AdodevUduvade/duridorid/src/recomp:78\n");
}

// --- lifecycle: game status, quit -----------------------------------------------
// quit() is one-way for the whole process, so the sequence runs in a child.

TEST(LifecycleDeathTest, StatusMovesForwardAndQuitClearsTheGame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The checks run in a child and fold into ok. The verdict comes back through the exit code (2
    // on a mismatch) and a line on stderr.
    auto sequence = [] {
        recomp::GameEntry entry{};
        entry.display_name = "Karvelo";
        entry.game_id = u8"krvl_usa";
        recomp::register_game(entry);
        // Before start_game, the game is not started and the status is Waiting.
        bool ok = !zaziridured::is_game_started() && recomp::get_game_status() == recomp::GameStatus::Waiting;
        // The waiter blocks until the status leaves Waiting. The join after start_game shows that
        // start_game changes the status and wakes waiters.
        std::thread waiter([] { recomp::wait_game_status_change(recomp::GameStatus::Waiting); });
        recomp::start_game(u8"krvl_usa", "");
        waiter.join();
        ok = ok && zaziridured::is_game_started() && recomp::current_game_id() == "krvl_usa";
        zaziridured::quit();
        // After a game has started, quit marks the process exited and clears the current entry,
        // but the status stays Running and is_game_started stays true.
        ok = ok && zaziridured::is_exited() && zaziridured::is_game_started() &&
             recomp::get_game_status() == recomp::GameStatus::Running && recomp::current_game_entry() == nullptr;
        // current_game_id throws bad_optional_access once no game is current.
        try {
            recomp::current_game_id();
            ok = false;
        } catch (const std::bad_optional_access&) {
        }
        std::fprintf(stderr, ok ? "sequence ok\n" : "sequence wrong\n");
        std::exit(ok ? 0 : 2);
    };
    EXPECT_EXIT(sequence(), ExitedWithCode(0), "sequence ok");

    auto quit_first = [] {
        zaziridured::quit();
        // A quit before any start sets the status to Quit, and is_game_started also reports true
        // afterwards.
        bool ok = recomp::get_game_status() == recomp::GameStatus::Quit && zaziridured::is_game_started();
        std::exit(ok ? 0 : 2);
    };
    // An empty pattern leaves stderr unchecked, so only the exit code matters.
    EXPECT_EXIT(quit_first(), ExitedWithCode(0), "");
}

// --- mod context ----------------------------------------------------------------

TEST(ModContext, RegistersContentAndContainerTypes) {
    recomp::mods::ModContext context;
    // A new context already holds two content types, code at index 0 and ROM patch at index 1,
    // plus the ".nrm" container.
    ASSERT_EQ(context.get_content_types().size(), 2u);
    EXPECT_EQ(context.get_content_types()[0].content_filename, "mod_syms.bin");
    EXPECT_EQ(context.get_content_types()[1].content_filename, "patch.bps");
    EXPECT_EQ(context.get_code_content_type().value, 0u);
    EXPECT_EQ(context.get_rom_patch_content_type().value, 1u);
    EXPECT_TRUE(context.get_container_types().contains(".nrm"));

    // Extensions are given without the dot and stored with it. A dotted name, an already-known
    // extension or a content type id beyond 0 and 1 is rejected.
    EXPECT_FALSE(context.register_container_type("nrm", {}, true));      // already known
    EXPECT_FALSE(context.register_container_type("a.b", {}, true));      // dotted
    EXPECT_FALSE(context.register_container_type("zip", {{2}}, false)); // unknown content type
    EXPECT_TRUE(context.register_container_type("zip", {{1}}, false));

    // Registering a game again keeps its first index. Indices follow the order of first
    // registration.
    context.register_game("krvl");
    context.register_game("other");
    context.register_game("krvl");
    uint64_t index = 99;
    EXPECT_TRUE(context.get_game_index("krvl", index));
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(context.get_game_index("other", index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(context.get_game_index("none", index));
}

TEST(ModContext, GameModeChangesAreBatchedAfterAQuietSecond) {
    using namespace std::chrono_literals;
    const krvl_test::TempFolder folder("krvl_mods_batch");
    const std::filesystem::path& dir = folder.path();
    recomp::mods::ModContext context;
    // The config path is set before the changes so the batch has a file to write.
    context.set_mods_config_path(dir / "mods.json");
    context.set_latest_game_mode_id("");
    // 500 ms is less than the quiet second, so the second change joins the same batch.
    std::this_thread::sleep_for(500ms);
    context.set_latest_game_mode_id("mode_b");
    EXPECT_EQ(context.get_latest_game_mode_id(), "mode_b");
    // Wait for the batch to close: one write for the two changes.
    ASSERT_TRUE(context.wait_for_config_batches(1, 20s));
    EXPECT_EQ(context.get_config_save_progress().batches, 1u);
    EXPECT_EQ(context.get_mods_config_write_count(), 1u);
    // Keys come out sorted, with four-space indentation and empty lists as [].
    EXPECT_EQ(krvl_test::read_text(dir / "mods.json"),
              "{\n    \"enabled_mods\": [],\n    \"latest_game_mode\": \"mode_b\",\n    \"mod_order\": []\n}");
    // The temporary file used during the write is gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir / "mods.json.temp"));
}

TEST(ModContext, NoListFileWithoutAPath) {
    using namespace std::chrono_literals;
    const krvl_test::TempFolder folder("krvl_mods_nopath");
    const std::filesystem::path& dir = folder.path();
    std::filesystem::path cwd = std::filesystem::current_path();
    // Running in the temp folder makes any file written to a relative default path show up there.
    std::filesystem::current_path(dir);
    {
        recomp::mods::ModContext context;
        context.set_latest_game_mode_id("");
        EXPECT_TRUE(context.wait_for_config_batches(1, 20s));
        EXPECT_EQ(context.get_mods_config_write_count(), 0u);
    }
    // The working directory is restored before checking that the folder stayed empty.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(ModContext, DestructionSavesAPendingBatch) {
    // A change made just before the registry goes (the end of the process) is
    // written at once instead of being lost with the quiet period.
    const krvl_test::TempFolder folder("krvl_mods_drop");
    const std::filesystem::path& dir = folder.path();
    {
        recomp::mods::ModContext context;
        context.set_mods_config_path(dir / "mods.json");
        // The context is destroyed within the quiet period, and the pending change is still
        // written.
        context.set_latest_game_mode_id("x");
    }
    EXPECT_NE(krvl_test::read_text(dir / "mods.json").find("\"latest_game_mode\": \"x\""), std::string::npos);
}

TEST(ModContext, ListFileKeepsNonAsciiAndSortsKeys) {
    const krvl_test::TempFolder folder("krvl_mods_save");
    const std::filesystem::path& dir = folder.path();
    std::filesystem::path path = dir / "mods.json";
    // The arguments are the game mode, the enabled list and the order list. The order list keeps
    // its given order ("b" before "a"), and UTF-8 bytes are written as they are, not escaped.
    ASSERT_TRUE(recomp::mods::save_mods_config(path, "modo_\xC3\xB1", {"a"}, {"b", "a"}));
    EXPECT_EQ(krvl_test::read_text(path), "{\n    \"enabled_mods\": [\n        \"a\"\n    ],\n    \"latest_game_mode\": "
                               "\"modo_\xC3\xB1\",\n    \"mod_order\": [\n        \"b\",\n        \"a\"\n    ]\n}");
    // The next write keeps the previous file as its backup.
    ASSERT_TRUE(recomp::mods::save_mods_config(path, "", {}, {}));
    // The .bak file holds the previous content, so it still contains the old game mode.
    EXPECT_NE(krvl_test::read_text(dir / "mods.json.bak").find("modo_"), std::string::npos);
    // A broken text does not make the write throw.
    EXPECT_TRUE(recomp::mods::save_mods_config(path, "bad\xFF", {}, {}));
}
