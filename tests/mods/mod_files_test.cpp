// Reading the files of a mod: zip archives (on disk and in memory) and folders,
// including archives that lie about their entries.
#include <gtest/gtest.h>

#include "mod_fixtures.hpp"
#include "recomp/mods.hpp"

using namespace recomp::mods;
using mod_fixtures::ZipEntry;
using mod_fixtures::ZipField;

namespace {

// Copies the bytes into a string so that EXPECT_EQ compares contents and prints readable text when
// a check fails.
std::string as_string(const std::vector<char>& bytes) { return {bytes.begin(), bytes.end()}; }

// Reads `name` from an archive held in memory.
std::pair<bool, std::string> read_from(const std::vector<uint8_t>& archive, const std::string& name) {
    // Starts at Good so that only a failure written by the constructor changes it. EXPECT_EQ is
    // used rather than ASSERT_EQ because this helper returns a value.
    ModOpenError error = ModOpenError::Good;
    ZipModFileHandle handle{std::span<const uint8_t>{archive}, error};
    EXPECT_EQ(error, ModOpenError::Good);
    // Starts true, so a missing or refused entry shows up only if read_file clears it.
    bool exists = true;
    std::vector<char> bytes = handle.read_file(name, exists);
    return {exists, as_string(bytes)};
}

} // namespace

// Looks up one stored entry and two deflated ones, one of them empty, by their names exactly as
// written into the archive.
TEST(ZipModFiles, ReadsStoredAndDeflatedEntriesByExactName) {
    mod_fixtures::TempDir dir;
    // 100000 identical bytes give the deflated entry a real compressed stream to inflate.
    const std::string big(100000, 'q');
    mod_fixtures::write_zip(dir.path() / "m.nrm", {{"Mod.json", "{}", false},
                                                   {"sub/a.txt", big, true},
                                                   {"empty", "", true}});
    // Starts at FileError so the assertion proves the constructor itself reported Good.
    ModOpenError error = ModOpenError::FileError;
    ZipModFileHandle handle{dir.path() / "m.nrm", error};
    ASSERT_EQ(error, ModOpenError::Good);
    struct Row {
        const char* name;
        bool exists;
        std::string bytes;
    };
    const Row rows[] = {
        {"Mod.json", true, "{}"},
        {"mod.json", false, ""},   // letter case matters in an archive
        {"sub/a.txt", true, big},
        {"sub\\a.txt", false, ""}, // no separator translation
        {"sub", false, ""},
        {"empty", true, ""},       // present and empty, told apart by `exists`
        {"", false, ""},
    };
    for (const Row& row : rows) {
        // Set opposite to the expected answer, so a row passes only if read_file writes `exists`.
        bool exists = !row.exists;
        std::vector<char> bytes = handle.read_file(row.name, exists);
        EXPECT_EQ(exists, row.exists) << row.name;
        EXPECT_EQ(as_string(bytes), row.bytes) << row.name;
        // file_exists must agree with read_file for every row, including the empty entry.
        EXPECT_EQ(handle.file_exists(row.name), row.exists) << row.name;
    }
}

