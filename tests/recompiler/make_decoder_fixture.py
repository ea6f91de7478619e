#!/usr/bin/env python3
"""Builds the decoder test fixture from the GNU MIPS tools.

Two tables go into one C++ header:
- forms: every instruction form, assembled by `as -march=vr4300` from a line
  with known field values; each row carries the word, the mnemonic, the table
  the translator looks it up in, and the field values ('>' marks the output);
- sweep: pseudo-random words over every primary opcode, SPECIAL funct, REGIMM
  rt and COP0/COP1/COP2 slot, with objdump's no-aliases disassembly of each.

Usage: make_decoder_fixture.py <as> <objcopy> <objdump> <out.hpp> <workdir>
"""
import os
import random
import struct
import subprocess
import sys

# name: (table, template). Template fields, in assembly order:
#   rd rs rt fd fs ft      registers
#   sa                     shift amount
#   imms immu              16-bit immediates
#   mem                    offset(base): imms and rs
#   off                    branch offset in instructions
#   target                 26-bit jump index
#   c0 cs c2r c2t          COP0 register, FP control register, COP2 register (rd, rt)
#   op                     cache operation (rt field)
#   zero                   the literal $zero
#   code                   syscall code
# A leading '>' marks the field the instruction writes.
R3 = ">rd,rs,rt"
SHV = ">rd,rt,rs"
SH = ">rd,rt,sa"
IS = ">rt,rs,imms"
IU = ">rt,rs,immu"
F3 = ">fd,fs,ft"
F2 = ">fd,fs"
CMP = "fs,ft"
LD = ">rt,mem"
ST = "rt,mem"

FORMS = {}


def add(table, template, *names):
    for n in names:
        FORMS[n] = (table, template)


add("binary", R3, "addu", "add", "subu", "sub", "daddu", "dadd", "dsubu", "dsub",
    "and", "or", "nor", "xor", "slt", "sltu")
add("binary", ">rd,rt", "negu")
add("binary", IS, "addi", "addiu", "daddi", "daddiu", "slti", "sltiu")
add("binary", IU, "andi", "ori", "xori")
add("binary", SHV, "sllv", "dsllv", "srlv", "dsrlv", "srav", "dsrav")
add("binary", SH, "sll", "dsll", "dsll32", "srl", "dsrl", "dsrl32", "sra", "dsra", "dsra32")
for op in ("add", "sub", "mul", "div"):
    add("binary", F3, op + ".s", op + ".d")
for fmt in ("s", "d"):
    for cond in ("f", "un", "eq", "ueq", "olt", "ult", "ole", "ule",
                 "sf", "ngle", "seq", "ngl", "lt", "nge", "le", "ngt"):
        add("binary", CMP, "c.%s.%s" % (cond, fmt))
add("binary", LD, "ld", "lw", "lwu", "lh", "lhu", "lb", "lbu", "ldl", "ldr", "lwl", "lwr")
add("binary", ">ft,mem", "lwc1", "ldc1")

add("unary", ">rt,immu", "lui")
add("unary", "rs", "mthi", "mtlo")
add("unary", ">rd", "mfhi", "mflo")
add("unary", "rt,>fs", "mtc1", "dmtc1")
add("unary", ">rt,fs", "mfc1", "dmfc1")
for fmt in ("s", "d"):
    add("unary", F2, "mov." + fmt, "neg." + fmt, "abs." + fmt, "sqrt." + fmt)
add("unary", F2, "cvt.s.w", "cvt.w.s", "cvt.d.w", "cvt.w.d", "cvt.d.s", "cvt.s.d",
    "cvt.d.l", "cvt.l.d", "cvt.s.l", "cvt.l.s")
for op in ("trunc", "round", "ceil", "floor"):
    add("unary", F2, op + ".w.s", op + ".w.d")

add("branch", "rs,rt,off", "beq", "beql", "bne", "bnel")
add("branch", "rs,off", "bgez", "bgezl", "bgtz", "bgtzl", "blez", "blezl", "bltz", "bltzl",
    "bgezal", "bgezall", "bltzal", "bltzall")
add("branch", "off", "bc1f", "bc1fl", "bc1t", "bc1tl")

add("store", ST, "sd", "sdl", "sdr", "sw", "swl", "swr", "sh", "sb")
add("store", "ft,mem", "sdc1", "swc1")

