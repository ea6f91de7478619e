#pragma once
// What the mod scan benchmark asks of its own process, per platform
// (bench_process_posix.cpp, bench_process_win32.cpp).

namespace bench_process {

// Sends the process's standard output to the null device while it lives.
class StdoutSilenced {
public:
    StdoutSilenced();
    ~StdoutSilenced();
    StdoutSilenced(const StdoutSilenced&) = delete;
    StdoutSilenced& operator=(const StdoutSilenced&) = delete;

private:
    int saved_stdout_ = -1;
    int null_device_ = -1;
};

// The most memory the process has held resident so far, in MiB.
double peak_resident_mib();

} // namespace bench_process
