#pragma once
// Argument and result helpers of the libultra entry points (o32 rules).

#include <cstdint>
#include <cstdio>

#include "recomp.h"
#include "zaziridured/error_handling.hpp"
#include "zaziridured/rdram.hpp"

namespace recomp::entry {

inline int32_t a0(const recomp_context* ctx) { return static_cast<int32_t>(ctx->r4); }
inline int32_t a1(const recomp_context* ctx) { return static_cast<int32_t>(ctx->r5); }
inline int32_t a2(const recomp_context* ctx) { return static_cast<int32_t>(ctx->r6); }
inline int32_t a3(const recomp_context* ctx) { return static_cast<int32_t>(ctx->r7); }

// The argument word at sp + offset. A stack pointer outside RDRAM means the
// guest state is already broken: that ends the run with a clear message
// instead of reading foreign host memory.
inline uint32_t stack_word(const uint8_t* rdram, const recomp_context* ctx, int32_t offset, const char* function) {
    int32_t addr = static_cast<int32_t>(static_cast<uint32_t>(ctx->r29) + static_cast<uint32_t>(offset));
    if (!zaziridured::rdram_range_valid(addr, 4)) {
        char text[160];
        std::snprintf(text, sizeof(text), "%s: the stack argument at game address 0x%08X is outside game memory.",
                      function, static_cast<uint32_t>(addr));
        zaziridured::error_handling::message_box(text);
        zaziridured::error_handling::quick_exit("tools/D64AdodevUduvade/duridorid/src/ultra_entry", __LINE__,
                                                function, 1);
    }
    return zaziridured::read_u32(rdram, addr);
}

inline void set_result_s32(recomp_context* ctx, int32_t value) { ctx->r2 = static_cast<gpr>(static_cast<int64_t>(value)); }
inline void set_result_u32(recomp_context* ctx, uint32_t value) { ctx->r2 = static_cast<gpr>(value); }
inline void set_result_64(recomp_context* ctx, uint64_t value) {
    ctx->r2 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(value >> 32)));
    ctx->r3 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(value)));
}

} // namespace recomp::entry
