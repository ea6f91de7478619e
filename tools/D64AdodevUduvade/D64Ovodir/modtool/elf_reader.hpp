// A reader of linked 32-bit big-endian MIPS ELF files: sections, symbols and
// REL relocations, as a mod's link (ld --emit-relocs) leaves them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace krvl_modsyms {

struct ElfSection {
    std::string name;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t addr = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
};

struct ElfSymbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    uint8_t type = 0;
    uint8_t bind = 0;
    uint16_t section_index = 0;
};

struct ElfReloc {
    uint32_t address = 0;
    uint8_t type = 0;
    uint32_t symbol = 0;
};

inline constexpr uint32_t sht_progbits = 1;
inline constexpr uint32_t sht_symtab = 2;
inline constexpr uint32_t sht_nobits = 8;
inline constexpr uint32_t sht_rel = 9;
inline constexpr uint32_t shf_alloc = 2;
inline constexpr uint8_t stt_func = 2;
inline constexpr uint16_t shn_undef = 0;
inline constexpr uint16_t shn_abs = 0xFFF1;

class ElfFile {
public:
    // Throws std::runtime_error with a message when the bytes are not such a file.
    explicit ElfFile(std::vector<uint8_t> bytes);

    const std::vector<ElfSection>& sections() const { return sections_; }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }
    // The relocations of allocated sections, by address.
    std::vector<ElfReloc> relocations() const;
    // The linked word at a game address of an allocated section.
    uint32_t word_at(uint32_t address) const;
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    uint32_t u32(size_t offset) const;
    uint16_t u16(size_t offset) const;
    std::string text(size_t offset) const;

    std::vector<uint8_t> bytes_;
    std::vector<ElfSection> sections_;
    std::vector<ElfSymbol> symbols_;
};

} // namespace krvl_modsyms
