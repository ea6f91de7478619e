/* Arithmetic helpers of translated code: floating point, the FCSR rounding
 * mode, multiply and divide with the console's results, conversions,
 * relocated immediates and checks. Included by recomp.h; valid C and C++.
 *
 * Where the host would trap or give an undefined result the helpers give
 * what the console gives:
 * - div/ddiv by zero: hi = the dividend, lo = -1 for a dividend >= 0, else 1;
 *   divu/ddivu by zero: hi = the dividend, lo = all ones;
 * - the overflowing signed quotients (most negative / -1): lo = the dividend,
 *   hi = 0;
 * - float to integer conversions of NaN or of values outside the target
 *   range: the largest positive integer of the target width.
 */
#ifndef RECOMP_HELPERS_H
#define RECOMP_HELPERS_H

#include <fenv.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- floating-point arithmetic ------------------------------------------- */
#define MUL_S(a, b) ((a) * (b))
#define MUL_D(a, b) ((a) * (b))
#define DIV_S(a, b) ((a) / (b))
#define DIV_D(a, b) ((a) / (b))

/* --- FCSR: only the rounding field is kept, in the host rounding mode ---- */
static inline uint32_t get_cop1_cs(void) {
    switch (fegetround()) {
    case FE_TOWARDZERO: return 1;
    case FE_UPWARD: return 2;
    case FE_DOWNWARD: return 3;
    default: return 0;
    }
}

static inline void set_cop1_cs(uint32_t value) {
    switch (value & 3) {
    case 0: fesetround(FE_TONEAREST); break;
    case 1: fesetround(FE_TOWARDZERO); break;
    case 2: fesetround(FE_UPWARD); break;
    default: fesetround(FE_DOWNWARD); break;
    }
}

/* --- multiply and divide into hi and lo ---------------------------------- */
static inline void DIV32(int32_t a, int32_t b, uint64_t* lo, uint64_t* hi) {
    if (b == 0) {
        *lo = a >= 0 ? (uint64_t)-1 : 1;
        *hi = (uint64_t)(int64_t)a;
        return;
    }
    /* In 64 bits the one overflowing quotient (-2^31 / -1) cannot trap; its
     * low 32 bits are the dividend, the remainder is 0. */
    *lo = (uint64_t)(int64_t)(int32_t)(uint32_t)((int64_t)a / (int64_t)b);
    *hi = (uint64_t)(int64_t)(int32_t)(uint32_t)((int64_t)a % (int64_t)b);
}

static inline void DIVU32(uint32_t a, uint32_t b, uint64_t* lo, uint64_t* hi) {
    if (b == 0) {
        *lo = ~(uint64_t)0;
        *hi = (uint64_t)(int64_t)(int32_t)a;
        return;
    }
    *lo = (uint64_t)(int64_t)(int32_t)(a / b);
    *hi = (uint64_t)(int64_t)(int32_t)(a % b);
}

static inline void DDIV(int64_t a, int64_t b, uint64_t* lo, uint64_t* hi) {
    if (b == 0) {
        *lo = a >= 0 ? (uint64_t)-1 : 1;
        *hi = (uint64_t)a;
        return;
    }
    if (a == INT64_MIN && b == -1) {
        *lo = (uint64_t)a;
        *hi = 0;
        return;
    }
    *lo = (uint64_t)(a / b);
    *hi = (uint64_t)(a % b);
}

static inline void DDIVU(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* hi) {
    if (b == 0) {
        *lo = ~(uint64_t)0;
        *hi = a;
        return;
    }
    *lo = a / b;
    *hi = a % b;
}

#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 recomp_int128;
__extension__ typedef unsigned __int128 recomp_uint128;

static inline void DMULT(int64_t a, int64_t b, uint64_t* lo, uint64_t* hi) {
    recomp_int128 product = (recomp_int128)a * (recomp_int128)b;
    *lo = (uint64_t)product;
    *hi = (uint64_t)((recomp_uint128)product >> 64);
}

