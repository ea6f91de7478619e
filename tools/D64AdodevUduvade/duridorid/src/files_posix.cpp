/*
 * POSIX side of the platform file calls. Syncing opens the file read-only and fsyncs it. Replacing
 * renames the file, then fsyncs its folder so the new directory entry persists. Opens and fsyncs
 * retry when a signal interrupts them.
 */
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "files_platform.hpp"

namespace {

// O_CLOEXEC keeps the descriptor from leaking into child processes started later.
int open_retrying(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool fsync_fd(int fd) {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

namespace recomp::files_platform {

bool sync_file_to_disk(const std::filesystem::path& path) {
    int fd = open_retrying(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    // The descriptor is closed whether or not fsync succeeds, so a failed sync leaks nothing.
    bool ok = fsync_fd(fd);
    ::close(fd);
    return ok;
}

bool copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    bool copied = std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    // Both the returned flag and the error code must show success.
    return copied && !ec;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // Persist the new directory entry. The rename has happened either way; a
    // folder that cannot be synced (some file systems refuse) is not an error.
    std::filesystem::path folder = to.parent_path();
    // A bare name such as "save.bin" has an empty parent, so the current directory is synced
    // instead.
    if (folder.empty()) {
        folder = ".";
    }
    int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync_fd(fd);
        ::close(fd);
    }
    return true;
}

} // namespace recomp::files_platform
