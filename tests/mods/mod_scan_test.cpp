// Opening mods and scanning a mods folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#if defined(__unix__)
#include <sys/resource.h>
#endif

#include "mod_fixtures.hpp"
#include "recomp/mods.hpp"

using namespace recomp::mods;
using mod_fixtures::manifest_json;
using mod_fixtures::write_bytes;
using mod_fixtures::write_zip;

namespace {

// Failures of a scan by file name.
std::map<std::string, std::pair<ModOpenError, std::string>> by_name(const std::vector<ModOpenErrorDetails>& errors) {
    // Keys are only the last path component, so two failures with the same file name in different
    // folders would leave just the later one in the map.
    std::map<std::string, std::pair<ModOpenError, std::string>> result;
    for (const ModOpenErrorDetails& error : errors) {
        result[error.mod_path.filename().string()] = {error.error, error.error_param};
    }
    return result;
}

// Sorted so the comparisons do not depend on the order in which the scan opened the mods.
std::vector<std::string> opened_ids(const ModContext& context) {
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
        ids.push_back(context.get_mod_id(i));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

// Both mods this test expects to open rely on manifest_json's default game being the registered
// "krvl".
TEST(ModScan, FoldersArchivesAndTheirFailures) {
    mod_fixtures::TempDir dir;
    const auto mods = dir.path();
    write_bytes(mods / "folder_mod" / "mod.json", manifest_json("folder_mod"));
    write_bytes(mods / "folder_mod" / "mod_syms.bin", "syms");
    write_zip(mods / "zipped.nrm", {{"mod.json", manifest_json("zipped")}, {"patch.bps", "BPS1"}});
    write_bytes(mods / "no_manifest_folder" / "readme", "x");
    write_zip(mods / "no_manifest.nrm", {{"readme", "x"}});
    write_zip(mods / "upper_case.nrm", {{"MOD.JSON", manifest_json("upper")}});
    write_bytes(mods / "broken.nrm", "not a zip archive, just text that is long enough");
    write_bytes(mods / "readme.txt", "skip me");
    write_zip(mods / "SHOUT.NRM", {{"mod.json", manifest_json("shout")}});
    write_bytes(mods / "bad_json" / "mod.json", "{");
    // A directory ending in ".nrm" is still read as a folder mod from its own mod.json, so the
    // archive stored inside it is never opened as the mod.
    write_zip(mods / "folder.nrm" / "mod.json.zip", {{"a", "b"}}); // a folder named like an archive
    write_bytes(mods / "folder.nrm" / "mod.json", manifest_json("dir_named_nrm"));

    ModContext context;
    context.register_game("krvl");
    // Stdout is captured because skipped files are reported only as log lines and never appear in
    // the returned error list.
    testing::internal::CaptureStdout();
    auto errors = by_name(context.scan_mod_folder(mods));
    const std::string output = testing::internal::GetCapturedStdout();

    // Only these three open: upper_case.nrm fails because "MOD.JSON" is not matched as "mod.json",
    // and SHOUT.NRM is skipped because ".NRM" is not matched as ".nrm".
    EXPECT_EQ(opened_ids(context), (std::vector<std::string>{"dir_named_nrm", "folder_mod", "zipped"}));
    using E = ModOpenError;
    const std::map<std::string, std::pair<ModOpenError, std::string>> expected{
        {"no_manifest_folder", {E::NoManifest, ""}}, {"no_manifest.nrm", {E::NoManifest, ""}},
        {"upper_case.nrm", {E::NoManifest, ""}},     {"broken.nrm", {E::InvalidZip, ""}},
        {"bad_json", {E::FailedToParseManifest, ""}},
    };
    // Comparing whole maps also proves that readme.txt, SHOUT.NRM and the folder named folder.nrm
    // produced no error entries.
    EXPECT_EQ(errors, expected);
    EXPECT_NE(output.find("Skipping non-mod readme.txt\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Skipping non-mod SHOUT.NRM\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Opening mod zipped\n"), std::string::npos) << output;

    for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
        const ModHandle& mod = context.get_opened_mod(i);
        if (mod.manifest.mod_id == "folder_mod") {
            // The mod_syms.bin file is what gives folder_mod the code content type, and its root
            // path is the folder itself.
            EXPECT_EQ(mod.content_types, std::vector<ModContentTypeId>{context.get_code_content_type()});
            EXPECT_EQ(mod.manifest.mod_root_path, mods / "folder_mod");
        }
        if (mod.manifest.mod_id == "zipped") {
            // patch.bps gives the rom patch content type, and game index 0 is "krvl", the only
            // game registered.
            EXPECT_EQ(mod.content_types, std::vector<ModContentTypeId>{context.get_rom_patch_content_type()});
            EXPECT_EQ(mod.game_indices, std::vector<uint64_t>{0});
        }
    }
    EXPECT_EQ(context.get_mod_id_from_filename("zipped.nrm"), "zipped");
    // The lookup works by bare file name, so the same archive given as a full path is not found
    // and yields an empty id.
    EXPECT_EQ(context.get_mod_id_from_filename(mods / "zipped.nrm"), "");
    EXPECT_EQ(context.get_mod_id_from_filename("folder_mod"), "folder_mod");
    // The reverse lookup returns the full path of the archive, not just its file name.
    EXPECT_EQ(context.get_mod_filename("zipped"), mods / "zipped.nrm");
}

TEST(ModScan, GameCheckComesBeforeTheDuplicateCheck) {
    mod_fixtures::TempDir dir;
    ModContext context;
    context.register_game("krvl");
    std::string param;
    // A mod for another game fails and does not keep its id ...
    write_bytes(dir.path() / "a" / "mod.json", manifest_json("same", "other_game"));
    // The wrong-game error puts the foreign game id into param.
    EXPECT_EQ(context.open_mod_from_path(dir.path() / "a", param, {}, true), ModOpenError::WrongGame);
    EXPECT_EQ(param, "other_game");
    // ... so the same id for this game opens afterwards.
    write_bytes(dir.path() / "b" / "mod.json", manifest_json("same"));
    // This succeeds only because the failed open of "a" left no claim on the id "same".
    EXPECT_EQ(context.open_mod_from_path(dir.path() / "b", param, {}, true), ModOpenError::Good);
    // A true duplicate still fails, naming the id.
    write_bytes(dir.path() / "c" / "mod.json", manifest_json("same"));
    EXPECT_EQ(context.open_mod_from_path(dir.path() / "c", param, {}, true), ModOpenError::DuplicateMod);
    EXPECT_EQ(param, "same");
    // Only "b" stays open: the wrong-game mod and the duplicate are not registered.
    EXPECT_EQ(context.num_opened_mods(), 1u);
    EXPECT_EQ(context.get_mod_path(0), dir.path() / "b");
}

TEST(ModScan, DuplicatesInOneFolder) {
    mod_fixtures::TempDir dir;
    write_bytes(dir.path() / "one" / "mod.json", manifest_json("twin"));
    // A folder and an archive with the same id: exactly one opens and the other is reported as
    // DuplicateMod, with the id in the detail.
    write_zip(dir.path() / "two.nrm", {{"mod.json", manifest_json("twin")}});
    ModContext context;
    context.register_game("krvl");
    auto errors = context.scan_mod_folder(dir.path());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error, ModOpenError::DuplicateMod);
    EXPECT_EQ(errors[0].error_param, "twin");
    EXPECT_EQ(context.num_opened_mods(), 1u);
}

