// Coverage of a screen triangle row by row: the edge functions and the search
// for the run of covered pixels, scalar and SSE2 side by side.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KRVL_RASTER_SSE2 1
#endif

// The run search is part of every row loop: always inlined there.
#if defined(__GNUC__)
#define KRVL_RUN_INLINE __attribute__((always_inline)) inline
#else
#define KRVL_RUN_INLINE inline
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

// Inline: built in its caller's own storage, so the fields are read back as
// they were stored (an out-of-line copy is read in wider loads, and stalls).
inline TriangleEdges TriangleEdges::of(float x0, float y0, float x1, float y1, float x2, float y2) {
    TriangleEdges e;
    e.x0 = x0, e.y0 = y0, e.x1 = x1, e.y1 = y1, e.x2 = x2, e.y2 = y2;
    e.doubled_area = (y1 - y0) * (x2 - x0) - (y2 - y0) * (x1 - x0);
    e.dy21 = y2 - y1, e.dx21 = x2 - x1;
    e.dy02 = y0 - y2, e.dx02 = x0 - x2;
    e.dy10 = y1 - y0, e.dx10 = x1 - x0;
    e.positive = e.doubled_area > 0;
    return e;
}

// The parts of the three edge values that depend only on the row.
struct RowOffsets {
    float r0, r1, r2;
};

inline RowOffsets row_offsets(const TriangleEdges& e, float y) {
    return {(y - e.y1) * e.dx21, (y - e.y2) * e.dx02, (y - e.y0) * e.dx10};
}

#if KRVL_RASTER_SSE2
// row_offsets in the first three lanes of a vector (the fourth 0), with the
// same float operations: the edges' constants broadcast once per triangle.
struct RowOffsetPlanes4 {
    __m128 y, dx;
    explicit RowOffsetPlanes4(const TriangleEdges& e)
        : y(_mm_setr_ps(e.y1, e.y2, e.y0, 0.0f)), dx(_mm_setr_ps(e.dx21, e.dx02, e.dx10, 0.0f)) {}
    __m128 at(float row_y) const { return _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(row_y), y), dx); }
};
#endif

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
    // find() for a finder whose `native` is known to be Native.
    template <bool Native>
    KRVL_RUN_INLINE void find_for(const RowOffsets& row, int& run0, int& run1) const;
#if KRVL_RASTER_SSE2
    // find_for with the row offsets in the first three lanes of a vector.
    template <bool Native>
    KRVL_RUN_INLINE void find_for(__m128 offsets4, int& run0, int& run1) const;
#endif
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
    bool lower_edge(int edge) const { return (lower_mask_ >> edge) & 1; }

    int lower_mask_ = 0, upper_mask_ = 0, flat_mask_ = 0;  // bit k: edge k
    // Where find() takes each edge's bound of the run from: the edge's own
    // crossing (slot k), or the box end that changes nothing (slot 4: bx0 for
    // the start, slot 5: bx1 for the end).
    std::array<int, 3> start_slot_, end_slot_;
#if KRVL_RASTER_SSE2
    __m128 edge_x4_, edge_slope4_, sample_scale4_, scale4_, half4_, estimate_lo4_, estimate_hi4_;
    __m128i bx0_4_, bx1_4_;
#endif
};

// The search runs for every row of every triangle: inline.
inline bool CoveredRunFinder::passes(int edge, const float* edge_offsets, int i) const {
    const float value = (sample_x(i) - edge_x_[edge]) * edge_slope_[edge] - edge_offsets[edge];
    return edges_.positive ? value >= 0 : value <= 0;
}

// Where the edge's test changes along the row, from a first guess: the first
// passing pixel (or bx1) when the test improves to the right, else the first
// failing one (or bx1).
inline int CoveredRunFinder::search(int edge, const float* edge_offsets, int i) const {
    if (lower_edge(edge)) {
        while (i > bx0_ && passes(edge, edge_offsets, i - 1)) --i;
        while (i < bx1_ && !passes(edge, edge_offsets, i)) ++i;
    } else {
        while (i < bx1_ && passes(edge, edge_offsets, i)) ++i;
        while (i > bx0_ && !passes(edge, edge_offsets, i - 1)) --i;
    }
    return i;
}

inline void CoveredRunFinder::apply(int edge, int crossing, int& run0, int& run1) const {
    if (lower_edge(edge)) run0 = std::max(run0, crossing);
    else run1 = std::min(run1, crossing);
}

