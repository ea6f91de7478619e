// Unwind information for generated code. Without it an exception thrown by a
// host function that generated code called (the thread_terminated of a
// destroyed game thread, a C++ exception of a hook) cannot pass through the
// generated frames. The platform side writes the tables its unwinder reads
// (DWARF call frame information for the C++ runtime on Linux, Win64 function
// tables on Windows) into the code's own block, position-independent, and
// registers them once the block is sealed; they are dropped before the block
// is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace D64Ovodir::live {

// A callee-saved register pushed by the prologue, and the offset from the
// function's entry just after the push.
struct FramePush {
    uint32_t end_offset;
    uint8_t x86_register; // hardware number: rax 0, rcx 1, ... rdi 7, r8 8 ... r15 15
};

// The frame every generated function builds: its pushes, then the stack
// allocation that ends the prologue.
struct FrameLayout {
    std::vector<FramePush> pushes;
    uint32_t allocation_end = 0; // offset from the entry just after the allocation
    uint32_t allocation_bytes = 0;
};

// Code of the block from `begin` to `end` (offsets from the block's start):
// a function whose prologue starts at `begin`, or code that runs inside a
// frame some function built (the shared exits of its switches).
struct CodeRange {
    uint32_t begin = 0;
    uint32_t end = 0;
    bool starts_with_prologue = true;
};

inline constexpr size_t kUnwindTablesAlignment = 16;

// The tables for `ranges`, to be placed at `tables_offset` in the block
// (a multiple of kUnwindTablesAlignment). Empty for no ranges.
std::vector<uint8_t> unwind_tables(uint32_t tables_offset, std::span<const CodeRange> ranges,
                                   const FrameLayout& frame);

// The tables of one sealed block, known to the platform's unwinder while
// this object lives.
class UnwindRegistration {
public:
    // Null when the platform refuses them.
    static std::unique_ptr<UnwindRegistration> add(uint8_t* block, uint32_t tables_offset, size_t range_count);
    ~UnwindRegistration();
    UnwindRegistration(const UnwindRegistration&) = delete;
    UnwindRegistration& operator=(const UnwindRegistration&) = delete;

private:
    explicit UnwindRegistration(void* registered) : registered(registered) {}
    void* registered;
};

} // namespace D64Ovodir::live
