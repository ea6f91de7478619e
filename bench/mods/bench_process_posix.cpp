/*
 * Silences standard output for a scope by pointing descriptor 1 at /dev/null and restoring a saved
 * duplicate when the object is destroyed; the peak memory figure comes from getrusage.
 */
#include "bench_process.hpp"

#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace bench_process {

StdoutSilenced::StdoutSilenced() {
    // Flushing before each dup2 keeps buffered text on the stream it was written for.
    std::fflush(stdout);
    saved_stdout_ = dup(STDOUT_FILENO);
    null_device_ = open("/dev/null", O_WRONLY);
    dup2(null_device_, STDOUT_FILENO);
}

StdoutSilenced::~StdoutSilenced() {
    std::fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
    close(null_device_);
}

double peak_resident_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB
}

} // namespace bench_process
