// POSIX only: mods behind symbolic links, file names that are not valid
// Unicode, a mods.json whose temporary file is linked to /dev/full (every
// write to it fails), and one read with little memory to spare.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "address_space_limit_posix.hpp"
#include "mod_fixtures.hpp"
#include "recomp/mods.hpp"

using namespace recomp::mods;
using mod_fixtures::manifest_json;
using mod_fixtures::read_text;
using mod_fixtures::write_bytes;
using mod_fixtures::write_zip;

TEST(LooseModFiles, LinksAreFollowedToFilesOnly) {
    mod_fixtures::TempDir dir;
    write_bytes(dir.path() / "mod.json", "{}");
    std::filesystem::create_symlink(dir.path() / "mod.json", dir.path() / "link.json");
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling");
    ModOpenError error = ModOpenError::FileError;
    LooseModFileHandle handle{dir.path(), error};
    EXPECT_EQ(error, ModOpenError::Good);
    struct Row {
        const char* name;
        bool exists;
        std::string bytes;
    };
    const Row rows[] = {
        {"link.json", true, "{}"},
        {"dangling", false, ""},
    };
    for (const Row& row : rows) {
        bool exists = !row.exists;
        std::vector<char> bytes = handle.read_file(row.name, exists);
        EXPECT_EQ(exists, row.exists) << row.name;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.bytes) << row.name;
        EXPECT_EQ(handle.file_exists(row.name), row.exists) << row.name;
    }
}

TEST(ModScan, DanglingAndLoopingLinksAreNeitherOpenedNorReported) {
    mod_fixtures::TempDir dir;
    const auto mods = dir.path();
    write_zip(mods / "zipped.nrm", {{"mod.json", manifest_json("zipped")}});
    std::filesystem::create_symlink(mods / "nowhere", mods / "dangling.nrm");
    std::filesystem::create_symlink(mods / "loop.nrm", mods / "loop.nrm");
    ModContext context;
    context.register_game("krvl");
    testing::internal::CaptureStdout();
    const auto errors = context.scan_mod_folder(mods);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(context.num_opened_mods(), 1u);
    EXPECT_EQ(context.get_mod_id(0), "zipped");
}

TEST(ModScan, BadNamesFailOnlyTheirMod) {
    mod_fixtures::TempDir dir;
    write_zip(dir.path() / "good.ext", {{"x", "y"}});
    write_zip(dir.path() / std::string("bad\xFF\xFE.ext"), {{"x", "y"}});
    ModContext context;
    ASSERT_TRUE(context.register_container_type("ext", {}, false));
    testing::internal::CaptureStdout();
    auto errors = context.scan_mod_folder(dir.path());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error, ModOpenError::FileError);
    EXPECT_EQ(errors[0].mod_path.filename().string(), "bad\xFF\xFE.ext");
    ASSERT_EQ(context.num_opened_mods(), 1u);
    EXPECT_EQ(context.get_mod_id(0), "good");
}

TEST(ModsListFile, FullDiskWritesAreNeverCommitted) {
    mod_fixtures::TempDir dir;
    const auto path = dir.path() / "mods.json";
    ASSERT_TRUE(save_mods_config(path, "old", {}, {}));
    const std::string before = read_text(path);
    std::filesystem::create_symlink("/dev/full", dir.path() / "mods.json.temp");
    EXPECT_FALSE(save_mods_config(path, "new", {"a"}, {"a"}));
    EXPECT_EQ(read_text(path), before);
}

namespace {

// The process's peak resident memory in KiB (VmHWM), or -1.
long peak_resident_kib() {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Lowers the peak to what the process holds now; false where Linux does not
// offer it.
bool reset_peak_resident() {
    std::ofstream clear{"/proc/self/clear_refs"};
    clear << "5";
    clear.flush();
    return clear.good();
}

} // namespace

// Reading an entry takes memory for the bytes it really inflates to, not for
// the size its archive declares; a thumbnail is read no further than its cap.
TEST(ZipModFiles, MemoryFollowsTheBytesInflated) {
    mod_fixtures::TempDir dir;
    // A few bytes of mod.json declaring 255 MiB, and a thumbnail of 64 MiB of
    // zeros (about 64 KiB deflated).
    std::vector<uint8_t> liar = mod_fixtures::zip_bytes({{"mod.json", manifest_json("liar")}});
    mod_fixtures::patch_entry(liar, "mod.json", mod_fixtures::ZipField::UncompressedSize, 255u << 20);
    mod_fixtures::write_file_bytes(dir.path() / "mods" / "liar.nrm", liar);
    write_zip(dir.path() / "mods" / "pictured.nrm",
              {{"mod.json", manifest_json("pictured")}, {"thumb.png", std::string(64u << 20, '\0')}});
    if (!reset_peak_resident()) {
        GTEST_SKIP() << "no /proc/self/clear_refs here";
    }
    const long before = peak_resident_kib();
    ASSERT_GT(before, 0);

    ModContext context;
    context.register_game("krvl");
    testing::internal::CaptureStdout();
    const auto errors = context.scan_mod_folder(dir.path() / "mods");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].mod_path.filename(), "liar.nrm");
    ASSERT_EQ(context.num_opened_mods(), 1u);
    EXPECT_TRUE(context.get_mod_thumbnail("pictured").empty());
    // Far below either size: a few pieces of inflated data and the capped
    // thumbnail's own growth.
    EXPECT_LT(peak_resident_kib() - before, 40L << 10);
}

namespace {

// Reads the list file with 64 MiB of address space to spare and ends the
// process: status 0 when the backup's game mode was read.
[[noreturn]] void parse_with_little_memory(const std::filesystem::path& path) {
    krvl_test::limit_address_space(rlim_t{64} << 20);
    std::string latest;
    std::unordered_set<std::string> enabled;
    std::vector<std::string> order;
    const bool read = parse_mods_config(path, latest, enabled, order);
    std::_Exit(read && latest == "bak" ? 0 : 1);
}

} // namespace

// Four million nested arrays fit well within the size cap but need far more
// memory than there is as JSON values: running out of memory while parsing
// counts like a malformed file and the backup is read. (Nesting keeps the
// freeing of the half-built tree small.)
TEST(ModsListFile, RunningOutOfMemoryFallsBackToTheBackup) {
    if (krvl_test::sanitizer_maps_memory) GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
    mod_fixtures::TempDir dir;
    const auto path = dir.path() / "mods.json";
    write_bytes(path, std::string(size_t{4} << 20, '['));
    write_bytes(dir.path() / "mods.json.bak", R"({"latest_game_mode":"bak"})");
    EXPECT_EXIT(parse_with_little_memory(path), ::testing::ExitedWithCode(0), "");
}
