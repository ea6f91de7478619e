/* Kernels of the 64-bit instructions (MIPS III, n32 ABI), one instruction
 * form each. Every kernel reads its inputs from `in`, writes its results to
 * `out` and may use the 32-byte scratch block `mem` (8-byte aligned). The
 * same object is linked into a Linux program that runs under qemu-mipsn32,
 * and at 0x80000400 for translation to C. */
typedef unsigned long long u64;
typedef unsigned char u8;

#define KERNEL(name) void name(const u64* in, u64* out, u8* mem)

/* rd = rs op rt */
#define RRR(name, op)                                                      \
    KERNEL(name) {                                                         \
        u64 r;                                                             \
        __asm__(op " %0,%1,%2" : "=r"(r) : "r"(in[0]), "r"(in[1]));         \
        out[0] = r;                                                        \
        (void)mem;                                                         \
    }
/* rd = rt shifted by rs (dsllv rd, rt, rs) */
#define SHIFTV(name, op) RRR(name, op)
/* rd = rt shifted by a constant */
#define SHIFT(name, op, sa)                                                \
    KERNEL(name) {                                                         \
        u64 r;                                                             \
        __asm__(op " %0,%1," #sa : "=r"(r) : "r"(in[0]));                  \
        out[0] = r;                                                        \
        (void)mem;                                                         \
    }
/* rt = rs + immediate */
#define IMM(name, op, imm)                                                 \
    KERNEL(name) {                                                         \
        u64 r;                                                             \
        __asm__(op " %0,%1," #imm : "=r"(r) : "r"(in[0]));                 \
        out[0] = r;                                                        \
        (void)mem;                                                         \
    }
/* hi and lo of a multiply or divide */
#define MULDIV(name, text)                                                 \
    KERNEL(name) {                                                         \
        u64 lo, hi;                                                        \
        __asm__(text "\n\tmflo %0\n\tmfhi %1"                              \
                : "=&r"(lo), "=&r"(hi)                                     \
                : "r"(in[0]), "r"(in[1])                                   \
                : "hi", "lo");                                             \
        out[0] = lo;                                                       \
        out[1] = hi;                                                       \
        (void)mem;                                                         \
    }
/* Unaligned loads: in[0] is the byte offset into mem, in[1] the register's
 * old value. */
#define LOAD_UNALIGNED(name, op, imm)                                      \
    KERNEL(name) {                                                         \
        u64 r = in[1];                                                     \
        const u8* p = mem + in[0];                                         \
        __asm__(op " %0," #imm "(%1)" : "+r"(r) : "r"(p), "m"(*(const u8(*)[32])mem)); \
        out[0] = r;                                                        \
    }
/* Unaligned stores: in[0] is the byte offset into mem, in[1] the value. */
#define STORE_UNALIGNED(name, op, imm)                                     \
    KERNEL(name) {                                                         \
        u8* p = mem + in[0];                                               \
        __asm__ volatile(op " %1," #imm "(%0)" : : "r"(p), "r"(in[1]) : "memory"); \
        (void)out;                                                         \
    }

RRR(k_dadd, "dadd")
RRR(k_daddu, "daddu")
RRR(k_dsub, "dsub")
RRR(k_dsubu, "dsubu")

SHIFTV(k_dsllv, "dsllv")
SHIFTV(k_dsrlv, "dsrlv")
SHIFTV(k_dsrav, "dsrav")

SHIFT(k_dsll_0, "dsll", 0)
SHIFT(k_dsll_1, "dsll", 1)
SHIFT(k_dsll_13, "dsll", 13)
SHIFT(k_dsll_31, "dsll", 31)
SHIFT(k_dsrl_0, "dsrl", 0)
SHIFT(k_dsrl_1, "dsrl", 1)
SHIFT(k_dsrl_13, "dsrl", 13)
SHIFT(k_dsrl_31, "dsrl", 31)
SHIFT(k_dsra_0, "dsra", 0)
SHIFT(k_dsra_1, "dsra", 1)
SHIFT(k_dsra_13, "dsra", 13)
SHIFT(k_dsra_31, "dsra", 31)
SHIFT(k_dsll32_0, "dsll32", 0)
SHIFT(k_dsll32_1, "dsll32", 1)
SHIFT(k_dsll32_20, "dsll32", 20)
SHIFT(k_dsll32_31, "dsll32", 31)
SHIFT(k_dsrl32_0, "dsrl32", 0)
SHIFT(k_dsrl32_1, "dsrl32", 1)
SHIFT(k_dsrl32_20, "dsrl32", 20)
SHIFT(k_dsrl32_31, "dsrl32", 31)
SHIFT(k_dsra32_0, "dsra32", 0)
SHIFT(k_dsra32_1, "dsra32", 1)
SHIFT(k_dsra32_20, "dsra32", 20)
SHIFT(k_dsra32_31, "dsra32", 31)

IMM(k_daddi_neg, "daddi", -32768)
IMM(k_daddi_pos, "daddi", 32767)
IMM(k_daddiu_neg, "daddiu", -1)
IMM(k_daddiu_pos, "daddiu", 0x1234)

MULDIV(k_dmult, "dmult %2,%3")
MULDIV(k_dmultu, "dmultu %2,%3")
MULDIV(k_ddiv, "ddiv $0,%2,%3")
MULDIV(k_ddivu, "ddivu $0,%2,%3")

LOAD_UNALIGNED(k_ldl, "ldl", 1)
LOAD_UNALIGNED(k_ldr, "ldr", 1)
STORE_UNALIGNED(k_sdl, "sdl", 1)
STORE_UNALIGNED(k_sdr, "sdr", 1)

/* The usual pairs: a doubleword at any offset, and its two halves merged. */
KERNEL(k_ldl_ldr) {
    u64 r = in[1];
    const u8* p = mem + in[0];
    __asm__("ldl %0,0(%1)\n\tldr %0,7(%1)" : "+r"(r) : "r"(p), "m"(*(const u8(*)[32])mem));
    out[0] = r;
}
KERNEL(k_sdl_sdr) {
    u8* p = mem + in[0];
    __asm__ volatile("sdl %1,0(%0)\n\tsdr %1,7(%0)" : : "r"(p), "r"(in[1]) : "memory");
    (void)out;
}

/* ld and sd with a negative and a positive offset; in[0] picks the slots. */
KERNEL(k_ld_sd) {
    u64 v;
    const u8* src = mem + 16 + 8 * (in[0] & 1);
    u8* dst = mem + 8 * ((in[0] >> 1) & 1);
    __asm__("ld %0,-8(%1)" : "=r"(v) : "r"(src), "m"(*(const u8(*)[32])mem));
    __asm__ volatile("sd %0,8(%1)" : : "r"(v ^ in[1]), "r"(dst) : "memory");
    out[0] = v;
}

KERNEL(k_lwu) {
    u64 r;
    const u8* p = mem + 4 * (in[0] & 7);
    __asm__("lwu %0,0(%1)" : "=r"(r) : "r"(p), "m"(*(const u8(*)[32])mem));
    out[0] = r;
}

/* 64-bit moves to and from the FPU (64-bit FPRs), seen through sdc1/ldc1 and
 * the 32-bit moves. */
#define DMTC1(name, reg)                                                   \
    KERNEL(name) {                                                         \
        u64 low;                                                           \
        __asm__ volatile("dmtc1 %1," reg "\n\tsdc1 " reg ",0(%2)\n\tmfc1 %0," reg \
                         : "=r"(low)                                       \
                         : "r"(in[0]), "r"(out)                            \
                         : reg, "memory");                                 \
        out[1] = low;                                                      \
        (void)mem;                                                         \
    }
#define DMFC1(name, reg)                                                   \
    KERNEL(name) {                                                         \
        u64 r, s;                                                          \
        __asm__ volatile("ldc1 " reg ",0(%2)\n\tdmfc1 %0," reg "\n\tmtc1 %3," reg "\n\tdmfc1 %1," reg \
                         : "=&r"(r), "=&r"(s)                              \
                         : "r"(in), "r"(in[1])                             \
                         : reg, "memory");                                 \
        out[0] = r;                                                        \
        out[1] = s;                                                        \
        (void)mem;                                                         \
    }
DMTC1(k_dmtc1_f2, "$f2")
DMTC1(k_dmtc1_f3, "$f3")
DMFC1(k_dmfc1_f2, "$f2")
DMFC1(k_dmfc1_f3, "$f3")
