// Crash consistency of the save file: a child process writes save images
// through the EEPROM entry point in a loop and is killed with SIGKILL at
// random moments; after every kill the save file, or else its backup, must
// hold a complete image that the child wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recomp.h"
#include "recomp/entry_points.hpp"
#include "recomp/game.hpp"
#include "recomp/save.hpp"
#include "zaziridured/rdram.hpp"
#include "temp_folder.hpp"

// Passed to posix_spawn so the child gets the parent's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
// The whole 16-kbit EEPROM, 2048 bytes, written in one long write.
constexpr size_t image_size = 2048;

// A fixed multiply-and-xorshift scramble: neighbouring inputs give unrelated outputs, so a shifted
// or spliced image does not match.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Image n: its number in the first 8 bytes, then bytes that depend on n and
// the position, so that any mix of two images or a cut is seen.
Bytes image(uint64_t n) {
    Bytes out(image_size);
    for (size_t i = 0; i < 8; i++) {
        out[i] = static_cast<uint8_t>(n >> (8 * i));
    }
    for (size_t i = 8; i < image_size; i++) {
        // n * 4096 + i keeps the inputs of different images apart because i < 2048 < 4096. For
        // example, byte 8 of image 1 comes from mix(4104) and byte 8 of image 2 from mix(8200).
        out[i] = static_cast<uint8_t>(mix(n * 4096 + i));
    }
    return out;
}

// Reads n little-endian from the first 8 bytes, then rebuilds image(n) in full and compares. A
// wrong size, a cut, or a mix of two images gives nullopt.
std::optional<uint64_t> image_number(const Bytes& bytes) {
    if (bytes.size() != image_size) {
        return std::nullopt;
    }
    uint64_t n = 0;
    for (size_t i = 0; i < 8; i++) {
        n |= uint64_t{bytes[i]} << (8 * i);
    }
    if (bytes == image(n)) {
        return n;
    }
    return std::nullopt;
}

// --- the child: a game that saves all the time --------------------------------
int save_writer(const char* folder) {
    // Registers and starts a game that saves to a 16-kbit EEPROM, with saves kept under `folder`,
    // then starts saving over a zero-filled RDRAM.
    recomp::GameEntry entry{};
    entry.display_name = "Crash test";
    entry.internal_name = "CRASH";
    entry.game_id = u8"crash";
    entry.save_type = recomp::SaveType::Eeprom16k;
    recomp::register_game(entry);
    recomp::start_game(u8"crash", "");
    recomp::register_config_path(folder);
    recomp::set_save_type(recomp::SaveType::Eeprom16k);

    // Allocated once and never freed: the child ends only through SIGKILL or one of the error
    // returns.
    static auto* rdram = new uint8_t[zaziridured::rdram_size]();
    zaziridured::init_saving(rdram);

    const int32_t at = static_cast<int32_t>(0x80100000u);
    recomp_context ctx{};
    // Block 0, destination `at`, 2048 bytes: a long read of the whole chip. The same ctx is reused
    // for each long write below.
    ctx.r5 = 0;
    ctx.r6 = static_cast<gpr>(static_cast<int64_t>(at));
    ctx.r7 = image_size;
    osEepromLongRead_recomp(rdram, &ctx);
    Bytes start(image_size);
    for (size_t k = 0; k < image_size; k++) {
        start[k] = zaziridured::read_u8(rdram, at + static_cast<int32_t>(k));
    }
    uint64_t n = 0;
    // All zeros means there is no save yet. Otherwise the loaded save must be a complete image,
    // and numbering resumes from it, so image numbers keep rising across kills.
    if (start != Bytes(image_size, 0)) {
        std::optional<uint64_t> found = image_number(start);
        if (!found) {
            std::fprintf(stderr, "save writer: the save it started from is not a complete image\n");
            return 4;
        }
        n = *found;
    }

    // Seeded by the process id, so each child pauses differently.
    std::mt19937 random{static_cast<uint32_t>(getpid())};
    for (;;) {
        n++;
        const Bytes next = image(n);
        for (size_t k = 0; k < image_size; k++) {
            zaziridured::write_u8(rdram, at + static_cast<int32_t>(k), next[k]);
        }
        // Announced before the game hands it over, so the parent knows every
        // image that may reach the disk.
        if (write(1, &n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) {
            return 5;
        }
        // Pre-set to 1 so that a call which leaves r2 unchanged counts as a failure.
        ctx.r2 = 1;
        osEepromLongWrite_recomp(rdram, &ctx);
        if (ctx.r2 != 0) {
            return 6;
        }
        // Some bursts (written every 129 changes), some pauses (written
        // after the quiet period).
        if (random() % 4 != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        }
    }
}

std::string self_path() {
    // Re-runs this same binary, found through /proc/self/exe, as the writer.
    return fs::read_symlink("/proc/self/exe").string();
}

} // namespace

