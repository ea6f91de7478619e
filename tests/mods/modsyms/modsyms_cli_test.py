#!/usr/bin/env python3
"""The command line of krvl_modsyms: its help, its usage errors, and the
message for a call of a runtime export that the mod did not import.

Usage: modsyms_cli_test.py <krvl_modsyms> <mips gcc> <mips ld> <mod.ld> <base_symbols.json> <work folder>
"""
import os
import subprocess
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "uses_option.c")
CFLAGS = ["-O2", "-march=vr4300", "-mabi=32", "-mfp32", "-G0", "-fno-pic", "-mno-abicalls",
          "-ffreestanding", "-nostdlib", "-fno-optimize-sibling-calls"]


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def main():
    modsyms, gcc, ld, script, base, work = sys.argv[1:7]
    os.makedirs(work, exist_ok=True)
    obj, elf = os.path.join(work, "uses_option.o"), os.path.join(work, "uses_option.elf")
    subprocess.run([gcc, *CFLAGS, "-c", SOURCE, "-o", obj], check=True)
    subprocess.run([ld, "-T", script, "--emit-relocs", "--unresolved-symbols=ignore-all", obj, "-o", elf],
                   check=True)
    outputs = ["--syms", os.path.join(work, "mod_syms.bin"), "--binary", os.path.join(work, "mod_binary.bin")]
    convert = [modsyms, "--elf", elf, "--base", base, *outputs]

    failures = []

    def expect(what, result, code, stdout_has=None, stderr_has=None, stderr_lacks=None):
        rc, out, err = result
        problems = []
        if rc != code:
            problems.append("exit status %d, expected %d" % (rc, code))
        if stdout_has is not None and stdout_has not in out:
            problems.append("standard output lacks %r" % stdout_has)
        if stderr_has is not None and stderr_has not in err:
            problems.append("standard error lacks %r" % stderr_has)
        if stderr_lacks is not None and stderr_lacks in err:
            problems.append("standard error holds %r" % stderr_lacks)
        if problems:
            failures.append("%s: %s\n  stdout: %s\n  stderr: %s" % (what, "; ".join(problems), out, err))

    hint = "--import '*:recomp_get_config_u32'"
    expect("--help", run([modsyms, "--help"]), 0, stdout_has="usage: krvl_modsyms")
    expect("-h", run([modsyms, "-h"]), 0, stdout_has="usage: krvl_modsyms")
    expect("no options", run([modsyms]), 2, stderr_has="usage: krvl_modsyms")
    expect("runtime export not imported", run(convert), 2,
           stderr_has="recomp_get_config_u32 is a runtime export: import it with " + hint)
    expect("a function nobody has", run(convert + ["--import", "*:recomp_get_config_u32"]), 2,
           stderr_has="the base symbol file has no function nowhere_fn", stderr_lacks="runtime export")
    expect("both imported", run(convert + ["--import", "*:recomp_get_config_u32", "--import", "other_mod:nowhere_fn"]),
           0)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
