/*
 * Overwrites host machine code in place on POSIX systems: the pages covering the target are made
 * writable while staying executable, the bytes are copied, the pages go back to read and execute,
 * and the instruction cache over the written range is flushed.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "mod_host_patch_platform.hpp"

namespace recomp::mods {

bool write_host_code(void* target, const uint8_t* bytes, size_t size) {
    const uintptr_t page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // mprotect needs a page-aligned start, so the target is rounded down; with 4096-byte pages a
    // target of 0x12345 starts at 0x12000 and the length runs to the last written byte.
    const uintptr_t first = reinterpret_cast<uintptr_t>(target) & ~(page_size - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(target) + size;
    const size_t length = static_cast<size_t>(end - first);
    // Host code is mapped read and execute; it stays executable throughout.
    if (mprotect(reinterpret_cast<void*>(first), length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        return false;
    }
    std::memcpy(target, bytes, size);
    mprotect(reinterpret_cast<void*>(first), length, PROT_READ | PROT_EXEC);
    __builtin___clear_cache(static_cast<char*>(target), static_cast<char*>(target) + size);
    return true;
}

} // namespace recomp::mods
