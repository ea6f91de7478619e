// Enabling, dependencies, deprecation and the mod order.
#include <gtest/gtest.h>

#include "mod_fixtures.hpp"
#include "recomp/mods.hpp"

using namespace recomp::mods;
using mod_fixtures::manifest_json;
using mod_fixtures::write_bytes;

namespace {

// Each spec is one mod to be packed into an archive. The extra text is spliced into the manifest,
// game defaults to krvl, and files are zip entries added besides mod.json.
struct ModSpec {
    std::string id;
    std::string extra;          // more manifest keys
    std::string game = "krvl";
    std::vector<mod_fixtures::ZipEntry> files = {}; // besides mod.json
};

// Opens the mods in the given order from archives in a temporary folder.
struct Registry {
    mod_fixtures::TempDir dir;
    ModContext context;
    // Games are registered first, in order, so game index 0 is the first listed.
    // set_active_game(0) below relies on this for krvl.
    explicit Registry(const std::vector<ModSpec>& mods, const std::vector<std::string>& games = {"krvl"}) {
        for (const std::string& game : games) {
            context.register_game(game);
        }
        for (const ModSpec& mod : mods) {
            std::vector<mod_fixtures::ZipEntry> files = mod.files;
            files.push_back({"mod.json", manifest_json(mod.id, mod.game, mod.extra)});
            const auto path = dir.path() / (mod.id + ".nrm");
            // Each mod becomes an .nrm zip archive. Opening in list order makes each mod's index
            // its position in the mods vector.
            mod_fixtures::write_zip(path, files);
            std::string param;
            EXPECT_EQ(context.open_mod_from_path(path, param, {}, true), ModOpenError::Good) << mod.id << param;
        }
        // The lookup is rebuilt once every mod is open, so get_mod_order_index answers for all of
        // them.
        context.rebuild_mod_order_lookup();
    }
    // Turns the current order of indices into ids, so expected orders can be written by name.
    std::vector<std::string> order() const {
        std::vector<std::string> ids;
        for (uint64_t index : context.get_mod_order()) {
            ids.push_back(context.get_mod_id(index));
        }
        return ids;
    }
    // Filters the given ids while keeping their order. When automatic is true, it checks
    // auto-enabled state instead of user-enabled state.
    std::vector<std::string> enabled(const std::vector<std::string>& ids, bool automatic = false) const {
        std::vector<std::string> result;
        for (const std::string& id : ids) {
            if (automatic ? context.is_mod_auto_enabled(id) : context.is_mod_enabled(id)) {
                result.push_back(id);
            }
        }
        return result;
    }
};

const std::vector<std::string> all_ids{"a", "b", "c", "d", "e"};

// a needs b and optionally d, b needs c at 1.0.0, and e needs b. c and d have no dependencies.
std::vector<ModSpec> dependency_chain() {
    return {
        {"a", R"("dependencies": ["b"], "optional_dependencies": ["d"])"},
        {"b", R"("dependencies": ["c:1.0.0"])"},
        {"c", ""},
        {"d", ""},
        {"e", R"("dependencies": ["b"])"},
    };
}

} // namespace

TEST(ModEnabling, RequiredDependenciesFollow) {
    Registry registry{dependency_chain()};
    ModContext& context = registry.context;
    // Enabling a marks only a as enabled. Its required chain b, then c, becomes auto-enabled,
    // while the optional d stays off.
    context.enable_mod("a", true, true);
    EXPECT_EQ(registry.enabled(all_ids), std::vector<std::string>{"a"});
    EXPECT_EQ(registry.enabled(all_ids, true), (std::vector<std::string>{"b", "c"}));

    context.enable_mod("e", true, false);
    // Disabling a leaves b and c auto-enabled, because the still-enabled e needs b, and through b,
    // c.
    context.enable_mod("a", false, true);
    EXPECT_EQ(registry.enabled(all_ids), std::vector<std::string>{"e"});
    EXPECT_EQ(registry.enabled(all_ids, true), (std::vector<std::string>{"b", "c"})); // e still needs them

    context.enable_mod("b", false, true); // only auto-enabled: nothing changes
    EXPECT_EQ(registry.enabled(all_ids, true), (std::vector<std::string>{"b", "c"}));

    // Disabling e, the last mod that needs them, clears b and c.
    context.enable_mod("e", false, true);
    EXPECT_TRUE(registry.enabled(all_ids).empty());
    EXPECT_TRUE(registry.enabled(all_ids, true).empty());

    context.enable_mod("unknown", true, true);
    EXPECT_FALSE(context.is_mod_enabled("unknown"));
}

