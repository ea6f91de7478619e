#pragma once
// The conformance game's ELF file and the ROM parts the tests read, built
// into the test program (see embed_image.py), and a reader for them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace conformance_image {

extern const unsigned char elf[];
extern const std::size_t elf_size;
extern const unsigned char rom_head[];  // ROM from 0 to the end of the resident image
extern const std::size_t rom_head_size;
extern const unsigned char rom_blobs[];  // ROM from rom_blobs_offset
extern const std::size_t rom_blobs_size;
extern const std::size_t rom_blobs_offset;
extern const std::size_t rom_size;

struct Section {
    std::string name;
    std::uint32_t vram = 0;
    std::uint32_t rom = 0;  // load address
    std::uint32_t size = 0;
    bool has_bits = false;
    std::vector<std::uint8_t> bytes;
};

struct Symbol {
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    bool function = false;
};

// The allocated sections and the named symbols of a 32-bit big-endian MIPS
// ELF file; throws std::runtime_error on a malformed file.
struct ElfImage {
    std::vector<Section> sections;
    std::map<std::string, Symbol> symbols;
    std::uint32_t entry = 0;

    static ElfImage parse(const unsigned char* data, std::size_t size);
    std::uint32_t symbol(const std::string& name) const;  // throws when absent
};

// The ROM bytes at [offset, offset + size) from the embedded parts; throws
// when the range was not embedded.
std::vector<std::uint8_t> rom_bytes(std::size_t offset, std::size_t size);

} // namespace conformance_image
