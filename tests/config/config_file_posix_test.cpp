// POSIX only: option files that cannot be held in memory (a child process
// with a small address-space limit loads one), writes that fail on a regular
// file (a file-size limit) and a temporary file linked to /dev/full.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "address_space_limit_posix.hpp"
#include "config_test_support.hpp"
#include "file_size_limit_posix.hpp"
#include "recomp/files.hpp"
#include "recomp/config.hpp"
#include "recomp/game.hpp"

using namespace recomp::config;
using config_test::read_bytes;
using config_test::with_suffix;
using config_test::write_bytes;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizer_reserves_address_space = true;
#else
constexpr bool sanitizer_reserves_address_space = false;
#endif

// Loads `set.json` from `folder` with 64 MiB of address space to spare and
// ends the process: status 0 when the load succeeded with the backup's speed.
[[noreturn]] void load_with_little_memory(const std::filesystem::path& folder) {
    krvl_test::limit_address_space(rlim_t{64} << 20);
    recomp::register_config_path(folder);
    Config config("Set", "set", false);
    config.add_number_option("speed", "Speed", "", 0, 10, 0.1, 1, false, 1.0, false);
    const bool loaded = config.load_config();
    std::_Exit(loaded && config.get_option_value("speed") == ConfigValue{3.5} ? 0 : 1);
}

} // namespace

// 8 million array elements would need far more than 64 MiB as JSON values
// (and as much again to free them): the file is not read as a tree, counts
// like a malformed file, and the backup is read instead. Nothing runs out of
// memory and no exception leaves load_config.
TEST(ConfigFileLimits, FileTooLargeForMemoryFallsBackLikeAMalformedOne) {
    if (sanitizer_reserves_address_space) GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
    config_test::TempDir dir;
    const std::filesystem::path file = dir.path() / "set.json";
    {
        std::ofstream out{file, std::ios::binary};
        out << "{\"speed\": [";
        const std::string chunk = [] {
            std::string c;
            for (int i = 0; i < 4096; i++) c += "0,";
            return c;
        }();
        for (int i = 0; i < 2048; i++) out << chunk;
        out << "0]}";
        ASSERT_TRUE(out.good());
    }
    write_bytes(with_suffix(file, ".bak"), R"({"speed": 3.5})");
    EXPECT_EXIT(load_with_little_memory(dir.path()), ::testing::ExitedWithCode(0), "");
}

// A write that fails on a regular temporary file (the file-size limit stops
// it part-way, as a full disk would) is never committed: the stream's own
// failure is what refuses it, and the partial file is removed.
TEST(BackupFileLimits, WriteThatFailsPartWayOnARegularFileIsNotCommitted) {
    config_test::TempDir dir;
    const std::filesystem::path target = dir.path() / "save.bin";
    write_bytes(target, "kept");
    bool committed = true;
    {
        krvl_test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        std::ofstream out = recomp::open_output_file_with_backup(target, std::ios::binary);
        ASSERT_TRUE(out.is_open());
        out << std::string(1 << 16, 'x');
        ASSERT_TRUE(std::filesystem::is_regular_file(with_suffix(target, ".temp")));
        committed = recomp::finalize_output_file_with_backup(target, out);
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(read_bytes(target), "kept");
    EXPECT_FALSE(std::filesystem::exists(with_suffix(target, ".temp")));
    EXPECT_FALSE(std::filesystem::exists(with_suffix(target, ".bak")));
}

// A write into a temporary file that is a link to a device that is always
// full is never committed, and the link never becomes the target.
TEST(BackupFileLimits, DiskFullIsNotCommitted) {
    std::error_code ec;
    if (!std::filesystem::is_character_file("/dev/full", ec)) {
        GTEST_SKIP() << "no /dev/full here";
    }
    config_test::TempDir dir;
    const std::filesystem::path target = dir.path() / "save.bin";
    std::filesystem::create_symlink("/dev/full", with_suffix(target, ".temp"), ec);
    if (ec) {
        GTEST_SKIP() << "cannot link to /dev/full: " << ec.message();
    }
    write_bytes(target, "kept");
    std::ofstream out = recomp::open_output_file_with_backup(target, std::ios::binary);
    ASSERT_TRUE(out.is_open());
    out << std::string(1 << 16, 'x');
    EXPECT_FALSE(recomp::finalize_output_file_with_backup(target, out));
    ASSERT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(read_bytes(target), "kept");
    EXPECT_FALSE(std::filesystem::exists(with_suffix(target, ".bak")));
}
