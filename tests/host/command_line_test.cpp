// The command line: options, values, errors with their statuses, the
// combinations of the checks, the banner and the ROM path choice.

#include <gtest/gtest.h>

#include <initializer_list>

#include "host_test_support.hpp"

using namespace host_test;
using krvl::CommandLineResult;

namespace {

// Turns each word into the platform's native string type through native() and hands the whole list
// to parse_command_line, so every case below is written as plain ASCII views.
CommandLineResult parse(std::initializer_list<std::string_view> words) {
    std::vector<krvl::NativeString> native_words;
    for (std::string_view w : words) native_words.push_back(native(w));
    return krvl::parse_command_line(native_words);
}

// Expected for an unrecognised option, a bare "--", and a value option that ends the line with no
// value after it.
constexpr std::string_view unknown = "Unknown or incomplete option. Use --help.\n";
constexpr std::string_view height_error = "--render-height expects native, 720, 1080 or 2160 (4k).\n";
constexpr std::string_view original_error = "--original-resolution expects game, off, half or full.\n";
constexpr std::string_view graphics_error = "--graphics-check requires --headless.\n";
// Two rules share this text: --presentation-check needs --headless and cannot be combined with
// --resolution-check.
constexpr std::string_view presentation_error = "--presentation-check requires --headless and no --resolution-check.\n";
constexpr std::string_view intro_error = "--intro-check requires --headless and cannot be combined with --graphics-check.\n";
constexpr std::string_view resolution_error =
    "--resolution-check requires --headless, native rendering and no --intro-check.\n";

// Every case here must end with Action::Exit. Only --help gives status 0 and fills out_text with
// the usage; each error gives status 2, an empty out_text and its text in err_text. Words are read
// left to right, so "--help --bogus" exits with help, while "--render-height bad --help" fails on
// the bad value before --help is reached.
TEST(CommandLine, EarlyExitsWithTheirTextsAndStatuses) {
    const struct {
        std::initializer_list<std::string_view> words;
        int status;
        std::string_view err;
        bool usage;
    } cases[] = {
        {{"--help"}, 0, "", true},
        {{"--help", "--bogus"}, 0, "", true},   // words are taken left to right
        {{"--bogus", "--help"}, 2, unknown, false},
        {{"--"}, 2, unknown, false},
        {{"--rom"}, 2, unknown, false},          // a value option without its value
        {{"--seconds"}, 2, unknown, false},
        {{"--render-height"}, 2, unknown, false},
        {{"--original-resolution"}, 2, unknown, false},
        {{"rom.z64", "--rom"}, 2, unknown, false},
        {{"--render-height", "480"}, 2, height_error, false},
        {{"--render-height", "4K2"}, 2, height_error, false},
        {{"--render-height", "Native"}, 2, height_error, false},
        {{"--render-height", "bad", "--help"}, 2, height_error, false},
        {{"--original-resolution", "Full"}, 2, original_error, false},
        {{"--original-resolution", ""}, 2, original_error, false},
        {{"--graphics-check"}, 2, graphics_error, false},
        {{"--graphics-check", "--intro-check"}, 2, graphics_error, false}, // first failing rule wins
        {{"--presentation-check"}, 2, presentation_error, false},
        {{"--headless", "--presentation-check", "--resolution-check"}, 2, presentation_error, false},
        {{"--intro-check"}, 2, intro_error, false},
        {{"--headless", "--intro-check", "--graphics-check"}, 2, intro_error, false},
        {{"--resolution-check"}, 2, resolution_error, false},
        {{"--headless", "--resolution-check", "--intro-check"}, 2, resolution_error, false},
        {{"--headless", "--resolution-check", "--render-height", "720"}, 2, resolution_error, false},
        {{"--headless", "--resolution-check", "--render-height", "4k"}, 2, resolution_error, false},
    };
    // The joined words are appended to each failure message so a failing case can be told apart
    // from the others.
    for (const auto& c : cases) {
        std::string line;
        for (auto w : c.words) line += std::string(w) + " ";
        const CommandLineResult r = parse(c.words);
        EXPECT_EQ(r.action, CommandLineResult::Action::Exit) << line;
        EXPECT_EQ(r.exit_status, c.status) << line;
        EXPECT_EQ(r.err_text, c.err) << line;
        // Only the --help cases print the usage, and they print it on out_text, not err_text.
        EXPECT_EQ(r.out_text, c.usage ? krvl::usage_text() : "") << line;
    }
}

TEST(CommandLine, OptionsThatRun) {
    const struct {
        std::initializer_list<std::string_view> words;
        void (*check)(const krvl::RunOptions&);
    } cases[] = {
        {{}, [](const krvl::RunOptions& o) {
             // With no words at all, every flag is off and rom_given is false, so the ROM path
             // falls back to the default below.
             EXPECT_FALSE(o.headless || o.graphics_check || o.intro_check || o.presentation_check ||
                          o.resolution_check || o.verify_only || o.rom_given);
             EXPECT_EQ(o.rom_path, std::filesystem::path("karvelo_rom/normalized/Karvelo (USA).z64"));
             // -1 means no --render-height was given, which differs from 0 for "native" or "0".
             EXPECT_EQ(o.render_height, -1);
             // -2 means no --original-resolution was given; the accepted words map to -1 through
             // 2.
             EXPECT_EQ(o.original_resolution, -2);
             // The --seconds cases below show the clamp into 1..3600: "0", "-5" and "abc" give 1;
             // "99999" and a 20-digit number that overflows give 3600; " 12s" gives 12, so a
             // leading space and trailing letters are tolerated.
             EXPECT_EQ(o.seconds, 4);
         }},
        {{"--seconds", "0"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.seconds, 1); }},
        {{"--seconds", "abc"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.seconds, 1); }},
        {{"--seconds", "-5"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.seconds, 1); }},
        {{"--seconds", "99999"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.seconds, 3600); }},
        {{"--seconds", "99999999999999999999"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.seconds, 3600); }},
        {{"--seconds", " 12s"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.seconds, 12); }},
        {{"--seconds", "3600"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.seconds, 3600); }},
        {{"--seconds", "--headless"}, [](const krvl::RunOptions& o) { // the next word is the value
             // "--headless" is taken as the value of --seconds, is not a number and so gives 1.
             EXPECT_EQ(o.seconds, 1);
             // Because the word was used up as a value, it never switches headless mode on.
             EXPECT_FALSE(o.headless);
         }},
        {{"--render-height", "0"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.render_height, 0); }},
        {{"--render-height", "native"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.render_height, 0); }},
        {{"--render-height", "720"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.render_height, 720); }},
        {{"--render-height", "1080"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.render_height, 1080); }},
        {{"--render-height", "2160"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.render_height, 2160); }},
        {{"--render-height", "4k"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.render_height, 2160); }},
        {{"--render-height", "4K"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.render_height, 2160); }},
        {{"--original-resolution", "game"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.original_resolution, -1); }},
        {{"--original-resolution", "off"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.original_resolution, 0); }},
        {{"--original-resolution", "half"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.original_resolution, 1); }},
        {{"--original-resolution", "full"}, [](const krvl::RunOptions& o) { EXPECT_EQ(o.original_resolution, 2); }},
        {{"--rom", "a.z64"}, [](const krvl::RunOptions& o) {
             EXPECT_TRUE(o.rom_given);
             EXPECT_EQ(o.rom_path, std::filesystem::path("a.z64"));
         }},
        {{"--rom", "--headless"}, [](const krvl::RunOptions& o) { // a value that looks like an option
             // A value option takes the next word as it is, even when that word starts with "--".
             EXPECT_EQ(o.rom_path, std::filesystem::path("--headless"));
             EXPECT_FALSE(o.headless);
         }},
        {{"a.z64", "-x"}, [](const krvl::RunOptions& o) { // single dash: a path; a later one wins
             EXPECT_TRUE(o.rom_given);
             // Words starting with a single dash are positional ROM paths; when two are given, the
             // later one replaces the first.
             EXPECT_EQ(o.rom_path, std::filesystem::path("-x"));
         }},
        {{"--verify-rom", "b.v64"}, [](const krvl::RunOptions& o) {
             EXPECT_TRUE(o.verify_only);
             // --verify-rom takes its path the same way --rom does and also sets verify_only.
             EXPECT_EQ(o.rom_path, std::filesystem::path("b.v64"));
         }},
        {{"--headless", "--seconds", "10", "--graphics-check"}, [](const krvl::RunOptions& o) {
             EXPECT_TRUE(o.headless && o.graphics_check);
             EXPECT_EQ(o.seconds, 10);
         }},
        {{"--headless", "--intro-check", "--presentation-check"},
         [](const krvl::RunOptions& o) { EXPECT_TRUE(o.intro_check && o.presentation_check); }},
        {{"--headless", "--graphics-check", "--resolution-check", "--render-height", "native"},
         [](const krvl::RunOptions& o) {
             // --resolution-check can be combined with --graphics-check as long as the render
             // height is native.
             EXPECT_TRUE(o.resolution_check && o.graphics_check);
             EXPECT_EQ(o.render_height, 0);
         }},
    };
    // ASSERT_EQ returns from the whole test, so a case that unexpectedly exits stops the loop and
    // reports its err_text; checking its options would be meaningless.
    for (const auto& c : cases) {
        std::string line;
        for (auto w : c.words) line += std::string(w) + " ";
        // SCOPED_TRACE labels every failure raised inside the case's check function with the words
        // that produced it.
        SCOPED_TRACE(line);
        const CommandLineResult r = parse(c.words);
        ASSERT_EQ(r.action, CommandLineResult::Action::Run) << r.err_text;
        EXPECT_EQ(r.err_text, "");
        EXPECT_EQ(r.out_text, "");
        c.check(r.options);
    }
}

