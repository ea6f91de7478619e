// Row coverage of screen triangles.
#include "covered_run.hpp"

#include <algorithm>
#include <array>

namespace krvl::raster {

CoveredRunFinder::CoveredRunFinder(const TriangleEdges& edges, int bx0, int bx1, bool native, float scale_x)
    : edges_(edges), bx0_(bx0), bx1_(bx1), native_(native), scale_x_(scale_x), x_scale_(native ? 1.0f : scale_x) {
    edge_x_[0] = edges.x1, edge_x_[1] = edges.x2, edge_x_[2] = edges.x0;
    edge_slope_[0] = edges.dy21, edge_slope_[1] = edges.dy02, edge_slope_[2] = edges.dy10;
    // An edge whose test improves to the right bounds the run from the left
    // ("lower"); a flat one passes or fails a whole row.
#if KRVL_RASTER_SSE2
    edge_x4_ = _mm_setr_ps(edges.x1, edges.x2, edges.x0, 0.0f);
    edge_slope4_ = _mm_setr_ps(edges.dy21, edges.dy02, edges.dy10, 1.0f);
    // The slopes with the sign of the area (-x flips the sign bit).
    const __m128 slope4 = edges.positive ? edge_slope4_ : _mm_xor_ps(edge_slope4_, _mm_set1_ps(-0.0f));
    flat_mask_ = _mm_movemask_ps(_mm_cmpeq_ps(slope4, _mm_setzero_ps())) & 7;
    lower_mask_ = _mm_movemask_ps(_mm_cmpgt_ps(slope4, _mm_setzero_ps())) & 7;
#else
    for (int k = 0; k < 3; ++k) {
        const float slope = edges.positive ? edge_slope_[k] : -edge_slope_[k];
        flat_mask_ |= (slope == 0.0f) << k;
        lower_mask_ |= (slope > 0.0f) << k;
    }
#endif
    upper_mask_ = 7 & ~(flat_mask_ | lower_mask_);
    // The slots of every edge mask (bit k: edge k bounds the run).
    static constexpr std::array<std::array<int, 3>, 8> start_slots = [] {
        std::array<std::array<int, 3>, 8> slots{};
        for (int mask = 0; mask < 8; ++mask)
            for (int k = 0; k < 3; ++k) slots[mask][k] = (mask >> k) & 1 ? k : 4;
        return slots;
    }();
    static constexpr std::array<std::array<int, 3>, 8> end_slots = [] {
        std::array<std::array<int, 3>, 8> slots{};
        for (int mask = 0; mask < 8; ++mask)
            for (int k = 0; k < 3; ++k) slots[mask][k] = (mask >> k) & 1 ? k : 5;
        return slots;
    }();
    start_slot_ = start_slots[lower_mask_];
    end_slot_ = end_slots[upper_mask_];
#if KRVL_RASTER_SSE2
    sample_scale4_ = _mm_set1_ps(x_scale_);
    half4_ = _mm_set1_ps(0.5f);
    scale4_ = _mm_set1_ps(scale_x);
    estimate_lo4_ = _mm_set1_ps(float(bx0) - 1.0f);
    estimate_hi4_ = _mm_set1_ps(float(bx1) + 1.0f);
    bx0_4_ = _mm_set1_epi32(bx0);
    bx1_4_ = _mm_set1_epi32(bx1);
#endif
}

// The pixels of [bx0, bx1) that pass an edge are a prefix or a suffix of it;
// the run is the intersection of the three. Each edge is searched in the whole
// box, so the three searches do not wait on each other.
void CoveredRunFinder::find_scalar(const RowOffsets& row, int& run0, int& run1) const {
    const float offsets[3] = {row.r0, row.r1, row.r2};
    run0 = bx0_, run1 = bx1_;
    for (int k = 0; k < 3; ++k) {
        if ((flat_mask_ >> k) & 1) {
            if (!passes(k, offsets, bx0_)) run0 = bx1_, run1 = bx0_;
            continue;
        }
        // Estimate of the crossing, in target pixels, then exact adjustment.
        // Truncation: below 0 it differs from the floor, but bx0 >= 0 clamps
        // both to bx0.
        float estimate = (edge_x_[k] + offsets[k] / edge_slope_[k]) * x_scale_ - 0.5f;
        estimate = std::clamp(estimate, float(bx0_) - 1.0f, float(bx1_) + 1.0f);
        if (!(estimate == estimate)) estimate = float(bx0_);
        apply(k, search(k, offsets, std::clamp(static_cast<int>(estimate) + 1, bx0_, bx1_)), run0, run1);
    }
}

} // namespace krvl::raster
