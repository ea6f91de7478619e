// Executable memory for generated code. No page is ever mapped writable and
// executable at once, and placing a batch maps nothing and changes no page's
// protection (each such change flushes the TLB of every processor the
// process ran on, which cost more than compiling the batch): blocks are
// carved from reservations that the process keeps, each one piece of shared
// memory mapped twice, a writable view where code is written and an
// executable, read-only view where it runs. A freed block goes back to its
// reservation at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "unwind_tables.hpp"

namespace D64Ovodir::live {

inline constexpr size_t kPageBytes = 4096; // x86-64, both systems

class ExecutableBlock {
public:
    // `size` bytes rounded up to whole pages (holding zeros or the bytes of
    // freed code). Null when the system refuses the memory; `failure` then
    // says why.
    static std::shared_ptr<ExecutableBlock> allocate(size_t size, std::string& failure);
    // Drops the unwind tables, then gives the pages back to the pool.
    ~ExecutableBlock();
    ExecutableBlock(const ExecutableBlock&) = delete;
    ExecutableBlock& operator=(const ExecutableBlock&) = delete;

    // Where the block's bytes are written.
    uint8_t* writable() const { return write_view; }
    // Where the same bytes run (the address code is linked for).
    uint8_t* code() const { return code_view; }
    size_t size() const { return length; }
    // Makes what was written visible to instruction fetch. False when the
    // system refuses.
    bool seal();
    // Keeps the registration of the block's unwind tables for the block's
    // lifetime.
    void keep(std::unique_ptr<UnwindRegistration> registration);

private:
    struct Reservation;
    ExecutableBlock(uint8_t* write_view, uint8_t* code_view, size_t length, Reservation* reservation)
        : write_view(write_view), code_view(code_view), length(length), reservation(reservation) {}
    uint8_t* write_view;
    uint8_t* code_view;
    size_t length;
    Reservation* reservation;
    std::unique_ptr<UnwindRegistration> unwind;
    friend class ExecutablePool;
};

// The platform side: one piece of memory mapped as a writable view and an
// executable, read-only view.
struct DualView {
    uint8_t* writable = nullptr;
    uint8_t* executable = nullptr;
};
// Both views null when the system refuses; `failure` then names the call
// that failed and the system's error.
DualView reserve_dual_view(size_t size, std::string& failure);
void release_dual_view(const DualView& views, size_t size);
bool flush_instruction_cache(uint8_t* code, size_t size);

} // namespace D64Ovodir::live
