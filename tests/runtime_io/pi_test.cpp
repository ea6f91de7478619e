// The ROM store and the PI entry points over a real 8 MiB RDRAM, with the
// completion messages received by a real game thread.
#include <cstring>
#include <functional>
#include <stdexcept>

#include "io_test_support.hpp"
#include "recomp/pi.hpp"

using namespace krvl_io_test;
using zaziridured::PTR;

namespace {


// Builds the 1 MiB (1 << 20 bytes) ROM image on the first call and returns the same vector after
// that, so every test compares against the bytes it loaded and iterators from two calls belong to
// one container.
const Bytes& test_rom() {
    static const Bytes rom = pattern(1 << 20, 4242);
    return rom;
}

// Hands the ROM store its own copy of the image. Each test calls this first, so the store holds
// the same contents whatever ran before.
void load_test_rom() {
    recomp::set_rom_contents(recomp::RomBytes(test_rom().begin(), test_rom().end()));
}

// Receives what the DMA posted: the messages in order, "none" when empty.
std::vector<std::string> drain(uint8_t* rdram, PTR mq, PTR out) {
    // Collects the messages in arrival order and returns an empty vector when the queue was
    // already empty.
    std::vector<std::string> got;
    // With OS_MESG_NOBLOCK the receive returns 0 only while it took a message. The message is
    // written to `out` and read back as a 32-bit value, so a posted 0 shows up as "0".
    while (osRecvMesg(rdram, mq, out, OS_MESG_NOBLOCK) == 0) {
        got.push_back(std::to_string(zaziridured::read_u32(rdram, out)));
    }
    return got;
}

// Fills a stretch of low game memory with 0xEE so that stray writes show.
void paint(uint8_t* rdram) { std::memset(rdram, 0xEE, 0x4000); }

// Sets up the registers for osPiStartDma: the direction goes in r6, the device address in r7 and
// the stack pointer in r29. The fifth to seventh arguments (RDRAM address, size, queue) are stored
// at sp+0x10, +0x14 and +0x18, where the o32 convention puts arguments after the fourth.
recomp_context dma_context(uint8_t* rdram, PTR stack, uint32_t direction, uint32_t device, uint32_t ram, uint32_t size,
                           PTR mq) {
    recomp_context ctx{};
    ctx.r4 = 0x1234; // the I/O message, not read
    ctx.r6 = direction;
    // Sign-extends the 32-bit device address the way a 64-bit register holds it. For example,
    // 0xB0001000 becomes 0xFFFFFFFFB0001000.
    ctx.r7 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(device)));
    ctx.r29 = static_cast<gpr>(static_cast<int64_t>(stack));
    zaziridured::write_u32(rdram, stack + 0x10, ram);
    zaziridured::write_u32(rdram, stack + 0x14, size);
    zaziridured::write_u32(rdram, stack + 0x18, static_cast<uint32_t>(mq));
    return ctx;
}

// One DMA case. `ram` is a game address; `rom_offset` is the ROM byte expected at the first
// destination byte.
struct DmaCase {
    const char* name;
    uint32_t device;
    uint32_t ram;
    uint32_t size;
    uint32_t rom_offset;
};

// Runs each DmaCase with the SaveTest fixture set up.
class PiStartDma : public SaveTest, public ::testing::WithParamInterface<DmaCase> {};

} // namespace

TEST_P(PiStartDma, CopiesWithTheByteSwizzleAndPostsZero) {
    const DmaCase c = GetParam();
    load_test_rom();
    krvl_test::GuestHarness h;
    PTR stack = h.alloc(0x40), mq = h.new_queue(4), out = h.alloc(4);
    std::vector<std::string> posted;
    // Starts as a nonzero value, so a call that never sets r2 cannot pass as success.
    gpr result = 0x5555;
    h.run_on_game_thread([&](uint8_t* rdram) {
        paint(rdram);
        // Direction 0 is a read from the cartridge into RDRAM.
        recomp_context ctx = dma_context(rdram, stack, 0, c.device, c.ram, c.size, mq);
        osPiStartDma_recomp(rdram, &ctx);
        result = ctx.r2;
        posted = drain(rdram, mq, out);
    });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(posted, (std::vector<std::string>{"0"}));

    // Expects every byte outside the copied range to keep the 0xEE paint, so a write past the
    // transfer makes the comparison fail.
    Bytes expected(0x4000, 0xEE);
    for (uint32_t k = 0; k < c.size; k++) {
        // Game byte address a lives at host offset a ^ 3, because RDRAM is held as host-order
        // 32-bit words. In the OneByte case, game 0x80000401 maps to offset 0x401 and is stored at
        // 0x402.
        expected[(zaziridured::rdram_offset(static_cast<int32_t>(c.ram)) + k) ^ 3] = test_rom()[c.rom_offset + k];
    }
    EXPECT_EQ(Bytes(h.rdram, h.rdram + 0x4000), expected);
}

