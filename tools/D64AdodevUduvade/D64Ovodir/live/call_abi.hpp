// The host calling convention that generated code follows: SysV on Linux,
// Win64 on Windows (its side is picked by the build).
#pragma once

#include <array>
#include <vector>

#include <asmjit/x86.h>

namespace D64Ovodir::live {

struct CallAbi {
    std::array<asmjit::x86::Gp, 3> integer_args; // first three integer arguments
    uint32_t shadow_space;                       // bytes the caller reserves for the callee
    // The callee-saved registers generated code uses, pushed in this order.
    std::vector<asmjit::x86::Gp> callee_saved;
};

const CallAbi& host_abi();

} // namespace D64Ovodir::live
