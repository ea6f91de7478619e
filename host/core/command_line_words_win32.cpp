// The process's own command line, split by the shell's rules.

#include "host/command_line.hpp"

#include <windows.h>
#include <shellapi.h>

namespace krvl {

std::optional<std::vector<NativeString>> command_line_words() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return std::nullopt;
    std::vector<NativeString> words;
    for (int i = 1; i < count; ++i) words.emplace_back(argv[i]);
    LocalFree(argv);
    return words;
}

} // namespace krvl
