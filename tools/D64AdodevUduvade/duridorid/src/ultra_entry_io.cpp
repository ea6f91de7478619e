// libultra entry points over the controller and audio bridges.
#include "recomp/entry_points.hpp"

#include "entry_args.hpp"
#include "zaziridured/controller_audio.hpp"

using namespace recomp::entry;

namespace {
// When at least this many audio bytes are buffered, osAiGetStatus reports the FIFO as full.
constexpr uint32_t ai_fifo_bytes = 0x1200;
constexpr int controller_count = 4;
// Stride of the game's pad records: the button halfword is at +0, stick x at +2, stick y at +3 and
// the error byte at +4, with +5 left alone. Controller 2's record starts at records + 12.
constexpr int32_t pad_record_size = 6;
} // namespace

extern "C" {

// --- audio -------------------------------------------------------------------
void osAiSetFrequency_recomp(uint8_t*, recomp_context* ctx) {
    // The rate comes from the first argument register and is reported back unchanged as the
    // result.
    uint32_t hz = static_cast<uint32_t>(ctx->r4);
    zaziridured::set_audio_frequency(hz);
    set_result_u32(ctx, hz);
}

void osAiSetNextBuffer_recomp(uint8_t* rdram, recomp_context* ctx) {
    // a0 is the buffer's game address and r5 its length in bytes. The result register is always 0,
    // whatever the queue did.
    zaziridured::queue_audio_buffer(rdram, a0(ctx), static_cast<uint32_t>(ctx->r5));
    ctx->r2 = 0;
}

void osAiGetLength_recomp(uint8_t*, recomp_context* ctx) {
    set_result_u32(ctx, zaziridured::get_remaining_audio_bytes());
}

void osAiGetStatus_recomp(uint8_t*, recomp_context* ctx) {
    // Bit 31 (FIFO full), sign-extended like every 32-bit result.
    set_result_s32(ctx, zaziridured::get_ai_buffered_bytes() >= ai_fifo_bytes ? INT32_MIN : 0);
}

// --- controllers ---------------------------------------------------------------
void osContInit_recomp(uint8_t* rdram, recomp_context* ctx) {
    uint8_t bitpattern = 0;
    // The bit pattern goes into a host byte first, then to the game's byte at a1 only if that
    // address lies in RDRAM. An out-of-range pointer such as 0 skips the write, but the result is
    // still returned.
    int32_t result = osContInit(rdram, a0(ctx), &bitpattern, a2(ctx));
    if (zaziridured::rdram_range_valid(a1(ctx), 1)) {
        zaziridured::write_u8(rdram, a1(ctx), bitpattern);
    }
    set_result_s32(ctx, result);
}

void osContReset_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osContReset(rdram, a0(ctx), a1(ctx)));
}

void osContStartReadData_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osContStartReadData(rdram, a0(ctx)));
}

void osContGetReadData_recomp(uint8_t* rdram, recomp_context* ctx) {
    OSContPad pads[controller_count]{};
    osContGetReadData(pads);
    const int32_t records = a0(ctx);
    // The destination must hold all four 6-byte records (24 bytes), or nothing is written.
    if (!zaziridured::rdram_range_valid(records, controller_count * pad_record_size)) {
        return;
    }
    for (int i = 0; i < controller_count; i++) {
        if (pads[i].err_no != 0) {
            continue; // an absent controller keeps its last record
        }
        const int32_t rec = records + pad_record_size * i;
        // write_u16 and write_u8 place each field at its swizzled host byte, and the casts keep
        // the bit patterns of the signed stick values.
        zaziridured::write_u16(rdram, rec, pads[i].button);
        zaziridured::write_u8(rdram, rec + 2, static_cast<uint8_t>(pads[i].stick_x));
        zaziridured::write_u8(rdram, rec + 3, static_cast<uint8_t>(pads[i].stick_y));
        // Only records with err_no 0 reach this point, so the error byte is written as 0.
        zaziridured::write_u8(rdram, rec + 4, 0);
    }
}

void osContStartQuery_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osContStartQuery(rdram, a0(ctx)));
}

// No result register is set.
void osContGetQuery_recomp(uint8_t* rdram, recomp_context* ctx) { osContGetQuery(rdram, a0(ctx)); }

void osContSetCh_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osContSetCh(rdram, static_cast<uint8_t>(ctx->r4)));
}

// --- rumble ----------------------------------------------------------------------
void __osMotorAccess_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, __osMotorAccess(rdram, a0(ctx), a1(ctx)));
}

void osMotorInit_recomp(uint8_t* rdram, recomp_context* ctx) {
    set_result_s32(ctx, osMotorInit(rdram, a0(ctx), a1(ctx), a2(ctx)));
}

void osMotorStart_recomp(uint8_t* rdram, recomp_context* ctx) { set_result_s32(ctx, osMotorStart(rdram, a0(ctx))); }

void osMotorStop_recomp(uint8_t* rdram, recomp_context* ctx) { set_result_s32(ctx, osMotorStop(rdram, a0(ctx))); }

void recomp_measure_latency(uint8_t*, recomp_context*) { zaziridured::measure_input_latency(); }

} // extern "C"
