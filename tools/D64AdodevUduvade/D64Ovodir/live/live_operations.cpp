// Arithmetic, logic, floating-point, load, store, conditional-branch and
// multiply/divide operations of the live generator.
#include <fmt/format.h>

#include "D64Ovodir/live_generator.hpp"
#include "host_helpers.hpp"
#include "live_context.hpp"
#include "operand_access.hpp"

namespace D64Ovodir {

namespace x86 = asmjit::x86;
using live::Emitter;

namespace {

constexpr uint8_t kRelocHi16 = 5;
constexpr uint8_t kRelocLo16 = 6;

// This depends on the enum order: every load type lies between LoadDoubleword and LoadWordRight.
bool is_load(BinaryOpType type) {
    return type >= BinaryOpType::LoadDoubleword && type <= BinaryOpType::LoadWordRight;
}

// These are the only operand modifiers the integer path implements; any other fails the batch.
bool first_operation_allowed(UnaryOpType op) {
    return op == UnaryOpType::None || op == UnaryOpType::ZeroExtend32 || op == UnaryOpType::AsSigned64 ||
           op == UnaryOpType::AsUnsigned64;
}

bool second_operation_allowed(UnaryOpType op) {
    return op == UnaryOpType::None || op == UnaryOpType::AsSigned64 || op == UnaryOpType::AsUnsigned64 ||
           op == UnaryOpType::Mask5 || op == UnaryOpType::Mask6;
}

// The second input: an immediate, a guest register's host register or
// context slot, or rcx.
struct Source {
    // When none of the three is set, the input is in rcx.
    std::optional<int64_t> imm;
    std::optional<x86::Gp> reg;
    std::optional<x86::Mem> mem;
};

// The second input of an integer operation on a guest register operand that
// needs no masking: its host register or its context slot.
bool take_register_source(Emitter& e, Operand operand, const InstructionContext& instr, Source& b) {
    // The host register is tried first, then the context slot; false means the input has to be
    // loaded into rcx.
    if (const x86::Gp* home = live::gpr_register(e, operand, instr)) {
        b.reg = *home;
        return true;
    }
    if (auto slot = live::gpr_memory(e, operand, instr)) {
        b.mem = *slot;
        return true;
    }
    return false;
}

// A guest address as a host addressing form: base + displacement.
struct GuestAddress {
    x86::Gp base;
    int32_t displacement = 0;
};

template <typename Op>
void apply(const Source& b, Op&& op, const x86::Gp& left = x86::rax) {
    if (b.imm) {
        op(left, asmjit::Imm(*b.imm));
    } else if (b.reg) {
        op(left, *b.reg);
    } else if (b.mem) {
        op(left, *b.mem);
    } else {
        op(left, x86::rcx);
    }
}

void emit_shift(x86::Assembler& a, BinaryOpType type, const Source& b, const x86::Gp& w) {
    const bool left = type == BinaryOpType::ShiftLeft32 || type == BinaryOpType::ShiftLeft64;
    const bool arith = type == BinaryOpType::ShiftRightArith32 || type == BinaryOpType::ShiftRightArith64;
    if (b.imm) {
        // An immediate count is masked to 63 here, and a zero count emits no instruction at all.
        const asmjit::Imm count(*b.imm & 63);
        if (count.value() != 0) {
            left ? a.shl(w, count) : arith ? a.sar(w, count) : a.shr(w, count);
        }
    } else {
        if (b.reg) {
            // A count in a register goes through cl, the only register an x86 variable shift
            // takes; the CPU masks it to 6 bits for 64-bit operands.
            a.mov(x86::rcx, *b.reg);
        } else if (b.mem) {
            a.mov(x86::rcx, *b.mem);
        }
        left ? a.shl(w, x86::cl) : arith ? a.sar(w, x86::cl) : a.shr(w, x86::cl);
    }
}

// w = "w relation b" (0 or 1) on the flags of cmp w, b.
void emit_set(x86::Assembler& a, BinaryOpType type, bool is_signed, const x86::Gp& w) {
    // setcc writes only the low byte, so movzx clears the rest. Example: Less unsigned with w = 3
    // and b = 5 gives setb = 1, so w = 1.
    const x86::Gp low = w.r8();
    switch (type) {
    case BinaryOpType::Equal: a.sete(low); break;
    case BinaryOpType::NotEqual: a.setne(low); break;
    case BinaryOpType::Less: is_signed ? a.setl(low) : a.setb(low); break;
    case BinaryOpType::LessEqual: is_signed ? a.setle(low) : a.setbe(low); break;
    case BinaryOpType::Greater: is_signed ? a.setg(low) : a.seta(low); break;
    default: is_signed ? a.setge(low) : a.setae(low); break;
    }
    a.movzx(w.r32(), low);
}

// xmm0 = a float source with `move` (movss or movsd) from memory; a whole
// copy from a register, which does not wait for xmm0's old value.
void load_xmm0(x86::Assembler& a, asmjit::InstId move, const asmjit::Operand& source) {
    if (source.isReg()) {
        a.movaps(x86::xmm0, source.as<x86::Xmm>());
    } else {
        a.emit(move, x86::xmm0, source);
    }
}

// Float arithmetic and compares: xmm0 = fs op ft.
bool emit_float_binary(Emitter& e, const BinaryOp& op, const InstructionContext& instr) {
    x86::Assembler& a = e.as();
    using B = BinaryOpType;
    namespace I = asmjit::x86::Inst;
    // Each source is either an xmm register that holds the value or a memory operand.
    const asmjit::Operand fs = live::float_source(e, op.operands.operands[0], instr);
    const asmjit::Operand ft = live::float_source(e, op.operands.operands[1], instr);
    // xmm0 = fs, then xmm0 op= ft.
    auto arithmetic = [&](asmjit::InstId move, asmjit::InstId operation) {
        load_xmm0(a, move, fs);
        a.emit(operation, x86::xmm0, ft);
    };
    switch (op.type) {
    case B::AddSingle: arithmetic(I::kIdMovss, I::kIdAddss); break;
    case B::SubSingle: arithmetic(I::kIdMovss, I::kIdSubss); break;
    case B::MulSingle: arithmetic(I::kIdMovss, I::kIdMulss); break;
    case B::DivSingle: arithmetic(I::kIdMovss, I::kIdDivss); break;
    case B::AddDouble: arithmetic(I::kIdMovsd, I::kIdAddsd); break;
    case B::SubDouble: arithmetic(I::kIdMovsd, I::kIdSubsd); break;
    case B::MulDouble: arithmetic(I::kIdMovsd, I::kIdMulsd); break;
    case B::DivDouble: arithmetic(I::kIdMovsd, I::kIdDivsd); break;
    case B::EqualSingle:
    case B::EqualDouble:
        // Equal and ordered: ZF set, PF clear.
        op.type == B::EqualSingle ? arithmetic(I::kIdMovss, I::kIdUcomiss) : arithmetic(I::kIdMovsd, I::kIdUcomisd);
        a.sete(x86::al);
        a.setnp(x86::cl);
        a.and_(x86::al, x86::cl);
        a.movzx(x86::eax, x86::al);
        return live::store_operand(e, op.output, instr, x86::rax);
    case B::LessSingle:
    case B::LessEqualSingle:
    case B::LessDouble:
    case B::LessEqualDouble: {
        // fs < ft as ft > fs: false when unordered (CF set).
        const bool single = op.type == B::LessSingle || op.type == B::LessEqualSingle;
        // Operands are swapped: ucomis compares ft with fs, and seta is true only when ft > fs.
        // Unordered sets CF, so seta and setae both give 0.
        load_xmm0(a, single ? I::kIdMovss : I::kIdMovsd, ft);
        a.emit(single ? I::kIdUcomiss : I::kIdUcomisd, x86::xmm0, fs);
        (op.type == B::LessSingle || op.type == B::LessDouble) ? a.seta(x86::al) : a.setae(x86::al);
        a.movzx(x86::eax, x86::al);
        return live::store_operand(e, op.output, instr, x86::rax);
    }
    default: return false;
    }
    // Only the arithmetic cases reach this point; the compares already stored an integer 0 or 1.
    live::store_float(e, op.output, instr, x86::xmm0);
    return true;
}

const void* unaligned_load_helper(BinaryOpType type) {
    switch (type) {
    case BinaryOpType::LoadWordLeft: return reinterpret_cast<const void*>(&live::do_lwl);
    case BinaryOpType::LoadWordRight: return reinterpret_cast<const void*>(&live::do_lwr);
    case BinaryOpType::LoadDoublewordLeft: return reinterpret_cast<const void*>(&live::do_ldl);
    // The default covers LoadDoublewordRight.
    default: return reinterpret_cast<const void*>(&live::do_ldr);
    }
}

// The guest address `base` + `displacement` in rax, XORed with `swizzle`
// (the byte or halfword rule of the host-order words).
void address_in_rax(x86::Assembler& a, const GuestAddress& address, int swizzle) {
    // The lea is skipped when the address is already plain rax.
    if (address.base != x86::rax || address.displacement != 0) {
        a.lea(x86::rax, x86::ptr(address.base, address.displacement));
    }
    // Example: with swizzle 3, guest byte 0x80000001 is read at host offset 0x80000002.
    if (swizzle != 0) {
        a.xor_(x86::rax, swizzle);
    }
}

// A load from the guest address into dst (the output's home or rax).
bool emit_load(Emitter& e, const BinaryOp& op, const InstructionContext& instr, const GuestAddress& address,
               const x86::Gp& dst) {
    x86::Assembler& a = e.as();
    using B = BinaryOpType;
    const x86::Gp& memory = live::reg::memory_base;
    const int32_t displacement = address.displacement;
    switch (op.type) {
    case B::LoadDoubleword:
        // The doubleword is held as two host-order words, so rol 32 swaps them into place;
        // process_store_op swaps them back before storing.
        a.mov(dst, x86::qword_ptr(memory, address.base, 0, displacement));
        a.rol(dst, 32);
        break;
    case B::LoadWord:
        if (const live::FprHome* home = live::float_word_home(e, op.output, instr)) {
            // lwc1 into a held slot: straight into its low word.
            const x86::Mem word = x86::dword_ptr(memory, address.base, 0, displacement);
            // movd zeroes the rest of the register. Otherwise movss from memory goes through xmm0
            // and then movss between registers replaces only the low 32 bits, keeping the rest of
            // the home.
            if (home->low_word_only) {
                a.movd(home->reg, word);
            } else {
                a.movss(x86::xmm0, word);
                a.movss(home->reg, x86::xmm0);
            }
            return true;
        }
        // lw sign-extends the word to 64 bits.
        a.movsxd(dst, x86::dword_ptr(memory, address.base, 0, displacement));
        break;
    case B::LoadWordUnsigned: a.mov(dst.r32(), x86::dword_ptr(memory, address.base, 0, displacement)); break;
    case B::LoadHalf:
    case B::LoadHalfUnsigned:
        address_in_rax(a, address, 2);
        op.type == B::LoadHalf ? a.movsx(dst, x86::word_ptr(memory, x86::rax))
                               : a.movzx(dst.r32(), x86::word_ptr(memory, x86::rax));
        break;
    case B::LoadByte:
    case B::LoadByteUnsigned:
        address_in_rax(a, address, 3);
        op.type == B::LoadByte ? a.movsx(dst, x86::byte_ptr(memory, x86::rax))
                               : a.movzx(dst.r32(), x86::byte_ptr(memory, x86::rax));
        break;
    default: {
        // The helpers take the raw guest address, so no swizzle is applied.
        address_in_rax(a, address, 0);
        // The merged register's value is read into rcx before any argument
        // register (a guest register's home) is written.
        const auto& args = e.abi().integer_args;
        e.begin_call();
        if (!live::load_operand(e, op.output, instr, x86::rcx)) {
            return false;
        }
        a.mov(args[1], x86::rcx);
        a.mov(args[2], x86::rax);
        e.move_rdram_to(args[0]);
        e.call_host(unaligned_load_helper(op.type));
        e.end_call();
        return live::store_operand(e, op.output, instr, x86::rax);
    }
    }
    return live::store_operand(e, op.output, instr, dst);
}

} // namespace

void LiveGenerator::process_binary_op(const BinaryOp& op, const InstructionContext& instr) const {
    live::LiveGeneratorContext& c = *context;
    Emitter& e = c.emitter;
    x86::Assembler& a = e.as();
    using B = BinaryOpType;
    // A write to register 0 is dropped and emits nothing.
    if (live::outputs_to_zero(op.output, instr)) {
        return;
    }
    const Operand in0 = op.operands.operands[0];
    const Operand in1 = op.operands.operands[1];
    // Half-register operands fail the batch, except a LoadWord output, which is handled as an lwc1
    // into a float word.
    if (live::is_word_low(in0) || live::is_word_low(in1) || (live::is_word_low(op.output) && op.type != B::LoadWord) ||
        live::is_word_high(in0) || live::is_word_high(in1) || live::is_word_high(op.output)) {
        c.errored = true;
        return;
    }
    const UnaryOpType op0 = op.operands.operand_operations[0];
    const UnaryOpType op1 = op.operands.operand_operations[1];
    if (!first_operation_allowed(op0) || !second_operation_allowed(op1)) {
        c.errored = true;
        return;
    }
    // Both tests depend on the float types lying in contiguous ranges of the enum.
    const bool float_arith = op.type >= B::AddSingle && op.type <= B::DivDouble;
    const bool float_compare = op.type >= B::EqualSingle && op.type <= B::LessEqualDouble;
    if (float_arith || float_compare) {
        if (instr.reloc_type != 0 || !emit_float_binary(e, op, instr)) {
            c.errored = true;
        }
        return;
    }
    if (op.type == B::False) {
        a.xor_(x86::eax, x86::eax);
        c.errored |= !live::store_operand(e, op.output, instr, x86::rax);
        return;
    }
    // True, and every type after False, fail the batch.
    if (op.type == B::True || op.type > B::False) {
        c.errored = true;
        return;
    }

    // Second input: an immediate, a guest register's home, or rcx.
    Source b;
    if (instr.reloc_type != 0) {
        // Only the low half of a relocated address, added by an add or a load, is accepted.
        const bool accepted = instr.reloc_type == kRelocLo16 && live::immediate_of(in1, instr).has_value() &&
                              (op.type == B::Add32 || op.type == B::Add64 || is_load(op.type));
        if (!accepted) {
            c.errored = true;
            return;
        }
        if (!live::load_relocated_address(e, inputs, instr, x86::rcx)) {
            c.errored = true;
            return;
        }
        // Only the low 16 bits, sign-extended, are added. Example: for 0x8001A000, cx = 0xA000, so
        // -0x6000 is added; the paired LoadUpper rounds its half to match. b stays empty, so apply
        // reads rcx.
        a.movsx(x86::rcx, x86::cx);
    } else if (auto imm = live::immediate_of(in1, instr)) {
        b.imm = *imm;
        // Masks on immediates are applied here, at translation time.
        if (op1 == UnaryOpType::Mask5) *b.imm &= 31;
        if (op1 == UnaryOpType::Mask6) *b.imm &= 63;
    } else if (op1 == UnaryOpType::Mask5 || op1 == UnaryOpType::Mask6 || !take_register_source(e, in1, instr, b)) {
        if (!live::load_operand(e, in1, instr, x86::rcx)) {
            c.errored = true;
            return;
        }
        if (op1 == UnaryOpType::Mask5) a.and_(x86::ecx, 31);
        if (op1 == UnaryOpType::Mask6) a.and_(x86::ecx, 63);
    }

    // The result is built in the output's home when it has one that the
    // second input does not read, else in rax.
    const x86::Gp* out_home = live::gpr_register(e, op.output, instr);
    // Example: for addu $a, $b, $a the output's home is also the second input, so the sum is built
    // in rax; building it in the home would overwrite $a before it is added.
    const x86::Gp w = out_home != nullptr && !(b.reg && *b.reg == *out_home) ? *out_home : x86::rax;
    const x86::Gp* in0_home = live::gpr_register(e, in0, instr);
    if (is_load(op.type)) {
        // Loads address memory through the base register's home directly.
        GuestAddress address{x86::rax};
        // With a home and an immediate the address is that home plus the displacement, with no
        // add; otherwise the sum is formed in rax.
        if (in0_home != nullptr && b.imm) {
            address = {*in0_home, static_cast<int32_t>(*b.imm)};
        } else {
            c.errored |= !live::load_operand(e, in0, instr, x86::rax);
            apply(b, [&](auto&& x, auto&& y) { a.add(x, y); });
        }
        c.errored |= !emit_load(e, op, instr, address, live::is_word_low(op.output) ? x86::rax : w);
        return;
    }
    // First input into w; r0 | b, r0 ^ b and r0 + b are b.
    const auto first = live::immediate_of(in0, instr);
    // Example: addiu $t0, $zero, 5 becomes a single mov of 5 into w. ZeroExtend32 is excluded
    // because it needs the first input loaded.
    const bool moves_second = first == 0 && op0 != UnaryOpType::ZeroExtend32 &&
                              (op.type == B::Or || op.type == B::Xor || op.type == B::Add32 || op.type == B::Add64);
    if (moves_second) {
        apply(b, [&](auto&& x, auto&& y) { a.mov(x, y); }, w);
    } else {
        if (!live::load_operand(e, in0, instr, w)) {
            c.errored = true;
            return;
        }
        if (op0 == UnaryOpType::ZeroExtend32) {
            a.mov(w.r32(), w.r32());
        }
    }
    // Adding, subtracting, ORing or XORing an immediate 0 leaves w as it is. An AND with 0 still
    // runs.
    const bool adds_nothing = moves_second || (b.imm == 0 && (op.type == B::Add32 || op.type == B::Add64 ||
                                                              op.type == B::Sub32 || op.type == B::Sub64 ||
                                                              op.type == B::Or || op.type == B::Xor));
    switch (adds_nothing ? B::False : op.type) {
    case B::False: break;
    case B::Add32:
    case B::Add64: apply(b, [&](auto&& x, auto&& y) { a.add(x, y); }, w); break;
    case B::Sub32:
    case B::Sub64: apply(b, [&](auto&& x, auto&& y) { a.sub(x, y); }, w); break;
    case B::And: apply(b, [&](auto&& x, auto&& y) { a.and_(x, y); }, w); break;
    case B::Or: apply(b, [&](auto&& x, auto&& y) { a.or_(x, y); }, w); break;
    case B::Xor: apply(b, [&](auto&& x, auto&& y) { a.xor_(x, y); }, w); break;
    case B::Nor:
        apply(b, [&](auto&& x, auto&& y) { a.or_(x, y); }, w);
        a.not_(w);
        break;
    case B::ShiftLeft32:
    case B::ShiftLeft64:
    case B::ShiftRightLogical32:
    case B::ShiftRightLogical64:
    case B::ShiftRightArith32:
    case B::ShiftRightArith64: emit_shift(a, op.type, b, w); break;
    case B::Equal:
    case B::NotEqual:
    case B::Less:
    case B::LessEqual:
    case B::Greater:
    case B::GreaterEqual:
        apply(b, [&](auto&& x, auto&& y) { a.cmp(x, y); }, w);
        // The compare is signed only when the first operand carries AsSigned64; otherwise the
        // unsigned setcc is used.
        emit_set(a, op.type, op0 == UnaryOpType::AsSigned64, w);
        break;
    default: c.errored = true; return;
    }
    // A 32-bit result is sign-extended, unless it is an immediate that is
    // already its own sign extension.
    const bool extended_immediate = moves_second && b.imm && *b.imm == static_cast<int32_t>(*b.imm);
    if ((op.type == B::Add32 || op.type == B::Sub32 || op.type == B::ShiftLeft32 ||
         op.type == B::ShiftRightLogical32 || op.type == B::ShiftRightArith32) &&
        !extended_immediate) {
        a.movsxd(w, w.r32());
    }
    c.errored |= !live::store_operand(e, op.output, instr, w);
}

namespace {

const void* conversion_helper(UnaryOpType type) {
    using U = UnaryOpType;
    switch (type) {
    case U::CvtWordFromSingle: return reinterpret_cast<const void*>(&live::do_cvt_w_s);
    case U::CvtWordFromDouble: return reinterpret_cast<const void*>(&live::do_cvt_w_d);
    case U::CvtLongFromSingle: return reinterpret_cast<const void*>(&live::do_cvt_l_s);
    case U::CvtLongFromDouble: return reinterpret_cast<const void*>(&live::do_cvt_l_d);
    case U::TruncWordFromSingle: return reinterpret_cast<const void*>(&live::do_trunc_w_s);
    case U::TruncWordFromDouble: return reinterpret_cast<const void*>(&live::do_trunc_w_d);
    case U::TruncLongFromSingle: return reinterpret_cast<const void*>(&live::do_trunc_l_s);
    case U::TruncLongFromDouble: return reinterpret_cast<const void*>(&live::do_trunc_l_d);
    case U::RoundWordFromSingle: return reinterpret_cast<const void*>(&live::do_round_w_s);
    case U::RoundWordFromDouble: return reinterpret_cast<const void*>(&live::do_round_w_d);
    case U::RoundLongFromSingle: return reinterpret_cast<const void*>(&live::do_round_l_s);
    case U::RoundLongFromDouble: return reinterpret_cast<const void*>(&live::do_round_l_d);
    case U::CeilWordFromSingle: return reinterpret_cast<const void*>(&live::do_ceil_w_s);
    case U::CeilWordFromDouble: return reinterpret_cast<const void*>(&live::do_ceil_w_d);
    case U::CeilLongFromSingle: return reinterpret_cast<const void*>(&live::do_ceil_l_s);
    case U::CeilLongFromDouble: return reinterpret_cast<const void*>(&live::do_ceil_l_d);
    case U::FloorWordFromSingle: return reinterpret_cast<const void*>(&live::do_floor_w_s);
    case U::FloorWordFromDouble: return reinterpret_cast<const void*>(&live::do_floor_w_d);
    case U::FloorLongFromSingle: return reinterpret_cast<const void*>(&live::do_floor_l_s);
    case U::FloorLongFromDouble: return reinterpret_cast<const void*>(&live::do_floor_l_d);
    default: return nullptr;
    }
}

// Decides whether the helper's input is loaded into xmm0 with movss or with movsd.
bool input_is_single(UnaryOpType type) {
    using U = UnaryOpType;
    switch (type) {
    case U::CvtWordFromSingle:
    case U::CvtLongFromSingle:
    case U::TruncWordFromSingle:
    case U::TruncLongFromSingle:
    case U::RoundWordFromSingle:
    case U::RoundLongFromSingle:
    case U::CeilWordFromSingle:
    case U::CeilLongFromSingle:
    case U::FloorWordFromSingle:
    case U::FloorLongFromSingle: return true;
    default: return false;
    }
}

// Float-typed unary operations; false when the type is none of them.
bool emit_float_unary(Emitter& e, const UnaryOp& op, const InstructionContext& instr, bool& ok) {
    x86::Assembler& a = e.as();
    using U = UnaryOpType;
    namespace I = asmjit::x86::Inst;
    // xmm0 = operation(input), then the output = xmm0.
    auto convert = [&](asmjit::InstId operation) {
        a.emit(operation, x86::xmm0, live::float_source(e, op.input, instr));
        live::store_float(e, op.output, instr, x86::xmm0);
    };
    ok = true;
    switch (op.type) {
    case U::NegateSingle:
    case U::AbsSingle:
        ok = live::load_operand(e, op.input, instr, x86::rax);
        // The sign bit is flipped or cleared on the integer bits, with no float instruction.
        // Example: 1.0f, 0x3F800000, is negated to 0xBF800000.
        op.type == U::NegateSingle ? a.xor_(x86::eax, 0x80000000u) : a.and_(x86::eax, 0x7FFFFFFF);
        ok = ok && live::store_operand(e, op.output, instr, x86::rax);
        return true;
    case U::NegateDouble:
    case U::AbsDouble:
        ok = live::load_operand(e, op.input, instr, x86::rax);
        // btc flips and btr clears bit 63, the sign of a double.
        op.type == U::NegateDouble ? a.btc(x86::rax, 63) : a.btr(x86::rax, 63);
        ok = ok && live::store_operand(e, op.output, instr, x86::rax);
        return true;
    case U::SqrtSingle: convert(I::kIdSqrtss); return true;
    case U::SqrtDouble: convert(I::kIdSqrtsd); return true;
    case U::CvtSingleFromWord:
    case U::CvtDoubleFromWord:
    case U::CvtSingleFromLong:
    case U::CvtDoubleFromLong: {
        ok = live::load_operand(e, op.input, instr, x86::rax);
        const bool word = op.type == U::CvtSingleFromWord || op.type == U::CvtDoubleFromWord;
        // Word conversions read eax as a signed 32-bit integer; long conversions read all of rax.
        const x86::Gp src = word ? x86::Gp(x86::eax) : x86::Gp(x86::rax);
        // cvtsi2ss and cvtsi2sd write only the low part of xmm0, so clearing it first stops the
        // result depending on xmm0's old value.
        a.xorps(x86::xmm0, x86::xmm0);
        if (op.type == U::CvtSingleFromWord || op.type == U::CvtSingleFromLong) {
            a.cvtsi2ss(x86::xmm0, src);
        } else {
            a.cvtsi2sd(x86::xmm0, src);
        }
        live::store_float(e, op.output, instr, x86::xmm0);
        return true;
    }
    case U::CvtDoubleFromSingle: convert(I::kIdCvtss2sd); return true;
    case U::CvtSingleFromDouble: convert(I::kIdCvtsd2ss); return true;
    default: break;
    }
    const void* helper = conversion_helper(op.type);
    if (helper == nullptr) {
        return false;
    }
    e.begin_call();
    // The input is placed in xmm0, the first float argument register, and the integer result comes
    // back in rax.
    load_xmm0(a, input_is_single(op.type) ? I::kIdMovss : I::kIdMovsd, live::float_source(e, op.input, instr));
    e.call_host(helper);
    e.end_call();
    // The output is fetched after the call: an odd register's word is reached
    // through f_odd, read now, never through a register the call clobbered.
    ok = live::store_operand(e, op.output, instr, x86::rax);
    return true;
}

} // namespace

void LiveGenerator::process_unary_op(const UnaryOp& op, const InstructionContext& instr) const {
    live::LiveGeneratorContext& c = *context;
    Emitter& e = c.emitter;
    x86::Assembler& a = e.as();
    using U = UnaryOpType;
    if (live::outputs_to_zero(op.output, instr)) {
        return;
    }
    if ((live::is_word_low(op.output) && live::is_word_low(op.input)) || live::is_word_high(op.output) ||
        live::is_word_high(op.input)) {
        c.errored = true;
        return;
    }
    if (instr.reloc_type != 0) {
        // Relocations are accepted only on the upper half of a LoadUpper with an unsigned 16-bit
        // immediate.
        if (op.type != U::LoadUpper || op.input != Operand::ImmUnsigned16 || instr.reloc_type != kRelocHi16) {
            c.errored = true;
            return;
        }
        // The upper half, rounded for the sign of the lower half that the
        // paired instruction adds.
        if (!live::load_relocated_address(e, inputs, instr, x86::rax)) {
            c.errored = true;
            return;
        }
        // Example: for 0x8001A000 the low half sign-extends to -0x6000, so rax = 0x8001A000 +
        // 0x6000 = 0x80020000. The paired instruction's -0x6000 then gives back 0x8001A000.
        a.movsx(x86::rcx, x86::ax);
        a.sub(x86::rax, x86::rcx);
        a.movsxd(x86::rax, x86::eax);
        c.errored |= !live::store_operand(e, op.output, instr, x86::rax);
        return;
    }
    switch (op.type) {
    case U::None:
        // Views copy their own width: a single 4 bytes, as the C path does.
        c.errored |= !live::load_operand(e, op.input, instr, x86::rax) ||
                     !live::store_operand(e, op.output, instr, x86::rax);
        return;
    case U::SignExtend32:
    case U::TruncateToInt32:
        c.errored |= !live::load_operand(e, op.input, instr, x86::rax);
        a.movsxd(x86::rax, x86::eax);
        c.errored |= !live::store_operand(e, op.output, instr, x86::rax);
        return;
    case U::LoadUpper: {
        const auto imm = live::immediate_of(op.input, instr);
        if (!imm || op.input == Operand::Rd || op.input == Operand::Rs || op.input == Operand::Rt) {
            c.errored = true;
            return;
        }
        // The immediate is shifted into the upper half and the 32-bit result sign-extended.
        // Example: 0x8001 gives 0xFFFFFFFF80010000.
        a.mov(x86::rax, static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(*imm) << 16)));
        c.errored |= !live::store_operand(e, op.output, instr, x86::rax);
        return;
    }
    // These types only modify operands; as operations on their own they fail the batch.
    case U::ZeroExtend32:
    case U::AsSigned64:
    case U::AsUnsigned64:
    case U::Mask5:
    case U::Mask6: c.errored = true; return;
    default: break;
    }
    bool ok = true;
    if (!emit_float_unary(e, op, instr, ok) || !ok) {
        c.errored = true;
    }
}