TEST(ModEnabling, DependenciesOnMissingModsAreRecorded) {
    Registry registry{{{"a", R"("dependencies": ["ghost", "b"])"}, {"b", R"("dependencies": ["c"])"}}};
    // Dependencies are recorded by id even when no such mod is open, so "ghost" counts as
    // auto-enabled alongside b.
    registry.context.enable_mod("a", true, false);
    EXPECT_TRUE(registry.context.is_mod_auto_enabled("ghost"));
    EXPECT_TRUE(registry.context.is_mod_auto_enabled("b"));
    EXPECT_TRUE(registry.context.is_mod_auto_enabled("c")); // b is opened, so its dependencies are walked
}

// For VersionHasIssues, a version up to and including the listed one is deprecated, whatever its
// suffix. 1.2.3-beta and 1.1.9 count, but 1.2.4 does not.
TEST(ModEnabling, Deprecation) {
    struct Row {
        recomp::Version row_version;
        recomp::Version asked;
        bool deprecated;
    };
    const Row rows[] = {
        {{-1, -1, -1, ""}, {9, 9, 9, ""}, true},
        {{-1, -1, -1, "-x"}, {9, 9, 9, ""}, false}, // a suffix makes it an ordinary version
        {{1, 2, 3, ""}, {1, 2, 3, ""}, true},
        {{1, 2, 3, ""}, {1, 2, 3, "-beta"}, true},
        {{1, 2, 3, ""}, {0, 9, 0, ""}, true},
        {{1, 2, 3, ""}, {1, 1, 9, ""}, true},
        {{1, 2, 3, ""}, {1, 2, 4, ""}, false},
        {{1, 2, 3, ""}, {1, 3, 0, ""}, false},
        {{1, 2, 3, ""}, {2, 0, 0, ""}, false},
    };
    for (const Row& row : rows) {
        ModContext context;
        context.register_deprecated_mod("m", DeprecationStatus::VersionHasIssues, row.row_version);
        EXPECT_EQ(context.is_mod_deprecated("m", row.asked), row.deprecated)
            << row.row_version.to_string() << " asked " << row.asked.to_string();
    }
    ModContext context;
    context.register_deprecated_mod("off", DeprecationStatus::NotDeprecated, {});
    // A mod registered as NotDeprecated, and a mod never registered at all, both count as not
    // deprecated.
    EXPECT_FALSE(context.is_mod_deprecated("off", {1, 0, 0, ""}));
    EXPECT_FALSE(context.is_mod_deprecated("unlisted", {1, 0, 0, ""}));
}

TEST(ModEnabling, DeprecatedModsStayAsTheyAre) {
    Registry registry{{{"old", ""}, {"needs_old", R"("dependencies": ["old:1.0.0"])"}}};
    ModContext& context = registry.context;
    context.register_deprecated_mod("old", DeprecationStatus::ModHasIssues, {});
    // Enabling a mod registered as ModHasIssues leaves it disabled.
    context.enable_mod("old", true, true);
    EXPECT_FALSE(context.is_mod_enabled("old"));
    context.enable_mod("needs_old", true, true);
    // The dependent mod still enables, but the deprecated mod it needs is neither enabled nor
    // auto-enabled.
    EXPECT_TRUE(context.is_mod_enabled("needs_old"));
    EXPECT_FALSE(context.is_mod_auto_enabled("old")); // a deprecated dependency is not pulled in
}

TEST(ModEnabling, RuntimeToggleRules) {
    // krvl is game 0 and other is game 1. "code" carries mod_syms.bin, "plain" has no content, and
    // "elsewhere" lists only the other game.
    Registry registry{{{"code", "", "krvl", {{"mod_syms.bin", "s"}}},
                       {"plain", ""},
                       {"elsewhere", "", "other"}},
                      {"krvl", "other"}};
    ModContext& context = registry.context;
    // No game active: everything toggles.
    context.enable_mod("code", true, false);
    EXPECT_TRUE(context.is_mod_enabled("code"));

    // Once krvl is active, toggle rules apply: a mod with code cannot change, and a mod that does
    // not list the active game cannot be enabled.
    context.set_active_game(0);
    context.enable_mod("code", false, false); // code cannot change while a game runs
    EXPECT_TRUE(context.is_mod_enabled("code"));
    context.enable_mod("elsewhere", true, false); // does not list the active game
    EXPECT_FALSE(context.is_mod_enabled("elsewhere"));
    context.enable_mod("plain", true, false); // no content: toggleable, lists the game
    EXPECT_TRUE(context.is_mod_enabled("plain"));
}

