// The one-argument loader against the game package linked into the program:
// here the conformance game's, whose ROM the build places at the default ROM
// path beside the product.

#include <gtest/gtest.h>

#include <algorithm>

#include "host/game_package.hpp"
#include "host_test_support.hpp"

using namespace host_test;
using krvl::RomByteOrder;

namespace {

// Reads the conformance ROM at KRVL_CONFORMANCE_ROM, relative to this executable's directory, and
// copies its characters into bytes.
std::vector<std::uint8_t> conformance_rom() {
    const std::string bytes = read_file(krvl::executable_directory() / KRVL_CONFORMANCE_ROM);
    return {bytes.begin(), bytes.end()};
}

TEST(LinkedGamePackage, ItsOwnRomVerifiesInEveryByteOrder) {
    const std::vector<std::uint8_t> reference = conformance_rom();
    // The size is checked first so a ROM of the wrong size stops the test here. The linked
    // package's digest must then be the SHA-1 of this ROM.
    ASSERT_EQ(reference.size(), krvl::rom_image_size);
    ASSERT_NE(krvl::game_package(), nullptr);
    EXPECT_EQ(krvl::supported_rom_sha1(), krvl::sha1(reference));

    TempDir dir;
    for (RomByteOrder order : {RomByteOrder::BigEndian, RomByteOrder::ByteSwapped, RomByteOrder::LittleEndian}) {
        const auto path = dir / ("game_" + std::to_string(int(order)) + ".rom");
        const auto image = to_order(reference, order);
        // Every order is written in full, not sparse. The one-argument loader, verifying with the
        // package's digest, must return the big-endian reference.
        write_file(path, {reinterpret_cast<const char*>(image.data()), image.size()});
        const krvl::RomResult result = krvl::load_verified_rom(path);
        EXPECT_EQ(result.error, "") << int(order);
        ASSERT_EQ(result.bytes.size(), krvl::rom_image_size) << int(order);
        EXPECT_TRUE(std::ranges::equal(result.bytes, reference)) << int(order);
    }
}

TEST(LinkedGamePackage, AChangedOrForeignImageIsRefused) {
    std::vector<std::uint8_t> changed = conformance_rom();
    ASSERT_EQ(changed.size(), krvl::rom_image_size);
    // Flipping the lowest bit of the last byte, and storing the image little-endian, keeps size
    // and header valid, so only the digest can refuse it. The fixture image is valid in form but
    // belongs to another game, and must be refused the same way.
    changed.back() ^= 0x01;
    TempDir dir;
    const auto changed_path = dir / "changed.n64";
    const auto image = to_order(changed, RomByteOrder::LittleEndian);
    write_file(changed_path, {reinterpret_cast<const char*>(image.data()), image.size()});
    const auto foreign_path = dir / "foreign.z64";
    write_sparse_rom(foreign_path, fixture_head(), fixture_tail(), krvl::rom_image_size);

    for (const auto& path : {changed_path, foreign_path}) {
        const krvl::RomResult result = krvl::load_verified_rom(path);
        EXPECT_EQ(result.error, krvl::rom_errors::wrong_revision) << path.filename();
        EXPECT_TRUE(result.bytes.empty()) << path.filename();
    }
}

} // namespace
