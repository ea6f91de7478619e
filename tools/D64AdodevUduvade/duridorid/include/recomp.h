/* The contract between translated game code and the runtime.
 *
 * Every translated function has the signature of recomp_func_t: it takes the
 * base of the 8 MiB RDRAM buffer and the guest register file. Game addresses
 * are signed 32-bit values; a game address A lives at rdram + A + 0x80000000
 * (A sign-extended). Memory is held as 32-bit words in host byte order, so a
 * byte at game address A is at host offset A ^ 3 and a halfword at A ^ 2; a
 * doubleword is two words, the high word first.
 *
 * This header is valid C (C11) and C++ so that generated code may be compiled
 * as either.
 */
#ifndef RECOMP_H
#define RECOMP_H

#include <stdint.h>
#include <stddef.h>
#include <math.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t gpr;

/* One floating-point register, with the views the generated code uses. */
typedef union {
    double d;
    struct {
        float fl;
        float fh;
    };
    struct {
        uint32_t u32l;
        uint32_t u32h;
    };
    uint64_t u64;
} fpr;

/* The guest register file. The order and width of every field is fixed: the
 * generated code and the live code generator address fields by position. */
typedef struct recomp_context {
    gpr r0,  r1,  r2,  r3,  r4,  r5,  r6,  r7,
        r8,  r9,  r10, r11, r12, r13, r14, r15,
        r16, r17, r18, r19, r20, r21, r22, r23,
        r24, r25, r26, r27, r28, r29, r30, r31;
    fpr f0,  f1,  f2,  f3,  f4,  f5,  f6,  f7,
        f8,  f9,  f10, f11, f12, f13, f14, f15,
        f16, f17, f18, f19, f20, f21, f22, f23,
        f24, f25, f26, f27, f28, f29, f30, f31;
    uint64_t reserved0;
    uint64_t reserved1;
    /* Odd single-precision register n is f_odd[(n - 1) * 2]. */
    uint32_t* f_odd;
    uint32_t cop0_status;
    uint8_t fr_mode;
} recomp_context;

typedef void (recomp_func_t)(uint8_t* rdram, recomp_context* ctx);
typedef recomp_func_t* game_func_t;

#define RECOMP_STATUS_FR 0x04000000u

/* --- widths and signs ---------------------------------------------------- */
#define S32(val) ((int32_t)(val))
#define U32(val) ((uint32_t)(val))
#define S64(val) ((int64_t)(val))
#define U64(val) ((uint64_t)(val))
#define SIGNED(val) ((int64_t)(val))
#define ADD32(a, b) ((gpr)(int32_t)((a) + (b)))
#define SUB32(a, b) ((gpr)(int32_t)((a) - (b)))

/* --- game memory --------------------------------------------------------- */
/* Host offset of a game address inside the RDRAM buffer: the low 32 bits of
 * the value, sign-extended, plus 0x80000000. */
#define RDRAM_OFFSET(addr) ((uint64_t)(int64_t)(int32_t)(uint32_t)(addr) + 0x80000000ULL)

/* Every access to game memory goes through this one union. Its members are
 * bit-fields, which have no address, so the compiler files each access under
 * the union's own alias set: accesses of different widths to game memory
 * may alias one another (a halfword store is seen by a later word load of
 * the same word), while none of them aliases the register file, which the
 * optimiser may then keep in host registers across loads and stores. The
 * typedef lowers the alignment to 1: bytes and halfwords lie at any offset. */
union recomp_mem_cell {
    int32_t s32 : 32;
    uint32_t u32 : 32;
    int16_t s16 : 16;
    uint16_t u16 : 16;
    int8_t s8 : 8;
    uint8_t u8 : 8;
};
typedef union recomp_mem_cell recomp_mem_cell_t __attribute__((aligned(1)));

/* The cell at a host offset of the RDRAM buffer. */
#define RECOMP_MEM(offset) ((recomp_mem_cell_t*)(rdram + (offset)))
#define RECOMP_MEM_CONST(offset) ((const recomp_mem_cell_t*)(rdram + (offset)))

/* The memory macros add their two operands, so either order names the same
 * address: MEM_W(base, offset) and MEM_W(offset, base). */
#define MEM_W(a, b)  (RECOMP_MEM(RDRAM_OFFSET((a) + (b)))->s32)
#define MEM_WU(a, b) (RECOMP_MEM(RDRAM_OFFSET((a) + (b)))->u32)
#define MEM_H(a, b)  (RECOMP_MEM(RDRAM_OFFSET((a) + (b)) ^ 2)->s16)
#define MEM_HU(a, b) (RECOMP_MEM(RDRAM_OFFSET((a) + (b)) ^ 2)->u16)
#define MEM_B(a, b)  (RECOMP_MEM(RDRAM_OFFSET((a) + (b)) ^ 3)->s8)
#define MEM_BU(a, b) (RECOMP_MEM(RDRAM_OFFSET((a) + (b)) ^ 3)->u8)

static inline uint64_t load_doubleword(const uint8_t* rdram, gpr addr) {
    uint64_t hi = RECOMP_MEM_CONST(RDRAM_OFFSET(addr))->u32;
    uint64_t lo = RECOMP_MEM_CONST(RDRAM_OFFSET(addr + 4))->u32;
    return (hi << 32) | lo;
}

static inline void store_doubleword(uint8_t* rdram, gpr addr, uint64_t value) {
    RECOMP_MEM(RDRAM_OFFSET(addr))->u32 = (uint32_t)(value >> 32);
    RECOMP_MEM(RDRAM_OFFSET(addr + 4))->u32 = (uint32_t)value;
}

