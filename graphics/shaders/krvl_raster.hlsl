// The compute rasteriser: one thread per HD pixel walks the records of its
// 32 x 32 bin in drawing order and shades the pixel as the software
// rasteriser does for the same primitive and state.
//
// Fill rectangles, lines, triangles (untextured or textured, with
// perspective correction and level of detail) and texture rectangles (copy
// mode included): texels are fetched from the record's TMEM snapshot through
// its tile descriptors in every format, with wrap, mirror and clamp, point,
// bilinear or average filtering; then the colour combiner (one or two
// cycles), the blender (alpha compare, coverage times alpha, both blend
// cycles), the depth test and depth write.
// The edge and interpolation arithmetic is marked precise so that it is not
// fused and gives the software rasteriser's float results bit for bit.

StructuredBuffer<uint> Commands : register(t0);
StructuredBuffer<uint> Textures : register(t1);
StructuredBuffer<uint> Spans : register(t2);
StructuredBuffer<uint> References : register(t3);
RWStructuredBuffer<uint> Color : register(u0);
RWStructuredBuffer<uint> Depth : register(u1);

cbuffer Frame : register(b0) {
    uint Width;
    uint Height;
    uint BinsX;
    float ScaleX;
    float ScaleY;
    float FramePadding0;
    float FramePadding1;
    float FramePadding2;
};

static const uint KindTriangle = 0;
static const uint KindFillRectangle = 1;
static const uint KindTextureRectangle = 2;
static const uint KindLine = 3;

static const uint WordKind = 0, WordTmem = 1, WordX0 = 2, WordY0 = 3, WordX1 = 4, WordY1 = 5, WordDepthMode = 6;
static const uint WordTile = 7, WordOthermodeH = 8, WordOthermodeL = 9, WordPrimColor = 11, WordEnvColor = 12;
static const uint WordBlendColor = 13, WordFogColor = 14, WordCombineW0 = 15, WordCombineW1 = 16;
static const uint WordCombineSet = 17, WordPrimLodFrac = 18, WordPrimDepth = 20, WordFillColor = 21;
static const uint WordPrimMinLevel = 19, WordTextureMaxLevel = 22, WordTextureOn = 23, WordTlutBase = 25;
static const uint WordRectX0 = 32, WordRectY0 = 33, WordRectS = 34, WordRectT = 35, WordRectDsdx = 36;
static const uint WordRectDtdy = 37, WordRectFlip = 38;
static const uint WordGeometryMode = 10;
static const uint WordVertices = 32, VertexWords = 8, WordLineWidth = 56;
static const uint WordTiles = 64, TileWords = 20;
static const uint TileFormat = 0, TileSize = 1, TileLine = 2, TileTmem = 3, TilePalette = 4;
static const uint TileClampS = 5, TileMirrorS = 6, TileMaskS = 7, TileShiftS = 8;
static const uint TileClampT = 9, TileMirrorT = 10, TileMaskT = 11, TileShiftT = 12;
static const uint TileUls = 13, TileUlt = 14, TileLrs = 15, TileLrt = 16, TileUlsFrac = 17, TileUltFrac = 18;

static const uint DepthNone = 0, DepthSeparate = 1, DepthInColor = 2;
static const uint CycleOne = 0, CycleTwo = 1, CycleCopy = 2, CycleFill = 3;

static const uint ModePerspective = 1u << 19, ModeSharpen = 1u << 18, ModeDetail = 1u << 17;
static const uint ModeLod = 1u << 16, ModeBilerp = 1u << 13, ModeAverage = 1u << 12;
static const uint ModeForceBlend = 1u << 14, ModeAlphaCvgSel = 1u << 13, ModeCvgXAlpha = 1u << 12;
static const uint ModeZUpdate = 1u << 5, ModeZCompare = 1u << 4, ModeZSourcePrim = 1u << 2;

static const uint GeometryShade = 0x4, GeometrySmooth = 0x200000;

