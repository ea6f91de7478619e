// The libultra entry points over a real 8 MiB RDRAM and the real OS layer:
// argument unpacking (registers, stack words, 64-bit pairs) and the
// extension of results.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "guest_harness.hpp"
#include "recomp/entry_points.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/controller_audio.hpp"
#include "zaziridured/timers.hpp"
#include "temp_folder.hpp"

using namespace krvl_test;
using zaziridured::PTR;

namespace {

// Widens a 32-bit value the way 64-bit registers hold it, for example 0x80001000 becomes
// 0xFFFFFFFF80001000.
gpr sx(int32_t v) { return static_cast<gpr>(static_cast<int64_t>(v)); }

// a0 to a3 go into r4 to r7, and sp goes into r29. r2 and r3 start at the untouched marker, so a
// test can tell whether an entry point wrote a result.
recomp_context regs(gpr a0 = 0, gpr a1 = 0, gpr a2 = 0, gpr a3 = 0, PTR sp = 0) {
    recomp_context ctx{};
    ctx.r2 = 0x5A5A5A5A5A5A5A5Aull;
    ctx.r3 = 0x5A5A5A5A5A5A5A5Aull;
    ctx.r4 = a0;
    ctx.r5 = a1;
    ctx.r6 = a2;
    ctx.r7 = a3;
    ctx.r29 = sx(sp);
    return ctx;
}

constexpr gpr untouched = 0x5A5A5A5A5A5A5A5Aull;

} // namespace

// Entry points that answer on their own or pass a 32-bit value through.
TEST(EntryPoints, ResultsAreExtendedAsLibultraReturnsThem) {
    GuestHarness h;
    const struct {
        const char* name;
        recomp_func_t* entry;
        gpr a0;
        gpr r2;
    } cases[] = {
        {"memory size", osGetMemSize_recomp, 0, 0x800000},
        {"fpc csr", __osSetFpcCsr_recomp, 0, 0},
        {"task yielded", osSpTaskYielded_recomp, 0, 0},
        {"pak init", osPfsInitPak_recomp, 0, 1},
        {"pak checker", osPfsChecker_recomp, 0, 1},
        {"cache", osInvalDCache_recomp, 0, untouched},
        {"interrupts", __osDisableInt_recomp, 0, untouched},
        {"pi manager", osCreatePiManager_recomp, 0, untouched},
        {"kseg0 to physical", osVirtualToPhysical_recomp, sx(static_cast<int32_t>(0x80001000u)), 0x1000},
        {"kseg1 to physical", osVirtualToPhysical_recomp, sx(static_cast<int32_t>(0xA0400000u)), 0x400000},
        // Only the low 32 bits of a0 count; the result is zero-extended.
        {"high bits ignored", osVirtualToPhysical_recomp, 0xDEADBEEF80001234ull, 0x1234},
        {"kseg2 zero-extended", osVirtualToPhysical_recomp, sx(static_cast<int32_t>(0xC0000010u)), 0xC0000010u},
    };
    // Each case sets only a0. kseg0 0x80001000 maps to 0x1000 and kseg1 0xA0400000 maps to
    // 0x400000. The kseg2 address is returned as it is, zero-extended. Entry points with no result
    // leave r2 at the marker.
    for (const auto& c : cases) {
        recomp_context ctx = regs(c.a0);
        c.entry(h.rdram, &ctx);
        EXPECT_EQ(ctx.r2, c.r2) << c.name;
    }

    // Both output words are prefilled with 0xFFFFFFFF so the test can see that osPfsNumFiles
    // writes 0 to each and answers 1.
    PTR files = h.alloc(4), blocks = h.alloc(4);
    zaziridured::write_u32(h.rdram, files, 0xFFFFFFFF);
    zaziridured::write_u32(h.rdram, blocks, 0xFFFFFFFF);
    recomp_context ctx = regs(0, sx(files), sx(blocks));
    osPfsNumFiles_recomp(h.rdram, &ctx);
    EXPECT_EQ(ctx.r2, 1u);
    EXPECT_EQ(zaziridured::read_u32(h.rdram, files), 0u);
    EXPECT_EQ(zaziridured::read_u32(h.rdram, blocks), 0u);
}