namespace {

const void* unaligned_store_helper(StoreOpType type) {
    switch (type) {
    case StoreOpType::StoreWordLeft: return reinterpret_cast<const void*>(&live::do_swl);
    case StoreOpType::StoreWordRight: return reinterpret_cast<const void*>(&live::do_swr);
    case StoreOpType::StoreDoublewordLeft: return reinterpret_cast<const void*>(&live::do_sdl);
    default: return reinterpret_cast<const void*>(&live::do_sdr);
    }
}

} // namespace

void LiveGenerator::process_store_op(const StoreOp& op, const InstructionContext& instr) const {
    live::LiveGeneratorContext& c = *context;
    Emitter& e = c.emitter;
    x86::Assembler& a = e.as();
    using S = StoreOpType;
    if (op.type > S::StoreWordCop1) {
        return;
    }
    if (instr.reloc_type != 0 && instr.reloc_type != kRelocLo16) {
        c.errored = true;
        return;
    }
    // The value: a guest register's home for the narrow stores, else rcx.
    const bool narrow = op.type == S::StoreWord || op.type == S::StoreHalf || op.type == S::StoreByte;
    const x86::Gp* value_home = live::gpr_register(e, op.value_input, instr);
    const x86::Gp value = narrow && value_home != nullptr ? *value_home : x86::rcx;
    // swc1 of a held slot stores its low word straight from the xmm register.
    const live::FprHome* float_home =
        op.type == S::StoreWordCop1 ? live::float_word_home(e, op.value_input, instr) : nullptr;
    // A swc1 from a held float slot needs no integer load.
    if (value == x86::rcx && float_home == nullptr && !live::load_operand(e, op.value_input, instr, x86::rcx)) {
        c.errored = true;
        return;
    }
    // The address: the base register's home plus the offset when it has a
    // home, else computed in rax.
    const x86::Gp* base_home = e.gpr_home(instr.rs);
    GuestAddress address{x86::rax};
    if (instr.reloc_type == kRelocLo16) {
        // The low 16 bits of the relocated address, sign-extended, plus the base register; with rs
        // 0 nothing is added.
        if (!live::load_relocated_address(e, inputs, instr, x86::rax)) {
            c.errored = true;
            return;
        }
        a.movsx(x86::rax, x86::ax);
        if (base_home != nullptr) {
            a.add(x86::rax, *base_home);
        } else if (instr.rs != 0) {
            a.add(x86::rax, e.gpr_slot(instr.rs));
        }
    } else if (base_home != nullptr) {
        // The 16-bit offset is sign-extended into the displacement.
        address = {*base_home, static_cast<int16_t>(instr.imm16)};
    } else if (instr.rs != 0) {
        a.mov(x86::rax, e.gpr_slot(instr.rs));
        address.displacement = static_cast<int16_t>(instr.imm16);
    } else {
        // With rs 0 the address is the sign-extended offset alone.
        a.mov(x86::rax, static_cast<int64_t>(static_cast<int16_t>(instr.imm16)));
    }
    const x86::Gp& memory = live::reg::memory_base;
    switch (op.type) {
    case S::StoreDoubleword:
    case S::StoreDoublewordCop1:
        // The halves are swapped into the two host-order words that emit_load's rol swaps back.
        a.rol(x86::rcx, 32);
        a.mov(x86::qword_ptr(memory, address.base, 0, address.displacement), x86::rcx);
        return;
    case S::StoreWord:
    case S::StoreWordCop1:
        if (float_home != nullptr) {
            // movd stores the low 32 bits of the xmm home.
            a.movd(x86::dword_ptr(memory, address.base, 0, address.displacement), float_home->reg);
        } else {
            a.mov(x86::dword_ptr(memory, address.base, 0, address.displacement), value.r32());
        }
        return;
    case S::StoreHalf:
        address_in_rax(a, address, 2);
        a.mov(x86::word_ptr(memory, x86::rax), value.r16());
        return;
    case S::StoreByte:
        address_in_rax(a, address, 3);
        a.mov(x86::byte_ptr(memory, x86::rax), value.r8());
        return;
    default: {
        const auto& args = e.abi().integer_args;
        // rcx may be an argument register (Win64): place it first.
        address_in_rax(a, address, 0);
        e.begin_call();
        // The value and address are staged in r8 and r9, so no argument register is written before
        // rcx and rax have been read.
        a.mov(x86::r8, x86::rcx);
        a.mov(x86::r9, x86::rax);
        a.mov(args[2], x86::r8);
        a.mov(args[1], x86::r9);
        e.move_rdram_to(args[0]);
        e.call_host(unaligned_store_helper(op.type));
        e.end_call();
        return;
    }
    }
}

