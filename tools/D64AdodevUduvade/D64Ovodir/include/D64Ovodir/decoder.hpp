// A stateless decoder for the VR4300 (MIPS III) instruction set.
//
// Every instruction form the translator handles has an id of its own: the
// floating-point format is part of the id (add.s and add.d differ), every
// compare condition and every conversion is its own id. Instructions that the
// translator does not handle but that the CPU knows (traps, sync, cache, COP2,
// TLB, ...) still decode to named ids so that they can be reported by name;
// anything else is InstrId::cpu_invalid.
//
// Pseudo-forms: the decoder produces `nop` (the all-zero word), `b`
// (beq $zero, $zero) and `negu` (subu rd, $zero, rt). It never produces
// beqz, bnez, move, not or bal; those arrive as beq, bne, or, nor and
// bgezal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace D64Ovodir {

// X(enumerator, mnemonic, operand format, flags). The position in this list is
// the numeric id; a few numeric ids are fixed (see the static_asserts in
// decoder.cpp), so new entries go at the end.
#define D64OVODIR_INSTRUCTIONS(X)                                   \
    X(cpu_invalid, "invalid", None, 0)                              \
    X(cpu_j, "j", Jump, JUMP | DELAY)                               \
    X(cpu_jal, "jal", Jump, JUMP | DELAY | LINK)                    \
    X(cpu_jr, "jr", Rs, JUMP | DELAY | REG_JUMP)                    \
    X(cpu_jalr, "jalr", Jalr, JUMP | DELAY | LINK | REG_JUMP | W_RD) \
    X(cpu_b, "b", Branch, BRANCH | DELAY)                           \
    X(cpu_beq, "beq", RsRtBranch, BRANCH | DELAY)                   \
    X(cpu_bne, "bne", RsRtBranch, BRANCH | DELAY)                   \
    X(cpu_beql, "beql", RsRtBranch, BRANCH | DELAY | LIKELY)        \
    X(cpu_bnel, "bnel", RsRtBranch, BRANCH | DELAY | LIKELY)        \
    X(cpu_blez, "blez", RsBranch, BRANCH | DELAY)                   \
    X(cpu_blezl, "blezl", RsBranch, BRANCH | DELAY | LIKELY)        \
    X(cpu_bgtz, "bgtz", RsBranch, BRANCH | DELAY)                   \
    X(cpu_bgtzl, "bgtzl", RsBranch, BRANCH | DELAY | LIKELY)        \
    X(cpu_bltz, "bltz", RsBranch, BRANCH | DELAY)                   \
    X(cpu_bgez, "bgez", RsBranch, BRANCH | DELAY)                   \
    X(cpu_bltzl, "bltzl", RsBranch, BRANCH | DELAY | LIKELY)        \
    X(cpu_bgezl, "bgezl", RsBranch, BRANCH | DELAY | LIKELY)        \
    X(cpu_bltzal, "bltzal", RsBranch, BRANCH | DELAY | LINK)        \
    X(cpu_bgezal, "bgezal", RsBranch, BRANCH | DELAY | LINK)        \
    X(cpu_bltzall, "bltzall", RsBranch, BRANCH | DELAY | LINK | LIKELY) \
    X(cpu_bgezall, "bgezall", RsBranch, BRANCH | DELAY | LINK | LIKELY) \
    X(cpu_bc1f, "bc1f", Branch, BRANCH | DELAY)                     \
    X(cpu_bc1t, "bc1t", Branch, BRANCH | DELAY)                     \
    X(cpu_bc1fl, "bc1fl", Branch, BRANCH | DELAY | LIKELY)          \
    X(cpu_bc1tl, "bc1tl", Branch, BRANCH | DELAY | LIKELY)          \
    X(cpu_addi, "addi", RtRsImmS, W_RT)                             \
    X(cpu_addiu, "addiu", RtRsImmS, W_RT)                           \
    X(cpu_slti, "slti", RtRsImmS, W_RT)                             \
    X(cpu_sltiu, "sltiu", RtRsImmS, W_RT)                           \
    X(cpu_andi, "andi", RtRsImmU, W_RT)                             \
    X(cpu_ori, "ori", RtRsImmU, W_RT)                               \
    X(cpu_xori, "xori", RtRsImmU, W_RT)                             \
    X(cpu_lui, "lui", RtImmU, W_RT)                                 \
    X(cpu_daddi, "daddi", RtRsImmS, W_RT)                           \
    X(cpu_daddiu, "daddiu", RtRsImmS, W_RT)                         \
    X(cpu_lb, "lb", RtMem, W_RT | LOAD)                             \
    X(cpu_lh, "lh", RtMem, W_RT | LOAD)                             \
    X(cpu_lwl, "lwl", RtMem, W_RT | LOAD)                           \
    X(cpu_lw, "lw", RtMem, W_RT | LOAD)                             \
    X(cpu_lbu, "lbu", RtMem, W_RT | LOAD)                           \
    X(cpu_lhu, "lhu", RtMem, W_RT | LOAD)                           \
    X(cpu_lwr, "lwr", RtMem, W_RT | LOAD)                           \
    X(cpu_lwu, "lwu", RtMem, W_RT | LOAD)                           \
    X(cpu_ld, "ld", RtMem, W_RT | LOAD)                             \
    X(cpu_ldl, "ldl", RtMem, W_RT | LOAD)                           \
    X(cpu_ldr, "ldr", RtMem, W_RT | LOAD)                           \
    X(cpu_sb, "sb", RtMem, STORE)                                   \
    X(cpu_sh, "sh", RtMem, STORE)                                   \
    X(cpu_swl, "swl", RtMem, STORE)                                 \
    X(cpu_sw, "sw", RtMem, STORE)                                   \
    X(cpu_sdl, "sdl", RtMem, STORE)                                 \
    X(cpu_sdr, "sdr", RtMem, STORE)                                 \
    X(cpu_swr, "swr", RtMem, STORE)                                 \
    X(cpu_sd, "sd", RtMem, STORE)                                   \
    X(cpu_lwc1, "lwc1", FtMem, LOAD)                                \
    X(cpu_ldc1, "ldc1", FtMem, LOAD)                                \
    X(cpu_swc1, "swc1", FtMem, STORE)                               \
    X(cpu_sdc1, "sdc1", FtMem, STORE)                               \
    X(cpu_nop, "nop", None, 0)                                      \
    X(cpu_sll, "sll", RdRtSa, W_RD)                                 \
    X(cpu_srl, "srl", RdRtSa, W_RD)                                 \
    X(cpu_sra, "sra", RdRtSa, W_RD)                                 \
    X(cpu_sllv, "sllv", RdRtRs, W_RD)                               \
    X(cpu_srlv, "srlv", RdRtRs, W_RD)                               \
    X(cpu_srav, "srav", RdRtRs, W_RD)                               \
    X(cpu_dsllv, "dsllv", RdRtRs, W_RD)                             \
    X(cpu_dsrlv, "dsrlv", RdRtRs, W_RD)                             \
    X(cpu_dsrav, "dsrav", RdRtRs, W_RD)                             \
    X(cpu_dsll, "dsll", RdRtSa, W_RD)                               \
    X(cpu_dsrl, "dsrl", RdRtSa, W_RD)                               \
    X(cpu_dsra, "dsra", RdRtSa, W_RD)                               \
    X(cpu_dsll32, "dsll32", RdRtSa, W_RD)                           \
    X(cpu_dsrl32, "dsrl32", RdRtSa, W_RD)                           \
    X(cpu_dsra32, "dsra32", RdRtSa, W_RD)                           \
    X(cpu_syscall, "syscall", SyscallCode, 0)                       \
    X(cpu_break, "break", BreakCode, 0)                             \
    X(cpu_mfhi, "mfhi", Rd, W_RD)                                   \
    X(cpu_mthi, "mthi", Rs, 0)                                      \
    X(cpu_mflo, "mflo", Rd, W_RD)                                   \
    X(cpu_div, "div", ZeroRsRt, 0)                                  \
    X(cpu_divu, "divu", ZeroRsRt, 0)                                \
    X(cpu_div_rd, "div", RdRsRt, 0)                                 \
    X(cpu_divu_rd, "divu", RdRsRt, 0)                               \
    X(cpu_ddiv, "ddiv", ZeroRsRt, 0)                                \
    X(cpu_ddivu, "ddivu", ZeroRsRt, 0)                              \
    X(cpu_add, "add", RdRsRt, W_RD)                                 \
    X(cpu_addu, "addu", RdRsRt, W_RD)                               \
    X(cpu_sub, "sub", RdRsRt, W_RD)                                 \
    X(cpu_subu, "subu", RdRsRt, W_RD)                               \
    X(cpu_negu, "negu", RdRt, W_RD)                                 \
    X(cpu_and, "and", RdRsRt, W_RD)                                 \
    X(cpu_or, "or", RdRsRt, W_RD)                                   \
    X(cpu_xor, "xor", RdRsRt, W_RD)                                 \
    X(cpu_nor, "nor", RdRsRt, W_RD)                                 \
    X(cpu_slt, "slt", RdRsRt, W_RD)                                 \
    X(cpu_sltu, "sltu", RdRsRt, W_RD)                               \
    X(cpu_dadd, "dadd", RdRsRt, W_RD)                               \
    X(cpu_daddu, "daddu", RdRsRt, W_RD)                             \
    X(cpu_dsub, "dsub", RdRsRt, W_RD)                               \
    X(cpu_dsubu, "dsubu", RdRsRt, W_RD)                             \
    X(cpu_mtlo, "mtlo", Rs, 0)                                      \
    X(cpu_sync, "sync", None, 0)                                    \
    X(cpu_mult, "mult", RsRt, 0)                                    \
    X(cpu_multu, "multu", RsRt, 0)                                  \
    X(cpu_dmult, "dmult", RsRt, 0)                                  \
    X(cpu_dmultu, "dmultu", RsRt, 0)                                \
    X(cpu_mfc0, "mfc0", RtCop0, W_RT)                               \
    X(cpu_mtc0, "mtc0", RtCop0, 0)                                  \
    X(cpu_mfc1, "mfc1", RtFs, W_RT)                                 \
    X(cpu_dmfc1, "dmfc1", RtFs, W_RT)                               \
    X(cpu_cfc1, "cfc1", RtCop1Cs, W_RT)                             \
    X(cpu_mtc1, "mtc1", RtFs, 0)                                    \
    X(cpu_dmtc1, "dmtc1", RtFs, 0)                                  \
    X(cpu_ctc1, "ctc1", RtCop1Cs, 0)                                \
    X(cpu_add_s, "add.s", FdFsFt, FPU)                              \
    X(cpu_add_d, "add.d", FdFsFt, FPU)                              \
    X(cpu_sub_s, "sub.s", FdFsFt, FPU)                              \
    X(cpu_sub_d, "sub.d", FdFsFt, FPU)                              \
    X(cpu_mul_s, "mul.s", FdFsFt, FPU)                              \
    X(cpu_mul_d, "mul.d", FdFsFt, FPU)                              \
    X(cpu_div_s, "div.s", FdFsFt, FPU)                              \
    X(cpu_div_d, "div.d", FdFsFt, FPU)                              \
    X(cpu_sqrt_s, "sqrt.s", FdFs, FPU)                              \
    X(cpu_sqrt_d, "sqrt.d", FdFs, FPU)                              \
    X(cpu_abs_s, "abs.s", FdFs, FPU)                                \
    X(cpu_abs_d, "abs.d", FdFs, FPU)                                \
    X(cpu_mov_s, "mov.s", FdFs, FPU)                                \
    X(cpu_mov_d, "mov.d", FdFs, FPU)                                \
    X(cpu_neg_s, "neg.s", FdFs, FPU)                                \
    X(cpu_neg_d, "neg.d", FdFs, FPU)                                \
    X(cpu_round_w_s, "round.w.s", FdFs, FPU)                        \
    X(cpu_round_w_d, "round.w.d", FdFs, FPU)                        \
    X(cpu_trunc_w_s, "trunc.w.s", FdFs, FPU)                        \
    X(cpu_trunc_w_d, "trunc.w.d", FdFs, FPU)                        \
    X(cpu_ceil_w_s, "ceil.w.s", FdFs, FPU)                          \
    X(cpu_ceil_w_d, "ceil.w.d", FdFs, FPU)                          \
    X(cpu_floor_w_s, "floor.w.s", FdFs, FPU)                        \
    X(cpu_floor_w_d, "floor.w.d", FdFs, FPU)                        \
    X(cpu_cvt_s_d, "cvt.s.d", FdFs, FPU)                            \
    X(cpu_cvt_s_w, "cvt.s.w", FdFs, FPU)                            \
    X(cpu_cvt_s_l, "cvt.s.l", FdFs, FPU)                            \
    X(cpu_cvt_d_s, "cvt.d.s", FdFs, FPU)                            \
    X(cpu_cvt_d_w, "cvt.d.w", FdFs, FPU)                            \
    X(cpu_cvt_d_l, "cvt.d.l", FdFs, FPU)                            \
    X(cpu_cvt_w_s, "cvt.w.s", FdFs, FPU)                            \
    X(cpu_cvt_w_d, "cvt.w.d", FdFs, FPU)                            \
    X(cpu_cvt_l_s, "cvt.l.s", FdFs, FPU)                            \
    X(cpu_cvt_l_d, "cvt.l.d", FdFs, FPU)                            \
    X(cpu_c_f_s, "c.f.s", FsFt, FPU)                                \
    X(cpu_c_un_s, "c.un.s", FsFt, FPU)                              \
    X(cpu_c_eq_s, "c.eq.s", FsFt, FPU)                              \
    X(cpu_c_ueq_s, "c.ueq.s", FsFt, FPU)                            \
    X(cpu_c_olt_s, "c.olt.s", FsFt, FPU)                            \
    X(cpu_c_ult_s, "c.ult.s", FsFt, FPU)                            \
    X(cpu_c_ole_s, "c.ole.s", FsFt, FPU)                            \
    X(cpu_c_ule_s, "c.ule.s", FsFt, FPU)                            \
    X(cpu_c_sf_s, "c.sf.s", FsFt, FPU)                              \
    X(cpu_c_ngle_s, "c.ngle.s", FsFt, FPU)                          \
    X(cpu_c_seq_s, "c.seq.s", FsFt, FPU)                            \
    X(cpu_c_ngl_s, "c.ngl.s", FsFt, FPU)                            \
    X(cpu_c_lt_s, "c.lt.s", FsFt, FPU)                              \
    X(cpu_c_nge_s, "c.nge.s", FsFt, FPU)                            \
    X(cpu_c_le_s, "c.le.s", FsFt, FPU)                              \
    X(cpu_c_ngt_s, "c.ngt.s", FsFt, FPU)                            \
    X(cpu_c_f_d, "c.f.d", FsFt, FPU)                                \
    X(cpu_c_un_d, "c.un.d", FsFt, FPU)                              \
    X(cpu_c_eq_d, "c.eq.d", FsFt, FPU)                              \
    X(cpu_c_ueq_d, "c.ueq.d", FsFt, FPU)                            \
    X(cpu_c_olt_d, "c.olt.d", FsFt, FPU)                            \
    X(cpu_c_ult_d, "c.ult.d", FsFt, FPU)                            \
    X(cpu_c_ole_d, "c.ole.d", FsFt, FPU)                            \
    X(cpu_c_ule_d, "c.ule.d", FsFt, FPU)                            \
    X(cpu_c_sf_d, "c.sf.d", FsFt, FPU)                              \
    X(cpu_c_ngle_d, "c.ngle.d", FsFt, FPU)                          \
    X(cpu_c_seq_d, "c.seq.d", FsFt, FPU)                            \
    X(cpu_c_ngl_d, "c.ngl.d", FsFt, FPU)                            \
    X(cpu_c_lt_d, "c.lt.d", FsFt, FPU)                              \
    X(cpu_c_nge_d, "c.nge.d", FsFt, FPU)                            \
    X(cpu_c_le_d, "c.le.d", FsFt, FPU)                              \
    X(cpu_c_ngt_d, "c.ngt.d", FsFt, FPU)                            \
    /* Known to the CPU, not handled by the translator. */          \
    X(cpu_round_l_s, "round.l.s", FdFs, FPU)                        \
    X(cpu_round_l_d, "round.l.d", FdFs, FPU)                        \
    X(cpu_trunc_l_s, "trunc.l.s", FdFs, FPU)                        \
    X(cpu_trunc_l_d, "trunc.l.d", FdFs, FPU)                        \
    X(cpu_ceil_l_s, "ceil.l.s", FdFs, FPU)                          \
    X(cpu_ceil_l_d, "ceil.l.d", FdFs, FPU)                          \
    X(cpu_floor_l_s, "floor.l.s", FdFs, FPU)                        \
    X(cpu_floor_l_d, "floor.l.d", FdFs, FPU)                        \
    X(cpu_cache, "cache", CacheOp, 0)                               \
    X(cpu_ll, "ll", RtMem, W_RT | LOAD)                             \
    X(cpu_lld, "lld", RtMem, W_RT | LOAD)                           \
    X(cpu_sc, "sc", RtMem, W_RT | STORE)                            \
    X(cpu_scd, "scd", RtMem, W_RT | STORE)                          \
    X(cpu_lwc2, "lwc2", Cop2Mem, LOAD)                              \
    X(cpu_ldc2, "ldc2", Cop2Mem, LOAD)                              \
    X(cpu_swc2, "swc2", Cop2Mem, STORE)                             \
    X(cpu_sdc2, "sdc2", Cop2Mem, STORE)                             \
    X(cpu_tge, "tge", RsRtCode, TRAP)                               \
    X(cpu_tgeu, "tgeu", RsRtCode, TRAP)                             \
    X(cpu_tlt, "tlt", RsRtCode, TRAP)                               \
    X(cpu_tltu, "tltu", RsRtCode, TRAP)                             \
    X(cpu_teq, "teq", RsRtCode, TRAP)                               \
    X(cpu_tne, "tne", RsRtCode, TRAP)                               \
    X(cpu_tgei, "tgei", RsImmS, TRAP)                               \
    X(cpu_tgeiu, "tgeiu", RsImmS, TRAP)                             \
    X(cpu_tlti, "tlti", RsImmS, TRAP)                               \
    X(cpu_tltiu, "tltiu", RsImmS, TRAP)                             \
    X(cpu_teqi, "teqi", RsImmS, TRAP)                               \
    X(cpu_tnei, "tnei", RsImmS, TRAP)                               \
    X(cpu_dmfc0, "dmfc0", RtCop0, W_RT)                             \
    X(cpu_dmtc0, "dmtc0", RtCop0, 0)                                \
    X(cpu_bc0f, "bc0f", Branch, BRANCH | DELAY)                     \
    X(cpu_bc0t, "bc0t", Branch, BRANCH | DELAY)                     \
    X(cpu_bc0fl, "bc0fl", Branch, BRANCH | DELAY | LIKELY)          \
    X(cpu_bc0tl, "bc0tl", Branch, BRANCH | DELAY | LIKELY)          \
    X(cpu_tlbr, "tlbr", None, 0)                                    \
    X(cpu_tlbwi, "tlbwi", None, 0)                                  \
    X(cpu_tlbwr, "tlbwr", None, 0)                                  \
    X(cpu_tlbp, "tlbp", None, 0)                                    \
    X(cpu_eret, "eret", None, 0)                                    \
    X(cpu_mfc2, "mfc2", RtCop2, W_RT)                               \
    X(cpu_dmfc2, "dmfc2", RtCop2, W_RT)                             \
    X(cpu_cfc2, "cfc2", RtCop2, W_RT)                               \
    X(cpu_mtc2, "mtc2", RtCop2, 0)                                  \
    X(cpu_dmtc2, "dmtc2", RtCop2, 0)                                \
    X(cpu_ctc2, "ctc2", RtCop2, 0)                                  \
    X(cpu_bc2f, "bc2f", Branch, BRANCH | DELAY)                     \
    X(cpu_bc2t, "bc2t", Branch, BRANCH | DELAY)                     \
    X(cpu_bc2fl, "bc2fl", Branch, BRANCH | DELAY | LIKELY)          \
    X(cpu_bc2tl, "bc2tl", Branch, BRANCH | DELAY | LIKELY)          \
    X(cpu_cfc0, "cfc0", RtCop0, W_RT)                               \
    X(cpu_ctc0, "ctc0", RtCop0, 0)

