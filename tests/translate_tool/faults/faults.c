/* Code that the translation once got wrong, for the tool's differential
 * test: each function runs in unicorn and, translated by krvl_translate, on
 * the host. The hand-written functions pin down an exact instruction order
 * (a delay slot that overwrites the jump register, a jump-table addu in the
 * delay slot of a call or jump); the C functions are what gcc makes of them
 * at -O0 and -O2. */

typedef int (*binop)(int, int);

__attribute__((noinline)) int op_sum(int x, int y) { return x + y; }
__attribute__((noinline)) int op_diff(int x, int y) { return x - y; }
__attribute__((noinline)) int op_prod(int x, int y) { return x * y; }
__attribute__((noinline)) int op_max(int x, int y) { return x > y ? x : y; }

binop binops[4] = {op_sum, op_diff, op_prod, op_max};

/* -O2: lui/addiu/sll/addu/lw t9,0(v0)/jr t9, a table of function pointers
 * reached as a tail call; -O0: a jalr. */
int call_from_table(int i, int x, int y) { return binops[i & 3](x, y); }

/* The same table in a loop: jalr with the delay slot filled by gcc. */
int fold_table(int n, int x) {
    int acc = x;
    for (int k = 0; k < n; k++) acc = binops[k & 3](acc, k + 1);
    return acc;
}

__attribute__((noinline)) int add7(int x) { return x + 7; }
__attribute__((noinline)) int mul3(int x) { return x * 3; }

int jalr_delay_overwrites(int x);
int jr_delay_overwrites(int x);
int switch_after_jal(int i);
int switch_after_jalr(int i);
int switch_after_j(int i);
int switch_after_b(int i);
int switch_after_return(int i, int go);
long long zero_shifts(int amount);

/* Runs everything once: the entry the configuration names. */
int faults_entry(void) {
    return call_from_table(1, 2, 3) + fold_table(5, 1) + jalr_delay_overwrites(1) + jr_delay_overwrites(1) +
           switch_after_jal(1) + switch_after_jalr(2) + switch_after_j(3) + switch_after_b(0) +
           switch_after_return(2, 1);
}

/* jalr $t9 and jr $t9 whose delay slot loads $t9 with another function:
 * the processor has read the target before the delay slot runs. */
__asm__(
    "    .set push\n"
    "    .set noreorder\n"
    "    .text\n"
    "    .globl jalr_delay_overwrites\n"
    "    .type jalr_delay_overwrites, @function\n"
    "jalr_delay_overwrites:\n"
    "    addiu $sp, $sp, -24\n"
    "    sw    $ra, 20($sp)\n"
    "    lui   $t9, %hi(add7)\n"
    "    addiu $t9, $t9, %lo(add7)\n"
    "    lui   $t8, %hi(mul3)\n"
    "    addiu $t8, $t8, %lo(mul3)\n"
    "    jalr  $t9\n"
    "    or    $t9, $t8, $zero\n"
    "    lw    $ra, 20($sp)\n"
    "    jr    $ra\n"
    "    addiu $sp, $sp, 24\n"
    "    .size jalr_delay_overwrites, . - jalr_delay_overwrites\n"
    "\n"
    "    .globl jr_delay_overwrites\n"
    "    .type jr_delay_overwrites, @function\n"
    "jr_delay_overwrites:\n"
    "    lui   $t9, %hi(add7)\n"
    "    addiu $t9, $t9, %lo(add7)\n"
    "    lui   $t8, %hi(mul3)\n"
    "    addiu $t8, $t8, %lo(mul3)\n"
    "    jr    $t9\n"
    "    or    $t9, $t8, $zero\n"
    "    .size jr_delay_overwrites, . - jr_delay_overwrites\n"
    "\n"
    /* A callee that leaves $t0 and $t1 alone, so that a table address formed
     * in a call's delay slot survives the call. */
    "    .globl keep_temps\n"
    "    .type keep_temps, @function\n"
    "keep_temps:\n"
    "    jr    $ra\n"
    "    addiu $v1, $v1, 1\n"
    "    .size keep_temps, . - keep_temps\n"
    "    .set pop\n");

/* A switch on (i & 3) whose addu (table base plus case offset) sits in the
 * delay slot of TRANSFER; the cases return 10, 21, 32 and 43. The register
 * of the jr is cleared on the way out: the translation leaves the entry's
 * address in it rather than the entry. */
