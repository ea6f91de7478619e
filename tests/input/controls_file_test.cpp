// controls.json: the golden file of the built-in profiles, the load-error
// table and the backup behaviour of saves.
#include "krvl/input/controller_profiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "temp_folder.hpp"

using namespace krvl::input;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using krvl_test::read_file;
using krvl_test::TempFolder;
using krvl_test::write_file;

// A configuration that differs from the built-in one everywhere a load
// could change it.
ControlsConfig sentinel() {
    // Starts from the built-in profiles, so the slots and the keyboard owner keep their built-in
    // values, and then gives every player the same altered name, deadzone, Y inversion and one
    // gamepad binding.
    ControlsConfig c = default_controls();
    for (auto& p : c) {
        p.name = "sentinel";
        p.deadzone = 7;
        p.invert_y = true;
        p.gamepad[0][2] = {4, 9, 0};
    }
    return c;
}

// Saves the built-in profiles into a fresh temporary folder and reads the file back, giving the
// exact bytes the saver writes. Tests parse this text as the base document they edit, so every
// case starts from a file that is known to load.
std::string default_text() {
    TempFolder dir;
    std::string error;
    EXPECT_TRUE(save_controls(dir / "controls.json", default_controls(), error)) << error;
    return read_file(dir / "controls.json");
}

// Collects the file names in dir that end in ".tmp". The length check of more than four keeps
// substr in range and skips a file named only ".tmp". Saves must leave no such file behind,
// whether they succeed or fail.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
            out.push_back(name);
        }
    }
    return out;
}

TEST(ControlsFile, DefaultsMatchTheGoldenFile) {
    // KRVL_INPUT_TEST_DATA is the folder of checked-in test data. The assertion below stops the
    // test if the read gives nothing, so an empty text is never compared.
    const std::string golden = read_file(fs::path(KRVL_INPUT_TEST_DATA) / "controls_defaults.json");
    ASSERT_FALSE(golden.empty());
    const std::string text = default_text();
    EXPECT_EQ(text, golden);
    // rfind from position 0 can only match at the very start, so this checks that the text begins
    // with the opening of the players array.
    EXPECT_EQ(text.rfind("{\n  \"players\": [", 0), 0u);
    // The tail is 17 bytes: two spaces, the 9-byte quoted key, a colon and a space, the digit, a
    // newline, the closing brace and a final newline. The saver must end the file with the version
    // field and a trailing newline.
    EXPECT_EQ(text.substr(text.size() - 17), "  \"version\": 2\n}\n");

    TempFolder dir;
    write_file(dir / "controls.json", golden);
    // Loading over the sentinel rather than over the defaults shows that the golden text sets
    // every field, not merely that it parses.
    ControlsConfig loaded = sentinel();
    std::string error;
    ASSERT_TRUE(load_controls(dir / "controls.json", loaded, error)) << error;
    EXPECT_EQ(loaded, default_controls());
}

