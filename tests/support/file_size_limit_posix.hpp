#pragma once
// A real write failure on a regular file: while a FileSizeLimit lives, this
// process cannot make any file longer than the limit (RLIMIT_FSIZE). A write
// past it fails with EFBIG instead of raising SIGXFSZ, which is ignored for
// that time. Every thread of the process is bound by it, so use it only
// while no other test writes files.

#include <sys/resource.h>

#include <csignal>

namespace krvl_test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ok_ = getrlimit(RLIMIT_FSIZE, &previous_) == 0;
        if (!ok_) return;
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set.
    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

} // namespace krvl_test
