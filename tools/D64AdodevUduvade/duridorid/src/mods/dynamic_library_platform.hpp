// The platform side of dynamic libraries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace recomp::mods::platform {

// Null when the library cannot be loaded.
void* open_library(const std::filesystem::path& absolute_path);
void* find_symbol(void* library, const char* name);
void close_library(void* library);

} // namespace recomp::mods::platform
