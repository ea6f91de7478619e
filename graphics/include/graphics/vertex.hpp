#pragma once
// A vertex of the vertex buffer, as the vertex pipeline leaves it for the
// rasterisers.

#include <cstdint>

struct Vertex3D {
    float x = 0, y = 0, z = 0;                          // object space
    float clip_x = 0, clip_y = 0, clip_z = 0, clip_w = 0;
    float screen_x = 0, screen_y = 0, screen_z = 0;     // native pixels, depth units
    float s = 0, t = 0;                                 // texels
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    std::uint8_t clipped = 0;
    std::uint8_t screen_fixed = 0;
};
