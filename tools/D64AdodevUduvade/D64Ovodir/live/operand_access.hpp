// How the live generator reaches the operands of an operation row: guest
// registers in the context, hi/lo and the COP1 condition in host registers,
// immediates, and relocated addresses read from the section tables.
#pragma once

#include <optional>

#include "D64Ovodir/generator.hpp"
#include "D64Ovodir/live_generator.hpp"
#include "emitter.hpp"

namespace D64Ovodir::live {

bool is_word_low(Operand operand);
bool is_word_high(Operand operand);
bool is_float_view(Operand operand); // single or double view of an FPR slot
bool outputs_to_zero(Operand operand, const InstructionContext& instr);

// The immediate value of an operand that is one (without relocation).
std::optional<int64_t> immediate_of(Operand operand, const InstructionContext& instr);

// dst = the operand's value: 64 bits for integer registers, doubleword views,
// hi/lo/condition; a word-low or single view zero-extended from 32 bits; a
// double view as its bits. False for a word-high view.
bool load_operand(Emitter& e, Operand operand, const InstructionContext& instr, const asmjit::x86::Gp& dst);
// The operand = src: 4 bytes into word-low and single views (an odd
// register's word through `f_odd`, read here, after anything emitted before),
// 8 bytes into the others. Register 0 is never written.
bool store_operand(Emitter& e, Operand operand, const InstructionContext& instr, const asmjit::x86::Gp& src);
// The context slot of a guest integer register operand other than r0 that
// lives in the context.
std::optional<asmjit::x86::Mem> gpr_memory(Emitter& e, Operand operand, const InstructionContext& instr);
// The host register of a guest integer register operand held in one; null
// for any other operand.
const asmjit::x86::Gp* gpr_register(Emitter& e, Operand operand, const InstructionContext& instr);
// The xmm home of a word-low view (an even FPR's low word) that has one;
// null for any other operand.
const FprHome* float_word_home(Emitter& e, Operand operand, const InstructionContext& instr);
// A single or double view as an instruction's source: the FPR's home
// register when it holds the view, else its memory.
asmjit::Operand float_source(Emitter& e, Operand operand, const InstructionContext& instr);
// The single or double view = the low 4 or 8 bytes of `value`.
void store_float(Emitter& e, Operand operand, const InstructionContext& instr, const asmjit::x86::Xmm& value);

// dst = the relocation target's address: the section table entry, read when
// the code runs, plus the target offset; sign-extended from 32 bits. False
// (nothing emitted) when the inputs have no such table.
bool load_relocated_address(Emitter& e, const LiveGeneratorInputs& inputs, const InstructionContext& instr,
                            const asmjit::x86::Gp& dst);

} // namespace D64Ovodir::live
