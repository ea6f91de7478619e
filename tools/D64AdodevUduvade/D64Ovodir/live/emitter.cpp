/*
 * Drives one asmjit code buffer through a batch. enter_function, leave_function and end_function
 * emit the shared prologue and epilogue and bracket each function's code range. begin_call and
 * end_call bracket every host call, so that pinned guest registers are written back before it and
 * reloaded after it. place flattens and links the finished code, then copies it with its unwind
 * tables into executable memory. Protocol slips (an overlapping range, a call outside a call
 * sequence, a clear while in a call) and refused instructions only set error_seen, which place
 * turns into a failure. The unwind tables of every range describe the frame layout recorded from
 * the first prologue.
 */
#include "emitter.hpp"

#include <cstring>

namespace D64Ovodir::live {

namespace x86 = asmjit::x86;

namespace {

// The frame below the saved registers: the shadow space of Win64, one
// 16-byte slot, and 8 bytes more when needed to keep the stack 16-byte
// aligned (the return address and the pushes above it are 8 bytes each).
uint32_t local_bytes(size_t saved_count) {
    // SysV pushes six registers, and 8 (return address) + 48 + 24 = 80 bytes is a multiple of 16.
    // Win64 pushes eight, and 8 + 64 + 32 + 24 = 128 is one as well. With an odd count, for
    // example 5, the sum is 8 + 40 + 16 = 64.
    return saved_count % 2 == 0 ? 24 : 16;
}

asmjit::Environment x64_environment() {
    // The host environment is forced to x86-64, so the buffer always holds 64-bit code.
    asmjit::Environment env = asmjit::Environment::host();
    env.setArch(asmjit::Arch::kX64);
    return env;
}

} // namespace

Emitter::Emitter() {
    code.init(x64_environment());
    // Errors are recorded and not returned per instruction, so emission carries on and place
    // refuses the block at the end.
    code.setErrorHandler(&recorder);
    code.attach(&assembler);
}

void Emitter::enter_function() {
    open_range(true);
    // Every function's prologue is the same bytes: its layout is taken from
    // the first one.
    const bool first = frame_layout.pushes.empty();
    const size_t entry = assembler.offset();
    const auto& saved = abi().callee_saved;
    for (const x86::Gp& r : saved) {
        assembler.push(r);
        if (first) {
            // Each entry pairs the offset just past a push with the pushed register's id, which is
            // what the unwind tables replay. Later prologues record nothing, since their bytes
            // match.
            frame_layout.pushes.push_back(
                {static_cast<uint32_t>(assembler.offset() - entry), static_cast<uint8_t>(r.id())});
        }
    }
    // This is 0 + 24 = 24 bytes on SysV and 32 + 24 = 56 on Win64. leave_function must add back
    // exactly this amount.
    const uint32_t allocation = abi().shadow_space + local_bytes(saved.size());
    assembler.sub(x86::rsp, allocation);
    if (first) {
        frame_layout.allocation_bytes = allocation;
        frame_layout.allocation_end = static_cast<uint32_t>(assembler.offset() - entry);
    }
    assembler.mov(reg::memory_base, abi().integer_args[0]);
    assembler.mov(reg::context, abi().integer_args[1]);
    // Writing eax zero-extends into rax, so the add below adds +0x80000000 and not a sign-extended
    // negative. memory_base + kRdramBias then gives rdram back.
    assembler.mov(x86::eax, 0x80000000u);
    assembler.add(reg::memory_base, x86::rax);
    // hi, lo and the COP1 condition start at 0, as in the C path.
    assembler.xor_(reg::hi.r32(), reg::hi.r32());
    assembler.xor_(reg::lo.r32(), reg::lo.r32());
    assembler.xor_(reg::cop1_condition.r32(), reg::cop1_condition.r32());
    // This comes after the two argument registers were copied out, because rsi, rdi and r8 are
    // both argument registers and pinned homes.
    reload_pinned();
}

void Emitter::leave_function() {
    const auto& saved = abi().callee_saved;
    // The frame is freed first, so that the pops below run in reverse push order and find each
    // saved register.
    assembler.add(x86::rsp, abi().shadow_space + local_bytes(saved.size()));
    for (size_t i = saved.size(); i-- > 0;) {
        assembler.pop(saved[i]);
    }
    assembler.ret();
    // Nothing runs on after the ret until a label is bound.
    falls_through = false;
}

void Emitter::end_function() {
    close_range();
}

void Emitter::begin_frame_body() {
    open_range(false);
}

void Emitter::end_frame_body() {
    close_range();
}

void Emitter::open_range(bool starts_with_prologue) {
    if (range_open) {
        // An overlapping open still opens a new range but fails the block. The earlier range keeps
        // an end of 0.
        error_seen = true;
    }
    range_open = true;
    ranges.push_back({static_cast<uint32_t>(assembler.offset()), 0, starts_with_prologue});
}

void Emitter::close_range() {
    if (!range_open) {
        // A close with nothing open fails the block and changes no range.
        error_seen = true;
        return;
    }
    range_open = false;
    ranges.back().end = static_cast<uint32_t>(assembler.offset());
}

void Emitter::pin_gprs(std::span<const int> guest, std::span<const x86::Gp> homes) {
    // This replaces any earlier pinning and does not extend it.
    home_of.fill(std::nullopt);
    pinned_gprs.clear();
    for (size_t i = 0; i < guest.size() && i < homes.size(); i++) {
        // Guest register 0 never gets a home, numbers outside 1..31 are skipped, and a duplicate
        // keeps its first home. Entries past the shorter span are ignored.
        if (guest[i] > 0 && guest[i] < 32 && !home_of[guest[i]]) {
            home_of[guest[i]] = homes[i];
            pinned_gprs.push_back(guest[i]);
        }
    }
}

void Emitter::pin_fprs(std::span<const FprPin> pins) {
    fpr_home_of.fill(std::nullopt);
    pinned_fprs.clear();
    for (size_t i = 0; i < pins.size() && i < reg::fpr_homes.size(); i++) {
        const int n = pins[i].slot;
        // Only even slots 0..30 qualify, each one once. pins[i] gets fpr_homes[i] even when an
        // earlier pin was skipped, and pins past the fifth are dropped.
        if (n >= 0 && n < 32 && n % 2 == 0 && !fpr_home_of[n]) {
            fpr_home_of[n] = FprHome{reg::fpr_homes[i], pins[i].low_word_only};
            pinned_fprs.push_back(n);
        }
    }
}

void Emitter::clear_pinned() {
    if (in_call) {
        error_seen = true;
    }
    // Empty spans clear both home tables and both lists.
    pin_gprs({}, {});
    pin_fprs({});
}

void Emitter::write_back_pinned() {
    for (int n : pinned_gprs) {
        assembler.mov(gpr_slot(n), *home_of[n]);
    }
    for (int n : pinned_fprs) {
        const FprHome& home = *fpr_home_of[n];
        // A 32-bit-only slot stores just its low word and leaves the context's high word
        // untouched. Slot 4, for example, writes 4 bytes at offset 256 + 32 = 288.
        home.low_word_only ? assembler.movss(x86::dword_ptr(reg::context, kFprOffset + 8 * n), home.reg)
                           : assembler.movsd(fpr_slot(n), home.reg);
    }
}

void Emitter::reload_pinned() {
    for (int n : pinned_gprs) {
        assembler.mov(*home_of[n], gpr_slot(n));
    }
    for (int n : pinned_fprs) {
        const FprHome& home = *fpr_home_of[n];
        home.low_word_only ? assembler.movss(home.reg, x86::dword_ptr(reg::context, kFprOffset + 8 * n))
                           : assembler.movsd(home.reg, fpr_slot(n));
    }
}

void Emitter::begin_call() {
    if (in_call) {
        error_seen = true;
    }
    write_back_pinned();
    in_call = true;
}

void Emitter::end_call() {
    if (!in_call) {
        error_seen = true;
    }
    // in_call is cleared before the reload, so the reload itself is not seen as part of the call.
    in_call = false;
    reload_pinned();
}

void Emitter::bind(const asmjit::Label& label) {
    assembler.bind(label);
    // Counting binds lets rax_holds notice a label bound at the same offset as the noted store.
    binds++;
    falls_through = true;
}

void Emitter::note_rax_holds(int gpr) {
    rax_gpr = gpr;
    rax_offset = assembler.offset();
    rax_binds = binds;
}

bool Emitter::rax_holds(int gpr) const {
    // This holds only when nothing was emitted and no label was bound since the note. Register 0
    // never qualifies, and rax_gpr starts at -1.
    return gpr > 0 && rax_gpr == gpr && assembler.offset() == rax_offset && binds == rax_binds;
}

x86::Mem Emitter::gpr_slot(int n) const {
    // Guest GPR n lives at byte 8*n of the context, for example r3 at 24.
    return x86::qword_ptr(reg::context, 8 * n);
}

x86::Mem Emitter::fpr_slot(int n) const {
    // FPR n is at 256 + 8*n, for example f2 at 272; host_helpers.cpp asserts that f0 is at 256.
    return x86::qword_ptr(reg::context, kFprOffset + 8 * n);
}

x86::Mem Emitter::f_odd_pointer() const {
    // 256 + 256 + 16 = 528, the f_odd offset asserted in host_helpers.cpp.
    return x86::qword_ptr(reg::context, kFOddOffset);
}

x86::Mem Emitter::jump_target_slot() const {
    // The slot lies just above the shadow space, inside the 16-byte slot local_bytes reserves:
    // rsp+32 on Win64 and rsp+0 on SysV. A callee's use of its shadow space therefore leaves it
    // intact.
    return x86::qword_ptr(x86::rsp, static_cast<int32_t>(host_abi().shadow_space));
}

void Emitter::move_rdram_to(const x86::Gp& dst) {
    // The bias is INT32_MIN, so this computes memory_base - 0x80000000, which is rdram.
    assembler.lea(dst, x86::ptr(reg::memory_base, kRdramBias));
}

void Emitter::set_standard_args() {
    move_rdram_to(abi().integer_args[0]);
    assembler.mov(abi().integer_args[1], reg::context);
}

void Emitter::call_host(const void* function) {
    // The target is loaded as a 64-bit immediate so that any host address is reachable. rax is
    // clobbered, and the call still has to lie between begin_call and end_call.
    assembler.mov(x86::rax, reinterpret_cast<uint64_t>(function));
    call(x86::rax);
}

std::shared_ptr<ExecutableBlock> Emitter::place(std::string& failure) {
    // A protocol slip, a range left open, or a link asmjit cannot resolve all fail the whole block
    // before any memory is taken.
    if (error_seen || range_open || code.flatten() != asmjit::kErrorOk ||
        code.resolveUnresolvedLinks() != asmjit::kErrorOk) {
        failure = "the generated code could not be assembled";
        return nullptr;
    }
    const size_t size = code.codeSize();
    // This rounds up to the alignment: were it 16, 1000 would become 1008 and 1008 would stay.
    const size_t tables_offset = (size + kUnwindTablesAlignment - 1) / kUnwindTablesAlignment * kUnwindTablesAlignment;
    // The tables are built for their final offset before allocation, so the block's full size is
    // known up front.
    const std::vector<uint8_t> tables = unwind_tables(static_cast<uint32_t>(tables_offset), ranges, frame_layout);
    std::shared_ptr<ExecutableBlock> block = ExecutableBlock::allocate(tables_offset + tables.size(), failure);
    if (!block) {
        return nullptr;
    }
    // Linked for where it runs, written where it can be.
    if (code.relocateToBase(reinterpret_cast<uint64_t>(block->code())) != asmjit::kErrorOk) {
        failure = "the generated code could not be linked at its address";
        return nullptr;
    }
    code.copyFlattenedData(block->writable(), size, asmjit::CopySectionFlags::kPadSectionBuffer);
    if (!tables.empty()) {
        std::memcpy(block->writable() + tables_offset, tables.data(), tables.size());
    }
    // The block is sealed before the tables are registered, so that registered ranges never
    // describe unflushed code.
    if (!block->seal()) {
        failure = "the instruction cache could not be flushed";
        return nullptr;
    }
    // With no ranges there is nothing to register.
    if (!ranges.empty()) {
        std::unique_ptr<UnwindRegistration> registration =
            UnwindRegistration::add(block->code(), static_cast<uint32_t>(tables_offset), ranges.size());
        if (!registration) {
            failure = "the unwind tables of the generated code could not be registered";
            return nullptr;
        }
        // The block owns the registration, and its destructor drops it before the pages return to
        // the pool.
        block->keep(std::move(registration));
    }
    return block;
}

} // namespace D64Ovodir::live
