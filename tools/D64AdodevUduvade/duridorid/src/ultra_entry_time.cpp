// libultra entry points over the clock and timers.
#include "recomp/entry_points.hpp"

#include "entry_args.hpp"
#include "zaziridured/timers.hpp"

using namespace recomp::entry;

extern "C" {

void osGetCount_recomp(uint8_t*, recomp_context* ctx) { set_result_u32(ctx, osGetCount()); }

// Only the low 32 bits of r4 are used.
void osSetCount_recomp(uint8_t*, recomp_context* ctx) { osSetCount(static_cast<uint32_t>(ctx->r4)); }

void osGetTime_recomp(uint8_t*, recomp_context* ctx) { set_result_64(ctx, osGetTime()); }

void osSetTime_recomp(uint8_t*, recomp_context* ctx) {
    // r4 holds the high word and r5 the low word: r4 = 1 and r5 = 2 give 0x100000002.
    osSetTime((static_cast<uint64_t>(static_cast<uint32_t>(ctx->r4)) << 32) | static_cast<uint32_t>(ctx->r5));
}

void osSetTimer_recomp(uint8_t* rdram, recomp_context* ctx) {
    // a1 is skipped: the 64-bit countdown takes the aligned pair a2:a3.
    uint64_t countdown = (static_cast<uint64_t>(static_cast<uint32_t>(ctx->r6)) << 32) | static_cast<uint32_t>(ctx->r7);
    // Arguments past the four registers come from the caller's stack: the interval's high word at
    // 0x10 and low word at 0x14, then the message queue at 0x18 and the message at 0x1C.
    uint64_t interval = (static_cast<uint64_t>(stack_word(rdram, ctx, 0x10, "osSetTimer_recomp")) << 32) |
                        stack_word(rdram, ctx, 0x14, "osSetTimer_recomp");
    int32_t mq = static_cast<int32_t>(stack_word(rdram, ctx, 0x18, "osSetTimer_recomp"));
    uint32_t msg = stack_word(rdram, ctx, 0x1C, "osSetTimer_recomp");
    set_result_s32(ctx, osSetTimer(rdram, a0(ctx), countdown, interval, mq, msg));
}

void osStopTimer_recomp(uint8_t* rdram, recomp_context* ctx) { set_result_s32(ctx, osStopTimer(rdram, a0(ctx))); }

} // extern "C"