// The general-purpose registers that the ABI gives a role the translator
// relies on.
constexpr int reg_gp = 28;
// Stack pointer; the jump-table analysis rejects a function whose lw or sw from this register uses
// a negative or misaligned offset.
constexpr int reg_sp = 29;
// Return address; by MIPS convention jal, jalr and the linking branches write it.
constexpr int reg_ra = 31;

// Each id's numeric value is its position in D64OVODIR_INSTRUCTIONS, counting from cpu_invalid =
// 0, and count is one past the last entry. Appending keeps every earlier value. Inserting shifts
// all later values and breaks the fixed ids that decoder.cpp asserts. instr_id_name treats count
// and anything above it as "invalid".
enum class InstrId : uint32_t {
// Each X entry becomes only its enumerator and a comma; the mnemonic, format and flag columns are
// dropped here. The #undef right after the expansion keeps the helper name from leaking.
#define D64OVODIR_ENUMERATOR(id, text, format, flags) id,
    D64OVODIR_INSTRUCTIONS(D64OVODIR_ENUMERATOR)
#undef D64OVODIR_ENUMERATOR
    count
};

// How an instruction's operands are written in its disassembly.
enum class OperandFormat : uint8_t {
    // Names the operands in the order disassemble writes them. The S and U suffixes on the
    // immediate forms agree with immediate(): for example, addiu is RtRsImmS and disassembles as
    // "$sp, $sp, -0x18", while andi, ori and xori are RtRsImmU and lui is RtImmU. Jalr differs
    // from Rs because jalr also names rd.
    None, Jump, Rs, Rd, Jalr, Branch, RsRtBranch, RsBranch, RtRsImmS, RtRsImmU, RtImmU,
    // RdRsRt is shared by cpu_div_rd, cpu_divu_rd and the three-register arithmetic. ZeroRsRt is
    // used by cpu_div, cpu_divu, cpu_ddiv and cpu_ddivu.
    RtMem, FtMem, Cop2Mem, RdRtSa, RdRtRs, RdRsRt, RdRt, RsRt, ZeroRsRt, SyscallCode,
    // FdFsFt, FdFs and FsFt cover the COP1 arithmetic, conversions and compares. RsRtCode and
    // RsImmS are used only by the register and immediate trap forms.
    BreakCode, RtCop0, RtFs, RtCop1Cs, RtCop2, FdFsFt, FdFs, FsFt, CacheOp, RsRtCode, RsImmS,
};