// UncachedAlias and OtherSegment both read ROM offset 0x1000, the same as Word, because only the
// low 28 bits of the device address are kept. ZeroSize copies nothing but still posts its
// completion. Unaligned checks the swizzle over 1001 bytes that start off a word boundary at both
// ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, PiStartDma,
    ::testing::Values(DmaCase{"Word", 0x10001000u, 0x80000400u, 4, 0x1000},
                      DmaCase{"UncachedAlias", 0xB0001000u, 0x80000400u, 4, 0x1000},
                      // Only the low 28 bits of the device address count.
                      DmaCase{"OtherSegment", 0x00001000u, 0x80000400u, 4, 0x1000},
                      DmaCase{"OneByte", 0x10001003u, 0x80000401u, 1, 0x1003},
                      DmaCase{"ZeroSize", 0x10001000u, 0x80000400u, 0, 0},
                      DmaCase{"Unaligned", 0x10000005u, 0x80000403u, 1001, 5},
                      DmaCase{"FirstRomWord", 0x10000000u, 0x80000800u, 16, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the byte order from both sides. A native 4-byte load at host offset 0x400 yields the ROM
// word as a big-endian value (on a little-endian host), and MEM_BU reads single game bytes back at
// their game addresses.
TEST_F(SaveTest, PiWordArrivesAsOneBigEndianValue) {
    load_test_rom();
    krvl_test::GuestHarness h;
    PTR stack = h.alloc(0x40), mq = h.new_queue(4);
    h.run_on_game_thread([&](uint8_t* rdram) {
        recomp_context ctx = dma_context(rdram, stack, 0, 0x10001000u, 0x80000400u, 4, mq);
        osPiStartDma_recomp(rdram, &ctx);
        // A null destination only removes the completion from the queue.
        osRecvMesg(rdram, mq, 0, OS_MESG_NOBLOCK);
    });
    const Bytes& rom = test_rom();
    uint32_t host_word;
    std::memcpy(&host_word, h.rdram + 0x400, 4);
    EXPECT_EQ(host_word, (uint32_t{rom[0x1000]} << 24) | (uint32_t{rom[0x1001]} << 16) |
                             (uint32_t{rom[0x1002]} << 8) | rom[0x1003]);
    uint8_t* rdram = h.rdram;
    EXPECT_EQ(MEM_BU(0x80000400u, 0), rom[0x1000]);
    EXPECT_EQ(MEM_BU(0x80000403u, 0), rom[0x1003]);
}

// Transfers that leave the ROM image or game memory are refused: nothing in
// RDRAM changes, r2 is -1 and the completion is still posted so that the
// game does not wait for ever.
TEST_F(SaveTest, PiStartDmaRefusesOutOfRangeTransfers) {
    // The cases cover a start 2 bytes before the ROM end with size 4, a device offset past the 1
    // MiB image, a target that crosses the 8 MiB RDRAM end, a game address outside the mapped
    // segment, and a 0xFFFFFFFF size.
    load_test_rom();
    const uint32_t rom_size = static_cast<uint32_t>(test_rom().size());
    const struct {
        const char* name;
        uint32_t device, ram, size;
    } cases[] = {
        {"past the ROM end", 0x10000000u + rom_size - 2, 0x80000400u, 4},
        {"offset beyond the ROM", 0x1F000000u, 0x80000400u, 4},
        {"past the RDRAM end", 0x10000000u, 0x807FFFFEu, 4},
        {"user segment target", 0x10000000u, 0x00000400u, 4},
        {"huge size", 0x10000000u, 0x80000400u, 0xFFFFFFFFu},
    };
    krvl_test::GuestHarness h;
    PTR stack = h.alloc(0x40), mq = h.new_queue(8), out = h.alloc(4);
    h.run_on_game_thread([&](uint8_t* rdram) {
        for (const auto& c : cases) {
            // Everything outside the harness's records (from 0x100000 up).
            Bytes before(rdram, rdram + 0x100000);
            // Snapshots the top 64 KiB, from 0x7F0000 to rdram_size. This is where a transfer that
            // crosses the RDRAM end would land.
            Bytes before_top(rdram + 0x7F0000, rdram + zaziridured::rdram_size);
            recomp_context ctx = dma_context(rdram, stack, 0, c.device, c.ram, c.size, mq);
            osPiStartDma_recomp(rdram, &ctx);
            // -1 is all ones in the 64-bit register.
            EXPECT_EQ(ctx.r2, static_cast<gpr>(-1)) << c.name;
            EXPECT_EQ(drain(rdram, mq, out), (std::vector<std::string>{"0"})) << c.name;
            zaziridured::write_u32(rdram, out, 0);
            EXPECT_TRUE(std::equal(before.begin(), before.end(), rdram)) << c.name;
            EXPECT_TRUE(std::equal(before_top.begin(), before_top.end(), rdram + 0x7F0000)) << c.name;
        }
    });
}

// Direction 1 (a write to the cartridge) throws std::runtime_error, both through the entry point
// and through do_dma directly.
TEST_F(SaveTest, PiDmaWriteToRomThrows) {
    load_test_rom();
    recomp_context ctx{};
    ctx.r6 = 1;
    ctx.r7 = 0x10000000u;
    EXPECT_THROW(osPiStartDma_recomp(host_rdram(), &ctx), std::runtime_error);
    EXPECT_THROW(recomp::do_dma(host_rdram(), 0, 0, 0x10000000u, 4, 1), std::runtime_error);
}

// The extended DMA: the handle's base and the I/O message select the region.
TEST_F(SaveTest, EPiStartDmaDispatchesByRegion) {
    // Switches to SRAM and fills all 32768 bytes of it with a known pattern, so the SRAM read and
    // write steps have contents to compare against.
    load_test_rom();
    recomp::set_save_type(recomp::SaveType::Sram);
    zaziridured::change_save_file("", name + "_sram");
    const Bytes sram = pattern(32768, 8);
    ASSERT_TRUE(save_write_ptr(sram.data(), 0, 32768));

    krvl_test::GuestHarness h;
    // In the extended DMA, the handle's base address sits at handle+12. The I/O message holds the
    // queue at +4, the RDRAM address at +8, the device offset at +12 and the size at +16.
    PTR handle = h.alloc(0x74), io = h.alloc(24), mq = h.new_queue(8), out = h.alloc(4);
    const int32_t ram = static_cast<int32_t>(0x80000400u);
    struct Step {
        const char* name;
        uint32_t base, device, size, direction;
        gpr r2;
        std::vector<std::string> posted;
    };
    // Unknown regions post nothing and leave memory painted. SRAM past the end (0x7FF0 + 0x20 >
    // 32768) still posts 0 with r2 = 0, but copies nothing.
    const std::vector<Step> steps = {
        {"rom", 0xB0000000u, 0x1000, 16, 0, 0, {"0"}},
        {"sram read", 0xA8000000u, 0x10, 32, 0, 0, {"0"}},
        {"sram write", 0xA8000000u, 0x100, 8, 1, 0, {"0"}},
        {"unknown region read", 0xA4000000u, 0x40, 8, 0, 0, {}},
        {"unknown region write", 0x00000000u, 0x40, 8, 1, 0, {}},
        {"sram past the end", 0xA8000000u, 0x7FF0, 0x20, 0, 0, {"0"}},
    };
    std::vector<Bytes> landed;
    h.run_on_game_thread([&](uint8_t* rdram) {
        for (const Step& s : steps) {
            // Painting host bytes 0x400 to 0x43F also paints game bytes 0x80000400 to 0x8000043F,
            // because the swizzle only moves bytes within a word.
            std::memset(rdram + 0x400, 0xEE, 64);
            zaziridured::write_u32(rdram, handle + 12, s.base);
            zaziridured::write_u32(rdram, io + 4, static_cast<uint32_t>(mq));
            zaziridured::write_u32(rdram, io + 8, static_cast<uint32_t>(ram));
            zaziridured::write_u32(rdram, io + 12, s.device);
            zaziridured::write_u32(rdram, io + 16, s.size);
            if (s.direction == 1) {
                // Gives the write steps eight 0x5A bytes to carry into SRAM at the device offset.
                put_guest(rdram, ram, Bytes(8, 0x5A));
            }
            recomp_context ctx{};
            ctx.r4 = static_cast<gpr>(static_cast<int64_t>(handle));
            ctx.r5 = static_cast<gpr>(static_cast<int64_t>(io));
            ctx.r6 = s.direction;
            osEPiStartDma_recomp(rdram, &ctx);
            EXPECT_EQ(ctx.r2, s.r2) << s.name;
            EXPECT_EQ(drain(rdram, mq, out), s.posted) << s.name;
            landed.push_back(get_guest(rdram, ram, 32));
        }
    });
    const Bytes& rom = test_rom();
    Bytes rom_part(rom.begin() + 0x1000, rom.begin() + 0x1010);
    // Only 16 ROM bytes were copied, so the remaining 16 of the 32 bytes read back must still be
    // the 0xEE paint.
    rom_part.resize(32, 0xEE);
    EXPECT_EQ(landed[0], rom_part);
    EXPECT_EQ(landed[1], Bytes(sram.begin() + 0x10, sram.begin() + 0x30));
    Bytes after_write = sram;
    std::fill(after_write.begin() + 0x100, after_write.begin() + 0x108, 0x5A);
    // The SRAM write step lands 8 bytes at offset 0x100 of the save buffer; everything else keeps
    // the pattern.
    EXPECT_EQ(buffer_contents(32768), after_write);
    EXPECT_EQ(landed[3], Bytes(32, 0xEE));
    EXPECT_EQ(landed[5], Bytes(32, 0xEE));
}

TEST_F(SaveTest, EPiReadIoReadsRomWordsIncludingTheFirst) {
    load_test_rom();
    const Bytes& rom = test_rom();
    uint8_t* rdram = host_rdram();
    const int32_t handle = static_cast<int32_t>(0x80300000u);
    const int32_t word = static_cast<int32_t>(0x80300100u);
    // Gives the handle the 0xB0000000 base, the same base the rom step above uses.
    zaziridured::write_u32(rdram, handle + 12, 0xB0000000u);
    const struct {
        uint32_t device;
        gpr r2;
        bool copies;
    } cases[] = {{0x0, 0, true}, {0x4, 0, true}, {0x10000004u, 0, true},
                 {static_cast<uint32_t>(rom.size()), static_cast<gpr>(-1), false}};
    for (const auto& c : cases) {
        zaziridured::write_u32(rdram, word, 0xDEADBEEF);
        recomp_context ctx{};
        ctx.r4 = static_cast<gpr>(static_cast<int64_t>(handle));
        ctx.r5 = c.device;
        ctx.r6 = static_cast<gpr>(static_cast<int64_t>(word));
        osEPiReadIo_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, c.r2) << c.device;
        const uint32_t off = c.device & 0x0FFFFFFF;
        // The expected word is built only when the case copies, so the refused offset never
        // indexes past the end of `rom`.
        const uint32_t expected = c.copies ? (uint32_t{rom[off]} << 24) | (uint32_t{rom[off + 1]} << 16) |
                                                 (uint32_t{rom[off + 2]} << 8) | rom[off + 3]
                                           : 0xDEADBEEF;
        EXPECT_EQ(zaziridured::read_u32(rdram, word), expected) << c.device;
    }
    // A handle outside game memory is refused.
    recomp_context ctx{};
    // 0x10 is not a game address in RDRAM's mapped range, so reading the handle's base is refused.
    ctx.r4 = 0x10;
    ctx.r6 = static_cast<gpr>(static_cast<int64_t>(word));
    osEPiReadIo_recomp(rdram, &ctx);
    EXPECT_EQ(ctx.r2, static_cast<gpr>(-1));
}

TEST(RomStore, HostReadsAreBoundsChecked) {
    // With empty contents the store reports no ROM, and every read fails.
    recomp::set_rom_contents({});
    EXPECT_FALSE(recomp::is_rom_loaded());
    uint8_t* rdram = host_rdram();
    EXPECT_FALSE(recomp::do_rom_read(rdram, 0xFFFFFFFF80000400ull, 0x10000000u, 4));
    load_test_rom();
    EXPECT_TRUE(recomp::is_rom_loaded());
    EXPECT_EQ(recomp::get_rom().size(), test_rom().size());
    const gpr at = 0xFFFFFFFF80001000ull;
    EXPECT_TRUE(recomp::do_rom_read(rdram, at, 0x10000000u + (1 << 20) - 8, 8));
    EXPECT_EQ(get_guest(rdram, static_cast<int32_t>(at), 8), Bytes(test_rom().end() - 8, test_rom().end()));
    EXPECT_TRUE(recomp::do_rom_read(rdram, at, 0x10000000u, 0));
    // Here the device address is taken relative to 0x10000000, so 0x0FFFFFFF, one below the base,
    // is refused. A 2^40 size is refused as well.
    EXPECT_FALSE(recomp::do_rom_read(rdram, at, 0x0FFFFFFFu, 4));
    EXPECT_FALSE(recomp::do_rom_read(rdram, at, 0x10000000u + (1 << 20) - 7, 8));
    EXPECT_FALSE(recomp::do_rom_read(rdram, at, 0xFFFFFFFFu, 4));
    EXPECT_FALSE(recomp::do_rom_read(rdram, at, 0x10000000u, 1ull << 40));
    // A PIO word at 0x807FFFFE would cross the 8 MiB end. 0x807FFFFC is the last whole word and
    // receives ROM word 0.
    EXPECT_FALSE(recomp::do_rom_pio(rdram, 0xFFFFFFFF807FFFFEull, 0x10000000u));
    EXPECT_TRUE(recomp::do_rom_pio(rdram, 0xFFFFFFFF807FFFFCull, 0x10000000u));
    EXPECT_EQ(zaziridured::read_u32(rdram, static_cast<int32_t>(0x807FFFFCu)),
              (uint32_t{test_rom()[0]} << 24) | (uint32_t{test_rom()[1]} << 16) | (uint32_t{test_rom()[2]} << 8) |
                  test_rom()[3]);

    recomp_context ctx{};
    // Pre-sets r2 so the check shows that the status call writes 0.
    ctx.r2 = 7;
    osPiGetStatus_recomp(rdram, &ctx);
    EXPECT_EQ(ctx.r2, 0u);
}

TEST(PiDeath, SramWindowNeedsTheSramSaveType) {
    // The threadsafe style re-runs the test binary up to this death test, so the exit does not
    // take down the other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 0x08000000 window is SRAM. Using it under another save type ends the process with code
    // 1, for reads and for writes (direction 1 at 0x08000010).
    EXPECT_EXIT(recomp::do_dma(host_rdram(), 0, 0xFFFFFFFF80000400ull, 0x08000000u, 4, 0),
                ::testing::ExitedWithCode(1),
                "Attempted to use SRAM saving with other save type\nExiting with exit status '1'. Function do_dma, "
                "at file tools/D64AdodevUduvade/duridorid/src/pi:282");
    EXPECT_EXIT(recomp::do_dma(host_rdram(), 0, 0xFFFFFFFF80000400ull, 0x08000010u, 4, 1),
                ::testing::ExitedWithCode(1), "Function do_dma, at file tools/D64AdodevUduvade/duridorid/src/pi:299");
}

// The cartridge handle lives above the first 8 MiB of game memory: with this
// program's RDRAM the initialiser stops with a message instead of writing
// past the buffer.
TEST(PiDeath, CartRomInitNeverWritesOutsideRdram) {
    // 0x80800000 is the first game address past 8 MiB, so the initialiser stops with exit code 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            recomp_context ctx{};
            osCartRomInit_recomp(host_rdram(), &ctx);
        },
        ::testing::ExitedWithCode(1), "osCartRomInit_recomp: the PI handle at game address 0x80800000 lies outside");
}