TEST(ZipModFiles, ConstructionErrors) {
    mod_fixtures::TempDir dir;
    ModOpenError error = ModOpenError::Good;
    // A path that does not exist gives FileError, not InvalidZip, and the handle still answers
    // lookups with false.
    ZipModFileHandle missing{dir.path() / "none.nrm", error};
    EXPECT_EQ(error, ModOpenError::FileError);
    EXPECT_FALSE(missing.file_exists("mod.json"));

    struct Row {
        const char* what;
        std::string bytes;
    };
    // Halving this valid archive gives the truncated row below.
    const std::vector<uint8_t> valid = mod_fixtures::zip_bytes({{"a", "b"}});
    // An archive without entries is its end record alone: 22 bytes.
    const std::string end_record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    const std::vector<uint8_t> empty_archive(end_record.begin(), end_record.end());
    const Row rows[] = {
        {"empty file", ""},
        {"text", "this is not a zip archive at all, not even close"},
        {"21 bytes of an end record", std::string("PK\x05\x06", 4) + std::string(17, '\0')},
        {"truncated archive", std::string(valid.begin(), valid.begin() + valid.size() / 2)},
    };
    // Each bad input must be refused as InvalidZip both from a file and from memory. The same
    // bad.nrm is overwritten on every pass.
    for (const Row& row : rows) {
        mod_fixtures::write_bytes(dir.path() / "bad.nrm", row.bytes);
        ZipModFileHandle from_file{dir.path() / "bad.nrm", error};
        EXPECT_EQ(error, ModOpenError::InvalidZip) << row.what;
        std::vector<uint8_t> bytes(row.bytes.begin(), row.bytes.end());
        ZipModFileHandle from_memory{std::span<const uint8_t>{bytes}, error};
        EXPECT_EQ(error, ModOpenError::InvalidZip) << row.what;
    }
    // The smallest valid archive (22 bytes, no entries) opens.
    ZipModFileHandle smallest{std::span<const uint8_t>{empty_archive}, error};
    EXPECT_EQ(error, ModOpenError::Good);
}

TEST(ZipModFiles, MemoryArchiveReadsWhileTheBytesLive) {
    std::vector<uint8_t> bytes = mod_fixtures::zip_bytes({{"mod.json", "{\"a\":1}"}});
    // Taken before the handle exists, so the bytes can be compared after the handle is destroyed.
    auto copy = bytes;
    {
        ModOpenError error = ModOpenError::FileError;
        // The span constructor reads the caller's vector, which is still alive throughout this
        // block.
        ZipModFileHandle handle{std::span<const uint8_t>{bytes}, error};
        ASSERT_EQ(error, ModOpenError::Good);
        bool exists = false;
        EXPECT_EQ(as_string(handle.read_file("mod.json", exists)), "{\"a\":1}");
        EXPECT_TRUE(exists);
    }
    EXPECT_EQ(bytes, copy); // never written or freed by the handle
}

TEST(ZipModFiles, LyingEntriesAreUnreadable) {
    const std::string data(5000, 'z');
    struct Row {
        const char* what;
        bool deflate;
        ZipField field;
        uint32_t value;
    };
    // Each row patches one header field of entry "x" to a value that disagrees with its real data
    // or names an unusable method or flag.
    const Row rows[] = {
        {"wrong CRC, deflated", true, ZipField::Crc, 0x12345678},
        {"wrong CRC, stored", false, ZipField::Crc, 0x12345678},
        {"size claims less (deflated)", true, ZipField::UncompressedSize, 4999},
        {"size claims more (deflated)", true, ZipField::UncompressedSize, 5001},
        {"size claims 1 (deflated)", true, ZipField::UncompressedSize, 1},
        {"size claims less (stored)", false, ZipField::UncompressedSize, 10},
        {"size over the cap", true, ZipField::UncompressedSize, 0xFFFFFFF0u},
        {"compressed size claims more than the file", false, ZipField::CompressedSize, 0x7FFFFFFF},
        {"unsupported method (bzip2)", true, ZipField::Method, 12},
        {"unknown method", true, ZipField::Method, 99},
        {"encrypted flag", true, ZipField::Flags, 1},
    };
    for (const Row& row : rows) {
        // The honest entry "ok" sits beside the patched one to show that a refusal stays limited
        // to the entry that lies.
        std::vector<uint8_t> archive = mod_fixtures::zip_bytes({{"ok", "fine"}, {"x", data, row.deflate}});
        mod_fixtures::patch_entry(archive, "x", row.field, row.value);
        ModOpenError error = ModOpenError::FileError;
        ZipModFileHandle handle{std::span<const uint8_t>{archive}, error};
        // Rejecting the whole archive is accepted too, but only as InvalidZip.
        if (error != ModOpenError::Good) {
            EXPECT_EQ(error, ModOpenError::InvalidZip) << row.what; // refused as a whole: also safe
            continue;
        }
        bool exists = true;
        std::vector<char> bytes = handle.read_file("x", exists);
        EXPECT_FALSE(exists) << row.what;
        EXPECT_TRUE(bytes.empty()) << row.what;
        // The honest entry beside it still reads.
        EXPECT_EQ(as_string(handle.read_file("ok", exists)), "fine") << row.what;
        EXPECT_TRUE(exists) << row.what;
    }
}