void LiveGenerator::emit_branch_condition(const ConditionalBranchOp& op, const InstructionContext& instr) const {
    live::LiveGeneratorContext& c = *context;
    Emitter& e = c.emitter;
    x86::Assembler& a = e.as();
    using B = BinaryOpType;
    const UnaryOpType op0 = op.operands.operand_operations[0];
    const UnaryOpType op1 = op.operands.operand_operations[1];
    const Operand in0 = op.operands.operands[0];
    const Operand in1 = op.operands.operands[1];
    // Only one conditional block can be open at a time.
    if (c.open_branch) {
        fmt::print(stderr, "Live code in {} opens a conditional block while another is open\n", c.function_name);
        c.errored = true;
        return;
    }
    // Only plain or AsSigned64 first operands, plain second operands and integer comparisons are
    // handled; anything else fails the batch.
    if ((op0 != UnaryOpType::None && op0 != UnaryOpType::AsSigned64) || op1 != UnaryOpType::None ||
        live::is_word_low(in0) || live::is_word_low(in1) || instr.reloc_type != 0 ||
        op.comparison < B::Equal || op.comparison > B::GreaterEqual) {
        c.errored = true;
        return;
    }
    // The first input is compared in its host register when it has one.
    x86::Gp left = x86::rax;
    if (const x86::Gp* home = live::gpr_register(e, in0, instr)) {
        left = *home;
    } else if (!live::load_operand(e, in0, instr, x86::rax)) {
        c.errored = true;
        return;
    }
    Source b;
    if (auto imm = live::immediate_of(in1, instr)) {
        b.imm = *imm;
    } else if (!take_register_source(e, in1, instr, b) && !live::load_operand(e, in1, instr, x86::rcx)) {
        c.errored = true;
        return;
    }
    apply(b, [&](auto&& x, auto&& y) { a.cmp(x, y); }, left);
    // Jump over the block when the branch is not taken.
    const bool is_signed = op0 == UnaryOpType::AsSigned64;
    const asmjit::Label skip = a.newLabel();
    // Each jump is the inverse of the comparison, so the block is skipped when the branch is not
    // taken. Example: a signed Less jumps with jge.
    switch (op.comparison) {
    case B::Equal: a.jne(skip); break;
    case B::NotEqual: a.je(skip); break;
    case B::Less: is_signed ? a.jge(skip) : a.jae(skip); break;
    case B::LessEqual: is_signed ? a.jg(skip) : a.ja(skip); break;
    case B::Greater: is_signed ? a.jle(skip) : a.jbe(skip); break;
    default: is_signed ? a.jl(skip) : a.jb(skip); break;
    }
    c.open_branch = skip;
}

