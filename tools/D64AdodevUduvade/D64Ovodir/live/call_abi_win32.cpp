#include "call_abi.hpp"

namespace D64Ovodir::live {

// Win64: arguments in rcx, rdx, r8 and 32 bytes of shadow space. rdi and
// rsi are callee-saved there (generated code keeps guest registers in them);
// so are xmm6 to xmm15, which generated code never uses.
const CallAbi& host_abi() {
    static const CallAbi abi{
        {asmjit::x86::rcx, asmjit::x86::rdx, asmjit::x86::r8},
        32,
        {asmjit::x86::rbx, asmjit::x86::rbp, asmjit::x86::rdi, asmjit::x86::rsi, asmjit::x86::r12, asmjit::x86::r13,
         asmjit::x86::r14, asmjit::x86::r15}};
    return abi;
}

} // namespace D64Ovodir::live
