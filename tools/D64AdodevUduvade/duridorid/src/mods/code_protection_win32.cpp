// Page protection of host code with VirtualProtect.
#include <windows.h>

#include "dynamic_library_platform.hpp"

namespace recomp::mods::platform {

bool make_code_writable(void* address, size_t size, uint64_t& old_protection) {
    DWORD old = 0;
    // Execute access stays: the page may hold code another thread runs.
    if (!VirtualProtect(address, size, PAGE_EXECUTE_READWRITE, &old)) {
        return false;
    }
    old_protection = old;
    return true;
}

bool restore_code_protection(void* address, size_t size, uint64_t protection) {
    DWORD ignored = 0;
    return VirtualProtect(address, size, static_cast<DWORD>(protection), &ignored) != 0;
}

void flush_instruction_cache(void* address, size_t size) { FlushInstructionCache(GetCurrentProcess(), address, size); }

} // namespace recomp::mods::platform
