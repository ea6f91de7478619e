// The durable file write: complete files, the old file kept on every
// failure, nothing left behind, concurrent writers.
#include "krvl/durable_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace {

using krvl::durable::Failure;
using krvl::durable::Step;
using krvl_test::read_bytes;
using krvl_test::TempFolder;
using krvl_test::write_bytes;

// Bytes vary with position and seed: i * 7 repeats every 256 bytes, and the i >> 11 term adds one
// every 2048 bytes, so with seed 0x55 byte 0 is 0x55 and byte 2048 is 0x56, and a block copied to
// the wrong offset shows up.
std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 11));
    }
    return bytes;
}

// Views the vector's bytes without copying, so the vector must outlive the span passed to
// replace_contents.
std::span<const std::byte> as_span(const std::vector<uint8_t>& bytes) {
    return std::as_bytes(std::span(bytes.data(), bytes.size()));
}

// Sorted so that comparisons against expected name lists do not depend on the order the directory
// iterator returns entries.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct SizeCase {
    const char* name;
    std::size_t old_size; // 0: no old file
    std::size_t new_size;
};

class ReplaceContentsSizes : public ::testing::TestWithParam<SizeCase> {};

// Besides the exact new bytes, the folder must hold only the target, which proves no temporary
// file was left beside it.
TEST_P(ReplaceContentsSizes, TargetHoldsExactlyTheNewBytesAndNothingElseRemains) {
    const SizeCase& c = GetParam();
    TempFolder folder("krvl_durable");
    const auto target = folder / "data.bin";
    if (c.old_size != 0) {
        write_bytes(target, pattern(c.old_size, 0x55));
    }
    const std::vector<uint8_t> fresh = pattern(c.new_size, 0x11);
    Failure failure;
    ASSERT_TRUE(krvl::durable::replace_contents(target, as_span(fresh), &failure)) << failure.error.message();
    EXPECT_EQ(read_bytes(target), fresh);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"data.bin"});
}

// Each case's name becomes the test's suffix; the cases cover an empty and a one-byte new file,
// truncation from 4096 bytes down to 0 and 1, and growth from 1 byte to 3 MiB plus one.
INSTANTIATE_TEST_SUITE_P(Sizes, ReplaceContentsSizes,
                         ::testing::Values(SizeCase{"empty_new_file", 0, 0}, SizeCase{"one_byte_new_file", 0, 1},
                                           SizeCase{"empty_over_old", 4096, 0},
                                           SizeCase{"shorter_over_longer", 4096, 1},
                                           SizeCase{"longer_over_shorter", 1, 3 * 1024 * 1024 + 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DurableWrite, FailedReplacementKeepsTheOldTargetAndLeavesNoTemporaryFile) {
    // Each row makes one step fail for real.
    struct Row {
        const char* what;
        Step step;
    };
    // The create row puts the target in a folder that does not exist; the replace row makes the
    // target a non-empty folder, so the temporary file can be written but cannot take the target's
    // place.
    for (const Row row : {Row{"folder missing", Step::create}, Row{"target is a folder", Step::replace}}) {
        SCOPED_TRACE(row.what);
        TempFolder folder("krvl_durable");
        std::filesystem::path target;
        if (row.step == Step::create) {
            target = folder.path() / "missing" / "data.bin";
        } else {
            target = folder / "data.bin";
            std::filesystem::create_directory(target);
            write_bytes(target / "inside.txt", std::vector<std::uint8_t>{1, 2, 3});
        }
        const std::vector<uint8_t> fresh = pattern(100, 3);
        Failure failure;
        EXPECT_FALSE(krvl::durable::replace_contents(target, as_span(fresh), &failure));
        EXPECT_EQ(failure.step, row.step);
        EXPECT_TRUE(failure.error);
        // For the replace row the folder and its file survive untouched and no temporary is left
        // next to it; for the create row nothing at all appears in the outer folder.
        if (row.step == Step::replace) {
            EXPECT_EQ(read_bytes(target / "inside.txt"), (std::vector<uint8_t>{1, 2, 3}));
            EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"data.bin"});
        } else {
            EXPECT_TRUE(names_in(folder.path()).empty());
        }
    }
}

// The 5000-byte file becomes exactly three bytes, so write_flushed must truncate rather than
// overwrite in place.
TEST(DurableWrite, WriteFlushedTruncatesAndReportsCreateFailures) {
    TempFolder folder("krvl_durable");
    const auto path = folder / "notes.txt";
    write_bytes(path, pattern(5000, 9));
    ASSERT_TRUE(krvl::durable::write_flushed(path, std::string_view("abc")));
    EXPECT_EQ(read_bytes(path), (std::vector<uint8_t>{'a', 'b', 'c'}));

    Failure failure;
    // A missing parent folder fails at the create step, and error_text must give a non-empty
    // description of it.
    EXPECT_FALSE(krvl::durable::write_flushed(folder.path() / "no" / "such.txt", std::string_view("x"), &failure));
    EXPECT_EQ(failure.step, Step::create);
    EXPECT_FALSE(krvl::durable::error_text(failure.error).empty());
}

