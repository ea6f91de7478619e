/*
 * Writes files so that their bytes survive a crash, one attempt per call, on POSIX. write_flushed
 * creates or truncates the file, writes every byte, fsyncs, then closes; if any step fails, it
 * removes the partial file and reports which step failed. rename_over renames and then fsyncs the
 * target's folder so that the new name is durable too. open, write and fsync are repeated after
 * EINTR. Because is_transient answers false, no refusal here is ever reported as one that passes.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "durable_file_platform.hpp"

namespace krvl::durable::platform {

namespace {

// Reads errno, so it must run right after the failing call, before close or unlink can overwrite
// it.
std::error_code last_error() { return {errno, std::generic_category()}; }

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool fsync_retrying(int fd) {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool write_all(int fd, std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write of zero bytes would loop forever; EIO is set so that last_error has something to
        // report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Forces the folder entry of `path` to the disk. A folder that cannot be
// synced (some file systems refuse) is no error: the rename has happened.
void sync_folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync_retrying(fd);
        ::close(fd);
    }
}

} // namespace

bool write_flushed(const std::filesystem::path& path, std::span<const std::byte> bytes, Failure& failure) {
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        failure = Failure{Step::create, last_error()};
        return false;
    }
    // Records the step that is running, so the failure names the write or the fsync, whichever one
    // returned false.
    Step failed_step = Step::write;
    bool ok = write_all(fd, bytes);
    if (ok) {
        failed_step = Step::sync;
        ok = fsync_retrying(fd);
    }
    if (!ok) {
        // The error is captured before close and unlink, which may change errno.
        failure = Failure{failed_step, last_error()};
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    // close() is not repeated after EINTR: on Linux the descriptor is gone
    // either way. The data is on the disk already.
    if (::close(fd) != 0 && errno != EINTR) {
        failure = Failure{Step::close, last_error()};
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

std::error_code sync_file(const std::filesystem::path& path) {
    const int fd = open_retrying(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return last_error();
    }
    std::error_code error;
    if (!fsync_retrying(fd)) {
        error = last_error();
    }
    ::close(fd);
    return error;
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // std::rename replaces an existing target in one step here, so readers see either the old file
    // or the new one.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    sync_folder_of(to);
    return {};
}

bool is_transient(const std::error_code&) {
    // Open files never stop a rename here.
    return false;
}

std::string error_text(const std::error_code& error) { return std::strerror(error.value()); }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

} // namespace krvl::durable::platform
