#!/usr/bin/env python3
"""Cross-checks the runtime's BPS patcher against an encoder and a CRC-32
written here from the format's description.

Usage: bps_crosscheck.py <command that applies a patch...>
The command is run as `<command> <source> <patch> <output>` and must exit with
0 (applied, output written), 1 (malformed patch) or 2 (wrong source).
"""

import os
import random
import subprocess
import sys
import tempfile
import zlib

SOURCE_READ, TARGET_READ, SOURCE_COPY, TARGET_COPY = range(4)


def make_crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = make_crc_table()


def crc32(data):
    c = 0xFFFFFFFF
    for b in data:
        c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def encode_number(value):
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value == 0:
            out.append(0x80 | low)
            return bytes(out)
        out.append(low)
        value -= 1


def encode_signed(value):
    return encode_number((abs(value) << 1) | (1 if value < 0 else 0))


def encode_action(kind, length):
    return encode_number(((length - 1) << 2) | kind)


class Encoder:
    """A greedy encoder: at each target position it takes the longest of a
    source read, a source copy and a target copy (at least MIN_MATCH bytes),
    and falls back to literal target reads."""

    MIN_MATCH = 4

    def __init__(self, source, target, metadata=b""):
        self.source = source
        self.target = target
        self.out = bytearray(b"BPS1")
        self.out += encode_number(len(source)) + encode_number(len(target)) + encode_number(len(metadata))
        self.out += metadata
        self.source_offset = 0
        self.target_offset = 0
        self.source_index = self._index(source, len(source))
        self.target_index = {}
        self.used = set()

    @staticmethod
    def _index(data, end):
        index = {}
        for i in range(0, max(0, end - Encoder.MIN_MATCH + 1)):
            index.setdefault(bytes(data[i:i + Encoder.MIN_MATCH]), []).append(i)
        return index

    def _match(self, data, start, pos, limit):
        n = 0
        while pos + n < len(self.target) and start + n < limit and data[start + n] == self.target[pos + n]:
            n += 1
        return n

    def _target_match(self, start, pos):
        # A target copy may read bytes it writes itself.
        n = 0
        while pos + n < len(self.target) and self.target[start + n] == self.target[pos + n]:
            n += 1
        return n

    def encode(self):
        pos = 0
        literal = bytearray()
        while pos < len(self.target):
            key = bytes(self.target[pos:pos + self.MIN_MATCH])
            candidates = [(0, -1, 0)]
            if pos < len(self.source):
                candidates.append((self._match(self.source, pos, pos, len(self.source)), SOURCE_READ, pos))
            for start in self.source_index.get(key, [])[-8:]:
                candidates.append((self._match(self.source, start, pos, len(self.source)), SOURCE_COPY, start))
            for start in self.target_index.get(key, [])[-8:]:
                candidates.append((self._target_match(start, pos), TARGET_COPY, start))
            if pos > 0 and self.target[pos - 1] == self.target[pos]:
                candidates.append((self._target_match(pos - 1, pos), TARGET_COPY, pos - 1))
            # The longest; on a tie a source read, which needs no offset.
            best = max(candidates, key=lambda c: (c[0], c[1] == SOURCE_READ))
            length, kind, start = best
            if length < self.MIN_MATCH:
                literal.append(self.target[pos])
                self._note_target(pos)
                pos += 1
                continue
            self._flush(literal)
            literal = bytearray()
            self._emit(kind, length, start)
            for i in range(pos, pos + length):
                self._note_target(i)
            pos += length
        self._flush(literal)
        self.out += crc32(self.source).to_bytes(4, "little")
        self.out += crc32(self.target).to_bytes(4, "little")
        self.out += crc32(self.out).to_bytes(4, "little")
        return bytes(self.out)

    def _note_target(self, pos):
        start = pos - self.MIN_MATCH + 1
        if start >= 0:
            self.target_index.setdefault(bytes(self.target[start:start + self.MIN_MATCH]), []).append(start)

    def _flush(self, literal):
        if literal:
            self.out += encode_action(TARGET_READ, len(literal)) + literal
            self.used.add(TARGET_READ)

    def _emit(self, kind, length, start):
        self.out += encode_action(kind, length)
        if kind == SOURCE_COPY:
            self.out += encode_signed(start - self.source_offset)
            self.source_offset = start + length
        elif kind == TARGET_COPY:
            self.out += encode_signed(start - self.target_offset)
            self.target_offset = start + length
        self.used.add(kind)


