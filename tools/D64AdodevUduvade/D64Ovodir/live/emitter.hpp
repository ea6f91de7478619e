// The small facade over asmjit that the live generator emits through: one
// code buffer per batch, the frame shared by every generated function, calls
// to host functions, and the placement of the finished code in executable
// memory. Guest registers live in the context; the host registers below are
// fixed for the whole function.
#pragma once

#include <cstdint>
#include <memory>

#include <asmjit/x86.h>

#include "call_abi.hpp"
#include "executable_memory.hpp"

namespace D64Ovodir::live {

namespace reg {
inline const asmjit::x86::Gp memory_base = asmjit::x86::r12; // rdram + 0x80000000
inline const asmjit::x86::Gp context = asmjit::x86::r13;     // recomp_context*
inline const asmjit::x86::Gp hi = asmjit::x86::r14;
inline const asmjit::x86::Gp lo = asmjit::x86::r15;
inline const asmjit::x86::Gp cop1_condition = asmjit::x86::rbx;
} // namespace reg

inline constexpr int32_t kRdramBias = INT32_MIN; // memory_base - 0x80000000 = rdram
inline constexpr int32_t kFprOffset = 256;       // f0 within recomp_context
inline constexpr int32_t kFOddOffset = 256 + 32 * 8 + 16;

class Emitter {
public:
    Emitter();
    asmjit::x86::Assembler& as() { return assembler; }
    asmjit::CodeHolder& holder() { return code; }
    const CallAbi& abi() const { return host_abi(); }

    // Entry of a generated function: saves the callee-saved registers it
    // uses, reserves its frame and loads the memory base and the context
    // from the two arguments.
    void enter_function();
    // Frame teardown and return.
    void leave_function();

    asmjit::x86::Mem gpr_slot(int n) const;
    asmjit::x86::Mem fpr_slot(int n) const;
    asmjit::x86::Mem f_odd_pointer() const;
    // A frame slot for a jump target read before a delay slot.
    asmjit::x86::Mem jump_target_slot() const;

    // Argument `index` = rdram or the context.
    void move_rdram_to(const asmjit::x86::Gp& dst);
    void set_standard_args(); // (rdram, ctx) in the first two argument registers
    void call_host(const void* function);

    // Every label is bound here: a bound label is a join point.
    void bind(const asmjit::Label& label);

    // rax holds guest register n from the store just emitted: a load of it
    // right after (nothing emitted, no label bound in between) can use rax.
    void note_rax_holds(int gpr);
    bool rax_holds(int gpr) const;

    // Copies the code into fresh executable memory, sealed. Null on failure.
    std::shared_ptr<ExecutableBlock> place();
    bool failed() const { return error_seen; }

private:
    // Any instruction asmjit refuses fails the whole block.
    struct ErrorRecorder : asmjit::ErrorHandler {
        bool* seen;
        explicit ErrorRecorder(bool* seen) : seen(seen) {}
        void handleError(asmjit::Error, const char*, asmjit::BaseEmitter*) override { *seen = true; }
    };

    bool error_seen = false;
    int rax_gpr = -1;
    size_t rax_offset = 0;
    uint64_t binds = 0;
    uint64_t rax_binds = 0;
    ErrorRecorder recorder{&error_seen};
    asmjit::CodeHolder code;
    asmjit::x86::Assembler assembler;
};

} // namespace D64Ovodir::live
