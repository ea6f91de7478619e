#include <sys/mman.h>

#include "executable_memory.hpp"

namespace D64Ovodir::live {

uint8_t* reserve_writable_pages(size_t size) {
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pages);
}

bool make_pages_executable(uint8_t* pages, size_t size) {
    if (mprotect(pages, size, PROT_READ | PROT_EXEC) != 0) {
        return false;
    }
    __builtin___clear_cache(reinterpret_cast<char*>(pages), reinterpret_cast<char*>(pages + size));
    return true;
}

void release_pages(uint8_t* pages, size_t size) {
    munmap(pages, size);
}

} // namespace D64Ovodir::live
