// The operation tables of the translator: a decoded instruction id maps to an
// abstract operation that the code generators implement. The numeric values
// of the enumerations are fixed; the generators switch on them.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "D64Ovodir/decoder.hpp"

namespace D64Ovodir {

// Names where an operation reads or writes a value: an instruction field, hi/lo or the constant
// zero. For floating-point registers the suffix picks the view of the same register (single,
// double, low or high word, doubleword), so one field such as fs appears under several members.
enum class Operand : uint32_t {
    Rd = 0,
    Rs,
    Rt,
    FdSingle,
    FsSingle,
    FtSingle,
    FdDouble,
    FsDouble,
    FtDouble,
    FdWordLow,
    FsWordLow,
    FtWordLow,
    FdWordHigh,
    FsWordHigh,
    FtWordHigh,
    FdDoubleword,
    FsDoubleword,
    FtDoubleword,
    ImmUnsigned16,
    ImmSigned16,
    ShiftAmount,
    ShiftAmountPlus32,
    Cop1Condition,
    Hi,
    Lo,
    Zero,
};

enum class UnaryOpType : uint32_t {
    None = 0,
    SignExtend32,
    ZeroExtend32,
    AsSigned64,
    AsUnsigned64,
    LoadUpper,
    Mask5,
    Mask6,
    TruncateToInt32,
    NegateSingle,
    NegateDouble,
    AbsSingle,
    AbsDouble,
    SqrtSingle,
    SqrtDouble,
    CvtSingleFromWord,
    CvtWordFromSingle,
    CvtDoubleFromWord,
    CvtWordFromDouble,
    CvtDoubleFromSingle,
    CvtSingleFromDouble,
    CvtDoubleFromLong,
    CvtLongFromDouble,
    CvtSingleFromLong,
    CvtLongFromSingle,
    TruncWordFromSingle,
    TruncWordFromDouble,
    TruncLongFromSingle,
    TruncLongFromDouble,
    RoundWordFromSingle,
    RoundWordFromDouble,
    RoundLongFromSingle,
    RoundLongFromDouble,
    CeilWordFromSingle,
    CeilWordFromDouble,
    CeilLongFromSingle,
    CeilLongFromDouble,
    FloorWordFromSingle,
    FloorWordFromDouble,
    FloorLongFromSingle,
    FloorLongFromDouble,
};

// Covers arithmetic, comparisons and loads. The comparison members and True/False also serve as
// the test of a ConditionalBranchOp.
enum class BinaryOpType : uint32_t {
    Add32 = 0,
    Sub32,
    Add64,
    Sub64,
    AddSingle,
    AddDouble,
    SubSingle,
    SubDouble,
    MulSingle,
    MulDouble,
    DivSingle,
    DivDouble,
    And,
    Or,
    Nor,
    Xor,
    ShiftLeft32,
    ShiftLeft64,
    ShiftRightLogical32,
    ShiftRightLogical64,
    ShiftRightArith32,
    ShiftRightArith64,
    Equal,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    EqualSingle,
    LessSingle,
    LessEqualSingle,
    EqualDouble,
    LessDouble,
    LessEqualDouble,
    LoadDoubleword,
    LoadWord,
    LoadWordUnsigned,
    LoadHalf,
    LoadHalfUnsigned,
    LoadByte,
    LoadByteUnsigned,
    LoadDoublewordLeft,
    LoadDoublewordRight,
    LoadWordLeft,
    LoadWordRight,
    True,
    False,
};

enum class StoreOpType : uint32_t {
    StoreDoubleword = 0,
    StoreDoublewordLeft,
    StoreDoublewordRight,
    StoreWord,
    StoreWordLeft,
    StoreWordRight,
    StoreHalf,
    StoreByte,
    StoreDoublewordCop1,
    StoreWordCop1,
};

// The output is computed from `input` through `type`. check_fr and check_nan are per-row flags
// that the translator reads alongside the operation.
struct UnaryOp {
    UnaryOpType type;
    Operand output;
    Operand input;
    bool check_fr;
    bool check_nan;
};

// Index i of the two arrays belongs together: operand i is read from operands[i] and then passed
// through operand_operations[i] before the binary operation uses it.
struct BinaryOperands {
    std::array<UnaryOpType, 2> operand_operations;
    std::array<Operand, 2> operands;
};

struct BinaryOp {
    BinaryOpType type;
    Operand output;
    BinaryOperands operands;
    bool check_fr;
    bool check_nan;
};

// The branch condition is the `comparison` applied to the two prepared operands. `link` and
// `likely` are carried as flags with the row.
struct ConditionalBranchOp {
    BinaryOpType comparison;
    BinaryOperands operands;
    bool link;
    bool likely;
};

// Only the value to store is named; the address is not part of the entry.
struct StoreOp {
    StoreOpType type;
    Operand value_input;
};

// Hashes an id to its own numeric value, so distinct ids never collide.
struct InstrIdHash {
    size_t operator()(InstrId id) const noexcept { return static_cast<size_t>(id); }
};

// Read-only after static initialisation.
extern const std::unordered_map<InstrId, UnaryOp, InstrIdHash> unary_ops;
// An id missing from a table has no operation of that kind.
extern const std::unordered_map<InstrId, BinaryOp, InstrIdHash> binary_ops;
extern const std::unordered_map<InstrId, ConditionalBranchOp, InstrIdHash> conditional_branch_ops;
extern const std::unordered_map<InstrId, StoreOp, InstrIdHash> store_ops;

} // namespace D64Ovodir
