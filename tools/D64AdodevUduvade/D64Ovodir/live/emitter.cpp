#include "emitter.hpp"

#include <cstring>

namespace D64Ovodir::live {

namespace x86 = asmjit::x86;

namespace {

// rbx, r12 to r15: callee-saved under both ABIs. Five pushes and the return
// address keep the stack 16-byte aligned; the frame below adds the shadow
// space of Win64 and one 16-byte slot.
constexpr uint32_t kLocalBytes = 16;
const x86::Gp kSaved[] = {x86::rbx, x86::r12, x86::r13, x86::r14, x86::r15};

asmjit::Environment x64_environment() {
    asmjit::Environment env = asmjit::Environment::host();
    env.setArch(asmjit::Arch::kX64);
    return env;
}

} // namespace

Emitter::Emitter() {
    code.init(x64_environment());
    code.setErrorHandler(&recorder);
    code.attach(&assembler);
}

void Emitter::enter_function() {
    for (const x86::Gp& r : kSaved) {
        assembler.push(r);
    }
    assembler.sub(x86::rsp, abi().shadow_space + kLocalBytes);
    assembler.mov(reg::memory_base, abi().integer_args[0]);
    assembler.mov(reg::context, abi().integer_args[1]);
    assembler.mov(x86::eax, 0x80000000u);
    assembler.add(reg::memory_base, x86::rax);
    // hi, lo and the COP1 condition start at 0, as in the C path.
    assembler.xor_(reg::hi.r32(), reg::hi.r32());
    assembler.xor_(reg::lo.r32(), reg::lo.r32());
    assembler.xor_(reg::cop1_condition.r32(), reg::cop1_condition.r32());
}

void Emitter::leave_function() {
    assembler.add(x86::rsp, abi().shadow_space + kLocalBytes);
    for (int i = 4; i >= 0; i--) {
        assembler.pop(kSaved[i]);
    }
    assembler.ret();
}

void Emitter::bind(const asmjit::Label& label) {
    assembler.bind(label);
    binds++;
}

void Emitter::note_rax_holds(int gpr) {
    rax_gpr = gpr;
    rax_offset = assembler.offset();
    rax_binds = binds;
}

bool Emitter::rax_holds(int gpr) const {
    return gpr > 0 && rax_gpr == gpr && assembler.offset() == rax_offset && binds == rax_binds;
}

x86::Mem Emitter::gpr_slot(int n) const {
    return x86::qword_ptr(reg::context, 8 * n);
}

x86::Mem Emitter::fpr_slot(int n) const {
    return x86::qword_ptr(reg::context, kFprOffset + 8 * n);
}

x86::Mem Emitter::f_odd_pointer() const {
    return x86::qword_ptr(reg::context, kFOddOffset);
}

x86::Mem Emitter::jump_target_slot() const {
    return x86::qword_ptr(x86::rsp, static_cast<int32_t>(host_abi().shadow_space));
}

void Emitter::move_rdram_to(const x86::Gp& dst) {
    assembler.lea(dst, x86::ptr(reg::memory_base, kRdramBias));
}

void Emitter::set_standard_args() {
    move_rdram_to(abi().integer_args[0]);
    assembler.mov(abi().integer_args[1], reg::context);
}

void Emitter::call_host(const void* function) {
    assembler.mov(x86::rax, reinterpret_cast<uint64_t>(function));
    assembler.call(x86::rax);
}

std::shared_ptr<ExecutableBlock> Emitter::place() {
    if (error_seen || code.flatten() != asmjit::kErrorOk || code.resolveUnresolvedLinks() != asmjit::kErrorOk) {
        return nullptr;
    }
    const size_t size = code.codeSize();
    std::shared_ptr<ExecutableBlock> block = ExecutableBlock::allocate(size);
    if (!block) {
        return nullptr;
    }
    if (code.relocateToBase(reinterpret_cast<uint64_t>(block->data())) != asmjit::kErrorOk) {
        return nullptr;
    }
    code.copyFlattenedData(block->data(), size, asmjit::CopySectionFlags::kPadSectionBuffer);
    if (!block->seal()) {
        return nullptr;
    }
    return block;
}

} // namespace D64Ovodir::live
