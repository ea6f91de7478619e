// The start routine's stored ROMs and command line, on real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <xxhash.h>

#include "recomp/game.hpp"
#include "recomp/launcher.hpp"
#include "recomp/launcher_mods.hpp"
#include "recomp/mods.hpp"
#include "recomp/pi.hpp"
#include "temp_folder.hpp"

namespace {

using namespace recomp::launcher;
using recomp::RomValidation;
using krvl_test::read_bytes;
using krvl_test::write_bytes;
using testing::HasSubstr;
using testing::Not;

// A small big-endian image with its internal name at 0x20; the last two
// bytes are zero so that a file without them pads back to the same image.
std::vector<uint8_t> make_rom(const std::string& name, uint8_t fill) {
    // The fill byte gives each made-up image its own bytes away from the header, so two images
    // with the same name still hash differently; for example, the nameless game uses 0x33 and this
    // game uses 0x5A.
    std::vector<uint8_t> rom(0x400, fill);
    const uint8_t start[] = {0x80, 0x37, 0x12, 0x40};
    std::memcpy(rom.data(), start, 4);
    std::memcpy(rom.data() + 0x20, name.data(), name.size());
    rom[0x3FE] = 0;
    rom[0x3FF] = 0;
    return rom;
}

// Takes the image by value and returns the reordered copy, leaving the caller's vector alone. The
// cases below use mask 3 for the word-reversed order and mask 1 for the halfword-swapped one.
std::vector<uint8_t> swapped(std::vector<uint8_t> rom, uint32_t mask) {
    byteswap_data(rom, mask);
    return rom;
}

// This 64-bit XXH3 digest of the whole big-endian image is what each registered GameEntry carries
// as rom_hash. select_rom and the stored-ROM checks compare files against it.
uint64_t hash_of(const std::vector<uint8_t>& bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// A function-local static, so every test and the registered hash see exactly the same bytes.
const std::vector<uint8_t>& game_rom() {
    static const auto rom = make_rom("LAUNCHER TEST", 0x5A);
    return rom;
}
const std::vector<uint8_t>& nameless_game_rom() {
    static const auto rom = make_rom("", 0x33);
    return rom;
}

// The mods of the game "ltg", as a mod system would report them.
std::vector<recomp::mods::GameModeCandidate> mods_of(const std::string& mod_game_id) {
    if (mod_game_id != "ltg") return {};
    return {{"mode_on", "Mode On", true, true, false},
            {"plain", "Plain Mod", false, true, false},
            {"mode_auto", "Mode Auto", true, false, true},
            {"mode_off", "Mode Off", true, false, false}};
}

// The registry, the configuration folder and the mod services are
// process-wide: set up once.
class Launcher : public testing::Test {
protected:
    // The TempFolder is allocated once and never freed, so the folder outlives every test in the
    // process. The lambda registers both games and the mod services only on the first run.
    // register_config_path runs on every call.
    static void SetUpTestSuite() {
        static krvl_test::TempFolder* folder = new krvl_test::TempFolder("krvl_launcher");
        config = folder->path();
        static bool registered = [] {
            recomp::GameEntry game{};
            game.rom_hash = hash_of(game_rom());
            game.internal_name = "LAUNCHER TEST";
            game.display_name = "Launcher Test";
            game.game_id = u8"lt_game";
            game.mod_game_id = "ltg";
            recomp::register_game(game);
            recomp::GameEntry nameless{};
            nameless.rom_hash = hash_of(nameless_game_rom());
            nameless.display_name = "Nameless Test";
            nameless.game_id = u8"lt_nameless";
            nameless.mod_game_id = "ltn";
            recomp::register_game(nameless);
            recomp::mods::LauncherServices services{};
            services.get_mods_of_game = &mods_of;
            recomp::mods::set_launcher_services(services);
            return true;
        }();
        (void)registered;
        recomp::register_config_path(config);
    }
    // A game's stored image is named after its game id, <config>/<id>.z64, not after its mod game
    // id.
    std::filesystem::path stored(const std::string& id) { return config / (id + ".z64"); }
    // remove_all rather than remove, so it also clears the directory that
    // SelectRomReportsAStoreThatFailed plants at a stored path.
    void forget_stored() {
        std::filesystem::remove_all(stored("lt_game"));
        std::filesystem::remove_all(stored("lt_nameless"));
    }
    // Static so the static SetUpTestSuite can set it before any fixture instance reads it.
    static inline std::filesystem::path config;
};

// Only the first four bytes decide the order. Any other four bytes, such as a last byte of 0x41,
// and any start shorter than four bytes give Unknown.
TEST_F(Launcher, ByteOrderCodes) {
    struct Case {
        std::vector<uint8_t> start;
        RomByteOrder order;
    };
    const Case cases[] = {
        {{0x80, 0x37, 0x12, 0x40}, RomByteOrder::BigEndian},
        {{0x40, 0x12, 0x37, 0x80}, RomByteOrder::WordSwapped},
        {{0x37, 0x80, 0x40, 0x12}, RomByteOrder::HalfwordSwapped},
        {{0x80, 0x37, 0x12, 0x41}, RomByteOrder::Unknown},
        {{0x80, 0x37, 0x12}, RomByteOrder::Unknown},
        {{}, RomByteOrder::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_rom_start(c.start), c.order) << c.start.size();
    }
}

TEST_F(Launcher, SelectRomStoresTheRightGameInBigEndianOrder) {
    const auto& rom = game_rom();
    // At 0x3FE bytes this file is not a multiple of 4, yet the stored image must equal the full
    // 0x400-byte ROM. The store therefore pads the tail back with the two zero bytes that make_rom
    // put there.
    const std::vector<uint8_t> without_trailing_zeros(rom.begin(), rom.end() - 2);
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"big-endian", rom},
        {"words reversed", swapped(rom, 3)},
        {"halfwords swapped", swapped(rom, 1)},
        {"length not a multiple of 4", without_trailing_zeros},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget_stored();
        // Every accepted case must leave the stored file in big-endian order whatever order the
        // user's file had, and must leave no .temp file behind.
        write_bytes(config / "user.rom", c.file);
        EXPECT_EQ(recomp::select_rom(config / "user.rom", u8"lt_game"), RomValidation::Accepted);
        EXPECT_EQ(read_bytes(stored("lt_game")), rom);
        EXPECT_FALSE(std::filesystem::exists(config / "lt_game.z64.temp"));
    }
}

