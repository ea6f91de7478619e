#include <windows.h>

#include "executable_memory.hpp"

namespace D64Ovodir::live {

uint8_t* reserve_writable_pages(size_t size) {
    return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

bool make_pages_executable(uint8_t* pages, size_t size) {
    DWORD previous = 0;
    if (!VirtualProtect(pages, size, PAGE_EXECUTE_READ, &previous)) {
        return false;
    }
    return FlushInstructionCache(GetCurrentProcess(), pages, size) != 0;
}

void release_pages(uint8_t* pages, size_t size) {
    VirtualFree(pages, 0, MEM_RELEASE);
}

} // namespace D64Ovodir::live
