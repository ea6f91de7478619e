// Guest memory on Windows: VirtualAlloc/VirtualProtect/VirtualFree.
#include "recomp/guest_memory.hpp"

#include <windows.h>

namespace recomp {

uint8_t* reserve_guest_memory(uint64_t reserved, uint64_t usable) {
    if (usable > reserved) {
        return nullptr;
    }
    // Only the usable part is committed: committed pages count against the
    // system's commit limit even with no access, and 4 GiB of them would
    // refuse the start on a machine with little memory and a small page file.
    // The rest stays reserved address space, which costs nothing and faults.
    void* base = VirtualAlloc(nullptr, static_cast<SIZE_T>(reserved), MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) {
        return nullptr;
    }
    if (usable != 0 && VirtualAlloc(base, static_cast<SIZE_T>(usable), MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    return static_cast<uint8_t*>(base);
}

bool release_guest_memory(uint8_t* base, uint64_t) { return VirtualFree(base, 0, MEM_RELEASE) != 0; }

} // namespace recomp
