// The save buffer, the saving thread and the EEPROM entry points, through real
// save files in a temporary folder.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>

#include "io_test_support.hpp"

using namespace krvl_io_test;

namespace {
const int32_t src = static_cast<int32_t>(0x80100000u);
const int32_t dst = static_cast<int32_t>(0x80180000u);

} // namespace

TEST_F(SaveTest, FirstStartCreatesFolderAndReadsZerosWithoutWriting) {
    zaziridured::change_save_file("nested", name);
    const fs::path p = zaziridured::get_save_file_path();
    EXPECT_EQ(p, root() / "saves" / "nested" / (name + ".bin"));
    EXPECT_TRUE(fs::is_directory(p.parent_path()));
    EXPECT_EQ(buffer_contents(), Bytes(2048, 0));
    const uint64_t before = zaziridured::get_save_file_write_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(zaziridured::get_save_file_write_count(), before);
    EXPECT_FALSE(fs::exists(p));
    // The long read gives the same zeros.
    put_guest(host_rdram(), dst, Bytes(2048, 0xEE));
    EXPECT_EQ(call(osEepromLongRead_recomp, 0, static_cast<uint32_t>(dst), 2048).r2, 0u);
    EXPECT_EQ(get_guest(host_rdram(), dst, 2048), Bytes(2048, 0));
}

struct EepromWriteCase {
    const char* name;
    recomp_func_t* entry;
    uint32_t block;
    uint32_t count; // for the long write
    uint32_t offset; // expected buffer offset
    uint32_t bytes;  // expected byte count
};

class EepromWrite : public SaveTest, public ::testing::WithParamInterface<EepromWriteCase> {};

TEST_P(EepromWrite, LandsInTheFileInGameByteOrder) {
    const EepromWriteCase& c = GetParam();
    const Bytes data = pattern(c.bytes, c.block);
    put_guest(host_rdram(), src, data);
    const uint64_t before = zaziridured::get_save_file_write_count();
    EXPECT_EQ(call(c.entry, c.block, static_cast<uint32_t>(src), c.count).r2, 0u);
    ASSERT_TRUE(wait_for_commits(before + 1));

    Bytes expected(2048, 0);
    std::copy(data.begin(), data.end(), expected.begin() + c.offset);
    EXPECT_EQ(read_bytes(path), expected);
    EXPECT_FALSE(fs::exists(with_suffix(path, ".temp")));

    // Read back through the block read of the same block.
    put_guest(host_rdram(), dst, Bytes(8, 0xEE));
    EXPECT_EQ(call(osEepromRead_recomp, c.block, static_cast<uint32_t>(dst), 0).r2, 0u);
    EXPECT_EQ(get_guest(host_rdram(), dst, 8), Bytes(data.begin(), data.begin() + 8));
}