namespace {

// rax = rs, rcx = rt, each the register's value or 0 for register 0, loaded
// with `load` (sign-extending, zero-extending or whole).
enum class Width { Signed32, Unsigned32, Whole };

// Register 0 reads as zero. Otherwise the value comes from the home or from the context slot at
// 8*n, where the 32-bit forms read the slot's low dword.
void load_pair(Emitter& e, int rs, int rt, Width width) {
    x86::Assembler& a = e.as();
    auto load = [&](int n, const x86::Gp& dst) {
        if (n == 0) {
            a.xor_(dst.r32(), dst.r32());
            return;
        }
        if (const x86::Gp* home = e.gpr_home(n)) {
            switch (width) {
            case Width::Signed32: a.movsxd(dst, home->r32()); break;
            case Width::Unsigned32: a.mov(dst.r32(), home->r32()); break;
            case Width::Whole: a.mov(dst, *home); break;
            }
            return;
        }
        switch (width) {
        case Width::Signed32: a.movsxd(dst, x86::dword_ptr(live::reg::context, 8 * n)); break;
        case Width::Unsigned32: a.mov(dst.r32(), x86::dword_ptr(live::reg::context, 8 * n)); break;
        case Width::Whole: a.mov(dst, e.gpr_slot(n)); break;
        }
    };
    load(rs, x86::rax);
    load(rt, x86::rcx);
}

// The console's results of a zero divisor: hi = the dividend (rax, already
// in its register form), lo = -1, or +1 for a negative signed dividend.
void emit_division_by_zero(Emitter& e, bool is_signed) {
    x86::Assembler& a = e.as();
    a.mov(live::reg::hi, x86::rax);
    a.mov(live::reg::lo, -1);
    if (is_signed) {
        const asmjit::Label non_negative = a.newLabel();
        a.test(x86::rax, x86::rax);
        a.jns(non_negative);
        a.mov(live::reg::lo, 1);
        e.bind(non_negative);
    }
}

} // namespace