TEST(ModEnabling, CallbacksRunWhileAGameIsActive) {
    // The list is static so the lambdas, which capture nothing, can still record calls. It is
    // cleared in case the test runs more than once.
    static std::vector<std::string> calls;
    calls.clear();
    mod_fixtures::TempDir dir;
    ModContext context;
    context.register_game("krvl");
    // Content named live.txt with runtime toggle allowed is what lets both mods change while a
    // game is active.
    ModContentType live{.content_filename = "live.txt", .allow_runtime_toggle = true};
    live.on_enabled = [](ModContext&, const ModHandle& mod) { calls.push_back("+" + mod.manifest.mod_id); };
    live.on_disabled = [](ModContext&, const ModHandle& mod) { calls.push_back("-" + mod.manifest.mod_id); };
    live.on_reordered = [](ModContext&) { calls.push_back("order"); };
    context.register_content_type(live);
    for (auto [id, extra] : {std::pair<std::string, std::string>{"top", R"("dependencies": ["dep"])"}, {"dep", ""}}) {
        mod_fixtures::write_zip(dir.path() / (id + ".nrm"), {{"mod.json", manifest_json(id, "krvl", extra)},
                                                             {"live.txt", "x"}});
        std::string param;
        ASSERT_EQ(context.open_mod_from_path(dir.path() / (id + ".nrm"), param, {}, true), ModOpenError::Good);
    }
    context.set_active_game(0);
    context.enable_mod("top", true, false);
    // Enabling top fires its own callback first, then one for the dependency it pulls in.
    EXPECT_EQ(calls, (std::vector<std::string>{"+top", "+dep"}));
    context.enable_mod("top", false, false);
    // Disabling top fires -top, then -dep, because dep was only auto-enabled for top.
    EXPECT_EQ(calls, (std::vector<std::string>{"+top", "+dep", "-top", "-dep"}));
    context.set_mod_index("", "dep", 0);
    EXPECT_EQ(calls.back(), "order");
}

// The start order is a, x, b, c. With game "" the index is a raw position. With a game id, the
// index counts only that game's mods before the target. For example, krvl, a, 1 removes a to leave
// x, b, c, then puts a after one krvl mod, b, giving x, b, a, c.
TEST(ModOrder, MovesLandWhereAsked) {
    struct Row {
        const char* game;
        const char* mod;
        uint64_t index;
        std::vector<std::string> order;
    };
    // a, b, c are for krvl; x (between a and b) for another game.
    const Row rows[] = {
        {"", "c", 0, {"c", "a", "x", "b"}},
        {"", "a", 3, {"x", "b", "c", "a"}},
        {"", "a", 1, {"x", "a", "b", "c"}},
        {"", "b", 9, {"a", "x", "c", "b"}},
        {"", "b", 0, {"b", "a", "x", "c"}},
        {"krvl", "c", 0, {"c", "a", "x", "b"}},
        {"krvl", "a", 2, {"x", "b", "c", "a"}},
        {"krvl", "a", 1, {"x", "b", "a", "c"}}, // one krvl mod (b) before it, though x lies in between
        {"krvl", "b", 9, {"a", "x", "c", "b"}},
        {"krvl", "a", 0, {"a", "x", "b", "c"}}, // already has no krvl mod before it
        {"krvl", "b", 0, {"b", "a", "x", "c"}},
        {"krvl", "b", 1, {"a", "x", "b", "c"}}, // already in place: x may stay before it
        {"other", "x", 0, {"a", "b", "c", "x"}}, // no other mod of that game: last
        {"krvl", "x", 1, {"a", "x", "b", "c"}}, // a mod of another game stays once in the order
        {"nope", "a", 0, {"x", "b", "c", "a"}}, // no mod counts for an unknown game: it goes last
        {"", "unknown", 0, {"a", "x", "b", "c"}},
    };
    // A fresh registry per row. The inner loop checks that the position lookup matches the order
    // after every move.
    for (const Row& row : rows) {
        Registry registry{{{"a", ""}, {"x", "", "other"}, {"b", ""}, {"c", ""}}, {"krvl", "other"}};
        registry.context.set_mod_index(row.game, row.mod, row.index);
        EXPECT_EQ(registry.order(), row.order) << row.game << " " << row.mod << " " << row.index;
        const std::vector<uint64_t> order = registry.context.get_mod_order();
        for (uint64_t position = 0; position < order.size(); position++) {
            EXPECT_EQ(registry.context.get_mod_order_index(order[position]), position);
        }
    }
}

