// The executable's folder from /proc/self/exe.

#include "host/rom_loader.hpp"

#include <unistd.h>

namespace krvl {

std::filesystem::path executable_directory() {
    std::string buffer(32768, '\0');
    // readlink neither NUL-terminates nor reports truncation, so a result that fills the buffer,
    // or all but one byte of it, is treated as failure and yields an empty path.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() - 1) {
        return {};
    }
    buffer.resize(static_cast<std::size_t>(length));
    return std::filesystem::path(buffer).parent_path();
}

} // namespace krvl
