/*
 * Starts a child program on Windows and sends its standard output and error to new temporary
 * files, which are read back with carriage returns removed. RunningProcess starts the child in the
 * background on its own console. The caller can then read the output so far or wait with a
 * deadline, and the destructor ends a child that is still running and deletes both files.
 * run_process does the same in one blocking call and gives the child this process's standard
 * input. In both, the environment pairs are set in this process before CreateProcessW so the child
 * inherits them, and are removed afterwards.
 */
#include <windows.h>

#include <random>

#include "run_process.hpp"
#include "run_process_common.hpp"

namespace krvl_e2e {
namespace {

std::wstring widen(const std::string& s) { return std::filesystem::path(s).wstring(); }

// One argument quoted by the rules CommandLineToArgvW reads.
std::wstring quote(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes matter only before a quote. A run of n backslashes before a quote becomes
        // 2n+1 so the quote stays literal: one backslash and a quote become three backslashes and
        // the quote.
        if (c == L'"') out.append(slashes * 2 + 1, L'\\');
        else out.append(slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

HANDLE open_capture(const std::filesystem::path& file) {
    // The handle is inheritable so the child can write to it. CREATE_ALWAYS truncates an old file,
    // and FILE_SHARE_READ lets the output be read while the child still holds the file open.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::filesystem::path capture_file(const char* kind) {
    // The process id plus a random number keeps names apart between test processes and between
    // runs within one process.
    const std::string tag = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(std::random_device{}());
    return std::filesystem::temp_directory_path() / ("krvl_e2e_" + std::string(kind) + "_" + tag);
}

} // namespace

RunningProcess::RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env)
    : out_(capture_file("out")), err_(capture_file("err")) {
    std::wstring command = quote(program.wstring());
    for (const auto& a : args) command += L" " + quote(widen(a));
    // The child gets these variables only by inheritance, because nullptr is passed as its
    // environment block.
    for (const auto& [name, value] : env) SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    HANDLE out_handle = open_capture(out_), err_handle = open_capture(err_);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_handle;
    si.hStdError = err_handle;
    PROCESS_INFORMATION pi{};
    // command.data() is passed because CreateProcessW may write into its command-line buffer.
    // Inheritance is on (TRUE) so the capture handles reach the child, and hStdInput is left null.
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si,
                       &pi)) {
        CloseHandle(pi.hThread);
        // If the start fails, process_ is not set here, and wait returns nullopt while it is null.
        process_ = pi.hProcess;
        id_ = pi.dwProcessId;
    }
    // The child holds its own copies of the handles, so closing ours does not end the capture.
    CloseHandle(out_handle);
    CloseHandle(err_handle);
    for (const auto& [name, value] : env) SetEnvironmentVariableW(widen(name).c_str(), nullptr);
}

RunningProcess::~RunningProcess() {
    if (process_ != nullptr) {
        // A zero timeout only polls. A child that is still running is killed with exit code 99 and
        // waited for, so it has let go of the capture files before they are removed.
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 99);
            WaitForSingleObject(process_, INFINITE);
        }
        CloseHandle(process_);
    }
    // Removal errors are ignored through ec.
    std::error_code ec;
    std::filesystem::remove(out_, ec);
    std::filesystem::remove(err_, ec);
}

std::string RunningProcess::output_so_far() const { return without_carriage_returns(krvl_test::read_text(out_)); }

std::optional<ProcessResult> RunningProcess::wait(std::chrono::milliseconds deadline) {
    // The deadline is cast to DWORD milliseconds. On a timeout, nullopt is returned and the child
    // keeps running.
    if (process_ == nullptr || WaitForSingleObject(process_, static_cast<DWORD>(deadline.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    ProcessResult result;
    DWORD code = 0;
    // If the exit code can't be read, status keeps its default.
    if (GetExitCodeProcess(process_, &code)) result.status = static_cast<int>(code);
    result.out = without_carriage_returns(krvl_test::read_text(out_));
    result.err = without_carriage_returns(krvl_test::read_text(err_));
    return result;
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(std::random_device{}());
    const std::filesystem::path out = dir / ("krvl_e2e_out_" + tag), err = dir / ("krvl_e2e_err_" + tag);
    std::wstring command = quote(program.wstring());
    for (const auto& a : args) command += L" " + quote(widen(a));
    for (const auto& [name, value] : env) SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());

    ProcessResult result;
    HANDLE out_handle = open_capture(out), err_handle = open_capture(err);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // Unlike RunningProcess, this child shares the current console (creation flags 0) and reads
    // this process's standard input.
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_handle;
    si.hStdError = err_handle;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        // Blocks with no limit until the child exits.
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(pi.hProcess, &code)) result.status = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out_handle);
    CloseHandle(err_handle);
    for (const auto& [name, value] : env) SetEnvironmentVariableW(widen(name).c_str(), nullptr);
    // The files are read only after the child has ended and our handles are closed.
    result.out = without_carriage_returns(read_file(out));
    result.err = without_carriage_returns(read_file(err));
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::filesystem::remove(err, ec);
    return result;
}

} // namespace krvl_e2e
