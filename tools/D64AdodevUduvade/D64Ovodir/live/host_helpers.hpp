// Host functions that generated code calls: conversions in the current and
// in fixed rounding modes, the FCSR rounding field, unaligned accesses. Each
// gives exactly what the C-text path gives for the same instruction.
#pragma once

#include <cstdint>

struct recomp_context;

namespace D64Ovodir::live {

int32_t do_cvt_w_s(float x);
int32_t do_cvt_w_d(double x);
int64_t do_cvt_l_s(float x);
int64_t do_cvt_l_d(double x);
int32_t do_trunc_w_s(float x);
int32_t do_trunc_w_d(double x);
int64_t do_trunc_l_s(float x);
int64_t do_trunc_l_d(double x);
int32_t do_round_w_s(float x);
int32_t do_round_w_d(double x);
int64_t do_round_l_s(float x);
int64_t do_round_l_d(double x);
int32_t do_ceil_w_s(float x);
int32_t do_ceil_w_d(double x);
int64_t do_ceil_l_s(float x);
int64_t do_ceil_l_d(double x);
int32_t do_floor_w_s(float x);
int32_t do_floor_w_d(double x);
int64_t do_floor_l_s(float x);
int64_t do_floor_l_d(double x);

uint32_t get_cop1_cs();
void set_cop1_cs(uint32_t value);

// Unaligned loads take the register's current value and the guest address;
// stores the guest address and the value.
uint64_t do_lwl(uint8_t* rdram, uint64_t initial, uint64_t address);
uint64_t do_lwr(uint8_t* rdram, uint64_t initial, uint64_t address);
uint64_t do_ldl(uint8_t* rdram, uint64_t initial, uint64_t address);
uint64_t do_ldr(uint8_t* rdram, uint64_t initial, uint64_t address);
void do_swl(uint8_t* rdram, uint64_t address, uint64_t value);
void do_swr(uint8_t* rdram, uint64_t address, uint64_t value);
void do_sdl(uint8_t* rdram, uint64_t address, uint64_t value);
void do_sdr(uint8_t* rdram, uint64_t address, uint64_t value);

} // namespace D64Ovodir::live