INSTANTIATE_TEST_SUITE_P(Cases, EepromWrite,
                         ::testing::Values(EepromWriteCase{"LastBlock", osEepromWrite_recomp, 255, 0, 2040, 8},
                                           EepromWriteCase{"Block0", osEepromWrite_recomp, 0, 0, 0, 8},
                                           EepromWriteCase{"Long", osEepromLongWrite_recomp, 3, 20, 24, 20},
                                           EepromWriteCase{"LongWhole", osEepromLongWrite_recomp, 0, 2048, 0, 2048},
                                           // The block number is the low 8 bits of a1.
                                           EepromWriteCase{"BlockLowByte", osEepromWrite_recomp, 0x102, 0, 16, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveTest, ProbeAnswersByChip) {
    const struct {
        recomp::SaveType type;
        uint64_t chip;
    } cases[] = {{recomp::SaveType::AnyMedium, 2}, {recomp::SaveType::Eeprom16k, 2}, {recomp::SaveType::Eeprom4k, 1},
                 {recomp::SaveType::Sram, 0},      {recomp::SaveType::FlashRam, 0},  {recomp::SaveType::None, 0}};
    for (const auto& c : cases) {
        recomp::set_save_type(c.type);
        EXPECT_EQ(call(osEepromProbe_recomp, 0, 0, 0).r2, c.chip) << static_cast<int>(c.type);
    }
    recomp::set_save_type(recomp::SaveType::Eeprom16k);
}

// Requests that do not fit the chip or game memory are refused: r2 = -1, the
// buffer and game memory stay as they were, nothing is written to disk.
TEST_F(SaveTest, OutOfRangeRequestsAreRefused) {
    const Bytes before_contents = pattern(2048, 77);
    put_guest(host_rdram(), src, before_contents);
    ASSERT_EQ(call(osEepromLongWrite_recomp, 0, static_cast<uint32_t>(src), 2048).r2, 0u);
    const uint64_t commits = zaziridured::get_save_file_write_count();
    ASSERT_TRUE(wait_for_commits(commits + 1));

    const int32_t top = static_cast<int32_t>(0x80800000u);
    const struct {
        const char* name;
        recomp_func_t* entry;
        uint32_t block, addr, count;
    } cases[] = {
        {"long write past the end", osEepromLongWrite_recomp, 255, static_cast<uint32_t>(src), 16},
        {"long write huge count", osEepromLongWrite_recomp, 1, static_cast<uint32_t>(src), 0xFFFFFFF8u},
        {"long read past the end", osEepromLongRead_recomp, 250, static_cast<uint32_t>(dst), 64},
        {"write from above RDRAM", osEepromWrite_recomp, 0, static_cast<uint32_t>(top - 4), 0},
        {"read into above RDRAM", osEepromRead_recomp, 0, static_cast<uint32_t>(top - 4), 0},
        {"read into user segment", osEepromRead_recomp, 0, 0x00001000u, 0},
        {"long write from below RDRAM", osEepromLongWrite_recomp, 0, 0x7FFFFFF0u, 32},
    };
    put_guest(host_rdram(), dst, Bytes(64, 0xCD));
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.entry, c.block, c.addr, c.count).r2, static_cast<gpr>(-1)) << c.name;
    }
    EXPECT_EQ(get_guest(host_rdram(), dst, 64), Bytes(64, 0xCD));
    EXPECT_EQ(buffer_contents(), before_contents);

    // A 4-kbit chip has 64 blocks.
    recomp::set_save_type(recomp::SaveType::Eeprom4k);
    zaziridured::change_save_file("", name + "_4k");
    EXPECT_EQ(call(osEepromWrite_recomp, 63, static_cast<uint32_t>(src), 0).r2, 0u);
    EXPECT_EQ(call(osEepromWrite_recomp, 64, static_cast<uint32_t>(src), 0).r2, static_cast<gpr>(-1));
    EXPECT_EQ(buffer_contents(512), [&] {
        Bytes b(512, 0);
        std::copy(before_contents.begin(), before_contents.begin() + 8, b.begin() + 504);
        return b;
    }());
    recomp::set_save_type(recomp::SaveType::Eeprom16k);
    zaziridured::change_save_file("", name + "_after");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_bytes(path), before_contents);
}

TEST_F(SaveTest, ShortFileFillsPrefixAndSwitchingDropsTheOldTail) {
    const Bytes full(2048, 0xAA);
    const Bytes short_file = pattern(100, 5);
    write_bytes(root() / "saves" / (name + "_full.bin"), full);
    write_bytes(root() / "saves" / (name + "_short.bin"), short_file);

    zaziridured::change_save_file("", name + "_full");
    EXPECT_EQ(buffer_contents(), full);
    zaziridured::change_save_file("", name + "_short");
    Bytes expected(2048, 0);
    std::copy(short_file.begin(), short_file.end(), expected.begin());
    EXPECT_EQ(buffer_contents(), expected);

    // A longer file is read only up to the save size.
    Bytes longer = pattern(4096, 6);
    write_bytes(root() / "saves" / (name + "_long.bin"), longer);
    zaziridured::change_save_file("", name + "_long");
    EXPECT_EQ(buffer_contents(), Bytes(longer.begin(), longer.begin() + 2048));
}

