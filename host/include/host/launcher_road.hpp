#pragma once
// The second boot road: the game booted by the runtime's own start routine
// (recomp::start) instead of the host's boot sequence, with the same host
// services. Chosen with the environment variable KRVL_BOOT_ROAD=launcher;
// the runs and checks that follow are the host's own.

#include <cstdint>
#include <filesystem>
#include <span>

#include "host/game_package.hpp"
#include "recomp/game.hpp"
#include "zaziridured/renderer.hpp"

namespace krvl {

// The game as both boot roads register it: names, save type and entry.
recomp::GameEntry game_entry(const GamePackage& package);

// Registers the package's code sections with the runtime's overlay tables.
void register_code_sections(const GamePackage& package);

// True when the environment asks for the start routine's road.
bool launcher_road_requested();

// Registers the game (its ROM identified by the hash of `rom`, which is
// stored in the configuration folder "."), starts recomp::start on its own
// thread with "--game krvl", and waits until the game's entry function has
// returned. Returns the guest memory, or null (with a message on standard
// error) when the game did not boot.
std::uint8_t* boot_through_launcher(const GamePackage& package, std::span<const std::uint8_t> rom,
                                    zaziridured::renderer::WindowHandle window);

} // namespace krvl