// With no source the move fails, sets the error and leaves the destination's 64 bytes as they
// were; once the source exists, the destination takes its 32 bytes and the source name is gone.
TEST(DurableWrite, MoveOverReplacesAtomicallyAndRefusesAMissingSource) {
    TempFolder folder("krvl_durable");
    const auto from = folder / "new.bin";
    const auto to = folder / "old.bin";
    write_bytes(to, pattern(64, 1));
    std::error_code error;

    EXPECT_FALSE(krvl::durable::move_over(from, to, error));
    EXPECT_TRUE(error);
    EXPECT_EQ(read_bytes(to), pattern(64, 1));

    write_bytes(from, pattern(32, 2));
    ASSERT_TRUE(krvl::durable::move_over(from, to, error)) << error.message();
    EXPECT_FALSE(error);
    EXPECT_EQ(read_bytes(to), pattern(32, 2));
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"old.bin"});
}

TEST(DurableWrite, ReadOnlyTargetIsReplaced) {
    TempFolder folder("krvl_durable");
    const auto target = folder / "save.bin";
    write_bytes(target, pattern(2048, 4));
    // The remove option clears only the three write bits, leaving the read bits, so the old file
    // stays readable for the check below.
    std::filesystem::permissions(target, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                             std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    const std::vector<uint8_t> fresh = pattern(2048, 5);
    Failure failure;
    ASSERT_TRUE(krvl::durable::replace_contents(target, as_span(fresh), &failure))
        << krvl::durable::error_text(failure.error);
    EXPECT_EQ(read_bytes(target), fresh);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"save.bin"});
}

TEST(DurableWrite, CopyOverMakesACompleteCopyOrChangesNothing) {
    TempFolder folder("krvl_durable");
    const auto source = folder / "a.bin";
    const auto copy = folder / "a.bin.bak";
    std::error_code error;

    write_bytes(copy, pattern(10, 7));
    // Each failing call must leave the existing 10-byte copy unchanged.
    EXPECT_FALSE(krvl::durable::copy_over(source, copy, error)); // no source
    EXPECT_EQ(read_bytes(copy), pattern(10, 7));

    std::filesystem::create_directory(source); // a folder is not copied
    EXPECT_FALSE(krvl::durable::copy_over(source, copy, error));
    EXPECT_EQ(read_bytes(copy), pattern(10, 7));
    std::filesystem::remove(source);

    // A 300000-byte source must arrive whole while the source itself stays intact and only the two
    // names remain.
    write_bytes(source, pattern(300000, 8));
    ASSERT_TRUE(krvl::durable::copy_over(source, copy, error)) << error.message();
    EXPECT_EQ(read_bytes(copy), pattern(300000, 8));
    EXPECT_EQ(read_bytes(source), pattern(300000, 8));
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"a.bin", "a.bin.bak"}));
}

TEST(DurableWrite, ConcurrentWritersOfOneTargetLeaveOneCompleteVersion) {
    TempFolder folder("krvl_durable");
    const auto target = folder / "shared.bin";
    constexpr int writers = 6;
    constexpr int rounds = 20;
    std::vector<std::vector<uint8_t>> payloads;
    // Sizes of 20000 to 25000 bytes and seeds 0, 40, ..., 200 make every payload distinct, so a
    // final file mixing two writers' bytes matches none of them.
    for (int w = 0; w < writers; w++) {
        payloads.push_back(pattern(20000 + 1000 * static_cast<std::size_t>(w), static_cast<uint8_t>(w * 40)));
    }
    // Each thread increments only its own element, so the counters need no locking.
    std::vector<int> failures(writers, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        // w is captured by value so each thread keeps its own index while the loop moves on.
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; r++) {
                if (!krvl::durable::replace_contents(target, as_span(payloads[w]))) {
                    failures[w]++;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(writers, 0));
    const std::vector<uint8_t> final_bytes = read_bytes(target);
    // The final bytes must equal one complete payload; which writer won does not matter.
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), final_bytes), payloads.end());
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"shared.bin"});
}

TEST(DurableWrite, TemporaryNamesAreBesideTheTargetAndNeverRepeat) {
    const std::filesystem::path target = std::filesystem::path("folder") / "file.json";
    const auto first = krvl::durable::unique_temp_path(target);
    const auto second = krvl::durable::unique_temp_path(target);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), target.parent_path());
    // The expected name starts with the target's file name, a dot, the process id and a dot, and
    // ends in .tmp.
    const std::string prefix = "file.json." + std::to_string(krvl::durable::process_id()) + ".";
    EXPECT_EQ(first.filename().string().rfind(prefix, 0), 0u) << first;
    EXPECT_EQ(first.extension(), ".tmp");
}

} // namespace