def mutate(rng, source):
    target = bytearray(source)
    for _ in range(rng.randrange(1, 12)):
        op = rng.randrange(5)
        at = rng.randrange(len(target) + 1)
        if op == 0:
            target[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        elif op == 1 and target:
            del target[at:at + rng.randrange(1, 40)]
        elif op == 2 and target:
            for i in range(at, min(len(target), at + rng.randrange(1, 30))):
                target[i] = rng.randrange(256)
        elif op == 3:
            target[at:at] = bytes([rng.randrange(256)]) * rng.randrange(5, 200)
        elif op == 4 and len(source) > 64:
            start = rng.randrange(len(source) - 32)
            target[at:at] = source[start:start + rng.randrange(8, 32)]
    return bytes(target)


def cases(rng):
    yield "empty target", bytes(range(64)), b"", b""
    yield "identical", bytes(range(256)) * 4, bytes(range(256)) * 4, b""
    yield "empty source", b"", b"hello hello hello hello", b""
    yield "with metadata", b"abcdefgh" * 8, b"abcdXXXXefgh" * 8, b"<metadata/>"
    yield "one run", b"x", b"y" * 1000, b""
    for i in range(20):
        source = bytes(rng.randrange(256) for _ in range(rng.randrange(64, 4096)))
        yield "random %d" % i, source, mutate(rng, source), b""
    big = bytearray(rng.getrandbits(8) for _ in range(1 << 20))
    edited = bytearray(big)
    for _ in range(50):
        at = rng.randrange(len(edited) - 16)
        edited[at:at + 16] = bytes(16)
    yield "1 MiB image with scattered edits", bytes(big), bytes(edited), b""


class Batch:
    """Patches to apply, written to files and applied by one run of the
    command (one emulator start for all of them)."""

    def __init__(self, command, folder):
        self.command = command
        self.folder = folder
        self.jobs = []

    def add(self, label, source, patch, expected_code, expected_output):
        index = len(self.jobs)
        paths = [os.path.join(self.folder, "%d.%s" % (index, ext)) for ext in ("src", "bps", "out")]
        for path, data in zip(paths, (source, patch)):
            with open(path, "wb") as f:
                f.write(data)
        self.jobs.append((label, paths, expected_code, expected_output))

    def run(self):
        arguments = [path for _, paths, _, _ in self.jobs for path in paths]
        result = subprocess.run(self.command + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode != 0:
            return ["the apply command failed (%d): %s" % (result.returncode, result.stderr.decode(errors="replace"))]
        codes = [int(line) for line in result.stdout.decode().split()]
        if len(codes) != len(self.jobs):
            return ["%d results for %d patches" % (len(codes), len(self.jobs))]
        failures = []
        for (label, paths, expected_code, expected_output), code in zip(self.jobs, codes):
            output = None
            if os.path.exists(paths[2]):
                with open(paths[2], "rb") as f:
                    output = f.read()
            if code != expected_code or output != expected_output:
                failures.append("%s: result %d (expected %d), output %s" %
                                (label, code, expected_code, "as expected" if output == expected_output else "differs"))
        return failures


def with_footer_word(patch, word_index, value):
    at = len(patch) - 12 + 4 * word_index
    body = bytearray(patch[:at] + value.to_bytes(4, "little") + patch[at + 4:])
    if word_index < 2:
        body[-4:] = crc32(body[:-4]).to_bytes(4, "little")
    return bytes(body)


def with_footer(body, source, target):
    out = bytearray(body)
    out += crc32(source).to_bytes(4, "little")
    out += crc32(target).to_bytes(4, "little")
    out += crc32(out).to_bytes(4, "little")
    return bytes(out)


def wide_numbers(source):
    """Patches whose source size needs more than 64 bits. The patcher reads
    64-bit numbers, so it must refuse them (1) rather than take them modulo
    2^64 or let a number run on past the width of its place value."""
    for name, size in (("2^64 + len", (1 << 64) + len(source)),
                       ("eleven bytes", sum(128 ** j for j in range(1, 11))),
                       ("twenty bytes", sum(128 ** j for j in range(1, 20)))):
        body = b"BPS1" + encode_number(size) + encode_number(0) + encode_number(0)
        yield "source size of " + name, with_footer(body, source, b"")


def main():
    command = sys.argv[1:]
    if not command:
        print(__doc__)
        return 2
    assert crc32(b"123456789") == 0xCBF43926
    assert crc32(b"") == 0
    rng = random.Random(0x8109)
    failures = []
    used = set()
    with tempfile.TemporaryDirectory() as folder:
        batch = Batch(command, folder)
        for name, source, target, metadata in cases(rng):
            assert crc32(target) == zlib.crc32(target), "the Python CRC itself"
            encoder = Encoder(source, target, metadata)
            patch = encoder.encode()
            used |= encoder.used
            batch.add(name, source, patch, 0, target)
            # The same patch, spoiled: each check must refuse it.
            batch.add(name + ", source CRC", source, with_footer_word(patch, 0, crc32(source) ^ 1), 2, None)
            batch.add(name + ", target CRC", source, with_footer_word(patch, 1, crc32(target) ^ 1), 1, None)
            batch.add(name + ", patch CRC", source, with_footer_word(patch, 2, crc32(patch[:-4]) ^ 1), 1, None)
            batch.add(name + ", truncated", source, patch[:-1], 1, None)
            batch.add(name + ", longer source", source + b"\0", patch, 2, None)
        source = bytes(range(64))
        for name, patch in wide_numbers(source):
            batch.add(name, source, patch, 1, None)
        failures += batch.run()
    if used != {SOURCE_READ, TARGET_READ, SOURCE_COPY, TARGET_COPY}:
        failures.append("the encoder did not use every action: %s" % sorted(used))
    for failure in failures:
        print("FAIL", failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
