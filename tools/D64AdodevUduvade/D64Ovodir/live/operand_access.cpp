/*
 * Emits x86 code through asmjit that moves instruction operands between host registers and the
 * guest state kept behind reg::context. Each Operand is resolved against an InstructionContext
 * into a GPR index, an FPR index, an immediate or a fixed host register. A GPR either has a host
 * register home, lives in its context slot, or is currently mirrored in rax. An FPR either has an
 * XMM home, which may hold only its low word, or lives in its 8-byte slot. load_operand and
 * store_operand serve integer views, float_source and store_float serve single and double views,
 * and both integer paths refuse word-high views.
 */
#include "operand_access.hpp"

namespace D64Ovodir::live {

namespace x86 = asmjit::x86;

namespace {

// Any value in this register is overwritten whenever word_low addresses an odd register.
const x86::Gp& kOddScratch = reg::odd_fpr_scratch;

// Returns -1 for non-GPR operands, so callers test n >= 0 or n > 0 to tell GPRs apart and to give
// index 0 its own handling.
int gpr_of(Operand operand, const InstructionContext& instr) {
    switch (operand) {
    case Operand::Rd: return instr.rd;
    case Operand::Rs: return instr.rs;
    case Operand::Rt: return instr.rt;
    default: return -1;
    }
}

// Every width of a view maps to the same field; the width is decided separately by is_single,
// is_word_low and is_word_high.
int fpr_of(Operand operand, const InstructionContext& instr) {
    switch (operand) {
    case Operand::FdSingle:
    case Operand::FdDouble:
    case Operand::FdWordLow:
    case Operand::FdWordHigh:
    case Operand::FdDoubleword: return instr.fd;
    case Operand::FsSingle:
    case Operand::FsDouble:
    case Operand::FsWordLow:
    case Operand::FsWordHigh:
    case Operand::FsDoubleword: return instr.fs;
    case Operand::FtSingle:
    case Operand::FtDouble:
    case Operand::FtWordLow:
    case Operand::FtWordHigh:
    case Operand::FtDoubleword: return instr.ft;
    default: return -1;
    }
}

bool is_single(Operand operand) {
    return operand == Operand::FdSingle || operand == Operand::FsSingle || operand == Operand::FtSingle;
}

// The 4-byte word of a word-low view: slot n for even n, through f_odd for
// odd n (which follows the FR mode the runtime sets).
x86::Mem word_low(Emitter& e, int n) {
    if ((n & 1) == 0) {
        return x86::dword_ptr(reg::context, kFprOffset + 8 * n);
    }
    // For odd n the word sits at (n - 1) * 8 from the loaded pointer, so n = 3 gives offset 16.
    e.as().mov(kOddScratch, e.f_odd_pointer());
    return x86::dword_ptr(kOddScratch, (n - 1) * 8);
}

const x86::Gp* host_register(Operand operand) {
    switch (operand) {
    case Operand::Cop1Condition: return &reg::cop1_condition;
    case Operand::Hi: return &reg::hi;
    case Operand::Lo: return &reg::lo;
    default: return nullptr;
    }
}

} // namespace

bool is_word_low(Operand operand) {
    return operand == Operand::FdWordLow || operand == Operand::FsWordLow || operand == Operand::FtWordLow;
}

bool is_word_high(Operand operand) {
    return operand == Operand::FdWordHigh || operand == Operand::FsWordHigh || operand == Operand::FtWordHigh;
}

bool is_float_view(Operand operand) {
    switch (operand) {
    case Operand::FdSingle:
    case Operand::FsSingle:
    case Operand::FtSingle:
    case Operand::FdDouble:
    case Operand::FsDouble:
    case Operand::FtDouble: return true;
    default: return false;
    }
}

bool outputs_to_zero(Operand operand, const InstructionContext& instr) {
    return gpr_of(operand, instr) == 0;
}

// ImmSigned16 sign-extends through int16_t, so imm16 0xFFFF gives -1 here but 65535 for
// ImmUnsigned16, and ShiftAmountPlus32 with sa 5 gives 37. A GPR counts as immediate 0 only when
// its index is 0.
std::optional<int64_t> immediate_of(Operand operand, const InstructionContext& instr) {
    switch (operand) {
    case Operand::ImmUnsigned16: return instr.imm16;
    case Operand::ImmSigned16: return static_cast<int16_t>(instr.imm16);
    case Operand::ShiftAmount: return instr.sa;
    case Operand::ShiftAmountPlus32: return instr.sa + 32;
    case Operand::Zero: return 0;
    case Operand::Rd:
    case Operand::Rs:
    case Operand::Rt:
        if (gpr_of(operand, instr) == 0) {
            return 0;
        }
        return std::nullopt;
    default: return std::nullopt;
    }
}

bool load_operand(Emitter& e, Operand operand, const InstructionContext& instr, const x86::Gp& dst) {
    x86::Assembler& a = e.as();
    if (is_word_high(operand)) {
        return false;
    }
    // Immediates are tried first, so GPR index 0 becomes mov dst, 0 before any home lookup.
    if (auto imm = immediate_of(operand, instr)) {
        a.mov(dst, *imm);
        return true;
    }
    if (const x86::Gp* host = host_register(operand)) {
        a.mov(dst, *host);
        return true;
    }
    // Index 0 was already handled above, hence n > 0. The home register wins; otherwise the slot
    // is read unless rax already mirrors it.
    if (const int n = gpr_of(operand, instr); n > 0) {
        if (const x86::Gp* home = e.gpr_home(n)) {
            if (*home != dst) {
                a.mov(dst, *home);
            }
        } else if (!e.rax_holds(n)) {
            a.mov(dst, e.gpr_slot(n));
        } else if (dst != x86::rax) {
            a.mov(dst, x86::rax);
        }
        return true;
    }
    const int n = fpr_of(operand, instr);
    if (n < 0) {
        return false;
    }
    // Word-low and single views move 4 bytes; every other FPR view moves all 8.
    const bool four_bytes = is_word_low(operand) || is_single(operand);
    // The home serves directly when it holds every byte requested, and a low-word-only home is
    // enough for 4-byte views.
    if (const FprHome* home = e.fpr_home(n); home != nullptr && (four_bytes || !home->low_word_only)) {
        four_bytes ? a.movd(dst.r32(), home->reg) : a.movq(dst, home->reg);
    } else if (home != nullptr) {
        // 8 bytes of a slot whose high word is in the context.
        a.movss(x86::dword_ptr(reg::context, kFprOffset + 8 * n), home->reg);
        // The low word was written back just above, so this 8-byte read sees both halves current.
        a.mov(dst, e.fpr_slot(n));
    } else if (is_word_low(operand)) {
        // Single views read the slot at 8 * n even for odd n, while word-low views go through
        // word_low.
        a.mov(dst.r32(), word_low(e, n));
    } else if (is_single(operand)) {
        a.mov(dst.r32(), x86::dword_ptr(reg::context, kFprOffset + 8 * n));
    } else {
        a.mov(dst, e.fpr_slot(n));
    }
    return true;
}

bool store_operand(Emitter& e, Operand operand, const InstructionContext& instr, const x86::Gp& src) {
    x86::Assembler& a = e.as();
    if (const x86::Gp* host = host_register(operand)) {
        a.mov(*host, src);
        return true;
    }
    // Index 0 is accepted. A home is still written, but without one the write is dropped and still
    // reported as handled.
    if (const int n = gpr_of(operand, instr); n >= 0) {
        if (const x86::Gp* home = e.gpr_home(n)) {
            if (*home != src) {
                a.mov(*home, src);
            }
        } else if (n != 0) {
            a.mov(e.gpr_slot(n), src);
            // Lets a later load of n copy from rax instead of memory.
            if (src == x86::rax) {
                e.note_rax_holds(n);
            }
        }
        return true;
    }
    const int n = fpr_of(operand, instr);
    // Refused only after host registers and GPRs were tried.
    if (n < 0 || is_word_high(operand)) {
        return false;
    }
    if (const FprHome* home = e.fpr_home(n)) {
        const bool four_bytes = is_word_low(operand) || is_single(operand);
        // movd into an XMM register zeroes its upper bits, which is acceptable because this home
        // tracks only the low word.
        if (four_bytes && home->low_word_only) {
            a.movd(home->reg, src.r32());
        } else if (four_bytes) {
            // 4 bytes into the low half of the home, the high half kept.
            a.movd(x86::xmm0, src.r32());
            // xmm0 is clobbered because a register-to-register movss merges only the low 4 bytes
            // into the home.
            a.movss(home->reg, x86::xmm0);
        } else if (home->low_word_only) {
            // The full 8 bytes go to the slot, and the low word is also copied into the home so
            // both stay in agreement.
            a.mov(e.fpr_slot(n), src);
            a.movd(home->reg, src.r32());
        } else {
            a.movq(home->reg, src);
        }
    } else if (is_word_low(operand)) {
        a.mov(word_low(e, n), src.r32());
    } else if (is_single(operand)) {
        a.mov(x86::dword_ptr(reg::context, kFprOffset + 8 * n), src.r32());
    } else {
        a.mov(e.fpr_slot(n), src);
    }
    return true;
}

// A memory operand is offered only for a nonzero GPR without a home. nullopt tells the caller to
// use a register or an immediate instead.
std::optional<x86::Mem> gpr_memory(Emitter& e, Operand operand, const InstructionContext& instr) {
    const int n = gpr_of(operand, instr);
    if (n <= 0 || e.gpr_home(n) != nullptr) {
        return std::nullopt;
    }
    return e.gpr_slot(n);
}

const x86::Gp* gpr_register(Emitter& e, Operand operand, const InstructionContext& instr) {
    return e.gpr_home(gpr_of(operand, instr));
}

// Only word-low views expose the home; every other view gets null.
const FprHome* float_word_home(Emitter& e, Operand operand, const InstructionContext& instr) {
    return is_word_low(operand) ? e.fpr_home(fpr_of(operand, instr)) : nullptr;
}

asmjit::Operand float_source(Emitter& e, Operand operand, const InstructionContext& instr) {
    const int n = fpr_of(operand, instr);
    const FprHome* home = e.fpr_home(n);
    // A single view always fits the home, while a double view needs a home that holds all 8 bytes.
    if (home != nullptr && (is_single(operand) || !home->low_word_only)) {
        return home->reg;
    }
    if (home != nullptr) {
        // A double view of a slot whose high word is in the context.
        e.as().movss(x86::dword_ptr(reg::context, kFprOffset + 8 * n), home->reg);
        return e.fpr_slot(n);
    }
    // Without a home, a single view is the low 4 bytes of slot n.
    if (is_single(operand)) {
        return x86::dword_ptr(reg::context, kFprOffset + 8 * n);
    }
    return e.fpr_slot(n);
}

void store_float(Emitter& e, Operand operand, const InstructionContext& instr, const x86::Xmm& value) {
    x86::Assembler& a = e.as();
    const int n = fpr_of(operand, instr);
    const bool single = is_single(operand);
    const FprHome* home = e.fpr_home(n);
    if (home == nullptr) {
        single ? a.movss(x86::dword_ptr(reg::context, kFprOffset + 8 * n), value) : a.movsd(e.fpr_slot(n), value);
    } else if (single == home->low_word_only) {
        a.movaps(home->reg, value); // the whole of what the home holds
    } else if (single) {
        a.movss(home->reg, value); // the low word; the high word kept
    } else {
        // A double written to a low-word-only home goes in full to the slot, and the home keeps
        // the value whose low word it tracks.
        a.movsd(e.fpr_slot(n), value);
        a.movaps(home->reg, value);
    }
}

bool load_relocated_address(Emitter& e, const LiveGeneratorInputs& inputs, const InstructionContext& instr,
                            const x86::Gp& dst) {
    // A null table means no addresses are available for this kind of relocation, and false is
    // returned.
    const int32_t* table = instr.reloc_is_reference ? inputs.reference_section_addresses
                                                    : inputs.local_section_addresses;
    if (table == nullptr) {
        return false;
    }
    x86::Assembler& a = e.as();
    // The host address of the table entry is embedded as a 64-bit immediate, so the table must
    // stay at that address while the code runs. The 32-bit entry is then loaded sign-extended.
    a.mov(dst, reinterpret_cast<uint64_t>(table + instr.reloc_section_index));
    a.movsxd(dst, x86::dword_ptr(dst));
    // The offset is added in 32 bits and then sign-extended again, so 0x7FFFFFF0 plus 0x20 gives
    // 0x80000010, which becomes 0xFFFFFFFF80000010.
    if (instr.reloc_target_offset != 0) {
        a.add(dst.r32(), instr.reloc_target_offset);
        a.movsxd(dst, dst.r32());
    }
    return true;
}

} // namespace D64Ovodir::live