TEST_F(Launcher, SelectRomRefusals) {
    // Flipping one byte past the header keeps the internal name but changes the digest, which
    // makes the image a different revision of the same game.
    std::vector<uint8_t> other_revision = game_rom();
    other_revision[0x200] ^= 0xFF;
    // A 0x24-byte image whose name field stops after "LAUN" cannot match the 13-character name, so
    // it counts as another game and not as a different revision.
    std::vector<uint8_t> short_name_prefix(0x24, 0);
    std::memcpy(short_name_prefix.data(), "\x80\x37\x12\x40", 4);
    std::memcpy(short_name_prefix.data() + 0x20, "LAUN", 4);
    const std::vector<uint8_t> header_only(game_rom().begin(), game_rom().begin() + 0x20);

    struct Case {
        const char* what;
        std::vector<uint8_t> file; // empty with write=false: no file at all
        bool write;
        std::u8string game;
        RomValidation expected;
    };
    // lt_nameless was registered with no internal name. Any image whose digest differs from its
    // own, whatever the name, is OtherRevision, never OtherGame.
    const Case cases[] = {
        {"no file", {}, false, u8"lt_game", RomValidation::FileError},
        {"empty file", {}, true, u8"lt_game", RomValidation::FileError},
        {"three bytes", {0x80, 0x37, 0x12}, true, u8"lt_game", RomValidation::NotARom},
        {"not a ROM", {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}, true, u8"lt_game", RomValidation::NotARom},
        {"another game", make_rom("SOME OTHER GAME", 0x5A), true, u8"lt_game", RomValidation::OtherGame},
        {"another revision", other_revision, true, u8"lt_game", RomValidation::OtherRevision},
        {"revision, words reversed", swapped(other_revision, 3), true, u8"lt_game", RomValidation::OtherRevision},
        {"image ends inside the name", short_name_prefix, true, u8"lt_game", RomValidation::OtherGame},
        {"image ends before the name", header_only, true, u8"lt_game", RomValidation::OtherGame},
        {"game without a name", make_rom("ANYTHING", 1), true, u8"lt_nameless", RomValidation::OtherRevision},
        {"unregistered id", game_rom(), true, u8"lt_unknown", RomValidation::UnknownGame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget_stored();
        std::filesystem::remove(config / "user.rom");
        if (c.write) write_bytes(config / "user.rom", c.file);
        EXPECT_EQ(recomp::select_rom(config / "user.rom", c.game), c.expected);
        // Whatever the refusal, nothing is stored for either game: a failed select never writes a
        // stored image.
        EXPECT_FALSE(std::filesystem::exists(stored("lt_game")));
        EXPECT_FALSE(std::filesystem::exists(stored("lt_nameless")));
    }
}

TEST_F(Launcher, SelectRomReportsAStoreThatFailed) {
    forget_stored();
    // A folder where the stored image belongs cannot be replaced.
    std::filesystem::create_directories(stored("lt_game"));
    write_bytes(config / "user.rom", game_rom());
    EXPECT_EQ(recomp::select_rom(config / "user.rom", u8"lt_game"), RomValidation::FileError);
    // The failed store leaves the blocking folder in place and no .temp file behind.
    EXPECT_TRUE(std::filesystem::is_directory(stored("lt_game")));
    EXPECT_FALSE(std::filesystem::exists(config / "lt_game.z64.temp"));
    // Removes the folder so later tests start with no stored path occupied.
    forget_stored();
}

TEST_F(Launcher, StoredRomsAreCheckedAndMismatchesDeleted) {
    forget_stored();
    write_bytes(stored("lt_game"), game_rom());
    std::vector<uint8_t> damaged = nameless_game_rom();
    damaged[0x100] ^= 1;
    write_bytes(stored("lt_nameless"), damaged);

    // This checks every stored image against its game's digest. lt_game matches. The nameless
    // image with byte 0x100 flipped does not, so it is marked invalid and its file is deleted.
    recomp::check_all_stored_roms();
    EXPECT_TRUE(recomp::is_rom_valid(u8"lt_game"));
    EXPECT_FALSE(recomp::is_rom_valid(u8"lt_nameless"));
    EXPECT_TRUE(std::filesystem::exists(stored("lt_game")));
    EXPECT_FALSE(std::filesystem::exists(stored("lt_nameless"))) << "a mismatching stored ROM is deleted";

    // An unregistered id fails, and so does lt_nameless, whose file the check above just deleted.
    EXPECT_FALSE(recomp::load_stored_rom(u8"lt_unknown"));
    EXPECT_FALSE(recomp::load_stored_rom(u8"lt_nameless")) << "missing";
    ASSERT_TRUE(recomp::load_stored_rom(u8"lt_game"));
    // get_rom yields the bytes of the most recent successful load; they are compared to the image
    // byte for byte.
    auto loaded = recomp::get_rom();
    EXPECT_EQ(std::vector<uint8_t>(loaded.begin(), loaded.end()), game_rom());

    // A stored image damaged later is refused at load, deleted, and the ROM
    // store keeps what it held.
    damaged = game_rom();
    damaged[0x10] ^= 1;
    write_bytes(stored("lt_game"), damaged);
    EXPECT_FALSE(recomp::load_stored_rom(u8"lt_game"));
    EXPECT_FALSE(std::filesystem::exists(stored("lt_game")));
    // The failed load above did not replace the held bytes: they are still the good image loaded
    // earlier.
    loaded = recomp::get_rom();
    EXPECT_EQ(std::vector<uint8_t>(loaded.begin(), loaded.end()), game_rom());
}

// argv points into the by-value args, which live until parse_cli returns. Only what parse_cli
// writes to stderr is returned.
std::string run_cli(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    parse_cli(static_cast<int>(argv.size()), argv.data());
    return testing::internal::GetCapturedStderr();
}

// Cases that start nothing come first: a start is one-way for the process.
TEST_F(Launcher, CommandLine) {
    // Only lt_game gets a valid stored image, so ltn is listed with "(No ROM)" and refused as a
    // --game choice.
    forget_stored();
    write_bytes(stored("lt_game"), game_rom());
    recomp::check_all_stored_roms();
    ASSERT_TRUE(recomp::is_rom_valid(u8"lt_game"));
    ASSERT_FALSE(recomp::is_rom_valid(u8"lt_nameless"));
    const std::string game_line = "\"ltg\" (Launcher Test)\n";
    const std::string no_rom_line = "\"ltn\" (Nameless Test) (No ROM)\n";
    const std::string mode_lines_all[] = {"\"mode_on\" (Mode On)\n", "\"mode_auto\" (Mode Auto)\n",
                                          "\"mode_off\" (Mode Off) (Disabled)\n"};
    auto expect_game_list = [&](const std::string& out) {
        EXPECT_THAT(out, HasSubstr(game_line));
        EXPECT_THAT(out, HasSubstr(no_rom_line));
    };
    auto expect_mode_list = [&](const std::string& out) {
        for (const std::string& line : mode_lines_all) EXPECT_THAT(out, HasSubstr(line));
        // plain is a mod but not a game mode, so it must never appear in the mode list. mode_off
        // does appear, marked "(Disabled)".
        EXPECT_THAT(out, Not(HasSubstr("\"plain\" (")));
    };

    // No arguments, and options parse_cli does not act on, print nothing.
    EXPECT_EQ(run_cli({"prog"}), "");
    EXPECT_EQ(run_cli({"prog", "--verbose", "ltg"}), "");

    std::string out = run_cli({"prog", "--game"});
    EXPECT_THAT(out, testing::StartsWith("No argument was specified for the game. Possible options are:\n"));
    expect_game_list(out);

    // --game-mode without a preceding --game cannot list modes, because the modes come from the
    // chosen game's mods.
    EXPECT_EQ(run_cli({"prog", "--game-mode"}),
              "No argument was specified for the game mode. The game must be specified first to show the "
              "options.\n");

    out = run_cli({"prog", "--game", "nope"});
    EXPECT_THAT(out, testing::StartsWith("Game \"nope\" is not available. Possible options are:\n"));
    expect_game_list(out);

    // A known game without a valid ROM prints two messages: the ROM notice, then the not-available
    // message with the game list.
    out = run_cli({"prog", "--game", "ltn"});
    EXPECT_THAT(out, testing::StartsWith("Game \"ltn\" does not have a valid ROM. Please select a ROM on the "
                                         "launcher first.\nGame \"ltn\" is not available. Possible options are:\n"));
    expect_game_list(out);

    out = run_cli({"prog", "--game", "ltg", "--game-mode"});
    EXPECT_THAT(out, testing::StartsWith("No argument was specified for the game mode. Possible options are:\n"));
    expect_mode_list(out);

    // A disabled mode fails the same two-step way as a game without a ROM.
    out = run_cli({"prog", "--game", "ltg", "--game-mode", "mode_off"});
    EXPECT_THAT(out, testing::StartsWith("Game mode \"mode_off\" is disabled. Please enable it on the mods menu "
                                         "first.\nGame mode \"mode_off\" is not available. Possible options are:\n"));
    expect_mode_list(out);

    out = run_cli({"prog", "--game", "ltg", "--game-mode", "plain"});
    EXPECT_THAT(out, testing::StartsWith("Game mode \"plain\" is not available. Possible options are:\n"));
    expect_mode_list(out);

    // Every case above ended in an error message, so no start was requested.
    EXPECT_EQ(recomp::get_game_status(), recomp::GameStatus::Waiting) << "nothing above starts the game";

    // --game-mode may come before --game. This is the one case that starts a game, which is why it
    // runs last.
    EXPECT_EQ(run_cli({"prog", "--game-mode", "mode_auto", "--game", "ltg"}), "");
    EXPECT_EQ(recomp::get_game_status(), recomp::GameStatus::Running);
    EXPECT_EQ(recomp::current_game_id(), "lt_game");
    EXPECT_EQ(recomp::current_mod_game_id(), "ltg");
    EXPECT_EQ(recomp::get_mod_context().get_latest_game_mode_id(), "mode_auto");
}

} // namespace

