// Result codes and their texts, registration, opened-mod records.
#include <gtest/gtest.h>

#include "mod_fixtures.hpp"
#include "recomp/mods.hpp"

using namespace recomp::mods;

// Each text sits at the index equal to its ModOpenError value, so the array order must follow the
// enum order; a new error needs its text added here and the loop bound raised to match.
TEST(ModErrorTexts, EveryOpenErrorHasItsText) {
    const char* texts[] = {
        "Good",
        "Mod does not exist",
        "Mod is not a file or folder",
        "Error reading mod file(s)",
        "Mod is an invalid zip file",
        "Mod is missing a mod.json",
        "Failed to parse mod's mod.json",
        "Mod's mod.json has an invalid schema",
        "Incorrect type for field in mod.json",
        "Missing required field in config schema in mod.json",
        "Incorrect type for field in config schema in mod.json",
        "Invalid default for option in config schema in mod.json",
        "Invalid version string in mod.json",
        "Invalid minimum recomp version string in mod.json",
        "Invalid dependency string in mod.json",
        "Missing required field in mod.json",
        "Duplicate mod found",
        "Mod is for a different game",
        "Invalid disable option dependency in mod.json",
        "Invalid hidden option dependency in mod.json",
        "Duplicate enum strings found in mod.json (enum strings are case insensitive)",
    };
    // The bound 21 is the array's length, so the cast covers values 0 through 20 and no more.
    for (int32_t i = 0; i < 21; i++) {
        EXPECT_EQ(error_to_string(static_cast<ModOpenError>(i)), texts[i]) << i;
    }
    // Pins the named last value to index 20, so a reordered or inserted enum value breaks this
    // line as well as the loop.
    EXPECT_EQ(error_to_string(ModOpenError::DuplicateEnumStrings), texts[20]);
    // Values outside the table fall back to a text that ends in the signed number; -1 gives "-1".
    // The open-error fallback puts a colon before the number.
    EXPECT_EQ(error_to_string(static_cast<ModOpenError>(21)), "Unknown mod opening error: 21");
    EXPECT_EQ(error_to_string(static_cast<ModOpenError>(-1)), "Unknown mod opening error: -1");
}

TEST(ModErrorTexts, EveryLoadErrorHasItsText) {
    const char* texts[] = {
        "Good",          "Invalid game",           "Mod requires a newer version of this project",
        "Missing dependency", "Wrong dependency version", "Failed to load mod code",
        "ROM patch mod conflict", "Invalid ROM patch",
    };
    for (int32_t i = 0; i < 8; i++) {
        EXPECT_EQ(error_to_string(static_cast<ModLoadError>(i)), texts[i]) << i;
    }
    // The load-error fallback has no colon before the number, unlike the open-error one, so these
    // two formats can't share one helper unchanged.
    EXPECT_EQ(error_to_string(static_cast<ModLoadError>(8)), "Unknown mod loading error 8");
    EXPECT_EQ(error_to_string(static_cast<ModLoadError>(-3)), "Unknown mod loading error -3");
}

TEST(ModErrorTexts, EveryCodeLoadErrorHasItsText) {
    const char* texts[] = {
        "Good",
        "Code mod loading internal error",
        "Mod has a symbol file but no binary file",
        "Mod has a binary file but no symbol file",
        "Failed to parse mod symbol file",
        "Dependency is present in mod symbols but not in the manifest",
        "Failed to load offline mod library",
        "Failed to load mod library",
        "Failed to find native export",
        "Failed to recompile mod",
        "Reference symbol does not exist",
        "Imported function not found",
        "Event for callback not found",
        "Function to be replaced does not exist",
        "Function hooks are currently unavailable in this project",
        "Function to be hooked does not exist",
        "Function is not hookable",
        "Failed to find replacement function",
        "Attempted to replace a function that's been patched by the base recomp",
        "Conflicts with other mod",
        "Duplicate exports in mod",
        "Offline recompiled mod has a function hooked by another mod",
        "Mod DLL does not specify an API version",
        "Mod DLL has an unsupported API version",
    };
    // The code-load texts run from 0 to 23 in enum order, 24 entries in all.
    for (int32_t i = 0; i < 24; i++) {
        EXPECT_EQ(error_to_string(static_cast<CodeModLoadError>(i)), texts[i]) << i;
    }
    // Past the table only a non-empty text is required; its wording is left open.
    EXPECT_FALSE(error_to_string(static_cast<CodeModLoadError>(24)).empty());
}

