// Verification against the game package linked into the program. Kept apart
// from the loader: only programs that use it must link a definition of
// krvl::game_package (the package, a test package or the stand-in of builds
// without one).

#include "host/game_package.hpp"
#include "host/rom_loader.hpp"

namespace krvl {

std::optional<Sha1Digest> supported_rom_sha1() { return supported_rom_sha1(game_package()); }

RomResult load_verified_rom(const std::filesystem::path& path) {
    return load_verified_rom(path, supported_rom_sha1());
}

} // namespace krvl
