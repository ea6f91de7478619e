// Readers of the tool's inputs: big-endian 32-bit MIPS ELF files, function
// lists in JSON, the JSON configuration and ROM images.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "program.hpp"

namespace krvl_translate {

namespace {

// Bounds-checked big-endian reads; a read past the end clears `ok`.
struct Reader {
    // The reader keeps a reference to the file, so the vector must outlive it; nothing is copied.
    const std::vector<uint8_t>& bytes;
    // Once any read fails, ok stays false; callers do a batch of reads and check ok once
    // afterwards instead of after each field.
    bool ok = true;

    // Checking at <= size first and then comparing size against bytes.size() - at means at + size
    // is never computed, so it cannot wrap; a plain sum with at near 2^64 would wrap to a small
    // number and pass.
    bool has(uint64_t at, uint64_t size) const { return at <= bytes.size() && size <= bytes.size() - at; }
    uint32_t u32(uint64_t at) {
        if (!has(at, 4)) {
            ok = false;
            return 0;
        }
        // Most significant byte first: bytes 12 34 56 78 give 0x12345678. Each byte is widened to
        // uint32_t before the shift, so a shift by 24 never lands in the sign bit of an int.
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
               bytes[at + 3];
    }
    uint16_t u16(uint64_t at) {
        if (!has(at, 2)) {
            ok = false;
            return 0;
        }
        // The bytes are promoted to int, so an 8-bit shift cannot overflow before the cast back
        // down to 16 bits.
        return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    }
    uint8_t u8(uint64_t at) {
        if (!has(at, 1)) {
            ok = false;
            return 0;
        }
        return bytes[at];
    }
    // A NUL-terminated string inside the table [table, table + size).
    std::optional<std::string> str(uint64_t table, uint64_t size, uint64_t index) {
        // The whole table must lie in the file, and the index must point inside it.
        if (!has(table, size) || index >= size) return std::nullopt;
        const char* begin = reinterpret_cast<const char*>(bytes.data() + table + index);
        // strnlen stops at the table's end, so a string with no terminator never causes a read
        // past the table.
        const size_t len = strnlen(begin, size - index);
        if (len == size - index) return std::nullopt; // not terminated inside the table
        return std::string(begin, len);
    }
};

// Values from the ELF standard: section types, section flags, the loadable segment type and the
// function symbol type.
constexpr uint32_t sht_progbits = 1;
constexpr uint32_t sht_symtab = 2;
constexpr uint32_t shf_alloc = 2;
constexpr uint32_t shf_execinstr = 4;
constexpr uint32_t pt_load = 1;
constexpr uint8_t stt_func = 2;

// Checks the functions against each other: sorted by address, same-address
// symbols of the same size kept as aliases, overlaps refused.
std::optional<Error> sort_and_check_functions(std::vector<FunctionSymbol>& functions) {
    // The sort is stable, so symbols at the same address keep their input order, which is
    // symbol-table or list order.
    std::stable_sort(functions.begin(), functions.end(),
                     [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.vram < b.vram; });
    for (size_t i = 1; i < functions.size(); i++) {
        const FunctionSymbol& prev = functions[i - 1];
        const FunctionSymbol& cur = functions[i];
        // Only an exact same address and size pair counts as an alias. The same address with a
        // different size falls through to the overlap test, which fails because sizes are nonzero.
        if (cur.vram == prev.vram && cur.size == prev.size) continue; // an alias
        // The end is computed in 64 bits so that it cannot wrap. For example, prev at 0x80000400
        // with 0x20 bytes ends at 0x80000420, which is beyond cur at 0x80000410, so they overlap.
        if (uint64_t{prev.vram} + prev.size > cur.vram) {
            return err(fmt::format("functions '{}' (0x{:08X}, 0x{:X} bytes) and '{}' (0x{:08X}, 0x{:X} bytes) overlap",
                                   prev.symbol, prev.vram, prev.size, cur.symbol, cur.vram, cur.size));
        }
    }
    return std::nullopt;
}

std::optional<Error> check_function_shape(const FunctionSymbol& f) {
    // Both the ELF path and the JSON path call this before any range checks, so later code never
    // sees a zero size.
    if (f.size == 0) return err(fmt::format("function '{}' at 0x{:08X} has no size", f.symbol, f.vram));
    // For example, a function at 0x80001002, or one of 6 bytes, is refused.
    if (f.vram % 4 != 0 || f.size % 4 != 0) {
        return err(fmt::format("function '{}' at 0x{:08X} (0x{:X} bytes) is not made of aligned 32-bit words",
                               f.symbol, f.vram, f.size));
    }
    return std::nullopt;
}

// Returns the first section that fully holds [vram, vram + size). The end is computed in 64 bits,
// so a range that wraps past 2^32 matches nothing.
const CodeSection* containing_section(const std::vector<CodeSection>& sections, uint32_t vram, uint32_t size) {
    for (const CodeSection& s : sections) {
        if (vram >= s.vram && uint64_t{vram} + size <= uint64_t{s.vram} + s.size) return &s;
    }
    return nullptr;
}

} // namespace

std::optional<Error> read_elf(const std::vector<uint8_t>& file, ProgramInput& out) {
    // out is cleared first so nothing from an earlier call survives; on an error it may still hold
    // what was read before the failure.
    out = {};
    // 52 bytes is the size of the ELF32 file header, so every header field read below lies inside
    // it.
    if (file.size() < 52 || std::memcmp(file.data(), "\x7F" "ELF", 4) != 0) return err("not an ELF file");
    // Byte 4 is the class (1 means 32-bit) and byte 5 is the data encoding (2 means big-endian).
    if (file[4] != 1 || file[5] != 2) return err("not a 32-bit big-endian ELF file");
    Reader r{file};
    // The machine field sits at offset 18 of the header.
    if (r.u16(18) != 8) return err("not a MIPS ELF file");
    // The offsets follow the ELF32 header layout: program header offset, section header offset,
    // then entry sizes, counts and the name-table index.
    const uint32_t phoff = r.u32(28);
    const uint32_t shoff = r.u32(32);
    const uint16_t phentsize = r.u16(42);
    const uint16_t phnum = r.u16(44);
    const uint16_t shentsize = r.u16(46);
    const uint16_t shnum = r.u16(48);
    const uint16_t shstrndx = r.u16(50);
    // 40 bytes is the ELF32 section header size. Larger entries are accepted and stepped over by
    // shentsize. The table extent is multiplied in 64 bits so it cannot wrap.
    if (shnum == 0 || shentsize < 40 || !r.has(shoff, uint64_t{shnum} * shentsize)) {
        return err("the ELF file has no valid section header table");
    }
    // 32 bytes is the ELF32 program header size; the same rules apply as for the section table.
    if (phnum == 0 || phentsize < 32 || !r.has(phoff, uint64_t{phnum} * phentsize)) {
        return err("the ELF file has no valid program header table");
    }

    struct Segment {
        uint32_t offset, vaddr, paddr, filesz, memsz;
    };
    std::vector<Segment> segments;
    // Only loadable segments are kept; they map file offsets to virtual and physical addresses for
    // the code sections.
    for (uint32_t i = 0; i < phnum; i++) {
        const uint64_t at = phoff + uint64_t{i} * phentsize;
        if (r.u32(at) != pt_load) continue;
        segments.push_back({r.u32(at + 4), r.u32(at + 8), r.u32(at + 12), r.u32(at + 16), r.u32(at + 20)});
    }

    struct RawSection {
        uint32_t name, type, flags, addr, offset, size, link;
    };
    std::vector<RawSection> raw(shnum);
    for (uint32_t i = 0; i < shnum; i++) {
        const uint64_t at = shoff + uint64_t{i} * shentsize;
        // Only name, type, flags, addr, offset, size and link are read, at offsets 0 to 24; the
        // remaining header fields are not needed.
        raw[i] = {r.u32(at), r.u32(at + 4), r.u32(at + 8), r.u32(at + 12), r.u32(at + 16), r.u32(at + 20),
                  r.u32(at + 24)};
    }
    // The tables were range-checked, but this still catches any failed read before the raw values
    // are used.
    if (!r.ok) return err("truncated ELF file");
    if (shstrndx >= shnum) return err("the ELF file has no section name table");
    const RawSection& names = raw[shstrndx];
    auto section_name = [&](const RawSection& s) {
        // An unreadable name becomes "?" instead of an error; the name is used only in messages
        // and as CodeSection.name.
        return r.str(names.offset, names.size, s.name).value_or(std::string("?"));
    };

    // Code sections: allocated, executable, with contents in the file.
    std::vector<uint32_t> code_indices;
    for (uint32_t i = 0; i < shnum; i++) {
        const RawSection& s = raw[i];
        // Requiring PROGBITS skips sections that have no bytes in the file. Empty sections are
        // skipped rather than refused.
        if (s.type != sht_progbits || (s.flags & shf_alloc) == 0 || (s.flags & shf_execinstr) == 0 || s.size == 0) {
            continue;
        }
        const std::string name = section_name(s);
        if (!r.has(s.offset, s.size)) return err(fmt::format("section '{}' lies outside the ELF file", name));
        // 0x100000000 is 2^32: the section's last byte must still have a 32-bit address.
        if (uint64_t{s.addr} + s.size > 0x100000000ull) {
            return err(fmt::format("section '{}' runs past the end of the address space", name));
        }
        const Segment* seg = nullptr;
        for (const Segment& g : segments) {
            // The section must fit inside both the segment's file bytes and its memory range; the
            // first segment that fits is used.
            if (s.offset >= g.offset && uint64_t{s.offset} + s.size <= uint64_t{g.offset} + g.filesz &&
                s.addr >= g.vaddr && uint64_t{s.addr} + s.size <= uint64_t{g.vaddr} + g.memsz) {
                seg = &g;
                break;
            }
        }
        if (seg == nullptr) return err(fmt::format("code section '{}' lies in no loadable segment", name));
        CodeSection section;
        section.name = name;
        section.vram = s.addr;
        section.size = s.size;
        // The ROM address is the segment's physical address plus the section's distance into the
        // segment. For example, paddr 0x1000 and vaddr 0x80000400 with a section at 0x80000500
        // give rom 0x1100.
        section.rom = seg->paddr + (s.addr - seg->vaddr);
        // A plain link loads a segment at its own address: that is no
        // offset in a ROM image.
        section.has_rom_address = seg->paddr != seg->vaddr;
        // This cannot go out of range, because r.has(s.offset, s.size) was checked above.
        section.bytes.assign(file.begin() + static_cast<ptrdiff_t>(s.offset),
                             file.begin() + static_cast<ptrdiff_t>(uint64_t{s.offset} + s.size));
        out.sections.push_back(std::move(section));
        // code_indices runs parallel to out.sections, so entry k leads back to the raw header and
        // its file offset.
        code_indices.push_back(i);
    }
    if (out.sections.empty()) return err("the ELF file has no code sections");

    bool have_symtab = false;
    // Every symbol table is scanned, and the functions from all of them are collected together.
    for (const RawSection& tab : raw) {
        if (tab.type != sht_symtab) continue;
        have_symtab = true;
        if (tab.link >= shnum) return err("the symbol table names no string table");
        const RawSection& strings = raw[tab.link];
        if (!r.has(tab.offset, tab.size)) return err("the symbol table lies outside the ELF file");
        // Each ELF32 symbol entry is 16 bytes; a partial entry at the table's end is ignored.
        // Entry 0 has type 0, so the function filter skips it.
        for (uint64_t sym = tab.offset; sym + 16 <= uint64_t{tab.offset} + tab.size; sym += 16) {
            const uint8_t info = r.u8(sym + 12);
            // The low four bits of st_info hold the symbol type.
            if ((info & 0xF) != stt_func) continue;
            FunctionSymbol f;
            const auto name = r.str(strings.offset, strings.size, r.u32(sym));
            // One nameless or unterminated function name fails the whole read, not just that
            // symbol.
            if (!name || name->empty()) return err("a function symbol has no readable name");
            f.symbol = *name;
            f.vram = r.u32(sym + 4);
            f.size = r.u32(sym + 8);
            if (auto e = check_function_shape(f)) return e;
            // The section that holds the function gives its bytes.
            size_t k = 0;
            for (; k < out.sections.size(); k++) {
                const CodeSection& s = out.sections[k];
                // This is the same test as containing_section, but the index k is needed to find
                // the section's file offset.
                if (f.vram >= s.vram && uint64_t{f.vram} + f.size <= uint64_t{s.vram} + s.size) break;
            }
            if (k == out.sections.size()) {
                return err(fmt::format("function '{}' (0x{:08X}, 0x{:X} bytes) lies outside the code sections",
                                       f.symbol, f.vram, f.size));
            }
            // The file offset is the section's file offset plus the function's distance into the
            // section. For example, a section at offset 0x1000 and vram 0x80000400 puts a function
            // at 0x80000480 at offset 0x1080.
            const uint64_t at = raw[code_indices[k]].offset + uint64_t{f.vram - out.sections[k].vram};
            f.elf_bytes.assign(file.begin() + static_cast<ptrdiff_t>(at),
                               file.begin() + static_cast<ptrdiff_t>(at + f.size));
            out.functions.push_back(std::move(f));
        }
    }
    // This catches failed field reads from the symbol loop.
    if (!r.ok) return err("truncated ELF file");
    if (!have_symtab) return err("the ELF file has no symbol table");
    if (out.functions.empty()) return err("the ELF file has no function symbols");
    // On an overlap, the error is returned while out.functions stays filled and sorted.
    return sort_and_check_functions(out.functions);
}

namespace {

// A 32-bit number written as a JSON number or as a "0x..." string.
std::optional<uint32_t> json_u32(const nlohmann::json& v) {
    // Negative numbers and floats are not unsigned, so they fall through and are refused.
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<uint32_t>(n);
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // The string must be "0x" or "0X" followed by 1 to 8 hex digits, so the value always fits
        // in 32 bits and no digit is shifted out; for example "0x80000400".
        if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
        uint32_t n = 0;
        for (size_t i = 2; i < s.size(); i++) {
            const char c = s[i];
            uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
            else return std::nullopt;
            // Each digit shifts the value up one hex place: "0x1F" gives 0x1, then 0x1F.
            n = (n << 4) | d;
        }
        return n;
    }
    return std::nullopt;
}

// Any key outside the list is an error, so a misspelt key is reported rather than ignored; where
// prefixes the message.
std::optional<Error> only_keys(const nlohmann::json& object, std::initializer_list<const char*> keys,
                               const std::string& where) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; })) {
            return err(fmt::format("{}: unknown key '{}'", where, it.key()));
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<Error> read_function_list(const std::string& json_text, ProgramInput& out) {
    out = {};
    // With exceptions turned off, bad input yields a discarded value instead of a throw, and that
    // is checked next.
    const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded()) return err("the function list is not valid JSON");
    if (!doc.is_object()) return err("the function list must be a JSON object");
    if (auto e = only_keys(doc, {"sections", "functions"}, "function list")) return e;
    // contains is checked before doc is indexed, so indexing the const object only ever uses
    // present keys.
    if (!doc.contains("sections") || !doc["sections"].is_array() || doc["sections"].empty()) {
        return err("the function list needs a non-empty array \"sections\"");
    }
    if (!doc.contains("functions") || !doc["functions"].is_array() || doc["functions"].empty()) {
        return err("the function list needs a non-empty array \"functions\"");
    }
    size_t i = 0;
    for (const auto& s : doc["sections"]) {
        const std::string where = fmt::format("function list: section {}", i++);
        if (!s.is_object()) return err(where + " is not an object");
        if (auto e = only_keys(s, {"name", "rom", "vram", "size"}, where)) return e;
        if (!s.contains("name") || !s["name"].is_string()) return err(where + " needs a string \"name\"");
        CodeSection section;
        section.name = s["name"].get<std::string>();
        // Each pair maps a key to the field it fills; all three keys are required.
        for (auto [key, field] : {std::pair{"rom", &section.rom}, {"vram", &section.vram}, {"size", &section.size}}) {
            const auto v = s.contains(key) ? json_u32(s[key]) : std::nullopt;
            if (!v) return err(fmt::format("{} needs \"{}\" as a 32-bit number or a \"0x...\" string", where, key));
            *field = *v;
        }
        // For example, vram 0xFFFFF000 with size 0x2000 ends past 2^32 and is refused.
        if (section.size == 0 || uint64_t{section.vram} + section.size > 0x100000000ull) {
            return err(where + " has an empty or out-of-range address range");
        }
        // Sections from the list carry no bytes, and functions read from it get no elf_bytes.
        out.sections.push_back(section);
    }
    i = 0;
    for (const auto& f : doc["functions"]) {
        const std::string where = fmt::format("function list: function {}", i++);
        if (!f.is_object()) return err(where + " is not an object");
        if (auto e = only_keys(f, {"name", "vram", "size"}, where)) return e;
        if (!f.contains("name") || !f["name"].is_string() || f["name"].get<std::string>().empty()) {
            return err(where + " needs a string \"name\"");
        }
        FunctionSymbol fn;
        fn.symbol = f["name"].get<std::string>();
        for (auto [key, field] : {std::pair{"vram", &fn.vram}, {"size", &fn.size}}) {
            const auto v = f.contains(key) ? json_u32(f[key]) : std::nullopt;
            if (!v) return err(fmt::format("{} needs \"{}\" as a 32-bit number or a \"0x...\" string", where, key));
            *field = *v;
        }
        if (auto e = check_function_shape(fn)) return e;
        // A function must fit wholly inside one listed section; spanning two sections is refused.
        if (containing_section(out.sections, fn.vram, fn.size) == nullptr) {
            return err(fmt::format("function '{}' (0x{:08X}, 0x{:X} bytes) lies outside the code sections",
                                   fn.symbol, fn.vram, fn.size));
        }
        out.functions.push_back(std::move(fn));
    }
    return sort_and_check_functions(out.functions);
}

