/* The qemu-mipsn32 side of the 64-bit differential test: a static Linux
 * program with no C library that runs every kernel of wide_kernels.c over
 * edge values and pseudo-random inputs and prints one line per run:
 *
 *   <kernel> <in0> <in1> <mem before: 4 doublewords> <out0> <out1> <mem after: 4 doublewords>
 *
 * all in 16 hexadecimal digits. The host test replays every line through the
 * translated kernel. */
typedef unsigned long long u64;
typedef unsigned char u8;

/* Must match the KERNEL macro of wide_kernels.c: the kernels are defined there and called here
   through the fn pointer of struct entry, with the arguments in, out and mem. */
#define KERNEL(name) void name(const u64* in, u64* out, u8* mem)

KERNEL(k_dadd); KERNEL(k_daddu); KERNEL(k_dsub); KERNEL(k_dsubu);
KERNEL(k_dsllv); KERNEL(k_dsrlv); KERNEL(k_dsrav);
KERNEL(k_dsll_0); KERNEL(k_dsll_1); KERNEL(k_dsll_13); KERNEL(k_dsll_31);
KERNEL(k_dsrl_0); KERNEL(k_dsrl_1); KERNEL(k_dsrl_13); KERNEL(k_dsrl_31);
KERNEL(k_dsra_0); KERNEL(k_dsra_1); KERNEL(k_dsra_13); KERNEL(k_dsra_31);
KERNEL(k_dsll32_0); KERNEL(k_dsll32_1); KERNEL(k_dsll32_20); KERNEL(k_dsll32_31);
KERNEL(k_dsrl32_0); KERNEL(k_dsrl32_1); KERNEL(k_dsrl32_20); KERNEL(k_dsrl32_31);
KERNEL(k_dsra32_0); KERNEL(k_dsra32_1); KERNEL(k_dsra32_20); KERNEL(k_dsra32_31);
KERNEL(k_daddi_neg); KERNEL(k_daddi_pos); KERNEL(k_daddiu_neg); KERNEL(k_daddiu_pos);
KERNEL(k_dmult); KERNEL(k_dmultu); KERNEL(k_ddiv); KERNEL(k_ddivu);
KERNEL(k_ldl); KERNEL(k_ldr); KERNEL(k_sdl); KERNEL(k_sdr); KERNEL(k_ldl_ldr); KERNEL(k_sdl_sdr);
KERNEL(k_ld_sd); KERNEL(k_lwu);
KERNEL(k_dmtc1_f2); KERNEL(k_dmtc1_f3); KERNEL(k_dmfc1_f2); KERNEL(k_dmfc1_f3);

/* How the inputs of a kernel are chosen. */
enum { ANY, ADD, SUB, ADD_IMM_NEG, ADD_IMM_POS, DIVIDE, OFFSET };

/* The name is printed as the first field of each line, and the host test looks it up among the ELF
   symbols, so it must be the exact symbol name (E builds it with #name). The kind selects which
   input adjustment run applies before the call. */
struct entry {
    const char* name;
    void (*fn)(const u64*, u64*, u8*);
    int kind;
};

#define E(name, kind) {#name, name, kind}
/* Order matters: __start reaches k_ddiv as kernels[37] (k_dadd is 0, the 24 constant shifts are 7
   to 30, and dmult is 35), so inserting an entry before it shifts that index. */
