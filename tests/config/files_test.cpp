// Files written with a backup: commit, backup, fallback on reading, and
// refusing to commit what was not completely written.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "recomp/files.hpp"

using config_test::read_bytes;
using config_test::with_suffix;
using config_test::write_bytes;

namespace {

class BackupFileTest : public ::testing::Test {
protected:
    std::filesystem::path target() const { return dir.path() / "save.bin"; }
    std::filesystem::path temp() const { return with_suffix(target(), ".temp"); }
    std::filesystem::path backup() const { return with_suffix(target(), ".bak"); }

    bool write_and_commit(const std::string& bytes) {
        std::ofstream out = recomp::open_output_file_with_backup(target(), std::ios::binary);
        if (!out.is_open()) {
            return false;
        }
        out << bytes;
        return recomp::finalize_output_file_with_backup(target(), out);
    }

    config_test::TempDir dir;
};

std::string read_stream(std::ifstream& in) {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST_F(BackupFileTest, CommitKeepsThePreviousVersionAsBackup) {
    ASSERT_TRUE(write_and_commit("first"));
    EXPECT_EQ(read_bytes(target()), "first");
    EXPECT_FALSE(std::filesystem::exists(backup())); // nothing to keep yet
    EXPECT_FALSE(std::filesystem::exists(temp()));

    ASSERT_TRUE(write_and_commit(std::string("second\0\r\n", 9)));
    EXPECT_EQ(read_bytes(target()), std::string("second\0\r\n", 9));
    EXPECT_EQ(read_bytes(backup()), "first");
    EXPECT_FALSE(std::filesystem::exists(temp()));

    // A stale temporary file is truncated by the next write.
    write_bytes(temp(), "a much longer stale temporary file");
    ASSERT_TRUE(write_and_commit("third"));
    EXPECT_EQ(read_bytes(target()), "third");
    EXPECT_EQ(read_bytes(backup()), std::string("second\0\r\n", 9));
}

TEST_F(BackupFileTest, MissingTargetWithBackup) {
    write_bytes(backup(), "old");
    std::ifstream in = recomp::open_input_file_with_backup(target(), std::ios::binary);
    ASSERT_TRUE(in.good());
    EXPECT_EQ(read_stream(in), "old");
    in.close();

    // The commit recreates the target and leaves the backup alone.
    ASSERT_TRUE(write_and_commit("new"));
    EXPECT_EQ(read_bytes(target()), "new");
    EXPECT_EQ(read_bytes(backup()), "old");

    {
        std::ifstream again = recomp::open_input_file_with_backup(target(), std::ios::binary);
        EXPECT_EQ(read_stream(again), "new");
        std::ifstream from_backup = recomp::open_input_backup_file(target(), std::ios::binary);
        EXPECT_EQ(read_stream(from_backup), "old");
    }

    std::filesystem::remove(target());
    std::filesystem::remove(backup());
    EXPECT_FALSE(recomp::open_input_file_with_backup(target(), std::ios::binary).good());
}

TEST_F(BackupFileTest, NothingToCommit) {
    write_bytes(target(), "kept");
    EXPECT_FALSE(recomp::finalize_output_file_with_backup(target())); // no temporary file
    EXPECT_EQ(read_bytes(target()), "kept");
    EXPECT_FALSE(std::filesystem::exists(backup()));

    // A directory standing at the temporary path is never moved into place,
    // not even where no target exists yet.
    std::filesystem::remove(target());
    std::filesystem::create_directory(temp());
    EXPECT_FALSE(recomp::finalize_output_file_with_backup(target()));
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_TRUE(std::filesystem::is_directory(temp()));
    EXPECT_FALSE(recomp::open_output_file_with_backup(target()).is_open());
}

TEST_F(BackupFileTest, CommitFailuresLeaveTheTarget) {
    write_bytes(target(), "kept");
    // The backup cannot be written: the target stays, the temporary file too.
    std::filesystem::create_directory(backup());
    write_bytes(temp(), "new");
    EXPECT_FALSE(recomp::finalize_output_file_with_backup(target()));
    EXPECT_EQ(read_bytes(target()), "kept");
    EXPECT_EQ(read_bytes(temp()), "new");
    std::filesystem::remove(backup());

    // A directory where the target goes cannot be replaced.
    std::filesystem::remove(target());
    std::filesystem::create_directory(target());
    EXPECT_FALSE(recomp::finalize_output_file_with_backup(target()));
    EXPECT_TRUE(std::filesystem::is_directory(target()));
    EXPECT_EQ(read_bytes(temp()), "new");
}

// A write whose stream failed is never committed.
TEST_F(BackupFileTest, FailedStreamIsNotCommitted) {
    write_bytes(target(), "kept");
    std::ofstream out = recomp::open_output_file_with_backup(target(), std::ios::binary);
    ASSERT_TRUE(out.is_open());
    out << "partial";
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(recomp::finalize_output_file_with_backup(target(), out));
    EXPECT_EQ(read_bytes(target()), "kept");
    EXPECT_FALSE(std::filesystem::exists(temp()));
    EXPECT_FALSE(std::filesystem::exists(backup()));

    // A stream that never opened commits nothing either.
    std::ofstream closed;
    write_bytes(temp(), "someone else's");
    EXPECT_FALSE(recomp::finalize_output_file_with_backup(target(), closed));
    EXPECT_EQ(read_bytes(target()), "kept");
}

// A real disk-full error, on every platform: the stream writes to a device
// that is always full (under wine, the drive Z: reaches it) and fails; a
// complete-looking regular temporary file beside the target must not be
// committed in its place, because the stream that was to fill it failed.
TEST_F(BackupFileTest, StreamThatHitAFullDiskIsNotCommitted) {
#ifdef _WIN32
    const char* const full_device = "Z:\\dev\\full";
#else
    const char* const full_device = "/dev/full";
#endif
    std::ofstream out(full_device, std::ios::binary);
    if (!out.is_open()) {
        GTEST_SKIP() << "no always-full device at " << full_device;
    }
    write_bytes(target(), "kept");
    write_bytes(temp(), "complete-looking");
    out << std::string(1 << 16, 'x');
    out.flush();
    EXPECT_TRUE(out.fail());
    EXPECT_FALSE(recomp::finalize_output_file_with_backup(target(), out));
    EXPECT_EQ(read_bytes(target()), "kept");
    EXPECT_FALSE(std::filesystem::exists(temp()));
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(BackupFileTest, BackupIsReplacedWholeAndFoldersAreNotRead) {
    ASSERT_TRUE(write_and_commit("first"));
    ASSERT_TRUE(write_and_commit("second"));
    // The backup is built beside itself and moved into place.
    EXPECT_EQ(read_bytes(backup()), "first");
    EXPECT_FALSE(std::filesystem::exists(with_suffix(target(), ".bak.temp")));

    // A folder standing at the target is not a file to read: the reader is
    // served from the backup.
    std::filesystem::path other = dir.path() / "other.bin";
    std::filesystem::create_directory(other);
    write_bytes(with_suffix(other, ".bak"), "kept");
    std::ifstream in = recomp::open_input_file_with_backup(other, std::ios::binary);
    ASSERT_TRUE(in.good());
    EXPECT_EQ(read_stream(in), "kept");
}