TEST_F(SaveTest, MissingFileIsServedFromBackupAndCommitsKeepThePreviousVersion) {
    const Bytes backup = pattern(2048, 11);
    write_bytes(with_suffix(path, ".bak"), backup);
    zaziridured::change_save_file("", name);
    EXPECT_EQ(buffer_contents(), backup);

    // The first write recreates the file; there was no file to back up.
    const Bytes block = pattern(8, 12);
    put_guest(host_rdram(), src, block);
    uint64_t commits = zaziridured::get_save_file_write_count();
    ASSERT_EQ(call(osEepromWrite_recomp, 2, static_cast<uint32_t>(src), 0).r2, 0u);
    ASSERT_TRUE(wait_for_commits(commits + 1));
    Bytes first = backup;
    std::copy(block.begin(), block.end(), first.begin() + 16);
    EXPECT_EQ(read_bytes(path), first);
    EXPECT_EQ(read_bytes(with_suffix(path, ".bak")), backup);

    // The next commit moves that version into the backup.
    put_guest(host_rdram(), src, Bytes(8, 0x42));
    commits = zaziridured::get_save_file_write_count();
    ASSERT_EQ(call(osEepromWrite_recomp, 3, static_cast<uint32_t>(src), 0).r2, 0u);
    ASSERT_TRUE(wait_for_commits(commits + 1));
    EXPECT_EQ(read_bytes(with_suffix(path, ".bak")), first);
    EXPECT_FALSE(fs::exists(with_suffix(path, ".temp")));
}

TEST_F(SaveTest, FailedWriteIsNeverCommittedAndTheNextChangeRetries) {
    const Bytes committed = pattern(2048, 21);
    write_bytes(path, committed);
    zaziridured::change_save_file("", name);

    // The temporary file cannot be created: a folder sits at its name.
    fs::create_directory(with_suffix(path, ".temp"));
    put_guest(host_rdram(), src, Bytes(8, 0x99));
    ASSERT_EQ(call(osEepromWrite_recomp, 0, static_cast<uint32_t>(src), 0).r2, 0u);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> shown;
    while (shown.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        shown = ShownErrors::take();
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Failed to write to the save file."), std::string::npos);
    EXPECT_EQ(read_bytes(path), committed);
    EXPECT_FALSE(fs::exists(with_suffix(path, ".bak")));

    // Once the folder is gone the next change writes everything, the earlier
    // change included.
    fs::remove(with_suffix(path, ".temp"));
    const uint64_t commits = zaziridured::get_save_file_write_count();
    put_guest(host_rdram(), src, Bytes(8, 0x77));
    ASSERT_EQ(call(osEepromWrite_recomp, 1, static_cast<uint32_t>(src), 0).r2, 0u);
    Bytes expected = committed;
    std::fill(expected.begin(), expected.begin() + 8, 0x99);
    std::fill(expected.begin() + 8, expected.begin() + 16, 0x77);
    ASSERT_TRUE(wait_for_file(path, expected));
    EXPECT_TRUE(wait_for_commits(commits + 1));
    EXPECT_EQ(read_bytes(with_suffix(path, ".bak")), committed);
}

// Another program holding the file, or a full disk, must not lose the
// change: the failed write stays armed and lands once the obstacle is gone,
// with no further change from the game; until then the save is reported as
// not written, and the failure message is shown once, not per retry.
TEST_F(SaveTest, FailedWriteIsRetriedWithoutAnotherChange) {
    const Bytes committed = pattern(2048, 51);
    write_bytes(path, committed);
    zaziridured::change_save_file("", name);
    EXPECT_TRUE(zaziridured::save_changes_written());

    fs::create_directory(with_suffix(path, ".temp"));
    put_guest(host_rdram(), src, Bytes(8, 0x5A));
    ASSERT_EQ(call(osEepromWrite_recomp, 9, static_cast<uint32_t>(src), 0).r2, 0u);
    std::vector<std::string> shown;
    ASSERT_TRUE(wait_until([&] { return !(shown = ShownErrors::take()).empty(); }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Failed to write to the save file."), std::string::npos);
    EXPECT_FALSE(zaziridured::save_changes_written());

    // The thread tries again on its own: two more attempts (so at least one
    // retry has failed in full) while the game changes nothing.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    zaziridured::set_save_write_hook([attempts] { attempts->fetch_add(1); });
    EXPECT_TRUE(wait_until([&] { return attempts->load() >= 2; }));
    EXPECT_TRUE(ShownErrors::take().empty());
    EXPECT_FALSE(zaziridured::save_changes_written());
    EXPECT_EQ(read_bytes(path), committed);

    fs::remove(with_suffix(path, ".temp"));
    Bytes expected = committed;
    std::fill(expected.begin() + 72, expected.begin() + 80, 0x5A);
    EXPECT_TRUE(wait_for_file(path, expected));
    EXPECT_TRUE(wait_until([] { return zaziridured::save_changes_written(); }));
    EXPECT_TRUE(ShownErrors::take().empty());
    zaziridured::set_save_write_hook({});
}

// A change made while the saving thread writes an earlier copy of the
// buffer is not on disk yet: it must be written by the next pass.
TEST_F(SaveTest, ChangeMadeDuringAWriteLands) {
    zaziridured::change_save_file("", name);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false, released = false;
        int writes = 0;

        void release() {
            {
                std::lock_guard lock{mutex};
                released = true;
            }
            changed.notify_all();
        }
    };
    // Shared with the hook, which may still be running when the test ends.
    const auto gate = std::make_shared<Gate>();
    // The first write stops after taking its copy until the test lets it go.
    zaziridured::set_save_write_hook([gate] {
        std::unique_lock lock{gate->mutex};
        if (gate->writes++ != 0) return;
        gate->holding = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&gate] { return gate->released; });
    });
    struct Unhook {
        std::shared_ptr<Gate> gate;
        ~Unhook() {
            gate->release();
            zaziridured::set_save_write_hook({});
        }
    } unhook{gate};

    const uint64_t commits = zaziridured::get_save_file_write_count();
    put_guest(host_rdram(), src, Bytes(8, 0x11));
    ASSERT_EQ(call(osEepromWrite_recomp, 0, static_cast<uint32_t>(src), 0).r2, 0u);
    {
        std::unique_lock lock{gate->mutex};
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&gate] { return gate->holding; }));
    }
    put_guest(host_rdram(), src, Bytes(8, 0x22));
    ASSERT_EQ(call(osEepromWrite_recomp, 1, static_cast<uint32_t>(src), 0).r2, 0u);
    gate->release();

    ASSERT_TRUE(wait_for_commits(commits + 2));
    Bytes expected(2048, 0);
    std::fill(expected.begin(), expected.begin() + 8, 0x11);
    std::fill(expected.begin() + 8, expected.begin() + 16, 0x22);
    EXPECT_EQ(read_bytes(path), expected);
}