TEST(EntryPoints, ClockResultsKeepTheirWidths) {
    GuestHarness h;
    // The count is zero-extended (the clock counts from program start, so
    // bit 31 is not reached here; osVirtualToPhysical shows the rule with it).
    recomp_context ctx = regs();
    osGetCount_recomp(h.rdram, &ctx);
    // A zero high word shows the count was zero-extended, and a value other than the marker shows
    // r2 was written at all.
    EXPECT_EQ(ctx.r2 >> 32, 0u);
    EXPECT_NE(ctx.r2, untouched);

    // A 64-bit time comes back as two sign-extended halves.
    ctx = regs(1, 0x80000000u);
    osSetTime_recomp(h.rdram, &ctx);
    ctx = regs();
    osGetTime_recomp(h.rdram, &ctx);
    EXPECT_EQ(ctx.r2, 1u);
    EXPECT_EQ(ctx.r3 >> 32, 0xFFFFFFFFu);
    EXPECT_GE(static_cast<uint32_t>(ctx.r3), 0x80000000u);
}

TEST(EntryPoints, SetTimerTakesThePairsAndStackWords) {
    GuestHarness h;
    PTR timer = h.alloc(zaziridured::timer_field::record_size);
    PTR stack = h.alloc(0x40);
    PTR mq = h.new_queue(2);
    zaziridured::init_timers(h.rdram);
    // countdown a2:a3 = 0x1000, interval = stack words 0 : 0x2000, queue and
    // message from sp + 0x18 and sp + 0x1C; a1 is padding.
    zaziridured::write_u32(h.rdram, stack + 0x10, 0);
    zaziridured::write_u32(h.rdram, stack + 0x14, 0x2000);
    zaziridured::write_u32(h.rdram, stack + 0x18, static_cast<uint32_t>(mq));
    zaziridured::write_u32(h.rdram, stack + 0x1C, 0xC0FFEE);
    recomp_context ctx = regs(sx(timer), 0x77777777, 0, 0x1000, stack);
    // Reading the clock before and after the call brackets the expiry, which must be the call's
    // clock time plus the 0x1000 countdown.
    const uint64_t before = zaziridured::time_now();
    osSetTimer_recomp(h.rdram, &ctx);
    const uint64_t after = zaziridured::time_now();
    EXPECT_EQ(ctx.r2, 0u);

    // Interval and expiry are stored in the record as host-order 64-bit values, so they are copied
    // out whole rather than read as guest words.
    uint64_t interval, expiry;
    std::memcpy(&interval, zaziridured::host_ptr(h.rdram, timer) + zaziridured::timer_field::interval, 8);
    std::memcpy(&expiry, zaziridured::host_ptr(h.rdram, timer) + zaziridured::timer_field::expiry, 8);
    EXPECT_EQ(interval, 0x2000u);
    EXPECT_GE(expiry, before + 0x1000);
    EXPECT_LE(expiry, after + 0x1000);
    EXPECT_EQ(zaziridured::read_u32(h.rdram, timer + zaziridured::timer_field::mq), static_cast<uint32_t>(mq));
    EXPECT_EQ(zaziridured::read_u32(h.rdram, timer + zaziridured::timer_field::msg), 0xC0FFEEu);

    ctx = regs(sx(timer));
    osStopTimer_recomp(h.rdram, &ctx);
    // Whatever osStopTimer answers, its high word must copy bit 31, which shows the result is
    // sign-extended.
    EXPECT_EQ(ctx.r2 >> 32, ctx.r2 & 0x80000000u ? 0xFFFFFFFFu : 0u);
}

namespace {
// These globals let the captureless child entry find its own record and the word where it reports
// its argument.
PTR g_created, g_seen_arg;
} // namespace