TEST(ModScan, PathErrors) {
    mod_fixtures::TempDir dir;
    ModContext context;
    // Seeded with "old" to show that a failing open clears param even when the error carries no
    // detail.
    std::string param = "old";
    EXPECT_EQ(context.open_mod_from_path(dir.path() / "none", param, {}, true), ModOpenError::DoesNotExist);
    EXPECT_EQ(param, "");
#if defined(__unix__)
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // A FIFO exists but is neither a regular file nor a directory.
    EXPECT_EQ(context.open_mod_from_path(dir.path() / "fifo", param, {}, true), ModOpenError::NotAFileOrFolder);
#endif
    // A scan of a folder that does not exist finds nothing and reports nothing.
    EXPECT_TRUE(context.scan_mod_folder(dir.path() / "missing").empty());
}

TEST(ModScan, ThumbnailsPreferDds) {
    mod_fixtures::TempDir dir;
    // When both thumb.dds and thumb.png are present the DDS bytes are returned; thumb.png is used
    // only when there is no DDS.
    write_zip(dir.path() / "both.nrm", {{"mod.json", manifest_json("both")}, {"thumb.dds", "DDS"}, {"thumb.png", "PNG"}});
    write_zip(dir.path() / "png.nrm", {{"mod.json", manifest_json("png")}, {"thumb.png", "PNG"}});
    write_zip(dir.path() / "none.nrm", {{"mod.json", manifest_json("none")}});
    ModContext context;
    context.register_game("krvl");
    EXPECT_TRUE(context.scan_mod_folder(dir.path()).empty());
    EXPECT_EQ(context.get_mod_thumbnail("both"), (std::vector<char>{'D', 'D', 'S'}));
    EXPECT_EQ(context.get_mod_thumbnail("png"), (std::vector<char>{'P', 'N', 'G'}));
    EXPECT_TRUE(context.get_mod_thumbnail("none").empty());
    // An id that was never opened gives an empty thumbnail rather than an error.
    EXPECT_TRUE(context.get_mod_thumbnail("unknown").empty());
}