static const uint Bayer[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
static const uint Expand5[32] = {0,   8,   16,  24,  32,  41,  49,  57,  65,  74,  82,
                                 90,  98,  106, 115, 123, 131, 139, 148, 156, 164, 172,
                                 180, 189, 197, 205, 213, 222, 230, 238, 246, 255};

// Combiner inputs, as the software combiner numbers them.
static const uint SlotCombined = 0, SlotTexel0 = 1, SlotTexel1 = 2, SlotPrim = 3, SlotShade = 4, SlotEnv = 5;
static const uint SlotOne = 6, SlotZero = 7, SlotCombinedAlpha = 8, SlotTexel0Alpha = 9, SlotTexel1Alpha = 10;
static const uint SlotPrimAlpha = 11, SlotShadeAlpha = 12, SlotEnvAlpha = 13, SlotLod = 14, SlotPrimLod = 15;

uint Pack5551(uint3 c) { return ((c.r >> 3) << 11) | ((c.g >> 3) << 6) | ((c.b >> 3) << 1) | 1; }
uint3 Unpack5551(uint v) { return uint3(Expand5[(v >> 11) & 31], Expand5[(v >> 6) & 31], Expand5[(v >> 1) & 31]); }
uint4 UnpackColor(uint w) { return uint4(w >> 24, (w >> 16) & 255, (w >> 8) & 255, w & 255); }
float RecordFloat(uint base, uint w) { return asfloat(Commands[base + w]); }

// A shade channel: truncation toward zero, clamped to 0-255; NaN gives 0.
uint ClampChannel(float v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return uint(v);
}

// The 16-bit depth value of an interpolated screen z.
uint DepthValue(float z) {
    precise float v = z * 32.0;
    if (!(v > 0.0)) return 0;
    if (v >= 65532.0) return 0xFFFC;
    return uint(v);
}

// ---------------------------------------------------------------------------
// Texels: TMEM snapshots read through tile descriptors.

// Texel decoders, as the software sampler names them.
static const uint TexelRgba16 = 0, TexelRgba32 = 1, TexelIa16 = 2, TexelIa8 = 3, TexelIa4 = 4, TexelCi8 = 5;
static const uint TexelCi4 = 6, TexelI8 = 7, TexelI4 = 8, TexelOther16 = 9;

// One axis of a tile: its wrap rules, shift factor and origin.
struct TileAxis {
    bool clamp, mirror;
    uint mask;    // 0: no mask
    int limit;    // lower-right minus upper-left texel
    float scale;  // shift factor
    float offset; // upper-left texel plus its fraction
};

struct TileSampler {
    uint snapshot;  // first word of the TMEM snapshot in Textures
    uint tlutBase, base, stride, paletteOffset, decoder;
    bool valid;     // false when the tile is larger than 1024 texels
    TileAxis s, t;
};

// A byte of the snapshot; addresses wrap at 4 KiB.
uint TmemByte(uint snapshot, uint address) {
    address &= 0xFFF;
    return (Textures[snapshot + (address >> 2)] >> ((address & 3) * 8)) & 255;
}

uint Expand3(uint v) { return (v & 7) * 255 / 7; }
uint Expand4(uint v) { return (v & 15) * 17; }
uint4 Decode5551(uint v) { return uint4(Expand5[(v >> 11) & 31], Expand5[(v >> 6) & 31], Expand5[(v >> 1) & 31], (v & 1) ? 255 : 0); }

float ShiftFactor(uint shift) {
    if (shift >= 1 && shift <= 10) return 1.0 / float(1u << shift);
    if (shift >= 11) return float(1u << (16 - shift));
    return 1.0;
}

uint TileWord(uint base, uint tile, uint field) { return Commands[base + WordTiles + (tile & 7) * TileWords + field]; }

TileAxis PrepareAxis(uint base, uint tile, uint clampField, uint extent, uint upperLeftField, uint fractionField) {
    TileAxis a;
    a.clamp = TileWord(base, tile, clampField) != 0;
    a.mirror = TileWord(base, tile, clampField + 1) != 0;
    a.mask = TileWord(base, tile, clampField + 2) & 15;
    a.limit = int(extent);
    a.scale = ShiftFactor(TileWord(base, tile, clampField + 3) & 15);
    const float fraction = float(TileWord(base, tile, fractionField) & 255) / 4.0;
    precise float offset = float(int(TileWord(base, tile, upperLeftField))) + fraction;
    a.offset = offset;
    return a;
}

TileSampler PrepareSampler(uint base, uint tile) {
    TileSampler sm;
    sm.snapshot = Commands[base + WordTmem];
    sm.tlutBase = Commands[base + WordTlutBase];
    sm.base = TileWord(base, tile, TileTmem);
    const uint sExtent = TileWord(base, tile, TileLrs) - TileWord(base, tile, TileUls);
    const uint tExtent = TileWord(base, tile, TileLrt) - TileWord(base, tile, TileUlt);
    sm.valid = sExtent <= 1023 && tExtent <= 1023;
    const uint format = TileWord(base, tile, TileFormat), size = TileWord(base, tile, TileSize);
    if (format == 0 && size == 2) sm.decoder = TexelRgba16;
    else if (format == 0 && size == 3) sm.decoder = TexelRgba32;
    else if (format == 3 && size == 2) sm.decoder = TexelIa16;
    else if (format == 3 && size == 1) sm.decoder = TexelIa8;
    else if (format == 3 && size == 0) sm.decoder = TexelIa4;
    else if (format == 2 && size == 1) sm.decoder = TexelCi8;
    else if (format == 2 && size == 0) sm.decoder = TexelCi4;
    else if (format == 4 && size == 1) sm.decoder = TexelI8;
    else if (format == 4 && size == 0) sm.decoder = TexelI4;
    else sm.decoder = TexelOther16;
    const uint rowWords = TileWord(base, tile, TileLine);
    if (rowWords != 0) {
        sm.stride = rowWords * 8;
    } else {
        const uint sizeShift = (format == 0 && size == 3) ? 2 : (size & 3);
        sm.stride = (((sExtent + 1) << sizeShift) + 1) >> 1;
    }
    sm.paletteOffset = 32 * (TileWord(base, tile, TilePalette) & 15);
    sm.s = PrepareAxis(base, tile, TileClampS, sExtent, TileUls, TileUlsFrac);
    sm.t = PrepareAxis(base, tile, TileClampT, tExtent, TileUlt, TileUltFrac);
    return sm;
}

// A texel coordinate after clamping and masking (mirrored when asked).
uint WrapCoordinate(TileAxis a, int v) {
    if (a.clamp) v = v < 0 ? 0 : (v > a.limit ? a.limit : v);
    if (a.mask != 0) {
        const int period = 2 << a.mask;
        const int halfPeriod = 1 << a.mask;
        const int m = v & (period - 1);
        v = (a.mirror && m >= halfPeriod) ? period - 1 - m : (m & (halfPeriod - 1));
    }
    return uint(v) & 0xFFFF;
}

// A palette entry: an RGBA5551 word at the entry's TMEM address.
uint4 PaletteTexel(uint snapshot, uint entry) {
    const uint p = entry & 0xFFF;
    return Decode5551((TmemByte(snapshot, p) << 8) | TmemByte(snapshot, p + 1));
}

// The texel at wrapped coordinates. Odd rows have their 4-byte halves of each
// 8-byte word swapped.
uint4 DecodeTexel(TileSampler sm, uint ws, uint wt) {
    const uint row = sm.base + sm.stride * wt;
    const uint swap = (wt & 1) ? 4 : 0;
    const uint snapshot = sm.snapshot;
    const uint wordAddress = ((row + 2 * ws) ^ swap) & 0xFFF;
    const uint byteAddress = ((row + ws) ^ swap) & 0xFFF;
    const uint nibbleAddress = ((row + (ws >> 1)) ^ swap) & 0xFFF;
    const uint nibbleShift = (ws & 1) ? 0 : 4;
    switch (sm.decoder) {
    case TexelRgba16:
        return Decode5551((TmemByte(snapshot, wordAddress) << 8) | TmemByte(snapshot, wordAddress + 1));
    case TexelRgba32: {
        // Red and green in the lower half of TMEM, blue and alpha in the upper.
        const uint a = ((row + 2 * ws) ^ swap) & 0x7FF;
        const uint a1 = (a + 1) & 0x7FF;
        return uint4(TmemByte(snapshot, a), TmemByte(snapshot, a1), TmemByte(snapshot, a + 2048),
                     TmemByte(snapshot, a1 + 2048));
    }
    case TexelIa16: {
        const uint i = TmemByte(snapshot, wordAddress);
        return uint4(i, i, i, TmemByte(snapshot, wordAddress + 1));
    }
    case TexelIa8: {
        const uint v = TmemByte(snapshot, byteAddress);
        const uint i = Expand4(v >> 4);
        return uint4(i, i, i, Expand4(v));
    }
    case TexelIa4: {
        const uint n = (TmemByte(snapshot, nibbleAddress) >> nibbleShift) & 15;
        const uint i = Expand3(n >> 1);
        return uint4(i, i, i, (n & 1) ? 255 : 0);
    }
    case TexelCi8:
        return PaletteTexel(snapshot, sm.tlutBase + 2 * TmemByte(snapshot, byteAddress));
    case TexelCi4:
        return PaletteTexel(snapshot, sm.tlutBase + sm.paletteOffset +
                                          2 * ((TmemByte(snapshot, nibbleAddress) >> nibbleShift) & 15));
    case TexelI8: {
        const uint i = TmemByte(snapshot, byteAddress);
        return uint4(i, i, i, i);
    }
    case TexelI4: {
        const uint i = Expand4(TmemByte(snapshot, nibbleAddress) >> nibbleShift);
        return uint4(i, i, i, i);
    }
    default: {
        const uint4 c = Decode5551((TmemByte(snapshot, wordAddress) << 8) | TmemByte(snapshot, wordAddress + 1));
        return uint4(c.rgb, 255);
    }
    }
}

// floor() for values within +-1e7.
float FloorSmall(float v) {
    const float t = float(int(v));
    return t > v ? t - 1.0 : t;
}

// One sample at texel coordinates (s, t); false when the tile is oversized or
// the coordinates are unusable. Bilinear filtering blends the three texels of
// the footprint's triangle by 1/32 weights (the four-texel average at the
// exact centre with the average filter). Every case is one weighted sum of
// up to four texels, walked in one loop.
bool SampleTexel(TileSampler sm, float s, float t, bool bilinear, bool average, out uint4 texel) {
    texel = uint4(0, 0, 0, 0);
    if (!sm.valid) return false;
    precise float sf = s * sm.s.scale - sm.s.offset;
    precise float tf = t * sm.t.scale - sm.t.offset;
    const bool usable = abs(sf) <= 1e7 && abs(tf) <= 1e7;  // false for NaN
    if (!usable) return false;
    precise float s0f = FloorSmall(sf), t0f = FloorSmall(tf);
    const int s0 = int(s0f), t0 = int(t0f);
    precise float sFraction = (sf - s0f) * 32.0, tFraction = (tf - t0f) * 32.0;
    const int fs = int(sFraction), ft = int(tFraction);
    // Weights of the texels (s0, t0), (s0 + 1, t0), (s0, t0 + 1), (s0 + 1, t0 + 1).
    int4 weights;
    uint taps;
    if (!bilinear) {
        weights = int4(32, 0, 0, 0);
        taps = 1;
    } else if (average && fs == 16 && ft == 16) {
        weights = int4(8, 8, 8, 8);
        taps = 4;
    } else if (fs + ft < 32) {
        weights = int4(32 - fs - ft, fs, ft, 0);
        taps = 3;
    } else {
        weights = int4(0, 32 - ft, 32 - fs, fs + ft - 32);
        taps = 4;
    }
    const uint sa = WrapCoordinate(sm.s, s0), sb = WrapCoordinate(sm.s, s0 + 1);
    const uint ta = WrapCoordinate(sm.t, t0), tb = WrapCoordinate(sm.t, t0 + 1);
    int4 sum = int4(0, 0, 0, 0);
    for (uint tap = 0; tap < taps; ++tap) {
        const int weight = tap == 0 ? weights.x : tap == 1 ? weights.y : tap == 2 ? weights.z : weights.w;
        sum += int4(DecodeTexel(sm, (tap & 1) ? sb : sa, (tap & 2) ? tb : ta)) * weight;
    }
    texel = uint4(sum >> 5);
    return true;
}

// Whether the combiner reads the second texel (TEXEL1 in the first cycle,
// TEXEL0 in the second).
bool UsesTexel1(uint w0, uint w1) {
    const uint ca0 = (w0 >> 20) & 15, cb0 = (w1 >> 28) & 15, cc0 = (w0 >> 15) & 31, cd0 = (w1 >> 15) & 7;
    const uint aa0 = (w0 >> 12) & 7, ab0 = (w1 >> 12) & 7, ac0 = (w0 >> 9) & 7, ad0 = (w1 >> 9) & 7;
    const uint ca1 = (w0 >> 5) & 15, cb1 = (w1 >> 24) & 15, cc1 = w0 & 31, cd1 = (w1 >> 6) & 7;
    const uint aa1 = (w1 >> 21) & 7, ab1 = (w1 >> 3) & 7, ac1 = (w1 >> 18) & 7, ad1 = w1 & 7;
    return ca0 == 2 || cb0 == 2 || cc0 == 2 || cc0 == 9 || cd0 == 2 || aa0 == 2 || ab0 == 2 || ac0 == 2 ||
           ad0 == 2 || ca1 == 1 || cb1 == 1 || cc1 == 1 || cc1 == 8 || cd1 == 1 || aa1 == 1 || ab1 == 1 ||
           ac1 == 1 || ad1 == 1;
}

// Level-of-detail selection from the texels per pixel: the first and second
// tiles (relative to the base tile) and the fraction between them.
struct LodSelection {
    uint first, second;
    float fraction;
};

LodSelection SelectLod(uint base, float x) {
    const uint h = Commands[base + WordOthermodeH];
    const int levels = int(Commands[base + WordTextureMaxLevel] & 255);
    const bool detail = (h & ModeDetail) != 0, sharpen = (h & ModeSharpen) != 0;
    if (detail || sharpen) {
        const float minimum = float(Commands[base + WordPrimMinLevel] & 255) / 32.0;
        if (!(x >= minimum)) x = minimum;
    }
    const float a = x > 1e-8 ? min(x, 3.402823466e38) : 1e-8;
    // floor(log2(a)) from the exponent of a (a normal float).
    const int c = min(int((asuint(a) >> 23) & 255) - 127, 127);
    const int p = c > 0 ? c : 0;
    precise float l = a / asfloat(uint(p + 127) << 23) - 1.0;
    LodSelection r;
    if (sharpen) {
        r.fraction = l < 0 ? a : l;
        const int k = c + 1 > 0 ? c + 1 : 0;
        r.first = uint(min(k, levels));
        r.second = uint(min(k + 1, levels));
    } else if (detail) {
        r.fraction = c >= levels ? 1.0 : l;
        r.first = uint(min(p, levels));
        r.second = uint(min(p + 1, levels));
    } else {
        r.fraction = c >= levels ? 1.0 : (l > 0 ? l : 0.0);
        r.first = uint(min(p, levels));
        r.second = uint(min(c + 1 > 0 ? c + 1 : 0, levels));
    }
    return r;
}

// The blender of Blender::prepare and blend(): false when the pixel is not
// written.
bool BlendPixel(uint base, uint4 color, uint shadeAlpha, uint compareAlpha, uint dst, uint2 pixel, out uint result) {
    result = 0;
    const uint l = Commands[base + WordOthermodeL];
    const uint cycle = (Commands[base + WordOthermodeH] >> 20) & 3;
    const uint compare = l & 3;
    const uint4 blendColor = UnpackColor(Commands[base + WordBlendColor]);
    const uint4 fogColor = UnpackColor(Commands[base + WordFogColor]);
    if (compare == 1) {
        if (compareAlpha < blendColor.a) return false;
    } else if (compare == 3) {
        if (16 * Bayer[(pixel.y & 3) * 4 + (pixel.x & 3)] >= compareAlpha) return false;
    }
    uint pixelAlpha;
    if (l & ModeCvgXAlpha) {
        pixelAlpha = color.a;
        if (pixelAlpha == 0) return false;
    } else {
        pixelAlpha = (l & ModeAlphaCvgSel) ? 255 : color.a;
    }
    uint selP[2] = {(l >> 30) & 3, (l >> 28) & 3};
    uint selA[2] = {(l >> 26) & 3, (l >> 24) & 3};
    uint selM[2] = {(l >> 22) & 3, (l >> 20) & 3};
    uint selB[2] = {(l >> 18) & 3, (l >> 16) & 3};
    const bool force = (l & ModeForceBlend) != 0;
    bool blends[2] = {cycle == CycleTwo || force, force};
    const bool runSecond = cycle == CycleTwo;
    if (selP[0] == selM[0]) blends[0] = false;
    if (selP[1] == selM[1]) blends[1] = false;
    const bool passthrough = (cycle == CycleOne && !blends[0] && selP[0] == 0) ||
                             (cycle == CycleTwo && !blends[0] && selP[0] == 0 && !blends[1] && selP[1] == 0);
    if (passthrough || cycle == CycleCopy || cycle == CycleFill) {
        result = Pack5551(color.rgb);
        return true;
    }
    // Rows the selectors read: 0 the current colour, 1 memory, 2 blend colour, 3 fog.
    int3 rows[4] = {int3(color.rgb), int3(Unpack5551(dst)), int3(blendColor.rgb), int3(fogColor.rgb)};
    for (uint cyc = 0; cyc < (runSecond ? 2u : 1u); ++cyc) {
        const int3 P = rows[selP[cyc]];
        int3 res = P;
        if (blends[cyc]) {
            const int3 M = rows[selM[cyc]];
            const uint as = selA[cyc], bs = selB[cyc];
            const int av = as == 0 ? int(pixelAlpha) : as == 1 ? int(fogColor.a) : as == 2 ? int(shadeAlpha) : 0;
            const int bv = bs == 0 ? 255 - av : bs == 3 ? 0 : 255;
            const int d = av + bv > 1 ? av + bv : 1;
            if (as == 3) res = M;
            else if (bs == 3) res = P;
            else if (d == 255) res = min((P * av + M * bv + 127) / 255, 255);
            else res = min((P * av + M * bv + d / 2) / d, 255);
        }
        rows[0] = res;
    }
    result = Pack5551(uint3(rows[0]));
    return true;
}

// The combiner's input slots of each operand field.
uint ColourASlot(uint v) { return v < 8 ? v : SlotZero; }  // combined, texel0 .. zero in slot order
uint ColourBSlot(uint v) { return v == 6 ? SlotZero : ColourASlot(v); }
uint ColourCSlot(uint v) {
    static const uint table[16] = {SlotCombined, SlotTexel0, SlotTexel1, SlotPrim, SlotShade, SlotEnv, SlotZero,
                                   SlotCombinedAlpha, SlotTexel0Alpha, SlotTexel1Alpha, SlotPrimAlpha,
                                   SlotShadeAlpha, SlotEnvAlpha, SlotLod, SlotPrimLod, SlotZero};
    return v < 16 ? table[v] : SlotZero;
}
uint AlphaCSlot(uint v) {
    static const uint table[8] = {SlotLod, SlotTexel0, SlotTexel1, SlotPrim, SlotShade, SlotEnv, SlotPrimLod,
                                  SlotZero};
    return table[v & 7];
}
// In the second cycle the two texels trade places.
uint SwapTexels(uint slot) {
    if (slot == SlotTexel0) return SlotTexel1;
    if (slot == SlotTexel1) return SlotTexel0;
    if (slot == SlotTexel0Alpha) return SlotTexel1Alpha;
    if (slot == SlotTexel1Alpha) return SlotTexel0Alpha;
    return slot;
}

struct CombinerInputs {
    int4 texel0, texel1, shade, prim, env;
    int lod, primLod;
};

int4 SlotValue(uint slot, int4 combined, CombinerInputs i) {
    switch (slot) {
    case SlotCombined: return combined;
    case SlotTexel0: return i.texel0;
    case SlotTexel1: return i.texel1;
    case SlotPrim: return i.prim;
    case SlotShade: return i.shade;
    case SlotEnv: return i.env;
    case SlotOne: return int4(255, 255, 255, 255);
    case SlotCombinedAlpha: return combined.aaaa;
    case SlotTexel0Alpha: return i.texel0.aaaa;
    case SlotTexel1Alpha: return i.texel1.aaaa;
    case SlotPrimAlpha: return i.prim.aaaa;
    case SlotShadeAlpha: return i.shade.aaaa;
    case SlotEnvAlpha: return i.env.aaaa;
    case SlotLod: return int4(i.lod, i.lod, i.lod, i.lod);
    case SlotPrimLod: return int4(i.primLod, i.primLod, i.primLod, i.primLod);
    default: return int4(0, 0, 0, 0);
    }
}

// One combiner cycle: (A - B) * C + D per channel, rounded and clamped; D
// alone when A and B are the same input or C is zero.
int4 CombineCycle(uint4 colourSlots, uint4 alphaSlots, int4 combined, CombinerInputs i) {
    int4 result;
    const int4 d = SlotValue(colourSlots.w, combined, i);
    if (colourSlots.x == colourSlots.y || colourSlots.z == SlotZero) {
        result.rgb = d.rgb;
    } else {
        const int3 a = SlotValue(colourSlots.x, combined, i).rgb, b = SlotValue(colourSlots.y, combined, i).rgb;
        const int3 c = SlotValue(colourSlots.z, combined, i).rgb;
        result.rgb = clamp(((a - b) * c + 127) / 255 + d.rgb, 0, 255);
    }
    const int ad = SlotValue(alphaSlots.w, combined, i).a;
    if (alphaSlots.x == alphaSlots.y || alphaSlots.z == SlotZero) {
        result.a = ad;
    } else {
        const int aa = SlotValue(alphaSlots.x, combined, i).a, ab = SlotValue(alphaSlots.y, combined, i).a;
        const int ac = SlotValue(alphaSlots.z, combined, i).a;
        result.a = clamp(((aa - ab) * ac + 127) / 255 + ad, 0, 255);
    }
    return result;
}

// The combined colour of a pixel; `compareAlpha` is the alpha the blender
// compares (the first cycle's in two-cycle mode).
int4 Combine(uint base, CombinerInputs i, out uint compareAlpha) {
    const uint cycle = (Commands[base + WordOthermodeH] >> 20) & 3;
    if (cycle == CycleCopy) {
        compareAlpha = i.texel0.a;
        return i.texel0;
    }
    if (Commands[base + WordCombineSet] == 0) {
        const int4 result = i.texel0 * i.shade / 255;
        compareAlpha = result.a;
        return result;
    }
    const uint w0 = Commands[base + WordCombineW0] & 0xFFFFFF, w1 = Commands[base + WordCombineW1];
    const uint4 firstColour = uint4(ColourASlot((w0 >> 20) & 15), ColourBSlot((w1 >> 28) & 15),
                                    ColourCSlot((w0 >> 15) & 31), ColourASlot((w1 >> 15) & 7));
    const uint4 firstAlpha = uint4(ColourASlot((w0 >> 12) & 7), ColourASlot((w1 >> 12) & 7),
                                   AlphaCSlot((w0 >> 9) & 7), ColourASlot((w1 >> 9) & 7));
    uint4 secondColour = uint4(ColourASlot((w0 >> 5) & 15), ColourBSlot((w1 >> 24) & 15), ColourCSlot(w0 & 31),
                               ColourASlot((w1 >> 6) & 7));
    uint4 secondAlpha = uint4(ColourASlot((w1 >> 21) & 7), ColourASlot((w1 >> 3) & 7), AlphaCSlot((w1 >> 18) & 7),
                              ColourASlot(w1 & 7));
    if (cycle != CycleTwo) {
        const int4 result = CombineCycle(secondColour, secondAlpha, int4(0, 0, 0, 0), i);
        compareAlpha = result.a;
        return result;
    }
    secondColour = uint4(SwapTexels(secondColour.x), SwapTexels(secondColour.y), SwapTexels(secondColour.z),
                         SwapTexels(secondColour.w));
    secondAlpha = uint4(SwapTexels(secondAlpha.x), SwapTexels(secondAlpha.y), SwapTexels(secondAlpha.z),
                        SwapTexels(secondAlpha.w));
    const int4 first = CombineCycle(firstColour, firstAlpha, int4(0, 0, 0, 0), i);
    compareAlpha = first.a;
    return CombineCycle(secondColour, secondAlpha, first, i);
}

// Whether a tile is wider or taller than 1024 texels.
bool TileOversized(uint base, uint tile) {
    return TileWord(base, tile, TileLrs) - TileWord(base, tile, TileUls) > 1023 ||
           TileWord(base, tile, TileLrt) - TileWord(base, tile, TileUlt) > 1023;
}

// The depth word of a pixel: in Depth, or in Color itself.
uint ReadDepth(uint mode, uint index) { return (mode == DepthInColor ? Color[index] : Depth[index]) & 0xFFFF; }
void WriteDepth(uint mode, uint index, uint z) {
    if (mode == DepthInColor) Color[index] = z;
    else Depth[index] = z;
}

// A record's pixel once its coverage is known: what the shared stages
// (depth test, texel fetch, combiner, blender, writes) need.
struct Fragment {
    bool covered;
    uint4 shade;
    uint z;              // depth value (with a depth surface)
    bool textured;
    float s, t;          // texel coordinates
    uint firstTile, secondTile;
    bool twoTextures;    // the second texel comes from its own tile
    bool bilinear, average;
    int lodFraction;
    uint2 blendPosition; // native pixel for dithering
};

Fragment EmptyFragment() {
    Fragment f;
    f.covered = false;
    f.shade = uint4(0, 0, 0, 0);
    f.z = 0;
    f.textured = false;
    f.s = 0;
    f.t = 0;
    f.firstTile = 0;
    f.secondTile = 0;
    f.twoTextures = false;
    f.bilinear = false;
    f.average = false;
    f.lodFraction = 255;
    f.blendPosition = uint2(0, 0);
    return f;
}

// The depth value of a record's pixel from its interpolated screen z, or the
// primitive depth.
uint FragmentDepth(uint base, float depth) {
    if (Commands[base + WordOthermodeL] & ModeZSourcePrim) return Commands[base + WordPrimDepth] & 0x7FFF;
    return DepthValue(depth);
}

// The three values of a triangle's vertices for one vertex word.
float3 VertexFloats(uint base, uint field) {
    const uint v0 = base + WordVertices + field;
    return float3(asfloat(Commands[v0]), asfloat(Commands[v0 + VertexWords]), asfloat(Commands[v0 + 2 * VertexWords]));
}

float Along(float3 plane, float3 edgeDerivative) {
    precise float v = plane.x * edgeDerivative.x + plane.y * edgeDerivative.y + plane.z * edgeDerivative.z;
    return v;
}

// A triangle's texturing: the tiles (tile 0 stands in for an oversized
// texture tile; none when that is oversized too), filters, perspective-
// corrected s and t from the edge values and, with level of detail on, the
// tiles and fraction the texel density selects.
void TriangleTexturing(uint base, float3 edges, float3 edgeDx, float3 edgeDy, inout Fragment f) {
    const uint h = Commands[base + WordOthermodeH];
    const uint cycle = (h >> 20) & 3;
    const uint baseTile = Commands[base + WordTile] & 7;
    const bool lodOn = (h & ModeLod) != 0;
    f.secondTile = baseTile;
    if (Commands[base + WordCombineSet] != 0) {
        f.secondTile = (lodOn && (Commands[base + WordTextureMaxLevel] & 255) == 0) ? baseTile : ((baseTile + 1) & 7);
        f.twoTextures = cycle == CycleTwo &&
                        UsesTexel1(Commands[base + WordCombineW0] & 0xFFFFFF, Commands[base + WordCombineW1]) &&
                        f.secondTile != baseTile;
    }
    f.textured = Commands[base + WordTextureOn] != 0;
    f.firstTile = baseTile;
    if (TileOversized(base, baseTile)) {
        f.firstTile = 0;
        if (TileOversized(base, 0)) f.textured = false;
    }
    f.bilinear = (h & ModeBilerp) != 0 && cycle != CycleCopy;
    f.average = (h & (ModeBilerp | ModeAverage)) == (ModeBilerp | ModeAverage);
    if (!f.textured) return;

    const float3 perspective = VertexFloats(base, 3), s = VertexFloats(base, 4), t = VertexFloats(base, 5);
    precise float3 w = edges * perspective;
    precise float weightSum = w.x + w.y + w.z;
    precise float inverseWeight = abs(weightSum) > 1e-7 ? 1.0 / weightSum : 1.0;
    precise float sNumerator = w.x * s.x + w.y * s.y + w.z * s.z;
    precise float tNumerator = w.x * t.x + w.y * t.y + w.z * t.z;
    precise float sValue = inverseWeight * sNumerator, tValue = inverseWeight * tNumerator;
    f.s = sValue;
    f.t = tValue;
    if (!lodOn) return;
    // The largest partial derivative of s and t, in texels per HD pixel.
    precise float3 sPerspective = perspective * s, tPerspective = perspective * t;
    precise float weightDx = Along(perspective, edgeDx), weightDy = Along(perspective, edgeDy);
    precise float sDx = Along(sPerspective, edgeDx), sDy = Along(sPerspective, edgeDy);
    precise float tDx = Along(tPerspective, edgeDx), tDy = Along(tPerspective, edgeDy);
    precise float inverseSquared = inverseWeight * inverseWeight;
    precise float inverseScaleX = 1.0 / ScaleX, inverseScaleY = 1.0 / ScaleY;
    precise float dsdx = abs((sDx * weightSum - sNumerator * weightDx) * inverseSquared) * inverseScaleX;
    precise float dtdx = abs((tDx * weightSum - tNumerator * weightDx) * inverseSquared) * inverseScaleX;
    precise float dsdy = abs((sDy * weightSum - sNumerator * weightDy) * inverseSquared) * inverseScaleY;
    precise float dtdy = abs((tDy * weightSum - tNumerator * weightDy) * inverseSquared) * inverseScaleY;
    float largest = dsdx;
    if (largest < dtdx) largest = dtdx;
    if (largest < dsdy) largest = dsdy;
    if (largest < dtdy) largest = dtdy;
    const LodSelection selection = SelectLod(base, largest);
    if (selection.first != 0) f.firstTile = (baseTile + selection.first) & 7;
    f.secondTile = (baseTile + selection.second) & 7;
    precise float fraction = selection.fraction * 255.0;
    f.lodFraction = int(fraction);
}

Fragment TriangleFragment(uint base, uint2 pixel) {
    Fragment f = EmptyFragment();
    const uint v0 = base + WordVertices, v1 = v0 + VertexWords, v2 = v1 + VertexWords;
    const float x0 = asfloat(Commands[v0]), y0 = asfloat(Commands[v0 + 1]);
    const float x1 = asfloat(Commands[v1]), y1 = asfloat(Commands[v1 + 1]);
    const float x2 = asfloat(Commands[v2]), y2 = asfloat(Commands[v2 + 1]);
    // The same expressions in the same order as the software edge functions.
    precise float doubledArea = (y1 - y0) * (x2 - x0) - (y2 - y0) * (x1 - x0);
    precise float dy21 = y2 - y1, dx21 = x2 - x1, dy02 = y0 - y2, dx02 = x0 - x2, dy10 = y1 - y0, dx10 = x1 - x0;
    precise float x = (float(pixel.x) + 0.5) / ScaleX;
    precise float y = (float(pixel.y) + 0.5) / ScaleY;
    precise float edge0 = (x - x1) * dy21 - (y - y1) * dx21;
    precise float edge1 = (x - x2) * dy02 - (y - y2) * dx02;
    precise float edge2 = (x - x0) * dy10 - (y - y0) * dx10;
    const bool positive = doubledArea > 0;
    f.covered = positive ? (edge0 >= 0 && edge1 >= 0 && edge2 >= 0) : (edge0 <= 0 && edge1 <= 0 && edge2 <= 0);
    if (!f.covered) return f;
    precise float b0 = edge0 / doubledArea, b1 = edge1 / doubledArea, b2 = edge2 / doubledArea;
    precise float depth = b0 * asfloat(Commands[v0 + 2]) + b1 * asfloat(Commands[v1 + 2]) + b2 * asfloat(Commands[v2 + 2]);
    f.z = FragmentDepth(base, depth);
    const uint4 c0 = UnpackColor(Commands[v0 + 6]), c1 = UnpackColor(Commands[v1 + 6]),
                c2 = UnpackColor(Commands[v2 + 6]);
    precise float4 shadeValue = b0 * float4(c0) + b1 * float4(c1) + b2 * float4(c2);
    f.shade = uint4(ClampChannel(shadeValue.r), ClampChannel(shadeValue.g), ClampChannel(shadeValue.b),
                    ClampChannel(shadeValue.a));
    TriangleTexturing(base, float3(edge0, edge1, edge2), float3(dy21, dy02, dy10), float3(-dx21, -dx02, -dx10), f);
    f.blendPosition = uint2(uint(x), uint(y));
    return f;
}

// A line: the pixels within half its width of the segment between its ends,
// with the colour along it (smooth shading), of its third vertex (flat
// shading) or the primitive colour (no shading). Lines are not textured.
Fragment LineFragment(uint base, uint2 pixel) {
    Fragment f = EmptyFragment();
    const uint va = base + WordVertices, vb = va + VertexWords, vflat = vb + VertexWords;
    const float ax = asfloat(Commands[va]), ay = asfloat(Commands[va + 1]), az = asfloat(Commands[va + 2]);
    const float bx = asfloat(Commands[vb]), by = asfloat(Commands[vb + 1]), bz = asfloat(Commands[vb + 2]);
    precise float dx = bx - ax, dy = by - ay;
    precise float lengthSquared = dx * dx + dy * dy;
    precise float halfWidth = RecordFloat(base, WordLineWidth) / 2.0;
    precise float limit = halfWidth * sqrt(lengthSquared);
    precise float py = (float(pixel.y) + 0.5) / ScaleY - ay;
    precise float px = (float(pixel.x) + 0.5) / ScaleX - ax;
    precise float u = (dx * px + dy * py) / lengthSquared;
    precise float distance = px * dy - py * dx;
    f.covered = u >= 0.0 && u < 1.0 && abs(distance) < limit;
    if (!f.covered) return f;
    precise float depth = az + (bz - az) * u;
    f.z = FragmentDepth(base, depth);
    const uint geometry = Commands[base + WordGeometryMode];
    if ((geometry & GeometryShade) && (geometry & GeometrySmooth)) {
        const float4 start = float4(UnpackColor(Commands[va + 6]));
        const float4 change = float4(UnpackColor(Commands[vb + 6])) - start;
        precise float4 value = start + change * u;
        f.shade = uint4(ClampChannel(value.r), ClampChannel(value.g), ClampChannel(value.b), ClampChannel(value.a));
    } else if (geometry & GeometryShade) {
        f.shade = UnpackColor(Commands[vflat + 6]);
    } else {
        f.shade = UnpackColor(Commands[base + WordPrimColor]);
    }
    precise float blendX = float(pixel.x) / ScaleX, blendY = float(pixel.y) / ScaleY;
    f.blendPosition = uint2(uint(blendX), uint(blendY));
    return f;
}

// A texture rectangle: s and t step from the native upper-left corner (s
// across and t down, or the other way round when flipped); the shade is
// white until a combiner mode is set, black after; the depth is the
// primitive depth or 0.
Fragment TextureRectangleFragment(uint base, uint2 pixel) {
    Fragment f = EmptyFragment();
    const uint h = Commands[base + WordOthermodeH];
    const uint cycle = (h >> 20) & 3;
    f.covered = true;
    precise float fx = float(pixel.x) / ScaleX, fy = float(pixel.y) / ScaleY;
    precise float dx = fx - float(int(RecordFloat(base, WordRectX0)));
    precise float dy = fy - float(int(RecordFloat(base, WordRectY0)));
    f.z = (Commands[base + WordOthermodeL] & ModeZSourcePrim) ? (Commands[base + WordPrimDepth] & 0x7FFF) : 0;
    const bool flip = Commands[base + WordRectFlip] != 0;
    precise float s = RecordFloat(base, WordRectS) + RecordFloat(base, WordRectDsdx) * (flip ? dy : dx);
    precise float t = RecordFloat(base, WordRectT) + RecordFloat(base, WordRectDtdy) * (flip ? dx : dy);
    f.s = s;
    f.t = t;
    f.textured = true;
    f.firstTile = Commands[base + WordTile] & 7;
    f.secondTile = (f.firstTile + 1) & 7;
    f.twoTextures = cycle == CycleTwo && (h & ModeLod) == 0 &&
                    UsesTexel1(Commands[base + WordCombineW0] & 0xFFFFFF, Commands[base + WordCombineW1]);
    f.bilinear = cycle != CycleCopy && (h & ModeBilerp) != 0;
    f.average = (h & (ModeBilerp | ModeAverage)) == (ModeBilerp | ModeAverage);
    const uint shadeLevel = Commands[base + WordCombineSet] != 0 ? 0 : 255;
    f.shade = uint4(shadeLevel, shadeLevel, shadeLevel, shadeLevel);
    f.blendPosition = uint2(uint(fx), uint(fy));
    return f;
}

// The texels of a fragment, one tile at a time; false when the first cannot
// be sampled. A second texel that cannot be sampled is (0, 0, 0, 0); without
// a second tile the second texel is the first.
bool FetchTexels(uint base, Fragment f, out uint4 texel0, out uint4 texel1) {
    texel0 = uint4(0, 0, 0, 0);
    texel1 = texel0;
    const uint count = f.twoTextures ? 2 : 1;
    for (uint k = 0; k < count; ++k) {
        uint4 texel;
        const bool sampled =
            SampleTexel(PrepareSampler(base, k == 0 ? f.firstTile : f.secondTile), f.s, f.t, f.bilinear, f.average, texel);
        if (k == 0) {
            if (!sampled) return false;
            texel0 = texel;
            texel1 = texel;
        } else {
            texel1 = sampled ? texel : uint4(0, 0, 0, 0);
        }
    }
    return true;
}

// The stages every covered pixel goes through: depth test, texel fetch,
// combiner, blender, colour and depth writes. The LOD fraction enters the
// combiner as a 16-bit value.
void ShadePixel(uint base, uint index, Fragment f) {
    const uint depthMode = Commands[base + WordDepthMode];
    const uint othermodeL = Commands[base + WordOthermodeL];
    if (depthMode != DepthNone && (othermodeL & ModeZCompare) != 0) {
        if (ReadDepth(depthMode, index) < f.z) return;
    }
    // Untextured, the texels are white.
    uint4 texel0 = uint4(255, 255, 255, 255), texel1 = texel0;
    if (f.textured) {
        if (!FetchTexels(base, f, texel0, texel1)) return;
    }
    CombinerInputs inputs;
    inputs.texel0 = int4(texel0);
    inputs.texel1 = int4(texel1);
    inputs.shade = int4(f.shade);
    inputs.prim = int4(UnpackColor(Commands[base + WordPrimColor]));
    inputs.env = int4(UnpackColor(Commands[base + WordEnvColor]));
    inputs.lod = (f.lodFraction << 16) >> 16;
    inputs.primLod = int(Commands[base + WordPrimLodFrac] & 255);
    uint coverage;
    const uint4 combined = uint4(Combine(base, inputs, coverage));
    uint result;
    if (!BlendPixel(base, combined, f.shade.a, coverage, Color[index] & 0xFFFF, f.blendPosition, result)) return;
    Color[index] = result;
    if (depthMode != DepthNone && (othermodeL & ModeZUpdate)) WriteDepth(depthMode, index, f.z);
}

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    if (id.x >= Width || id.y >= Height) return;
    const uint index = id.y * Width + id.x;
    const uint bin = (id.y >> 5) * BinsX + (id.x >> 5);
    const uint first = Spans[2 * bin], count = Spans[2 * bin + 1];
    for (uint k = 0; k < count; ++k) {
        const uint base = References[first + k];
        if (id.x < Commands[base + WordX0] || id.x >= Commands[base + WordX1] || id.y < Commands[base + WordY0] ||
            id.y >= Commands[base + WordY1])
            continue;
        const uint kind = Commands[base + WordKind];
        if (kind == KindFillRectangle) {
            Color[index] = Commands[base + WordFillColor] & 0xFFFF;
            continue;
        }
        Fragment f;
        if (kind == KindTriangle) f = TriangleFragment(base, id.xy);
        else if (kind == KindLine) f = LineFragment(base, id.xy);
        else if (kind == KindTextureRectangle) f = TextureRectangleFragment(base, id.xy);
        else f = EmptyFragment();
        if (f.covered) ShadePixel(base, index, f);
    }
}