// a0 is the record, a1 the id 7, a2 the entry and a3 the argument. The stack words at sp+0x10 and
// sp+0x14 give the stack top and the priority 20. Creating the thread leaves r2 untouched.
TEST(EntryPoints, ThreadsAndQueuesThroughRegisters) {
    GuestHarness h;
    g_created = h.alloc(0x1B0);
    g_seen_arg = h.alloc(4);
    PTR stack = h.alloc(0x40), child_stack = h.alloc(0x1000) + 0x1000;
    PTR mq = h.new_queue(1), out = h.alloc(4);
    std::vector<std::string> log;
    h.run_on_game_thread([&](uint8_t* rdram) {
        // osCreateThread(thread, id, entry, arg, sp = stack word, pri = stack word)
        zaziridured::write_u32(rdram, stack + 0x10, static_cast<uint32_t>(child_stack));
        zaziridured::write_u32(rdram, stack + 0x14, 20);
        PTR entry = GuestHarness::func([](uint8_t* rdram, recomp_context* ctx) {
            zaziridured::write_u32(rdram, g_seen_arg, static_cast<uint32_t>(ctx->r4));
            H().log("child ran");
            // The child stops itself by naming its own record instead of passing 0.
            recomp_context self = regs(sx(g_created));
            osStopThread_recomp(rdram, &self);
        });
        recomp_context ctx = regs(sx(g_created), 7, sx(entry), 0xFFFFFFFFABCD0123ull, stack);
        osCreateThread_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, untouched);
        ctx = regs(sx(g_created));
        osGetThreadPri_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, 20u);
        ctx = regs(sx(g_created));
        osGetThreadId_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, 7u);
        ctx = regs(sx(g_created), 5);
        osSetThreadPri_recomp(rdram, &ctx);
        ctx = regs(sx(g_created));
        osGetThreadPri_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, 5u);
        // Higher priority than us: it runs at once.
        ctx = regs(sx(g_created), 30);
        osSetThreadPri_recomp(rdram, &ctx);
        ctx = regs(sx(g_created));
        osStartThread_recomp(rdram, &ctx);
        // The child ran before osStartThread returned, and the low word of its r4 matches the low
        // word of a3.
        EXPECT_EQ(zaziridured::read_u32(rdram, g_seen_arg), 0xABCD0123u);

        // Queues: a full queue answers -1, sign-extended to 64 bits.
        ctx = regs(sx(mq), 0x0000000180000002ull, 0);
        osSendMesg_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, 0u);
        ctx = regs(sx(mq), 3, 0);
        osJamMesg_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, 0xFFFFFFFFFFFFFFFFull);
        ctx = regs(sx(mq), sx(out), 0);
        osRecvMesg_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, 0u);
        EXPECT_EQ(zaziridured::read_u32(rdram, out), 0x80000002u);
        // Receiving a second time finds the queue empty, and with flag 0 it answers -1 instead of
        // waiting.
        ctx = regs(sx(mq), sx(out), 0);
        osRecvMesg_recomp(rdram, &ctx);
        EXPECT_EQ(ctx.r2, 0xFFFFFFFFFFFFFFFFull);
        // a0 is the queue, a1 the message buffer and a2 the count 2, which the queue's msg_count
        // field must show afterwards.
        PTR mq2 = H().alloc(24), msgs = H().alloc(8);
        ctx = regs(sx(mq2), sx(msgs), 2);
        osCreateMesgQueue_recomp(rdram, &ctx);
        EXPECT_EQ(zaziridured::read_s32(rdram, mq2 + zaziridured::mesgqueue_field::msg_count), 2);
    });
    EXPECT_EQ(h.trace(), (std::vector<std::string>{"child ran"}));
}

// --- controllers and audio through the host tables --------------------------------
namespace {
// A captureless audio callback can only read the frame count through this global.
size_t g_ai_frames = 0;
const uint16_t g_buttons[4] = {0x8000, 0x0001, 0xFFFF, 0x1234};
} // namespace

TEST(EntryPoints, AiStatusIsFullFrom4608Bytes) {
    GuestHarness h;
    zaziridured::audio_callbacks_t audio{};
    audio.get_ai_buffered_frames = [] { return g_ai_frames; };
    zaziridured::set_audio_callbacks(audio);
    const struct {
        size_t frames;
        gpr r2;
    } cases[] = {{0, 0}, {1151, 0}, {1152, 0xFFFFFFFF80000000ull}, {5000, 0xFFFFFFFF80000000ull}};
    for (const auto& c : cases) {
        g_ai_frames = c.frames;
        recomp_context ctx = regs();
        osAiGetStatus_recomp(h.rdram, &ctx);
        EXPECT_EQ(ctx.r2, c.r2) << c.frames * 4 << " bytes";
    }
    // Clearing the callbacks keeps this fake audio device from reaching later tests.
    zaziridured::set_audio_callbacks({});
}

