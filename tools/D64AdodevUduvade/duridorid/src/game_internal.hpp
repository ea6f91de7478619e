#pragma once
// Registry access for the runtime's own start routine (launcher*.cpp).

#include <optional>
#include <string>
#include <vector>

#include "recomp/game.hpp"

namespace recomp::internal {

// The registered entry of a game id, or null. Entries never move once
// registered.
const GameEntry* find_game(const std::u8string& game_id);
// Every registered game, in the registry's iteration order.
std::vector<const GameEntry*> registered_games();

void add_valid_game_rom(const std::u8string& game_id);
bool is_valid_game_rom(const std::u8string& game_id);

std::string current_game_mode_id();
// The game of the current start, or nothing once quit has cleared it (quit
// may come at any moment of a start, so the start thread must not assume one).
std::optional<std::u8string> started_game_id();
void set_project_version(const Version& version);
// Lets the Gfx thread shut the renderer down after quit.
void signal_graphics_shutdown_ready();
// Back to Waiting after a failed start, or to Quit when the program is
// quitting; wakes the waiters.
void return_to_waiting();

} // namespace recomp::internal
