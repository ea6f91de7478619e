// The digest of the supported ROM revision: named by the game package (the
// SHA-1 of the ROM its translated code belongs to), else configured for the
// build (cache variable KRVL_ROM_SHA1, host/CMakeLists.txt).

#include "host/game_package.hpp"
#include "host/rom_loader.hpp"

#ifndef KRVL_CONFIGURED_ROM_SHA1
#define KRVL_CONFIGURED_ROM_SHA1 ""
#endif

namespace krvl {

std::optional<Sha1Digest> configured_rom_sha1() {
    static const std::optional<Sha1Digest> digest = parse_sha1_hex(KRVL_CONFIGURED_ROM_SHA1);
    return digest;
}

std::optional<Sha1Digest> supported_rom_sha1(const GamePackage* package) {
    if (package != nullptr && package->rom_sha1 != nullptr && package->rom_sha1[0] != '\0') {
        // A package's digest is the one its code belongs to; a malformed one
        // verifies nothing rather than falling back to another image.
        return parse_sha1_hex(package->rom_sha1);
    }
    return configured_rom_sha1();
}

} // namespace krvl
