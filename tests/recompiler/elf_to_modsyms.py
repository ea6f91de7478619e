#!/usr/bin/env python3
"""Turns linked MIPS ELF files (ld --emit-relocs) into mod symbol-file fixtures.

This is a writer of its own, independent of the recompiler's: it lays out the
version-1 symbol file from the ELF's sections, FUNC symbols and relocations,
and records what a reader must find (functions, relocations, jump tables).

Conventions of the fixture code:
- one mod section: everything from the lowest allocated address to the end
  of the last PROGBITS section, loaded at the ELF's own addresses, followed by
  its .bss;
- absolute symbols whose name begins with "dep_" are imports from the single
  dependency "base_dep"; other absolute symbols are base-game functions in
  the game section with ROM address 0x1000 and vram 0x80000400;
- every global function is exported under its name; one replacement and one
  hook record are added so that every list of the file is exercised.

Usage: elf_to_modsyms.py <out.hpp> <name>=<file.elf>...
"""
import struct
import sys

GAME_SECTION_VROM = 0x1000
GAME_SECTION_VRAM = 0x80000400
GAME_SECTION_INDEX = 5  # what the test's sections_by_vrom maps the vrom to

SHT_PROGBITS, SHT_SYMTAB, SHT_NOBITS, SHT_REL = 1, 2, 8, 9
SHF_ALLOC = 2
SHN_ABS = 0xFFF1
STT_FUNC, STT_SECTION = 2, 3
R_MIPS_32, R_MIPS_26, R_MIPS_HI16, R_MIPS_LO16 = 2, 4, 5, 6