// A thumbnail stays in memory as long as its mod is open: one beyond the size
// of a picture is not kept (the mod opens without it, or with its other
// thumbnail), and is not even inflated.
TEST(ModScan, ThumbnailsAreCappedAtTheSizeOfAPicture) {
    // Exactly max_thumbnail_size bytes is kept and one byte more is dropped, so the limit is
    // inclusive.
    const std::string at_cap(max_thumbnail_size, '\0');
    const std::string over_cap(max_thumbnail_size + 1, '\0');
    mod_fixtures::TempDir dir;
    write_zip(dir.path() / "at_cap.nrm", {{"mod.json", manifest_json("at_cap")}, {"thumb.png", at_cap}});
    write_zip(dir.path() / "over_cap.nrm", {{"mod.json", manifest_json("over_cap")}, {"thumb.png", over_cap}});
    write_zip(dir.path() / "big_dds.nrm",
              {{"mod.json", manifest_json("big_dds")}, {"thumb.dds", over_cap}, {"thumb.png", "PNG"}});
    write_bytes(dir.path() / "folder_mod" / "mod.json", manifest_json("folder_mod"));
    // A folder mod with only an oversized DDS ends up with no thumbnail, because it has no PNG to
    // fall back on.
    write_bytes(dir.path() / "folder_mod" / "thumb.dds", over_cap);
    ModContext context;
    context.register_game("krvl");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(context.scan_mod_folder(dir.path()).empty());
    testing::internal::GetCapturedStdout();
    // All four open, so an oversized thumbnail never makes a mod fail.
    EXPECT_EQ(context.num_opened_mods(), 4u);
    EXPECT_EQ(context.get_mod_thumbnail("at_cap").size(), max_thumbnail_size);
    EXPECT_TRUE(context.get_mod_thumbnail("over_cap").empty());
    EXPECT_EQ(context.get_mod_thumbnail("big_dds"), (std::vector<char>{'P', 'N', 'G'}));
    EXPECT_TRUE(context.get_mod_thumbnail("folder_mod").empty());
}

// An archive whose mod.json cannot be read says why in the detail, where the
// author can act on it; one that has none keeps the detail empty.
TEST(ModScan, AnUnreadableManifestSaysWhy) {
    struct Row {
        const char* file;
        std::vector<uint8_t> archive;
        std::string detail;
    };
    std::vector<uint8_t> bzip2 = mod_fixtures::zip_bytes({{"mod.json", manifest_json("a")}});
    // The entry's compression method field is patched to 12, which the reader rejects by number in
    // the detail.
    mod_fixtures::patch_entry(bzip2, "mod.json", mod_fixtures::ZipField::Method, 12);
    std::vector<uint8_t> encrypted = mod_fixtures::zip_bytes({{"mod.json", manifest_json("b")}});
    // Setting general-purpose flag bit 0 marks the entry as encrypted under the ZIP format.
    mod_fixtures::patch_entry(encrypted, "mod.json", mod_fixtures::ZipField::Flags, 1);
    const Row rows[] = {
        {"bzip2.nrm", bzip2,
         "mod.json is compressed with method 12, which mods cannot use: store it or deflate it"},
        {"encrypted.nrm", encrypted, "mod.json is encrypted, which mods cannot use"},
        {"nested.nrm", mod_fixtures::zip_bytes({{"my_mod/", ""}, {"my_mod/mod.json", manifest_json("c")}}),
         "mod.json is inside the folder \"my_mod/\": it must be at the top of the archive"},
        {"deeper.nrm", mod_fixtures::zip_bytes({{"a/b/mod.json", manifest_json("d")}}),
         "mod.json is inside the folder \"a/b/\": it must be at the top of the archive"},
        {"none.nrm", mod_fixtures::zip_bytes({{"readme.txt", "x"}}), ""},
    };
    // Each row gets its own folder and context, so every scan sees just one archive and must
    // report exactly one error.
    for (const Row& row : rows) {
        mod_fixtures::TempDir dir;
        mod_fixtures::write_file_bytes(dir.path() / row.file, row.archive);
        ModContext context;
        context.register_game("krvl");
        testing::internal::CaptureStdout();
        const auto errors = context.scan_mod_folder(dir.path());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(errors.size(), 1u) << row.file;
        EXPECT_EQ(errors[0].error, ModOpenError::NoManifest) << row.file;
        EXPECT_EQ(errors[0].error_param, row.detail) << row.file;
    }
}

