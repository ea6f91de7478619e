// Guest memory on Windows: VirtualAlloc/VirtualProtect/VirtualFree.
#include "recomp/guest_memory.hpp"

#include <windows.h>

namespace recomp {

uint8_t* reserve_guest_memory(uint64_t reserved, uint64_t usable) {
    if (usable > reserved) {
        return nullptr;
    }
    void* base = VirtualAlloc(nullptr, static_cast<SIZE_T>(reserved), MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (base == nullptr) {
        return nullptr;
    }
    DWORD old_protection = 0;
    if (usable != 0 && !VirtualProtect(base, static_cast<SIZE_T>(usable), PAGE_READWRITE, &old_protection)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    return static_cast<uint8_t*>(base);
}

bool release_guest_memory(uint8_t* base, uint64_t) { return VirtualFree(base, 0, MEM_RELEASE) != 0; }

} // namespace recomp
