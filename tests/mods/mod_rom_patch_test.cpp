// BPS patching: each action, every bound at its limit, the footer checks, and
// the rule that a failed patch leaves the output as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bps_builder.hpp"
#include "recomp/rom_patcher.hpp"

using krvl_test::BpsBuilder;
using recomp::RomBytes;
using namespace recomp::patcher;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes source_rom{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
const RomBytes untouched{0xDE, 0xAD};

struct Applied {
    PatchResult result;
    RomBytes output;
};

Applied apply_patch(const Bytes& rom, const Bytes& patch) {
    Applied applied{patch_ok, untouched};
    applied.result = patch_rom(rom, patch, applied.output);
    return applied;
}

Bytes as_bytes(const RomBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

TEST(RomPatchCrc, MatchesTheStandardCheckValues) {
    EXPECT_EQ(calculate_crc32({}), 0u);
    const std::string check = "123456789";
    EXPECT_EQ(calculate_crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
    Bytes all(256);
    for (int i = 0; i < 256; i++) {
        all[i] = uint8_t(i);
    }
    EXPECT_EQ(calculate_crc32(all), krvl_test::bitwise_crc32(all));
}

// Patches that apply: the bytes they must produce.
struct GoodCase {
    const char* name;
    BpsBuilder body;
    Bytes expected;
};

TEST(RomPatchApply, ActionsProduceTheirBytes) {
    std::vector<GoodCase> cases{
        {"no actions", BpsBuilder().header(8, 0), {}},
        {"metadata skipped", BpsBuilder().header(8, 2, "<xml/>").target_read({'x', 'y'}), {'x', 'y'}},
        {"source read of the whole rom", BpsBuilder().header(8, 8).action(BpsBuilder::SourceRead, 8), source_rom},
        {"source read after a target read",
         BpsBuilder().header(8, 3).target_read({'Z'}).action(BpsBuilder::SourceRead, 2),
         {'Z', 'b', 'c'}},
        {"source copy to the last byte", BpsBuilder().header(8, 2).source_copy(2, 6), {'g', 'h'}},
        {"source copies continue from the last one",
         BpsBuilder().header(8, 4).source_copy(2, 5).source_copy(2, -7),
         {'f', 'g', 'a', 'b'}},
        {"target copy repeats a byte it just wrote",
         BpsBuilder().header(8, 5).target_read({'q'}).target_copy(4, 0),
         {'q', 'q', 'q', 'q', 'q'}},
        {"target copy from the last written byte",
         BpsBuilder().header(8, 4).target_read({'1', '2', '3'}).target_copy(1, 2),
         {'1', '2', '3', '3'}},
        {"all four actions",
         BpsBuilder()
             .header(8, 9)
             .action(BpsBuilder::SourceRead, 2)
             .target_read({'-'})
             .source_copy(3, 5)
             .target_copy(3, 1),
         {'a', 'b', '-', 'f', 'g', 'h', 'b', '-', 'f'}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Applied applied = apply_patch(source_rom, test.body.finish(source_rom, test.expected));
        EXPECT_EQ(applied.result, patch_ok);
        EXPECT_EQ(as_bytes(applied.output), test.expected);
    }
}

// Patches that fail: the result, and the output left as it was.
struct BadCase {
    const char* name;
    Bytes patch;
    PatchResult expected;
};

Bytes finished(const BpsBuilder& body, const Bytes& target = {}) { return body.finish(source_rom, target); }

Bytes with_magic(const char* magic) {
    Bytes patch = finished(BpsBuilder().header(8, 0));
    std::copy(magic, magic + 4, patch.begin());
    return patch;
}

TEST(RomPatchApply, MalformedPatchesFailAndKeepTheOutput) {
    const uint64_t huge = ~uint64_t{0};
    Bytes two_bytes_needed = finished(BpsBuilder().header(8, 1).target_read({'x'}), {'x'});
    std::vector<BadCase> cases{
        {"empty", {}, patch_malformed},
        {"three magic bytes", {'B', 'P', 'S'}, patch_malformed},
        {"only the magic", {'B', 'P', 'S', '1'}, patch_malformed},
        {"magic byte 0 differs", with_magic("CPS1"), patch_malformed},
        {"magic byte 1 differs", with_magic("BQS1"), patch_malformed},
        {"magic byte 2 differs", with_magic("BPT1"), patch_malformed},
        {"magic byte 3 differs", with_magic("BPS2"), patch_malformed},
        {"source size ends the patch", BpsBuilder().number(8).body(), patch_malformed},
        {"target size ends the patch", BpsBuilder().number(8).number(0).body(), patch_malformed},
        {"metadata size cut off", BpsBuilder().number(8).number(0).raw({0x01}).body(), patch_malformed},
        {"metadata reaching the end", BpsBuilder().header(8, 0).number(0).body(), patch_malformed},
        {"metadata size that would wrap", finished(BpsBuilder().number(8).number(0).number(huge)), patch_malformed},
        {"source one byte short", finished(BpsBuilder().header(7, 0)), patch_wrong_source},
        {"source one byte long", finished(BpsBuilder().header(9, 0)), patch_wrong_source},
        {"source read past the rom", finished(BpsBuilder().header(8, 9).action(BpsBuilder::SourceRead, 9)),
         patch_malformed},
        {"source read after the output passed the rom size",
         finished(BpsBuilder().header(8, 10).target_read(Bytes(9, 'x')).action(BpsBuilder::SourceRead, 1)),
         patch_malformed},
        {"source copy past the rom", finished(BpsBuilder().header(8, 2).source_copy(2, 7)), patch_malformed},
        {"source copy from a negative offset", finished(BpsBuilder().header(8, 1).source_copy(1, -1)),
         patch_malformed},
        {"source copy whose end wraps into the rom", finished(BpsBuilder().header(8, 2).source_copy(2, -1)),
         patch_malformed},
        {"source copy offset cut off", BpsBuilder().header(8, 1).action(BpsBuilder::SourceCopy, 1).raw({0x00}).body(),
         patch_malformed},
        {"target copy with nothing written", finished(BpsBuilder().header(8, 1).target_copy(1, 0)), patch_malformed},
        {"target copy from the output's end",
         finished(BpsBuilder().header(8, 2).target_read({'x'}).target_copy(1, 1)), patch_malformed},
        {"target copy from a negative offset",
         finished(BpsBuilder().header(8, 2).target_read({'x'}).target_copy(1, -1)), patch_malformed},
        {"target read past the patch", BpsBuilder().header(8, 40).action(BpsBuilder::TargetRead, 40).raw(Bytes(20, 0)).body(),
         patch_malformed},
        {"target read into the footer",
         Bytes(two_bytes_needed.begin(), two_bytes_needed.end() - 1), patch_malformed},
        {"action word cut off", BpsBuilder().header(8, 0).raw(Bytes(13, 0x00)).body(), patch_malformed},
        {"declared target beyond the size limit", finished(BpsBuilder().header(8, max_patched_rom_size + 1)),
         patch_malformed},
        {"wrong source crc", BpsBuilder().header(8, 0).finish(source_rom, {}, 0x12345678u), patch_wrong_source},
        {"wrong target crc", BpsBuilder().header(8, 0).finish(source_rom, {}, {}, 0x12345678u), patch_malformed},
        {"wrong patch crc", BpsBuilder().header(8, 0).finish(source_rom, {}, {}, {}, 1), patch_malformed},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Applied applied = apply_patch(source_rom, test.patch);
        EXPECT_EQ(applied.result, test.expected);
        EXPECT_EQ(applied.output, untouched);
    }
}

TEST(RomPatchApply, OutputGrowthIsBoundedWithoutBuildingIt) {
    // A tiny patch asking a target copy for ~2^61 bytes: refused at once
    // rather than growing the output until memory runs out.
    Bytes patch = finished(BpsBuilder().header(8, 1).target_read({'x'}).target_copy(uint64_t{1} << 61, 0));
    auto start = std::chrono::steady_clock::now();
    Applied applied = apply_patch(source_rom, patch);
    EXPECT_EQ(applied.result, patch_malformed);
    EXPECT_EQ(applied.output, untouched);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Exactly at the limit is allowed to grow; one more byte is not.
    Bytes at_limit = finished(BpsBuilder().header(8, max_patched_rom_size).target_read({'x'}).target_copy(
        max_patched_rom_size, 0));
    EXPECT_EQ(apply_patch(source_rom, at_limit).result, patch_malformed) << "one byte over the limit";
}

TEST(RomPatchApply, OutputExactlyAtTheSizeLimitIsBuilt) {
    // The target CRC comes from the table form here: the bitwise one would
    // take seconds over 256 MiB.
    Bytes target(max_patched_rom_size, 'x');
    Bytes patch = BpsBuilder()
                      .header(8, max_patched_rom_size)
                      .target_read({'x'})
                      .target_copy(max_patched_rom_size - 1, 0)
                      .finish(source_rom, {}, {}, calculate_crc32(target));
    RomBytes output;
    ASSERT_EQ(patch_rom(source_rom, patch, output), patch_ok);
    EXPECT_EQ(output.size(), max_patched_rom_size);
}

} // namespace

namespace {

TEST(RomPatchApply, AGivenLimitBoundsEveryAction) {
    // Each way of growing the output, built to end exactly at a limit of 8
    // bytes (accepted) and then asked to stay within 7 (refused).
    const Bytes eight(source_rom);
    struct Case {
        const char* name;
        BpsBuilder body;
    };
    std::vector<Case> cases{
        {"declared size only", BpsBuilder().header(8, 8).action(BpsBuilder::SourceRead, 8)},
        {"source read", BpsBuilder().header(8, 0).action(BpsBuilder::SourceRead, 8)},
        {"target read", BpsBuilder().header(8, 0).target_read(eight)},
        {"source copy", BpsBuilder().header(8, 0).source_copy(8, 0)},
        {"target copy", BpsBuilder().header(8, 0).source_copy(1, 0).target_copy(7, 0)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RomBytes output;
        Bytes patch = test.body.finish(source_rom, test.name == std::string("target copy") ? Bytes(8, 'a') : eight);
        EXPECT_EQ(patch_rom(source_rom, patch, output, 8), patch_ok);
        EXPECT_EQ(output.size(), 8u);
        output = untouched;
        EXPECT_EQ(patch_rom(source_rom, patch, output, 7), patch_malformed);
        EXPECT_EQ(output, untouched);
    }
}

} // namespace

namespace {

// The BPS bytes of a number that may need more than 64 bits, by the same rule
// as BpsBuilder::number.
Bytes wide_number(unsigned __int128 value) {
    Bytes bytes;
    while (true) {
        const uint8_t low = static_cast<uint8_t>(value & 0x7f);
        value >>= 7;
        if (value == 0) {
            bytes.push_back(low | 0x80);
            return bytes;
        }
        bytes.push_back(low);
        value--;
    }
}

TEST(RomPatchApply, NumbersBeyondSixtyFourBitsAreMalformed) {
    const unsigned __int128 two_to_64 = static_cast<unsigned __int128>(1) << 64;
    const uint64_t largest = ~uint64_t{0};
    // 128 + 128^2 + ... + 128^10: written as ten zero bytes and a final 0x80.
    unsigned __int128 eleven_byte_number = 0;
    unsigned __int128 place = 1;
    for (int i = 0; i < 10; i++) {
        place *= 128;
        eleven_byte_number += place;
    }
    ASSERT_EQ(wide_number(eleven_byte_number).size(), 11u);
    struct Case {
        const char* name;
        Bytes patch;
        PatchResult expected;
    };
    const std::vector<Case> cases{
        // The largest 64-bit size is a number, just not this ROM's size.
        {"source size 2^64 - 1", finished(BpsBuilder().raw(wide_number(largest)).number(0).number(0)),
         patch_wrong_source},
        // Taken modulo 2^64 these would be the ROM's size 8 and apply.
        {"source size 2^64 + 8", finished(BpsBuilder().raw(wide_number(two_to_64 + 8)).number(0).number(0)),
         patch_malformed},
        {"source size 2^64 * 3 + 8", finished(BpsBuilder().raw(wide_number(two_to_64 * 3 + 8)).number(0).number(0)),
         patch_malformed},
        // A target read whose length word wraps to that of one byte.
        {"action word 2^64 + 1", finished(BpsBuilder().header(8, 1).raw(wide_number(two_to_64 + 1)).raw({'x'}), {'x'}),
         patch_malformed},
        // A source copy whose offset wraps to 0.
        {"signed offset 2^64", finished(BpsBuilder().header(8, 1).action(BpsBuilder::SourceCopy, 1).raw(
                                            wide_number(two_to_64)),
                                        {'a'}),
         patch_malformed},
        // Eleven bytes, the first ten of them zero continuations: the tenth
        // would move the place value past 2^63. Wrapped to 0 it would let
        // the number run on and end as 2^7 + 2^14 + ... + 2^63, a size that
        // fits in 64 bits (a wrong source rather than a malformed patch).
        {"source size of eleven bytes", finished(BpsBuilder().raw(wide_number(eleven_byte_number)).number(0).number(0)),
         patch_malformed},
        {"source size of thirty bytes", finished(BpsBuilder().raw(Bytes(29, 0x00)).raw({0x80}).number(0).number(0)),
         patch_malformed},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Applied applied = apply_patch(source_rom, test.patch);
        EXPECT_EQ(applied.result, test.expected);
        EXPECT_EQ(applied.output, untouched);
    }
    // The wrapped forms written with ordinary numbers do apply: the rows
    // above fail for their width alone.
    EXPECT_EQ(apply_patch(source_rom, finished(BpsBuilder().header(8, 1).target_read({'x'}), {'x'})).result, patch_ok);
    EXPECT_EQ(apply_patch(source_rom, finished(BpsBuilder().header(8, 1).source_copy(1, 0), {'a'})).result, patch_ok);
}

} // namespace