#define LD(a, b) load_doubleword(rdram, (a) + (b))
#define SD(val, a, b) store_doubleword(rdram, (a) + (b), (uint64_t)(val))

/* Unaligned word and doubleword access (lwl/lwr/swl/swr, ldl/ldr/sdl/sdr),
 * with the big-endian byte numbering of the guest. */
static inline gpr do_lwl(uint8_t* rdram, gpr initial_value, gpr base, gpr offset) {
    gpr addr = base + offset;
    unsigned shift = (unsigned)(addr & 3) * 8;
    uint32_t mem = MEM_WU(addr & ~(gpr)3, 0);
    uint32_t keep = (uint32_t)((1ULL << shift) - 1);
    uint32_t result = (mem << shift) | ((uint32_t)initial_value & keep);
    return (gpr)(int32_t)result;
}

static inline gpr do_lwr(uint8_t* rdram, gpr initial_value, gpr base, gpr offset) {
    gpr addr = base + offset;
    unsigned shift = (unsigned)(3 - (addr & 3)) * 8;
    uint32_t mem = MEM_WU(addr & ~(gpr)3, 0);
    uint32_t keep = ~(uint32_t)(0xFFFFFFFFu >> shift);
    uint32_t result = (mem >> shift) | ((uint32_t)initial_value & keep);
    return (gpr)(int32_t)result;
}

static inline void do_swl(uint8_t* rdram, gpr offset, gpr base, gpr value) {
    gpr addr = base + offset;
    unsigned shift = (unsigned)(addr & 3) * 8;
    recomp_mem_cell_t* word = RECOMP_MEM(RDRAM_OFFSET(addr & ~(gpr)3));
    uint32_t mask = 0xFFFFFFFFu >> shift;
    word->u32 = (word->u32 & ~mask) | ((uint32_t)value >> shift);
}

static inline void do_swr(uint8_t* rdram, gpr offset, gpr base, gpr value) {
    gpr addr = base + offset;
    unsigned shift = (unsigned)(3 - (addr & 3)) * 8;
    recomp_mem_cell_t* word = RECOMP_MEM(RDRAM_OFFSET(addr & ~(gpr)3));
    uint32_t mask = (uint32_t)(0xFFFFFFFFu << shift);
    word->u32 = (word->u32 & ~mask) | (uint32_t)((uint32_t)value << shift);
}

static inline gpr do_ldl(uint8_t* rdram, gpr initial_value, gpr base, gpr offset) {
    gpr addr = base + offset;
    unsigned shift = (unsigned)(addr & 7) * 8;
    uint64_t mem = load_doubleword(rdram, addr & ~(gpr)7);
    uint64_t keep = shift ? ((1ULL << shift) - 1) : 0;
    return (mem << shift) | (initial_value & keep);
}

static inline gpr do_ldr(uint8_t* rdram, gpr initial_value, gpr base, gpr offset) {
    gpr addr = base + offset;
    unsigned shift = (unsigned)(7 - (addr & 7)) * 8;
    uint64_t mem = load_doubleword(rdram, addr & ~(gpr)7);
    uint64_t keep = shift ? ~(~0ULL >> shift) : 0;
    return (mem >> shift) | (initial_value & keep);
}

static inline void do_sdl(uint8_t* rdram, gpr offset, gpr base, gpr value) {
    gpr addr = base + offset;
    gpr aligned = addr & ~(gpr)7;
    unsigned shift = (unsigned)(addr & 7) * 8;
    uint64_t mask = ~0ULL >> shift;
    uint64_t mem = load_doubleword(rdram, aligned);
    store_doubleword(rdram, aligned, (mem & ~mask) | (value >> shift));
}

static inline void do_sdr(uint8_t* rdram, gpr offset, gpr base, gpr value) {
    gpr addr = base + offset;
    gpr aligned = addr & ~(gpr)7;
    unsigned shift = (unsigned)(7 - (addr & 7)) * 8;
    uint64_t mask = ~0ULL << shift;
    uint64_t mem = load_doubleword(rdram, aligned);
    store_doubleword(rdram, aligned, (mem & ~mask) | (value << shift));
}

/* --- runtime services the generated code calls --------------------------- */
recomp_func_t* get_function(int32_t vram);
void switch_error(const char* func, uint32_t vram, uint32_t jtbl);
void do_break(uint32_t vram);
void cop0_status_write(recomp_context* ctx, uint32_t value);
gpr cop0_status_read(recomp_context* ctx);

#define LOOKUP_FUNC(val) get_function((int32_t)(val))

#ifdef __cplusplus
#define RECOMP_NORETURN [[noreturn]]
#else
#define RECOMP_NORETURN _Noreturn
#endif

/* The idle loop of the calling game thread; never returns. */
RECOMP_NORETURN void pause_self(uint8_t* rdram);
/* A syscall instruction at game address vram. */
void recomp_syscall_handler(uint8_t* rdram, recomp_context* ctx, int32_t vram);

/* Game addresses of the code sections (and of the sections that relocated
 * code refers to), indexed by section index. */
extern int32_t* section_addresses;
extern int32_t* reference_section_addresses;

#ifdef __cplusplus
#define RECOMP_FUNC extern "C"
#else
#define RECOMP_FUNC
#endif

#ifdef __cplusplus
}
#endif

#include "recomp_helpers.h"

#endif /* RECOMP_H */
