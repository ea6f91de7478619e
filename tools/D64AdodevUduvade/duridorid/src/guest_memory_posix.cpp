// Guest memory on POSIX systems: mmap/mprotect/munmap.
#include "recomp/guest_memory.hpp"

#include <sys/mman.h>

namespace recomp {

// Reserves `reserved` bytes of address space with no access and no swap reservation, then makes
// only the first `usable` bytes readable and writable; a `usable` larger than `reserved` gives
// null.
uint8_t* reserve_guest_memory(uint64_t reserved, uint64_t usable) {
    if (usable > reserved) {
        return nullptr;
    }
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    // A failed mprotect unmaps the whole reservation before returning null, so nothing stays
    // mapped.
    if (usable != 0 && mprotect(base, usable, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, reserved);
        return nullptr;
    }
    return static_cast<uint8_t*>(base);
}

bool release_guest_memory(uint8_t* base, uint64_t reserved) { return munmap(base, reserved) == 0; }

} // namespace recomp
