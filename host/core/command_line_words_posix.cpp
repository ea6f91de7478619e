// The process's own command line from /proc/self/cmdline.

#include "host/command_line.hpp"

#include <fstream>
#include <iterator>

namespace krvl {

// Returns nullopt when the file cannot be opened or read, or when it is empty, so callers can tell
// a failed read from a command line with no arguments.
std::optional<std::vector<NativeString>> command_line_words() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || all.empty()) return std::nullopt;
    std::vector<NativeString> words;
    std::size_t start = 0;
    while (start < all.size()) {
        // Each word ends at a NUL. A missing final NUL falls back to the text's end. For example,
        // "prog\0-x\0" yields "prog" and "-x", after which start becomes 8, which equals the size
        // and ends the loop.
        const std::size_t end = all.find('\0', start);
        const std::size_t stop = end == std::string::npos ? all.size() : end;
        words.emplace_back(all.substr(start, stop - start));
        start = stop + 1;
    }
    // A nonempty file always produces at least one word, even "\0" gives one empty word, so
    // erasing the first is valid.
    words.erase(words.begin()); // the program name
    return words;
}

} // namespace krvl