add("hand", "target", "j", "jal")
add("hand", "off", "b")
add("hand", "rs", "jr")
add("hand", ">rd,rs", "jalr")
add("hand", "rs,rt", "mult", "multu", "dmult", "dmultu")
add("hand", "zero,rs,rt", "div", "divu", "ddiv", "ddivu")
add("hand", "code", "syscall", "break")
add("hand", "", "nop")
add("hand", ">rt,c0", "mfc0")
add("hand", "rt,c0", "mtc0")
add("hand", ">rt,cs", "cfc1")
add("hand", "rt,cs", "ctc1")

# Known to the CPU, in no table and not handled by the translator.
for op in ("round", "trunc", "ceil", "floor"):
    add("none", F2, op + ".l.s", op + ".l.d")
add("none", "op,mem", "cache")
add("none", LD, "ll", "lld", "sc", "scd")
add("none", "c2t,mem", "lwc2", "ldc2", "swc2", "sdc2")
add("none", "rs,rt", "tge", "tgeu", "tlt", "tltu", "teq", "tne")
add("none", "rs,imms", "tgei", "tgeiu", "tlti", "tltiu", "teqi", "tnei")
add("none", ">rt,c0", "dmfc0")
add("none", "rt,c0", "dmtc0", "ctc0")
add("none", ">rt,c0", "cfc0")
add("none", "off", "bc0f", "bc0t", "bc0fl", "bc0tl", "bc2f", "bc2t", "bc2fl", "bc2tl")
add("none", "", "tlbr", "tlbwi", "tlbwr", "tlbp", "eret", "sync")
add("none", ">rt,c2r", "mfc2", "dmfc2", "cfc2")
add("none", "rt,c2r", "mtc2", "dmtc2", "ctc2")


def instance(name, template, rng, index):
    """Returns (assembly line, field list) for one random instance."""
    regs = rng.sample(range(1, 32), 8)
    ops = []
    fields = []
    for tok in [t for t in template.split(",") if t]:
        out = tok.startswith(">")
        tok = tok.lstrip(">")
        mark = ">" if out else ""
        if tok in ("rd", "rs", "rt"):
            v = regs.pop()
            ops.append("$%d" % v)
            fields.append("%s%s=%d" % (mark, tok, v))
        elif tok in ("fd", "fs", "ft"):
            v = rng.randrange(32)
            ops.append("$f%d" % v)
            fields.append("%s%s=%d" % (mark, tok, v))
        elif tok in ("c0", "cs", "c2r", "c2t", "op"):
            v = rng.randrange(32)
            ops.append("$%d" % v if tok != "op" else "%d" % v)
            fields.append("%s%s=%d" % (mark, tok, v))
        elif tok == "sa":
            v = rng.randrange(32)
            ops.append("%d" % v)
            fields.append("sa=%d" % v)
        elif tok == "imms":
            v = rng.randrange(-32768, 32768)
            ops.append("%d" % v)
            fields.append("imms=%d" % v)
        elif tok == "immu":
            v = rng.randrange(65536)
            ops.append("%d" % v)
            fields.append("immu=%d" % v)
        elif tok == "mem":
            v = rng.randrange(-32768, 32768)
            base = regs.pop()
            ops.append("%d($%d)" % (v, base))
            fields.append("imms=%d" % v)
            fields.append("rs=%d" % base)
        elif tok == "off":
            v = rng.randrange(-200, 200)
            ops.append(".+%d" % (4 + 4 * v))
            fields.append("off=%d" % v)
        elif tok == "target":
            v = rng.randrange(1 << 20)
            ops.append("0x%x" % (v << 2))
            fields.append("target=%d" % v)
        elif tok == "zero":
            ops.append("$0")
            fields.append("rd=0")
        elif tok == "code":
            v = rng.randrange(1, 1000)
            ops.append("%d" % v)
            fields.append("code=%d" % v)
        else:
            raise ValueError(tok)
    return "%s %s" % (name, ",".join(ops)), fields


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def assemble(tools, workdir, lines):
    asm_path = os.path.join(workdir, "forms.s")
    obj_path = os.path.join(workdir, "forms.o")
    bin_path = os.path.join(workdir, "forms.bin")
    with open(asm_path, "w") as f:
        f.write(".set noreorder\n.set noat\n.set nomacro\n")
        for line in lines:
            f.write(line + "\n")
    run([tools["as"], "-march=vr4300", "-EB", "-mabi=o64", asm_path, "-o", obj_path])
    run([tools["objcopy"], "-O", "binary", "-j", ".text", obj_path, bin_path])
    data = open(bin_path, "rb").read()
    return [struct.unpack(">I", data[i:i + 4])[0] for i in range(0, len(data), 4)]


