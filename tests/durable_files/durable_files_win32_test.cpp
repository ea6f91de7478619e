// Windows side of the durable file write: a target that another program
// holds open (as scanners, indexers and sync tools do) or that is read-only.
#include "krvl/durable_file.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace {

using krvl_test::read_bytes;
using krvl_test::TempFolder;
using krvl_test::write_bytes;

// Opens `path` the way a scanner does: reading, sharing read and write but
// not delete, so that nothing can replace the file while it is open.
HANDLE hold(const std::filesystem::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool is_read_only(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

std::size_t entries_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        count++;
    }
    return count;
}

TEST(DurableWriteWin32, HeldReadOnlyTargetIsReplacedOnceTheHolderLetsGo) {
    TempFolder folder("krvl_durable");
    const auto target = folder / "krvl_usa.bin";
    write_bytes(target, std::vector<uint8_t>(2048, 0x11));
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE holder = hold(target);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    const std::vector<uint8_t> fresh(2048, 0x22);
    std::atomic<bool> done{false};
    krvl::durable::Failure failure;
    bool replaced = false;
    std::thread writer([&] {
        replaced = krvl::durable::replace_contents(target, std::as_bytes(std::span(fresh)), &failure);
        done = true;
    });
    // The first attempt makes the target writable before it tries to move;
    // the holder lets go only after that, inside the retry window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (is_read_only(target) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(is_read_only(target));
    EXPECT_FALSE(done.load()) << "replaced while another program held the file";
    CloseHandle(holder);
    writer.join();

    EXPECT_TRUE(replaced) << krvl::durable::error_text(failure.error);
    EXPECT_EQ(read_bytes(target), fresh);
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

TEST(DurableWriteWin32, TargetHeldThroughTheRetryWindowFailsAndKeepsTheOldFile) {
    TempFolder folder("krvl_durable");
    const auto target = folder / "controls.json";
    write_bytes(target, std::vector<uint8_t>(300, 0x33));
    HANDLE holder = hold(target);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    const std::vector<uint8_t> fresh(500, 0x44);
    krvl::durable::Failure failure;
    const auto start = std::chrono::steady_clock::now();
    const bool replaced = krvl::durable::replace_contents(target, std::as_bytes(std::span(fresh)), &failure);
    const auto waited = std::chrono::steady_clock::now() - start;
    CloseHandle(holder);

    EXPECT_FALSE(replaced);
    EXPECT_EQ(failure.step, krvl::durable::Step::replace);
    EXPECT_TRUE(failure.error.value() == ERROR_ACCESS_DENIED || failure.error.value() == ERROR_SHARING_VIOLATION)
        << failure.error.value();
    // The refusal was retried for about two seconds before giving up.
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(read_bytes(target), std::vector<uint8_t>(300, 0x33));
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

} // namespace
