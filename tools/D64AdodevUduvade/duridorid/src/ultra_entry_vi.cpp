// libultra entry points over the VI, event, RSP-task and start-up services.
#include "recomp/entry_points.hpp"

#include <cstdio>
#include <memory>
#include <thread>

#include "entry_args.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/events.hpp"

using namespace recomp::entry;

namespace recomp {
// Set to ask for one RDRAM dump. It is checked on each RSP task start and cleared only after a
// dump is written, so a failed fopen leaves it set and the next task tries again.
std::atomic<bool> dump_frame{false};
}

namespace {

// Byte offset of word 12, the data pointer, in an OS task record (12 × 4 = 0x30).
constexpr int32_t task_data_ptr_offset = 0x30;

// Writes RDRAM in console byte order to "ramdump<data pointer>.bin".
void dump_rdram(const uint8_t* rdram, int32_t task) {
    auto buffer = std::make_unique<uint8_t[]>(zaziridured::rdram_size);
    uint32_t data_ptr = 0;
    // A task address outside RDRAM gives data pointer 0, so the file is named ramdump00000000.bin.
    if (zaziridured::rdram_range_valid(task + task_data_ptr_offset, 4)) {
        data_ptr = zaziridured::read_u32(rdram, task + task_data_ptr_offset);
    }
    char name[32];
    std::snprintf(name, sizeof(name), "ramdump%08X.bin", data_ptr);
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) {
        return;
    }
    // Undoes the per-word byte swizzle so the file holds bytes in game order: file byte 0 comes
    // from host byte 3, and byte 1 from host byte 2.
    for (std::size_t i = 0; i < zaziridured::rdram_size; i++) {
        buffer[i] = rdram[i ^ 3];
    }
    std::fwrite(buffer.get(), 1, zaziridured::rdram_size, file);
    recomp::dump_frame.store(false);
    std::fclose(file);
}

} // namespace

extern "C" {

// --- start-up and memory -------------------------------------------------------
void osInitialize_recomp(uint8_t*, recomp_context*) { osInitialize(); }
// Both start-up entries run the same osInitialize.
void __osInitialize_common_recomp(uint8_t*, recomp_context*) { osInitialize(); }

void osVirtualToPhysical_recomp(uint8_t*, recomp_context* ctx) {
    set_result_u32(ctx, osVirtualToPhysical(static_cast<uint32_t>(ctx->r4)));
}

// --- events ----------------------------------------------------------------------
void osSetEventMesg_recomp(uint8_t* rdram, recomp_context* ctx) {
    osSetEventMesg(rdram, static_cast<uint32_t>(ctx->r4), a1(ctx), static_cast<uint32_t>(ctx->r6));
}

void osViSetEvent_recomp(uint8_t* rdram, recomp_context* ctx) {
    osViSetEvent(rdram, a0(ctx), static_cast<uint32_t>(ctx->r5), static_cast<uint32_t>(ctx->r6));
}

// --- video interface ---------------------------------------------------------------
void osViSetMode_recomp(uint8_t* rdram, recomp_context* ctx) { osViSetMode(rdram, a0(ctx)); }
void osViSwapBuffer_recomp(uint8_t* rdram, recomp_context* ctx) { osViSwapBuffer(rdram, a0(ctx)); }
void osViBlack_recomp(uint8_t*, recomp_context* ctx) { osViBlack(static_cast<uint8_t>(ctx->r4)); }
void osViRepeatLine_recomp(uint8_t*, recomp_context* ctx) { osViRepeatLine(static_cast<uint8_t>(ctx->r4)); }

void osViSetSpecialFeatures_recomp(uint8_t*, recomp_context* ctx) {
    osViSetSpecialFeatures(static_cast<uint32_t>(ctx->r4));
}

// The float argument arrives in f12, not in an integer register.
void osViSetXScale_recomp(uint8_t*, recomp_context* ctx) { osViSetXScale(ctx->f12.fl); }
void osViSetYScale_recomp(uint8_t*, recomp_context* ctx) { osViSetYScale(ctx->f12.fl); }

void osViGetCurrentFramebuffer_recomp(uint8_t*, recomp_context* ctx) {
    // The framebuffer address is returned sign-extended like other 32-bit results, so a KSEG0
    // address comes back negative.
    set_result_s32(ctx, static_cast<int32_t>(osViGetCurrentFramebuffer()));
}

void osViGetNextFramebuffer_recomp(uint8_t*, recomp_context* ctx) {
    set_result_s32(ctx, static_cast<int32_t>(osViGetNextFramebuffer()));
}

// --- RSP tasks -------------------------------------------------------------------
void osSpTaskStartGo_recomp(uint8_t* rdram, recomp_context* ctx) {
    // The dump is taken before the task is handed on, so it shows memory as it is when the task is
    // submitted.
    if (recomp::dump_frame.load()) {
        dump_rdram(rdram, a0(ctx));
    }
    zaziridured::submit_rsp_task(rdram, a0(ctx));
}

// --- frame pacing ----------------------------------------------------------------
void wait_one_frame(uint8_t*, recomp_context*) {
    // Returns only after the VI thread has counted another tick, yielding the CPU between checks.
    // Without a running VI thread it never returns.
    const uint64_t start = zaziridured::total_vis.load();
    while (zaziridured::total_vis.load() == start) {
        std::this_thread::yield();
    }
}

} // extern "C"
