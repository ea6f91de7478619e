/*
 * Parses a 32-bit big-endian ELF image held in memory. The constructor reads every section header,
 * resolves section names through the section-name string table, then collects the symbols of each
 * symbol table section using the string section its link names. relocations() and word_at() then
 * use those sections to list REL entries and read linked words. All multi-byte fields are read
 * big-endian through bounds-checked helpers that throw on truncated input.
 */
#include "elf_reader.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace krvl_modsyms {

namespace {
// Sizes of one Elf32 section header, one symbol entry and one REL entry, which has no addend.
constexpr size_t section_header_size = 40;
constexpr size_t symbol_size = 16;
constexpr size_t rel_size = 8;
} // namespace

uint32_t ElfFile::u32(size_t offset) const {
    if (offset + 4 > bytes_.size()) throw std::runtime_error("ELF file ends early");
    return (uint32_t{bytes_[offset]} << 24) | (uint32_t{bytes_[offset + 1]} << 16) |
           (uint32_t{bytes_[offset + 2]} << 8) | bytes_[offset + 3];
}

uint16_t ElfFile::u16(size_t offset) const {
    if (offset + 2 > bytes_.size()) throw std::runtime_error("ELF file ends early");
    return static_cast<uint16_t>((bytes_[offset] << 8) | bytes_[offset + 1]);
}

std::string ElfFile::text(size_t offset) const {
    if (offset >= bytes_.size()) throw std::runtime_error("ELF string outside the file");
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + offset);
    return std::string(start, strnlen(start, bytes_.size() - offset));
}

ElfFile::ElfFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    // 52 bytes is the ELF32 header; byte 4 == 1 selects 32-bit objects and byte 5 == 2 big-endian
    // data.
    if (bytes_.size() < 52 || std::memcmp(bytes_.data(), "\x7F" "ELF", 4) != 0 || bytes_[4] != 1 || bytes_[5] != 2) {
        throw std::runtime_error("not a 32-bit big-endian ELF file");
    }
    const uint32_t section_table = u32(0x20);
    const uint16_t section_count = u16(0x30);
    const uint16_t names_index = u16(0x32);
    for (uint16_t i = 0; i < section_count; i++) {
        const size_t at = section_table + size_t{i} * section_header_size;
        ElfSection s;
        // The name offset is parked as decimal text because the names section may come later in
        // the table; the loop below parses it back.
        s.name = std::to_string(u32(at)); // resolved below
        s.type = u32(at + 4);
        s.flags = u32(at + 8);
        s.addr = u32(at + 12);
        s.offset = u32(at + 16);
        s.size = u32(at + 20);
        s.link = u32(at + 24);
        s.info = u32(at + 28);
        sections_.push_back(s);
    }
    if (names_index >= sections_.size()) throw std::runtime_error("ELF section names missing");
    const uint32_t names_offset = sections_[names_index].offset;
    for (ElfSection& s : sections_) {
        s.name = text(names_offset + std::stoul(s.name));
    }
    for (const ElfSection& s : sections_) {
        if (s.type != sht_symtab) continue;
        if (s.link >= sections_.size()) throw std::runtime_error("ELF symbol names missing");
        const uint32_t strings = sections_[s.link].offset;
        // Integer division drops a trailing partial entry: a size of 40 gives 2 symbols.
        for (uint32_t k = 0; k < s.size / symbol_size; k++) {
            const size_t at = s.offset + size_t{k} * symbol_size;
            ElfSymbol sym;
            sym.name = text(strings + u32(at));
            sym.value = u32(at + 4);
            sym.size = u32(at + 8);
            // The low nibble of the info byte is the symbol type and the high nibble its binding.
            sym.type = bytes_.at(at + 12) & 0xF;
            sym.bind = bytes_.at(at + 12) >> 4;
            sym.section_index = u16(at + 14);
            symbols_.push_back(sym);
        }
    }
}

std::vector<ElfReloc> ElfFile::relocations() const {
    std::vector<ElfReloc> out;
    for (const ElfSection& s : sections_) {
        // Only REL sections whose target section is allocated count, so relocations of non-loaded
        // sections are skipped.
        if (s.type != sht_rel || s.info >= sections_.size() || (sections_[s.info].flags & shf_alloc) == 0) continue;
        for (uint32_t k = 0; k < s.size / rel_size; k++) {
            const size_t at = s.offset + size_t{k} * rel_size;
            const uint32_t info = u32(at + 4);
            // The info word 0x00000504 gives type 4 and symbol index 5.
            out.push_back({u32(at), static_cast<uint8_t>(info & 0xFF), info >> 8});
        }
    }
    // Stable, so entries at the same address keep their file order.
    std::stable_sort(out.begin(), out.end(), [](const ElfReloc& a, const ElfReloc& b) { return a.address < b.address; });
    return out;
}

uint32_t ElfFile::word_at(uint32_t address) const {
    for (const ElfSection& s : sections_) {
        // The first allocated PROGBITS section holding all four bytes wins; checking address >=
        // addr first keeps the subtraction from wrapping.
        if (s.type == sht_progbits && (s.flags & shf_alloc) && address >= s.addr && address - s.addr + 4 <= s.size) {
            return u32(s.offset + (address - s.addr));
        }
    }
    throw std::runtime_error("no linked word at an address a relocation names");
}

} // namespace krvl_modsyms
