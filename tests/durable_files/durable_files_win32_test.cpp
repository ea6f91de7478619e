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

namespace {

TEST(DurableWriteWin32, RefusalsOfAHeldFileAreRetriedForAboutTwoSecondsOthersAreNot) {
    struct Row {
        const char* what;
        DWORD error;
        int failures_before_success; // -1: never succeeds
        int expected_calls;
        bool expected_ok;
    };
    const Row rows[] = {
        {"success at once", ERROR_SHARING_VIOLATION, 0, 1, true},
        {"sharing violation, then success", ERROR_SHARING_VIOLATION, 3, 4, true},
        {"lock violation, then success", ERROR_LOCK_VIOLATION, 1, 2, true},
        {"access denied, then success", ERROR_ACCESS_DENIED, 9, 10, true}, // success on the last attempt
        {"sharing violation throughout", ERROR_SHARING_VIOLATION, -1, 10, false},
        {"missing file is not waited for", ERROR_FILE_NOT_FOUND, -1, 1, false},
        {"full disk is not waited for", ERROR_DISK_FULL, -1, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int calls = 0;
        const std::error_code error = krvl::durable::retry_while_held([&]() -> std::error_code {
            calls++;
            if (row.failures_before_success >= 0 && calls > row.failures_before_success) return {};
            return {static_cast<int>(row.error), std::system_category()};
        });
        EXPECT_EQ(calls, row.expected_calls);
        EXPECT_EQ(!error, row.expected_ok);
        if (!row.expected_ok) EXPECT_EQ(error.value(), static_cast<int>(row.error));
    }
}

} // namespace
