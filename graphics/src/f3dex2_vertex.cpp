// Vertex pipeline: fixed-point matrices, transformation, lighting, texgen.
#include "graphics/f3dex2.hpp"
#include "graphics/gbi.hpp"
#include "raster/primitive_setup.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Indices 0, 5, 10 and 15 are the only ones with i % 5 == 0, so exactly the diagonal is set to 1.
Matrix4x4& Matrix4x4::identity() {
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    return *this;
}

// Each element is a signed 16.16 fixed-point value whose integer half and fraction half come from
// separate arrays. The two halves are joined into one int32 and divided by 65536 in double before
// narrowing. For example, integer part -1 (0xFFFF) with fraction 0x8000 gives 0xFFFF8000 = -32768,
// which becomes -0.5.
Matrix4x4& Matrix4x4::from_n64_fixed(const std::int16_t* integer_parts, const std::uint16_t* fraction_parts) {
    for (int k = 0; k < 16; ++k) {
        const std::int32_t v = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(static_cast<std::uint16_t>(integer_parts[k])) << 16) | fraction_parts[k]);
        m[k] = static_cast<float>(static_cast<double>(v) / 65536.0);
    }
    return *this;
}

// Row-major product with r[i][j] = sum over k of m[i][k] * o[k][j]. Since transform multiplies a
// row vector by the matrix, a * b applies a first and then b.
Matrix4x4 Matrix4x4::operator*(const Matrix4x4& o) const {
    Matrix4x4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += m[i * 4 + k] * o.m[k * 4 + j];
            r.m[i * 4 + j] = sum;
        }
    return r;
}

// Treats (x, y, z, 1) as a row vector, so the fourth row m[12..15] is added as the translation and
// the output w comes from column 3.
void Matrix4x4::transform(float x, float y, float z, float& ox, float& oy, float& oz, float& ow) const {
#if defined(__SSE2__)
    // Each lane is x * m[c] + y * m[4 + c] + z * m[8 + c] + m[12 + c], summed
    // left to right as the scalar form.
    alignas(16) float out[4];
    _mm_store_ps(out, clip4(_mm_set1_ps(x), _mm_set1_ps(y), _mm_set1_ps(z)));
    ox = out[0], oy = out[1], oz = out[2], ow = out[3];
#else
    ox = x * m[0] + y * m[4] + z * m[8] + m[12];
    oy = x * m[1] + y * m[5] + z * m[9] + m[13];
    oz = x * m[2] + y * m[6] + z * m[10] + m[14];
    ow = x * m[3] + y * m[7] + z * m[11] + m[15];
#endif
}

// With row vectors, the modelview is applied before the projection. transform_vertex reads mvp, so
// this must run after either matrix changes.
void F3DEX2Interpreter::update_mvp() { mvp = modelview * projection; }

// The x and y scale and translate are divided by 4, as in project_to_screen. The fourth lanes are
// 0, so the SIMD path in transform_vertex produces an unused fourth screen lane of 0.
F3DEX2Interpreter::ScreenMapping F3DEX2Interpreter::screen_mapping() const {
    ScreenMapping mapping;
    mapping.scale[0] = viewport.scale[0] / 4.0f, mapping.scale[1] = viewport.scale[1] / 4.0f;
    mapping.scale[2] = viewport.scale[2], mapping.scale[3] = 0.0f;
    mapping.translate[0] = viewport.translate[0] / 4.0f, mapping.translate[1] = viewport.translate[1] / 4.0f;
    mapping.translate[2] = viewport.translate[2], mapping.translate[3] = 0.0f;
    return mapping;
}

// Builds the mapping on every call; loops over many vertices can build it once and pass it to the
// two-argument form.
void F3DEX2Interpreter::transform_vertex(Vertex3D& v) { transform_vertex(v, screen_mapping()); }

// On w <= 0.0001 the vertex is marked clipped and its screen fields are left as they were.
// Otherwise clipped is set only by the z test at the end; x and y are not tested here.
void F3DEX2Interpreter::transform_vertex(Vertex3D& v, const ScreenMapping& mapping) {
#if defined(__SSE2__)
    const __m128 clip4 = mvp.clip4(_mm_set1_ps(v.x), _mm_set1_ps(v.y), _mm_set1_ps(v.z));
    // Writes four floats starting at clip_x, so clip_y, clip_z and clip_w must follow it in that
    // order.
    _mm_storeu_ps(&v.clip_x, clip4);
    if (v.clip_w <= 0.0001f) {
        v.clipped = 1;
        return;
    }
    // x and y as below, lane by lane: negating y after its product with the
    // scale gives the same bits as negating it before.
    const __m128 inv = _mm_set1_ps(1.0f / v.clip_w);
    // XOR with -0.0 flips only the sign bit of lane 1 (y); the 0.0 lanes are unchanged.
    const __m128 negate_y = _mm_setr_ps(0.0f, -0.0f, 0.0f, 0.0f);
    alignas(16) float screen[4];
    _mm_store_ps(screen, _mm_add_ps(_mm_xor_ps(_mm_mul_ps(_mm_mul_ps(clip4, inv), _mm_load_ps(mapping.scale)), negate_y),
                                    _mm_load_ps(mapping.translate)));
    v.screen_x = screen[0], v.screen_y = screen[1], v.screen_z = screen[2];
#else
    mvp.transform(v.x, v.y, v.z, v.clip_x, v.clip_y, v.clip_z, v.clip_w);
    if (v.clip_w <= 0.0001f) {
        v.clipped = 1;
        return;
    }
    const float inv = 1.0f / v.clip_w;
    v.screen_x = v.clip_x * inv * mapping.scale[0] + mapping.translate[0];
    v.screen_y = -(v.clip_y * inv) * mapping.scale[1] + mapping.translate[1];
    v.screen_z = v.clip_z * inv * mapping.scale[2] + mapping.translate[2];
#endif
    // A vertex with z outside [-w, w] counts as clipped even when x and y are on screen.
    v.clipped = (v.clip_z < -v.clip_w || v.clip_z > v.clip_w) ? 1 : 0;
}

