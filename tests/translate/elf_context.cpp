/*
 * Reads a big-endian 32-bit ELF file into a flat, zero-filled memory image and an address-sorted
 * list of function symbols, then turns that into a recompiler Context. load_elf parses the headers
 * through a bounds-checked byte reader. It copies each loadable segment into the image at its
 * address minus the lowest segment address, and keeps function symbols that lie wholly inside the
 * image. build_context relies on that layout: it treats the image as one section whose offset is
 * address minus base, and slices each function's words out of it.
 */
#include "elf_context.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace translate_test {

namespace {

// Out-of-range reads return 0 and clear ok rather than failing, so callers read a batch of fields
// and check ok once afterwards.
struct Reader {
    const std::vector<uint8_t>& bytes;
    bool ok = true;
    uint32_t u32(uint64_t at) {
        if (at + 4 > bytes.size()) {
            ok = false;
            return 0;
        }
        // Most significant byte first: bytes 12 34 56 78 give 0x12345678.
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
               bytes[at + 3];
    }
    uint16_t u16(uint64_t at) {
        if (at + 2 > bytes.size()) {
            ok = false;
            return 0;
        }
        return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    }
};

} // namespace

std::string function_name(const std::string& name_prefix, uint32_t vram) {
    // Eight upper-case hex digits, so prefix "a_" and 0x80000400 give "a_func_80000400".
    return fmt::format("{}func_{:08X}", name_prefix, vram);
}