namespace {
// -1 means load_mods_config never ran, 0 means the other thread found the mutex free, and 1 means
// it was held.
std::atomic<int> lock_seen_by_list_reader{-1};
}

// The mod scan and the reading of the mods list are one locked step: no other
// thread's call into the mod registry falls between them.
TEST_F(Launcher, ModScanAndModListAreOneLockedStep) {
    // The original services are put back at the end so the fixture's mods_of lookup stays in place
    // for other tests.
    const recomp::mods::LauncherServices saved = recomp::mods::get_launcher_services();
    recomp::mods::LauncherServices probing = saved;
    probing.scan_mod_folder = [](const std::filesystem::path&) { return std::vector<recomp::mods::ModOpenFailure>{}; };
    // The probe runs inside scan_mods between the scan and the list read. It uses a separate
    // thread because the calling thread is the one expected to hold the lock. If the mutex were
    // released in between, try_lock would succeed and record 0.
    probing.load_mods_config = [] {
        std::thread other([] {
            const bool taken = recomp::mod_context_mutex.try_lock();
            // The mutex is unlocked again only when try_lock took it, so the probe never leaves it
            // held.
            if (taken) recomp::mod_context_mutex.unlock();
            lock_seen_by_list_reader = taken ? 0 : 1;
        });
        other.join();
    };
    recomp::mods::set_launcher_services(probing);
    recomp::mods::scan_mods();
    EXPECT_EQ(lock_seen_by_list_reader.load(), 1) << "another thread took the lock between the scan and the list";

    // The registry's own services under that one lock: the list is applied.
    krvl_test::write_file(config / "mods" / "lt_mod" / "mod.json",
                          R"({"game_id": "ltg", "id": "lt_mod", "display_name": "LT", "version": "1.0.0",)"
                          R"( "authors": [], "minimum_recomp_version": "0.0.0", "enabled_by_default": false})");
    krvl_test::write_file(config / "mods.json", R"({"enabled_mods": ["lt_mod"], "mod_order": ["lt_mod"]})");
    {
        // Setting the config path goes under the same mutex as every other registry call.
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::get_mod_context().set_mods_config_path(config / "mods.json");
    }
    // This replaces the probing services with the registry's own, so the second scan really reads
    // mods.json.
    recomp::mods::install_launcher_services();
    recomp::mods::scan_mods();
    recomp::mods::set_launcher_services(saved);
    // lt_mod is enabled only because mods.json lists it; its manifest sets enabled_by_default to
    // false.
    EXPECT_TRUE(recomp::mods::is_mod_enabled("lt_mod"));
    recomp::mods::close_mods();
}
