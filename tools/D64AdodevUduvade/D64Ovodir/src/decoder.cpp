/*
 * Turns 32-bit MIPS instruction words into InstrId values and formats them as assembly text.
 * decode_id switches on the primary opcode in the top six bits. It hands SPECIAL, REGIMM and
 * coprocessor words to helpers that switch on the funct, rt or rs field, and an unknown encoding,
 * or one whose unused fields are not zero, becomes cpu_invalid. A table built from the
 * D64OVODIR_INSTRUCTIONS list holds each id's name, operand format and flag bits, and
 * Instruction's predicates, operand_format and disassemble all look it up by id.
 * decode_stored_words builds Instructions at consecutive addresses, and each one decodes its id
 * once, when it is constructed.
 */
#include "D64Ovodir/decoder.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace D64Ovodir {

namespace {

// Bit flags stored per instruction in the properties table; several can be set at once and are
// tested with a mask by the is_*, does_link and modifies_* predicates.
enum Flag : uint32_t {
    JUMP = 1u << 0,
    DELAY = 1u << 1,
    LINK = 1u << 2,
    REG_JUMP = 1u << 3,
    W_RD = 1u << 4,
    W_RT = 1u << 5,
    BRANCH = 1u << 6,
    LIKELY = 1u << 7,
    LOAD = 1u << 8,
    STORE = 1u << 9,
    FPU = 1u << 10,
    TRAP = 1u << 11,
};

struct Properties {
    std::string_view name;
    OperandFormat format;
    uint32_t flags;
};

using enum OperandFormat;

// The X-macro emits one entry per instruction in the list's order, so entry N must describe the
// InstrId whose value is N; props relies on that when it indexes by the enum value.
constexpr std::array<Properties, static_cast<size_t>(InstrId::count)> properties = {{
#define D64OVODIR_PROPERTIES(id, text, format, flags) {text, format, flags},
    D64OVODIR_INSTRUCTIONS(D64OVODIR_PROPERTIES)
#undef D64OVODIR_PROPERTIES
}};

// Numeric ids that other parts of the recompiler name directly.
static_assert(static_cast<uint32_t>(InstrId::cpu_div) == 80);
static_assert(static_cast<uint32_t>(InstrId::cpu_divu) == 81);
static_assert(static_cast<uint32_t>(InstrId::cpu_div_rd) == 82);
static_assert(static_cast<uint32_t>(InstrId::cpu_divu_rd) == 83);
static_assert(static_cast<uint32_t>(InstrId::cpu_ddiv) == 84);
static_assert(static_cast<uint32_t>(InstrId::cpu_ddivu) == 85);
static_assert(static_cast<uint32_t>(InstrId::cpu_mult) == 103);
static_assert(static_cast<uint32_t>(InstrId::cpu_multu) == 104);
static_assert(static_cast<uint32_t>(InstrId::cpu_dmult) == 105);
static_assert(static_cast<uint32_t>(InstrId::cpu_dmultu) == 106);

// An out-of-range id reads entry 0 instead of going past the array, so its name, format and flags
// are those of the first listed instruction.
const Properties& props(InstrId id) {
    auto index = static_cast<size_t>(id);
    return properties[index < properties.size() ? index : 0];
}

// Standard MIPS field positions. For example, word 0x27BDFFE8 has opcode 9, rs 29, rt 29 and a low
// half of 0xFFE8.
constexpr uint32_t field_rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t field_rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t field_rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t field_sa(uint32_t w) { return (w >> 6) & 31; }
constexpr uint32_t field_funct(uint32_t w) { return w & 63; }

using I = InstrId;

// Chooses by funct, the low six bits. Most cases also demand that operand fields the instruction
// does not use are zero, and a word that breaks this is reported as cpu_invalid rather than
// guessed.
InstrId decode_special(uint32_t w) {
    const uint32_t rs = field_rs(w), rt = field_rt(w), rd = field_rd(w), sa = field_sa(w);
    switch (field_funct(w)) {
    // Only the all-zero word is nop; any other funct-0 word is sll, and only if rs is zero.
    case 0: return w == 0 ? I::cpu_nop : (rs == 0 ? I::cpu_sll : I::cpu_invalid);
    case 2: return rs == 0 ? I::cpu_srl : I::cpu_invalid;
    case 3: return rs == 0 ? I::cpu_sra : I::cpu_invalid;
    case 4: return sa == 0 ? I::cpu_sllv : I::cpu_invalid;
    case 6: return sa == 0 ? I::cpu_srlv : I::cpu_invalid;
    case 7: return sa == 0 ? I::cpu_srav : I::cpu_invalid;
    case 8: return (rt | rd | sa) == 0 ? I::cpu_jr : I::cpu_invalid;
    case 9: return (rt | sa) == 0 ? I::cpu_jalr : I::cpu_invalid;
    case 12: return I::cpu_syscall;
    case 13: return I::cpu_break;
    // Because the primary opcode is already zero here, w >> 6 being zero means every bit above
    // funct is clear.
    case 15: return (w >> 6) == 0 ? I::cpu_sync : I::cpu_invalid;
    case 16: return (rs | rt | sa) == 0 ? I::cpu_mfhi : I::cpu_invalid;
    case 17: return (rt | rd | sa) == 0 ? I::cpu_mthi : I::cpu_invalid;
    case 18: return (rs | rt | sa) == 0 ? I::cpu_mflo : I::cpu_invalid;
    case 19: return (rt | rd | sa) == 0 ? I::cpu_mtlo : I::cpu_invalid;
    case 20: return sa == 0 ? I::cpu_dsllv : I::cpu_invalid;
    case 22: return sa == 0 ? I::cpu_dsrlv : I::cpu_invalid;
    case 23: return sa == 0 ? I::cpu_dsrav : I::cpu_invalid;
    case 24: case 25: case 26: case 27: case 28: case 29: case 30: case 31: {
        if ((rd | sa) != 0) {
            return I::cpu_invalid;
        }
        // Functs 24 through 31 map in order onto this table, so funct 26 gives muldiv[2], cpu_div.
        static constexpr InstrId muldiv[] = {I::cpu_mult,  I::cpu_multu,  I::cpu_div,  I::cpu_divu,
                                             I::cpu_dmult, I::cpu_dmultu, I::cpu_ddiv, I::cpu_ddivu};
        return muldiv[field_funct(w) - 24];
    }
    case 32: return sa == 0 ? I::cpu_add : I::cpu_invalid;
    case 33: return sa == 0 ? I::cpu_addu : I::cpu_invalid;
    case 34: return sa == 0 ? I::cpu_sub : I::cpu_invalid;
    // subu with rs equal to $zero is reported as negu.
    case 35: return sa == 0 ? (rs == 0 ? I::cpu_negu : I::cpu_subu) : I::cpu_invalid;
    case 36: return sa == 0 ? I::cpu_and : I::cpu_invalid;
    case 37: return sa == 0 ? I::cpu_or : I::cpu_invalid;
    case 38: return sa == 0 ? I::cpu_xor : I::cpu_invalid;
    case 39: return sa == 0 ? I::cpu_nor : I::cpu_invalid;
    case 42: return sa == 0 ? I::cpu_slt : I::cpu_invalid;
    case 43: return sa == 0 ? I::cpu_sltu : I::cpu_invalid;
    case 44: return sa == 0 ? I::cpu_dadd : I::cpu_invalid;
    case 45: return sa == 0 ? I::cpu_daddu : I::cpu_invalid;
    case 46: return sa == 0 ? I::cpu_dsub : I::cpu_invalid;
    case 47: return sa == 0 ? I::cpu_dsubu : I::cpu_invalid;
    case 48: return I::cpu_tge;
    case 49: return I::cpu_tgeu;
    case 50: return I::cpu_tlt;
    case 51: return I::cpu_tltu;
    case 52: return I::cpu_teq;
    case 54: return I::cpu_tne;
    case 56: return rs == 0 ? I::cpu_dsll : I::cpu_invalid;
    case 58: return rs == 0 ? I::cpu_dsrl : I::cpu_invalid;
    case 59: return rs == 0 ? I::cpu_dsra : I::cpu_invalid;
    case 60: return rs == 0 ? I::cpu_dsll32 : I::cpu_invalid;
    case 62: return rs == 0 ? I::cpu_dsrl32 : I::cpu_invalid;
    case 63: return rs == 0 ? I::cpu_dsra32 : I::cpu_invalid;
    default: return I::cpu_invalid;
    }
}

// Only rt picks the instruction; rs and the immediate are left to the operands.
InstrId decode_regimm(uint32_t w) {
    switch (field_rt(w)) {
    case 0: return I::cpu_bltz;
    case 1: return I::cpu_bgez;
    case 2: return I::cpu_bltzl;
    case 3: return I::cpu_bgezl;
    case 8: return I::cpu_tgei;
    case 9: return I::cpu_tgeiu;
    case 10: return I::cpu_tlti;
    case 11: return I::cpu_tltiu;
    case 12: return I::cpu_teqi;
    case 14: return I::cpu_tnei;
    case 16: return I::cpu_bltzal;
    case 17: return I::cpu_bgezal;
    case 18: return I::cpu_bltzall;
    case 19: return I::cpu_bgezall;
    default: return I::cpu_invalid;
    }
}

// The register moves and the condition branches share one layout in every
// coprocessor; `moves` lists mfcN, dmfcN, cfcN, mtcN, dmtcN, ctcN (slots
// without an instruction hold cpu_invalid) and `branches` bcNf, bcNt, bcNfl,
// bcNtl.
InstrId decode_cop_common(uint32_t w, const std::array<InstrId, 7>& moves,
                          const std::array<InstrId, 4>& branches) {
    // Callers pass only words with rs below 16. rs 0 to 6 are moves, and they also need the low 11
    // bits clear; slot 3 holds cpu_invalid in every table.
    const uint32_t rs = field_rs(w);
    if (rs < 7) {
        return (w & 0x7FF) == 0 ? moves[rs] : I::cpu_invalid;
    }
    // rs 8 is the branch group, where rt 0 to 3 selects the variant; rs 7 and 9 to 15 fall through
    // to invalid.
    if (rs == 8) {
        const uint32_t rt = field_rt(w);
        return rt < 4 ? branches[rt] : I::cpu_invalid;
    }
    return I::cpu_invalid;
}

InstrId decode_cop0(uint32_t w) {
    // The rs >= 16 forms are matched as whole words, so any stray bit in another field makes them
    // invalid.
    if (field_rs(w) >= 16) {
        switch (w) {
        case 0x42000001: return I::cpu_tlbr;
        case 0x42000002: return I::cpu_tlbwi;
        case 0x42000006: return I::cpu_tlbwr;
        case 0x42000008: return I::cpu_tlbp;
        case 0x42000018: return I::cpu_eret;
        default: return I::cpu_invalid;
        }
    }
    return decode_cop_common(
        w, {I::cpu_mfc0, I::cpu_dmfc0, I::cpu_cfc0, I::cpu_invalid, I::cpu_mtc0, I::cpu_dmtc0, I::cpu_ctc0},
        {I::cpu_bc0f, I::cpu_bc0t, I::cpu_bc0fl, I::cpu_bc0tl});
}

// rs holds the format: single and dbl here, and word or long in the later block. funct picks the
// operation.
InstrId decode_cop1_arith(uint32_t w) {
    const uint32_t fmt = field_rs(w);
    const uint32_t funct = field_funct(w);
    const bool ft_zero = field_rt(w) == 0;
    const bool single = fmt == 16;
    const bool dbl = fmt == 17;
    // Used for the one-source operations, which need ft zero, and for formats that allow only one
    // of single or double; passing cpu_invalid for a slot rejects that pairing. For example, funct
    // 32 gives cvt_s_d under fmt 17 but cpu_invalid under fmt 16.
    auto two = [&](InstrId s, InstrId d) {
        if (!ft_zero) {
            return I::cpu_invalid;
        }
        return single ? s : (dbl ? d : I::cpu_invalid);
    };
    if (single || dbl) {
        // Functs 48 to 63 are the sixteen compares, indexed by funct minus 48, and the sa field
        // must be zero; the two-source ops at functs 0 to 3 check no field.
        if (funct >= 48) {
            if (field_sa(w) != 0) {
                return I::cpu_invalid;
            }
            static constexpr InstrId cs[16] = {
                I::cpu_c_f_s,  I::cpu_c_un_s,   I::cpu_c_eq_s,  I::cpu_c_ueq_s, I::cpu_c_olt_s, I::cpu_c_ult_s,
                I::cpu_c_ole_s, I::cpu_c_ule_s, I::cpu_c_sf_s,  I::cpu_c_ngle_s, I::cpu_c_seq_s, I::cpu_c_ngl_s,
                I::cpu_c_lt_s, I::cpu_c_nge_s,  I::cpu_c_le_s,  I::cpu_c_ngt_s};
            static constexpr InstrId cd[16] = {
                I::cpu_c_f_d,  I::cpu_c_un_d,   I::cpu_c_eq_d,  I::cpu_c_ueq_d, I::cpu_c_olt_d, I::cpu_c_ult_d,
                I::cpu_c_ole_d, I::cpu_c_ule_d, I::cpu_c_sf_d,  I::cpu_c_ngle_d, I::cpu_c_seq_d, I::cpu_c_ngl_d,
                I::cpu_c_lt_d, I::cpu_c_nge_d,  I::cpu_c_le_d,  I::cpu_c_ngt_d};
            return single ? cs[funct - 48] : cd[funct - 48];
        }
        switch (funct) {
        case 0: return single ? I::cpu_add_s : I::cpu_add_d;
        case 1: return single ? I::cpu_sub_s : I::cpu_sub_d;
        case 2: return single ? I::cpu_mul_s : I::cpu_mul_d;
        case 3: return single ? I::cpu_div_s : I::cpu_div_d;
        case 4: return two(I::cpu_sqrt_s, I::cpu_sqrt_d);
        case 5: return two(I::cpu_abs_s, I::cpu_abs_d);
        case 6: return two(I::cpu_mov_s, I::cpu_mov_d);
        case 7: return two(I::cpu_neg_s, I::cpu_neg_d);
        case 8: return two(I::cpu_round_l_s, I::cpu_round_l_d);
        case 9: return two(I::cpu_trunc_l_s, I::cpu_trunc_l_d);
        case 10: return two(I::cpu_ceil_l_s, I::cpu_ceil_l_d);
        case 11: return two(I::cpu_floor_l_s, I::cpu_floor_l_d);
        case 12: return two(I::cpu_round_w_s, I::cpu_round_w_d);
        case 13: return two(I::cpu_trunc_w_s, I::cpu_trunc_w_d);
        case 14: return two(I::cpu_ceil_w_s, I::cpu_ceil_w_d);
        case 15: return two(I::cpu_floor_w_s, I::cpu_floor_w_d);
        case 32: return two(I::cpu_invalid, I::cpu_cvt_s_d);
        case 33: return two(I::cpu_cvt_d_s, I::cpu_invalid);
        case 36: return two(I::cpu_cvt_w_s, I::cpu_cvt_w_d);
        case 37: return two(I::cpu_cvt_l_s, I::cpu_cvt_l_d);
        default: return I::cpu_invalid;
        }
    }
    // The word and long formats only convert to single (funct 32) or double (funct 33), and they
    // need ft zero.
    if ((fmt == 20 || fmt == 21) && ft_zero) {
        const bool word = fmt == 20;
        if (funct == 32) {
            return word ? I::cpu_cvt_s_w : I::cpu_cvt_s_l;
        }
        if (funct == 33) {
            return word ? I::cpu_cvt_d_w : I::cpu_cvt_d_l;
        }
    }
    return I::cpu_invalid;
}

InstrId decode_cop1(uint32_t w) {
    if (field_rs(w) >= 16) {
        return decode_cop1_arith(w);
    }
    return decode_cop_common(
        w, {I::cpu_mfc1, I::cpu_dmfc1, I::cpu_cfc1, I::cpu_invalid, I::cpu_mtc1, I::cpu_dmtc1, I::cpu_ctc1},
        {I::cpu_bc1f, I::cpu_bc1t, I::cpu_bc1fl, I::cpu_bc1tl});
}

InstrId decode_cop2(uint32_t w) {
    // Coprocessor 2 has no rs >= 16 forms here, so only moves and branches decode.
    if (field_rs(w) >= 16) {
        return I::cpu_invalid;
    }
    return decode_cop_common(
        w, {I::cpu_mfc2, I::cpu_dmfc2, I::cpu_cfc2, I::cpu_invalid, I::cpu_mtc2, I::cpu_dmtc2, I::cpu_ctc2},
        {I::cpu_bc2f, I::cpu_bc2t, I::cpu_bc2fl, I::cpu_bc2tl});
}

// A negative value prints as a minus sign and its magnitude, so -24 gives "-0x18" and 24 gives
// "0x18". Widening to 64 bits before negating keeps INT32_MIN from overflowing.
std::string signed_hex(int32_t value) {
    if (value < 0) {
        return fmt::format("-{:#x}", -static_cast<int64_t>(value));
    }
    return fmt::format("{:#x}", value);
}

// Indexed by register number, in the conventional ABI naming.
constexpr std::array<std::string_view, 32> gpr_names = {
    "$zero", "$at", "$v0", "$v1", "$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2",
    "$t3",   "$t4", "$t5", "$t6", "$t7", "$s0", "$s1", "$s2", "$s3", "$s4", "$s5",
    "$s6",   "$s7", "$t8", "$t9", "$k0", "$k1", "$gp", "$sp", "$fp", "$ra"};

} // namespace

