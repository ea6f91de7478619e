/*
 * Opens mod files with the wide-character _wfopen_s, because Windows paths are UTF-16.
 */
#include <stdio.h>

#include "mod_file_open.hpp"

namespace recomp::mods {

FILE* open_file_for_binary_reading(const std::filesystem::path& path) {
    FILE* file = nullptr;
    if (_wfopen_s(&file, path.c_str(), L"rb") != 0) {
        return nullptr;
    }
    return file;
}

} // namespace recomp::mods
