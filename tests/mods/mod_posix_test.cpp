// POSIX only: mods behind symbolic links, file names that are not valid
// Unicode, and a mods.json whose temporary file is linked to /dev/full (every
// write to it fails).
#include <gtest/gtest.h>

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
