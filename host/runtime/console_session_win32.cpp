// The console around a run on Windows: QuickEdit off and UTF-8 output while
// the run lasts, and the console's stop events turned into the run's own
// shutdown.

#include "host/console_session.hpp"

#include <windows.h>

#include <cstdlib>
#include <mutex>

#include "host/host_globals.hpp"

namespace krvl {
namespace {

// What prepare_console changed, to be put back.
struct ConsoleChanges {
    HANDLE input = INVALID_HANDLE_VALUE; // the console's input buffer, kept open
    DWORD input_mode = 0;
    bool input_mode_changed = false;
    UINT output_code_page = 0;
    bool code_page_changed = false;
};

std::mutex changes_mutex;
ConsoleChanges changes;

// How long a stop event waits for the shutdown to end the process. Closing
// the console, logging off and shutting down give a handler 5 s before the
// system ends the process itself; Ctrl+C and Ctrl+Break have no such limit.
constexpr DWORD close_wait_ms = 4500;
constexpr DWORD interrupt_wait_ms = 10000;

BOOL WINAPI on_console_event(DWORD event) {
    g_running.store(false);
    const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    // The main thread's shutdown ends the process, this thread with it; if it
    // has not by then, the system's default handling ends it, running no exit
    // handlers: the console is given back first.
    Sleep(closing ? close_wait_ms : interrupt_wait_ms);
    restore_console();
    return FALSE;
}

} // namespace

void prepare_console() {
    std::lock_guard lock{changes_mutex};
    if (changes.input != INVALID_HANDLE_VALUE) return;
    // The console's own input buffer, also when standard input is redirected.
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return; // no console attached
    changes.input = input;
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) && (mode & ENABLE_QUICK_EDIT_MODE) != 0) {
        // The extended flags bit makes the console take the QuickEdit bit.
        if (SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE))) {
            changes.input_mode = mode;
            changes.input_mode_changed = true;
        }
    }
    const UINT code_page = GetConsoleOutputCP();
    if (code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        changes.output_code_page = code_page;
        changes.code_page_changed = true;
    }
    // Runs that end by returning from main or through exit restore it on the
    // way out; the other ways out are begin_console_session's.
    static const bool registered = std::atexit(restore_console) == 0;
    (void)registered;
}

void restore_console() {
    std::lock_guard lock{changes_mutex};
    if (changes.input == INVALID_HANDLE_VALUE) return;
    if (changes.input_mode_changed) SetConsoleMode(changes.input, changes.input_mode | ENABLE_EXTENDED_FLAGS);
    if (changes.code_page_changed) SetConsoleOutputCP(changes.output_code_page);
    CloseHandle(changes.input);
    changes = ConsoleChanges{};
}

void install_console_stop_handler() {
    // A process started with Ctrl+C ignored (a new process group, or a parent
    // that ignores it) would never see it: take it back.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

} // namespace krvl