// A mod.json that is in the archive but whose data disagrees with what the
// archive records for it (its CRC, or its size) is not missing: the mod is
// damaged, and the detail names the entry and what is wrong with it. This
// holds also where a mod.json is not required.
TEST(ModScan, ADamagedManifestIsNotAMissingOne) {
    const std::string manifest = manifest_json("a");
    const uint32_t size = static_cast<uint32_t>(manifest.size());
    // One archive is built once and its recorded CRC read back, so each row changes just one field
    // of an otherwise valid entry.
    const std::vector<uint8_t> stored = mod_fixtures::zip_bytes({{"mod.json", manifest, false}});
    const uint32_t crc = mod_fixtures::entry_field(stored, "mod.json", mod_fixtures::ZipField::Crc);
    const auto stored_with = [&](mod_fixtures::ZipField field, uint32_t value) {
        std::vector<uint8_t> archive = stored;
        mod_fixtures::patch_entry(archive, "mod.json", field, value);
        return archive;
    };
    struct Row {
        const char* file;
        std::vector<uint8_t> archive;
        std::string detail;
    };
    const Row rows[] = {
        {"crc.nrm", stored_with(mod_fixtures::ZipField::Crc, crc ^ 1),
         "mod.json is damaged in the archive: its data does not match the CRC the archive records for it"},
        {"longer.nrm", stored_with(mod_fixtures::ZipField::UncompressedSize, size - 1),
         "mod.json is damaged in the archive: its data does not match the size the archive records for it"},
        {"shorter.nrm", stored_with(mod_fixtures::ZipField::UncompressedSize, size + 1),
         "mod.json is damaged in the archive: its data does not match the size the archive records for it"},
    };
    // The required case uses a .nrm archive; the other case registers "ext" as a container that
    // needs no mod.json and renames the archive to match.
    for (const bool required : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.file) + (required ? ", required" : ", not required"));
            mod_fixtures::TempDir dir;
            mod_fixtures::write_file_bytes(dir.path() / row.file, row.archive);
            ModContext context;
            context.register_game("krvl");
            if (!required) {
                ASSERT_TRUE(context.register_container_type("ext", {}, false));
                std::filesystem::rename(dir.path() / row.file, dir.path() / "mod.ext");
            }
            testing::internal::CaptureStdout();
            const auto errors = context.scan_mod_folder(dir.path());
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(errors.size(), 1u);
            // Damage is FileError in both cases, never NoManifest, and nothing opens.
            EXPECT_EQ(errors[0].error, ModOpenError::FileError);
            EXPECT_EQ(errors[0].error_param, row.detail);
            EXPECT_EQ(context.num_opened_mods(), 0u);
        }
    }
}

TEST(ModScan, ContainerWithoutManifestRequirement) {
    mod_fixtures::TempDir dir;
    write_zip(dir.path() / "cool.ext", {{"patch.bps", "x"}});
    ModContext context;
    // The "ext" container is registered with the rom patch content type and no mod.json
    // requirement.
    ASSERT_TRUE(context.register_container_type("ext", {context.get_rom_patch_content_type()}, false));
    // No game registered yet: the mod lists no game and still opens.
    EXPECT_TRUE(context.scan_mod_folder(dir.path()).empty());
    ASSERT_EQ(context.num_opened_mods(), 1u);
    const ModManifest& manifest = context.get_opened_mod(0).manifest;
    // With no mod.json, the id and display name come from the file stem "cool", and the other
    // fields take the defaults checked below.
    EXPECT_EQ(manifest.mod_id, "cool");
    EXPECT_EQ(manifest.display_name, "cool");
    EXPECT_EQ(manifest.authors, std::vector<std::string>{"Unknown"});
    EXPECT_EQ(manifest.version, (recomp::Version{0, 0, 0, ""}));
    EXPECT_EQ(manifest.minimum_recomp_version, (recomp::Version{0, 0, 0, ""}));
    EXPECT_TRUE(manifest.enabled_by_default);
    EXPECT_TRUE(manifest.mod_game_ids.empty());
    EXPECT_EQ(context.get_opened_mod(0).content_types, std::vector<ModContentTypeId>{context.get_rom_patch_content_type()});

    // With games registered, it lists every one of them.
    context.register_game("krvl");
    // The rescan reopens the mod, so its game list is rebuilt from both games now registered.
    context.register_game("other");
    EXPECT_TRUE(context.scan_mod_folder(dir.path()).empty());
    EXPECT_EQ(context.get_opened_mod(0).game_indices.size(), 2u);
}

