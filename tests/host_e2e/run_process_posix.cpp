/*
 * Runs a built program on POSIX. The child is made with fork, stdout and stderr are sent to
 * temporary files, and execv starts the program. run_process blocks until the child exits, then
 * returns its status and output. RunningProcess leaves the child running: wait polls with WNOHANG
 * and caches the status once the child is reaped. The destructor kills and reaps a child that is
 * still running, then deletes both capture files. With PR_SET_PDEATHSIG the child also dies if the
 * thread that started it ends.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "run_process.hpp"
#include "run_process_common.hpp"

namespace krvl_e2e {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The pid plus a random number keeps names apart across concurrent test processes and between two
// calls within one process.
std::filesystem::path capture_file(const char* kind) {
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}());
    return std::filesystem::temp_directory_path() / ("krvl_e2e_" + std::string(kind) + "_" + tag);
}

// Starts the program with its output in the two files; the child's id, or
// -1 when it could not be started. With end_with_parent the child is killed
// when the thread that started it ends (a test process that dies).
pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env,
                    const std::filesystem::path& out, const std::filesystem::path& err, bool end_with_parent) {
    // From here the parent returns at once with the child's id, or -1 when fork fails; the rest
    // runs only in the child.
    const pid_t child = ::fork();
    if (child != 0) return child;
    // The kill follows the death of the thread that forked, so it must be requested before exec,
    // while still in the child.
    if (end_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The variables are set in the child only, and override values it inherited.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // Exit code 127 marks a child that could not redirect its output or could not exec.
    if (!std::freopen(out.c_str(), "wb", stdout) || !std::freopen(err.c_str(), "wb", stderr)) ::_exit(127);
    // argv[0] is the program's path, followed by the caller's arguments.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // execv needs a null-terminated argv; the strings in words live until exec replaces the
    // process.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// The status of a reaped child: its exit status, or 128 + the signal that
// ended it.
int status_of(int wait_status) {
    // Example: a child killed by SIGKILL (9) gives 137.
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

} // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const Env& env) {
    const std::filesystem::path out = capture_file("out"), err = capture_file("err");
    const pid_t child = start_program(program, args, env, out, err, false);
    ProcessResult result;
    int status = 0;
    // The status stays -1 when the child was not started or ended by a signal, unlike wait, which
    // reports 128 + signal.
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    // The output is read only after the child has exited, so both files are complete.
    result.out = without_carriage_returns(read_file(out));
    result.err = without_carriage_returns(read_file(err));
    std::error_code ec;
    // The error_code overload means that a file which is missing or cannot be removed throws
    // nothing.
    std::filesystem::remove(out, ec);
    std::filesystem::remove(err, ec);
    return result;
}

RunningProcess::RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const Env& env)
    : out_(capture_file("out")), err_(capture_file("err")) {
    // Unlike run_process, this child is tied to the parent's life, so a test that crashes leaves
    // no child running.
    const pid_t child = start_program(program, args, env, out_, err_, true);
    if (child > 0) id_ = static_cast<unsigned long>(child);
}

RunningProcess::~RunningProcess() {
    // Only a child not yet reaped is killed and reaped here; waitpid then blocks until SIGKILL has
    // ended it.
    if (started() && !status_) {
        const pid_t child = static_cast<pid_t>(id_);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove(out_, ec);
    std::filesystem::remove(err_, ec);
}

// Reads whatever the child has written so far; output still buffered in the child is not yet
// visible.
std::string RunningProcess::output_so_far() const { return without_carriage_returns(krvl_test::read_text(out_)); }

std::optional<ProcessResult> RunningProcess::wait(std::chrono::milliseconds deadline) {
    if (!started()) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!status_) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, so the loop checks the deadline and sleeps
        // 20 ms between polls.
        const pid_t reaped = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
        if (reaped == static_cast<pid_t>(id_)) {
            status_ = status_of(status);
            break;
        }
        // A waitpid error returns empty, just as an expired deadline does, so the caller cannot
        // tell the two apart.
        if (reaped < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // status_ is cached, so a later wait skips the loop and returns the status at once, rereading
    // both output files.
    ProcessResult result;
    result.status = *status_;
    result.out = without_carriage_returns(krvl_test::read_text(out_));
    result.err = without_carriage_returns(krvl_test::read_text(err_));
    return result;
}

} // namespace krvl_e2e