// Only 1, 2 and 3 have their own messages; 0, the values just above 3 and negatives all give the
// unknown-reason text.
TEST(ModErrorTexts, DeprecationMessages) {
    const std::pair<int32_t, const char*> rows[] = {
        {0, "Reason is unknown"},
        {1, "This mod has already been integrated into the game"},
        {2, "This version of the mod is known to cause issues. Please update it"},
        {3, "This mod is known to cause issues. Please uninstall it"},
        {4, "Reason is unknown"},
        {7, "Reason is unknown"},
        {-1, "Reason is unknown"},
    };
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(deprecation_status_to_message(static_cast<DeprecationStatus>(value)), text) << value;
    }
}

// A new context starts with two content types in fixed slots, id 0 for symbols and id 1 for the
// ROM patch, and one container type. No game is active, and it holds no mods.
TEST(ModRegistration, ConstructionRegistersTheBuiltInTypes) {
    ModContext context;
    const auto& types = context.get_content_types();
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0].content_filename, "mod_syms.bin");
    EXPECT_EQ(types[1].content_filename, "patch.bps");
    EXPECT_FALSE(types[0].allow_runtime_toggle);
    EXPECT_FALSE(types[1].allow_runtime_toggle);
    EXPECT_EQ(types[1].on_enabled, nullptr);
    EXPECT_EQ(context.get_container_types().size(), 1u);
    // Container types are stored under the extension with a leading dot, even though registration
    // takes it without one.
    ASSERT_TRUE(context.get_container_types().contains(".nrm"));
    EXPECT_TRUE(context.get_container_types().at(".nrm").supported_content_types.empty());
    EXPECT_TRUE(context.get_container_types().at(".nrm").requires_manifest);
    EXPECT_EQ(context.get_active_game(), ModContext::no_game);
    EXPECT_EQ(context.get_latest_game_mode_id(), "");
    EXPECT_EQ(context.num_opened_mods(), 0u);
}

TEST(ModRegistration, ContainerTypeRules) {
    ModContext context;
    struct Row {
        const char* extension;
        std::vector<ModContentTypeId> types;
        bool accepted;
    };
    // The rows run in order against one context, so each later row sees what the earlier ones
    // registered. The second "zip" row only passes because the first one failed, and the third
    // fails because the second succeeded.
    const Row rows[] = {
        {"nrm", {}, false},           // already registered
        {"a.b", {}, false},           // holds a dot
        {".zip", {}, false},          // dot in front
        {"zip", {{2}}, false},        // only ids 0 and 1 exist
        {"zip", {{0}, {1}}, true},    // the last valid id
        {"zip", {}, false},           // now taken
        {"ZIP", {}, true},            // extensions are case-sensitive
    };
    for (const Row& row : rows) {
        EXPECT_EQ(context.register_container_type(row.extension, row.types, false), row.accepted) << row.extension;
    }
    ASSERT_TRUE(context.get_container_types().contains(".zip"));
    EXPECT_EQ(context.get_container_types().at(".zip").supported_content_types.size(), 2u);
    // The last argument of register_container_type becomes requires_manifest; the rows passed
    // false.
    EXPECT_FALSE(context.get_container_types().at(".zip").requires_manifest);

    // A content type registered later makes its id valid.
    ModContentTypeId id = context.register_content_type({.content_filename = "extra.bin", .allow_runtime_toggle = true});
    // Ids are handed out in order after the two built-in types, so the first added type gets 2.
    // That makes {2} acceptable for "pak", although the same id was refused in the rows above.
    EXPECT_EQ(id.value, 2u);
    EXPECT_TRUE(context.is_content_runtime_toggleable(id));
    EXPECT_TRUE(context.register_container_type("pak", {id}, true));
}

