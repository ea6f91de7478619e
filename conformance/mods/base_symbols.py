#!/usr/bin/env python3
"""Writes the base symbol file of the conformance game for krvl_modsyms: its
code sections (an executable section at game address v lies at ROM offset
0x1000 + v - 0x80000400) and every function of its ELF file.

Usage: base_symbols.py <krvl_conformance.elf> <out.json>
"""
import json
import struct
import sys

SHT_SYMTAB, SHF_ALLOC, SHF_EXECINSTR = 2, 2, 4
STT_FUNC = 2
ENTRY_VRAM, ENTRY_ROM = 0x80000400, 0x1000


def main():
    data = open(sys.argv[1], "rb").read()
    shoff, = struct.unpack_from(">I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from(">HHH", data, 0x2E)
    sections = [struct.unpack_from(">IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    out = {"sections": [], "functions": {}}
    for s in sections:
        flags, addr, size = s[2], s[3], s[5]
        if flags & SHF_ALLOC and flags & SHF_EXECINSTR and size:
            out["sections"].append({"rom": ENTRY_ROM + addr - ENTRY_VRAM, "vram": addr, "size": size})
    for s in sections:
        if s[1] != SHT_SYMTAB:
            continue
        strtab = sections[s[6]]
        for k in range(s[5] // 16):
            name, value, size, info, other, shndx = struct.unpack_from(">IIIBBH", data, s[4] + 16 * k)
            if info & 15 == STT_FUNC:
                end = data.index(b"\0", strtab[4] + name)
                out["functions"][data[strtab[4] + name:end].decode()] = value
    with open(sys.argv[2], "w") as f:
        json.dump(out, f, indent=2, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
