// The present shader: scales a picture of RGBA5551 words into its box of a
// window-sized output texture, with black bars around the box.
//
// Each output pixel inside the box maps to the source position
// (pixel - box corner + 0.5) x visible size / box size + source offset and
// takes the nearest source pixel there, or (smooth filtering) blends the four
// around the position minus one half by its fraction. Source pixels are read
// only inside the visible region, which starts at the source offset and ends
// at the offset plus the visible size or at the source's edge, whichever
// comes first.

StructuredBuffer<uint> Source : register(t0);
RWTexture2D<float4> Output : register(u0);

cbuffer View : register(b0) {
    uint4 SourceSize;   // width, height, x offset, y offset
    uint4 VisibleSize;  // visible width, visible height, client width, client height
    uint4 Destination;  // box x, box y, box width, box height
    uint4 Options;      // x: 1 for smooth filtering
};

// Red, green and blue of a source word's low 16 bits (RGBA5551), 0 to 1.
float3 SourceColor(int2 position) {
    const uint word = Source[uint(position.y) * SourceSize.x + uint(position.x)];
    return float3((word >> 11) & 31, (word >> 6) & 31, (word >> 1) & 31) / 31.0;
}

float3 Mix(float3 from, float3 to, float amount) {
    precise float3 mixed = from + (to - from) * amount;
    return mixed;
}

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    if (id.x >= VisibleSize.z || id.y >= VisibleSize.w) return;
    const uint2 boxCorner = Destination.xy, boxSize = Destination.zw;
    if (any(id.xy < boxCorner) || any(id.xy - boxCorner >= boxSize)) {
        Output[id.xy] = float4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    const int2 first = int2(SourceSize.zw);
    const int2 last = int2(min(SourceSize.zw + VisibleSize.xy, SourceSize.xy)) - 1;
    precise float2 position =
        (float2(id.xy - boxCorner) + 0.5) * float2(VisibleSize.xy) / float2(boxSize) + float2(SourceSize.zw);
    float3 color;
    if (Options.x == 0) {
        color = SourceColor(clamp(int2(floor(position)), first, last));
    } else {
        precise float2 corner = position - 0.5;
        precise float2 below = floor(corner);
        precise float2 fraction = corner - below;
        const int2 p = int2(below);
        const float3 top = Mix(SourceColor(clamp(p, first, last)), SourceColor(clamp(p + int2(1, 0), first, last)),
                               fraction.x);
        const float3 bottom = Mix(SourceColor(clamp(p + int2(0, 1), first, last)),
                                  SourceColor(clamp(p + int2(1, 1), first, last)), fraction.x);
        color = Mix(top, bottom, fraction.y);
    }
    Output[id.xy] = float4(color, 1.0);
}