std::string_view gpr_name(int reg) {
    // Masking with 31 maps any int into the table, so 33 gives "$at" and -1 gives "$ra".
    return gpr_names[static_cast<size_t>(reg) & 31];
}

std::string_view instr_id_name(InstrId id) {
    return props(id).name;
}

InstrId decode_id(uint32_t w) {
    const uint32_t rs = field_rs(w), rt = field_rt(w);
    // Primary opcodes with no case, such as 19 or 51, reach default and become cpu_invalid.
    switch (w >> 26) {
    case 0: return decode_special(w);
    case 1: return decode_regimm(w);
    case 2: return I::cpu_j;
    case 3: return I::cpu_jal;
    // beq with both registers $zero always branches, so it is reported as b.
    case 4: return (rs == 0 && rt == 0) ? I::cpu_b : I::cpu_beq;
    case 5: return I::cpu_bne;
    case 6: return rt == 0 ? I::cpu_blez : I::cpu_invalid;
    case 7: return rt == 0 ? I::cpu_bgtz : I::cpu_invalid;
    case 8: return I::cpu_addi;
    case 9: return I::cpu_addiu;
    case 10: return I::cpu_slti;
    case 11: return I::cpu_sltiu;
    case 12: return I::cpu_andi;
    case 13: return I::cpu_ori;
    case 14: return I::cpu_xori;
    case 15: return rs == 0 ? I::cpu_lui : I::cpu_invalid;
    case 16: return decode_cop0(w);
    case 17: return decode_cop1(w);
    case 18: return decode_cop2(w);
    case 20: return I::cpu_beql;
    case 21: return I::cpu_bnel;
    case 22: return rt == 0 ? I::cpu_blezl : I::cpu_invalid;
    case 23: return rt == 0 ? I::cpu_bgtzl : I::cpu_invalid;
    case 24: return I::cpu_daddi;
    case 25: return I::cpu_daddiu;
    case 26: return I::cpu_ldl;
    case 27: return I::cpu_ldr;
    case 32: return I::cpu_lb;
    case 33: return I::cpu_lh;
    case 34: return I::cpu_lwl;
    case 35: return I::cpu_lw;
    case 36: return I::cpu_lbu;
    case 37: return I::cpu_lhu;
    case 38: return I::cpu_lwr;
    case 39: return I::cpu_lwu;
    case 40: return I::cpu_sb;
    case 41: return I::cpu_sh;
    case 42: return I::cpu_swl;
    case 43: return I::cpu_sw;
    case 44: return I::cpu_sdl;
    case 45: return I::cpu_sdr;
    case 46: return I::cpu_swr;
    case 47: return I::cpu_cache;
    case 48: return I::cpu_ll;
    case 49: return I::cpu_lwc1;
    case 50: return I::cpu_lwc2;
    case 52: return I::cpu_lld;
    case 53: return I::cpu_ldc1;
    case 54: return I::cpu_ldc2;
    case 55: return I::cpu_ld;
    case 56: return I::cpu_sc;
    case 57: return I::cpu_swc1;
    case 58: return I::cpu_swc2;
    case 60: return I::cpu_scd;
    case 61: return I::cpu_sdc1;
    case 62: return I::cpu_sdc2;
    case 63: return I::cpu_sd;
    default: return I::cpu_invalid;
    }
}

