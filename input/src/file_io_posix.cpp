/*
 * POSIX side of the durable file writes: write_flushed builds a complete, fsync'd file, replace
 * renames it over the target and then syncs the directory so the rename itself reaches the disk,
 * and remove_file clears leftovers. On any failure write_flushed removes the file it was writing.
 */
#include "file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krvl::input::file_io {

namespace {

void sync_directory_of(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    // Failure to open the directory is silent; the rename has already happened.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool write_flushed(const std::filesystem::path& path, std::string_view data, std::string& error) {
    // Mode 0644 applies only when the file is created, and then as limited by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "No se pudo crear " + path.filename().string() + ": " + std::strerror(errno);
        return false;
    }
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // write may write fewer bytes than asked; the loop continues until everything is written.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A write interrupted by a signal is retried.
            if (errno == EINTR) {
                continue;
            }
            error = "No se pudo escribir " + path.filename().string() + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must be on the disk before the file may be moved over the target.
    if (::fsync(fd) != 0) {
        error = "No se pudo escribir " + path.filename().string() + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    // Close errors can report delayed write failures, so they also count as failure.
    if (::close(fd) != 0) {
        error = "No se pudo cerrar " + path.filename().string() + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // Syncs the directory so the rename itself lasts across a crash.
    sync_directory_of(to);
    return true;
}

void remove_file(const std::filesystem::path& path) {
    struct stat st {};
    // lstat leaves symlinks unfollowed, so the link itself is unlinked; directories are skipped.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
    }
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

} // namespace krvl::input::file_io