bool load_elf(const std::string& path, LoadedElf& out, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // 52 bytes is the ELF32 header size; byte 4 equal to 1 selects the 32-bit class and byte 5
    // equal to 2 selects big-endian data.
    if (bytes.size() < 52 || std::memcmp(bytes.data(), "\x7F" "ELF", 4) != 0 || bytes[4] != 1 || bytes[5] != 2) {
        error = "not a big-endian 32-bit ELF file";
        return false;
    }
    Reader r{bytes};
    // ELF32 header fields: the program and section header table offsets, then the entry sizes and
    // counts.
    const uint32_t phoff = r.u32(28);
    const uint32_t shoff = r.u32(32);
    const uint16_t phentsize = r.u16(42);
    const uint16_t phnum = r.u16(44);
    const uint16_t shentsize = r.u16(46);
    const uint16_t shnum = r.u16(48);

    struct Segment {
        uint32_t offset, vaddr, filesz, memsz;
    };
    std::vector<Segment> segments;
    for (uint32_t i = 0; i < phnum; i++) {
        // Computed in 64 bits so that offset plus index times entry size cannot wrap past Reader's
        // bounds check.
        const uint64_t at = phoff + uint64_t{i} * phentsize;
        if (r.u32(at) != 1 /* PT_LOAD */) {
            continue;
        }
        // p_offset, p_vaddr, p_filesz and p_memsz; segments that take no memory are dropped.
        Segment s{r.u32(at + 4), r.u32(at + 8), r.u32(at + 16), r.u32(at + 20)};
        if (s.memsz != 0) {
            segments.push_back(s);
        }
    }
    // Checked only here, since failed reads returned zeros that may have skipped headers or built
    // bogus segments.
    if (!r.ok || segments.empty()) {
        error = "no loadable segments";
        return false;
    }
    // Segments at 0x80000400 of 0x100 bytes and at 0x80010000 of 0x200 bytes give lo 0x80000400
    // and hi 0x80010200.
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const Segment& s : segments) {
        lo = std::min(lo, s.vaddr);
        hi = std::max(hi, s.vaddr + s.memsz);
    }
    // The image is allocated in full, so its span is capped at 64 MiB.
    if (hi - lo > (64u << 20)) {
        error = "loaded image too large";
        return false;
    }
    out.base = lo;
    // Zero-filled, so gaps between segments and the memsz bytes beyond filesz read as zero.
    out.image.assign(hi - lo, 0);
    for (const Segment& s : segments) {
        // Checked before the copy, so memcpy reads only inside the file and writes no more than
        // memsz bytes.
        if (uint64_t{s.offset} + s.filesz > bytes.size() || s.filesz > s.memsz) {
            error = "segment outside the file";
            return false;
        }
        std::memcpy(out.image.data() + (s.vaddr - lo), bytes.data() + s.offset, s.filesz);
    }

    out.functions.clear();
    for (uint32_t i = 0; i < shnum; i++) {
        const uint64_t at = shoff + uint64_t{i} * shentsize;
        // Only symbol tables are read; each table's sh_link (read below) names the section holding
        // its strings.
        if (r.u32(at + 4) != 2 /* SHT_SYMTAB */) {
            continue;
        }
        const uint32_t sym_off = r.u32(at + 16);
        const uint32_t sym_size = r.u32(at + 20);
        const uint32_t link = r.u32(at + 24);
        const uint64_t str_hdr = shoff + uint64_t{link} * shentsize;
        const uint32_t str_off = r.u32(str_hdr + 16);
        const uint32_t str_size = r.u32(str_hdr + 20);
        // ELF32 symbol entries are 16 bytes each; a trailing partial entry is ignored.
        for (uint64_t sym = sym_off; sym + 16 <= uint64_t{sym_off} + sym_size; sym += 16) {
            const uint32_t name = r.u32(sym);
            const uint32_t value = r.u32(sym + 4);
            const uint32_t size = r.u32(sym + 8);
            // st_info is a single byte, which Reader cannot read, so it is bounds-checked here.
            const uint8_t info = sym + 12 < bytes.size() ? bytes[sym + 12] : 0;
            // Keeps typed functions of non-zero size that lie wholly inside the image and whose
            // name offset falls within the string table.
            if ((info & 0xF) != 2 /* STT_FUNC */ || size == 0 || value < lo || value + size > hi || name >= str_size) {
                continue;
            }
            const char* text = reinterpret_cast<const char*>(bytes.data() + str_off + name);
            // strnlen stops at the end of the string table when a name has no terminator.
            const size_t max_len = str_size - name;
            out.functions.push_back({std::string(text, strnlen(text, max_len)), value, size});
        }
    }
    // An out-of-range read anywhere in the symbol tables fails the whole load.
    if (!r.ok) {
        error = "truncated ELF file";
        return false;
    }
    // Sorted by address, then only one entry is kept per address.
    std::sort(out.functions.begin(), out.functions.end(),
              [](const ElfFunction& a, const ElfFunction& b) { return a.vram < b.vram; });
    out.functions.erase(std::unique(out.functions.begin(), out.functions.end(),
                                    [](const ElfFunction& a, const ElfFunction& b) { return a.vram == b.vram; }),
                        out.functions.end());
    return true;
}

// The image is used as ROM starting at offset 0, so every function's rom offset is its address
// minus base.
D64Ovodir::Context build_context(const LoadedElf& elf, const std::string& name_prefix) {
    D64Ovodir::Context context;
    D64Ovodir::Section section;
    section.rom_addr = 0;
    section.ram_addr = elf.base;
    section.size = static_cast<uint32_t>(elf.image.size());
    section.name = "elf";
    section.relocatable = false;
    context.sections.push_back(section);
    context.rom = elf.image;
    for (const ElfFunction& f : elf.functions) {
        D64Ovodir::Function func;
        func.vram = f.vram;
        // With base 0x80000400, a function at 0x80000480 gets rom 0x80.
        func.rom = f.vram - elf.base;
        func.name = function_name(name_prefix, f.vram);
        func.section_index = 0;
        // Only whole 32-bit words are taken: a size of 10 bytes yields two words.
        func.words.resize(f.size / 4);
        std::memcpy(func.words.data(), elf.image.data() + func.rom, func.words.size() * 4);
        // The index is taken before the push, so it points at the function added next.
        context.functions_by_vram[f.vram].push_back(context.functions.size());
        context.functions.push_back(std::move(func));
    }
    return context;
}

} // namespace translate_test
