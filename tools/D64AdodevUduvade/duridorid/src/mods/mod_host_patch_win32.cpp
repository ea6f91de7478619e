/*
 * Overwrites host code on Windows, restoring the protection the range had before the copy and
 * flushing the instruction cache over the written bytes.
 */
#include <windows.h>

#include <cstring>

#include "mod_host_patch_platform.hpp"

namespace recomp::mods {

bool write_host_code(void* target, const uint8_t* bytes, size_t size) {
    DWORD kept = 0;
    if (!VirtualProtect(target, size, PAGE_EXECUTE_READWRITE, &kept)) {
        return false;
    }
    std::memcpy(target, bytes, size);
    DWORD ignored = 0;
    VirtualProtect(target, size, kept, &ignored);
    FlushInstructionCache(GetCurrentProcess(), target, size);
    return true;
}

} // namespace recomp::mods
