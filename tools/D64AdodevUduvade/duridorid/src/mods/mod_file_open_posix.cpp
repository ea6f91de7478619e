/*
 * Opens mod files with fopen on POSIX, where paths are narrow strings.
 */
#include "mod_file_open.hpp"

namespace recomp::mods {

FILE* open_file_for_binary_reading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

} // namespace recomp::mods
