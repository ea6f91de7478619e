#pragma once
// The program's start-up, run loops and shutdown (what main does).

#include <cstdint>

#include "host/game_package.hpp"
#include "host/run_report.hpp"

namespace krvl {

// Runs the program with the words of its command line. Returns the status of
// an early exit; a run that boots the game ends the process itself.
int run_host(const GamePackage* package);

// The interactive loop on the main thread: pumps the game window, refreshes
// the pads, updates the title about three times a second and prints the live
// line once a second until the window closes or Esc is pressed.
void run_interactive_loop(const std::uint8_t* rdram);

// The report's values from the live renderer context, the VI counter, the
// audio backend and the RSP task counters: counters are read atomically.
ReportValues gather_report_values();

} // namespace krvl
