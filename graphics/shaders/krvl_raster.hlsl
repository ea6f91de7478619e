// The compute rasteriser: one thread per HD pixel walks the records of its
// 32 x 32 bin in drawing order and shades the pixel as the software
// rasteriser does for the same primitive and state.
//
// Drawn so far: fill rectangles, lines, and untextured triangles through the colour
// combiner (one or two cycles), the blender (alpha compare, coverage times
// alpha, both blend cycles), the depth test and depth write.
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
static const uint KindLine = 3;

static const uint WordKind = 0, WordX0 = 2, WordY0 = 3, WordX1 = 4, WordY1 = 5, WordDepthMode = 6;
static const uint WordTile = 7, WordOthermodeH = 8, WordOthermodeL = 9, WordPrimColor = 11, WordEnvColor = 12;
static const uint WordBlendColor = 13, WordFogColor = 14, WordCombineW0 = 15, WordCombineW1 = 16;
static const uint WordCombineSet = 17, WordPrimLodFrac = 18, WordPrimDepth = 20, WordFillColor = 21;
static const uint WordTextureOn = 23;
static const uint WordGeometryMode = 10;
static const uint WordVertices = 32, VertexWords = 8, WordLineWidth = 56;
static const uint WordTiles = 64, TileWords = 20;
static const uint TileUls = 13, TileUlt = 14, TileLrs = 15, TileLrt = 16;

static const uint DepthNone = 0, DepthSeparate = 1, DepthInColor = 2;
static const uint CycleOne = 0, CycleTwo = 1, CycleCopy = 2, CycleFill = 3;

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

// Whether a triangle is drawn untextured: texturing off, or the tile (and
// tile 0 in its place) wider or taller than 1024 texels.
bool TileOversized(uint base, uint tile) {
    const uint t = base + WordTiles + tile * TileWords;
    return Commands[t + TileLrs] - Commands[t + TileUls] > 1023 || Commands[t + TileLrt] - Commands[t + TileUlt] > 1023;
}
bool Untextured(uint base) {
    if (Commands[base + WordTextureOn] == 0) return true;
    return TileOversized(base, Commands[base + WordTile] & 7) && TileOversized(base, 0);
}

// The depth word of a pixel: in Depth, or in Color itself.
uint ReadDepth(uint mode, uint index) { return (mode == DepthInColor ? Color[index] : Depth[index]) & 0xFFFF; }
void WriteDepth(uint mode, uint index, uint z) {
    if (mode == DepthInColor) Color[index] = z;
    else Depth[index] = z;
}

// The untextured pixel stages after coverage and the depth test: combiner,
// blender, colour and depth writes.
void WritePixel(uint base, uint index, uint4 shade, uint depthMode, uint z, uint2 blendPosition) {
    // Untextured: the texels are white.
    CombinerInputs inputs;
    inputs.texel0 = int4(255, 255, 255, 255);
    inputs.texel1 = inputs.texel0;
    inputs.shade = int4(shade);
    inputs.prim = int4(UnpackColor(Commands[base + WordPrimColor]));
    inputs.env = int4(UnpackColor(Commands[base + WordEnvColor]));
    inputs.lod = 255;
    inputs.primLod = int(Commands[base + WordPrimLodFrac] & 255);
    uint coverage;
    const uint4 combined = uint4(Combine(base, inputs, coverage));
    uint result;
    if (!BlendPixel(base, combined, shade.a, coverage, Color[index] & 0xFFFF, blendPosition, result)) return;
    Color[index] = result;
    if (depthMode != DepthNone && (Commands[base + WordOthermodeL] & ModeZUpdate)) WriteDepth(depthMode, index, z);
}