class Elf:
    def __init__(self, data):
        self.data = data
        assert data[:4] == b"\x7fELF" and data[4] == 1 and data[5] == 2, "32-bit big-endian ELF expected"
        (self.shoff,) = struct.unpack_from(">I", data, 0x20)
        self.shentsize, self.shnum, self.shstrndx = struct.unpack_from(">HHH", data, 0x2E)
        self.sections = []
        for i in range(self.shnum):
            f = struct.unpack_from(">IIIIIIIIII", data, self.shoff + i * self.shentsize)
            self.sections.append(dict(name_off=f[0], type=f[1], flags=f[2], addr=f[3], offset=f[4],
                                      size=f[5], link=f[6], info=f[7], entsize=f[9]))
        shstr = self.sections[self.shstrndx]
        for s in self.sections:
            s["name"] = self.cstr(shstr["offset"] + s["name_off"])
        self.symbols = []
        for s in self.sections:
            if s["type"] == SHT_SYMTAB:
                strtab = self.sections[s["link"]]
                for k in range(s["size"] // 16):
                    name, value, size, info, other, shndx = struct.unpack_from(">IIIBBH", data, s["offset"] + 16 * k)
                    self.symbols.append(dict(name=self.cstr(strtab["offset"] + name), value=value, size=size,
                                             type=info & 15, bind=info >> 4, shndx=shndx))

    def cstr(self, off):
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode()

    def word_at(self, addr):
        for s in self.sections:
            if s["type"] == SHT_PROGBITS and s["flags"] & SHF_ALLOC and s["addr"] <= addr < s["addr"] + s["size"]:
                return struct.unpack_from(">I", self.data, s["offset"] + addr - s["addr"])[0]
        raise KeyError(hex(addr))

    def relocations(self):
        out = []
        for s in self.sections:
            if s["type"] != SHT_REL or not (self.sections[s["info"]]["flags"] & SHF_ALLOC):
                continue
            for k in range(s["size"] // 8):
                offset, info = struct.unpack_from(">II", self.data, s["offset"] + 8 * k)
                out.append((offset, info & 0xFF, info >> 8))
        out.sort(key=lambda r: r[0])
        return out


def sext16(v):
    return v - 0x10000 if v & 0x8000 else v


def convert(elf):
    alloc = [s for s in elf.sections if s["flags"] & SHF_ALLOC and s["size"]]
    progbits = [s for s in alloc if s["type"] == SHT_PROGBITS]
    base = min(s["addr"] for s in alloc)
    end = max(s["addr"] + s["size"] for s in progbits)
    bss_end = max(s["addr"] + s["size"] for s in alloc)
    image = bytearray(end - base)
    for s in progbits:
        image[s["addr"] - base:s["addr"] - base + s["size"]] = elf.data[s["offset"]:s["offset"] + s["size"]]

    funcs = sorted((sym for sym in elf.symbols if sym["type"] == STT_FUNC), key=lambda sym: sym["value"])
    func_index = {f["name"]: i for i, f in enumerate(funcs)}

    # Relocations with their full targets, recovered from the linked words.
    relocs = elf.relocations()
    imports = []
    expected_relocs = []
    records = []
    last_hi = {}
    for i, (addr, rtype, sym_index) in enumerate(relocs):
        sym = elf.symbols[sym_index]
        word = elf.word_at(addr)
        if rtype == R_MIPS_32:
            target = word
        elif rtype == R_MIPS_26:
            target = ((addr + 4) & 0xF0000000) | ((word & 0x3FFFFFF) << 2)
        elif rtype == R_MIPS_HI16:
            lo = next(r for r in relocs[i + 1:] if r[1] == R_MIPS_LO16 and r[2] == sym_index)
            target = ((word & 0xFFFF) << 16) + sext16(elf.word_at(lo[0]) & 0xFFFF)
            last_hi[sym_index] = (word & 0xFFFF) << 16
        elif rtype == R_MIPS_LO16:
            target = last_hi.get(sym_index, 0) + sext16(word & 0xFFFF)
        else:
            raise ValueError("relocation type %d" % rtype)
        target &= 0xFFFFFFFF
        if sym["shndx"] == SHN_ABS and sym["name"].startswith("dep_"):
            if sym["name"] not in imports:
                imports.append(sym["name"])
            index = imports.index(sym["name"])
            records.append((addr - base, rtype, index, 0xFFFFFFFE))
            expected_relocs.append((addr, rtype, 0xFFFD, 0, index, True))
        elif sym["shndx"] == SHN_ABS:
            records.append((addr - base, rtype, target - GAME_SECTION_VRAM, GAME_SECTION_VROM))
            expected_relocs.append((addr, rtype, GAME_SECTION_INDEX, target - GAME_SECTION_VRAM, 0, True))
        else:
            assert base <= target <= bss_end, hex(target)
            records.append((addr - base, rtype, target - base, 0x80000000))
            expected_relocs.append((addr, rtype, 0, target - base, 0, False))

    # Jump tables: runs of R_MIPS_32 words in read-only data pointing into
    # text, split where a new table begins (a word named by a HI16/LO16 pair).
    rodata = [s for s in progbits if s["name"].startswith(".rodata")]
    text = [s for s in progbits if s["name"].startswith(".text")]
    table_starts = set()
    for r in expected_relocs:
        if r[1] in (R_MIPS_HI16, R_MIPS_LO16) and r[2] == 0:
            table_starts.add(base + r[3])
    tables = []
    for addr, rtype, _ in relocs:
        in_rodata = any(s["addr"] <= addr < s["addr"] + s["size"] for s in rodata)
        if rtype != R_MIPS_32 or not in_rodata:
            continue
        value = elf.word_at(addr)
        if not any(s["addr"] <= value < s["addr"] + s["size"] for s in text):
            continue
        if not tables or addr in table_starts or tables[-1][0] + 4 * len(tables[-1][1]) != addr:
            tables.append((addr, []))
        tables[-1][1].append(value)

    strings = bytearray()

    def put_string(s):
        start = len(strings)
        strings.extend(s.encode())
        return start, len(s)

    dep = put_string("base_dep")
    import_ranges = [put_string(n) for n in imports]
    exports = [(func_index[f["name"]], put_string(f["name"])) for f in funcs if f["bind"] == 1]
    while len(strings) % 4:
        strings.append(0)

    replacements = [(func_index["helper"], GAME_SECTION_VROM, 0x80001230, 1)] if "helper" in func_index else []
    hooks = [(func_index["classify"], GAME_SECTION_VROM, 0x80001000, 1)] if "classify" in func_index else []

    out = bytearray(b"N64RSYMS")
    u32 = lambda *vals: b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in vals)
    out += u32(1, 1, 1, len(imports), 0, len(replacements), len(exports), 0, 0, len(hooks), len(strings))
    out += strings
    out += u32(0, 0, base, end - base, bss_end - end, len(funcs), len(records))
    for f in funcs:
        out += u32(f["value"] - base, f["size"])
    for rec in records:
        out += u32(*rec)
    out += u32(0, *dep)
    for (start, size) in import_ranges:
        out += u32(start, size, 0)
    for rec in replacements:
        out += u32(*rec)
    for index, (start, size) in exports:
        out += u32(index, start, size)
    for rec in hooks:
        out += u32(*rec)
    return dict(syms=bytes(out), image=bytes(image), base=base, funcs=funcs, relocs=expected_relocs,
                tables=tables, imports=imports, exports=exports, replacements=replacements, hooks=hooks,
                bss=bss_end - end)


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in data[i:i + 16]) + ",")
    return "\n".join(lines)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    out = ["// Generated by elf_to_modsyms.py from cross-compiled MIPS code.", "#pragma once",
           "#include <cstdint>", "#include <vector>", "", "namespace modsyms_fixture {", "",
           "struct Func { const char* name; uint32_t vram; uint32_t size; };",
           "struct Reloc { uint32_t address; uint8_t type; uint16_t target_section; uint32_t target_offset;"
           " uint32_t symbol_index; bool reference; };",
           "struct Table { uint32_t vram; std::vector<uint32_t> entries; };",
           "inline constexpr uint32_t game_section_vrom = 0x%X;" % GAME_SECTION_VROM,
           "inline constexpr uint16_t game_section_index = %d;" % GAME_SECTION_INDEX, ""]
    for arg in sys.argv[2:]:
        name, path = arg.split("=", 1)
        r = convert(Elf(open(path, "rb").read()))
        out.append("namespace %s {" % name)
        out.append("inline const std::vector<uint8_t> syms = {\n%s\n};" % c_bytes(r["syms"]))
        out.append("inline const std::vector<uint8_t> image = {\n%s\n};" % c_bytes(r["image"]))
        out.append("inline constexpr uint32_t base = 0x%08X;" % r["base"])
        out.append("inline constexpr uint32_t bss_size = %d;" % r["bss"])
        out.append("inline const std::vector<Func> funcs = {")
        for f in r["funcs"]:
            out.append('    {"%s", 0x%08X, %d},' % (f["name"], f["value"], f["size"]))
        out.append("};")
        out.append("inline const std::vector<Reloc> relocs = {")
        for (addr, rtype, sec, off, sym, ref) in r["relocs"]:
            out.append("    {0x%08X, %d, 0x%X, 0x%X, %d, %s}," % (addr, rtype, sec, off & 0xFFFFFFFF, sym,
                                                               "true" if ref else "false"))
        out.append("};")
        out.append("inline const std::vector<Table> tables = {")
        for vram, entries in r["tables"]:
            out.append("    {0x%08X, {%s}}," % (vram, ", ".join("0x%08X" % e for e in entries)))
        out.append("};")
        out.append("inline constexpr size_t import_count = %d;" % len(r["imports"]))
        out.append("inline constexpr size_t export_count = %d;" % len(r["exports"]))
        out.append("inline constexpr size_t replacement_count = %d;" % len(r["replacements"]))
        out.append("inline constexpr size_t hook_count = %d;" % len(r["hooks"]))
        out.append("} // namespace %s\n" % name)
    out.append("} // namespace modsyms_fixture")
    path = sys.argv[1]
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(out) + "\n")
    import os
    os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
