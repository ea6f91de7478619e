// Page protection of host code with mprotect; the protection in force is
// read from the process's memory map.
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "dynamic_library_platform.hpp"

namespace recomp::mods::platform {

namespace {

struct PageRange {
    uintptr_t start;
    size_t length;
};

PageRange pages_of(void* address, size_t size) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + size + page - 1) & ~(page - 1);
    return {first, end - first};
}

// The protection of the mapping that holds `address`; read and execute when
// the map cannot be read (host code).
int protection_at(uintptr_t address) {
    int protection = PROT_READ | PROT_EXEC;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return protection;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &low, &high, perms) == 3 && address >= low &&
            address < high) {
            protection = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                         (perms[2] == 'x' ? PROT_EXEC : 0);
            break;
        }
    }
    std::fclose(maps);
    return protection;
}

} // namespace

bool make_code_writable(void* address, size_t size, uint64_t& old_protection) {
    const PageRange pages = pages_of(address, size);
    const int old = protection_at(pages.start);
    // Execute access stays: the page may hold code another thread runs.
    if (mprotect(reinterpret_cast<void*>(pages.start), pages.length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        return false;
    }
    old_protection = static_cast<uint64_t>(old);
    return true;
}

bool restore_code_protection(void* address, size_t size, uint64_t protection) {
    const PageRange pages = pages_of(address, size);
    return mprotect(reinterpret_cast<void*>(pages.start), pages.length, static_cast<int>(protection)) == 0;
}

void flush_instruction_cache(void* address, size_t size) {
    char* begin = static_cast<char*>(address);
    __builtin___clear_cache(begin, begin + size);
}

} // namespace recomp::mods::platform
