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

#ifdef _WIN32
// A program of the build started with its output captured in files and left
// running, for tests that act on it while it runs, on a console of its own
// (which a test can attach to). The destructor ends a process still running.
class RunningProcess {
public:
    RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    unsigned long id() const { return id_; }
    std::string output_so_far() const;
    // Waits up to the deadline; the result once the process has ended, an
    // empty optional when it still runs.
    std::optional<ProcessResult> wait(std::chrono::milliseconds deadline);

private:
    void* process_ = nullptr;
    unsigned long id_ = 0;
    std::filesystem::path out_, err_;
};
#endif

} // namespace krvl_e2e
