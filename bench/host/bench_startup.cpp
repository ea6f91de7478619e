// Start-up as the user meets it, every figure a whole process, against
// sha1sum of the same image (reading and hashing 12 MiB: the floor of any
// start-up that verifies the image) measured in the same run:
//
//   Sha1sumFloor                  sha1sum <image>
//   ProgramStart/<build>          krvl_native --help: loading and ending the
//                                 program with no work (under wine, mostly
//                                 wine's own process start)
//   VerifyRom/<build>             krvl_native --verify-rom --rom <image>
//   StartToEntryReturn/<build>    process start to the line
//                                 "[Host] recomp_entrypoint returned", headless;
//                                 cpu_ms: processor time of all its threads
//                                 when the line was read
//   HeadlessPeakMemory/<build>    a whole 2-second headless run
//
// Every row that runs a process to its end gives its maximum resident set as
// the counter peak_MiB and its processor time (user and system) as cpu_ms,
// which a busy machine disturbs less than the wall time.
//
// Builds: "native" is this build's krvl_native. KRVL_BENCH_BASELINE names
// another krvl_native to compare with in the same run ("baseline");
// KRVL_BENCH_WINDOWS_PRODUCT names a krvl_native.exe, run by KRVL_BENCH_WINE
// (default /usr/lib/wine/wine64) in the environment's WINEPREFIX ("wine"),
// and KRVL_BENCH_WINDOWS_BASELINE another one to compare with
// ("wine-baseline").
// KRVL_BENCH_ROM replaces the image, KRVL_BENCH_RUNS the number of runs of
// each figure (default 9). One repetition is one process: read the medians.
//
// Headless runs get SDL's dummy audio and video drivers unless the
// environment chooses others, and wine runs WINEDEBUG=-all, as in the tests.
// Before wine runs, the prefix's wine server is started to stay up 60 s after
// its last client (KRVL_BENCH_WINESERVER, default: beside the wine loader),
// so that no run pays for booting the prefix again.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view entry_returned_line = "[Host] recomp_entrypoint returned";

// How one build of the product is started: the words before its own
// arguments ({exe} or {wine, exe}) and the folder it runs in.
struct Product {
    std::string name;
    std::vector<std::string> command;
    std::filesystem::path folder;
};

std::string rom_path() {
    const char* rom = std::getenv("KRVL_BENCH_ROM");
    return std::filesystem::absolute(rom != nullptr ? rom : KRVL_BENCH_ROM).string();
}

struct Child {
    pid_t pid = -1;
    int output = -1; // the read end of its standard output, when captured
};

// Starts argv in `folder` with standard input and error on /dev/null and
// standard output on a pipe (capture) or /dev/null.
Child start(const std::vector<std::string>& argv, const std::filesystem::path& folder, bool capture) {
    int pipe_ends[2] = {-1, -1};
    if (capture && pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        const int null_out = open("/dev/null", O_WRONLY);
        dup2(null_in, 0);
        dup2(capture ? pipe_ends[1] : null_out, 1);
        dup2(null_out, 2);
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (capture) close(pipe_ends[1]);
    if (pid < 0) {
        if (capture) close(pipe_ends[0]);
        return {};
    }
    return {pid, capture ? pipe_ends[0] : -1};
}

struct Ended {
    int status = -1;      // exit status, -1 when it did not exit normally
    long max_rss_kib = 0; // maximum resident set of the process
    double cpu_ms = 0;    // user and system time of the process
};

Ended wait_for(pid_t pid) {
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return {};
    }
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// Reads the output until some line holds `text`; false when the output ends
// first.
bool read_until(int fd, std::string_view text) {
    std::string window;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        window.append(buffer, static_cast<std::size_t>(n));
        if (window.find(text) != std::string::npos) return true;
        // Keep only what could still be the start of the text.
        if (window.size() >= text.size()) window.erase(0, window.size() - (text.size() - 1));
    }
}

std::vector<std::string> with_args(std::vector<std::string> command, std::initializer_list<std::string> args) {
    command.insert(command.end(), args);
    return command;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void report_usage(benchmark::State& state, const Ended& ended) {
    state.counters["peak_MiB"] = static_cast<double>(ended.max_rss_kib) / 1024.0;
    state.counters["cpu_ms"] = ended.cpu_ms;
}

// One whole process; its wall time is the iteration's time.
void time_whole_process(benchmark::State& state, const std::vector<std::string>& argv,
                        const std::filesystem::path& folder) {
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const Child child = start(argv, folder, false);
        const Ended ended = child.pid > 0 ? wait_for(child.pid) : Ended{};
        state.SetIterationTime(seconds_since(t0));
        if (ended.status != 0) {
            state.SkipWithError(("'" + argv.front() + "' failed with status " + std::to_string(ended.status)).c_str());
            return;
        }
        report_usage(state, ended);
    }
}

void sha1sum_floor(benchmark::State& state) { time_whole_process(state, {"sha1sum", rom_path()}, {}); }

void program_start(benchmark::State& state, const Product& product) {
    time_whole_process(state, with_args(product.command, {"--help"}), product.folder);
}

