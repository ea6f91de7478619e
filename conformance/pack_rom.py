#!/usr/bin/env python3
"""Packs the conformance game's ELF into a 12 MiB big-endian ROM image.

The resident image (every allocated section with contents, at its load
address) goes to ROM 0x1000; the data blobs the game loads by DMA (catalogue
tables, textures, asset-group words) go to the places named in the layout
header. Standard library only."""
import re
import struct
import sys


def layout_defines(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#define\s+(KRVL_\w+)\s+(0x[0-9A-Fa-f]+|\d+)u?\b", line)
            if m:
                values[m.group(1)] = int(m.group(2), 0)
            m = re.match(r'#define\s+(KRVL_\w+)\s+"([^"]*)"', line)
            if m:
                values[m.group(1)] = m.group(2)
    return values


def elf_load_segments(data):
    """Returns (load address, bytes) of every allocated PROGBITS section."""
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 2:
        raise SystemExit("pack_rom: not a 32-bit big-endian ELF file")
    (e_shoff,) = struct.unpack_from(">I", data, 0x20)
    e_shentsize, e_shnum, e_shstrndx = struct.unpack_from(">HHH", data, 0x2E)
    (e_phoff,) = struct.unpack_from(">I", data, 0x1C)
    e_phentsize, e_phnum = struct.unpack_from(">HH", data, 0x2A)
    # Program headers map virtual addresses to load addresses.
    segments = []
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz = struct.unpack_from(
            ">IIIIII", data, e_phoff + i * e_phentsize)
        if p_type == 1:
            segments.append((p_vaddr, p_paddr, p_memsz))
    out = []
    for i in range(e_shnum):
        base = e_shoff + i * e_shentsize
        sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size = struct.unpack_from(">IIIIII", data, base)
        if sh_type != 1 or not (sh_flags & 2) or sh_size == 0:
            continue
        lma = None
        for vaddr, paddr, memsz in segments:
            if vaddr <= sh_addr < vaddr + memsz:
                lma = paddr + (sh_addr - vaddr)
        if lma is None:
            raise SystemExit("pack_rom: section at 0x%08X has no load address" % sh_addr)
        out.append((sh_addr, lma, data[sh_offset:sh_offset + sh_size]))
    return out


def catalogue_blob(index, entries, bound):
    blob = bytearray()
    for e in range(entries):
        word0 = 0x4B434154  # "KCAT"
        word1 = (index << 16) | e
        offset = 0x200000 + index * 0x40000 + e * 0x1000
        word3 = bound if e == 0 else 0x1000
        blob += struct.pack(">IIII", word0, word1, offset, word3)
    return bytes(blob)


def checker_texture(c0, c1):
    blob = bytearray()
    for y in range(32):
        for x in range(32):
            blob += struct.pack(">H", c0 if ((x // 8) + (y // 8)) % 2 == 0 else c1)
    return bytes(blob)


def gradient_texture():
    return bytes((x * 8) & 0xFF for y in range(32) for x in range(32))


def asset_group_words(index):
    return b"".join(struct.pack(">I", 0x4B475230 + (index << 8) + k) for k in range(8))


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: pack_rom.py <game.elf> <layout.h> <out.z64>")
    elf_path, layout_path, out_path = sys.argv[1:]
    L = layout_defines(layout_path)
    with open(elf_path, "rb") as f:
        elf = f.read()
    rom = bytearray(L["KRVL_ROM_SIZE"])
    struct.pack_into(">I", rom, 0, 0x80371240)
    struct.pack_into(">I", rom, 4, 0x0000000F)
    struct.pack_into(">I", rom, 8, L["KRVL_RESIDENT_VRAM"])
    name = L["KRVL_ROM_NAME"].encode("ascii").ljust(20, b" ")
    rom[0x20:0x34] = name
    rom[0x3B:0x3F] = b"NKCE"

    resident_lo = L["KRVL_ROM_RESIDENT"]
    resident_hi = resident_lo + L["KRVL_RESIDENT_SIZE"]
    for vram, lma, content in elf_load_segments(elf):
        if lma < resident_lo or lma + len(content) > resident_hi:
            raise SystemExit("pack_rom: section at 0x%08X (ROM 0x%X, 0x%X bytes) is outside the resident range"
                             % (vram, lma, len(content)))
        rom[lma:lma + len(content)] = content

    def put(offset, blob):
        if offset < resident_hi or offset + len(blob) > len(rom):
            raise SystemExit("pack_rom: blob at 0x%X does not fit" % offset)
        rom[offset:offset + len(blob)] = blob

    for i in range(L["KRVL_CAT_COUNT"]):
        put(L["KRVL_ROM_CATALOGUES"] + i * L["KRVL_ROM_CATALOGUE_STRIDE"],
            catalogue_blob(i, L["KRVL_CAT%d_ENTRIES" % i], L["KRVL_CAT%d_BOUND" % i]))
    put(L["KRVL_ROM_TEX_CHECKER"], checker_texture(L["KRVL_TEX_CHECKER_C0"], L["KRVL_TEX_CHECKER_C1"]))
    put(L["KRVL_ROM_TEX_GRADIENT"], gradient_texture())
    for i in range(L["KRVL_ASSET_GROUP_COUNT"]):
        put(L["KRVL_ROM_ASSET_GROUPS"] + i * L["KRVL_ASSET_GROUP_BYTES"], asset_group_words(i))

    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(rom)
        f.flush()
    import os
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
