/*
 * The CRT's _dup and _dup2 swap stdout's descriptor for one open on NUL and back again, and the
 * peak memory figure is the process's peak working set.
 */
#include "bench_process.hpp"

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <psapi.h>

namespace bench_process {

StdoutSilenced::StdoutSilenced() {
    std::fflush(stdout);
    saved_stdout_ = _dup(_fileno(stdout));
    null_device_ = _open("NUL", _O_WRONLY);
    _dup2(null_device_, _fileno(stdout));
}

StdoutSilenced::~StdoutSilenced() {
    // Flushing before restoring sends text buffered while silenced to NUL, not to the console.
    std::fflush(stdout);
    _dup2(saved_stdout_, _fileno(stdout));
    _close(saved_stdout_);
    _close(null_device_);
}

double peak_resident_mib() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    // A failed query reports 0 MiB.
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
        return 0.0;
    }
    return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

} // namespace bench_process
