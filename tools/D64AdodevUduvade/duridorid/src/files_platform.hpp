#pragma once
// Platform side of the write-with-backup files (files_posix.cpp / files_win32.cpp).

#include <filesystem>

namespace recomp::files_platform {

// Forces the contents of an existing regular file to stable storage.
bool sync_file_to_disk(const std::filesystem::path& path);

// Copies the regular file `from` over `to`, replacing an existing file (but
// never a directory).
bool copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` over `to` in one atomic step, replacing an existing file, and
// makes the change durable as far as the platform allows. `to` never appears
// half written: it names either the old file or the new one.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace recomp::files_platform