KRVL_RUN_INLINE void CoveredRunFinder::find(const RowOffsets& row, int& run0, int& run1) const {
    if (native_) find_for<true>(row, run0, run1);
    else find_for<false>(row, run0, run1);
}

template <bool Native>
KRVL_RUN_INLINE void CoveredRunFinder::find_for(const RowOffsets& row, int& run0, int& run1) const {
#if KRVL_RASTER_SSE2
    find_for<Native>(_mm_setr_ps(row.r0, row.r1, row.r2, 0.0f), run0, run1);
#else
    find_scalar(row, run0, run1);
#endif
}

#if KRVL_RASTER_SSE2
template <bool Native>
KRVL_RUN_INLINE void CoveredRunFinder::find_for(__m128 offsets4, int& run0, int& run1) const {
    // The three guesses at once, and the two pixel tests that confirm a guess
    // (the pixel before fails and the pixel passes, or the reverse); an
    // unconfirmed guess is searched from as in the scalar search.
    __m128 estimate = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(edge_x4_, _mm_div_ps(offsets4, edge_slope4_)), sample_scale4_),
                                 half4_);
    estimate = _mm_max_ps(_mm_min_ps(estimate, estimate_hi4_), estimate_lo4_);  // NaN gives estimate_hi
    __m128i guess4 = _mm_add_epi32(_mm_cvttps_epi32(estimate), _mm_set1_epi32(1));
    {
        const __m128i below = _mm_cmpgt_epi32(bx0_4_, guess4);
        guess4 = _mm_or_si128(_mm_and_si128(below, bx0_4_), _mm_andnot_si128(below, guess4));
        const __m128i above = _mm_cmpgt_epi32(guess4, bx1_4_);
        guess4 = _mm_or_si128(_mm_and_si128(above, bx1_4_), _mm_andnot_si128(above, guess4));
    }
    auto tests = [&](__m128i columns) {
        __m128 x = _mm_add_ps(_mm_cvtepi32_ps(columns), half4_);
        if constexpr (!Native) x = _mm_div_ps(x, scale4_);
        const __m128 value = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(x, edge_x4_), edge_slope4_), offsets4);
        return _mm_movemask_ps(edges_.positive ? _mm_cmpge_ps(value, _mm_setzero_ps())
                                               : _mm_cmple_ps(value, _mm_setzero_ps()));
    };
    const int passes_before = tests(_mm_sub_epi32(guess4, _mm_set1_epi32(1))), passes_at = tests(guess4);
    // A flat edge has the same value along the whole row: its test at the
    // guess decides the row.
    if (flat_mask_ & ~passes_at) {
        run0 = bx1_, run1 = bx0_;
        return;
    }
    // Guesses at the ends of the box, and the confirmed ones: lower edges
    // need the pixel before to fail and the pixel to pass, upper edges the
    // reverse (flat edges need nothing).
    const int at_bx0 = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(guess4, bx0_4_)));
    const int at_bx1 = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(guess4, bx1_4_)));
    const int lower_confirmed = (at_bx0 | ~passes_before) & (at_bx1 | passes_at);
    const int upper_confirmed = (at_bx1 | ~passes_at) & (at_bx0 | passes_before);
    const int confirmed = (lower_mask_ & lower_confirmed) | (upper_mask_ & upper_confirmed) | flat_mask_;
    alignas(16) std::int32_t crossing[6];
    _mm_store_si128(reinterpret_cast<__m128i*>(crossing), guess4);
    crossing[4] = bx0_, crossing[5] = bx1_;
    if ((confirmed & 7) != 7) {
        alignas(16) float offsets[4];
        _mm_store_ps(offsets, offsets4);
        for (int k = 0; k < 3; ++k)
            if (!((confirmed >> k) & 1)) crossing[k] = search(k, offsets, crossing[k]);
    }
    // Lower edges raise the start, upper edges lower the end (every crossing
    // lies in [bx0, bx1]).
    run0 = std::max(std::max(crossing[start_slot_[0]], crossing[start_slot_[1]]), crossing[start_slot_[2]]);
    run1 = std::min(std::min(crossing[end_slot_[0]], crossing[end_slot_[1]]), crossing[end_slot_[2]]);
}
#endif

} // namespace krvl::raster