void DrawTriangle(uint base, uint2 pixel, uint index) {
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
    if (!(positive ? (edge0 >= 0 && edge1 >= 0 && edge2 >= 0) : (edge0 <= 0 && edge1 <= 0 && edge2 <= 0))) return;
    precise float b0 = edge0 / doubledArea, b1 = edge1 / doubledArea, b2 = edge2 / doubledArea;

    const uint othermodeL = Commands[base + WordOthermodeL];
    const uint depthMode = Commands[base + WordDepthMode];
    uint z = 0;
    if (depthMode != DepthNone) {
        if (othermodeL & ModeZSourcePrim) {
            z = Commands[base + WordPrimDepth] & 0x7FFF;
        } else {
            precise float depth = b0 * asfloat(Commands[v0 + 2]) + b1 * asfloat(Commands[v1 + 2]) +
                                  b2 * asfloat(Commands[v2 + 2]);
            z = DepthValue(depth);
        }
        if ((othermodeL & ModeZCompare) && ReadDepth(depthMode, index) < z) return;
    }
    const uint4 c0 = UnpackColor(Commands[v0 + 6]), c1 = UnpackColor(Commands[v1 + 6]),
                c2 = UnpackColor(Commands[v2 + 6]);
    precise float4 shadeValue = b0 * float4(c0) + b1 * float4(c1) + b2 * float4(c2);
    const uint4 shade = uint4(ClampChannel(shadeValue.r), ClampChannel(shadeValue.g), ClampChannel(shadeValue.b),
                              ClampChannel(shadeValue.a));
    WritePixel(base, index, shade, depthMode, z, uint2(uint(x), uint(y)));
}

// A line: the pixels within half its width of the segment between its ends,
// with the colour along it (smooth shading), of its third vertex (flat
// shading) or the primitive colour (no shading).
void DrawLine(uint base, uint2 pixel, uint index) {
    const uint va = base + WordVertices, vb = va + VertexWords, vflat = vb + VertexWords;
    const float ax = asfloat(Commands[va]), ay = asfloat(Commands[va + 1]), az = asfloat(Commands[va + 2]);
    const float bx = asfloat(Commands[vb]), by = asfloat(Commands[vb + 1]), bz = asfloat(Commands[vb + 2]);
    precise float dx = bx - ax, dy = by - ay;
    precise float lengthSquared = dx * dx + dy * dy;
    precise float half = RecordFloat(base, WordLineWidth) / 2.0;
    precise float limit = half * sqrt(lengthSquared);
    precise float py = (float(pixel.y) + 0.5) / ScaleY - ay;
    precise float px = (float(pixel.x) + 0.5) / ScaleX - ax;
    precise float u = (dx * px + dy * py) / lengthSquared;
    if (!(u >= 0.0 && u < 1.0)) return;
    precise float distance = px * dy - py * dx;
    if (!(abs(distance) < limit)) return;

    const uint othermodeL = Commands[base + WordOthermodeL];
    const uint depthMode = Commands[base + WordDepthMode];
    uint z = 0;
    if (depthMode != DepthNone) {
        if (othermodeL & ModeZSourcePrim) {
            z = Commands[base + WordPrimDepth] & 0x7FFF;
        } else {
            precise float depth = az + (bz - az) * u;
            z = DepthValue(depth);
        }
        if ((othermodeL & ModeZCompare) && ReadDepth(depthMode, index) < z) return;
    }
    const uint geometry = Commands[base + WordGeometryMode];
    uint4 colour;
    if ((geometry & GeometryShade) && (geometry & GeometrySmooth)) {
        const float4 start = float4(UnpackColor(Commands[va + 6]));
        const float4 change = float4(UnpackColor(Commands[vb + 6])) - start;
        precise float4 value = start + change * u;
        colour = uint4(ClampChannel(value.r), ClampChannel(value.g), ClampChannel(value.b), ClampChannel(value.a));
    } else if (geometry & GeometryShade) {
        colour = UnpackColor(Commands[vflat + 6]);
    } else {
        colour = UnpackColor(Commands[base + WordPrimColor]);
    }
    precise float blendX = float(pixel.x) / ScaleX, blendY = float(pixel.y) / ScaleY;
    WritePixel(base, index, colour, depthMode, z, uint2(uint(blendX), uint(blendY)));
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
        if (kind == KindFillRectangle) Color[index] = Commands[base + WordFillColor] & 0xFFFF;
        else if (kind == KindTriangle && Untextured(base))
            DrawTriangle(base, id.xy, index);
        else if (kind == KindLine)
            DrawLine(base, id.xy, index);
    }
}
