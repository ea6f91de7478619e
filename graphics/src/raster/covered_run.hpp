// Coverage of a screen triangle row by row: the edge functions and the search
// for the run of covered pixels, scalar and SSE2 side by side.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KRVL_RASTER_SSE2 1
#endif

namespace krvl::raster {

// A triangle's edge functions in screen coordinates. Edge k runs opposite
// vertex k; a pixel is covered when all three evaluated edge values have the
// sign of the doubled area (or are zero).
struct TriangleEdges {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float dy21 = 0, dx21 = 0, dy02 = 0, dx02 = 0, dy10 = 0, dx10 = 0;
    float doubled_area = 0;  // (y1 - y0)(x2 - x0) - (y2 - y0)(x1 - x0)
    bool positive = false;   // doubled_area > 0

    static TriangleEdges of(float x0, float y0, float x1, float y1, float x2, float y2);
};

// The parts of the three edge values that depend only on the row.
struct RowOffsets {
    float r0, r1, r2;
};

inline RowOffsets row_offsets(const TriangleEdges& e, float y) {
    return {(y - e.y1) * e.dx21, (y - e.y2) * e.dx02, (y - e.y0) * e.dx10};
}

// Finds the covered pixels of a row inside the bounding columns [bx0, bx1).
// Each evaluated edge value is monotonic along a row (a subtraction, a product
// by a constant and a subtraction of a constant), so the covered pixels form
// one run: its ends are found by evaluating the edge values themselves,
// exactly as a per-pixel test would.
class CoveredRunFinder {
public:
    // native: one target pixel per screen pixel; otherwise sample positions
    // are divided by scale_x.
    CoveredRunFinder(const TriangleEdges& edges, int bx0, int bx1, bool native, float scale_x);

    // The run [run0, run1) of row offsets `row`; empty when run1 <= run0.
    void find(const RowOffsets& row, int& run0, int& run1) const;
    // The same without SIMD (the reference the SSE2 search must match).
    void find_scalar(const RowOffsets& row, int& run0, int& run1) const;

private:
    float sample_x(int i) const { return native_ ? i + 0.5f : (i + 0.5f) / scale_x_; }
    bool passes(int edge, const float* edge_offsets, int i) const;
    int search(int edge, const float* edge_offsets, int guess) const;
    void apply(int edge, int crossing, int& run0, int& run1) const;

    const TriangleEdges& edges_;
    int bx0_, bx1_;
    bool native_;
    float scale_x_, x_scale_;
    float edge_x_[3], edge_slope_[3];
    bool lower_edge_[3], flat_edge_[3];
#if KRVL_RASTER_SSE2
    __m128 edge_x4_, edge_slope4_, sample_scale4_, scale4_, half4_, estimate_lo4_, estimate_hi4_;
    __m128i bx0_4_, bx1_4_;
#endif
};

} // namespace krvl::raster
