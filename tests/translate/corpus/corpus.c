/* MIPS functions of the differential tests: each is run by the emulator from
 * the compiled code and, translated to C, on the host, from the same state. */
typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef long long s64;
typedef unsigned long long u64;

/* Byte-at-a-time versions; n counts down to zero, so n == 0 touches nothing. */
void* memcpy(void* dst, const void* src, u32 n) {
    u8* d = dst;
    const u8* s = src;
    while (n--) *d++ = *s++;
    return dst;
}

void* memset(void* dst, int c, u32 n) {
    u8* d = dst;
    while (n--) *d++ = (u8)c;
    return dst;
}

/* Incremented by helper_square and added into count_matches' result, so those functions read and
   write global memory. */
int counter;
s32 table_data[16] = {3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9, 3};

/* --- loops ----------------------------------------------------------------- */
s32 sum_loop(s32 n) {
    s32 s = 0;
    /* For n = 3: 0 + (1 − 3) + (4 − 6) = −4. */
    for (s32 i = 0; i < n; i++) s += i * i - 3 * i;
    return s;
}

u32 crc32_words(const u8* p, u32 n) {
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; i++) {
        crc ^= p[i];
        /* -(crc & 1) is all ones when the low bit is set and zero otherwise, so the constant is
           XORed in only then, without a branch. */
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
    }
    return ~crc;
}

s32 collatz(u32 n) {
    s32 steps = 0;
    /* The 1000-step cap ends inputs that never reach 1, such as 0, which maps to itself. */
    while (n != 1 && steps < 1000) {
        n = (n & 1) ? 3 * n + 1 : n >> 1;
        steps++;
    }
    return steps;
}

/* Ascending insertion sort, in place. */
void sort_words(s32* a, s32 n) {
    for (s32 i = 1; i < n; i++) {
        s32 v = a[i], j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            j--;
        }
        a[j + 1] = v;
    }
}

/* --- switches -------------------------------------------------------------- */
s32 dispatch(s32 op, s32 a, s32 b) {
    /* Ten dense cases plus a default; the harness draws op from 0..11, so 10 and 11 take the
       default. */
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a & b;
    case 4: return a | b;
    case 5: return a ^ b;
    case 6: return a << (b & 31);
    case 7: return (s32)((u32)a >> (b & 31));
    case 8: return a >> (b & 31);
    case 9: return a < b;
    default: return -1;
    }
}

s32 interp(const u8* code, s32 n, s32 x) {
    s32 acc = 0, pc = 0;
    while (pc < n) {
        u8 insn = code[pc++];
        /* The low three bits choose the operation; case 1 subtracts the upper five bits, and case
           5 skips the next byte when acc is odd, which can move pc to n + 1 and end the loop. */
        switch (insn & 7) {
        case 0: acc += x; break;
        case 1: acc -= insn >> 3; break;
        case 2: acc *= 3; break;
        case 3: acc ^= 0x5A5A; break;
        /* Rotates acc left by one bit. */
        case 4: acc = (acc << 1) | ((u32)acc >> 31); break;
        case 5: if (acc & 1) pc++; break;
        case 6: x = acc; break;
        case 7: acc = -acc; break;
        }
    }
    return acc;
}

/* --- calls, tail calls and function pointers ------------------------------- */
__attribute__((noinline)) s32 helper_square(s32 a) {
    counter++;
    return a * a;
}

__attribute__((noinline)) s32 helper_mix(s32 a, s32 b, s32 c, s32 d) {
    return a * 7 + b * 5 - c * 3 + d;
}

s32 calls(s32 a, s32 b) {
    return helper_square(a) + helper_square(b) + helper_mix(a, b, a + b, a - b);
}

s32 tail_call(s32 a) {
    return helper_mix(a, a + 1, a + 2, a + 3);
}

typedef s32 (*op_fn)(s32);
__attribute__((noinline)) s32 op_inc(s32 a) { return a + 1; }
__attribute__((noinline)) s32 op_neg(s32 a) { return -a; }
__attribute__((noinline)) s32 op_dbl(s32 a) { return a * 2; }
/* Indirect-call targets; k % 3 cycles through inc, neg, dbl. For i = 2 and a = 5: op_inc(5) +
   op_neg(6) = 6 − 6 = 0. */
op_fn ops_table[3] = {op_inc, op_neg, op_dbl};

s32 call_pointer(u32 i, s32 a) {
    s32 r = 0;
    for (u32 k = 0; k < i; k++) r += ops_table[k % 3](a + (s32)k);
    return r;
}

s32 recursive_fib(s32 n) {
    return n < 2 ? n : recursive_fib(n - 1) + recursive_fib(n - 2);
}