TEST(CommandLine, BannerAndUsageTexts) {
    // The banner is framed by two rules of 52 '=' characters each and ends with a blank line.
    const std::string rule(52, '=');
    EXPECT_EQ(krvl::banner_text(), rule + "\n Karvelo (N64) - Native PC Port Runner\n"
                                          " Experimental Windows port - user ROM required\n" +
                                       rule + "\n\n");
    EXPECT_EQ(krvl::usage_text(),
              "Usage: krvl_native.exe [--rom] <own ROM.z64|v64|n64> [--render-height native|720|1080|2160|4k] "
              "[--original-resolution game|off|half|full] [--headless --seconds N [--graphics-check | "
              "--intro-check] [--resolution-check | --presentation-check]] [--verify-rom]\n");
}

// internal_resolution_line writes "native" for 0 and "<height>p (4:3)" otherwise; for example, 720
// gives "720p (4:3)". The F6 tail is the same for every height.
TEST(CommandLine, StartUpLines) {
    EXPECT_EQ(krvl::verified_rom_line(12582912), "[Host] Verified Karvelo USA v0 (12582912 bytes).\n");
    const std::string tail = "; F6 cycles native/720p/1080p/4K. Native timing plus hardware HD.\n";
    EXPECT_EQ(krvl::internal_resolution_line(0), "[Graphics] Internal resolution: native" + tail);
    EXPECT_EQ(krvl::internal_resolution_line(720), "[Graphics] Internal resolution: 720p (4:3)" + tail);
    EXPECT_EQ(krvl::internal_resolution_line(2160), "[Graphics] Internal resolution: 2160p (4:3)" + tail);
}

