#pragma once
// Applying a BPS patch (beat patch format, version 1) to the cartridge image.
// A mod may carry one such patch ("patch.bps"); the load pipeline applies it
// to the stored ROM image and stores the result.

#include <cstddef>
#include <cstdint>
#include <span>

#include "recomp/rom_bytes.hpp"

namespace recomp::patcher {

// The results of patch_rom. Plain values so that callers may test "!= 0".
enum PatchResult : int {
    patch_ok = 0,
    // The patch is malformed or fails one of its checks.
    patch_malformed = 1,
    // The patch was made for a source of another size or other contents.
    patch_wrong_source = 2,
};

// The largest image a patch may declare or produce. Cartridge images are at
// most 64 MiB; anything far beyond that is a damaged or hostile patch.
inline constexpr size_t max_patched_rom_size = size_t{256} << 20;

// The standard CRC-32 (reflected polynomial 0xEDB88320, initial value all
// ones, final inversion). An empty span gives 0.
uint32_t calculate_crc32(std::span<const uint8_t> bytes);

// Applies `patch` to `rom`. On success `output` holds the patched image (its
// earlier contents released); on any failure it is left as it was. A patch
// that declares or produces more than `max_output_size` bytes is malformed.
PatchResult patch_rom(std::span<const uint8_t> rom, std::span<const uint8_t> patch, RomBytes& output,
                      size_t max_output_size = max_patched_rom_size);

} // namespace recomp::patcher
