// Game memory's bounds and checked reads, at every limit of the buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zaziridured/rdram.hpp"

namespace zr = zaziridured;

namespace {

// Shorthand for the RAM size, so the case tables below can name offsets such as size - 4 relative
// to the end of the buffer.
constexpr std::uint64_t size = zr::rdram_size;

// A zero-filled buffer of the full RAM size. word_at_offset copies the four bytes of v in host
// order with memcpy, so each test's expected values follow from how the reads interpret those
// bytes.
struct Ram {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(zr::rdram_size, 0);
    const std::uint8_t* data() const { return bytes.data(); }
    void word_at_offset(std::uint32_t offset, std::uint32_t v) { std::memcpy(&bytes[offset], &v, 4); }
};

// A length of zero fits even at offset == size, but not one byte past it. {8, ~0 - 4} sums to 2^64
// + 3, which wraps to 3; it must still be rejected, so the check cannot rely on a plain offset +
// length comparison.
TEST(GuestMemory, SpanFitsUpToTheLastByteAndNeverOverflows) {
    struct Case {
        std::uint64_t offset, length;
        bool fits;
    } cases[] = {
        {0, 0, true},
        {0, size, true},
        {0, size + 1, false},
        {size - 4, 4, true},
        {size - 3, 4, false},
        {size, 0, true},
        {size, 1, false},
        {size + 1, 0, false},
        // A sum that would wrap to a small number.
        {8, ~std::uint64_t{0} - 4, false},
        {~std::uint64_t{0}, 2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zr::rdram_span_fits(c.offset, c.length), c.fits) << c.offset << " + " << c.length;
}

// Offset 0x7FFFFC holds the last whole word. Address 0x807FFFFD masks to offset 0x7FFFFD, where
// four bytes would cross the end, so the 0xFFFFFFFF fallback comes back instead of a partial read.
TEST(GuestMemory, CheckedWordReadTakesAnySegmentAndStopsAtTheEnd) {
    Ram ram;
    ram.word_at_offset(0x7FFFFC, 0x11223344u);
    ram.word_at_offset(0, 0xCAFEF00Du);
    struct Case {
        std::uint32_t address, expected;
    } cases[] = {
        {0x807FFFFCu, 0x11223344u},
        {0x807FFFFDu, 0xFFFFFFFFu},
        {0x80800000u, 0xFFFFFFFFu},
        {0x9FFFFFFCu, 0xFFFFFFFFu},
        // Only the low 29 bits address memory.
        {0xA0000000u, 0xCAFEF00Du},
        {0x80000000u, 0xCAFEF00Du},
        {0x00000000u, 0xCAFEF00Du},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zr::checked_read_u32(ram.data(), c.address), c.expected) << std::hex << c.address;
    // A null buffer also yields the default fallback of 0xFFFFFFFF, and the third argument
    // replaces that fallback, shown here as 0 for an out-of-range address.
    EXPECT_EQ(zr::checked_read_u32(nullptr, 0x80000000u), 0xFFFFFFFFu);
    EXPECT_EQ(zr::checked_read_u32(ram.data(), 0x80800000u, 0), 0u);
}

// Each case expects the value held at offset 0 to be the upper half of the stored word and the
// value at offset 2 to be the lower half. The fallback 0x5A5A differs from every stored halfword,
// so a rejected read cannot pass by accident.
TEST(GuestMemory, CheckedHalfwordReadNeverLeavesTheBuffer) {
    Ram ram;
    // The last word holds halfwords 0x7FFFFC (stored at 0x7FFFFE) and
    // 0x7FFFFE (stored at 0x7FFFFC).
    ram.word_at_offset(0x7FFFFC, 0xBBBBAAAAu);
    ram.word_at_offset(0, 0x22221111u);
    struct Case {
        std::uint64_t offset;
        std::uint16_t expected;
    } cases[] = {
        {0, 0x2222},
        {2, 0x1111},
        {size - 4, 0xBBBB},
        {size - 2, 0xAAAA},
        // An odd offset near the end is stored past it: no read.
        {size - 3, 0x5A5A},
        {size - 1, 0x5A5A},
        {size, 0x5A5A},
        {~std::uint64_t{0}, 0x5A5A},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zr::checked_read_u16_at(ram.data(), c.offset, 0x5A5A), c.expected) << std::hex << c.offset;
    // With no fallback passed, a null buffer yields 0.
    EXPECT_EQ(zr::checked_read_u16_at(nullptr, 0), 0);
}

// Only the top three bits are cleared. The result is not bounded by the RAM size, since 0xFFFFFFFF
// gives 0x1FFFFFFF.
TEST(GuestMemory, PhysicalOffsetClearsOnlyTheSegment) {
    EXPECT_EQ(zr::physical_offset(0x80123456u), 0x123456u);
    EXPECT_EQ(zr::physical_offset(0xA0123456u), 0x123456u);
    EXPECT_EQ(zr::physical_offset(0x1FFFFFFFu), 0x1FFFFFFFu);
    EXPECT_EQ(zr::physical_offset(0xFFFFFFFFu), 0x1FFFFFFFu);
}

} // namespace