static const struct entry kernels[] = {
    E(k_dadd, ADD), E(k_daddu, ANY), E(k_dsub, SUB), E(k_dsubu, ANY),
    E(k_dsllv, ANY), E(k_dsrlv, ANY), E(k_dsrav, ANY),
    E(k_dsll_0, ANY), E(k_dsll_1, ANY), E(k_dsll_13, ANY), E(k_dsll_31, ANY),
    E(k_dsrl_0, ANY), E(k_dsrl_1, ANY), E(k_dsrl_13, ANY), E(k_dsrl_31, ANY),
    E(k_dsra_0, ANY), E(k_dsra_1, ANY), E(k_dsra_13, ANY), E(k_dsra_31, ANY),
    E(k_dsll32_0, ANY), E(k_dsll32_1, ANY), E(k_dsll32_20, ANY), E(k_dsll32_31, ANY),
    E(k_dsrl32_0, ANY), E(k_dsrl32_1, ANY), E(k_dsrl32_20, ANY), E(k_dsrl32_31, ANY),
    E(k_dsra32_0, ANY), E(k_dsra32_1, ANY), E(k_dsra32_20, ANY), E(k_dsra32_31, ANY),
    E(k_daddi_neg, ADD_IMM_NEG), E(k_daddi_pos, ADD_IMM_POS), E(k_daddiu_neg, ANY), E(k_daddiu_pos, ANY),
    E(k_dmult, ANY), E(k_dmultu, ANY), E(k_ddiv, DIVIDE), E(k_ddivu, DIVIDE),
    E(k_ldl, OFFSET), E(k_ldr, OFFSET), E(k_sdl, OFFSET), E(k_sdr, OFFSET), E(k_ldl_ldr, OFFSET),
    E(k_sdl_sdr, OFFSET), E(k_ld_sd, ANY), E(k_lwu, ANY),
    E(k_dmtc1_f2, ANY), E(k_dmtc1_f3, ANY), E(k_dmfc1_f2, ANY), E(k_dmfc1_f3, ANY),
};

/* The values sit around the 16-bit, 32-bit and 64-bit sign boundaries, where sign extension and
   carries differ. */
static const u64 edges[] = {
    0, 1, 2, 31, 32, 63, 64, 0x7FFF, 0x8000,
    0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEF0ull,
    0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFF80000000ull, 0xFFFFFFFFFFFF8000ull,
    0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull,
};
/* The element count; with these 20 values the edge loop of __start gives 20 × 7 = 140 runs per
   kernel. */
#define EDGES (sizeof edges / sizeof edges[0])
#define RANDOM_RUNS 400

/* Linux n32 convention: the number goes in $2 and the arguments in $4 to $6. The kernel sets $7
   nonzero on error with a positive errno in $2, so errors come back negative. The clobber list
   covers the registers the syscall may change. */