// Name of an id ("invalid" for values outside the list).
std::string_view instr_id_name(InstrId id);

// One decoded 32-bit instruction word at a game address.
class Instruction {
public:
    // A default Instruction holds word 0 at vram 0 with id cpu_nop, which matches what the decoder
    // gives for the all-zero word.
    Instruction() = default;
    // The word is kept as given and its id is decoded from it. vram is the address that
    // branch_target and disassemble count from. decode_id gives the id without an address.
    Instruction(uint32_t word, uint32_t vram);

    // The class has no setters, so word, address and id stay as they were at construction.
    InstrId id() const { return id_; }
    uint32_t word() const { return word_; }
    uint32_t vram() const { return vram_; }

    // Fields by bit position; they are read from the word whether or not the
    // instruction uses them.
    int rs() const { return static_cast<int>((word_ >> 21) & 31); }
    // Bits 20..16. In 0x27BDFFE8 (addiu $sp, $sp, -0x18), both rs (bits 25..21) and rt decode to
    // 29, which is $sp.
    int rt() const { return static_cast<int>((word_ >> 16) & 31); }
    // Bits 15..11. Three-register forms such as addu write their result here.
    int rd() const { return static_cast<int>((word_ >> 11) & 31); }
    // Bits 10..6, the shift amount of sll, srl, sra and the dsll/dsrl/dsra forms. For the *32
    // variants the amount used is this field plus 32 by the MIPS definition.
    int sa() const { return static_cast<int>((word_ >> 6) & 31); }
    // The COP1 format field occupies the rs bits.
    int fmt() const { return rs(); }
    // ft, fs and fd alias rt, rd and sa because the COP1 register fields share those bit
    // positions. They number floating-point registers, not integer ones.
    int ft() const { return rt(); }
    int fs() const { return rd(); }
    int fd() const { return sa(); }
    // The COP0 register of mfc0 and mtc0 and the COP1 control register of cfc1 and ctc1 both sit
    // in the rd bits.
    int cop0d() const { return rd(); }
    int cop1cs() const { return rd(); }
    // The raw low half-word with no extension. In the addiu example it is 0xFFE8; immediate()
    // turns that into -24.
    uint16_t imm16() const { return static_cast<uint16_t>(word_ & 0xFFFF); }
    // The immediate as the instruction uses it: sign-extended for the forms
    // that take a signed immediate (arithmetic, loads, stores, branches,
    // slti/sltiu), zero-extended for andi, ori, xori and lui.
    int32_t immediate() const;
    // The low 26 bits of j and jal. For j at 0x80001000 with index 0x400, the target is
    // (0x80001004 & 0xF0000000) | (0x400 << 2) = 0x80001000, as branch_target describes.
    uint32_t instr_index() const { return word_ & 0x03FFFFFF; }

