// The run's console and timer steps on a real console (under wine too): what
// they change, and that the end of the run gives it all back.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/console_session.hpp"
#include "power_throttling_win32.hpp"
#include "zaziridured/error_handling.hpp"

namespace {

// This test process on a console of its own for the test's life. Wine gives
// a program started without a terminal a half-made console that refuses a
// new one until it is freed.
class OwnConsole {
public:
    OwnConsole() {
        FreeConsole();
        allocated_ = AllocConsole() != FALSE;
        input_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    }
    ~OwnConsole() {
        if (input_ != INVALID_HANDLE_VALUE) CloseHandle(input_);
        FreeConsole();
        AttachConsole(ATTACH_PARENT_PROCESS);
    }
    bool ready() const { return allocated_ && input_ != INVALID_HANDLE_VALUE; }
    DWORD mode() const {
        DWORD mode = 0;
        GetConsoleMode(input_, &mode);
        return mode;
    }
    void set_mode(DWORD mode) const { SetConsoleMode(input_, mode); }

private:
    bool allocated_ = false;
    HANDLE input_ = INVALID_HANDLE_VALUE;
};

constexpr DWORD base_mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_EXTENDED_FLAGS;

TEST(ConsoleSession, QuickEditOffAndUtf8OutputWhileTheRunLasts) {
    OwnConsole console;
    if (!console.ready()) GTEST_SKIP() << "no console could be made (error " << GetLastError() << ")";
    struct Case {
        const char* name;
        DWORD mode;
        UINT code_page;
    } cases[] = {
        {"QuickEdit on, OEM code page", base_mode | ENABLE_QUICK_EDIT_MODE, 437},
        {"QuickEdit off already, UTF-8 already", base_mode, CP_UTF8},
        {"QuickEdit on, ANSI code page", base_mode | ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE, 1252},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console.set_mode(c.mode);
        ASSERT_TRUE(SetConsoleOutputCP(c.code_page));
        krvl::prepare_console();
        EXPECT_EQ(console.mode() & ENABLE_QUICK_EDIT_MODE, 0u);
        // Nothing else of the mode changes.
        EXPECT_EQ(console.mode() & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS),
                  c.mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS));
        EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
        krvl::restore_console();
        EXPECT_EQ(console.mode() & ENABLE_QUICK_EDIT_MODE, c.mode & ENABLE_QUICK_EDIT_MODE);
        EXPECT_EQ(GetConsoleOutputCP(), c.code_page);
        krvl::restore_console(); // a second time changes nothing
        EXPECT_EQ(GetConsoleOutputCP(), c.code_page);
    }
}

constexpr const char* exit_path_variable = "KRVL_CONSOLE_EXIT_PATH";

// Runs this test program again as a child on the same console, where
// DISABLED_ChildRunEndsThroughAPath starts a run's console session and ends it
// through `path`; returns the child's exit status.
DWORD run_child_ending_through(const char* path) {
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring command = std::wstring(L"\"") + program + L"\" --gtest_also_run_disabled_tests --gtest_filter=ConsoleSession.DISABLED_ChildRunEndsThroughAPath";
    SetEnvironmentVariableA(exit_path_variable, path);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA(exit_path_variable, nullptr);
    if (!started) return 0xFFFFFFFFu;
    DWORD status = 0xFFFFFFFEu;
    if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}

// The child side of EveryWayOutGivesTheConsoleBack, run only by it.
TEST(ConsoleSession, DISABLED_ChildRunEndsThroughAPath) {
    char path[32] = {};
    if (GetEnvironmentVariableA(exit_path_variable, path, sizeof path) == 0) return;
    krvl::begin_console_session();
    const std::string how = path;
    if (how == "exit") std::exit(4);
    if (how == "terminate_process") zaziridured::terminate_process(2);
    if (how == "quick_exit") zaziridured::error_handling::quick_exit(__FILE__, __LINE__, "test", 1);
    if (how == "uncaught exception") std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
    if (how == "bare _Exit") std::_Exit(5);
    std::_Exit(6); // an unknown path
}

