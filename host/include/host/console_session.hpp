#pragma once
// The console around a run and the system's timer, as a Windows player
// meets them. Each start-up step is one call; the posix side of each does
// nothing (a terminal neither freezes on a selection nor needs a code page,
// and its sleeps are already fine-grained) except the stop handler.

namespace krvl {

// On an attached console: QuickEdit off (a selection in it would block every
// write of the program, and with it the thread that writes) and UTF-8
// output (device names and error texts can hold any character). Both are
// the console's own settings, shared with the shell that started the
// program: restore_console puts them back.
void prepare_console();
void restore_console();

// Ctrl+C, Ctrl+Break and closing the console (SIGINT and SIGTERM elsewhere)
// ask the run to end as Esc does (g_running cleared) and give its shutdown
// (report, audio, final save write) a few seconds to end the process before
// the system (elsewhere the signal's default action) does.
void install_console_stop_handler();

// The timer resolution the run asks of the system for its whole life: 1 ms,
// so that whole-millisecond sleeps last about that long and not a 15.6 ms
// scheduler step. Returns the period granted in milliseconds (0 when none
// was). release_fine_timer gives it back; calling it again does nothing.
unsigned request_fine_timer();
void release_fine_timer();

// Everything above undone, for the end of a run that ends the process
// without exit handlers.
inline void end_console_session() {
    release_fine_timer();
    restore_console();
}

// The start of a run: the console prepared, its stop events handled and the
// fine timer asked for, and end_console_session made to run on every way
// out that the program takes: returning from main or exit (exit handlers),
// zaziridured::terminate_process and the runtime's quick_exit (the OS
// layer's process-end hook), and an exception that nothing catches (the
// terminate handler, before the standard one reports it and aborts).
void begin_console_session();

} // namespace krvl