TEST(ZipModFiles, BombsAreRefusedWithoutInflating) {
    // 257 MiB of zeros deflate to about 257 KiB: beyond the per-file cap.
    const std::string zeros(257u << 20, '\0');
    std::vector<uint8_t> honest = mod_fixtures::zip_bytes({{"bomb", zeros}});
    // Keeps the compressed archive under 2 MiB, so the refusal depends on the inflated size, not
    // on the archive's size.
    ASSERT_LT(honest.size(), 2u << 20);
    auto [exists, bytes] = read_from(honest, "bomb");
    EXPECT_FALSE(exists);
    EXPECT_TRUE(bytes.empty());

    // The same stream claiming to inflate to 1 KiB stops after 1 KiB + 1.
    std::vector<uint8_t> lying = honest;
    // Only the recorded size changes. The stream still inflates far past it, and the read must end
    // empty.
    mod_fixtures::patch_entry(lying, "bomb", ZipField::UncompressedSize, 1024);
    auto [lying_exists, lying_bytes] = read_from(lying, "bomb");
    EXPECT_FALSE(lying_exists);
    EXPECT_TRUE(lying_bytes.empty());
}

// Entries are inflated piece by piece: one larger than any piece reads back
// whole, and a size limit below the entry's refuses it.
TEST(ZipModFiles, LargeEntriesReadWholeAndLimitsHold) {
    // 3u << 20 is 3 MiB, larger than any single piece inflated at a time.
    std::string data(3u << 20, '\0');
    // Fills the buffer with bytes that vary with position, so the data is not a run of zeros.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Runs the same checks on a deflated entry and on a stored one.
    for (bool deflate : {true, false}) {
        std::vector<uint8_t> archive = mod_fixtures::zip_bytes({{"big", data, deflate}});
        ModOpenError error = ModOpenError::FileError;
        ZipModFileHandle handle{std::span<const uint8_t>{archive}, error};
        ASSERT_EQ(error, ModOpenError::Good);
        bool exists = false;
        EXPECT_EQ(as_string(handle.read_file("big", exists)), data) << deflate;
        EXPECT_TRUE(exists);
        // A limit equal to the entry's size still reads it whole.
        EXPECT_EQ(handle.read_file("big", exists, data.size()).size(), data.size()) << deflate;
        EXPECT_TRUE(exists);
        // A limit one byte below the size refuses the entry, leaving it empty and clearing
        // `exists`.
        EXPECT_TRUE(handle.read_file("big", exists, data.size() - 1).empty()) << deflate;
        EXPECT_FALSE(exists);
    }
}

TEST(ZipModFiles, TraversalNamesAreOnlyNames) {
    mod_fixtures::TempDir dir;
    const auto outside = dir.path() / "escape.txt";
    // These names contain "..", a leading slash or an inner "..", and they are stored in the
    // archive exactly as written.
    mod_fixtures::write_zip(dir.path() / "sub" / "t.nrm",
                            {{"../escape.txt", "x"}, {"/abs.txt", "y"}, {"../mod.json", "{}"}, {"a/../b", "z"}});
    ModOpenError error = ModOpenError::FileError;
    ZipModFileHandle handle{dir.path() / "sub" / "t.nrm", error};
    ASSERT_EQ(error, ModOpenError::Good);
    // No name is normalized: "../mod.json" does not answer for "mod.json", "a/../b" does not
    // answer for "b", and "/abs.txt" does not answer for "abs.txt".
    EXPECT_FALSE(handle.file_exists("mod.json"));
    EXPECT_FALSE(handle.file_exists("b"));
    EXPECT_FALSE(handle.file_exists("abs.txt"));
    bool exists = false;
    // The literal name, dots included, finds its own entry.
    EXPECT_EQ(as_string(handle.read_file("../escape.txt", exists)), "x");
    // The file the name points to outside the archive folder was never created.
    EXPECT_FALSE(std::filesystem::exists(outside)); // reading never writes anywhere
}

