/*
 * Answers the same question on Windows with VirtualQuery: only committed memory counts, the low
 * byte of Protect is turned into an rwx string, write-copy pages read as writable and any other
 * value as ---.
 */
#include <windows.h>

#include "page_protection.hpp"

namespace translate_test {

std::string page_protection(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(address, &info, sizeof info) == 0 || info.State != MEM_COMMIT) {
        return "";
    }
    // The mask keeps the base protection value and drops modifier bits such as PAGE_GUARD or
    // PAGE_NOCACHE, so a guarded read-write page still reads as rw-.
    switch (info.Protect & 0xFF) {
    case PAGE_READONLY: return "r--";
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return "rw-";
    case PAGE_EXECUTE: return "--x";
    case PAGE_EXECUTE_READ: return "r-x";
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return "rwx";
    default: return "---";
    }
}

} // namespace translate_test
