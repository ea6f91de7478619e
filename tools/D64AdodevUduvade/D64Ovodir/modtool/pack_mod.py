#!/usr/bin/env python3
"""Packs a mod: its mod.json and files into a zip archive (".nrm").

Usage: pack_mod.py <out.nrm> <mod.json> [<name>=<file>]...
"""
import os
import sys
import zipfile


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    out, manifest = sys.argv[1], sys.argv[2]
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.write(manifest, "mod.json")
        for entry in sys.argv[3:]:
            name, path = entry.split("=", 1)
            archive.write(path, name)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
