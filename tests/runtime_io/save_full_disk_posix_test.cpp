// A save write that fails part-way (a full disk) is never committed over the
// save file. /dev/full stands in for the full disk, and a file-size limit
// makes the write to the regular temporary file fail part-way.
#include "file_size_limit_posix.hpp"
#include "io_test_support.hpp"

using namespace krvl_io_test;

TEST_F(SaveTest, WriteThatFailsPartWayIsNotCommitted) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const Bytes committed = pattern(2048, 31);
    write_file(path, committed);
    zaziridured::change_save_file("", name);
    fs::create_symlink("/dev/full", with_suffix(path, ".temp"));

    const int32_t src = static_cast<int32_t>(0x80100000u);
    put_guest(host_rdram(), src, Bytes(8, 0x66));
    ASSERT_EQ(call(osEepromWrite_recomp, 4, static_cast<uint32_t>(src), 0).r2, 0u);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> shown;
    while (shown.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        shown = ShownErrors::take();
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Failed to write to the save file."), std::string::npos);
    EXPECT_EQ(read_file(path), committed);
    EXPECT_FALSE(fs::exists(with_suffix(path, ".bak")));

    fs::remove(with_suffix(path, ".temp"));
    const uint64_t commits = zaziridured::get_save_file_write_count();
    put_guest(host_rdram(), src, Bytes(8, 0x67));
    ASSERT_EQ(call(osEepromWrite_recomp, 5, static_cast<uint32_t>(src), 0).r2, 0u);
    Bytes expected = committed;
    std::fill(expected.begin() + 32, expected.begin() + 40, 0x66);
    std::fill(expected.begin() + 40, expected.begin() + 48, 0x67);
    ASSERT_TRUE(wait_for_file(path, expected));
    EXPECT_TRUE(wait_for_commits(commits + 1));
}

TEST_F(SaveTest, WriteThatFailsPartWayOnARegularFileIsNotCommitted) {
    const Bytes committed = pattern(2048, 41);
    write_file(path, committed);
    zaziridured::change_save_file("", name);

    const int32_t src = static_cast<int32_t>(0x80100000u);
    {
        // The saving thread can write only the first 1024 of the 2048 bytes.
        krvl_test::FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.ok());
        put_guest(host_rdram(), src, Bytes(8, 0x68));
        ASSERT_EQ(call(osEepromWrite_recomp, 6, static_cast<uint32_t>(src), 0).r2, 0u);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> shown;
        while (shown.empty() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            shown = ShownErrors::take();
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find("Failed to write to the save file."), std::string::npos);
    }
    EXPECT_EQ(read_file(path), committed);
    EXPECT_FALSE(fs::exists(with_suffix(path, ".temp")));
    EXPECT_FALSE(fs::exists(with_suffix(path, ".bak")));

    // Without the limit the next change writes both.
    const uint64_t commits = zaziridured::get_save_file_write_count();
    put_guest(host_rdram(), src, Bytes(8, 0x69));
    ASSERT_EQ(call(osEepromWrite_recomp, 7, static_cast<uint32_t>(src), 0).r2, 0u);
    Bytes expected = committed;
    std::fill(expected.begin() + 48, expected.begin() + 56, 0x68);
    std::fill(expected.begin() + 56, expected.begin() + 64, 0x69);
    ASSERT_TRUE(wait_for_file(path, expected));
    EXPECT_TRUE(wait_for_commits(commits + 1));
}
