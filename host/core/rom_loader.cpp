// Reading, byte-order normalisation and verification of the cartridge image.

#include "host/rom_loader.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace krvl {

RomByteOrder detect_rom_byte_order(std::span<const std::uint8_t> b) {
    if (b.size() < 4) {
        return RomByteOrder::Unknown;
    }
    if (b[0] == 0x80 && b[1] == 0x37 && b[2] == 0x12 && b[3] == 0x40) {
        return RomByteOrder::BigEndian;
    }
    if (b[0] == 0x37 && b[1] == 0x80 && b[2] == 0x40 && b[3] == 0x12) {
        return RomByteOrder::ByteSwapped;
    }
    if (b[0] == 0x40 && b[1] == 0x12 && b[2] == 0x37 && b[3] == 0x80) {
        return RomByteOrder::LittleEndian;
    }
    return RomByteOrder::Unknown;
}

namespace {

// The byte-order conversions work on whole 32-bit words: each swaps bytes
// only within its word, so the result is the same whatever the host's own
// byte order, and the loops compile to vector shuffles.
std::uint32_t swap_byte_pairs(std::uint32_t word) {
    return (word & 0x00FF00FFu) << 8 | (word >> 8 & 0x00FF00FFu);
}

std::uint32_t reverse_bytes(std::uint32_t word) {
    return word >> 24 | (word >> 8 & 0x0000FF00u) | (word << 8 & 0x00FF0000u) | word << 24;
}

template <class Convert>
void convert_words(std::span<std::uint8_t> bytes, Convert convert) {
    std::uint8_t* const data = bytes.data();
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t word;
        std::memcpy(&word, data + i, 4);
        word = convert(word);
        std::memcpy(data + i, &word, 4);
    }
}

} // namespace

bool normalize_rom_bytes(std::span<std::uint8_t> bytes) {
    if (bytes.size() < 4 || bytes.size() % 4 != 0) {
        return false;
    }
    switch (detect_rom_byte_order(bytes)) {
    case RomByteOrder::BigEndian:
        return true;
    case RomByteOrder::ByteSwapped:
        convert_words(bytes, swap_byte_pairs);
        return true;
    case RomByteOrder::LittleEndian:
        convert_words(bytes, reverse_bytes);
        return true;
    case RomByteOrder::Unknown:
        break;
    }
    return false;
}

std::optional<Sha1Digest> parse_sha1_hex(std::string_view hex) {
    if (hex.size() != 40) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Sha1Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return digest;
}

std::string sha1_hex(const Sha1Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (std::uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

namespace {

RomResult failure(std::string_view text) {
    RomResult result;
    result.error = std::string(text);
    return result;
}

} // namespace

RomResult verify_rom_bytes(RomBytes bytes, const std::optional<Sha1Digest>& expected) {
    if (bytes.size() != rom_image_size) {
        return failure(rom_errors::wrong_size);
    }
    if (!normalize_rom_bytes(bytes)) {
        return failure(rom_errors::bad_format);
    }
    const std::optional<Sha1Digest> digest = sha1(bytes);
    if (!digest) {
        return failure(sha1_failure_text());
    }
    if (!expected) {
        return failure(rom_errors::no_supported_digest);
    }
    if (*digest != *expected) {
        return failure(rom_errors::wrong_revision);
    }
    RomResult result;
    result.bytes = std::move(bytes);
    return result;
}

RomResult load_verified_rom(const std::filesystem::path& path, const std::optional<Sha1Digest>& expected) {
    // Only regular files are opened: a folder "opens" on some systems and a
    // pipe or device would block or never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return failure(rom_errors::cannot_open);
    }
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        return failure(rom_errors::cannot_open);
    }
    const std::streamoff size = file.tellg();
    if (size < 0) {
        return failure(rom_errors::cannot_open);
    }
    if (static_cast<std::uint64_t>(size) != rom_image_size) {
        return failure(rom_errors::wrong_size);
    }
    // The one buffer the image lives in from here on (through the ROM store):
    // read into directly, converted in place, hashed in one pass.
    RomBytes bytes(rom_image_size);
    file.seekg(0, std::ios::beg);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file || file.gcount() != static_cast<std::streamsize>(bytes.size())) {
        return failure(rom_errors::short_read);
    }
    return verify_rom_bytes(std::move(bytes), expected);
}

} // namespace krvl