TEST(SaveCrash, FileOrBackupAlwaysHoldsACompleteImage) {
    std::random_device seed_source;
    // Drives only the parent's waits before each kill and is printed in the summary.
    const uint32_t seed = seed_source();
    std::mt19937 random{seed};
    const krvl_test::TempFolder temp("krvl_crash");
    const fs::path& folder = temp.path();
    // The writer saves to saves/crash.bin under the folder; the backup adds ".bak" to that name.
    const fs::path save = folder / "saves" / "crash.bin";
    fs::path backup = save;
    backup += ".bak";

    std::string exe = self_path();
    const int kills_wanted = 200;
    int kills = 0, images_checked = 0, backups_used = 0, torn_backups = 0;
    uint64_t last_saved = 0, highest_announced = 0;

    for (int round = 0; round < kills_wanted; round++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end, and it closes its copy of the read end.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string mode = "--save-writer", dir = folder.string();
        char* argv[] = {exe.data(), mode.data(), dir.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Closes the parent's write end, so the reads below see end-of-file once the child is
        // dead.
        close(fds[1]);

        // Wait until the child saves, then let it run a random while.
        uint64_t announced = 0;
        // Blocks until the child announces its first image, so each round kills a child that has
        // reached its save loop.
        ssize_t got = read(fds[0], &announced, sizeof(announced));
        if (got == static_cast<ssize_t>(sizeof(announced))) {
            highest_announced = std::max(highest_announced, announced);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // An exit on its own (codes 4 to 6, or a failed start) fails the round instead of counting
        // as a kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "round " << round << ": the writer ended by itself with status " << status;
        kills++;
        // Drains the announcements left in the pipe until end-of-file, so highest_announced covers
        // every image the child may have handed over.
        while ((got = read(fds[0], &announced, sizeof(announced))) == static_cast<ssize_t>(sizeof(announced))) {
            highest_announced = std::max(highest_announced, announced);
        }
        close(fds[0]);

        std::optional<uint64_t> in_file, in_backup;
        const bool file_exists = fs::exists(save), backup_exists = fs::exists(backup);
        if (file_exists) {
            in_file = image_number(krvl_test::read_bytes(save));
            images_checked++;
        }
        if (backup_exists) {
            in_backup = image_number(krvl_test::read_bytes(backup));
            images_checked++;
            if (!in_backup) {
                torn_backups++;
            }
        }
        if (file_exists || backup_exists) {
            EXPECT_TRUE(in_file || in_backup) << "round " << round << ": neither the file nor its backup is complete";
        }
        // The file itself is replaced in one step, so it is never torn.
        EXPECT_TRUE(!file_exists || in_file) << "round " << round << ": the save file holds no complete image";
        // The file is preferred; the backup counts only when the file is missing or incomplete.
        const std::optional<uint64_t> current = in_file ? in_file : in_backup;
        if (!in_file && in_backup) {
            backups_used++;
        }
        if (current) {
            // Each image found must have been announced and must not be older than the one found
            // in an earlier round.
            EXPECT_LE(*current, highest_announced) << "round " << round;
            EXPECT_GE(*current, last_saved) << "round " << round << ": the save went back in time";
            last_saved = *current;
        } else {
            // Once any image has been seen, finding neither a complete file nor a complete backup
            // means the save was lost.
            EXPECT_EQ(last_saved, 0u) << "round " << round << ": the save was lost";
        }
        // Stops at the first failing round instead of repeating the same failure for up to 200
        // rounds.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    std::printf("crash consistency: %d kills, %d images checked, last image %llu of %llu written, "
                "%d rounds served from the backup, %d torn backups, seed %u\n",
                kills, images_checked, static_cast<unsigned long long>(last_saved),
                static_cast<unsigned long long>(highest_announced), backups_used, torn_backups, seed);
    RecordProperty("kills", kills);
    RecordProperty("images_checked", images_checked);
    RecordProperty("torn_backups", torn_backups);
    EXPECT_EQ(kills, kills_wanted);
    EXPECT_GT(last_saved, 0u);
}

int main(int argc, char** argv) {
    // The same binary runs as the writer when given "--save-writer <folder>". This is checked
    // before InitGoogleTest, which would otherwise treat those arguments as its own.
    if (argc >= 3 && std::strcmp(argv[1], "--save-writer") == 0) {
        return save_writer(argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