void LiveGenerator::emit_muldiv(InstrId id, int rs, int rt) const {
    Emitter& e = context->emitter;
    x86::Assembler& a = e.as();
    const x86::Gp& hi = live::reg::hi;
    const x86::Gp& lo = live::reg::lo;
    switch (id) {
    case InstrId::cpu_mult:
    case InstrId::cpu_multu:
        load_pair(e, rs, rt, id == InstrId::cpu_mult ? Width::Signed32 : Width::Unsigned32);
        // Both factors were extended to 64 bits, so one 64-bit imul gives the full 32x32 product.
        // Example: 0x10000 * 0x10000 = 0x100000000 gives lo = 0 and hi = 1.
        a.imul(x86::rax, x86::rcx);
        a.movsxd(lo, x86::eax);
        a.sar(x86::rax, 32);
        a.mov(hi, x86::rax);
        return;
    case InstrId::cpu_dmult:
    case InstrId::cpu_dmultu:
        load_pair(e, rs, rt, Width::Whole);
        // The one-operand forms give the 128-bit product in rdx:rax: lo is the low half, hi the
        // high half.
        id == InstrId::cpu_dmult ? a.imul(x86::rcx) : a.mul(x86::rcx);
        a.mov(lo, x86::rax);
        a.mov(hi, x86::rdx);
        return;
    default: break;
    }
    const bool is_signed = id == InstrId::cpu_div || id == InstrId::cpu_ddiv;
    const bool wide = id == InstrId::cpu_ddiv || id == InstrId::cpu_ddivu;
    // Other ids emit nothing.
    if (id != InstrId::cpu_div && id != InstrId::cpu_divu && !wide) {
        return;
    }
    load_pair(e, rs, rt, wide ? Width::Whole : (is_signed ? Width::Signed32 : Width::Unsigned32));
    const asmjit::Label by_zero = a.newLabel();
    const asmjit::Label done = a.newLabel();
    a.test(x86::rcx, x86::rcx);
    a.jz(by_zero);
    // INT64_MIN / -1 would fault in idiv. With a divisor of 1 the quotient is INT64_MIN and the
    // remainder 0.
    if (id == InstrId::cpu_ddiv) {
        // The one overflowing quotient: the divisor becomes 1.
        const asmjit::Label divide = a.newLabel();
        a.cmp(x86::rcx, -1);
        a.jne(divide);
        a.mov(x86::rdx, INT64_MIN);
        a.cmp(x86::rax, x86::rdx);
        a.jne(divide);
        a.mov(x86::ecx, 1);
        e.bind(divide);
    }
    if (is_signed) {
        // cqo sign-extends rax into rdx for idiv; the unsigned path zeroes edx instead.
        a.cqo();
        a.idiv(x86::rcx);
    } else {
        a.xor_(x86::edx, x86::edx);
        a.div(x86::rcx);
    }
    if (wide) {
        a.mov(lo, x86::rax);
        a.mov(hi, x86::rdx);
    } else {
        // 32-bit division inputs are 64-bit extended values, so INT32_MIN / -1 cannot fault. Its
        // quotient 0x80000000 sign-extends back to INT32_MIN.
        a.movsxd(lo, x86::eax);
        a.movsxd(hi, x86::edx);
    }
    a.jmp(done);
    e.bind(by_zero);
    // divu loaded a zero-extended dividend; hi must hold it sign-extended. Example: 0xFFFFFFFF
    // becomes 0xFFFFFFFFFFFFFFFF.
    if (!wide && !is_signed) {
        a.movsxd(x86::rax, x86::eax);
    }
    emit_division_by_zero(e, is_signed);
    e.bind(done);
}

} // namespace D64Ovodir
