#pragma once
// Runs a program of the build with arguments and environment settings,
// capturing its standard output and error in files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krvl_e2e {

struct ProcessResult {
    int status = -1;
    std::string out, err;
};

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {});

// A program of the build started with its output captured in files and left
// running, for tests that act on it while it runs (on Windows on a console
// of its own, which a test can attach to; elsewhere it gets signals). The
// destructor ends a process still running, and elsewhere the process also
// ends with the test process, so a failed test never leaves it behind.
class RunningProcess {
public:
    RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {});
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    bool started() const { return id_ != 0; }
    unsigned long id() const { return id_; }
    std::string output_so_far() const;
    // Waits up to the deadline; the result once the process has ended, an
    // empty optional when it still runs. Elsewhere than on Windows a process
    // ended by a signal has the status 128 + the signal's number.
    std::optional<ProcessResult> wait(std::chrono::milliseconds deadline);

private:
    void* process_ = nullptr;   // the process handle (Windows)
    unsigned long id_ = 0;
    std::optional<int> status_; // the status once the process was reaped (elsewhere)
    std::filesystem::path out_, err_;
};

} // namespace krvl_e2e
