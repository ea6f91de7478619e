#include "call_abi.hpp"

namespace D64Ovodir::live {

// Win64: arguments in rcx, rdx, r8 and 32 bytes of shadow space. rdi, rsi
// and xmm6 to xmm15 are callee-saved there; generated code never uses them.
const CallAbi& host_abi() {
    static const CallAbi abi{{asmjit::x86::rcx, asmjit::x86::rdx, asmjit::x86::r8}, 32};
    return abi;
}

} // namespace D64Ovodir::live
