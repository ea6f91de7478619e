/*
 * Plain functions wrapping the conversion macros and memory helpers of recomp.h, so that generated
 * code can reach each one by address through call_host. The static_asserts tie emitter.hpp's
 * hand-written offsets to the real recomp_context layout.
 */
#include "host_helpers.hpp"

#include <cstddef>

#include "recomp.h"

// kFprOffset is 256 and kFOddOffset is 256 + 32 * 8 + 16 = 528, so a layout change stops the build
// here instead of misaddressing at run time.
static_assert(offsetof(recomp_context, f0) == 256);
static_assert(offsetof(recomp_context, f_odd) == 528);

namespace D64Ovodir::live {

// Each macro becomes a function of its own so it has an address, and the result width follows the
// return type.
int32_t do_cvt_w_s(float x) { return CVT_W_S(x); }
int32_t do_cvt_w_d(double x) { return CVT_W_D(x); }
int64_t do_cvt_l_s(float x) { return CVT_L_S(x); }
int64_t do_cvt_l_d(double x) { return CVT_L_D(x); }
int32_t do_trunc_w_s(float x) { return TRUNC_W_S(x); }
int32_t do_trunc_w_d(double x) { return TRUNC_W_D(x); }
int64_t do_trunc_l_s(float x) { return TRUNC_L_S(x); }
int64_t do_trunc_l_d(double x) { return TRUNC_L_D(x); }
int32_t do_round_w_s(float x) { return ROUND_W_S(x); }
int32_t do_round_w_d(double x) { return ROUND_W_D(x); }
int64_t do_round_l_s(float x) { return ROUND_L_S(x); }
int64_t do_round_l_d(double x) { return ROUND_L_D(x); }
int32_t do_ceil_w_s(float x) { return CEIL_W_S(x); }
int32_t do_ceil_w_d(double x) { return CEIL_W_D(x); }
int64_t do_ceil_l_s(float x) { return CEIL_L_S(x); }
int64_t do_ceil_l_d(double x) { return CEIL_L_D(x); }
int32_t do_floor_w_s(float x) { return FLOOR_W_S(x); }
int32_t do_floor_w_d(double x) { return FLOOR_W_D(x); }
int64_t do_floor_l_s(float x) { return FLOOR_L_S(x); }
int64_t do_floor_l_d(double x) { return FLOOR_L_D(x); }

// The :: qualifier is needed: unqualified, these names would resolve to the wrappers themselves
// and recurse.
uint32_t get_cop1_cs() { return ::get_cop1_cs(); }
void set_cop1_cs(uint32_t value) { ::set_cop1_cs(value); }

// The loads drop the fourth argument and the stores the second, passing 0 in its place. The stores
// take the shorter order (rdram, address, value).
uint64_t do_lwl(uint8_t* rdram, uint64_t initial, uint64_t address) { return ::do_lwl(rdram, initial, address, 0); }
uint64_t do_lwr(uint8_t* rdram, uint64_t initial, uint64_t address) { return ::do_lwr(rdram, initial, address, 0); }
uint64_t do_ldl(uint8_t* rdram, uint64_t initial, uint64_t address) { return ::do_ldl(rdram, initial, address, 0); }
uint64_t do_ldr(uint8_t* rdram, uint64_t initial, uint64_t address) { return ::do_ldr(rdram, initial, address, 0); }
void do_swl(uint8_t* rdram, uint64_t address, uint64_t value) { ::do_swl(rdram, 0, address, value); }
void do_swr(uint8_t* rdram, uint64_t address, uint64_t value) { ::do_swr(rdram, 0, address, value); }
void do_sdl(uint8_t* rdram, uint64_t address, uint64_t value) { ::do_sdl(rdram, 0, address, value); }
void do_sdr(uint8_t* rdram, uint64_t address, uint64_t value) { ::do_sdr(rdram, 0, address, value); }

} // namespace D64Ovodir::live