#define SWITCH_WITH_ADDU_IN_DELAY_SLOT(name, before, transfer, after)           \
    __asm__("    .set push\n"                                                   \
            "    .set noreorder\n"                                              \
            "    .text\n"                                                       \
            "    .globl " #name "\n"                                            \
            "    .type " #name ", @function\n" #name ":\n"                      \
            "    addiu $sp, $sp, -24\n"                                         \
            "    sw    $ra, 20($sp)\n"                                          \
            "    andi  $t0, $a0, 3\n"                                           \
            "    sll   $t0, $t0, 2\n"                                           \
            "    lui   $t1, %hi(" #name "_cases)\n"                             \
            "    addiu $t1, $t1, %lo(" #name "_cases)\n"                        \
            before "    " transfer "\n"                                         \
            "    addu  $t0, $t0, $t1\n" after                                   \
            "    lw    $t0, 0($t0)\n"                                           \
            "    jr    $t0\n"                                                   \
            "    nop\n"                                                         \
            "1:  b     5f\n"                                                    \
            "    li    $v0, 10\n"                                               \
            "2:  b     5f\n"                                                    \
            "    li    $v0, 21\n"                                               \
            "3:  b     5f\n"                                                    \
            "    li    $v0, 32\n"                                               \
            "4:  li    $v0, 43\n"                                               \
            "5:  move  $t0, $zero\n"                                          \
            "    lw    $ra, 20($sp)\n"                                          \
            "    jr    $ra\n"                                                   \
            "    addiu $sp, $sp, 24\n"                                          \
            "    .size " #name ", . - " #name "\n"                              \
            "    .section .rodata\n"                                            \
            "    .align 2\n" #name "_cases:\n"                                  \
            "    .word 1b, 2b, 3b, 4b\n"                                        \
            "    .text\n"                                                       \
            "    .set pop\n")

SWITCH_WITH_ADDU_IN_DELAY_SLOT(switch_after_jal, "", "jal keep_temps", "");
SWITCH_WITH_ADDU_IN_DELAY_SLOT(switch_after_jalr, "    lui $t9, %hi(keep_temps)\n    addiu $t9, $t9, %lo(keep_temps)\n",
                               "jalr $t9", "");
SWITCH_WITH_ADDU_IN_DELAY_SLOT(switch_after_j, "", "j 6f", "6:\n");
SWITCH_WITH_ADDU_IN_DELAY_SLOT(switch_after_b, "", "b 6f", "6:\n");

/* The addu in the delay slot of jr $ra: with go = 0 the function returns -1
 * through it; otherwise a branch reaches the same addu in sequence. */
__asm__("    .set push\n"
        "    .set noreorder\n"
        "    .text\n"
        "    .globl switch_after_return\n"
        "    .type switch_after_return, @function\n"
        "switch_after_return:\n"
        "    andi  $t0, $a0, 3\n"
        "    sll   $t0, $t0, 2\n"
        "    lui   $t1, %hi(switch_after_return_cases)\n"
        "    addiu $t1, $t1, %lo(switch_after_return_cases)\n"
        "    bnez  $a1, 6f\n"
        "    li    $v0, -1\n"
        "    jr    $ra\n"
        "6:  addu  $t0, $t0, $t1\n"
        "    lw    $t0, 0($t0)\n"
        "    jr    $t0\n"
        "    nop\n"
        "1:  b     5f\n"
        "    li    $v0, 10\n"
        "2:  b     5f\n"
        "    li    $v0, 21\n"
        "3:  b     5f\n"
        "    li    $v0, 32\n"
        "4:  li    $v0, 43\n"
        "5:  jr    $ra\n"
        "    move  $t0, $zero\n"
        "    .size switch_after_return, . - switch_after_return\n"
        "    .section .rodata\n"
        "    .align 2\n"
        "switch_after_return_cases:\n"
        "    .word 1b, 2b, 3b, 4b\n"
        "    .text\n"
        "    .set pop\n");

/* 64-bit left shifts of $zero (the VR4300's doubleword shifts): the result
 * is zero whatever the amount. Not run by the 32-bit emulator. */
__asm__("    .set push\n"
        "    .set noreorder\n"
        "    .set mips3\n"
        "    .text\n"
        "    .globl zero_shifts\n"
        "    .type zero_shifts, @function\n"
        "zero_shifts:\n"
        "    dsll32 $v0, $zero, 4\n"
        "    dsllv  $v1, $zero, $a0\n"
        "    dsll   $t0, $zero, 31\n"
        "    or     $v1, $v1, $t0\n"
        "    jr     $ra\n"
        "    nop\n"
        "    .size zero_shifts, . - zero_shifts\n"
        "    .set pop\n");