namespace {

// Direction turned by the upper 3x3 of the modelview, taken as rows.
inline void turn(const Matrix4x4& m, float dx, float dy, float dz, float out[3]) {
    out[0] = m.at(0, 0) * dx + m.at(0, 1) * dy + m.at(0, 2) * dz;
    out[1] = m.at(1, 0) * dx + m.at(1, 1) * dy + m.at(1, 2) * dz;
    out[2] = m.at(2, 0) * dx + m.at(2, 1) * dy + m.at(2, 2) * dz;
}

// A direction turned by the modelview and its length; a degenerate one is
// not usable.
inline void turn_direction(const Matrix4x4& m, float dx, float dy, float dz, float out[3], float& length,
                           bool& usable) {
    turn(m, dx, dy, dz, out);
    // A squared length below 1e-12, that is a length below 1e-6, marks the direction unusable, so
    // cosine returns 0 instead of dividing by it.
    const float len2 = out[0] * out[0] + out[1] * out[1] + out[2] * out[2];
    usable = len2 >= 1e-12f;
    length = usable ? std::sqrt(len2) : 0.0f;
}

// dot(d, n) / |d| clamped to [-1, 1]; 0 for a direction that is not usable.
inline float cosine(const float d[3], float length, bool usable, const float n[3]) {
    if (!usable) return 0.0f;
    float c = (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / length;
    return c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c);
}

} // namespace

// Depends only on the modelview, the lights and the look-at vectors, so it can be computed once
// and shared by every vertex until one of those changes. It turns at most seven directional
// lights.
F3DEX2Interpreter::TurnedDirections F3DEX2Interpreter::turned_directions() const {
    TurnedDirections turned;
    if (geometry_mode & gbi::G_LIGHTING) {
        turned.lights = num_lights > 7 ? 7 : num_lights;
        for (u32 i = 0; i < turned.lights; ++i) {
            const Light& l = lights[i];
            turn_direction(modelview, l.dir_x, l.dir_y, l.dir_z, turned.light[i], turned.light_length[i],
                           turned.light_usable[i]);
        }
    }
    if (geometry_mode & gbi::G_TEXTURE_GEN) {
        const float* dirs[2] = {lookat_x, lookat_y};
        for (int k = 0; k < 2; ++k)
            turn_direction(modelview, dirs[k][0], dirs[k][1], dirs[k][2], turned.lookat[k], turned.lookat_length[k],
                           turned.lookat_usable[k]);
    }
    return turned;
}

void F3DEX2Interpreter::light_and_texgen_vertex(Vertex3D& v, i8 nx, i8 ny, i8 nz) {
    light_and_texgen_vertex(v, nx, ny, nz, turned_directions());
}

void F3DEX2Interpreter::light_and_texgen_vertex(Vertex3D& v, i8 nx, i8 ny, i8 nz, const TurnedDirections& turned) {
    // Signed byte normals are scaled so that 127 maps to 1.0; -128 maps slightly beyond -1.
    const float n[3] = {nx / 127.0f, ny / 127.0f, nz / 127.0f};
    if (geometry_mode & gbi::G_LIGHTING) {
        // The ambient colour is the entry directly after the last directional light used, so with
        // three lights it is lights[3].
        const Light& ambient = lights[turned.lights];
        float acc[3] = {static_cast<float>(ambient.r), static_cast<float>(ambient.g), static_cast<float>(ambient.b)};
        for (u32 i = 0; i < turned.lights; ++i) {
            if (!turned.light_usable[i]) continue;
            // Passes true because unusable lights were already skipped on the line above.
            const float c = cosine(turned.light[i], turned.light_length[i], true, n);
            // Written as !(c > 0) so that lights facing away and NaN cosines both add nothing.
            if (!(c > 0.0f)) continue;
            const Light& l = lights[i];
            acc[0] += l.r * c;
            acc[1] += l.g * c;
            acc[2] += l.b * c;
        }
        // Halves away from zero on every target (the C library's roundf is
        // not the same everywhere).
        v.r = krvl::raster::round_channel(acc[0]);
        v.g = krvl::raster::round_channel(acc[1]);
        v.b = krvl::raster::round_channel(acc[2]);
    }
    if (geometry_mode & gbi::G_TEXTURE_GEN) {
        ++texgen_vertices;
        float coord[2];
        for (int k = 0; k < 2; ++k) {
            const float value = cosine(turned.lookat[k], turned.lookat_length[k], turned.lookat_usable[k], n);
            // Both forms map the clamped cosine onto about 0..1024. In the linear form
            // acos(-value) ranges over 0..π, and π * 325.9493 is about 1024. For value 0, both
            // forms give 512.
            if (geometry_mode & gbi::G_TEXTURE_GEN_LINEAR) coord[k] = std::acos(-value) * 325.9493f;
            else coord[k] = (value + 1.0f) * 512.0f;
        }
        // The texture scale acts as a 16-bit fraction; for example, a scale of 0x8000 halves
        // coordinates to 0..512.
        v.s = coord[0] * static_cast<float>(texture_scale_s) / 65536.0f;
        v.t = coord[1] * static_cast<float>(texture_scale_t) / 65536.0f;
    }
}
