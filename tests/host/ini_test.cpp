// krvl.ini: the private-profile rules over text, the same rules through the
// platform's file functions, and the start-up settings built on them.

#include <gtest/gtest.h>

#include "host/ini_file.hpp"
#include "host_test_support.hpp"

using namespace host_test;

namespace {

// One lookup: the file text, the section and key to find, the default, and the buffer size in
// characters counting the terminating null. expected is what comes back.
struct ReadCase {
    const char* name;
    std::string_view text, section, key, default_value;
    std::size_t buffer;
    std::string_view expected;
};

// These rows run against both IniText and the platform's profile functions, so they fix the
// behaviour the two share. Names match without regard to case and with blanks trimmed, and a
// matching pair of quotes is removed. The first key in the first matching section wins, and a line
// without '=' is no key. A buffer of 5 keeps 4 characters, and a default is cut the same way and
// loses trailing blanks.
const ReadCase read_cases[] = {
    {"plain", "[Graphics]\r\nRenderHeight=720\r\n", "Graphics", "RenderHeight", "x", 32, "720"},
    {"names ignore case", "[graphics]\nrenderheight=1080\n", "GRAPHICS", "RenderHeight", "x", 32, "1080"},
    {"blanks trimmed", "  [Graphics]  \n \t RenderHeight  =  720  \n", "Graphics", "RenderHeight", "x", 32, "720"},
    {"lookup names trimmed", "[Graphics]\nRenderHeight=720\n", " Graphics ", " RenderHeight ", "x", 32, "720"},
    {"missing key", "[Graphics]\nRenderHeight=720\n", "Graphics", "OriginalResolution", "game", 32, "game"},
    {"missing section", "[Other]\nOriginalResolution=off\n", "Graphics", "OriginalResolution", "game", 32, "game"},
    {"empty file", "", "Graphics", "OriginalResolution", "game", 32, "game"},
    {"empty value", "[Graphics]\nOriginalResolution=\n", "Graphics", "OriginalResolution", "game", 32, ""},
    {"empty key name", "[Graphics]\n\n=half\n", "Graphics", "", "game", 32, "half"},
    {"double quotes", "[Graphics]\nOriginalResolution=\"half\"\n", "Graphics", "OriginalResolution", "x", 32, "half"},
    {"single quotes", "[Graphics]\nOriginalResolution='off'\n", "Graphics", "OriginalResolution", "x", 32, "off"},
    {"unmatched quotes", "[Graphics]\nOriginalResolution=\"half'\n", "Graphics", "OriginalResolution", "x", 32,
     "\"half'"},
    {"first key wins", "[Graphics]\nRenderHeight=720\nRenderHeight=1080\n", "Graphics", "RenderHeight", "x", 32,
     "720"},
    {"other section's key", "[Other]\nRenderHeight=720\n[Graphics]\n", "Graphics", "RenderHeight", "x", 32, "x"},
    {"comment is not the key", "[Graphics]\n;RenderHeight=720\n", "Graphics", "RenderHeight", "x", 32, "x"},
    {"equals in value", "[Graphics]\nKey=a=b\n", "Graphics", "Key", "x", 32, "a=b"},
    {"cut to buffer", "[Graphics]\nKey=abcdefghij\n", "Graphics", "Key", "x", 5, "abcd"},
    {"default cut to buffer", "", "Graphics", "Key", "abcdefghij", 4, "abc"},
    {"default trailing blanks", "", "Graphics", "Key", "game  ", 32, "game"},
    {"utf-8 mark", "\xEF\xBB\xBF[Graphics]\nRenderHeight=720\n", "Graphics", "RenderHeight", "x", 32, "720"},
    {"no final newline", "[Graphics]\nRenderHeight=720", "Graphics", "RenderHeight", "x", 32, "720"},
    {"key without equals", "[Graphics]\nOriginalResolution\n", "Graphics", "OriginalResolution", "game", 32, "game"},
    {"only the first section", "[Graphics]\nA=1\n[Other]\n[Graphics]\nB=2\n", "Graphics", "B", "x", 32, "x"},
    {"carriage returns only", "[Graphics]\rRenderHeight=720\r", "Graphics", "RenderHeight", "x", 32, "720"},
};

// Cases where the profile rules themselves (not the platform) decide; checked
// on the text only.
const ReadCase text_only_cases[] = {
    {"zero buffer", "[Graphics]\nKey=abc\n", "Graphics", "Key", "x", 0, ""},
};

// get_string returns at most buffer - 1 characters, so a zero buffer gives an empty string even
// when the key exists.
TEST(IniRules, ReadStrings) {
    for (const ReadCase& c : read_cases) {
        EXPECT_EQ(krvl::IniText(c.text).get_string(c.section, c.key, c.default_value, c.buffer), c.expected) << c.name;
    }
    for (const ReadCase& c : text_only_cases) {
        EXPECT_EQ(krvl::IniText(c.text).get_string(c.section, c.key, c.default_value, c.buffer), c.expected) << c.name;
    }
}

struct IntCase {
    std::string_view value; // the line after "Key", or empty for no key
    std::uint32_t expected;
};
// Leading digits are read and the rest ignored, a 0x prefix is hex, quotes are stripped, and -1
// wraps to 0xFFFFFFFF. Text with no digits gives 0, but an empty value or a missing key gives the
// default 5.
const IntCase int_cases[] = {
    {"=720", 720}, {"= 720 ", 720}, {"=720abc", 720}, {"=abc", 0},        {"=", 5},
    {"=-1", 0xFFFFFFFFu}, {"=+12", 12}, {"=0x2D0", 720}, {"=\"1080\"", 1080}, {"", 5},
};

TEST(IniRules, ReadIntegers) {
    for (const IntCase& c : int_cases) {
        const std::string text = c.value.empty() ? "[Graphics]\n" : "[Graphics]\nKey" + std::string(c.value) + "\n";
        EXPECT_EQ(krvl::IniText(text).get_int("Graphics", "Key", 5), c.expected) << c.value;
    }
}

// set replaces the first matching key in place, keeping its spelling and its section's but
// dropping blanks around '='. A new key goes after the section's last key line, before any blank
// lines. A new section goes at the end, after a missing final newline is added. A new file uses
// CRLF, while an existing file keeps its own line endings.
TEST(IniRules, WritesKeepOtherLines) {
    const struct {
        const char* name;
        std::string_view before, section, key, value, after;
    } cases[] = {
        {"new file", "", "Graphics", "RenderHeight", "0", "[Graphics]\r\nRenderHeight=0\r\n"},
        {"new key", "[Graphics]\nRenderHeight=0\n", "Graphics", "OriginalResolution", "game",
         "[Graphics]\nRenderHeight=0\nOriginalResolution=game\n"},
        {"replace keeps the name", "[graphics]\r\nrenderheight = 720\r\n", "Graphics", "RenderHeight", "1080",
         "[graphics]\r\nrenderheight=1080\r\n"},
        {"new key before blank lines", "[Graphics]\nA=1\n\n[Other]\nB=2\n", "Graphics", "C", "3",
         "[Graphics]\nA=1\nC=3\n\n[Other]\nB=2\n"},
        {"new section after unterminated line", "; settings\n[Other]\nB=2", "Graphics", "X", "1",
         "; settings\n[Other]\nB=2\n[Graphics]\nX=1\n"},
        {"first of two sections", "[G]\nA=1\n[G]\nA=2\n", "g", "a", "9", "[G]\nA=9\n[G]\nA=2\n"},
        {"key without equals gets one", "[G]\nflag\n", "G", "FLAG", "1", "[G]\nflag=1\n"},
    };
    for (const auto& c : cases) {
        krvl::IniText ini(c.before);
        ini.set(c.section, c.key, c.value);
        EXPECT_EQ(ini.text(), c.after) << c.name;
    }
}

// UTF-16LE bytes of ASCII text, with the byte-order mark.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// decode_ini_bytes turns a file's bytes into text plus the encoding it came in, and
// encode_ini_text must give the same bytes back. An FF FE mark means UTF-16LE, decoded to UTF-8
// without the mark. Anything else, including an empty file, one byte or a UTF-8 mark, passes
// through as bytes, with the mark kept for the read rules to skip. An odd length, an unpaired
// surrogate or an FE FF mark means the file is not text.
TEST(IniEncoding, DecodeAndEncodeBack) {
    using krvl::IniEncoding;
    const struct {
        const char* name;
        std::string bytes;
        std::optional<std::string> text; // nothing: not text
        IniEncoding encoding;
    } cases[] = {
        {"8-bit", "[G]\r\nK=\xE9\r\n", "[G]\r\nK=\xE9\r\n", IniEncoding::bytes},
        {"UTF-8 mark stays for the rules", "\xEF\xBB\xBF[G]", "\xEF\xBB\xBF[G]", IniEncoding::bytes},
        {"empty", "", "", IniEncoding::bytes},
        {"one byte", "\xFF", "\xFF", IniEncoding::bytes},
        {"UTF-16LE mark only", "\xFF\xFE", "", IniEncoding::utf16le},
        {"UTF-16LE", utf16le("[Graphics]\r\nRenderHeight=720\r\n"), "[Graphics]\r\nRenderHeight=720\r\n",
         IniEncoding::utf16le},
        {"UTF-16LE two- and three-byte forms", std::string("\xFF\xFE\xE9\x00\xAC\x20\xFF\x07", 8),
         "\xC3\xA9\xE2\x82\xAC\xDF\xBF", IniEncoding::utf16le},
        {"UTF-16LE surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE\xFF\xDB\xFF\xDF", 10),
         "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", IniEncoding::utf16le},
        {"UTF-16LE odd length", std::string("\xFF\xFE" "a\0b", 5), std::nullopt, IniEncoding::utf16le},
        {"UTF-16LE high surrogate at the end", std::string("\xFF\xFE" "a\0\x3D\xD8", 6), std::nullopt,
         IniEncoding::utf16le},
        {"UTF-16LE high surrogate before a letter", std::string("\xFF\xFE\x3D\xD8" "a\0", 6), std::nullopt,
         IniEncoding::utf16le},
        {"UTF-16LE low surrogate first", std::string("\xFF\xFE\x00\xDE\x3D\xD8", 6), std::nullopt,
         IniEncoding::utf16le},
        {"UTF-16BE", std::string("\xFE\xFF\0a", 4), std::nullopt, IniEncoding::bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<krvl::IniBytes> decoded = krvl::decode_ini_bytes(c.bytes);
        ASSERT_EQ(decoded.has_value(), c.text.has_value());
        if (!decoded) continue;
        EXPECT_EQ(decoded->text, *c.text);
        EXPECT_EQ(decoded->encoding, c.encoding);
        // The round trip keeps a rewritten file in the encoding it was read in.
        EXPECT_EQ(krvl::encode_ini_text(decoded->text, decoded->encoding), c.bytes);
    }
    // Text that is not well-formed UTF-8 has no UTF-16LE form.
    for (std::string_view bad : {"a\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        EXPECT_FALSE(krvl::encode_ini_text(bad, IniEncoding::utf16le).has_value()) << bad;
        // In the bytes encoding the same malformed text passes through unchanged.
        EXPECT_EQ(krvl::encode_ini_text(bad, IniEncoding::bytes), std::string(bad));
    }
}

class IniFiles : public ::testing::Test {
protected:
    TempDir dir;
    int next = 0;
    // A fresh name for every file: profile readers may cache by name.
    std::filesystem::path fresh(std::string_view text) {
        const auto path = dir / ("settings" + std::to_string(next++) + ".ini");
        write_file(path, text);
        return path;
    }
};

// The same rows through real files: ini_get_string and ini_get_int must agree with IniText, and a
// missing file yields the default.
TEST_F(IniFiles, PlatformReadsFollowTheRules) {
    for (const ReadCase& c : read_cases) {
        const auto path = fresh(c.text);
        EXPECT_EQ(krvl::ini_get_string(path, c.section, c.key, c.default_value, c.buffer), c.expected) << c.name;
    }
    for (const IntCase& c : int_cases) {
        const auto path = fresh(c.value.empty() ? "[Graphics]\n" : "[Graphics]\nKey" + std::string(c.value) + "\n");
        EXPECT_EQ(krvl::ini_get_int(path, "Graphics", "Key", 5), c.expected) << c.value;
    }
    EXPECT_EQ(krvl::ini_get_string(dir / "missing.ini", "Graphics", "Key", "game", 32), "game");
    EXPECT_EQ(krvl::ini_get_int(dir / "missing.ini", "Graphics", "Key", 7), 7u);
}

// ini_write_string creates the file on first write, and later writes keep other sections. The
// third call, using other letter case, replaces the second call's value rather than adding a line.
TEST_F(IniFiles, PlatformWritesCreateAndKeep) {
    const auto path = dir / "written.ini";
    ASSERT_TRUE(krvl::ini_write_string(path, "Other", "Keep", "yes"));
    ASSERT_TRUE(krvl::ini_write_string(path, "Graphics", "RenderHeight", "0"));
    ASSERT_TRUE(krvl::ini_write_string(path, "graphics", "renderheight", "720"));
    ASSERT_TRUE(krvl::ini_write_string(path, "Graphics", "OriginalResolution", "half"));
    EXPECT_EQ(krvl::ini_get_string(path, "Other", "Keep", "", 32), "yes");
    EXPECT_EQ(krvl::ini_get_int(path, "Graphics", "RenderHeight", 0), 720u);
    EXPECT_EQ(krvl::ini_get_string(path, "Graphics", "OriginalResolution", "", 32), "half");
    // One key line each: the second write replaced the first.
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("RenderHeight"), text.rfind("RenderHeight")) << text;
    // Nothing but the file is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // Writing fails when the folder does not exist. No folder is created.
    EXPECT_FALSE(krvl::ini_write_string(dir / "no_such_folder" / "krvl.ini", "Graphics", "RenderHeight", "0"));
}

// Maps the file and command-line requests to a render height and an original-resolution mode. The
// rows show off, half and full giving 0, 1 and 2 and game giving -1. A height such as 480 or
// non-numeric text gives 0. A height request other than -1 or a mode request other than -2
// replaces the file value. HALF in capitals warns and falls back to game. Headless runs use only
// the requests.
TEST_F(IniFiles, StartUpSettings) {
    const struct {
        const char* name;
        std::string_view text; // "-" for no file
        bool headless;
        int requested_height, requested_original;
        int height, original;
        bool warned;
        bool unchanged;
    } cases[] = {
        {"values", "[Graphics]\nRenderHeight=720\nOriginalResolution=half\n", false, -1, -2, 720, 1, false, true},
        {"names ignore case", "[graphics]\nrenderheight=2160\noriginalresolution=off\n", false, -1, -2, 2160, 0, false,
         true},
        {"unsupported height", "[Graphics]\nRenderHeight=480\nOriginalResolution=full\n", false, -1, -2, 0, 2, false,
         true},
        {"bad height text", "[Graphics]\nRenderHeight=tall\nOriginalResolution=game\n", false, -1, -2, 0, -1, false,
         true},
        {"wrong case value", "[Graphics]\nRenderHeight=0\nOriginalResolution=HALF\n", false, -1, -2, 0, -1, true, true},
        {"command line wins", "[Graphics]\nRenderHeight=720\nOriginalResolution=half\n", false, 1080, 0, 1080, 0, false,
         true},
        {"headless ignores the file", "[Graphics]\nRenderHeight=720\nOriginalResolution=full\n", true, -1, -2, 0, -1,
         false, true},
        {"headless with requests", "[Graphics]\nOriginalResolution=HALF\n", true, 720, 2, 720, 2, false, true},
        {"headless leaves a UTF-8 mark", "\xEF\xBB\xBF[Graphics]\nOriginalResolution=half\n", true, -1, -2, 0, -1,
         false, true},
    };
    for (const auto& c : cases) {
        const auto path = fresh(c.text);
        const krvl::GraphicsSettings s =
            krvl::load_graphics_settings(path, c.headless, c.requested_height, c.requested_original);
        EXPECT_EQ(s.render_height, c.height) << c.name;
        EXPECT_EQ(s.original_resolution, c.original) << c.name;
        EXPECT_EQ(s.warnings, c.warned ? "[Graphics] Invalid OriginalResolution; using game.\n" : "") << c.name;
        // Every row keeps the file unchanged: each interactive row already has both keys, and the
        // headless rows never write, even when keys are missing.
        if (c.unchanged) {
            EXPECT_EQ(read_file(path), c.text) << c.name;
        }
    }
}

// An interactive run writes any key that is missing, or an OriginalResolution that is empty, in
// the file's own encoding and keeps the other lines.
TEST_F(IniFiles, StartUpCompletesTheFile) {
    // Interactive run without a file: created with both keys.
    const auto created = dir / "created.ini";
    krvl::GraphicsSettings s = krvl::load_graphics_settings(created, false, -1, -2);
    EXPECT_EQ(s.render_height, 0);
    EXPECT_EQ(s.original_resolution, -1);
    EXPECT_EQ(s.warnings, "");
    EXPECT_EQ(krvl::ini_get_string(created, "Graphics", "RenderHeight", "", 32), "0");
    EXPECT_EQ(krvl::ini_get_string(created, "Graphics", "OriginalResolution", "", 32), "game");

    // The key present but empty: warned, and "game" written.
    const auto empty = fresh("[Graphics]\nRenderHeight=1080\nOriginalResolution=\n");
    // The empty OriginalResolution is both warned about and replaced with game, while RenderHeight
    // keeps 1080.
    s = krvl::load_graphics_settings(empty, false, -1, -2);
    EXPECT_EQ(s.render_height, 1080);
    EXPECT_EQ(s.warnings, "[Graphics] Invalid OriginalResolution; using game.\n");
    EXPECT_EQ(krvl::ini_get_string(empty, "Graphics", "OriginalResolution", "", 32), "game");
    EXPECT_EQ(krvl::ini_get_string(empty, "Graphics", "RenderHeight", "", 32), "1080");

    // A UTF-16LE file with its mark, as the profile functions read it: the
    // height is read, and the added key is written in UTF-16LE as well.
    const auto wide = fresh(utf16le("[Graphics]\r\nRenderHeight=720\r\n"));
    s = krvl::load_graphics_settings(wide, false, -1, -2);
    EXPECT_EQ(s.render_height, 720);
    EXPECT_EQ(s.warnings, "");
    // Decoding the rewritten bytes shows the file is still UTF-16LE and its first two lines were
    // kept as they were.
    const std::optional<krvl::IniBytes> rewritten = krvl::decode_ini_bytes(read_file(wide));
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->encoding, krvl::IniEncoding::utf16le);
    EXPECT_NE(rewritten->text.find("[Graphics]\r\nRenderHeight=720\r\n"), std::string::npos) << rewritten->text;
    EXPECT_NE(rewritten->text.find("OriginalResolution=game"), std::string::npos) << rewritten->text;
    EXPECT_EQ(krvl::ini_get_int(wide, "Graphics", "RenderHeight", 0), 720u);
    EXPECT_EQ(krvl::ini_get_string(wide, "Graphics", "OriginalResolution", "", 32), "game");

    // A UTF-8 file with its mark: read as written and completed in its one
    // section.
    const auto marked = fresh("\xEF\xBB\xBF[Graphics]\r\nRenderHeight=720\r\n");
    s = krvl::load_graphics_settings(marked, false, -1, -2);
    EXPECT_EQ(s.render_height, 720);
    EXPECT_EQ(s.warnings, "");
    const std::string marked_text = read_file(marked);
    // A single [Graphics] header means the line behind the UTF-8 mark was matched as the section,
    // so the key was added there rather than in a second section.
    EXPECT_EQ(marked_text.find("[Graphics]"), marked_text.rfind("[Graphics]")) << marked_text;
    EXPECT_EQ(krvl::ini_get_string(marked, "Graphics", "OriginalResolution", "", 32), "game");
    EXPECT_EQ(krvl::ini_get_int(marked, "Graphics", "RenderHeight", 0), 720u);

    // A headless run never creates it.
    const auto headless = dir / "headless.ini";
    krvl::load_graphics_settings(headless, true, -1, -2);
    EXPECT_FALSE(std::filesystem::exists(headless));
}

} // namespace
