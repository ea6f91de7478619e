// Test helper: sends a console control event to the console of another
// process, the way a user's Ctrl+C or Ctrl+Break reaches it.
//   krvl_console_event_sender <process id> c|break
// Status 0 when the event was sent, 2 for bad arguments, 3 when the console
// could not be attached, 4 when the event could not be sent. A process of
// its own, since a process can attach to consoles only one after another.

#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const DWORD process = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const DWORD event = std::strcmp(argv[2], "break") == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    if (process == 0) return 2;
    FreeConsole();
    if (!AttachConsole(process)) return 3;
    // The event goes to every process on the console, this one too.
    SetConsoleCtrlHandler(nullptr, TRUE);
    return GenerateConsoleCtrlEvent(event, 0) ? 0 : 4;
}