    // Flags used by the translation driver and the analysis.
    bool is_branch() const;          // conditional branches, b, bal-like links
    // In the list, LIKELY marks every beql/bnel/blezl/bgtzl/bltzl/bgezl form, the two linking
    // likely branches and the bc0/bc1/bc2 likely forms. On MIPS their delay slot runs only when
    // the branch is taken.
    bool is_branch_likely() const;
    // In the list, JUMP marks exactly j, jal, jr and jalr; REG_JUMP marks jr and jalr, which take
    // their target from a register.
    bool is_jump() const;            // j, jal, jr, jalr
    // These are the two Jump-format entries, the only ones whose target is encoded in the word
    // through instr_index.
    bool is_jump_with_address() const; // j, jal
    // In the list, LINK marks six ids: jal, jalr, bltzal, bgezal, bltzall and bgezall. A plain bal
    // decodes as bgezal.
    bool does_link() const;
    // In the list, LOAD also marks lwc1, ldc1, the COP2 loads, ll and lld. These are not all
    // integer-register writes, so pair this with modifies_rt when the destination matters.
    bool is_load() const;
    // In the list, STORE also marks swc1, sdc1, the COP2 stores, sc and scd. sc and scd are
    // additionally marked W_RT because they write a result into rt.
    bool is_store() const;
    // In the list, TRAP marks twelve ids: the six register traps tge through tne and the six
    // immediate traps tgei through tnei.
    bool is_trap() const;
    // In the list, FPU marks only COP1 arithmetic, compares and conversions. lwc1, swc1, mfc1,
    // mtc1, cfc1 and ctc1 move data to or from COP1 but carry no FPU mark.
    bool is_float() const;
    // In the list, W_RD marks the R-type ALU and shift forms, mfhi, mflo and jalr.
    bool modifies_rd() const;        // writes integer register rd
    // In the list, W_RT marks the immediate ALU forms, the integer loads, mfc0, mfc1, dmfc1, cfc1,
    // the COP2 moves to rt, sc and scd. lwc1 and ldc1 are not marked, since their rt field names
    // an FPR.
    bool modifies_rt() const;        // writes integer register rt