TEST(ControlsFile, RoundTripKeepsEveryFieldAndWritesUtf8Names) {
    ControlsConfig config = default_controls();
    config[1].name = "Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE";
    config[1].deadzone = 0;
    config[1].invert_x = true;
    // Player 0 owns the keyboard in the built-in profiles. Moving ownership to player 3 keeps a
    // single owner, which the loader requires (see "two keyboards").
    config[0].keyboard = false;
    config[3].keyboard = true;
    config[2].slot = -1;
    // Negative codes and a centre of -32768 exercise the signed ends of the binding fields.
    config[3].gamepad[17][2] = {5, -16, -32768};
    config[3].gamepad[16][2] = {6, 0x38, 0};
    config[3].keys[4][2] = {3, 255, 0};
    TempFolder dir;
    std::string error;
    ASSERT_TRUE(save_controls(dir / "controls.json", config, error)) << error;
    const std::string text = read_file(dir / "controls.json");
    EXPECT_NE(text.find("\"name\": \"Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE\""), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    // Loading into a value-initialised config, not into the defaults, means the equality below can
    // only come from the file.
    ControlsConfig loaded{};
    ASSERT_TRUE(load_controls(dir / "controls.json", loaded, error)) << error;
    EXPECT_EQ(loaded, config);
}

TEST(ControlsFile, VersionOneAndShortBindingsAreRead) {
    json doc = json::parse(default_text());
    // A version 1 document whose binding has only two elements must still load. The missing third
    // element, the axis centre, comes out as 0.
    doc["version"] = 1;
    doc["players"][2]["gamepad"][5][2] = json::array({5, -2});
    TempFolder dir;
    write_file(dir / "controls.json", doc.dump());
    ControlsConfig loaded{};
    std::string error;
    ASSERT_TRUE(load_controls(dir / "controls.json", loaded, error)) << error;
    EXPECT_EQ(loaded[2].gamepad[5][2], (Binding{5, -2, 0}));
}

TEST(ControlsFile, SizeLimit) {
    const std::string text = default_text();
    // The padding below only works if the saved text fits under the limit.
    ASSERT_LT(text.size(), controls_file_limit);
    TempFolder dir;
    const auto path = dir / "controls.json";
    // Trailing spaces are valid JSON whitespace. Padding by controls_file_limit minus text.size()
    // makes the file exactly controls_file_limit bytes long, and that file must load and give the
    // defaults.
    write_file(path, text + std::string(controls_file_limit - text.size(), ' '));
    ControlsConfig loaded = sentinel();
    std::string error;
    EXPECT_TRUE(load_controls(path, loaded, error)) << error;
    EXPECT_EQ(loaded, default_controls());

    // One byte over the limit is refused with this message even though the text is valid JSON, and
    // the configuration keeps its sentinel values.
    write_file(path, text + std::string(controls_file_limit - text.size() + 1, ' '));
    loaded = sentinel();
    EXPECT_FALSE(load_controls(path, loaded, error));
    EXPECT_EQ(error, "controls.json demasiado grande.");
    EXPECT_EQ(loaded, sentinel());
}

// One row of the load-error table. make edits the parsed default document in place and returns the
// text to write, which may be invalid JSON.
struct LoadCase {
    const char* what;
    std::function<std::string(json&)> make; // returns the file text
    const char* error;                       // exact text, or with a leading '~' a part of it
};

// Writes with two-space indentation, the same layout as the saved files.
std::string dump(const json& doc) { return doc.dump(2); }

class LoadErrors : public ::testing::TestWithParam<LoadCase> {};

// A failed load must leave the destination untouched. Comparing with the sentinel afterwards
// catches a configuration that was partly overwritten before the error.
TEST_P(LoadErrors, FailAndLeaveTheConfigurationAlone) {
    const LoadCase& c = GetParam();
    json doc = json::parse(default_text());
    const std::string text = c.make(doc);
    TempFolder dir;
    write_file(dir / "controls.json", text);
    ControlsConfig config = sentinel();
    std::string error;
    EXPECT_FALSE(load_controls(dir / "controls.json", config, error)) << c.what;
    // A leading '~' marks a substring match. It is used where the message comes from the JSON
    // library's parse_error or type_error, or names the missing key. c.error + 1 skips the marker.
    if (c.error[0] == '~') {
        EXPECT_NE(error.find(c.error + 1), std::string::npos) << c.what << ": " << error;
    } else {
        EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(config, sentinel()) << c.what;
}

// 2^64 - 1 stored as an unsigned JSON number. If it were wrapped while narrowing to a signed int
// it would read as -1, which is a valid slot. The "is not -1" rows check that it is refused as out
// of range instead.
constexpr std::uint64_t u64_max = 18446744073709551615ull;

// Returns a reference into doc at players[player][table][action][slot]. With the default arguments
// that is player 1's third gamepad binding for action 3.
json& binding(json& doc, int player = 1, const char* table = "gamepad", int action = 3, int slot = 2) {
    return doc["players"][player][table][action][slot];
}

// Every limit that a file may hold is read, and the saver writes the same
// values back so that they load again.
TEST(ControlsFile, ValuesAtEveryLimitAreAccepted) {
    // Each row edits the parsed defaults and then checks the loaded config. The loop then saves
    // that config and reloads it, which shows the saver writes the limit back in a form that loads
    // again.
    struct Row {
        const char* what;
        std::function<void(json&)> edit;
        std::function<bool(const ControlsConfig&)> holds;
    };
    const Row rows[] = {
        {"deadzone 50", [](json& d) { d["players"][1]["deadzone"] = 50; },
         [](const ControlsConfig& c) { return c[1].deadzone == 50; }},
        {"deadzone 0", [](json& d) { d["players"][1]["deadzone"] = 0; },
         [](const ControlsConfig& c) { return c[1].deadzone == 0; }},
        {"slot 3",
         [](json& d) {
             // Player 3 gives up its slot first, because two players on one pad is a load error
             // (see "shared slot").
             d["players"][3]["slot"] = -1;
             d["players"][1]["slot"] = 3;
         },
         [](const ControlsConfig& c) { return c[1].slot == 3 && c[3].slot == -1; }},
        {"slot -1", [](json& d) { d["players"][1]["slot"] = -1; },
         [](const ControlsConfig& c) { return c[1].slot == -1; }},
        {"slot 0",
         [](json& d) {
             // Player 0 frees slot 0 first, for the same reason.
             d["players"][0]["slot"] = -1;
             d["players"][1]["slot"] = 0;
         },
         [](const ControlsConfig& c) { return c[1].slot == 0; }},
        {"centre 32767", [](json& d) { binding(d) = json::array({5, -2, 32767}); },
         [](const ControlsConfig& c) { return c[1].gamepad[3][2] == Binding{5, -2, 32767}; }},
        {"centre -32768", [](json& d) { binding(d) = json::array({5, 16, -32768}); },
         [](const ControlsConfig& c) { return c[1].gamepad[3][2] == Binding{5, 16, -32768}; }},
    };
    TempFolder dir;
    const auto path = dir / "controls.json";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a fresh copy of the defaults, so edits from earlier rows do not
        // carry over.
        json doc = json::parse(default_text());
        row.edit(doc);
        write_file(path, dump(doc));
        ControlsConfig loaded = sentinel();
        std::string error;
        ASSERT_TRUE(load_controls(path, loaded, error)) << error;
        EXPECT_TRUE(row.holds(loaded));

        ASSERT_TRUE(save_controls(path, loaded, error)) << error;
        ControlsConfig reloaded = sentinel();
        ASSERT_TRUE(load_controls(path, reloaded, error)) << error;
        EXPECT_EQ(reloaded, loaded);
    }
}

// Rows run from parse errors through the top-level shape, the player fields and the binding tables
// to checks across players. Whole floats such as 2.0, 1.0 and 4096.0 are refused wherever an
// integer is expected. Erasing one action leaves 17 and fails, so exactly 18 actions per table are
// required. Each action needs exactly three bindings, and each binding needs two or three
// elements. The version row replaces the 12 characters of "version": 2 with a value beyond 64
// bits. The Spanish messages are compared exactly, so editing one breaks its rows.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadErrors,
    ::testing::Values(
        LoadCase{"empty file", [](json&) { return std::string(); }, "~parse_error"},
        LoadCase{"trailing text", [](json& d) { return dump(d) + " x"; }, "~parse_error"},
        LoadCase{"second value", [](json& d) { return dump(d) + "{}"; }, "~parse_error"},
        LoadCase{"bad UTF-8 in a name",
                 [](json& d) {
                     // A placeholder is dumped and then swapped for raw bytes, because the JSON
                     // library refuses to dump a string that is not valid UTF-8.
                     d["players"][0]["name"] = "@@";
                     std::string t = dump(d);
                     t.replace(t.find("@@"), 2, "\xC3\x28");
                     return t;
                 },
                 "~parse_error"},
        LoadCase{"overlong UTF-8",
                 [](json& d) {
                     // The same swap puts an overlong encoding into the file, and the parser must
                     // refuse it too.
                     d["players"][0]["name"] = "@@";
                     std::string t = dump(d);
                     t.replace(t.find("@@"), 2, "\xC0\xAF");
                     return t;
                 },
                 "~parse_error"},
        LoadCase{"not an object", [](json&) { return std::string("[1, 2]"); }, "~type_error"},
        LoadCase{"no version", [](json& d) { d.erase("version"); return dump(d); }, "~version"},
        LoadCase{"version 3", [](json& d) { d["version"] = 3; return dump(d); }, "Version o jugadores incompatibles."},
        LoadCase{"version 0", [](json& d) { d["version"] = 0; return dump(d); }, "Version o jugadores incompatibles."},
        LoadCase{"version 2.0", [](json& d) { d["version"] = 2.0; return dump(d); }, "Version o jugadores incompatibles."},
        LoadCase{"version as text", [](json& d) { d["version"] = "2"; return dump(d); }, "Version o jugadores incompatibles."},
        LoadCase{"version beyond 64 bits", [](json& d) { std::string t = dump(d); t.replace(t.find("\"version\": 2"), 12, "\"version\": 18446744073709551618"); return t; }, "Version o jugadores incompatibles."},
        LoadCase{"three players", [](json& d) { d["players"].erase(3); return dump(d); }, "Version o jugadores incompatibles."},
        LoadCase{"five players", [](json& d) { d["players"].push_back(d["players"][0]); return dump(d); }, "Version o jugadores incompatibles."},
        LoadCase{"players object", [](json& d) { d["players"] = json::object(); return dump(d); }, "Version o jugadores incompatibles."},
        LoadCase{"player not an object", [](json& d) { d["players"][2] = 5; return dump(d); }, "~type_error"},
        LoadCase{"slot missing", [](json& d) { d["players"][1].erase("slot"); return dump(d); }, "~slot"},
        LoadCase{"slot as text", [](json& d) { d["players"][1]["slot"] = "1"; return dump(d); }, "Jugador o zona muerta invalida."},
        LoadCase{"slot 1.0", [](json& d) { d["players"][1]["slot"] = 1.0; return dump(d); }, "Jugador o zona muerta invalida."},
        LoadCase{"deadzone null", [](json& d) { d["players"][1]["deadzone"] = nullptr; return dump(d); }, "Jugador o zona muerta invalida."},
        LoadCase{"slot 4", [](json& d) { d["players"][1]["slot"] = 4; return dump(d); }, "Jugador fuera de rango."},
        LoadCase{"slot 5", [](json& d) { d["players"][1]["slot"] = 5; return dump(d); }, "Jugador fuera de rango."},
        LoadCase{"slot -2", [](json& d) { d["players"][1]["slot"] = -2; return dump(d); }, "Jugador fuera de rango."},
        LoadCase{"slot 2^64-1 is not -1", [](json& d) { d["players"][1]["slot"] = u64_max; return dump(d); }, "Jugador fuera de rango."},
        LoadCase{"slot 2^32-1", [](json& d) { d["players"][1]["slot"] = 4294967295ull; return dump(d); }, "Jugador fuera de rango."},
        LoadCase{"deadzone 51", [](json& d) { d["players"][1]["deadzone"] = 51; return dump(d); }, "Jugador fuera de rango."},
        LoadCase{"deadzone -1", [](json& d) { d["players"][1]["deadzone"] = -1; return dump(d); }, "Jugador fuera de rango."},
        LoadCase{"deadzone 2^64-1", [](json& d) { d["players"][1]["deadzone"] = u64_max; return dump(d); }, "Jugador fuera de rango."},
        LoadCase{"keyboard as text", [](json& d) { d["players"][1]["keyboard"] = "yes"; return dump(d); }, "~type must be boolean, but is string"},
        LoadCase{"keyboard as 0", [](json& d) { d["players"][1]["keyboard"] = 0; return dump(d); }, "~type must be boolean, but is number"},
        LoadCase{"name as number", [](json& d) { d["players"][1]["name"] = 5; return dump(d); }, "~type must be string, but is number"},
        LoadCase{"invert_y missing", [](json& d) { d["players"][1].erase("invert_y"); return dump(d); }, "~invert_y"},
        LoadCase{"keys missing", [](json& d) { d["players"][1].erase("keys"); return dump(d); }, "~keys"},
        LoadCase{"17 actions", [](json& d) { d["players"][1]["gamepad"].erase(17); return dump(d); }, "Numero de acciones invalido."},
        LoadCase{"bindings not an array", [](json& d) { d["players"][1]["keys"] = json::object(); return dump(d); }, "Numero de acciones invalido."},
        LoadCase{"two bindings", [](json& d) { d["players"][1]["gamepad"][4].erase(2); return dump(d); }, "Numero de bindings invalido."},
        LoadCase{"four bindings", [](json& d) { d["players"][1]["keys"][4].push_back(json::array({0, 0, 0})); return dump(d); }, "Numero de bindings invalido."},
        LoadCase{"binding of one", [](json& d) { binding(d) = json::array({1}); return dump(d); }, "Binding invalido."},
        LoadCase{"binding of four", [](json& d) { binding(d) = json::array({0, 0, 0, 0}); return dump(d); }, "Binding invalido."},
        LoadCase{"float code", [](json& d) { binding(d) = json::array({1, 4096.0}); return dump(d); }, "Binding invalido."},
        LoadCase{"binding object", [](json& d) { binding(d) = json::object(); return dump(d); }, "Binding invalido."},
        LoadCase{"kind 7", [](json& d) { binding(d) = json::array({7, 1}); return dump(d); }, "Binding fuera de rango."},
        LoadCase{"kind -1", [](json& d) { binding(d) = json::array({-1, 0}); return dump(d); }, "Binding fuera de rango."},
        LoadCase{"code 65536", [](json& d) { binding(d) = json::array({1, 65536}); return dump(d); }, "Binding fuera de rango."},
        LoadCase{"code -65536", [](json& d) { binding(d) = json::array({5, -65536}); return dump(d); }, "Binding fuera de rango."},
        LoadCase{"code 2^64-1 is not -1", [](json& d) { binding(d) = json::array({2, u64_max}); return dump(d); }, "Binding fuera de rango."},
        LoadCase{"kind 2^64-1", [](json& d) { binding(d) = json::array({u64_max, 0}); return dump(d); }, "Binding fuera de rango."},
        LoadCase{"code 65535 passes the format", [](json& d) { binding(d) = json::array({1, 65535}); return dump(d); }, "Asignacion de control invalida."},
        LoadCase{"centre as text", [](json& d) { binding(d) = json::array({5, -2, "0"}); return dump(d); }, "Centro de eje invalido."},
        LoadCase{"centre 40000", [](json& d) { binding(d) = json::array({5, -2, 40000}); return dump(d); }, "Centro de eje fuera de rango."},
        LoadCase{"centre -32769", [](json& d) { binding(d) = json::array({5, -2, -32769}); return dump(d); }, "Centro de eje fuera de rango."},
        LoadCase{"centre 2^64-1 is not -1", [](json& d) { binding(d) = json::array({5, 2, u64_max}); return dump(d); }, "Centro de eje fuera de rango."},
        LoadCase{"two keyboards", [](json& d) { d["players"][3]["keyboard"] = true; return dump(d); }, "El teclado ya pertenece a otro jugador."},
        LoadCase{"shared slot", [](json& d) { d["players"][3]["slot"] = 0; return dump(d); }, "Un mando no puede ocupar dos jugadores."},
        LoadCase{"empty name", [](json& d) { d["players"][3]["name"] = ""; return dump(d); }, "Perfil o zona muerta invalida (0-50%)."},
        LoadCase{"Escape key", [](json& d) { binding(d, 0, "keys", 0, 2) = json::array({3, 27}); return dump(d); }, "Asignacion de control invalida."},
        LoadCase{"last player's last key", [](json& d) { binding(d, 3, "keys", 17, 2) = json::array({4, 1, 0}); return dump(d); }, "Asignacion de control invalida."}));

