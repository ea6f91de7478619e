#!/usr/bin/env python3
"""Independent reference model of the renderer's integer pixel stages.

Texel decode (every format and size, wrapping, palettes), the colour
combiner, the blender (alpha compare, dither, both cycles) and RGBA5551
packing, written from the rules of the software RDP and compared bit for bit
with the C++ implementation on random inputs. Standard library only.

Usage: reference_model.py <path to graphics_reference_dump> [cases] [seed]
"""
import random
import subprocess
import sys

BAYER = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5]


def x5(v):
    return (v & 31) * 255 // 31


def x3(v):
    return (v & 7) * 255 // 7


def x4(v):
    return (v & 15) * 17


def c5551(v, alpha=None):
    a = 255 if v & 1 else 0
    return [x5(v >> 11), x5(v >> 6), x5(v >> 1), a if alpha is None else alpha]


# --- texel fetch -------------------------------------------------------------

def wrap_axis(v, clamp, mirror, mask, extent):
    if clamp:
        v = max(0, min(v, extent))
    if mask:
        period = 2 << mask
        m = v % period  # Python's modulo is already non-negative
        if mirror and m >= (1 << mask):
            v = period - 1 - m
        else:
            v = m % (1 << mask)
    return v & 0xFFFF


def fetch(tmem, tile, s, t, tlut):
    fmt, siz = tile["fmt"], tile["siz"]
    ds = (tile["lrs"] - tile["uls"]) & 0xFFFFFFFF
    dt = (tile["lrt"] - tile["ult"]) & 0xFFFFFFFF
    if ds > 1023 or dt > 1023:
        return None
    s = wrap_axis(s, tile["cs"], tile["ms"], tile["mks"], ds)
    t = wrap_axis(t, tile["ct"], tile["mt"], tile["mkt"], dt)
    if tile["line"]:
        stride = tile["line"] * 8
    else:
        sz = 2 if (fmt == 0 and siz == 3) else siz
        stride = (((ds + 1) << sz) + 1) >> 1
    flip = 4 if t & 1 else 0
    row = tile["tmem"] + stride * t

    def addr(o):
        return ((row + o) ^ flip) & 0xFFF

    def half(a):
        return (tmem[a] << 8) | tmem[(a + 1) & 0xFFF]

    def nib(a):
        b = tmem[a]
        return (b & 15) if s & 1 else (b >> 4)

    def pal(entry):
        e = entry & 0xFFF
        return c5551((tmem[e] << 8) | tmem[(e + 1) & 0xFFF])

    if fmt == 0 and siz == 2:
        return c5551(half(addr(2 * s)))
    if fmt == 0 and siz == 3:
        a = ((row + 2 * s) ^ flip) & 0x7FF
        a1 = (a + 1) & 0x7FF
        return [tmem[a], tmem[a1], tmem[a + 2048], tmem[a1 + 2048]]
    if fmt == 3 and siz == 2:
        a = addr(2 * s)
        return [tmem[a]] * 3 + [tmem[(a + 1) & 0xFFF]]
    if fmt == 3 and siz == 1:
        b = tmem[addr(s)]
        return [x4(b >> 4)] * 3 + [x4(b)]
    if fmt == 3 and siz == 0:
        n = nib(addr(s // 2))
        return [x3(n >> 1)] * 3 + [255 if n & 1 else 0]
    if fmt == 2 and siz == 1:
        return pal(tlut + 2 * tmem[addr(s)])
    if fmt == 2 and siz == 0:
        return pal(tlut + 32 * tile["pal"] + 2 * nib(addr(s // 2)))
    if fmt == 4 and siz == 1:
        return [tmem[addr(s)]] * 4
    if fmt == 4 and siz == 0:
        return [x4(nib(addr(s // 2)))] * 4
    return c5551(half(addr(2 * s)), alpha=255)


# --- combiner ----------------------------------------------------------------

def unpack(w):
    return [(w >> 24) & 255, (w >> 16) & 255, (w >> 8) & 255, w & 255]


def tdiv(n, d):
    q = abs(n) // d
    return q if n >= 0 else -q


def combine(cycle, is_set, w0, w1, prim, env, plf, t0, t1, shade, lod):
    if cycle == 2:
        return list(t0), t0[3]
    if not is_set:
        out = [t0[c] * shade[c] // 255 for c in range(4)]
        return out, out[3]
    w0 &= 0xFFFFFF
    p, e = unpack(prim), unpack(env)
    first = dict(a=(w0 >> 20) & 15, b=(w1 >> 28) & 15, c=(w0 >> 15) & 31, d=(w1 >> 15) & 7,
                 aa=(w0 >> 12) & 7, ab=(w1 >> 12) & 7, ac=(w0 >> 9) & 7, ad=(w1 >> 9) & 7)
    second = dict(a=(w0 >> 5) & 15, b=(w1 >> 24) & 15, c=w0 & 31, d=(w1 >> 6) & 7,
                  aa=(w1 >> 21) & 7, ab=(w1 >> 3) & 7, ac=(w1 >> 18) & 7, ad=w1 & 7)
    passes = [first, second] if cycle == 1 else [second]
    comb = [0, 0, 0, 0]
    first_alpha = 0
    for index, f in enumerate(passes):
        x0, x1 = (t1, t0) if (cycle == 1 and index == 1) else (t0, t1)
        base = {0: comb, 1: x0, 2: x1, 3: p, 4: shade, 5: e}

        def col_a(v, ch):
            if v in base:
                return base[v][ch]
            return 255 if v == 6 else 0

        def col_b(v, ch):
            return base[v][ch] if v in base else 0

        def col_c(v, ch):
            if v in base:
                return base[v][ch]
            extra = {7: comb[3], 8: x0[3], 9: x1[3], 10: p[3], 11: shade[3], 12: e[3], 13: lod, 14: plf}
            return extra.get(v, 0)

        def col_d(v, ch):
            if v in base:
                return base[v][ch]
            return 255 if v == 6 else 0

        def al_abd(v):
            if v in base:
                return base[v][3]
            return 255 if v == 6 else 0

        def al_c(v):
            if v == 0:
                return lod
            if v in base:
                return base[v][3]
            return plf if v == 6 else 0

        new = list(comb)
        for ch in range(3):
            v = tdiv((col_a(f["a"], ch) - col_b(f["b"], ch)) * col_c(f["c"], ch) + 127, 255) + col_d(f["d"], ch)
            new[ch] = max(0, min(255, v))
        v = tdiv((al_abd(f["aa"]) - al_abd(f["ab"])) * al_c(f["ac"]) + 127, 255) + al_abd(f["ad"])
        new[3] = max(0, min(255, v))
        comb = new
        if index == 0:
            first_alpha = comb[3]
    return comb, (first_alpha if cycle == 1 else comb[3])


# --- blender -----------------------------------------------------------------

def pack(r, g, b):
    return ((r >> 3) << 11) | ((g >> 3) << 6) | ((b >> 3) << 1) | 1


def blend(h, l, blend_color, fog_color, color, shade_a, cvg, dst, x, y):
    cmp_mode = l & 3
    if cmp_mode == 1 and cvg < (blend_color & 255):
        return None
    if cmp_mode == 3 and 16 * BAYER[(y & 3) * 4 + (x & 3)] >= cvg:
        return None
    if l & (1 << 12):
        pa = color[3]
        if pa == 0:
            return None
    else:
        pa = 255 if l & (1 << 13) else color[3]
    cycle = (h >> 20) & 3
    if cycle in (2, 3):
        return pack(*color[:3])
    mem = [x5(dst >> 11), x5(dst >> 6), x5(dst >> 1)]
    bl = unpack(blend_color)[:3]
    fg = unpack(fog_color)
    force = bool(l & (1 << 14))
    cur = list(color[:3])
    sels = [((l >> 30) & 3, (l >> 26) & 3, (l >> 22) & 3, (l >> 18) & 3),
            ((l >> 28) & 3, (l >> 24) & 3, (l >> 20) & 3, (l >> 16) & 3)]
    for cyc in range(2 if cycle == 1 else 1):
        does_blend = (cycle == 1 or force) if cyc == 0 else force
        ps, as_, ms, bs = sels[cyc]
        src = {0: cur, 1: mem, 2: bl, 3: fg[:3]}
        if not does_blend:
            cur = list(src[ps])
            continue
        av = [pa, fg[3], shade_a, 0][as_]
        bv = {0: 255 - av, 1: 255, 2: 255, 3: 0}[bs]
        d = max(av + bv, 1)
        res = []
        for ch in range(3):
            if as_ == 3:
                v = src[ms][ch]
            elif bs == 3:
                v = src[ps][ch]
            else:
                v = (src[ps][ch] * av + src[ms][ch] * bv + d // 2) // d
            res.append(min(v, 255))
        cur = res
    return pack(*cur)


# --- driver ------------------------------------------------------------------

def main():
    exe = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261214
    rng = random.Random(seed)
    lines, expected = [], []
    for batch in range(4):
        tmem = [rng.randrange(256) for _ in range(4096)]
        lines.append("M " + "".join("%02x" % b for b in tmem))
        expected.append("ok")
        for _ in range(count // 4):
            fmt, siz = rng.randrange(8), rng.randrange(4)
            if rng.random() < 0.7:
                fmt, siz = rng.choice([(0, 2), (0, 3), (3, 2), (3, 1), (3, 0), (2, 1), (2, 0), (4, 1), (4, 0)])
            uls, ult = rng.randrange(0, 64), rng.randrange(0, 64)
            big = rng.random() < 0.05
            tile = dict(fmt=fmt, siz=siz, line=rng.choice([0, rng.randrange(512)]), tmem=rng.randrange(4096),
                        pal=rng.randrange(16), cs=rng.randrange(2), ms=rng.randrange(2), mks=rng.randrange(16),
                        ct=rng.randrange(2), mt=rng.randrange(2), mkt=rng.randrange(16), uls=uls, ult=ult,
                        lrs=uls + (rng.randrange(1024, 1100) if big else rng.randrange(-2, 1024)),
                        lrt=ult + rng.randrange(0, 1024))
            tlut = rng.randrange(4096)
            s, t = rng.randrange(-3000, 3000), rng.randrange(-3000, 3000)
            lines.append("T %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d" % (
                fmt, siz, tile["line"], tile["tmem"], tile["pal"], tlut, tile["cs"], tile["ms"], tile["mks"],
                tile["ct"], tile["mt"], tile["mkt"], uls, ult, tile["lrs"], tile["lrt"], s, t))
            r = fetch(tmem, tile, s, t, tlut)
            expected.append("fail" if r is None else " ".join(map(str, r)))
    for _ in range(count):
        cycle = rng.randrange(4)
        is_set = rng.random() < 0.9
        w0, w1 = rng.getrandbits(24), rng.getrandbits(32)
        prim, env, plf = rng.getrandbits(32), rng.getrandbits(32), rng.randrange(256)
        t0 = [rng.randrange(256) for _ in range(4)]
        t1 = [rng.randrange(256) for _ in range(4)]
        sh = [rng.randrange(256) for _ in range(4)]
        # The LOD fraction is negative when a detail texture magnifies.
        lod = rng.randrange(-255, 256)
        lines.append("C %d %d %d %d %d %d %d %s %s %s %d" % (
            cycle, is_set, w0, w1, prim, env, plf, " ".join(map(str, t0)), " ".join(map(str, t1)),
            " ".join(map(str, sh)), lod))
        out, ret = combine(cycle, is_set, w0, w1, prim, env, plf, t0, t1, sh, lod)
        expected.append(" ".join(map(str, out + [ret])))
    for _ in range(count):
        h = rng.randrange(4) << 20
        l = rng.getrandbits(32)
        bc, fc = rng.getrandbits(32), rng.getrandbits(32)
        col = [rng.randrange(256) for _ in range(4)]
        sa, cvg, dst = rng.randrange(256), rng.randrange(256), rng.getrandbits(16)
        x, y = rng.randrange(640), rng.randrange(480)
        lines.append("B %d %d %d %d %s %d %d %d %d %d" % (h, l, bc, fc, " ".join(map(str, col)), sa, cvg, dst, x, y))
        r = blend(h, l, bc, fc, col, sa, cvg, dst, x, y)
        expected.append("reject" if r is None else str(r))
    for r in range(0, 256, 3):
        g, b = (r * 7) & 255, (r * 13) & 255
        lines.append("P %d %d %d" % (r, g, b))
        expected.append(str(pack(r, g, b)))

    proc = subprocess.run([exe], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    got = proc.stdout.splitlines()
    if len(got) != len(expected):
        print("result count differs: %d vs %d" % (len(got), len(expected)))
        return 1
    bad = [(i, lines[i][:120], expected[i], got[i]) for i in range(len(lines)) if got[i] != expected[i]]
    for i, line, want, have in bad[:20]:
        print("case %d: %s\n  reference %s\n  renderer  %s" % (i, line, want, have))
    print("%d cases, %d mismatches" % (len(lines), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