void verify_rom(benchmark::State& state, const Product& product) {
    time_whole_process(state, with_args(product.command, {"--verify-rom", "--rom", rom_path()}), product.folder);
}

// The processor time all threads of a running process have used so far
// (the kernel's per-thread run time in nanoseconds, /proc/<pid>/task/*/schedstat).
double running_cpu_ms(pid_t pid) {
    double total_ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (FILE* file = std::fopen((task.path() / "schedstat").c_str(), "r")) {
            unsigned long long run_ns = 0;
            if (std::fscanf(file, "%llu", &run_ns) == 1) total_ns += static_cast<double>(run_ns);
            std::fclose(file);
        }
    }
    return total_ns / 1e6;
}

void start_to_entry_return(benchmark::State& state, const Product& product) {
    const auto argv = with_args(product.command, {"--headless", "--seconds", "5", "--rom", rom_path()});
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const Child child = start(argv, product.folder, true);
        const bool returned = child.pid > 0 && read_until(child.output, entry_returned_line);
        state.SetIterationTime(seconds_since(t0));
        // Threads that the entry function started keep running: this is the
        // time used up to the moment the line was read.
        if (returned) state.counters["cpu_ms"] = running_cpu_ms(child.pid);
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            close(child.output);
            wait_for(child.pid);
        }
        if (!returned) {
            state.SkipWithError("the run ended without returning from the entry function");
            return;
        }
    }
}

void headless_peak_memory(benchmark::State& state, const Product& product) {
    const auto argv = with_args(product.command, {"--headless", "--seconds", "2", "--rom", rom_path()});
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const Child child = start(argv, product.folder, false);
        const Ended ended = child.pid > 0 ? wait_for(child.pid) : Ended{};
        state.SetIterationTime(seconds_since(t0));
        if (ended.status < 0) {
            state.SkipWithError("the headless run did not end normally");
            return;
        }
        report_usage(state, ended);
    }
}

// Runs argv to its end, untimed.
void run(const std::vector<std::string>& argv, const std::filesystem::path& folder) {
    const Child child = start(argv, folder, false);
    if (child.pid > 0) wait_for(child.pid);
}

std::string wine_loader() {
    const char* wine = std::getenv("KRVL_BENCH_WINE");
    return wine != nullptr ? wine : "/usr/lib/wine/wine64";
}

// Waits for a wine server of the prefix to end, then starts one that stays
// up 60 s after its last client.
void keep_wine_server_up() {
    const char* server = std::getenv("KRVL_BENCH_WINESERVER");
    const std::string path =
        server != nullptr ? server : (std::filesystem::path(wine_loader()).parent_path() / "wineserver").string();
    run({path, "-w"}, {});
    run({path, "-p60"}, {});
}

std::vector<Product> products() {
    std::vector<Product> list;
    const auto native = [](std::string name, const std::filesystem::path& exe) {
        return Product{std::move(name), {exe.string()}, exe.parent_path()};
    };
    list.push_back(native("native", KRVL_BENCH_PRODUCT));
    if (const char* baseline = std::getenv("KRVL_BENCH_BASELINE")) {
        list.push_back(native("baseline", std::filesystem::absolute(baseline)));
    }
    const auto wine = [](std::string name, const std::filesystem::path& exe) {
        return Product{std::move(name), {wine_loader(), exe.string()}, exe.parent_path()};
    };
    if (const char* exe = std::getenv("KRVL_BENCH_WINDOWS_PRODUCT")) {
        list.push_back(wine("wine", std::filesystem::absolute(exe)));
    }
    if (const char* exe = std::getenv("KRVL_BENCH_WINDOWS_BASELINE")) {
        list.push_back(wine("wine-baseline", std::filesystem::absolute(exe)));
    }
    return list;
}

int runs() {
    const char* text = std::getenv("KRVL_BENCH_RUNS");
    const int n = text != nullptr ? std::atoi(text) : 9;
    return n > 0 ? n : 9;
}

template <class Function>
void add(const std::string& name, Function function) {
    benchmark::RegisterBenchmark(name.c_str(), function)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(runs())
        ->ReportAggregatesOnly(true);
}

} // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("WINEDEBUG", "-all", 0);
    benchmark::Initialize(&argc, argv);

    add("Sha1sumFloor", sha1sum_floor);
    bool wine_server_up = false;
    for (const Product& product : products()) {
        if (product.command.front() == wine_loader() && !wine_server_up) {
            keep_wine_server_up();
            wine_server_up = true;
        }
        // One untimed run first: the image in the page cache and the
        // program's files loaded once.
        run(with_args(product.command, {"--verify-rom", "--rom", rom_path()}), product.folder);
        add("ProgramStart/" + product.name,
            [product](benchmark::State& state) { program_start(state, product); });
        add("VerifyRom/" + product.name, [product](benchmark::State& state) { verify_rom(state, product); });
        add("StartToEntryReturn/" + product.name,
            [product](benchmark::State& state) { start_to_entry_return(state, product); });
        add("HeadlessPeakMemory/" + product.name,
            [product](benchmark::State& state) { headless_peak_memory(state, product); });
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