TEST(LooseModFiles, ReadsRegularFilesOnly) {
    mod_fixtures::TempDir dir;
    mod_fixtures::write_bytes(dir.path() / "mod.json", "{}");
    mod_fixtures::write_bytes(dir.path() / "sub" / "a.bin", std::string("a\0b", 3));
    mod_fixtures::write_bytes(dir.path() / "empty", "");
    ModOpenError error = ModOpenError::FileError;
    // Reads files relative to this folder. No manifest is needed to open it.
    LooseModFileHandle handle{dir.path(), error};
    EXPECT_EQ(error, ModOpenError::Good);
    struct Row {
        const char* name;
        bool exists;
        std::string bytes;
    };
    const Row rows[] = {
        {"mod.json", true, "{}"},
        {"sub/a.bin", true, std::string("a\0b", 3)},
        {"empty", true, ""},
        {"sub", false, ""},        // a folder is not a file
        {"none", false, ""},
    };
    for (const Row& row : rows) {
        // Set opposite to the expected answer, so each row proves read_file writes `exists`.
        bool exists = !row.exists;
        std::vector<char> bytes = handle.read_file(row.name, exists);
        EXPECT_EQ(exists, row.exists) << row.name;
        EXPECT_EQ(as_string(bytes), row.bytes) << row.name;
        EXPECT_EQ(handle.file_exists(row.name), row.exists) << row.name;
    }
}

TEST(LooseModFiles, ShortReadIsNotPaddedData) {
    // sysfs reports 4096 bytes for files that deliver far fewer: the read must
    // not hand back the missing tail as zeros.
    const std::filesystem::path root = "/sys/kernel/mm/transparent_hugepage";
    std::error_code ec;
    // Runs only where this sysfs file exists and reports exactly 4096 bytes. Elsewhere there is no
    // padded file to test against.
    if (!std::filesystem::is_regular_file(root / "enabled", ec) || std::filesystem::file_size(root / "enabled", ec) !=
                                                                       4096) {
        GTEST_SKIP() << "no sysfs file with a padded size here";
    }
    ModOpenError error = ModOpenError::FileError;
    LooseModFileHandle handle{root, error};
    bool exists = true;
    std::vector<char> bytes = handle.read_file("enabled", exists);
    // Delivering fewer bytes than the reported size makes the file unreadable instead of returning
    // a zero-filled tail.
    EXPECT_FALSE(exists);
    EXPECT_TRUE(bytes.empty());
}

TEST(LooseModFiles, FilesOverTheCapAreUnreadable) {
    mod_fixtures::TempDir dir;
    {
        std::ofstream out{dir.path() / "huge", std::ios::binary};
        // Seeking to offset max_mod_file_size and writing one byte gives a file of cap + 1 bytes
        // while using little disk space.
        out.seekp(static_cast<std::streamoff>(max_mod_file_size)); // sparse: cap + 1 bytes
        out.put('x');
    }
    ModOpenError error = ModOpenError::FileError;
    LooseModFileHandle handle{dir.path(), error};
    bool exists = true;
    EXPECT_TRUE(handle.read_file("huge", exists).empty());
    EXPECT_FALSE(exists);
    // file_exists still reports the file even though read_file refuses it for its size.
    EXPECT_TRUE(handle.file_exists("huge"));
}