// Under a stream of changes the file is written after every 129 of them, even
// when the quiet period never comes; a burst is written once after it.
TEST_F(SaveTest, StreamIsWrittenEvery129ChangesAndABurstOnce) {
    auto write_blocks = [&](uint32_t count, uint8_t value) {
        for (uint32_t i = 0; i < count; i++) {
            put_guest(host_rdram(), src, Bytes(8, static_cast<uint8_t>(value + i)));
            ASSERT_EQ(call(osEepromWrite_recomp, i % 256, static_cast<uint32_t>(src), 0).r2, 0u);
        }
    };
    // A quiet period that never ends within the test: only the count can
    // end a collection.
    zaziridured::set_save_quiet_period(std::chrono::milliseconds(600000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the thread's current wait ends
    const uint64_t before = zaziridured::get_save_file_write_count();
    write_blocks(128, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(zaziridured::get_save_file_write_count(), before);

    const auto quiet = std::chrono::milliseconds(200);
    zaziridured::set_save_quiet_period(quiet); // for the passes after this one
    write_blocks(1, 0x80);
    ASSERT_TRUE(wait_for_commits(before + 1));
    EXPECT_EQ(read_bytes(path), buffer_contents());

    write_blocks(8, 0x40);
    ASSERT_TRUE(wait_for_commits(before + 2));
    std::this_thread::sleep_for(quiet * 2);
    EXPECT_EQ(zaziridured::get_save_file_write_count(), before + 2);
    EXPECT_EQ(read_bytes(path), buffer_contents());
}

TEST_F(SaveTest, BurstIsWrittenOnceAfterTheQuietPeriod) {
    const uint64_t before = zaziridured::get_save_file_write_count();
    auto last = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < 8; i++) {
        put_guest(host_rdram(), src, Bytes(8, static_cast<uint8_t>(0x10 + i)));
        ASSERT_EQ(call(osEepromWrite_recomp, i, static_cast<uint32_t>(src), 0).r2, 0u);
        last = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(wait_for_commits(before + 1));
    const auto latency = std::chrono::steady_clock::now() - last;
    std::printf("burst of 8 writes: committed %.1f ms after the last change\n",
                std::chrono::duration<double, std::milli>(latency).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(zaziridured::get_save_file_write_count() - before, 1u);
    Bytes expected(2048, 0);
    for (uint32_t i = 0; i < 8; i++) {
        std::fill(expected.begin() + 8 * i, expected.begin() + 8 * i + 8, static_cast<uint8_t>(0x10 + i));
    }
    EXPECT_EQ(read_bytes(path), expected);
}

// Switching files while the saving thread works: each file ends with the last
// image written while it was current, never one meant for the other file.
TEST_F(SaveTest, SwitchingUnderLoadKeepsEachFilesOwnImages) {
    const std::string a = name + "_a", b = name + "_b";
    std::atomic<bool> stop{false};
    // A second host thread reading the path concurrently.
    std::thread reader([&] {
        while (!stop.load()) {
            (void)zaziridured::get_save_file_path();
            std::this_thread::yield();
        }
    });
    Bytes last_a, last_b;
    for (uint32_t i = 0; i < 60; i++) {
        zaziridured::change_save_file("", a);
        last_a = Bytes(2048, static_cast<uint8_t>(2 * i));
        EXPECT_TRUE(save_write_ptr(last_a.data(), 0, 2048));
        if (i % 3 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(12));
        }
        zaziridured::change_save_file("", b);
        EXPECT_EQ(buffer_contents(), i == 0 ? Bytes(2048, 0) : last_b);
        last_b = Bytes(2048, static_cast<uint8_t>(2 * i + 1));
        EXPECT_TRUE(save_write_ptr(last_b.data(), 0, 2048));
        if (i % 4 == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(11));
        }
    }
    zaziridured::change_save_file("", name + "_c");
    stop.store(true);
    reader.join();
    EXPECT_EQ(read_bytes(root() / "saves" / (a + ".bin")), last_a);
    EXPECT_EQ(read_bytes(root() / "saves" / (b + ".bin")), last_b);
}

TEST_F(SaveTest, ClearAndHostWritesAreBoundsChecked) {
    EXPECT_TRUE(save_clear(2040, 8, 0xFF));
    EXPECT_FALSE(save_clear(2041, 8, 0xFF));
    const Bytes host = pattern(16, 3);
    EXPECT_FALSE(save_write_ptr(host.data(), 2040, 16));
    EXPECT_TRUE(save_write_ptr(host.data(), 0, 16));
    Bytes expected(2048, 0);
    std::copy(host.begin(), host.end(), expected.begin());
    std::fill(expected.begin() + 2040, expected.end(), 0xFF);
    EXPECT_EQ(buffer_contents(), expected);
    EXPECT_EQ(get_save_size(recomp::SaveType::Sram), 32768u);
    EXPECT_EQ(get_save_size(recomp::SaveType::AnyMedium), 131072u);
    EXPECT_EQ(get_save_size(static_cast<recomp::SaveType>(9)), 0u);
}

// A change made after quit, when the saving thread may already have ended its
// last pass, is still written by the shutdown.
TEST(SaveExit, ChangeMadeAtExitIsWritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zaziridured::change_save_file("", "at_exit");
            const Bytes image = pattern(2048, 99);
            zaziridured::quit();
            std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the thread has ended its passes
            save_write_ptr(image.data(), 0, 2048);
            zaziridured::join_saving_thread();
            bool ok = read_bytes(zaziridured::get_save_file_path()) == image;
            std::fprintf(stderr, ok ? "image written\n" : "image lost\n");
            zaziridured::terminate_process(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "image written");
}

// On the start routine's road the runtime and the host both join the saving
// thread at shutdown, at the same time: both return once it has ended, and
// the changes are written.
TEST(SaveExit, TwoThreadsJoiningAtOnceBothReturn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zaziridured::change_save_file("", "joined_twice");
            std::thread runtime(zaziridured::join_saving_thread);
            std::thread host(zaziridured::join_saving_thread);
            // Both are inside the join (on all but a very slow machine) when
            // the thread is told to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const Bytes image = pattern(2048, 7);
            save_write_ptr(image.data(), 0, 2048);
            zaziridured::quit();
            runtime.join();
            host.join();
            bool ok = read_bytes(zaziridured::get_save_file_path()) == image;
            std::fprintf(stderr, ok ? "both returned, image written\n" : "image lost\n");
            zaziridured::terminate_process(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "both returned, image written");
}

class EepromGuard : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(EepromGuard, OtherSaveTypeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto [function, line] = GetParam();
    recomp_func_t* entry = std::string(function) == "osEepromWrite_recomp"       ? osEepromWrite_recomp
                           : std::string(function) == "osEepromLongWrite_recomp" ? osEepromLongWrite_recomp
                           : std::string(function) == "osEepromRead_recomp"      ? osEepromRead_recomp
                                                                                  : osEepromLongRead_recomp;
    const std::string where = std::string("Attempted to use EEPROM saving with other save type\n") +
                              "Exiting with exit status '1'. Function " + function +
                              ", at file tools/D64AdodevUduvade/duridorid/src/eep:" + std::to_string(line);
    EXPECT_EXIT(
        {
            recomp::set_save_type(recomp::SaveType::Sram);
            call(entry, 0, static_cast<uint32_t>(src), 8);
        },
        ::testing::ExitedWithCode(1), where);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, EepromGuard,
                         ::testing::Values(std::pair{"osEepromWrite_recomp", 29},
                                           std::pair{"osEepromLongWrite_recomp", 44},
                                           std::pair{"osEepromRead_recomp", 61},
                                           std::pair{"osEepromLongRead_recomp", 76}),
                         [](const auto& info) { return std::string(info.param.first); });

// A save folder that cannot be created is reported, and the game goes on with
// an empty save instead of an escaping file-system error.
TEST_F(SaveTest, UncreatableFolderIsReportedNotThrown) {
    write_bytes(root() / "saves" / (name + "_blocker"), Bytes(4, 1));
    EXPECT_NO_THROW(zaziridured::change_save_file(name + "_blocker", "inner"));
    std::vector<std::string> shown = ShownErrors::take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Failed to create the save folder"), std::string::npos);
    EXPECT_EQ(buffer_contents(), Bytes(2048, 0));
}

// Mods name their save files (a sub-folder named after the mod's id and a file
// name from its code): a name that would lead out of the saves folder, or
// that no file system folder could hold, is refused with a message, creates
// nothing and keeps the current save file.
TEST_F(SaveTest, SaveNamesStayInsideTheSavesFolder) {
    const fs::path outside_absolute = root() / "escape_abs";
    struct Row {
        std::string sub_folder, name;
        fs::path would_create; // where an unchecked join would have written
    };
    const std::vector<Row> rows{
        {"../escape_a", "slot", root() / "escape_a"},
        {"..", "slot", root() / "slot.bin"},
        {"refused_mod", "../../escape_b", root() / "escape_b.bin"},
        {"refused_mod", (outside_absolute / "slot").string(), outside_absolute},
        {outside_absolute.string(), "slot", outside_absolute},
        {"refused_mod", "..\\..\\escape_c", root() / "escape_c.bin"},
        {"refused_mod", "sub/slot", root() / "saves" / "refused_mod" / "sub"},
        {"C:escape_d", "slot", root() / "saves" / "C:escape_d"},
        {"refused_mod", std::string("slot\0.x", 7), root() / "saves" / "refused_mod"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sub_folder + " | " + row.name);
        testing::internal::CaptureStderr();
        zaziridured::change_save_file(row.sub_folder, row.name);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("refused"), std::string::npos) << message;
        EXPECT_EQ(zaziridured::get_save_file_path(), path);
        EXPECT_FALSE(fs::exists(row.would_create));
    }
    EXPECT_FALSE(fs::exists(root() / "saves" / "refused_mod"));

    // Plain names, dots and spaces included, are taken as they are.
    zaziridured::change_save_file("a mod.v2", name + " slot..2");
    EXPECT_EQ(zaziridured::get_save_file_path(), root() / "saves" / "a mod.v2" / (name + " slot..2.bin"));
}
