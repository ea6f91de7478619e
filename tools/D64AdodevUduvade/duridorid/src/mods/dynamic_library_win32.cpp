// Loading dynamic libraries with LoadLibraryExW.
#include <windows.h>

#include "dynamic_library_platform.hpp"

namespace recomp::mods::platform {

void* open_library(const std::filesystem::path& absolute_path) {
    // Libraries the loaded one needs are found beside it and in the default
    // directories, never in the working directory.
    constexpr DWORD search_flags = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    return LoadLibraryExW(absolute_path.c_str(), nullptr, search_flags);
}

void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

} // namespace recomp::mods::platform
