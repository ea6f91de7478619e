/* Benchmark kernels, compiled natively, and for MIPS (then translated to C or
 * interpreted by unicorn). KERNEL() names them per build. */
#ifndef KERNEL
#define KERNEL(name) name
#endif

typedef unsigned int u32;
typedef int s32;
typedef unsigned char u8;

void KERNEL(crc32_table)(u32* table) {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        /* -(c & 1) is all ones when the low bit is set and zero otherwise, so the constant is
           XORed in without a branch. */
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
        table[i] = c;
    }
}

u32 KERNEL(crc32_buffer)(const u8* p, u32 n, const u32* table) {
    u32 crc = 0xFFFFFFFFu;
    /* One table lookup per byte. The register starts all ones and is inverted at the end. */
    for (u32 i = 0; i < n; i++) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void KERNEL(quicksort)(s32* a, s32 lo, s32 hi) {
    while (lo < hi) {
        /* Taking the midpoint as lo + (hi - lo) / 2 keeps the index from overflowing, where lo +
           hi could. */
        s32 pivot = a[lo + (hi - lo) / 2];
        s32 i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot) i++;
            while (a[j] > pivot) j--;
            if (i <= j) {
                s32 t = a[i];
                a[i] = a[j];
                a[j] = t;
                i++;
                j--;
            }
        }
        /* The smaller side is sorted by recursion and the larger by looping, so recursion depth
           stays near log2 of the length. */
        if (j - lo < hi - i) {
            KERNEL(quicksort)(a, lo, j);
            lo = i;
        } else {
            KERNEL(quicksort)(a, i, hi);
            hi = j;
        }
    }
}

void KERNEL(matmul64)(const float* a, const float* b, float* c) {
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 64; j++) {
            float s = 0.0f;
            for (int k = 0; k < 64; k++) s += a[i * 64 + k] * b[k * 64 + j];
            c[i * 64 + j] = s;
        }
}

/* A stack machine: the switch becomes a jump table. */
s32 KERNEL(interpret)(const u8* code, s32 n, s32 rounds) {
    /* The stack holds 16 entries: a push when full and a pop when empty do nothing. */
    s32 stack[16];
    s32 sp = 0, acc = 1, total = 0;
    for (s32 r = 0; r < rounds; r++) {
        for (s32 pc = 0; pc < n; pc++) {
            switch (code[pc]) {
            case 0: acc += 3; break;
            case 1: acc ^= acc << 5; break;
            case 2: acc = (acc >> 3) | (acc << 29); break;
            case 3: if (sp < 16) stack[sp++] = acc; break;
            case 4: if (sp > 0) acc += stack[--sp]; break;
            case 5: acc *= 7; break;
            case 6: total += acc & 0xFF; break;
            case 7: acc -= total; break;
            case 8: acc = ~acc; break;
            /* An odd accumulator skips the next code byte. */
            case 9: if (acc & 1) pc++; break;
            default: acc++; break;
            }
        }
    }
    return total + acc;
}