std::optional<Error> read_config(const std::string& json_text, Config& out) {
    // out is cleared so that no replacement from an earlier call remains.
    out = {};
    const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded()) return err("the configuration is not valid JSON");
    if (!doc.is_object()) return err("the configuration must be a JSON object");
    if (auto e = only_keys(doc, {"entry", "replace"}, "configuration")) return e;
    // Only the presence of entry is checked here, not whether it names a listed function.
    if (!doc.contains("entry") || !doc["entry"].is_string() || doc["entry"].get<std::string>().empty()) {
        return err("the configuration needs the entry function's symbol as a string \"entry\"");
    }
    out.entry = doc["entry"].get<std::string>();
    // replace is optional; without it, out.replace stays empty.
    if (doc.contains("replace")) {
        const auto& replace = doc["replace"];
        if (!replace.is_object()) return err("configuration: \"replace\" must be an object of symbol: C name");
        for (auto it = replace.begin(); it != replace.end(); ++it) {
            if (!it.value().is_string()) {
                return err(fmt::format("configuration: the replacement of '{}' must be a string", it.key()));
            }
            const std::string name = it.value().get<std::string>();
            // This accepts a C-style identifier: letters, digits and underscores, with no leading
            // digit. For example, "osInit" passes and "2d" fails.
            const bool identifier =
                !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                });
            if (!identifier) {
                return err(fmt::format("configuration: the replacement of '{}' is not a C function name: '{}'",
                                       it.key(), name));
            }
            out.replace[it.key()] = name;
        }
    }
    return std::nullopt;
}

