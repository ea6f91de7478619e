// The run's console and timer steps on a real console (under wine too): what
// they change, and that the end of the run gives it all back.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "host/console_session.hpp"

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

} // namespace
