#pragma once
// The program's start-up, run loops and shutdown (what main does).

#include <cstdint>

#include "host/game_package.hpp"

namespace krvl {

// Runs the program with the words of its command line. Returns the status of
// an early exit; a run that boots the game ends the process itself.
int run_host(const GamePackage* package);

// Catalogues of the game's asset groups whose bound word is in place.
int verified_catalogues(const std::uint8_t* rdram);

// The exit status of a finished run: 2 unless all four catalogues are in
// place, the resolution comparison ran when asked for and, under the
// presentation check, the GPU presented at least one frame.
int run_exit_status(int catalogues, bool resolution_check, bool resolution_check_done, bool presentation_check,
                    std::uint64_t gpu_presents);

} // namespace krvl