// Each element's bytes, in memory order, are read with byte 0 as the most significant, so the
// result is the same on any host and the words are treated as big-endian.
std::vector<Instruction> decode_stored_words(const std::vector<uint32_t>& stored_words, uint32_t vram) {
    std::vector<Instruction> out;
    out.reserve(stored_words.size());
    for (size_t i = 0; i < stored_words.size(); i++) {
        uint8_t b[4];
        std::memcpy(b, &stored_words[i], 4);
        const uint32_t word = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        // Instruction i sits 4*i bytes past vram, so with vram 0x80000400 the third word gets
        // 0x80000408; the sum wraps modulo 2^32.
        out.emplace_back(word, vram + 4 * static_cast<uint32_t>(i));
    }
    return out;
}

Instruction::Instruction(uint32_t word, uint32_t vram) : word_(word), vram_(vram), id_(decode_id(word)) {}

OperandFormat Instruction::operand_format() const {
    return props(id_).format;
}

// The logical immediates and lui zero-extend, and everything else sign-extends: 0xFFE8 is 65512
// for ori but -24 for addiu.
int32_t Instruction::immediate() const {
    switch (id_) {
    case I::cpu_andi:
    case I::cpu_ori:
    case I::cpu_xori:
    case I::cpu_lui:
        return static_cast<int32_t>(imm16());
    default:
        return static_cast<int16_t>(imm16());
    }
}

