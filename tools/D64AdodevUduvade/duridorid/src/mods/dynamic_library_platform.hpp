// The platform side of dynamic libraries and of rewriting host code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace recomp::mods::platform {

// Null when the library cannot be loaded.
void* open_library(const std::filesystem::path& absolute_path);
void* find_symbol(void* library, const char* name);
void close_library(void* library);

// Makes [address, address + size) writable and executable; `old_protection`
// receives what was in force. False when the system refuses.
bool make_code_writable(void* address, size_t size, uint64_t& old_protection);
bool restore_code_protection(void* address, size_t size, uint64_t protection);
void flush_instruction_cache(void* address, size_t size);

} // namespace recomp::mods::platform
