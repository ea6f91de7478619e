#!/usr/bin/env python3
"""Writes a C++ source holding the conformance game's ELF file and the parts
of its ROM image the tests read (the header and resident image, and the data
blobs), so the tests need no file paths at run time."""
import struct
import sys


def resident_end(elf):
    (e_phoff,) = struct.unpack_from(">I", elf, 0x1C)
    e_phentsize, e_phnum = struct.unpack_from(">HH", elf, 0x2A)
    end = 0x1000
    for i in range(e_phnum):
        p_type, _, _, p_paddr, p_filesz = struct.unpack_from(">IIIII", elf, e_phoff + i * e_phentsize)
        if p_type == 1 and p_filesz:
            end = max(end, p_paddr + p_filesz)
    return end


def array(name, data):
    lines = ["extern const unsigned char %s[] = {" % name]
    for i in range(0, len(data), 32):
        lines.append("".join("%d," % b for b in data[i:i + 32]))
    lines.append("};")
    lines.append("extern const std::size_t %s_size = %d;" % (name, len(data)))
    return "\n".join(lines)


def main():
    elf_path, rom_path, blobs_begin, blobs_end, out_path = sys.argv[1:]
    elf = open(elf_path, "rb").read()
    rom = open(rom_path, "rb").read()
    begin, end = int(blobs_begin, 0), int(blobs_end, 0)
    head = rom[:(resident_end(elf) + 15) & ~15]
    text = "\n".join([
        "// Generated from the conformance game's build outputs.",
        "#include <cstddef>",
        "namespace conformance_image {",
        array("elf", elf),
        array("rom_head", head),
        array("rom_blobs", rom[begin:end]),
        "extern const std::size_t rom_blobs_offset = %d;" % begin,
        "extern const std::size_t rom_size = %d;" % len(rom),
        "} // namespace conformance_image",
        "",
    ])
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    import os
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