static long syscall3(long n, long a, long b, long c) {
    register long v0 __asm__("$2") = n;
    register long a0 __asm__("$4") = a;
    register long a1 __asm__("$5") = b;
    register long a2 __asm__("$6") = c;
    register long a3 __asm__("$7");
    __asm__ volatile("syscall"
                     : "+r"(v0), "=r"(a3)
                     : "r"(a0), "r"(a1), "r"(a2)
                     : "memory", "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                       "hi", "lo");
    return a3 ? -v0 : v0;
}
/* Linux n32 syscall numbers, which start at 6000. */
#define SYS_WRITE 6001
#define SYS_EXIT_GROUP 6205

/* Output is gathered here and written in large pieces; put flushes it when full and __start
   flushes it once at the end. */
static char buffer[1 << 16];
static unsigned used;

static void flush(void) {
    unsigned done = 0;
    /* Writes may be partial, so the loop continues from done. A failed write exits with status 2,
       which the host sees as a nonzero pclose status. */
    while (done < used) {
        long n = syscall3(SYS_WRITE, 1, (long)(buffer + done), (long)(used - done));
        if (n <= 0) {
            syscall3(SYS_EXIT_GROUP, 2, 0, 0);
        }
        done += (unsigned)n;
    }
    used = 0;
}

static void put(char c) {
    /* Flushing before the store keeps used within the buffer. */
    if (used == sizeof buffer) {
        flush();
    }
    buffer[used++] = c;
}

static void put_text(const char* s) {
    while (*s) {
        put(*s++);
    }
}

/* Writes a space and then exactly 16 uppercase digits, high nibble first: 0x1F prints as "
   000000000000001F". The host reads these with std::hex. */
static void put_hex(u64 v) {
    put(' ');
    for (int shift = 60; shift >= 0; shift -= 4) {
        put("0123456789ABCDEF"[(v >> shift) & 15]);
    }
}

/* A xorshift generator with a fixed seed, so every run of the program prints the same lines.
   Random inputs and scratch memory share this one stream, so adding a call to next shifts every
   later value. */
static u64 state = 0x9E3779B97F4A7C15ull;
static u64 next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

/* A random value, often with few significant bits or a sign-extended word. */
static u64 random_value(void) {
    /* Half of the values are full 64-bit randoms. Case 0 shifts right by 0 to 63, case 1
       sign-extends the low word, and case 2 gives -(0..255): next() & 0xFF = 5 yields
       0xFFFFFFFFFFFFFFFB. */
    u64 v = next();
    switch (v & 7) {
    case 0: return v >> (next() & 63);
    case 1: return (u64)(long long)(int)v;
    case 2: return (u64)-(long long)(next() & 0xFF);
    default: return next();
    }
}

/* Declared as four u64 so the 32-byte scratch block is 8-byte aligned, as ld, sd and ldc1 need. */
static u64 mem_block[4];

static void run(const struct entry* k, u64 a, u64 b) {
    u64 in[2], out[2] = {0, 0};
    switch (k->kind) {
    case ADD: /* dadd traps on overflow: same-sign operands whose sum changes sign */
        /* Overflow needs operands of the same sign (top bit of ~(a^b)) and a sum whose sign
           differs from a's. Flipping b's sign bit leaves the operands with different signs, which
           cannot overflow. For example, a = b = 0x7FFFFFFFFFFFFFFF becomes b = 0xFFFFFFFFFFFFFFFF,
           giving the sum 0x7FFFFFFFFFFFFFFE. */
        if ((~(a ^ b) & (a ^ (a + b))) >> 63) {
            b ^= 0x8000000000000000ull;
        }
        break;
    case SUB:
        /* Subtraction overflows only when the signs differ and the result's sign differs from a's;
           flipping b's sign gives both operands the same sign. */
        if (((a ^ b) & (a ^ (a - b))) >> 63) {
            b ^= 0x8000000000000000ull;
        }
        break;
    case ADD_IMM_NEG:
        /* Adding -32768 overflows only below INT64_MIN + 32768. For example, a =
           0x8000000000000000 becomes 0x8000000000008000, whose sum is exactly INT64_MIN. */
        if ((long long)a < (long long)(0x8000000000000000ull + 32768)) {
            a += 32768;
        }
        break;
    case ADD_IMM_POS:
        /* The mirror case: above INT64_MAX - 32767, adding 32767 would overflow and trap, so a is
           lowered by 32767. */
        if ((long long)a > 0x7FFFFFFFFFFFFFFFll - 32767) {
            a -= 32767;
        }
        break;
    case DIVIDE: /* the results of a zero divisor are not defined by the architecture */
        if (b == 0) {
            b = 1;
        }
        break;
    case OFFSET:
        /* Offsets 0 to 15 keep every access inside mem_block: k_sdl_sdr at offset 15 touches bytes
           up to 22, and ldl/ldr with displacement 1 reach at most the doubleword at 16. */
        a &= 15;
        break;
    }
    in[0] = a;
    in[1] = b;
    /* Each run starts with fresh memory, printed before and after the call, so both loads and
       stores can be checked. */
    for (int i = 0; i < 4; i++) {
        mem_block[i] = next();
    }
    put_text(k->name);
    put_hex(a);
    put_hex(b);
    for (int i = 0; i < 4; i++) {
        put_hex(mem_block[i]);
    }
    /* out starts at zero, so kernels that write only out[0] print 0 for out1; the host also zeroes
       its output slots before each replay. */
    k->fn(in, out, (u8*)mem_block);
    put_hex(out[0]);
    put_hex(out[1]);
    for (int i = 0; i < 4; i++) {
        put_hex(mem_block[i]);
    }
    put('\n');
}

/* The entry point of a program without a C library: it must never return, so it ends with
   exit_group. The empty loop after the exit is never reached. */
void __start(void) {
    for (unsigned k = 0; k < sizeof kernels / sizeof kernels[0]; k++) {
        for (unsigned i = 0; i < EDGES; i++) {
            /* j steps by 3 over indices 0, 3, ..., 18, so the last edge (-1, index 19) is never
               the second input. For that reason the INT64_MIN / -1 division is run on its own
               below. */
            for (unsigned j = 0; j < EDGES; j += 3) {
                run(&kernels[k], edges[i], edges[j]);
            }
        }
        for (int r = 0; r < RANDOM_RUNS; r++) {
            u64 a = random_value();
            run(&kernels[k], a, random_value());
        }
    }
    /* the one overflowing quotient */
    run(&kernels[37], 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull);
    /* The host counts output without this line as failed, even when the exit status is 0. */
    put_text("end\n");
    flush();
    syscall3(SYS_EXIT_GROUP, 0, 0, 0);
    for (;;) {
    }
}
