#include <windows.h>

#include "files_platform.hpp"

namespace recomp::files_platform {

bool sync_file_to_disk(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BOOL ok = FlushFileBuffers(file);
    CloseHandle(file);
    return ok != FALSE;
}

bool copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // std::filesystem::copy_file of this C++ library refuses to overwrite an
    // existing file on Windows, so ask the system directly.
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A rename within one volume: the target names the old or the new file,
    // never a partial copy. Write-through returns once the move is on disk.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

} // namespace recomp::files_platform