TEST(ModRegistration, GamesEmbeddedModsAndDeprecation) {
    ModContext context;
    context.register_game("krvl");
    // Registering the same name twice adds no second index: "other" gets 1, not 2.
    context.register_game("krvl");
    context.register_game("other");
    // 99 is a value no lookup returns, so a call that left index unwritten would show.
    uint64_t index = 99;
    ASSERT_TRUE(context.get_game_index("krvl", index));
    EXPECT_EQ(index, 0u);
    ASSERT_TRUE(context.get_game_index("other", index));
    EXPECT_EQ(index, 1u);
    // Game names are matched case-sensitively.
    EXPECT_FALSE(context.get_game_index("KRVL", index));

    context.register_deprecated_mod("m", DeprecationStatus::ModHasIssues, {1, 0, 0, ""});
    // A second registration for the same mod replaces both the status and the version of the
    // first.
    context.register_deprecated_mod("m", DeprecationStatus::VersionHasIssues, {2, 0, 0, "-x"});
    EXPECT_EQ(context.get_mod_deprecation_status("m"), DeprecationStatus::VersionHasIssues);
    EXPECT_EQ(context.get_mod_deprecation_version("m"), (recomp::Version{2, 0, 0, "-x"}));
    // A mod never registered reads as not deprecated, with a default-built Version.
    EXPECT_EQ(context.get_mod_deprecation_status("none"), DeprecationStatus::NotDeprecated);
    EXPECT_EQ(context.get_mod_deprecation_version("none"), recomp::Version{});
}

TEST(ModHandleRecord, ToggleabilityDetailsAndMoves) {
    mod_fixtures::TempDir dir;
    ModContext context;
    context.register_game("krvl");
    const ModContentTypeId toggleable = context.register_content_type({.content_filename = "live.txt",
                                                                        .allow_runtime_toggle = true});
    // extra is taken by value, so adding mod.json changes only this copy. Each archive is named
    // after its id with the .nrm extension.
    auto make = [&](const std::string& id, std::vector<mod_fixtures::ZipEntry> extra) {
        extra.push_back({"mod.json", mod_fixtures::manifest_json(id)});
        mod_fixtures::write_zip(dir.path() / (id + ".nrm"), extra);
    };
    make("plain", {});
    make("patched", {{"patch.bps", "BPS1"}});
    make("live", {{"live.txt", "x"}});
    for (const char* id : {"plain", "patched", "live"}) {
        std::string param;
        ASSERT_EQ(context.open_mod_from_path(dir.path() / (std::string(id) + ".nrm"), param, {}, true),
                  ModOpenError::Good);
    }
    // Opened mods are indexed in the order they were opened: plain, then patched, then live. A mod
    // with no content files counts as toggleable, and a single non-toggleable content type such as
    // patch.bps makes the whole mod non-toggleable.
    EXPECT_TRUE(context.get_opened_mod(0).runtime_toggleable);  // no content at all
    EXPECT_FALSE(context.get_opened_mod(1).runtime_toggleable); // a ROM patch
    EXPECT_TRUE(context.get_opened_mod(2).runtime_toggleable);  // only toggleable content
    ASSERT_EQ(context.get_opened_mod(2).content_types.size(), 1u);
    // content_types records the id that the content type's registration returned.
    EXPECT_EQ(context.get_opened_mod(2).content_types[0], toggleable);

    // The details are copied out before close_mods, so they stay readable after the opened mods
    // are gone.
    ModDetails details = *context.get_details_for_mod("patched");
    context.close_mods();
    EXPECT_EQ(details.mod_id, "patched");
    EXPECT_EQ(details.display_name, "patched mod");
    EXPECT_EQ(details.authors, std::vector<std::string>{"a"});
    EXPECT_FALSE(details.runtime_toggleable);
    EXPECT_TRUE(details.enabled_by_default);
}

TEST(ModHandleRecord, MoveLeavesAnEmptySource) {
    ModContext context;
    ModManifest manifest;
    manifest.mod_id = "m";
    // Building a handle directly creates its recompiler_context.
    ModHandle source{context, std::move(manifest), recomp::config::Config{}, {0}, {{1}}, {'t'}};
    ASSERT_NE(source.recompiler_context, nullptr);
    EXPECT_FALSE(source.runtime_toggleable);
    ModHandle target{std::move(source)};
    // A move leaves the source's recompiler_context null, so only the target holds it. The
    // manifest and thumbnail carry over to the target.
    EXPECT_EQ(source.recompiler_context, nullptr);
    EXPECT_EQ(target.manifest.mod_id, "m");
    EXPECT_EQ(target.thumbnail, std::vector<char>{'t'});
}
