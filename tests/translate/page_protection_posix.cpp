/*
 * Finds the protection of the page that holds an address by scanning /proc/self/maps for the line
 * whose address range contains it, and returns that line's first three permission letters, or an
 * empty string when no line does.
 */
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "page_protection.hpp"

namespace translate_test {

std::string page_protection(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long begin = 0, end = 0;
        char permissions[5] = {};
        // The %4s field reads four letters, such as r-xp, and only the first three are returned,
        // so the private or shared flag is dropped; a line that does not parse into three fields
        // is skipped.
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, permissions) == 3 && at >= begin && at < end) {
            return std::string(permissions, 3);
        }
    }
    return "";
}

} // namespace translate_test
