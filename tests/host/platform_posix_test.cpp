// Linux side: the SHA-1 vectors of the tests checked against the sha1sum
// tool, files that are not regular files, and no ROM dialog.

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/stat.h>

#include "host/ini_file.hpp"
#include "host_test_support.hpp"

using namespace host_test;

namespace {

std::string sha1sum(const std::filesystem::path& file) {
    const std::string command = "sha1sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return got ? std::string(line, 40) : std::string();
}

TEST(Sha1Sum, VectorsAndFixtureMatchTheTool) {
    TempDir dir;
    const struct {
        std::string name, content;
        std::string_view hex;
    } cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"million", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.content);
        EXPECT_EQ(sha1sum(dir / c.name), c.hex) << c.name;
        const auto ours = krvl::sha1({reinterpret_cast<const std::uint8_t*>(c.content.data()), c.content.size()});
        EXPECT_EQ(krvl::sha1_hex(ours.value()), c.hex) << c.name;
    }
    write_sparse_rom(dir / "fixture.z64", fixture_head(), fixture_tail(), krvl::rom_image_size);
    EXPECT_EQ(sha1sum(dir / "fixture.z64"), fixture_sha1);
    // The v64 form hashes differently on disk; the loader hashes after conversion.
    write_sparse_rom(dir / "fixture.v64", to_order(fixture_head(), krvl::RomByteOrder::ByteSwapped),
                     to_order(fixture_tail(), krvl::RomByteOrder::ByteSwapped), krvl::rom_image_size);
    EXPECT_NE(sha1sum(dir / "fixture.v64"), fixture_sha1);
}

TEST(RomFilesPosix, PipesAndDevicesAreNotOpened) {
    // Opening a pipe for reading would wait for a writer forever.
    TempDir dir;
    const auto fifo = dir / "pipe.z64";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(krvl::load_verified_rom(fifo, std::nullopt).error, krvl::rom_errors::cannot_open);
    EXPECT_EQ(krvl::load_verified_rom("/dev/zero", std::nullopt).error, krvl::rom_errors::cannot_open);
}

TEST(IniFilesPosix, AnUnreadableFileIsNeverReplaced) {
    TempDir dir;
    const auto folder_named_ini = dir / "krvl.ini";
    std::filesystem::create_directories(folder_named_ini);
    EXPECT_FALSE(krvl::ini_write_string(folder_named_ini, "Graphics", "RenderHeight", "0"));
    EXPECT_TRUE(std::filesystem::is_directory(folder_named_ini));
    EXPECT_EQ(krvl::ini_get_string(folder_named_ini, "Graphics", "RenderHeight", "d", 32), "d");
}

// Files that cannot be read as text are read as missing and never written
// into: the write fails and the bytes stay as they were.
TEST(IniFilesPosix, AFileThatIsNotTextIsNeverWrittenInto) {
    TempDir dir;
    const std::string cases[] = {
        std::string("\xFE\xFF\0[\0G\0]", 8),              // big-endian UTF-16
        std::string("\xFF\xFE[\0G\0]\0\n", 9),            // UTF-16LE of odd length
        std::string("\xFF\xFE[\0\x00\xD8]\0", 8),          // an unpaired surrogate
    };
    int n = 0;
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(n);
        const auto path = dir / ("krvl" + std::to_string(n++) + ".ini");
        write_file(path, bytes);
        EXPECT_EQ(krvl::ini_get_int(path, "G", "RenderHeight", 5), 5u);
        EXPECT_FALSE(krvl::ini_write_string(path, "Graphics", "RenderHeight", "0"));
        EXPECT_EQ(read_file(path), bytes);
    }
}

TEST(RomDialog, NoDialogOnThisPlatform) {
    EXPECT_FALSE(krvl::rom_dialog_available());
    EXPECT_TRUE(krvl::choose_rom_file().empty());
}

} // namespace