// A run changes QuickEdit and the output code page of the console it shares
// with the shell that started it; every way out that the program takes gives
// them back: exit handlers, the runtime's terminate_process and quick_exit
// (which run none) and an exception nothing catches. A bare _Exit, which
// the program never takes, shows that the child did change the console.
TEST(ConsoleSession, EveryWayOutGivesTheConsoleBack) {
    OwnConsole console;
    if (!console.ready()) GTEST_SKIP() << "no console could be made (error " << GetLastError() << ")";
    const struct {
        const char* path;
        bool given_back;
    } ways[] = {
        {"exit", true}, {"terminate_process", true}, {"quick_exit", true}, {"uncaught exception", true},
        {"bare _Exit", false},
    };
    constexpr UINT shell_code_page = 437;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.path);
        console.set_mode(base_mode | ENABLE_QUICK_EDIT_MODE);
        ASSERT_TRUE(SetConsoleOutputCP(shell_code_page));
        const DWORD status = run_child_ending_through(way.path);
        EXPECT_LT(status, 0xFFFFFFFEu) << "the child did not run or did not end";
        EXPECT_NE(status, 6u) << "the child did not know the path";
        if (way.given_back) {
            EXPECT_EQ(console.mode() & ENABLE_QUICK_EDIT_MODE, static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE));
            EXPECT_EQ(GetConsoleOutputCP(), shell_code_page);
        } else {
            EXPECT_EQ(console.mode() & ENABLE_QUICK_EDIT_MODE, 0u);
            EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
        }
    }
}

// The 1 ms resolution is asked for once and given back once; whole
// millisecond sleeps then last about a millisecond, not a 15.6 ms step.
TEST(ConsoleSession, FineTimerForTheRun) {
    const unsigned period = krvl::request_fine_timer();
    EXPECT_EQ(period, 1u);
    EXPECT_EQ(krvl::request_fine_timer(), period); // held once, not twice
    std::vector<double> lasted;
    for (int i = 0; i < 21; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        Sleep(1);
        lasted.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(lasted.begin(), lasted.begin() + 10, lasted.end());
    EXPECT_LT(lasted[10], 8.0) << "median of 1 ms sleeps";
    krvl::release_fine_timer();
    krvl::release_fine_timer(); // nothing left to give back
    EXPECT_EQ(krvl::request_fine_timer(), 1u); // and it can be asked for again
    krvl::release_fine_timer();
}

// What a SetProcessInformation call was asked, and what it answers.
struct ThrottlingCall {
    int calls = 0;
    HANDLE process = nullptr;
    PROCESS_INFORMATION_CLASS kind{};
    DWORD size = 0;
    PROCESS_POWER_THROTTLING_STATE state{};
    BOOL answer = TRUE;
};
ThrottlingCall throttling;

BOOL WINAPI recording_set_information(HANDLE process, PROCESS_INFORMATION_CLASS kind, LPVOID info, DWORD size) {
    ++throttling.calls;
    throttling.process = process;
    throttling.kind = kind;
    throttling.size = size;
    if (size == sizeof throttling.state) std::memcpy(&throttling.state, info, size);
    return throttling.answer;
}

// Asking for the fine timer also asks Windows 11 to keep honouring it while
// the game window is minimised or hidden. Wine takes the request without
// keeping it, so the call is watched in place of the system's; where the
// system refuses it or has no such call, the timer is granted all the same.
TEST(ConsoleSession, FineTimerStaysWhileTheWindowIsHidden) {
    krvl::release_fine_timer();
    throttling = {};
    krvl::use_set_process_information_call(&recording_set_information);
    EXPECT_EQ(krvl::request_fine_timer(), 1u);
    krvl::release_fine_timer();
    ASSERT_EQ(throttling.calls, 1);
    EXPECT_EQ(throttling.process, GetCurrentProcess());
    EXPECT_EQ(throttling.kind, ProcessPowerThrottling);
    EXPECT_EQ(throttling.size, sizeof(PROCESS_POWER_THROTTLING_STATE));
    EXPECT_EQ(throttling.state.Version, static_cast<ULONG>(PROCESS_POWER_THROTTLING_CURRENT_VERSION));
    EXPECT_EQ(throttling.state.ControlMask, static_cast<ULONG>(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION));
    EXPECT_EQ(throttling.state.StateMask, 0u);

    throttling.answer = FALSE;
    EXPECT_EQ(krvl::request_fine_timer(), 1u);
    krvl::release_fine_timer();
    EXPECT_EQ(throttling.calls, 2);
    EXPECT_FALSE(krvl::keep_timer_resolution_when_hidden(&recording_set_information));
    EXPECT_FALSE(krvl::keep_timer_resolution_when_hidden(nullptr));

    // By default the system's own call is used, where kernel32 has one.
    krvl::use_set_process_information_call(nullptr);
    const bool system_has_it = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation") != nullptr;
    EXPECT_EQ(krvl::set_process_information_call() != nullptr, system_has_it);
    EXPECT_NE(krvl::set_process_information_call(), &recording_set_information);
}

} // namespace
