#pragma once
// Finding, reading and verifying the user's cartridge image.
//
// An image is accepted only when it is exactly 12 MiB, starts with one of the
// three known byte orders and, once converted to big-endian (.z64) order, has
// the SHA-1 digest of the supported revision (Karvelo USA v0).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recomp/rom_bytes.hpp"

namespace krvl {

struct GamePackage;

inline constexpr std::size_t rom_image_size = 0xC00000;

using Sha1Digest = std::array<std::uint8_t, 20>;

// The image's bytes, read straight into the buffer that the ROM store keeps.
using RomBytes = recomp::RomBytes;

struct RomResult {
    RomBytes bytes;    // whole image, big-endian; empty on failure
    std::string error; // empty on success
};

// The error texts of the loader (shown after "[ERROR] " and in the ROM
// message box).
namespace rom_errors {
inline constexpr std::string_view cannot_open = "Cannot open the selected ROM.";
inline constexpr std::string_view wrong_size = "Expected a 12 MiB Karvelo USA v0 ROM.";
inline constexpr std::string_view short_read = "Cannot read the complete ROM.";
inline constexpr std::string_view bad_format = "Unsupported ROM format. Select a .z64, .v64 or .n64 file.";
inline constexpr std::string_view wrong_revision = "Unsupported ROM revision or modified ROM. Expected Karvelo USA v0.";
// A program built with no game package and no configured digest cannot tell
// the supported revision: it says so instead of blaming the image.
inline constexpr std::string_view no_supported_digest =
    "This program has no supported ROM digest built in, so it cannot verify any ROM.";
} // namespace rom_errors

enum class RomByteOrder { Unknown, BigEndian, ByteSwapped, LittleEndian };

// The order told by the first four bytes (Unknown for fewer than four).
RomByteOrder detect_rom_byte_order(std::span<const std::uint8_t> bytes);

// Converts the image in place to big-endian order. False, with the image
// untouched, when the size is below 4 or not a multiple of 4 or the first
// four bytes match no known order.
bool normalize_rom_bytes(std::span<std::uint8_t> bytes);

// The SHA-1 of a byte range; nothing when the platform's hash service fails.
std::optional<Sha1Digest> sha1(std::span<const std::uint8_t> bytes);
// The text reported when sha1() fails.
std::string_view sha1_failure_text();

// Parses 40 hexadecimal digits; nothing for anything else.
std::optional<Sha1Digest> parse_sha1_hex(std::string_view hex);
std::string sha1_hex(const Sha1Digest& digest);

// The digest configured for the build (cache variable KRVL_ROM_SHA1);
// nothing when none was given.
std::optional<Sha1Digest> configured_rom_sha1();

// The digest of the supported revision: the given game package's when it
// names one, else the configured one; nothing when neither exists.
std::optional<Sha1Digest> supported_rom_sha1(const GamePackage* package);
// The same for the game package linked into this program (krvl::game_package,
// which every program that calls this links: the real package, a test one or
// the "no game package" stand-in).
std::optional<Sha1Digest> supported_rom_sha1();

// Checks an image already in memory (size, byte order, digest) and converts
// it; the error texts are those of load_verified_rom. Without an expected
// digest the last step fails with rom_errors::no_supported_digest.
RomResult verify_rom_bytes(RomBytes bytes, const std::optional<Sha1Digest>& expected);

// Reads and verifies the image at path against the supported digest of the
// linked game package. Never throws for a bad file: every failure is
// reported in error.
RomResult load_verified_rom(const std::filesystem::path& path);
RomResult load_verified_rom(const std::filesystem::path& path, const std::optional<Sha1Digest>& expected);

// The folder of the running executable; empty when it cannot be told.
std::filesystem::path executable_directory();

// True where the platform has a ROM file dialog (Windows).
bool rom_dialog_available();
// Shows the modal open-file dialog; empty when cancelled, failed or when the
// platform has no dialog.
std::filesystem::path choose_rom_file();
// Shows a loader error in a message box where the platform has one
// (caption "Karvelo - ROM", error icon, no owner window).
void show_rom_error(std::string_view text);

} // namespace krvl