std::optional<Error> normalize_rom(std::vector<uint8_t>& rom) {
    // A size that is a multiple of 4 keeps the pair and word swaps below in bounds.
    if (rom.size() < 0x1000 || rom.size() % 4 != 0) {
        return err("the ROM image is too small or not a whole number of 32-bit words");
    }
    const uint32_t head = (uint32_t{rom[0]} << 24) | (uint32_t{rom[1]} << 16) | (uint32_t{rom[2]} << 8) | rom[3];
    // The image is rewritten in place so that its first word reads 0x80371240; an image already in
    // that order is left unchanged.
    if (head == 0x80371240u) return std::nullopt;
    // 0x37804012 is the expected word with each pair of bytes swapped, so swapping bytes 0↔1 and
    // 2↔3 throughout restores it.
    if (head == 0x37804012u) {
        for (size_t i = 0; i < rom.size(); i += 2) std::swap(rom[i], rom[i + 1]);
        return std::nullopt;
    }
    // 0x40123780 is the expected word with its four bytes reversed, so each 4-byte group is
    // reversed.
    if (head == 0x40123780u) {
        for (size_t i = 0; i < rom.size(); i += 4) {
            std::swap(rom[i], rom[i + 3]);
            std::swap(rom[i + 1], rom[i + 2]);
        }
        return std::nullopt;
    }
    return err("the ROM image is in no known byte order (.z64, .v64 or .n64)");
}

} // namespace krvl_translate
