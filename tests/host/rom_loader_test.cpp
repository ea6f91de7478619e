// ROM loading: byte orders, size and digest checks, error texts, SHA-1.

#include <gtest/gtest.h>

#include <algorithm>

#include "host/game_package.hpp"
#include "host_test_support.hpp"

using namespace host_test;
using krvl::RomByteOrder;

namespace {

// Turns 40 hex digits into a digest for the tests below. A parse failure is recorded with
// EXPECT_TRUE, because an ASSERT cannot stop a function that returns a value, and a
// value-initialized digest comes back so the caller keeps running.
krvl::Sha1Digest digest_of(std::string_view hex) {
    const auto d = krvl::parse_sha1_hex(hex);
    EXPECT_TRUE(d.has_value()) << hex;
    return d.value_or(krvl::Sha1Digest{});
}

TEST(Sha1, KnownVectors) {
    // The same vectors are checked against sha1sum where it exists.
    const std::string million(1000000, 'a');
    const struct {
        std::string_view text;
        std::string_view hex;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        // The view's characters are hashed as bytes through a pointer-and-length span. sha1 gives
        // an optional, so ASSERT_TRUE stops the test before an empty one is dereferenced.
        const auto got = krvl::sha1({reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()});
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(krvl::sha1_hex(*got), c.hex) << "length " << c.text.size();
    }
    // The whole fixture image must hash to fixture_sha1, the digest the other ROM tests verify
    // against; value() throws if no digest is produced.
    const auto image = fixture_image();
    EXPECT_EQ(krvl::sha1_hex(krvl::sha1(image).value()), fixture_sha1);
}

// Parsing accepts upper-case digits, and sha1_hex prints lower case. Each rejected text breaks one
// rule: empty, 39 digits, 41 digits, a non-hex letter first, and a space in place of a digit.
TEST(Sha1, HexTextRoundTripAndRejects) {
    EXPECT_EQ(krvl::sha1_hex(digest_of("A9993E364706816ABA3E25717850C26C9CD0D89D")),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    for (std::string_view bad : {"", "a9993e364706816aba3e25717850c26c9cd0d89", "a9993e364706816aba3e25717850c26c9cd0d89d0",
                                 "g9993e364706816aba3e25717850c26c9cd0d89d", "a9993e364706816aba3e25717850c26c9cd0d8 d"}) {
        EXPECT_FALSE(krvl::parse_sha1_hex(bad).has_value()) << bad;
    }
}

// The first word 80 37 12 40 marks big-endian order. Byte-swapped order exchanges each byte pair
// (37 80 40 12), and little-endian reverses each 4-byte word (40 12 37 80). Detection reads that
// header, and normalizing rewrites every word in place, so 4 3 2 1 comes back as 1 2 3 4.
TEST(RomNormalize, ByteOrdersAndRejectedImages) {
    const std::vector<std::uint8_t> z64 = {0x80, 0x37, 0x12, 0x40, 1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        RomByteOrder order;
        std::vector<std::uint8_t> input;
    } accepted[] = {
        {RomByteOrder::BigEndian, z64},
        {RomByteOrder::ByteSwapped, {0x37, 0x80, 0x40, 0x12, 2, 1, 4, 3, 6, 5, 8, 7}},
        {RomByteOrder::LittleEndian, {0x40, 0x12, 0x37, 0x80, 4, 3, 2, 1, 8, 7, 6, 5}},
    };
    for (const auto& c : accepted) {
        std::vector<std::uint8_t> bytes = c.input;
        EXPECT_EQ(krvl::detect_rom_byte_order(bytes), c.order);
        EXPECT_TRUE(krvl::normalize_rom_bytes(bytes));
        EXPECT_EQ(bytes, z64);
    }
    // Each rejected buffer fails for one reason: it is empty, shorter than one word, of a length
    // that is not a multiple of 4, has a header mixing two orders, or has a header of no known
    // order. A failed call leaves the bytes unchanged.
    const std::vector<std::uint8_t> rejected[] = {
        {},
        {0x80, 0x37, 0x12},
        {0x80, 0x37, 0x12, 0x40, 1},                // not a multiple of 4
        {0x37, 0x80, 0x40, 0x12, 1, 2, 3, 4, 5, 6}, // not a multiple of 4
        {0x80, 0x37, 0x40, 0x12, 1, 2, 3, 4},       // mixed header
        {0x00, 0x00, 0x00, 0x00},
    };
    for (const auto& input : rejected) {
        std::vector<std::uint8_t> bytes = input;
        EXPECT_FALSE(krvl::normalize_rom_bytes(bytes)) << "size " << input.size();
        EXPECT_EQ(bytes, input);
    }
}

// Each test gets a fresh temporary directory, and the digest the loader must verify against is
// parsed from fixture_sha1.
class RomFiles : public ::testing::Test {
protected:
    TempDir dir;
    const krvl::Sha1Digest expected = digest_of(fixture_sha1);
};

TEST_F(RomFiles, EveryByteOrderIsAcceptedAndComesBackBigEndian) {
    const auto reference = fixture_image();
    for (RomByteOrder order : {RomByteOrder::BigEndian, RomByteOrder::ByteSwapped, RomByteOrder::LittleEndian}) {
        // The enum's integer value gives each order its own file in the shared directory. Each
        // file is written sparse at the full image size, with head and tail in that order.
        const auto path = dir / ("image_" + std::to_string(int(order)) + ".rom");
        write_sparse_rom(path, to_order(fixture_head(), order), to_order(fixture_tail(), order),
                         krvl::rom_image_size);
        const krvl::RomResult result = krvl::load_verified_rom(path, expected);
        // An empty error text means success. The bytes must come back in big-endian order whatever
        // order was on disk.
        EXPECT_EQ(result.error, "") << int(order);
        ASSERT_EQ(result.bytes.size(), krvl::rom_image_size);
        EXPECT_TRUE(std::ranges::equal(result.bytes, reference)) << int(order);
    }
}

TEST_F(RomFiles, FailuresGiveTheirTextAndNoBytes) {
    auto head = fixture_head();
    auto unknown_head = head;
    unknown_head[0] = 0x81;
    auto changed_tail = fixture_tail();
    changed_tail[100] ^= 0x01;
    std::filesystem::create_directories(dir / "folder.z64");

    // The size field chooses how each file is made. 0 creates nothing, so either the directory
    // made above or no file at all is opened; 0xFFFFFFFF writes an empty file; any other value
    // writes a sparse image of that many bytes. One byte short, one long, or empty fails on size;
    // a first byte of 0x81 fails on format; one flipped bit at tail byte 100 passes size and
    // format and fails the digest.
    const struct {
        std::string name;
        std::vector<std::uint8_t> head, tail;
        std::uintmax_t size; // 0: not created
        std::string_view error;
    } cases[] = {
        {"short.z64", head, fixture_tail(), krvl::rom_image_size - 1, krvl::rom_errors::wrong_size},
        {"long.z64", head, fixture_tail(), krvl::rom_image_size + 1, krvl::rom_errors::wrong_size},
        {"empty.z64", {}, {}, 0xFFFFFFFF, krvl::rom_errors::wrong_size},
        {"header.z64", unknown_head, fixture_tail(), krvl::rom_image_size, krvl::rom_errors::bad_format},
        {"changed.z64", head, changed_tail, krvl::rom_image_size, krvl::rom_errors::wrong_revision},
        {"folder.z64", {}, {}, 0, krvl::rom_errors::cannot_open},
        {"missing.z64", {}, {}, 0, krvl::rom_errors::cannot_open},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        if (c.size == 0xFFFFFFFF) {
            write_file(path, "");
        } else if (c.size != 0) {
            write_sparse_rom(path, c.head, c.tail, c.size);
        }
        const krvl::RomResult result = krvl::load_verified_rom(path, expected);
        // Whichever step fails, the result carries that step's error text and no bytes.
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_TRUE(result.bytes.empty()) << c.name;
    }
}

TEST_F(RomFiles, AGoodImageFailsWithoutADigestAndSaysSo) {
    const auto path = dir / "good.z64";
    write_sparse_rom(path, fixture_head(), fixture_tail(), krvl::rom_image_size);
    // With no digest to compare against, even an image that would verify is refused with
    // no_supported_digest and no bytes.
    const krvl::RomResult result = krvl::load_verified_rom(path, std::nullopt);
    EXPECT_EQ(result.error, krvl::rom_errors::no_supported_digest);
    EXPECT_TRUE(result.bytes.empty());
    // The build's own digest is either absent or 20 bytes read from 40 digits;
    // the fixture is never the supported game.
    EXPECT_NE(krvl::supported_rom_sha1(), std::optional<krvl::Sha1Digest>(expected));
}

// This program links the stand-in of builds without a game package: the
// one-argument form has no package digest to verify with.
TEST_F(RomFiles, WithoutAGamePackageTheLinkedDigestIsTheConfiguredOne) {
    // This binary links no game package, so the supported digest is the configured one. The
    // one-argument call below expects no_supported_digest, which holds only when no digest is
    // configured; hence the skip.
    ASSERT_EQ(krvl::game_package(), nullptr);
    EXPECT_EQ(krvl::supported_rom_sha1(), krvl::configured_rom_sha1());
    if (krvl::configured_rom_sha1()) GTEST_SKIP() << "this build is configured with a ROM digest (KRVL_ROM_SHA1)";
    const auto path = dir / "good.z64";
    write_sparse_rom(path, fixture_head(), fixture_tail(), krvl::rom_image_size);
    const krvl::RomResult result = krvl::load_verified_rom(path);
    EXPECT_EQ(result.error, krvl::rom_errors::no_supported_digest);
    EXPECT_TRUE(result.bytes.empty());
    // The steps before the digest keep their own texts.
    EXPECT_EQ(krvl::load_verified_rom(dir / "missing.z64").error, krvl::rom_errors::cannot_open);
}

// The digest a game package names wins over the configured one; a package
// without one falls back to it; a malformed one verifies nothing.
TEST(SupportedRomDigest, ThePackageNamesIt) {
    // The fixture digest is copied into a string so its c_str stays valid through the loop. A
    // named digest is used as parsed, an empty or null one falls back to the configured digest,
    // and a text one digit short of 40 yields no digest at all.
    const std::string fixture(fixture_sha1);
    const struct {
        const char* rom_sha1;
        std::optional<krvl::Sha1Digest> expected;
    } cases[] = {
        {fixture.c_str(), krvl::parse_sha1_hex(fixture_sha1)},
        {"", krvl::configured_rom_sha1()},
        {nullptr, krvl::configured_rom_sha1()},
        {"351f5ce43a17d51c06e9b8adf089a2eb80379da", std::nullopt},
    };
    for (const auto& c : cases) {
        // The package is value-initialized and only rom_sha1 is set, so the cases differ in that
        // field alone.
        krvl::GamePackage package{};
        package.rom_sha1 = c.rom_sha1;
        EXPECT_EQ(krvl::supported_rom_sha1(&package), c.expected) << (c.rom_sha1 ? c.rom_sha1 : "null");
    }
    // A null package pointer also falls back to the configured digest.
    EXPECT_EQ(krvl::supported_rom_sha1(nullptr), krvl::configured_rom_sha1());
}

TEST(RomPlatform, ExecutableDirectoryHoldsThisTest) {
    // The directory must be absolute and hold this test's own binary, named with or without the
    // .exe suffix.
    const std::filesystem::path dir = krvl::executable_directory();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(dir / "host_core_test") || std::filesystem::exists(dir / "host_core_test.exe"))
        << dir.string();
}

} // namespace
