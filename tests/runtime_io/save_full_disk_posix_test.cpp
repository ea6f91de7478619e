// A save write that fails part-way is never committed over the save file,
// whatever made it fail, and the next change writes both changes. /dev/full
// stands in for a full disk; a file-size limit makes the write to the regular
// temporary file fail part-way.
#include <optional>

#include "file_size_limit_posix.hpp"
#include "io_test_support.hpp"

using namespace krvl_io_test;

namespace {

// The error texts shown by the saving thread, waiting up to a minute for one.
std::vector<std::string> wait_for_shown_errors() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> shown;
    while (shown.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        shown = ShownErrors::take();
    }
    return shown;
}

enum class Cause { full_disk, file_size_limit };

} // namespace

TEST_F(SaveTest, WriteThatFailsPartWayIsNotCommitted) {
    struct Case {
        const char* name;
        Cause cause;
        uint32_t seed;  // of the committed image
        uint32_t block; // the EEPROM block the failing change writes; the next one follows
        uint8_t fill;   // of the failing change; the next change is fill + 1
    } cases[] = {
        {"full disk", Cause::full_disk, 31, 4, 0x66},
        // The saving thread can write only the first 1024 of the 2048 bytes.
        {"file-size limit", Cause::file_size_limit, 41, 6, 0x68},
    };
    const int32_t src = static_cast<int32_t>(0x80100000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cause == Cause::full_disk && !fs::exists("/dev/full")) {
            std::cout << "[krvl] no /dev/full: the full-disk case is not run\n";
            continue;
        }
        const std::string file = name + "_" + std::to_string(c.block);
        zaziridured::change_save_file("", file);
        path = zaziridured::get_save_file_path();
        const Bytes committed = pattern(2048, c.seed);
        write_bytes(path, committed);
        zaziridured::change_save_file("", file);
        const fs::path temp = with_suffix(path, ".temp");
        {
            std::optional<krvl_test::FileSizeLimit> limit;
            if (c.cause == Cause::full_disk) {
                fs::create_symlink("/dev/full", temp);
            } else {
                limit.emplace(1024);
                ASSERT_TRUE(limit->ok());
            }
            put_guest(host_rdram(), src, Bytes(8, c.fill));
            ASSERT_EQ(call(osEepromWrite_recomp, c.block, static_cast<uint32_t>(src), 0).r2, 0u);
            const std::vector<std::string> shown = wait_for_shown_errors();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_NE(shown[0].find("Failed to write to the save file."), std::string::npos);
        }
        EXPECT_EQ(read_bytes(path), committed);
        EXPECT_FALSE(fs::exists(with_suffix(path, ".bak")));
        if (c.cause == Cause::full_disk) {
            fs::remove(temp);
        } else {
            EXPECT_FALSE(fs::exists(temp));
        }

        // Without the failure the next change writes both.
        const uint64_t commits = zaziridured::get_save_file_write_count();
        put_guest(host_rdram(), src, Bytes(8, static_cast<uint8_t>(c.fill + 1)));
        ASSERT_EQ(call(osEepromWrite_recomp, c.block + 1, static_cast<uint32_t>(src), 0).r2, 0u);
        Bytes expected = committed;
        std::fill(expected.begin() + 8 * c.block, expected.begin() + 8 * (c.block + 1), c.fill);
        std::fill(expected.begin() + 8 * (c.block + 1), expected.begin() + 8 * (c.block + 2),
                  static_cast<uint8_t>(c.fill + 1));
        ASSERT_TRUE(wait_for_file(path, expected));
        EXPECT_TRUE(wait_for_commits(commits + 1));
    }
}