    // Target of a branch (vram + 4 + offset * 4) or of j/jal (the 256 MiB
    // region of the delay slot), 0 for every other instruction.
    uint32_t branch_target() const;

    // Mnemonics are not unique: cpu_div and cpu_div_rd both read "div", and cpu_divu and
    // cpu_divu_rd both read "divu". Compare ids, not names.
    std::string_view opcode_name() const { return instr_id_name(id_); }
    // The third column of the instruction list for this id.
    OperandFormat operand_format() const;

    // Text such as "addiu       $sp, $sp, -0x18": the mnemonic left-justified
    // to 11 characters, a space, then the operands. When target_text is not
    // empty it replaces the written target of branches and of j/jal.
    std::string disassemble(std::string_view target_text = {}) const;

private:
    // The word as decoded, in host order, from which every field accessor reads its bits.
    uint32_t word_ = 0;
    // Game address of this word. branch_target uses vram + 4 as the base, so it must be the
    // instruction's real address.
    uint32_t vram_ = 0;
    // Set once from the word; it starts as cpu_nop to match the all-zero default word.
    InstrId id_ = InstrId::cpu_nop;
};

// Decoding without the address (branch targets then count from 0).
InstrId decode_id(uint32_t word);

// Decodes a function's words as the code image stores them (each the four
// bytes of a big-endian MIPS word, unswapped), the first at `vram`.
std::vector<Instruction> decode_stored_words(const std::vector<uint32_t>& stored_words, uint32_t vram);

// O32 name of an integer register, with its "$" ("$sp").
std::string_view gpr_name(int reg);

} // namespace D64Ovodir