def sweep_words(rng):
    words = []

    def rand_fields(fixed, fixed_mask, count=12):
        for k in range(count):
            w = rng.getrandbits(32)
            # Half of the words get some of their register fields zeroed, so
            # that forms with must-be-zero fields are reached too.
            if k % 2:
                for shift in (21, 16, 11, 6):
                    if rng.random() < 0.6:
                        w &= ~(31 << shift)
                if rng.random() < 0.3:
                    w &= ~0x7FF
            words.append((w & ~fixed_mask) | fixed)

    for opcode in range(64):
        rand_fields(opcode << 26, 0xFC000000, 24)
    for funct in range(64):
        rand_fields(funct, 0xFC00003F)
    for rt in range(32):
        rand_fields((1 << 26) | (rt << 16), 0xFC1F0000)
    for cop in (16, 17, 18):
        for rs in range(32):
            rand_fields((cop << 26) | (rs << 21), 0xFFE00000)
        for rt in range(32):
            rand_fields((cop << 26) | (8 << 21) | (rt << 16), 0xFFFF0000, 4)
    for rs in range(16, 32):
        for funct in range(64):
            rand_fields((16 << 26) | (rs << 21) | funct, 0xFFE0003F, 2)
            words.append((16 << 26) | (rs << 21) | funct)
    for fmt in range(16, 32):
        for funct in range(64):
            rand_fields((17 << 26) | (fmt << 21) | funct, 0xFFE0003F, 4)
    words += [0, 0x0000000F, 0x0000000C, 0x0000000D, 0x03E00008, 0x10000000]
    return words


def objdump(tools, workdir, words):
    bin_path = os.path.join(workdir, "sweep.bin")
    with open(bin_path, "wb") as f:
        f.write(b"".join(struct.pack(">I", w) for w in words))
    out = subprocess.run(
        [tools["objdump"], "-D", "-b", "binary", "-m", "mips:4300", "-EB", "-M", "no-aliases",
         "--adjust-vma=0x80000000", bin_path],
        check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    texts = {}
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) < 3 or not parts[0].strip().endswith(":"):
            continue
        addr = int(parts[0].strip()[:-1], 16) & 0xFFFFFFFF
        text = "\t".join(p.strip() for p in parts[2:]).strip()
        texts[(addr - 0x80000000) // 4] = text
    result = []
    for i, w in enumerate(words):
        if i not in texts:
            raise RuntimeError("objdump gave no line for word %d (%08x)" % (i, w))
        result.append(texts[i])
    return result


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    tools = {"as": sys.argv[1], "objcopy": sys.argv[2], "objdump": sys.argv[3]}
    out_path, workdir = sys.argv[4], sys.argv[5]
    os.makedirs(workdir, exist_ok=True)
    rng = random.Random(0x4300)

    rows = []
    lines = []
    for name, (table, template) in FORMS.items():
        for k in range(3):
            line, fields = instance(name, template, rng, k)
            if name == "jalr" and k == 0:
                line, fields = "jalr $%d" % 4, [">rd=31", "rs=4"]
            lines.append(line)
            rows.append((name, table, ",".join(fields), line))
    words = assemble(tools, workdir, lines)
    # The section is padded to its alignment with zero words.
    if len(words) > len(rows) and not any(words[len(rows):]) and len(words) - len(rows) < 4:
        words = words[:len(rows)]
    if len(words) != len(rows):
        raise RuntimeError("assembled %d words for %d lines" % (len(words), len(rows)))

    sweep = sweep_words(rng)
    texts = objdump(tools, workdir, sweep)

    with open(out_path + ".tmp", "w") as f:
        f.write("// Generated by make_decoder_fixture.py from GNU as and objdump.\n#pragma once\n")
        f.write("#include <cstdint>\n\nnamespace decoder_fixture {\n\n")
        f.write("struct FormRow {\n    uint32_t word;\n    const char* name;\n"
                "    const char* table;\n    const char* fields;\n    const char* source;\n};\n\n")
        f.write("inline constexpr FormRow forms[] = {\n")
        for (name, table, fields, line), w in zip(rows, words):
            f.write("    {0x%08X, %s, %s, %s, %s},\n" % (w, c_string(name), c_string(table),
                                                       c_string(fields), c_string(line)))
        f.write("};\n\n")
        f.write("struct SweepRow {\n    uint32_t word;\n    const char* objdump;\n};\n\n")
        f.write("inline constexpr uint32_t sweep_base = 0x80000000;\n\n")
        f.write("inline constexpr SweepRow sweep[] = {\n")
        for w, t in zip(sweep, texts):
            f.write("    {0x%08X, %s},\n" % (w, c_string(t)))
        f.write("};\n\n} // namespace decoder_fixture\n")
    os.replace(out_path + ".tmp", out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