// A missing path and a path that is a directory must both fail with some message, and neither may
// touch the config.
TEST(ControlsFile, LoadOfAMissingFileOrADirectoryFails) {
    TempFolder dir;
    ControlsConfig config = sentinel();
    std::string error;
    EXPECT_FALSE(load_controls(dir / "controls.json", config, error));
    EXPECT_FALSE(error.empty());
    fs::create_directory(dir / "controls.json");
    error.clear();
    EXPECT_FALSE(load_controls(dir / "controls.json", config, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(config, sentinel());
}

// Backups ---------------------------------------------------------------------

ControlsConfig variant(int deadzone) {
    // Only player 0's deadzone changes, so each variant saves to a different text.
    ControlsConfig c = default_controls();
    c[0].deadzone = deadzone;
    return c;
}

// Gives the text expected for c, saved in a separate folder so the backup handling in the folder
// under test plays no part.
std::string text_of(const ControlsConfig& c) {
    TempFolder dir;
    std::string error;
    EXPECT_TRUE(save_controls(dir / "controls.json", c, error)) << error;
    return read_file(dir / "controls.json");
}

TEST(ControlsBackup, FirstSaveMakesNoBackupAndTheSecondKeepsTheFirst) {
    TempFolder dir;
    const auto path = dir / "controls.json";
    std::string error;
    ASSERT_TRUE(save_controls(path, variant(10), error)) << error;
    // The first save has no earlier file to keep, so no backup appears.
    EXPECT_FALSE(fs::exists(dir / "controls.json.bak"));
    ASSERT_TRUE(save_controls(path, variant(20), error)) << error;
    // The backup holds the replaced file byte for byte, and each later save moves the backup
    // forward by one version.
    EXPECT_EQ(read_file(dir / "controls.json.bak"), text_of(variant(10)));
    EXPECT_EQ(read_file(path), text_of(variant(20)));
    ASSERT_TRUE(save_controls(path, variant(30), error)) << error;
    EXPECT_EQ(read_file(dir / "controls.json.bak"), text_of(variant(20)));
    // No temporary file is left over after successful saves.
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(ControlsBackup, AFileThatDoesNotLoadNeverReplacesTheBackup) {
    TempFolder dir;
    const auto path = dir / "controls.json";
    std::string error;
    ASSERT_TRUE(save_controls(path, variant(10), error)) << error;
    ASSERT_TRUE(save_controls(path, variant(20), error)) << error;
    // The target no longer loads. The save below still replaces it, but the backup keeps
    // variant(10), the last contents that loaded.
    write_file(path, "{ broken");
    ASSERT_TRUE(save_controls(path, variant(30), error)) << error;
    EXPECT_EQ(read_file(dir / "controls.json.bak"), text_of(variant(10)));
    EXPECT_EQ(read_file(path), text_of(variant(30)));
}

TEST(ControlsBackup, AFileThatDoesNotLoadIsKeptWhenThereIsNoBackup) {
    TempFolder dir;
    const auto path = dir / "controls.json";
    write_file(path, "{ broken");
    std::string error;
    ASSERT_TRUE(save_controls(path, variant(30), error)) << error;
    // With no backup yet, the unreadable file becomes the backup, so its text is not lost.
    EXPECT_EQ(read_file(dir / "controls.json.bak"), "{ broken");
    EXPECT_EQ(read_file(path), text_of(variant(30)));
}

TEST(ControlsBackup, InvalidProfilesTouchNothing) {
    TempFolder dir;
    const auto path = dir / "controls.json";
    ControlsConfig bad = default_controls();
    bad[1].keyboard = true;
    std::string error;
    // Profile validation happens before anything is written: the folder stays empty, with not even
    // a temporary file.
    EXPECT_FALSE(save_controls(path, bad, error));
    EXPECT_EQ(error, "El teclado ya pertenece a otro jugador.");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ControlsBackup, NameThatIsNotUtf8FailsWithoutLeavingFiles) {
    TempFolder dir;
    ControlsConfig config = default_controls();
    config[2].name = "bad \xFF name";
    std::string error;
    // A name that is not UTF-8 is refused at save as well, again without leaving any file.
    EXPECT_FALSE(save_controls(dir / "controls.json", config, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Failures are forced through the file system's structure (a directory where
// a file should go), which holds for root too.
TEST(ControlsBackup, TemporaryFileThatCannotBeCreated) {
    TempFolder dir;
    const auto path = dir / "controls.json";
    std::string error;
    ASSERT_TRUE(save_controls(path, variant(10), error)) << error;
    ASSERT_TRUE(save_controls(path, variant(20), error)) << error;
    // The temporary file is expected at the target name plus the process id and ".tmp". A
    // non-empty directory at that path keeps the saver from creating it there.
    const auto temp = dir.path() / ("controls.json." + std::to_string(getpid()) + ".tmp");
    fs::create_directories(temp / "inside");
    error.clear();
    EXPECT_FALSE(save_controls(path, variant(30), error));
    EXPECT_FALSE(error.empty());
    // After the failure, the target and the backup keep their earlier contents and the blocking
    // directory is left as found.
    EXPECT_EQ(read_file(path), text_of(variant(20)));
    EXPECT_EQ(read_file(dir / "controls.json.bak"), text_of(variant(10)));
    EXPECT_TRUE(fs::is_directory(temp / "inside"));
}

TEST(ControlsBackup, BackupThatCannotBeWritten) {
    TempFolder dir;
    const auto path = dir / "controls.json";
    std::string error;
    ASSERT_TRUE(save_controls(path, variant(10), error)) << error;
    // A non-empty directory at the backup path makes the backup step fail. The save stops with the
    // target still holding variant(10), and its temporary file is removed.
    fs::create_directories(dir.path() / "controls.json.bak" / "inside");
    EXPECT_FALSE(save_controls(path, variant(20), error));
    EXPECT_EQ(error, "No se pudo respaldar controls.json.");
    EXPECT_EQ(read_file(path), text_of(variant(10)));
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(ControlsBackup, TargetThatCannotBeReplaced) {
    TempFolder dir;
    const auto path = dir / "controls.json";
    // The target itself is a non-empty directory, so it cannot be replaced. The save reports the
    // failure, the directory stays, and the existing backup "previous" is not overwritten.
    fs::create_directories(path / "inside");
    write_file(dir / "controls.json.bak", "previous");
    std::string error;
    EXPECT_FALSE(save_controls(path, variant(20), error));
    EXPECT_EQ(error, "No se pudo guardar controls.json.");
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_EQ(read_file(dir / "controls.json.bak"), "previous");
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

} // namespace