TEST(CommandLine, OwnWordsMatchTheArgumentsThisTestGot) {
    // gtest keeps the argv it was started with; the platform's own reading of
    // the command line must give the same words after the program name.
    const std::vector<std::string> argv = testing::internal::GetArgvs();
    // The platform's own reading of the command line is optional; an empty result fails here
    // before any comparison.
    const auto words = krvl::command_line_words();
    ASSERT_TRUE(words.has_value());
    // argv also holds the program name, so it has exactly one more entry than the words.
    ASSERT_EQ(words->size() + 1, argv.size());
    // Word i lines up with argv[i + 1] because argv[0] is the program name.
    for (std::size_t i = 0; i < words->size(); ++i) EXPECT_EQ((*words)[i], native(argv[i + 1])) << i;
}

TEST(CommandLine, OriginalResolutionWordsAreCaseSensitive) {
    const struct {
        std::string_view word;
        int value;
    } cases[] = {{"game", -1}, {"off", 0}, {"half", 1}, {"full", 2}, {"Full", -2}, {"HALF", -2},
                 {"", -2},     {"gam", -2}, {"game ", -2}, {" off", -2}};
    for (const auto& c : cases) {
        EXPECT_EQ(krvl::original_resolution_value(c.word), c.value) << "'" << c.word << "'";
        // The wide copy widens each char one by one, which is enough for these ASCII words, so
        // that the wide overload must agree with the narrow one.
        const std::wstring wide(c.word.begin(), c.word.end());
        EXPECT_EQ(krvl::original_resolution_value(std::wstring_view(wide)), c.value) << "'" << c.word << "'";
    }
}

