// Loading dynamic libraries with dlopen.
#include <dlfcn.h>

#include "dynamic_library_platform.hpp"

namespace recomp::mods::platform {

// RTLD_NOW resolves every symbol when the library is loaded, so a library with unresolved
// dependencies gives null here instead of failing at a later call.
void* open_library(const std::filesystem::path& absolute_path) {
    return dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(void* library, const char* name) { return dlsym(library, name); }

void close_library(void* library) { dlclose(library); }

} // namespace recomp::mods::platform