// With every mod for krvl, the game-filtered index equals the raw position. Indices 3 and 9, both
// past the last place, put b last.
TEST(ModOrder, PlainTable) {
    struct Row {
        const char* mod;
        uint64_t index;
        std::vector<std::string> order;
    };
    const Row rows[] = {
        {"c", 0, {"c", "a", "b"}},
        {"a", 2, {"b", "c", "a"}},
        {"a", 1, {"b", "a", "c"}},
        {"b", 9, {"a", "c", "b"}},
        {"b", 3, {"a", "c", "b"}},
        {"b", 1, {"a", "b", "c"}},
    };
    for (const Row& row : rows) {
        Registry registry{{{"a", ""}, {"b", ""}, {"c", ""}}};
        registry.context.set_mod_index("krvl", row.mod, row.index);
        EXPECT_EQ(registry.order(), row.order) << row.mod << " " << row.index;
    }
}

TEST(ModDependencies, IsDependencyMet) {
    Registry registry{{{"user", R"("dependencies": ["low:1.2.0", "high:1.9.9"], "optional_dependencies": ["opt"])"},
                       {"low", ""},
                       {"high", ""}}};
    ModContext& context = registry.context;
    // Results are compared as plain numbers. An undeclared id, a declared dependency with nothing
    // loaded (required or optional alike), and a loaded mod below the required version give three
    // different results.
    EXPECT_EQ(context.is_dependency_met(0, "undeclared"), 1);
    EXPECT_EQ(context.is_dependency_met(0, "low"), 2); // nothing loaded yet
    EXPECT_EQ(context.is_dependency_met(0, "opt"), 2);
    context.set_loaded_mod("low", 1);  // version 1.0.0
    context.set_loaded_mod("high", 2); // version 1.0.0
    // Both loaded mods are 1.0.0, below 1.2.0 and 1.9.9 respectively, so both give the same
    // result.
    EXPECT_EQ(context.is_dependency_met(0, "low"), 3);
    EXPECT_EQ(context.is_dependency_met(0, "high"), 3);

    // Here user is index 0, dep 1 and same 2. "two" opens next as index 3 and is loaded as "dep".
    Registry newer{{{"user", R"("dependencies": ["dep:1.9.9", "same:1.0.0"])"}, {"dep", ""}, {"same", ""}}};
    // The fixture's manifests are all 1.0.0: equal meets, and 2.0.0 (below) meets 1.9.9.
    newer.context.set_loaded_mod("same", 2);
    EXPECT_EQ(newer.context.is_dependency_met(0, "same"), 0);
    mod_fixtures::TempDir dir;
    // This manifest is written by hand because the fixture gives every mod 1.0.0.
    write_bytes(dir.path() / "two" / "mod.json",
                R"({"game_id":"krvl","id":"two","display_name":"t","version":"2.0.0","authors":[],"minimum_recomp_version":"0.0.0"})");
    std::string param;
    ASSERT_EQ(newer.context.open_mod_from_path(dir.path() / "two", param, {}, true), ModOpenError::Good);
    newer.context.set_loaded_mod("dep", 3);
    EXPECT_EQ(newer.context.is_dependency_met(0, "dep"), 0);
}

// The event and hook tables sort callbacks by this position; a mod index past
// the opened mods has none (all ones, like an unknown id) instead of reading
// past the lookup table.
TEST(ModOrder, AnIndexPastTheOpenedModsHasNoPosition) {
    // An all-ones value is the answer for an index with no position.
    const uint64_t none = ~uint64_t{0};
    {
        // With no mods open, even index 0 is past the end.
        ModContext empty;
        EXPECT_EQ(empty.get_mod_order_index(uint64_t{0}), none);
    }
    Registry registry{{{"a", "", "krvl", {}}, {"b", "", "krvl", {}}, {"c", "", "krvl", {}}}};
    // Opening indices are a=0, b=1, c=2, and moving a to 2 gives b, c, a.
    registry.context.set_mod_index("", "a", 2); // b, c, a
    EXPECT_EQ(registry.context.get_mod_order_index(uint64_t{0}), 2u);
    EXPECT_EQ(registry.context.get_mod_order_index(uint64_t{2}), 1u); // the last opened mod
    // Index 3 equals the number of opened mods, so it has no position, the same as the all-ones
    // index.
    EXPECT_EQ(registry.context.get_mod_order_index(uint64_t{3}), none);
    EXPECT_EQ(registry.context.get_mod_order_index(none), none);
}
