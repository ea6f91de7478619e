// The small facade over asmjit that the live generator emits through: one
// code buffer per batch, the frame shared by every generated function, calls
// to host functions, and the placement of the finished code in executable
// memory. Guest registers live in the context, except the ones a function
// holds in host registers (pin_gprs, pin_fprs); the host registers below
// are fixed for the whole function.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asmjit/x86.h>

#include "call_abi.hpp"
#include "executable_memory.hpp"
#include "unwind_tables.hpp"

namespace D64Ovodir::live {

namespace reg {
inline const asmjit::x86::Gp memory_base = asmjit::x86::r12; // rdram + 0x80000000
inline const asmjit::x86::Gp context = asmjit::x86::r13;     // recomp_context*
inline const asmjit::x86::Gp hi = asmjit::x86::r14;
inline const asmjit::x86::Gp lo = asmjit::x86::r15;
inline const asmjit::x86::Gp cop1_condition = asmjit::x86::rbx;
inline const asmjit::x86::Gp odd_fpr_scratch = asmjit::x86::r11; // f_odd, read for an odd FPR's word
inline const asmjit::x86::Gp divider = asmjit::x86::rdx;         // high half of products and dividends
// Homes of the guest registers a function holds in host registers, in the
// order they are handed out. None is an argument register that generated
// code writes outside a call sequence, nor a scratch register of operations.
// A function that has no use for hi/lo, the COP1 condition, the odd-FPR
// scratch or the divider lends those registers as well.
inline const std::array<asmjit::x86::Gp, 6> gpr_homes = {
    asmjit::x86::rbp, asmjit::x86::rsi, asmjit::x86::rdi, asmjit::x86::r8, asmjit::x86::r9, asmjit::x86::r10};
// Homes of FPR slots: xmm registers no call preserves under either ABI,
// which operations leave alone (they use xmm0).
inline const std::array<asmjit::x86::Xmm, 5> fpr_homes = {
    asmjit::x86::xmm1, asmjit::x86::xmm2, asmjit::x86::xmm3, asmjit::x86::xmm4, asmjit::x86::xmm5};
} // namespace reg

inline constexpr int32_t kRdramBias = INT32_MIN; // memory_base - 0x80000000 = rdram
inline constexpr int32_t kFprOffset = 256;       // f0 within recomp_context
inline constexpr int32_t kFOddOffset = 256 + 32 * 8 + 16;

// An FPR slot to hold in an xmm register.
struct FprPin {
    int slot = 0;
    bool low_word_only = false; // the function views it as 32 bits only
};

// The xmm register of a held FPR slot: the slot's 8 bytes in its low 8
// bytes; or, for a slot viewed as 32 bits only, its low word in the low 4
// bytes while the high word stays in the context (so that a 32-bit result
// replaces the register whole, with no dependency on its old value).
struct FprHome {
    asmjit::x86::Xmm reg;
    bool low_word_only = false;
};

class Emitter {
public:
    Emitter();
    asmjit::x86::Assembler& as() { return assembler; }
    asmjit::CodeHolder& holder() { return code; }
    const CallAbi& abi() const { return host_abi(); }

    // Entry of a generated function: saves the callee-saved registers it
    // uses, reserves its frame and loads the memory base and the context
    // from the two arguments. The function's code range for the unwind
    // tables starts here and ends at end_function.
    void enter_function();
    void end_function();
    // Frame teardown and return.
    void leave_function();
    // Code that runs inside the frame of whichever function jumped to it
    // (the shared exits of switches): a code range without a prologue.
    void begin_frame_body();
    void end_frame_body();

    // Whether the code emitted last can run on into what comes next: false
    // after a return or an unconditional jump, until a label is bound.
    bool reachable() const { return falls_through; }
    void mark_unreachable() { falls_through = false; }

    asmjit::x86::Mem gpr_slot(int n) const;

    // Guest registers held in host registers (`homes`, in the same order)
    // for the whole function about to be emitted: read from the context at
    // entry and after every call, written back before every call and return.
    // Set before enter_function; cleared by clear_pinned at the
    // function's end.
    void pin_gprs(std::span<const int> guest, std::span<const asmjit::x86::Gp> homes);
    void clear_pinned();
    // The host register of guest register n, or null when it lives in the
    // context.
    const asmjit::x86::Gp* gpr_home(int n) const {
        return n > 0 && n < 32 && home_of[n] ? &*home_of[n] : nullptr;
    }
    // FPR slots held in xmm registers (reg::fpr_homes, in order), the same
    // way. Only even slots whose odd partner the function never names (that
    // word may alias the slot through f_odd) may be held.
    void pin_fprs(std::span<const FprPin> pins);
    const FprHome* fpr_home(int n) const {
        return n >= 0 && n < 32 && fpr_home_of[n] ? &*fpr_home_of[n] : nullptr;
    }
    void write_back_pinned();
    // A call out of the function body: begin_call writes the pinned registers
    // back (argument set-up may overwrite their homes after it), end_call
    // reads them again, as the callee may have changed the context.
    void begin_call();
    void end_call();
    // Every call goes through here; one outside begin_call/end_call fails the
    // block.
    template <typename Target>
    void call(const Target& target) {
        if (!in_call) {
            error_seen = true;
        }
        assembler.call(target);
    }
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

    // Copies the code and its unwind tables into executable memory, sealed,
    // with the tables registered. Null on failure, which `failure` tells.
    std::shared_ptr<ExecutableBlock> place(std::string& failure);
    bool failed() const { return error_seen; }

private:
    // Any instruction asmjit refuses fails the whole block.
    struct ErrorRecorder : asmjit::ErrorHandler {
        bool* seen;
        explicit ErrorRecorder(bool* seen) : seen(seen) {}
        void handleError(asmjit::Error, const char*, asmjit::BaseEmitter*) override { *seen = true; }
    };

    void reload_pinned();
    void open_range(bool starts_with_prologue);
    void close_range();

    bool error_seen = false;
    bool falls_through = true;
    FrameLayout frame_layout;
    std::vector<CodeRange> ranges;
    bool range_open = false;
    std::array<std::optional<asmjit::x86::Gp>, 32> home_of{}; // none: the register lives in the context
    std::array<std::optional<FprHome>, 32> fpr_home_of{};
    std::vector<int> pinned_gprs; // the guest registers with a home, for write-back and reload
    std::vector<int> pinned_fprs;
    bool in_call = false;
    int rax_gpr = -1;
    size_t rax_offset = 0;
    uint64_t binds = 0;
    uint64_t rax_binds = 0;
    ErrorRecorder recorder{&error_seen};
    asmjit::CodeHolder code;
    asmjit::x86::Assembler assembler;
};

} // namespace D64Ovodir::live
