// Test helper: sends a console control event to the console of another
// process, the way a user's Ctrl+C or Ctrl+Break reaches it.
//   krvl_console_event_sender <process id> c|break
// Status 0 when the event was sent, 2 for bad arguments, 3 when the console
// could not be attached, 4 when the event could not be sent (nothing was
// sent in either case; the failing call and its error go to standard error).
// A process of its own, since a process can attach to consoles only one after
// another.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const DWORD process = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const DWORD event = std::strcmp(argv[2], "break") == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    if (process == 0) return 2;
    // The event goes to every process on the console, this one too.
    SetConsoleCtrlHandler(nullptr, TRUE);
    FreeConsole();
    if (!AttachConsole(process)) {
        std::fprintf(stderr, "AttachConsole(%lu) failed: error %lu\n", process, GetLastError());
        return 3;
    }
    SetConsoleCtrlHandler(nullptr, TRUE);
    if (!GenerateConsoleCtrlEvent(event, 0)) {
        std::fprintf(stderr, "GenerateConsoleCtrlEvent failed: error %lu\n", GetLastError());
        return 4;
    }
    return 0;
}