TEST(EntryPoints, ControllerReadSkipsAnAbsentPort) {
    GuestHarness h;
    zaziridured::input::callbacks_t input{};
    input.get_input = [](int controller, uint16_t* buttons, float* x, float* y) {
        if (controller == 2) {
            return false;
        }
        *buttons = g_buttons[controller];
        *x = controller == 0 ? 1.0f : 0.0f;
        *y = controller == 1 ? -1.0f : 0.0f;
        return true;
    };
    input.get_connected_device_info = [](int controller) {
        // Port 2 reports no device, and the other three ports report one.
        return zaziridured::input::connected_device_info_t{controller == 2 ? 0 : 1, 0};
    };
    zaziridured::input::set_callbacks(input);

    PTR queue = h.new_queue(4), pattern = h.alloc(4), status = h.alloc(16), pads = h.alloc(24);
    zaziridured::write_u8(h.rdram, pattern, 0xEE);
    recomp_context ctx = regs(sx(queue), sx(pattern), sx(status));
    osContInit_recomp(h.rdram, &ctx);
    EXPECT_EQ(ctx.r2, 0u);
    // osContInit sets one bit per connected port, so ports 0, 1 and 3 give 0b1011.
    EXPECT_EQ(zaziridured::read_u8(h.rdram, pattern), 0b1011);

    // Prefilling with 0xEE shows which bytes the read actually writes.
    std::memset(zaziridured::host_ptr(h.rdram, pads), 0xEE, 24);
    ctx = regs(sx(pads));
    osContGetReadData_recomp(h.rdram, &ctx);
    EXPECT_EQ(ctx.r2, untouched);
    for (int i = 0; i < 4; i++) {
        // Each port record is 6 bytes: a 16-bit button word at +0, stick x at +2, stick y at +3
        // and an error byte at +4. The byte at +5 is not written. The absent port's record stays
        // 0xEE throughout.
        const PTR rec = pads + 6 * i;
        if (i == 2) {
            for (int k = 0; k < 6; k++) {
                EXPECT_EQ(zaziridured::read_u8(h.rdram, rec + k), 0xEE) << "absent port byte " << k;
            }
            continue;
        }
        EXPECT_EQ(zaziridured::read_u16(h.rdram, rec), g_buttons[i]) << i;
        EXPECT_EQ(zaziridured::read_u8(h.rdram, rec + 4), 0) << i;
        EXPECT_EQ(zaziridured::read_u8(h.rdram, rec + 5), 0xEE) << "the sixth byte is never written";
    }
    // Port 0's x of 1.0 must give a positive signed byte, port 1's y of -1.0 a negative one, and
    // port 3's zero stick exactly 0.
    EXPECT_GT(static_cast<int8_t>(zaziridured::read_u8(h.rdram, pads + 2)), 0);  // stick x of port 0
    EXPECT_LT(static_cast<int8_t>(zaziridured::read_u8(h.rdram, pads + 6 + 3)), 0); // stick y of port 1
    EXPECT_EQ(zaziridured::read_u8(h.rdram, pads + 18 + 2), 0);
    zaziridured::input::set_callbacks({});
}

TEST(EntryPoints, AudioFrequencyAnswersTheLow32Bits) {
    GuestHarness h;
    // The high word of a0 is discarded, and the result is the low 32 bits, 0x7D00.
    recomp_context ctx = regs(0xDEADBEEF00007D00ull);
    osAiSetFrequency_recomp(h.rdram, &ctx);
    EXPECT_EQ(ctx.r2, 0x7D00u);
}

// The optional RDRAM dump of a task start: one file in console byte order,
// named after the task's data pointer, and only for the next task.
TEST(EntryPoints, FrameDumpWritesOneFileInConsoleByteOrder) {
    namespace fs = std::filesystem;
    GuestHarness h;
    // The dump is written to the current directory, so the test moves into a temporary folder and
    // changes back at the end.
    const fs::path old_dir = fs::current_path();
    const krvl_test::TempFolder folder("krvl_dump");
    const fs::path& dir = folder.path();
    fs::current_path(dir);

    PTR task = h.alloc(0x40);
    // The first task word 2 marks an audio task. The data pointer at +0x30 supplies the hex part
    // of the file name.
    zaziridured::write_u32(h.rdram, task, 2); // an audio task: queued, never run here
    zaziridured::write_u32(h.rdram, task + 0x30, 0x80123450u);
    // Each host RDRAM word holds its bytes reversed, so the file's first word must read 0x13,
    // 0x12, 0x11, 0x10.
    for (int i = 0; i < 8; i++) {
        h.rdram[i] = static_cast<uint8_t>(0x10 + i);
    }
    recomp::dump_frame.store(true);
    recomp_context ctx = regs(sx(task));
    osSpTaskStartGo_recomp(h.rdram, &ctx);
    // The first task start clears the request flag, so only that start takes a dump.
    EXPECT_FALSE(recomp::dump_frame.load());
    ctx = regs(sx(task));
    osSpTaskStartGo_recomp(h.rdram, &ctx);

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files.push_back(entry.path().filename());
    }
    ASSERT_EQ(files, (std::vector<fs::path>{"ramdump80123450.bin"}));
    // 8388608 bytes is the whole 8 MiB RDRAM.
    EXPECT_EQ(fs::file_size(dir / files[0]), 8388608u);
    std::ifstream in{dir / files[0], std::ios::binary};
    char head[8];
    in.read(head, 8);
    EXPECT_EQ(std::string(head, 8), std::string("\x13\x12\x11\x10\x17\x16\x15\x14", 8));

    fs::current_path(old_dir);
}
