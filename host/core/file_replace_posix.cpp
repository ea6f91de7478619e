// Complete, flushed file replacement with a temporary file and rename().

#include "host/file_replace.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace krvl {

bool replace_file_contents(const std::filesystem::path& file, std::span<const std::byte> bytes) {
    // The process id plus this shared counter give each call its own temporary name, such as
    // "save.dat.tmp1234_0", so concurrent calls in one or several processes do not collide.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp = file;
    temp += ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
        // spin forever.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the rename, so the name never points at contents that are
    // not yet stored.
    ok = ok && ::fsync(fd) == 0;
    // close runs even after a failed write, and a failed close also fails the call.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    // rename is the only step that touches the target, so on any failure the original file stays
    // as it was and only the temporary file is removed.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

} // namespace krvl