bool Instruction::is_branch() const { return (props(id_).flags & BRANCH) != 0; }
bool Instruction::is_branch_likely() const { return (props(id_).flags & LIKELY) != 0; }
bool Instruction::is_jump() const { return (props(id_).flags & JUMP) != 0; }
bool Instruction::is_jump_with_address() const { return id_ == I::cpu_j || id_ == I::cpu_jal; }
bool Instruction::does_link() const { return (props(id_).flags & LINK) != 0; }
bool Instruction::is_load() const { return (props(id_).flags & LOAD) != 0; }
bool Instruction::is_store() const { return (props(id_).flags & STORE) != 0; }
bool Instruction::is_trap() const { return (props(id_).flags & TRAP) != 0; }
bool Instruction::is_float() const { return (props(id_).flags & FPU) != 0; }
bool Instruction::modifies_rd() const { return (props(id_).flags & W_RD) != 0; }
bool Instruction::modifies_rt() const { return (props(id_).flags & W_RT) != 0; }

// Only j and jal, and ids flagged BRANCH, get a target; every other instruction, register jumps
// included, yields 0.
uint32_t Instruction::branch_target() const {
    if (is_jump_with_address()) {
        // The top four bits come from the delay-slot address (vram + 4). With vram 0x80001000 and
        // instr_index 0x12345, this gives 0x80000000 | 0x48D14 = 0x80048D14.
        return ((vram_ + 4) & 0xF0000000u) | (instr_index() << 2);
    }
    if (is_branch()) {
        // The offset counts words from the delay slot and is added in unsigned arithmetic, so
        // negative offsets wrap: imm16 0xFFFF at 0x80001000 targets 0x80001000 itself.
        return vram_ + 4 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm16())) * 4);
    }
    return 0;
}

