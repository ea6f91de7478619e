// Builds without translated game code: the program still parses its command
// line and verifies ROM images, but has nothing to boot.

#include "host/game_package.hpp"

namespace krvl {
const GamePackage* game_package() { return nullptr; }
} // namespace krvl
