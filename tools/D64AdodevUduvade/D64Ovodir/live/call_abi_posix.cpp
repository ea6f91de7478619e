/*
 * SysV convention: arguments in rdi, rsi and rdx, no shadow space, and six callee-saved registers
 * pushed in this order.
 */
#include "call_abi.hpp"

namespace D64Ovodir::live {

const CallAbi& host_abi() {
    static const CallAbi abi{
        {asmjit::x86::rdi, asmjit::x86::rsi, asmjit::x86::rdx},
        0,
        {asmjit::x86::rbx, asmjit::x86::rbp, asmjit::x86::r12, asmjit::x86::r13, asmjit::x86::r14, asmjit::x86::r15}};
    return abi;
}

} // namespace D64Ovodir::live
