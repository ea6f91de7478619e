#pragma once
// Platform side of the mod files (mod_file_open_posix.cpp / _win32.cpp).

#include <cstdio>
#include <filesystem>

namespace recomp::mods {

// Opens a file for binary reading by its full path (wide on Windows); null
// when it cannot be opened.
FILE* open_file_for_binary_reading(const std::filesystem::path& path);

} // namespace recomp::mods
