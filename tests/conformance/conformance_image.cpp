/*
 * Parses a 32-bit big-endian ELF file held in memory into its allocated sections and named
 * symbols, and serves ROM byte ranges from two embedded pieces. ElfImage::parse reads every field
 * through a bounds-checked big-endian Reader. It gathers the loadable program segments first, so
 * that each allocated section can take its ROM address from the segment that covers it, and then
 * it reads the symbol table that the section headers name. Absent names and ranges throw
 * std::runtime_error instead of yielding a default.
 */
#include "conformance_image.hpp"

#include <stdexcept>

namespace conformance_image {
namespace {

struct Reader {
    const unsigned char* data;
    std::size_t size;

    // Throws unless [offset, offset + count) lies inside the data; testing count against size -
    // offset only after offset <= size is known keeps offset + count from overflowing.
    void need(std::size_t offset, std::size_t count) const {
        if (offset > size || count > size - offset) throw std::runtime_error("ELF file is truncated");
    }
    std::uint32_t u32(std::size_t offset) const {
        need(offset, 4);
        return (std::uint32_t(data[offset]) << 24) | (std::uint32_t(data[offset + 1]) << 16) |
               (std::uint32_t(data[offset + 2]) << 8) | data[offset + 3];
    }
    std::uint16_t u16(std::size_t offset) const {
        need(offset, 2);
        return std::uint16_t((data[offset] << 8) | data[offset + 1]);
    }
    // Never throws: the name stops at a NUL or at the end of the data, and an offset at or past
    // the end gives an empty string.
    std::string str(std::size_t offset) const {
        std::string s;
        for (std::size_t i = offset; i < size && data[i] != 0; ++i) s.push_back(char(data[i]));
        return s;
    }
};

} // namespace

ElfImage ElfImage::parse(const unsigned char* data, std::size_t size) {
    const Reader r{data, size};
    r.need(0, 0x34);
    // Checks the ELF magic, then class 1 (32-bit) and data encoding 2 (big-endian).
    if (data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F' || data[4] != 1 || data[5] != 2)
        throw std::runtime_error("not a 32-bit big-endian ELF file");
    ElfImage image;
    image.entry = r.u32(0x18);
    const std::uint32_t phoff = r.u32(0x1C), shoff = r.u32(0x20);
    const std::uint16_t phentsize = r.u16(0x2A), phnum = r.u16(0x2C);
    const std::uint16_t shentsize = r.u16(0x2E), shnum = r.u16(0x30), shstrndx = r.u16(0x32);
    if (shstrndx >= shnum) throw std::runtime_error("bad section name table");
    const std::uint32_t names = r.u32(shoff + std::size_t(shstrndx) * shentsize + 16);

    struct Segment {
        std::uint32_t vaddr, paddr, memsz;
    };
    std::vector<Segment> segments;
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::size_t p = phoff + std::size_t(i) * phentsize;
        if (r.u32(p) == 1) segments.push_back({r.u32(p + 8), r.u32(p + 12), r.u32(p + 20)});
    }

    std::uint32_t symtab = 0, symtab_size = 0, strtab_index = 0;
    for (std::uint16_t i = 0; i < shnum; ++i) {
        const std::size_t h = shoff + std::size_t(i) * shentsize;
        const std::uint32_t type = r.u32(h + 4), flags = r.u32(h + 8), addr = r.u32(h + 12);
        const std::uint32_t offset = r.u32(h + 16), sz = r.u32(h + 20);
        // A SHT_SYMTAB section (type 2) is remembered rather than stored; if there are several,
        // the last one wins, and its sh_link field at +24 names its string table.
        if (type == 2) {
            symtab = offset, symtab_size = sz, strtab_index = r.u32(h + 24);
            continue;
        }
        if ((flags & 2) == 0 || sz == 0) continue;
        Section s;
        s.name = r.str(names + r.u32(h));
        s.vram = addr;
        s.size = sz;
        s.rom = addr;
        // A section inside a segment's memory range keeps its offset within that segment: addr
        // 0x80000480 in a segment at vaddr 0x80000400, paddr 0x1000 gives rom 0x1080. With no
        // covering segment, rom stays equal to vram.
        for (const Segment& seg : segments)
            if (addr >= seg.vaddr && addr - seg.vaddr < seg.memsz) s.rom = seg.paddr + (addr - seg.vaddr);
        s.has_bits = type != 8;
        if (s.has_bits) {
            r.need(offset, sz);
            s.bytes.assign(data + offset, data + offset + sz);
        }
        image.sections.push_back(std::move(s));
    }
    if (symtab == 0 || strtab_index >= shnum) throw std::runtime_error("ELF file has no symbol table");
    const std::uint32_t strtab = r.u32(shoff + std::size_t(strtab_index) * shentsize + 16);
    // Starts at 16 to skip the null symbol at index 0; each entry is 16 bytes, and a trailing
    // partial entry is ignored.
    for (std::uint32_t off = 16; off + 16 <= symtab_size; off += 16) {
        const std::size_t e = symtab + off;
        r.need(e, 16);
        const std::string name = r.str(strtab + r.u32(e));
        if (name.empty()) continue;
        // A later symbol with the same name replaces an earlier one; an st_info low nibble of 2 is
        // STT_FUNC.
        image.symbols[name] = {r.u32(e + 4), r.u32(e + 8), (data[e + 12] & 0xF) == 2};
    }
    return image;
}

std::uint32_t ElfImage::symbol(const std::string& name) const {
    const auto it = symbols.find(name);
    if (it == symbols.end()) throw std::runtime_error("no symbol " + name);
    return it->second.value;
}

std::vector<std::uint8_t> rom_bytes(std::size_t offset, std::size_t size) {
    // rom_head is tried first, then rom_blobs; a range that spans both, or falls between them,
    // throws.
    if (offset + size <= rom_head_size) return {rom_head + offset, rom_head + offset + size};
    if (offset >= rom_blobs_offset && offset - rom_blobs_offset + size <= rom_blobs_size) {
        const unsigned char* p = rom_blobs + (offset - rom_blobs_offset);
        return {p, p + size};
    }
    throw std::runtime_error("ROM range not embedded");
}

} // namespace conformance_image
