// Executable memory for generated code. A block is writable until it is
// sealed, then executable and read-only: it is never both at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace D64Ovodir::live {

class ExecutableBlock {
public:
    // Null when the system refuses the memory.
    static std::shared_ptr<ExecutableBlock> allocate(size_t size);
    ~ExecutableBlock();
    ExecutableBlock(const ExecutableBlock&) = delete;
    ExecutableBlock& operator=(const ExecutableBlock&) = delete;

    uint8_t* data() const { return bytes; }
    size_t size() const { return length; }
    // Writable -> executable and read-only. False when the system refuses.
    bool seal();

private:
    ExecutableBlock(uint8_t* bytes, size_t length) : bytes(bytes), length(length) {}
    uint8_t* bytes;
    size_t length;
};

// The platform side: page-granular reservation, protection and release.
uint8_t* reserve_writable_pages(size_t size);
bool make_pages_executable(uint8_t* pages, size_t size);
void release_pages(uint8_t* pages, size_t size);

} // namespace D64Ovodir::live
