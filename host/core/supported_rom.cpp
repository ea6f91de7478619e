// The digest of the supported ROM revision. Its value is chosen when the
// build is configured (host/CMakeLists.txt): the game package names the ROM
// its code belongs to.

#include "host/rom_loader.hpp"

#ifndef KRVL_SUPPORTED_ROM_SHA1
#define KRVL_SUPPORTED_ROM_SHA1 ""
#endif

namespace krvl {

std::optional<Sha1Digest> supported_rom_sha1() {
    static const std::optional<Sha1Digest> digest = parse_sha1_hex(KRVL_SUPPORTED_ROM_SHA1);
    return digest;
}

} // namespace krvl