// Opening refuses a mod whose id could not name its own option file and save
// folder, whether the id comes from its mod.json or, for a container that
// needs none, from its file name; the other mods open.
TEST(ModScan, ModsWhoseIdCannotNameTheirFilesDoNotOpen) {
    // Every id rejection appends this same suffix to its specific reason.
    const std::string rule = "; a mod id must be usable as a file name on every system";
    mod_fixtures::TempDir dir;
    // The id "x/../cfg" is refused for its separator, while the real "cfg" mod opens normally.
    write_bytes(dir.path() / "climber" / "mod.json", manifest_json("x/../cfg"));
    write_bytes(dir.path() / "device" / "mod.json", manifest_json("CON"));
    write_bytes(dir.path() / "cfg" / "mod.json", manifest_json("cfg"));
    // The stem of "cool..ext" is "cool.", so the id taken from the file name ends in a dot.
    write_zip(dir.path() / "cool..ext", {{"patch.bps", "x"}}); // its id would be "cool."
    write_zip(dir.path() / "fine.ext", {{"patch.bps", "x"}});
    ModContext context;
    context.register_game("krvl");
    ASSERT_TRUE(context.register_container_type("ext", {}, false));
    testing::internal::CaptureStdout();
    const auto errors = by_name(context.scan_mod_folder(dir.path()));
    testing::internal::GetCapturedStdout();
    const std::map<std::string, std::pair<ModOpenError, std::string>> expected{
        {"climber", {ModOpenError::IncorrectManifestFieldType, "id holds a path separator ('/' or '\\')" + rule}},
        {"device",
         {ModOpenError::IncorrectManifestFieldType,
          "id is a device name on Windows (CON, PRN, AUX, NUL, COM0-COM9 or LPT0-LPT9, with any extension)" + rule}},
        {"cool..ext",
         {ModOpenError::FileError, "the mod's file name gives its id, and its id ends with a dot or a space, which "
                                   "Windows drops from file names" + rule}},
    };
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(opened_ids(context), (std::vector<std::string>{"cfg", "fine"}));
}

// The same for a code mod that the mod tool built with an id that climbs out
// of the saves folder: it is refused before its code could choose a save file.
TEST(ModScan, ACodeModWhoseIdLeavesItsFoldersDoesNotOpen) {
    mod_fixtures::TempDir dir;
    // The archive is copied from the path held in SAVER_ESCAPE_MOD into an otherwise empty mods
    // folder.
    std::filesystem::copy_file(SAVER_ESCAPE_MOD, dir.path() / "saver_escape.nrm");
    ModContext context;
    context.register_game("krvl");
    testing::internal::CaptureStdout();
    const auto errors = context.scan_mod_folder(dir.path());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error, ModOpenError::IncorrectManifestFieldType);
    EXPECT_EQ(errors[0].error_param,
              "id holds a path separator ('/' or '\\'); a mod id must be usable as a file name on every system");
    EXPECT_EQ(context.num_opened_mods(), 0u);
}

