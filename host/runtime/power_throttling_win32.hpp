#pragma once
// Windows 11 stops honouring a process's timer resolution while none of its
// windows is visible (minimised or hidden): the VI thread's whole-millisecond
// sleeps then last 15.6 ms steps and the game slows down. A process can opt
// out of that power throttling; request_fine_timer does so where the system
// offers it.

#include <windows.h>

namespace krvl {

using SetProcessInformationCall = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

// Asks, through `set_information`, that this process's timer resolution be
// honoured whether its windows are visible or not. False when there is no
// such call (before Windows 8) or the system refused (it has no such
// setting before Windows 11).
bool keep_timer_resolution_when_hidden(SetProcessInformationCall set_information);

// The call request_fine_timer uses: the system's SetProcessInformation
// (null where kernel32 has none) unless a test put another in its place;
// null puts the system's back.
SetProcessInformationCall set_process_information_call();
void use_set_process_information_call(SetProcessInformationCall call);

} // namespace krvl