/* --- packed structures: unaligned words ---------------------------------- */
struct __attribute__((packed)) Packed {
    u8 tag;
    s32 word;
    short half;
    s64 wide;
};

s32 packed_read(const struct Packed* p) {
    return p->word + p->half + (s32)(p->wide >> 7);
}

void packed_write(struct Packed* p, s32 v) {
    p->word = v;
    p->half = (short)(v >> 3);
    p->wide = (s64)v * 1000003;
    p->tag = (u8)v;
}

void packed_copy(struct Packed* dst, const struct Packed* src, s32 n) {
    for (s32 i = 0; i < n; i++) {
        dst[i].word = src[i].word + i;
        dst[i].wide = src[i].wide - i;
    }
}

/* --- 64-bit arithmetic on 32-bit registers -------------------------------- */
s64 mul64(s64 a, s64 b) { return a * b + (a >> 3) - (b << 5); }
u64 shifts64(u64 a, u32 n) { return (a << (n & 63)) ^ (a >> ((n + 7) & 63)); }
/* Bit 4 means signed less, 2 means equal, 1 means unsigned greater: a = −1, b = 0 gives 4 + 1 = 5. */
s32 compare64(s64 a, s64 b) { return (a < b) * 4 + (a == b) * 2 + ((u64)a > (u64)b); }
s64 accumulate64(const s32* p, s32 n) {
    s64 s = 0;
    for (s32 i = 0; i < n; i++) s += (s64)p[i] * p[i] - ((s64)p[i] << 33);
    return s;
}
/* High 32 bits of the full 64-bit product. */
u32 mulhi(u32 a, u32 b) { return (u32)(((u64)a * b) >> 32); }
s32 mulhi_signed(s32 a, s32 b) { return (s32)(((s64)a * b) >> 32); }

/* --- division ------------------------------------------------------------- */
s32 divide(s32 a, s32 b, s32* rem) {
    *rem = a % b;
    return a / b;
}
u32 divide_unsigned(u32 a, u32 b, u32* rem) {
    *rem = a % b;
    return a / b;
}

/* --- floats and doubles --------------------------------------------------- */
float fpoly(float x) { return ((x * 1.5f - 2.25f) * x + 0.5f) / (x * x + 1.0f); }
double dpoly(double x) { return ((x * 1.5 - 2.25) * x + 0.5) / (x * x + 1.0); }
double mixed(float a, double b) { return a * b - (double)(float)(b / 3.0); }
s32 float_to_int(float x) { return (s32)x; }
s32 double_to_int(double x) { return (s32)x; }
float int_to_float(s32 x) { return (float)x * 0.25f; }
double int_to_double(s32 x) { return (double)x / 7.0; }
/* Bit 4 means less, 2 equal, 1 less-or-equal: a < b gives 5, equal gives 3, greater gives 0. */
s32 fcompare(float a, float b) { return (a < b) * 4 + (a == b) * 2 + (a <= b); }
s32 dcompare(double a, double b) { return (a < b) * 4 + (a == b) * 2 + (a <= b); }
/* Computes |a| + b through a negation. */
float fabs_neg(float a, float b) { return __builtin_fabsf(a) - (-b); }
double dabs_neg(double a, double b) { return __builtin_fabs(a) - (-b); }
float fsqrt(float a) { return __builtin_sqrtf(__builtin_fabsf(a)); }
double dsqrt(double a) { return __builtin_sqrt(__builtin_fabs(a)); }

/* Row-major 4×4 product. */
void matmul4(const float* a, const float* b, float* out) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            float s = 0.0f;
            for (int k = 0; k < 4; k++) s += a[i * 4 + k] * b[k * 4 + j];
            out[i * 4 + j] = s;
        }
}

double dot_doubles(const double* a, const double* b, s32 n) {
    double s = 0.0;
    for (s32 i = 0; i < n; i++) s += a[i] * b[i];
    return s;
}

/* --- bytes, halves, likely branches ---------------------------------------- */
s32 find_byte(const u8* p, s32 n, u8 value) {
    for (s32 i = 0; i < n; i++)
        if (p[i] == value) return i;
    return -1;
}

void halves(short* p, s32 n) {
    for (s32 i = 0; i < n; i++) p[i] = (short)(p[i] * 3 - (u16)p[(i + 1) % n]);
}

s32 count_matches(const s32* p, s32 n, s32 v) {
    s32 c = 0;
    for (s32 i = 0; i < n; i++) {
        /* Marks a match as rare, so the non-matching path is the expected one. */
        if (__builtin_expect(p[i] == v, 0)) c += i;
        else c ^= p[i];
    }
    return c + counter;
}