static inline void DMULTU(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* hi) {
    recomp_uint128 product = (recomp_uint128)a * (recomp_uint128)b;
    *lo = (uint64_t)product;
    *hi = (uint64_t)(product >> 64);
}
#else
static inline void DMULTU(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* hi) {
    uint64_t a_lo = (uint32_t)a, a_hi = a >> 32, b_lo = (uint32_t)b, b_hi = b >> 32;
    uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    uint64_t mid = (ll >> 32) + (uint32_t)lh + (uint32_t)hl;
    *lo = (mid << 32) | (uint32_t)ll;
    *hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

static inline void DMULT(int64_t a, int64_t b, uint64_t* lo, uint64_t* hi) {
    DMULTU((uint64_t)a, (uint64_t)b, lo, hi);
    if (a < 0) *hi -= (uint64_t)b;
    if (b < 0) *hi -= (uint64_t)a;
}
#endif

/* --- conversions ---------------------------------------------------------- */
/* The conversions in the current rounding mode go through llrint, which the
 * host computes in that mode (inline expansions of rint assume the default
 * mode). Code that changes the mode should also be compiled with
 * -frounding-math. */
#define RECOMP_TWO_POW_62 4611686018427387904.0
#define RECOMP_TWO_POW_63 9223372036854775808.0

static inline int32_t recomp_word_result(long long value) {
    return (value < INT32_MIN || value > INT32_MAX) ? INT32_MAX : (int32_t)value;
}

static inline int32_t recomp_cvt_w(double x) {
    if (!(x > -RECOMP_TWO_POW_62 && x < RECOMP_TWO_POW_62)) {
        return INT32_MAX;
    }
    return recomp_word_result(llrint(x));
}

static inline int64_t recomp_cvt_l(double x) {
    if (!(x >= -RECOMP_TWO_POW_63 && x < RECOMP_TWO_POW_63)) {
        return INT64_MAX;
    }
    return (int64_t)llrint(x);
}

static inline int32_t recomp_trunc_w(double x) {
    if (!(x > -RECOMP_TWO_POW_62 && x < RECOMP_TWO_POW_62)) {
        return INT32_MAX;
    }
    return recomp_word_result((long long)x);
}

static inline int64_t recomp_trunc_l(double x) {
    if (!(x >= -RECOMP_TWO_POW_63 && x < RECOMP_TWO_POW_63)) {
        return INT64_MAX;
    }
    return (int64_t)x;
}

/* Integer to float: the integer is the low word (or all 64 bits) of an FPR. */
#define CVT_S_W(x) ((float)(int32_t)(x))
#define CVT_D_W(x) ((double)(int32_t)(x))
#define CVT_S_L(x) ((float)(int64_t)(x))
#define CVT_D_L(x) ((double)(int64_t)(x))
#define CVT_D_S(x) ((double)(x))
#define CVT_S_D(x) ((float)(x))
/* Float to integer in the current rounding mode (singles widen exactly). */
#define CVT_W_S(x) recomp_cvt_w((double)(x))
#define CVT_W_D(x) recomp_cvt_w(x)
#define CVT_L_S(x) recomp_cvt_l((double)(x))
#define CVT_L_D(x) recomp_cvt_l(x)
/* Float to integer toward zero. */
#define TRUNC_W_S(x) recomp_trunc_w((double)(x))
#define TRUNC_W_D(x) recomp_trunc_w(x)
#define TRUNC_L_S(x) recomp_trunc_l((double)(x))
#define TRUNC_L_D(x) recomp_trunc_l(x)
/* Round to nearest with halves away from zero, whatever the rounding mode.
 * Not the C library's round: the compiler turns round of a widened float
 * into roundf, which the Windows runtime gets wrong (0.49999997 gives 1).
 * x - trunc(x) is exact, and so is adding one to an integer below 2^53;
 * NaN and infinities come through as NaN and infinities. */
static inline double recomp_round_half_away(double x) {
    double whole = trunc(x);
    if (fabs(x - whole) >= 0.5) {
        whole += copysign(1.0, x);
    }
    return whole;
}
#define ROUND_W_S(x) recomp_trunc_w(recomp_round_half_away((double)(x)))
#define ROUND_W_D(x) recomp_trunc_w(recomp_round_half_away(x))
#define ROUND_L_S(x) recomp_trunc_l(recomp_round_half_away((double)(x)))
#define ROUND_L_D(x) recomp_trunc_l(recomp_round_half_away(x))
/* Ceiling and floor to integers. */
#define CEIL_W_S(x) recomp_trunc_w(ceil((double)(x)))
#define CEIL_W_D(x) recomp_trunc_w(ceil(x))
#define CEIL_L_S(x) recomp_trunc_l(ceil((double)(x)))
#define CEIL_L_D(x) recomp_trunc_l(ceil(x))
#define FLOOR_W_S(x) recomp_trunc_w(floor((double)(x)))
#define FLOOR_W_D(x) recomp_trunc_w(floor(x))
#define FLOOR_L_S(x) recomp_trunc_l(floor((double)(x)))
#define FLOOR_L_D(x) recomp_trunc_l(floor(x))

/* --- relocated immediates -------------------------------------------------- */
/* The upper half is rounded for the sign of the lower half, which the paired
 * instruction adds as a signed 16-bit value. */
#define RECOMP_HI16(addr) ((uint16_t)(((uint32_t)(addr) + 0x8000u) >> 16))
#define RECOMP_LO16(addr) ((uint16_t)((uint32_t)(addr) & 0xFFFFu))
#define RELOC_HI16(section, offset) RECOMP_HI16((uint32_t)section_addresses[(section)] + (uint32_t)(offset))
#define RELOC_LO16(section, offset) RECOMP_LO16((uint32_t)section_addresses[(section)] + (uint32_t)(offset))
#define REF_RELOC_HI16(section, offset) \
    RECOMP_HI16((uint32_t)reference_section_addresses[(section)] + (uint32_t)(offset))
#define REF_RELOC_LO16(section, offset) \
    RECOMP_LO16((uint32_t)reference_section_addresses[(section)] + (uint32_t)(offset))

/* --- checks ---------------------------------------------------------------- */
/* With the FR bit clear, odd FPRs are halves of even pairs and cannot take
 * part in arithmetic; code that uses them that way is faulty. */
static inline void recomp_check_fr(const recomp_context* ctx, int fpr) {
    if ((fpr & 1) != 0 && ctx->fr_mode == 0) {
        fprintf(stderr, "Odd floating-point register f%d used with the FR bit clear\n", fpr);
        fflush(stderr);
        _Exit(1);
    }
}
#define CHECK_FR(ctx, fpr) recomp_check_fr((ctx), (fpr))

/* NaN operands are passed through as the host computes them. */
#define NAN_CHECK(val) ((void)(val))

#ifdef RECOMP_TRACE
void recomp_trace_entry(const char* func);
void recomp_trace_return(const char* func);
#define TRACE_ENTRY() recomp_trace_entry(__func__);
#define TRACE_RETURN() recomp_trace_return(__func__);
#else
#define TRACE_ENTRY()
#define TRACE_RETURN()
#endif

#ifdef __cplusplus
}
#endif

#endif /* RECOMP_HELPERS_H */