// target_text, when not empty, replaces the computed branch address, so a caller can print a label
// instead.
std::string Instruction::disassemble(std::string_view target_text) const {
    const std::string_view name = opcode_name();
    auto target = [&]() -> std::string {
        if (!target_text.empty()) {
            return std::string(target_text);
        }
        return fmt::format("0x{:08X}", branch_target());
    };
    auto gpr = [](int r) { return gpr_name(r); };
    auto fpr = [](int r) { return fmt::format("$f{}", r); };
    auto mem = [&](std::string_view reg) {
        return fmt::format("{}({})", signed_hex(static_cast<int16_t>(imm16())), reg);
    };
    const std::string simm = signed_hex(static_cast<int16_t>(imm16()));
    const std::string uimm = fmt::format("{:#x}", imm16());

    std::string ops;
    switch (operand_format()) {
    case None: break;
    case Jump:
    case Branch: ops = target(); break;
    case Rs: ops = gpr(rs()); break;
    case Rd: ops = gpr(rd()); break;
    case Jalr:
        // The rd is left out when it is $ra (31), giving the short one-operand form.
        ops = rd() == 31 ? std::string(gpr(rs())) : fmt::format("{}, {}", gpr(rd()), gpr(rs()));
        break;
    case RsRtBranch: ops = fmt::format("{}, {}, {}", gpr(rs()), gpr(rt()), target()); break;
    case RsBranch: ops = fmt::format("{}, {}", gpr(rs()), target()); break;
    case RtRsImmS: ops = fmt::format("{}, {}, {}", gpr(rt()), gpr(rs()), simm); break;
    case RtRsImmU: ops = fmt::format("{}, {}, {}", gpr(rt()), gpr(rs()), uimm); break;
    case RtImmU: ops = fmt::format("{}, {}", gpr(rt()), uimm); break;
    case RtMem: ops = fmt::format("{}, {}", gpr(rt()), mem(gpr(rs()))); break;
    case FtMem: ops = fmt::format("{}, {}", fpr(ft()), mem(gpr(rs()))); break;
    case Cop2Mem: ops = fmt::format("${}, {}", rt(), mem(gpr(rs()))); break;
    case RdRtSa: ops = fmt::format("{}, {}, {}", gpr(rd()), gpr(rt()), sa()); break;
    case RdRtRs: ops = fmt::format("{}, {}, {}", gpr(rd()), gpr(rt()), gpr(rs())); break;
    case RdRsRt: ops = fmt::format("{}, {}, {}", gpr(rd()), gpr(rs()), gpr(rt())); break;
    case RdRt: ops = fmt::format("{}, {}", gpr(rd()), gpr(rt())); break;
    case RsRt: ops = fmt::format("{}, {}", gpr(rs()), gpr(rt())); break;
    case ZeroRsRt: ops = fmt::format("$zero, {}, {}", gpr(rs()), gpr(rt())); break;
    case SyscallCode: {
        // syscall's code is the 20 bits above funct, and it is printed only when it is non-zero.
        const uint32_t code = (word_ >> 6) & 0xFFFFF;
        if (code != 0) {
            ops = fmt::format("{:#x}", code);
        }
        break;
    }
    case BreakCode: {
        // break splits those bits into two 10-bit codes; both print when the second is non-zero,
        // only the first when just it is set, and neither when both are zero.
        const uint32_t code1 = (word_ >> 16) & 0x3FF;
        const uint32_t code2 = (word_ >> 6) & 0x3FF;
        if (code2 != 0) {
            ops = fmt::format("{:#x}, {:#x}", code1, code2);
        } else if (code1 != 0) {
            ops = fmt::format("{:#x}", code1);
        }
        break;
    }
    case RtCop0:
    case RtCop1Cs:
    // These formats print the coprocessor register as its bare number, such as "$12", since no
    // name table exists for it.
    case RtCop2: ops = fmt::format("{}, ${}", gpr(rt()), rd()); break;
    case RtFs: ops = fmt::format("{}, {}", gpr(rt()), fpr(fs())); break;
    case FdFsFt: ops = fmt::format("{}, {}, {}", fpr(fd()), fpr(fs()), fpr(ft())); break;
    case FdFs: ops = fmt::format("{}, {}", fpr(fd()), fpr(fs())); break;
    case FsFt: ops = fmt::format("{}, {}", fpr(fs()), fpr(ft())); break;
    case CacheOp: ops = fmt::format("{:#x}, {}", rt(), mem(gpr(rs()))); break;
    case RsRtCode: {
        // Trap codes sit in the 10 bits above funct and are printed only when non-zero.
        const uint32_t code = (word_ >> 6) & 0x3FF;
        ops = code != 0 ? fmt::format("{}, {}, {:#x}", gpr(rs()), gpr(rt()), code)
                        : fmt::format("{}, {}", gpr(rs()), gpr(rt()));
        break;
    }
    case RsImmS: ops = fmt::format("{}, {}", gpr(rs()), simm); break;
    }
    // Instructions with no operands, or whose optional code is zero, print just the name.
    if (ops.empty()) {
        return std::string(name);
    }
    // The name is left-aligned in 11 columns before the separating space, so the operands line up;
    // a five-letter name gets six padding spaces.
    return fmt::format("{:<11} {}", name, ops);
}

} // namespace D64Ovodir