TEST(ModScan, EmbeddedModsYieldToTheFolder) {
    mod_fixtures::TempDir dir;
    const std::vector<uint8_t> x_bytes = mod_fixtures::zip_bytes({{"mod.json", manifest_json("x")}});
    const std::vector<uint8_t> y_bytes = mod_fixtures::zip_bytes({{"mod.json", manifest_json("y")}, {"patch.bps", "p"}});
    const std::vector<uint8_t> broken = mod_fixtures::zip_bytes({{"other", "x"}});
    ModContext context;
    context.register_game("krvl");
    context.register_embedded_mod("x", x_bytes);
    context.register_embedded_mod("y", y_bytes);
    // A repeated registration under an existing name is ignored, so "y" keeps the valid archive
    // with a patch.
    context.register_embedded_mod("y", broken); // the first registration stays
    context.register_embedded_mod("z", broken);
    // This folder mod shares the id "x" with an embedded mod, and the folder copy wins without any
    // DuplicateMod error.
    write_bytes(dir.path() / "x_on_disk" / "mod.json", manifest_json("x"));

    auto errors = context.scan_mod_folder(dir.path());
    ASSERT_EQ(errors.size(), 1u);
    // The error for an embedded mod uses its registered name as mod_path.
    EXPECT_EQ(errors[0].mod_path, std::filesystem::path("z"));
    EXPECT_EQ(errors[0].error, ModOpenError::NoManifest);
    EXPECT_EQ(opened_ids(context), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(context.get_mod_filename("x"), dir.path() / "x_on_disk"); // the folder's copy
    // Embedded mods have no file, so their file name is an empty path.
    EXPECT_EQ(context.get_mod_filename("y"), std::filesystem::path{});
    // Index 1 holds "y" here; its patch.bps is its one content type.
    EXPECT_EQ(context.get_opened_mod(1).content_types.size(), 1u);
    // The empty file name therefore maps to "y", the only open mod without a file.
    EXPECT_EQ(context.get_mod_id_from_filename(""), "y");
}

TEST(ModScan, RescanStartsFromAClosedRegistry) {
    mod_fixtures::TempDir dir;
    write_bytes(dir.path() / "a" / "mod.json", manifest_json("a"));
    ModContext context;
    context.register_game("krvl");
    EXPECT_TRUE(context.scan_mod_folder(dir.path()).empty());
    // The mod is enabled so the rescan can show that enabled state is not kept.
    context.enable_mod("a", true, false);
    EXPECT_TRUE(context.is_mod_enabled("a"));
    // The same mod again is no duplicate, and enabled state is forgotten.
    EXPECT_TRUE(context.scan_mod_folder(dir.path()).empty());
    EXPECT_EQ(context.num_opened_mods(), 1u);
    EXPECT_FALSE(context.is_mod_enabled("a"));
    EXPECT_FALSE(context.is_mod_auto_enabled("a"));
}

#if defined(__unix__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ModScanDeathTest, RunningOutOfMemoryFailsOnlyThatMod) {
    // The threadsafe style runs the child as a fresh process, so the memory limit set there never
    // reaches the test runner.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mod_fixtures::TempDir dir;
    // mod.json claims 200 MiB: reading it needs that much memory at once.
    std::vector<uint8_t> greedy = mod_fixtures::zip_bytes({{"mod.json", manifest_json("greedy")}});
    // 200u << 20 is 209715200 bytes; the real data stays small, only the recorded size changes.
    mod_fixtures::patch_entry(greedy, "mod.json", mod_fixtures::ZipField::UncompressedSize, 200u << 20);
    mod_fixtures::write_file_bytes(dir.path() / "greedy.nrm", greedy);
    write_bytes(dir.path() / "fine" / "mod.json", manifest_json("fine"));
    auto scan_with_little_memory = [&] {
        // Leave about 64 MiB above what the process holds now.
        std::ifstream statm{"/proc/self/statm"};
        unsigned long pages = 0;
        statm >> pages;
        const rlim_t limit = pages * 4096ul + (64ul << 20);
        rlimit cap{limit, limit};
        // RLIMIT_AS caps address space, so a 200 MiB allocation fails while the rest of the scan
        // still fits in 64 MiB of headroom.
        setrlimit(RLIMIT_AS, &cap);
        ModContext context;
        context.register_game("krvl");
        auto errors = context.scan_mod_folder(dir.path());
        // The child reports success only if the greedy archive alone failed and "fine" still
        // opened.
        const bool ok = errors.size() == 1 && errors[0].mod_path.filename() == "greedy.nrm" &&
                        context.num_opened_mods() == 1 && context.get_mod_id(0) == "fine";
        std::fprintf(stderr, ok ? "scan survived\n" : "scan wrong\n");
        // The exit code together with the stderr line is what EXPECT_EXIT matches.
        std::exit(ok ? 0 : 2);
    };
    EXPECT_EXIT(scan_with_little_memory(), testing::ExitedWithCode(0), "scan survived");
}
#endif
