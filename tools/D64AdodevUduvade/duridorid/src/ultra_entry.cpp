// libultra entry points over the thread and message-queue services, and the
// ones answered here (controller pak, memory size, caches, interrupts).
#include "recomp/entry_points.hpp"

#include "entry_args.hpp"
#include "zaziridured/rdram.hpp"
#include "zaziridured/ultra.hpp"

using namespace recomp::entry;

namespace {

// No controller pak is ever present.
constexpr int32_t pfs_no_pack = 1;

// Every controller-pak entry returns pfs_no_pack (1) as its signed 32-bit result.
void pfs_absent(recomp_context* ctx) { set_result_s32(ctx, pfs_no_pack); }

} // namespace

extern "C" {

// --- controller pak --------------------------------------------------------
void osPfsInitPak_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }

void osPfsNumFiles_recomp(uint8_t* rdram, recomp_context* ctx) {
    // Zeros the words that a1 and a2 point to, skipping any pointer whose 4 bytes lie outside
    // RDRAM.
    for (int32_t out : {a1(ctx), a2(ctx)}) {
        if (zaziridured::rdram_range_valid(out, 4)) {
            zaziridured::write_u32(rdram, out, 0);
        }
    }
    pfs_absent(ctx);
}

void osPfsFreeBlocks_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }
void osPfsAllocateFile_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }
void osPfsDeleteFile_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }
void osPfsFileState_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }
void osPfsFindFile_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }
void osPfsReadWriteFile_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }
void osPfsChecker_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }
void osPfsRepairId_recomp(uint8_t*, recomp_context* ctx) { pfs_absent(ctx); }

// --- memory, caches, interrupts --------------------------------------------
void osGetMemSize_recomp(uint8_t*, recomp_context* ctx) { set_result_u32(ctx, zaziridured::rdram_size); }
// No guest cache or interrupt state is kept, so these do nothing and leave r2 unset.
void osInvalDCache_recomp(uint8_t*, recomp_context*) {}
void osInvalICache_recomp(uint8_t*, recomp_context*) {}
void osWritebackDCache_recomp(uint8_t*, recomp_context*) {}
void osWritebackDCacheAll_recomp(uint8_t*, recomp_context*) {}
void osSetIntMask_recomp(uint8_t*, recomp_context*) {}
void __osDisableInt_recomp(uint8_t*, recomp_context*) {}
void __osRestoreInt_recomp(uint8_t*, recomp_context*) {}
// Always returns 0.
void __osSetFpcCsr_recomp(uint8_t*, recomp_context* ctx) { ctx->r2 = 0; }

// --- threads -----------------------------------------------------------------
void osCreateThread_recomp(uint8_t* rdram, recomp_context* ctx) {
    // The fifth and sixth arguments, the stack pointer and the priority, come from the caller's
    // stack at 0x10 and 0x14; the function name goes to stack_word for its messages.
    uint32_t sp = stack_word(rdram, ctx, 0x10, "osCreateThread_recomp");
    uint32_t priority = stack_word(rdram, ctx, 0x14, "osCreateThread_recomp");
    osCreateThread(rdram, a0(ctx), a1(ctx), a2(ctx), static_cast<uint32_t>(ctx->r7), static_cast<int32_t>(sp),
                   static_cast<int32_t>(priority));
}

void osStartThread_recomp(uint8_t* rdram, recomp_context* ctx) { osStartThread(rdram, a0(ctx)); }
void osStopThread_recomp(uint8_t* rdram, recomp_context* ctx) { osStopThread(rdram, a0(ctx)); }
void osDestroyThread_recomp(uint8_t* rdram, recomp_context* ctx) { osDestroyThread(rdram, a0(ctx)); }
// Does nothing, so the calling thread goes on running.
void osYieldThread_recomp(uint8_t*, recomp_context*) {}
void osSetThreadPri_recomp(uint8_t* rdram, recomp_context* ctx) { osSetThreadPri(rdram, a0(ctx), a1(ctx)); }

void osGetThreadPri_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osGetThreadPri(rdram, a0(ctx)));
}

void osGetThreadId_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osGetThreadId(rdram, a0(ctx)));
}

// --- message queues ----------------------------------------------------------
void osCreateMesgQueue_recomp(uint8_t* rdram, recomp_context* ctx) {
    osCreateMesgQueue(rdram, a0(ctx), a1(ctx), a2(ctx));
}

void osRecvMesg_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osRecvMesg(rdram, a0(ctx), a1(ctx), a2(ctx)));
}

void osSendMesg_recomp(uint8_t* rdram, recomp_context* ctx) {
    // The message is taken straight from r5 as an unsigned 32-bit value.
    set_result_s32(ctx, osSendMesg(rdram, a0(ctx), static_cast<uint32_t>(ctx->r5), a2(ctx)));
}

void osJamMesg_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osJamMesg(rdram, a0(ctx), static_cast<uint32_t>(ctx->r5), a2(ctx)));
}

// --- answered here -------------------------------------------------------------
void osCreateViManager_recomp(uint8_t*, recomp_context*) {}
// Loading, yielding and setting the PC do nothing here.
void osSpTaskLoad_recomp(uint8_t*, recomp_context*) {}
void osSpTaskYield_recomp(uint8_t*, recomp_context*) {}
void __osSpSetPc_recomp(uint8_t*, recomp_context*) {}
// Always reports 0, so a task never reads as yielded.
void osSpTaskYielded_recomp(uint8_t*, recomp_context* ctx) { ctx->r2 = 0; }
// Does nothing with the poll id.
void recomp_set_current_frame_poll_id(uint8_t*, recomp_context*) {}

} // extern "C"
