/*
 * Maps instruction ids to rows that describe how each instruction is translated: unary operations,
 * binary operations (including loads, which take a base register and an offset as their two
 * operands), conditional branches and stores. Each table is a hash map keyed by InstrId, filled
 * once during static initialization from an initializer list by build. The translator looks an id
 * up in the binary, unary, branch and store tables in that order and hands the matching row to the
 * generator. It also reads the check_fr and check_nan flags of unary and binary rows and the link
 * and likely flags of branch rows.
 */
#include "D64Ovodir/operations.hpp"

#include <initializer_list>
#include <utility>

namespace D64Ovodir {

namespace {

using I = InstrId;
using O = Operand;
using U = UnaryOpType;
using B = BinaryOpType;
using S = StoreOpType;

// Copies the rows into a new map. If an id were listed twice, emplace would leave the existing
// entry untouched, so the first row would be kept.
template <typename Row>
std::unordered_map<InstrId, Row, InstrIdHash> build(std::initializer_list<std::pair<InstrId, Row>> rows) {
    std::unordered_map<InstrId, Row, InstrIdHash> table;
    // Reserving the list's size up front means the map never rehashes while it is being filled.
    table.reserve(rows.size());
    for (const auto& row : rows) {
        // Each pair is taken apart into its key and its row, and the row is copied into the map.
        table.emplace(row.first, row.second);
    }
    return table;
}

// Pairs two operands with one unary modifier for each; the overloads differ only in which
// modifiers they accept, and every omitted one is U::None. For example, ops(O::Rt, U::Mask5,
// O::Rs) yields modifiers {None, Mask5} over operands {Rt, Rs}.
constexpr BinaryOperands ops(O a, O b) { return {{U::None, U::None}, {a, b}}; }
// Modifier on the first operand only, as in the shift-right and set-less-than immediate rows.
constexpr BinaryOperands ops(U ua, O a, O b) { return {{ua, U::None}, {a, b}}; }
// A modifier on each operand, as in slt and sltu, which view both registers as signed or as
// unsigned.
constexpr BinaryOperands ops(U ua, O a, U ub, O b) { return {{ua, ub}, {a, b}}; }
// Modifier on the second operand only, as in the left shifts whose Rs amount is masked.
constexpr BinaryOperands ops(O a, U ub, O b) { return {{U::None, ub}, {a, b}}; }

} // namespace

// Each row gives the operation, the output operand, the single input, and two flags that the
// translator reads as check_fr and check_nan. Register moves carry operation None and so are plain
// copies. mfc1 reads the low word of fs and passes it through TruncateToInt32, while dmfc1 copies
// the whole doubleword. Conversions from word read FsWordLow and conversions to word write
// FdWordLow; the long forms use the doubleword view. Every single or double format row sets the
// first flag. Only negation, absolute value, square root and some conversions set the second.
const std::unordered_map<InstrId, UnaryOp, InstrIdHash> unary_ops = build<UnaryOp>({
    {I::cpu_lui, {U::LoadUpper, O::Rt, O::ImmUnsigned16, false, false}},
    {I::cpu_mthi, {U::None, O::Hi, O::Rs, false, false}},
    {I::cpu_mtlo, {U::None, O::Lo, O::Rs, false, false}},
    {I::cpu_mfhi, {U::None, O::Rd, O::Hi, false, false}},
    {I::cpu_mflo, {U::None, O::Rd, O::Lo, false, false}},
    {I::cpu_mtc1, {U::None, O::FsWordLow, O::Rt, false, false}},
    {I::cpu_mfc1, {U::TruncateToInt32, O::Rt, O::FsWordLow, false, false}},
    {I::cpu_dmtc1, {U::None, O::FsDoubleword, O::Rt, false, false}},
    {I::cpu_dmfc1, {U::None, O::Rt, O::FsDoubleword, false, false}},
    {I::cpu_mov_s, {U::None, O::FdSingle, O::FsSingle, true, false}},
    {I::cpu_mov_d, {U::None, O::FdDouble, O::FsDouble, true, false}},
    {I::cpu_neg_s, {U::NegateSingle, O::FdSingle, O::FsSingle, true, true}},
    {I::cpu_neg_d, {U::NegateDouble, O::FdDouble, O::FsDouble, true, true}},
    {I::cpu_abs_s, {U::AbsSingle, O::FdSingle, O::FsSingle, true, true}},
    {I::cpu_abs_d, {U::AbsDouble, O::FdDouble, O::FsDouble, true, true}},
    {I::cpu_sqrt_s, {U::SqrtSingle, O::FdSingle, O::FsSingle, true, true}},
    {I::cpu_sqrt_d, {U::SqrtDouble, O::FdDouble, O::FsDouble, true, true}},
    {I::cpu_cvt_s_w, {U::CvtSingleFromWord, O::FdSingle, O::FsWordLow, true, false}},
    {I::cpu_cvt_w_s, {U::CvtWordFromSingle, O::FdWordLow, O::FsSingle, true, false}},
    {I::cpu_cvt_d_w, {U::CvtDoubleFromWord, O::FdDouble, O::FsWordLow, true, false}},
    {I::cpu_cvt_w_d, {U::CvtWordFromDouble, O::FdWordLow, O::FsDouble, true, false}},
    {I::cpu_cvt_d_s, {U::CvtDoubleFromSingle, O::FdDouble, O::FsSingle, true, true}},
    {I::cpu_cvt_s_d, {U::CvtSingleFromDouble, O::FdSingle, O::FsDouble, true, true}},
    {I::cpu_cvt_d_l, {U::CvtDoubleFromLong, O::FdDouble, O::FsDoubleword, true, false}},
    {I::cpu_cvt_l_d, {U::CvtLongFromDouble, O::FdDoubleword, O::FsDouble, true, true}},
    {I::cpu_cvt_s_l, {U::CvtSingleFromLong, O::FdSingle, O::FsDoubleword, true, false}},
    {I::cpu_cvt_l_s, {U::CvtLongFromSingle, O::FdDoubleword, O::FsSingle, true, true}},
    {I::cpu_trunc_w_s, {U::TruncWordFromSingle, O::FdWordLow, O::FsSingle, true, false}},
    {I::cpu_trunc_w_d, {U::TruncWordFromDouble, O::FdWordLow, O::FsDouble, true, false}},
    {I::cpu_round_w_s, {U::RoundWordFromSingle, O::FdWordLow, O::FsSingle, true, false}},
    {I::cpu_round_w_d, {U::RoundWordFromDouble, O::FdWordLow, O::FsDouble, true, false}},
    {I::cpu_ceil_w_s, {U::CeilWordFromSingle, O::FdWordLow, O::FsSingle, true, false}},
    {I::cpu_ceil_w_d, {U::CeilWordFromDouble, O::FdWordLow, O::FsDouble, true, false}},
    {I::cpu_floor_w_s, {U::FloorWordFromSingle, O::FdWordLow, O::FsSingle, true, false}},
    {I::cpu_floor_w_d, {U::FloorWordFromDouble, O::FdWordLow, O::FsDouble, true, false}},
});

// Rows give the operation, the output, two operands with modifiers, check_fr and check_nan.
// Immediate arithmetic and set-less-than take ImmSigned16; andi, ori and xori take ImmUnsigned16.
// Variable shifts mask the Rs amount with Mask5 for 32-bit shifts and Mask6 for 64-bit ones.
// Logical right shifts first pass Rt through ZeroExtend32 or AsUnsigned64, and arithmetic ones
// through AsSigned64. The 32-suffixed shifts use ShiftAmountPlus32. sltiu views Rs as unsigned but
// still takes the sign-extended immediate. Floating-point compares write Cop1Condition. Loads use
// Rs and ImmSigned16 as base and offset.
const std::unordered_map<InstrId, BinaryOp, InstrIdHash> binary_ops = build<BinaryOp>({
    {I::cpu_addu, {B::Add32, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_add, {B::Add32, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_negu, {B::Sub32, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_subu, {B::Sub32, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_sub, {B::Sub32, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_daddu, {B::Add64, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_dadd, {B::Add64, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_dsubu, {B::Sub64, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_dsub, {B::Sub64, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_addi, {B::Add32, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_addiu, {B::Add32, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_daddi, {B::Add64, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_daddiu, {B::Add64, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_and, {B::And, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_or, {B::Or, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_nor, {B::Nor, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_xor, {B::Xor, O::Rd, ops(O::Rs, O::Rt), false, false}},
    {I::cpu_andi, {B::And, O::Rt, ops(O::Rs, O::ImmUnsigned16), false, false}},
    {I::cpu_ori, {B::Or, O::Rt, ops(O::Rs, O::ImmUnsigned16), false, false}},
    {I::cpu_xori, {B::Xor, O::Rt, ops(O::Rs, O::ImmUnsigned16), false, false}},
    {I::cpu_sllv, {B::ShiftLeft32, O::Rd, ops(O::Rt, U::Mask5, O::Rs), false, false}},
    {I::cpu_dsllv, {B::ShiftLeft64, O::Rd, ops(O::Rt, U::Mask6, O::Rs), false, false}},
    {I::cpu_srlv, {B::ShiftRightLogical32, O::Rd, ops(U::ZeroExtend32, O::Rt, U::Mask5, O::Rs), false, false}},
    {I::cpu_dsrlv, {B::ShiftRightLogical64, O::Rd, ops(U::AsUnsigned64, O::Rt, U::Mask6, O::Rs), false, false}},
    {I::cpu_srav, {B::ShiftRightArith32, O::Rd, ops(U::AsSigned64, O::Rt, U::Mask5, O::Rs), false, false}},
    {I::cpu_dsrav, {B::ShiftRightArith64, O::Rd, ops(U::AsSigned64, O::Rt, U::Mask6, O::Rs), false, false}},
    {I::cpu_sll, {B::ShiftLeft32, O::Rd, ops(O::Rt, O::ShiftAmount), false, false}},
    {I::cpu_dsll, {B::ShiftLeft64, O::Rd, ops(O::Rt, O::ShiftAmount), false, false}},
    {I::cpu_dsll32, {B::ShiftLeft64, O::Rd, ops(O::Rt, O::ShiftAmountPlus32), false, false}},
    {I::cpu_srl, {B::ShiftRightLogical32, O::Rd, ops(U::ZeroExtend32, O::Rt, O::ShiftAmount), false, false}},
    {I::cpu_dsrl, {B::ShiftRightLogical64, O::Rd, ops(U::AsUnsigned64, O::Rt, O::ShiftAmount), false, false}},
    {I::cpu_dsrl32, {B::ShiftRightLogical64, O::Rd, ops(U::AsUnsigned64, O::Rt, O::ShiftAmountPlus32), false, false}},
    {I::cpu_sra, {B::ShiftRightArith32, O::Rd, ops(U::AsSigned64, O::Rt, O::ShiftAmount), false, false}},
    {I::cpu_dsra, {B::ShiftRightArith64, O::Rd, ops(U::AsSigned64, O::Rt, O::ShiftAmount), false, false}},
    {I::cpu_dsra32, {B::ShiftRightArith64, O::Rd, ops(U::AsSigned64, O::Rt, O::ShiftAmountPlus32), false, false}},
    {I::cpu_slt, {B::Less, O::Rd, ops(U::AsSigned64, O::Rs, U::AsSigned64, O::Rt), false, false}},
    {I::cpu_sltu, {B::Less, O::Rd, ops(U::AsUnsigned64, O::Rs, U::AsUnsigned64, O::Rt), false, false}},
    {I::cpu_slti, {B::Less, O::Rt, ops(U::AsSigned64, O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_sltiu, {B::Less, O::Rt, ops(U::AsUnsigned64, O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_add_s, {B::AddSingle, O::FdSingle, ops(O::FsSingle, O::FtSingle), true, true}},
    {I::cpu_add_d, {B::AddDouble, O::FdDouble, ops(O::FsDouble, O::FtDouble), true, true}},
    {I::cpu_sub_s, {B::SubSingle, O::FdSingle, ops(O::FsSingle, O::FtSingle), true, true}},
    {I::cpu_sub_d, {B::SubDouble, O::FdDouble, ops(O::FsDouble, O::FtDouble), true, true}},
    {I::cpu_mul_s, {B::MulSingle, O::FdSingle, ops(O::FsSingle, O::FtSingle), true, true}},
    {I::cpu_mul_d, {B::MulDouble, O::FdDouble, ops(O::FsDouble, O::FtDouble), true, true}},
    {I::cpu_div_s, {B::DivSingle, O::FdSingle, ops(O::FsSingle, O::FtSingle), true, true}},
    {I::cpu_div_d, {B::DivDouble, O::FdDouble, ops(O::FsDouble, O::FtDouble), true, true}},
    {I::cpu_c_f_s, {B::False, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_eq_s, {B::EqualSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_olt_s, {B::LessSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_ole_s, {B::LessEqualSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_sf_s, {B::False, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_seq_s, {B::EqualSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_lt_s, {B::LessSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_le_s, {B::LessEqualSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_un_s, {B::False, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_ueq_s, {B::EqualSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_ult_s, {B::LessSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_ule_s, {B::LessEqualSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_ngle_s, {B::False, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_ngl_s, {B::EqualSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_nge_s, {B::LessSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_ngt_s, {B::LessEqualSingle, O::Cop1Condition, ops(O::FsSingle, O::FtSingle), true, false}},
    {I::cpu_c_f_d, {B::False, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_eq_d, {B::EqualDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_olt_d, {B::LessDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_ole_d, {B::LessEqualDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_sf_d, {B::False, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_seq_d, {B::EqualDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_lt_d, {B::LessDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_le_d, {B::LessEqualDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_un_d, {B::False, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_ueq_d, {B::EqualDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_ult_d, {B::LessDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_ule_d, {B::LessEqualDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_ngle_d, {B::False, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_ngl_d, {B::EqualDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_nge_d, {B::LessDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_c_ngt_d, {B::LessEqualDouble, O::Cop1Condition, ops(O::FsDouble, O::FtDouble), true, false}},
    {I::cpu_ld, {B::LoadDoubleword, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lw, {B::LoadWord, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lwu, {B::LoadWordUnsigned, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lh, {B::LoadHalf, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lhu, {B::LoadHalfUnsigned, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lb, {B::LoadByte, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lbu, {B::LoadByteUnsigned, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_ldl, {B::LoadDoublewordLeft, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_ldr, {B::LoadDoublewordRight, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lwl, {B::LoadWordLeft, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lwr, {B::LoadWordRight, O::Rt, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_lwc1, {B::LoadWord, O::FtWordLow, ops(O::Rs, O::ImmSigned16), false, false}},
    {I::cpu_ldc1, {B::LoadDoubleword, O::FtDoubleword, ops(O::Rs, O::ImmSigned16), true, false}},
});

// Rows give the comparison, its operands and two flags that the translator reads as link and
// likely. The al-suffixed rows set the first flag, which makes the branch emit a call with a
// return label. Every l-suffixed row sets the second, which makes the driver skip the sequential
// copy of the delay slot when the branch is not taken. Branches that compare against zero view Rs
// as signed. bc1f branches when Cop1Condition equals zero, and bc1t when it does not.
const std::unordered_map<InstrId, ConditionalBranchOp, InstrIdHash> conditional_branch_ops =
    build<ConditionalBranchOp>({
        {I::cpu_beq, {B::Equal, ops(O::Rs, O::Rt), false, false}},
        {I::cpu_beql, {B::Equal, ops(O::Rs, O::Rt), false, true}},
        {I::cpu_bne, {B::NotEqual, ops(O::Rs, O::Rt), false, false}},
        {I::cpu_bnel, {B::NotEqual, ops(O::Rs, O::Rt), false, true}},
        {I::cpu_bgez, {B::GreaterEqual, ops(U::AsSigned64, O::Rs, O::Zero), false, false}},
        {I::cpu_bgezl, {B::GreaterEqual, ops(U::AsSigned64, O::Rs, O::Zero), false, true}},
        {I::cpu_bgtz, {B::Greater, ops(U::AsSigned64, O::Rs, O::Zero), false, false}},
        {I::cpu_bgtzl, {B::Greater, ops(U::AsSigned64, O::Rs, O::Zero), false, true}},
        {I::cpu_blez, {B::LessEqual, ops(U::AsSigned64, O::Rs, O::Zero), false, false}},
        {I::cpu_blezl, {B::LessEqual, ops(U::AsSigned64, O::Rs, O::Zero), false, true}},
        {I::cpu_bltz, {B::Less, ops(U::AsSigned64, O::Rs, O::Zero), false, false}},
        {I::cpu_bltzl, {B::Less, ops(U::AsSigned64, O::Rs, O::Zero), false, true}},
        {I::cpu_bgezal, {B::GreaterEqual, ops(U::AsSigned64, O::Rs, O::Zero), true, false}},
        {I::cpu_bgezall, {B::GreaterEqual, ops(U::AsSigned64, O::Rs, O::Zero), true, true}},
        {I::cpu_bltzal, {B::Less, ops(U::AsSigned64, O::Rs, O::Zero), true, false}},
        {I::cpu_bltzall, {B::Less, ops(U::AsSigned64, O::Rs, O::Zero), true, true}},
        {I::cpu_bc1f, {B::Equal, ops(O::Cop1Condition, O::Zero), false, false}},
        {I::cpu_bc1fl, {B::Equal, ops(O::Cop1Condition, O::Zero), false, true}},
        {I::cpu_bc1t, {B::NotEqual, ops(O::Cop1Condition, O::Zero), false, false}},
        {I::cpu_bc1tl, {B::NotEqual, ops(O::Cop1Condition, O::Zero), false, true}},
    });

// Store rows give only the store operation and the operand that holds the value to be stored. Of
// these, only StoreDoublewordCop1 gets an FR check on its value register before the store is
// emitted.
const std::unordered_map<InstrId, StoreOp, InstrIdHash> store_ops = build<StoreOp>({
    {I::cpu_sd, {S::StoreDoubleword, O::Rt}},
    {I::cpu_sdl, {S::StoreDoublewordLeft, O::Rt}},
    {I::cpu_sdr, {S::StoreDoublewordRight, O::Rt}},
    {I::cpu_sw, {S::StoreWord, O::Rt}},
    {I::cpu_swl, {S::StoreWordLeft, O::Rt}},
    {I::cpu_swr, {S::StoreWordRight, O::Rt}},
    {I::cpu_sh, {S::StoreHalf, O::Rt}},
    {I::cpu_sb, {S::StoreByte, O::Rt}},
    {I::cpu_sdc1, {S::StoreDoublewordCop1, O::FtDoubleword}},
    {I::cpu_swc1, {S::StoreWordCop1, O::FtWordLow}},
});

} // namespace D64Ovodir
