#include "call_abi.hpp"

namespace D64Ovodir::live {

const CallAbi& host_abi() {
    static const CallAbi abi{{asmjit::x86::rdi, asmjit::x86::rsi, asmjit::x86::rdx}, 0};
    return abi;
}

} // namespace D64Ovodir::live