// The dialog's result is relative, which shows that a picked path is joined to the start folder.
std::filesystem::path picked() { return std::filesystem::path("picked") / "chosen.n64"; }
// An empty path stands for a cancelled dialog, which must lead to a quiet exit.
std::filesystem::path cancelled() { return {}; }

// The dialog is offered only when no ROM was given, neither verify nor headless mode is on, and
// the default path is missing. A given path is loaded without a dialog even when it is missing,
// and verify or headless runs keep the default path, so any failure comes when the file is opened.
TEST(RomChoice, DialogOnlyForAPlainMissingDefault) {
    TempDir dir;
    const std::filesystem::path start = dir.path();
    krvl::RunOptions plain;
    krvl::RunOptions given;
    given.rom_path = "mine.z64";
    given.rom_given = true;
    krvl::RunOptions verify;
    verify.verify_only = true;
    krvl::RunOptions headless;
    headless.headless = true;
    // The default path is relative and resolved against the start folder.
    const std::filesystem::path default_abs = start / "karvelo_rom/normalized/Karvelo (USA).z64";

    const struct {
        const char* name;
        const krvl::RunOptions* options;
        bool exists, dialog_available;
        std::filesystem::path (*dialog)();
        krvl::RomChoice::Action action;
        std::filesystem::path path;
    } cases[] = {
        {"default present", &plain, true, true, picked, krvl::RomChoice::Action::Load, default_abs},
        {"default missing, dialog", &plain, false, true, picked, krvl::RomChoice::Action::Load, start / picked()},
        {"default missing, cancel", &plain, false, true, cancelled, krvl::RomChoice::Action::ExitQuietly, {}},
        {"default missing, no dialog", &plain, false, false, nullptr, krvl::RomChoice::Action::Fail, {}},
        {"given and missing", &given, false, true, picked, krvl::RomChoice::Action::Load, start / "mine.z64"},
        {"verify and missing", &verify, false, false, nullptr, krvl::RomChoice::Action::Load, default_abs},
        {"headless and missing", &headless, false, false, nullptr, krvl::RomChoice::Action::Load, default_abs},
    };
    for (const auto& c : cases) {
        // The arguments are the options, the folder relative paths are joined to, whether the ROM
        // path exists, whether a dialog can be shown, and the dialog itself, which is null when
        // none is available.
        const krvl::RomChoice choice = krvl::choose_rom_path(*c.options, start, c.exists, c.dialog_available, c.dialog);
        EXPECT_EQ(choice.action, c.action) << c.name;
        // The path is only meaningful for Load, so it is not compared for the other actions.
        if (c.action == krvl::RomChoice::Action::Load) {
            EXPECT_EQ(choice.path, c.path) << c.name;
        }
        if (c.action == krvl::RomChoice::Action::Fail) {
            // The failure text must say how to give a ROM and where the default is looked for.
            EXPECT_NE(choice.error.find("--rom"), std::string::npos) << choice.error;
            EXPECT_NE(choice.error.find("karvelo_rom/normalized/Karvelo (USA).z64"), std::string::npos) << choice.error;
        }
    }
    // An absolute path is kept as it is.
    krvl::RunOptions absolute = given;
    // An absolute ROM path is not joined to the start folder ("elsewhere" here) and is returned
    // even when it does not exist.
    absolute.rom_path = dir / "abs.z64";
    EXPECT_EQ(krvl::choose_rom_path(absolute, "elsewhere", false, false, nullptr).path, dir / "abs.z64");
}

TEST(RomChoice, PathExistence) {
    TempDir dir;
    // A one-byte file is enough; only existence is tested here, not contents.
    write_file(dir / "file.z64", "x");
    EXPECT_TRUE(krvl::rom_path_exists(dir / "file.z64"));
    EXPECT_TRUE(krvl::rom_path_exists(dir.path())); // a folder exists (and then fails to open)
    EXPECT_FALSE(krvl::rom_path_exists(dir / "missing.z64"));
    // A missing parent folder gives false rather than an error.
    EXPECT_FALSE(krvl::rom_path_exists(dir / "missing" / "deeper.z64"));
}

} // namespace
