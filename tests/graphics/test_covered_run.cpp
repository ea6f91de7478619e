// The covered-run search of the triangle rasteriser: the SSE2 search, the
// scalar search and a plain per-pixel edge test give the same run on every row.
#include <gtest/gtest.h>

#include "raster/covered_run.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

using krvl::raster::CoveredRunFinder;
using krvl::raster::RowOffsets;
using krvl::raster::TriangleEdges;

struct Run {
    int begin, end;  // empty when end <= begin
};

// Per-pixel reference: evaluates the three edge functions at x, with the row's y terms taken from
// r.r0, r.r1 and r.r2. A pixel is inside when all three agree with the winding sign, and zero
// counts as inside for both windings, so centres exactly on an edge are covered.
bool covered(const TriangleEdges& e, const RowOffsets& r, float x) {
    const float e0 = (x - e.x1) * e.dy21 - r.r0;
    const float e1 = (x - e.x2) * e.dy02 - r.r1;
    const float e2 = (x - e.x0) * e.dy10 - r.r2;
    return e.positive ? (e0 >= 0 && e1 >= 0 && e2 >= 0) : (e0 <= 0 && e1 <= 0 && e2 <= 0);
}

// Checks every row of the box [bx0, bx1) x [by0, by1) of a triangle.
void expect_runs_match(const float (&v)[6], int bx0, int bx1, int by0, int by1, float scale) {
    const TriangleEdges edges = TriangleEdges::of(v[0], v[1], v[2], v[3], v[4], v[5]);
    // At scale 1 the columns are the source pixels; at other scales each HD pixel centre i + 0.5
    // is divided by scale to get back to source space. For example, pixel 4 at scale 3 samples x =
    // 1.5.
    const bool native = scale == 1.0f;
    const CoveredRunFinder finder(edges, bx0, bx1, native, scale);
    for (int j = by0; j < by1; ++j) {
        // Rows are mapped to source space the same way as columns, so every finder and the
        // reference see the same y.
        const float y = native ? j + 0.5f : (j + 0.5f) / scale;
        const RowOffsets row = krvl::raster::row_offsets(edges, y);
        Run simd{}, scalar{};
        finder.find(row, simd.begin, simd.end);
        finder.find_scalar(row, scalar.begin, scalar.end);
        // The bounds start inverted (first at bx1, last at bx0 - 1), so a row with no covered
        // pixel keeps count at 0 and its bounds are never compared.
        int first = bx1, last = bx0 - 1, count = 0;
        for (int i = bx0; i < bx1; ++i) {
            const float x = native ? i + 0.5f : (i + 0.5f) / scale;
            if (!covered(edges, row, x)) continue;
            first = std::min(first, i), last = std::max(last, i);
            ++count;
        }
        SCOPED_TRACE(::testing::Message() << "row " << j << " triangle (" << v[0] << "," << v[1] << ") (" << v[2]
                                          << "," << v[3] << ") (" << v[4] << "," << v[5] << ") scale " << scale);
        // An empty run may report any begin as long as end <= begin, so only the pixel count is
        // checked when count is 0.
        const int pixels = std::max(0, simd.end - simd.begin);
        ASSERT_EQ(pixels, count);
        if (count > 0) {
            EXPECT_EQ(simd.begin, first);
            EXPECT_EQ(simd.end, last + 1);
        }
        EXPECT_EQ(std::max(0, scalar.end - scalar.begin), count);
        if (count > 0) {
            EXPECT_EQ(scalar.begin, first);
            EXPECT_EQ(scalar.end, last + 1);
        }
#if KRVL_RASTER_SSE2
        // The row offsets as one vector: the same values, bit for bit, and
        // the same run.
        const __m128 offsets4 = krvl::raster::RowOffsetPlanes4(edges).at(y);
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, offsets4);
        EXPECT_EQ(std::memcmp(lanes, &row, sizeof row), 0);
        Run vector{};
        // find_for takes native as a template argument, so the runtime flag has to be turned into
        // one of the two instantiations here.
        if (native) finder.find_for<true>(offsets4, vector.begin, vector.end);
        else finder.find_for<false>(offsets4, vector.begin, vector.end);
        EXPECT_EQ(std::max(0, vector.end - vector.begin), count);
        if (count > 0) {
            EXPECT_EQ(vector.begin, first);
            EXPECT_EQ(vector.end, last + 1);
        }
#endif
    }
}

TEST(CoveredRun, EdgeCasesMatchThePerPixelTest) {
    struct Case {
        const char* what;
        float v[6];
        int bx0, bx1, by0, by1;
        float scale;
    };
    const Case cases[] = {
        {"clockwise", {0, 0, 10, 0, 0, 10}, 0, 10, 0, 10, 1.0f},
        {"counter-clockwise", {0, 0, 0, 10, 10, 0}, 0, 10, 0, 10, 1.0f},
        {"edges on pixel centres", {0.5f, 0.5f, 8.5f, 0.5f, 0.5f, 8.5f}, 0, 9, 0, 9, 1.0f},
        {"horizontal and vertical edges", {2, 2, 12, 2, 2, 7}, 2, 12, 2, 7, 1.0f},
        {"sliver", {0, 0, 40, 1, 0, 1.5f}, 0, 40, 0, 2, 1.0f},
        {"clipped by the box", {-20, -5, 60, 10, -5, 50}, 0, 32, 0, 32, 1.0f},
        {"box narrower than the triangle", {0, 0, 100, 50, 0, 100}, 10, 20, 0, 100, 1.0f},
        {"scaled target", {0, 0, 10, 0, 3, 10}, 0, 30, 0, 30, 3.0f},
        {"fractional scale", {1.25f, 0.75f, 9.5f, 4.0f, 2.0f, 9.25f}, 0, 23, 0, 23, 2.25f},
    };
    for (const Case& c : cases) {
        // Tags each failure with the case's name, since all cases share one checking function.
        SCOPED_TRACE(c.what);
        expect_runs_match(c.v, c.bx0, c.bx1, c.by0, c.by1, c.scale);
    }
}

TEST(CoveredRun, RandomTrianglesMatchThePerPixelTest) {
    // A fixed seed makes a failing triangle appear again on every run.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> coord(-16.0f, 80.0f);
    std::uniform_int_distribution<int> pick(0, 2);
    const float scales[3] = {1.0f, 2.0f, 4.5f};
    for (int n = 0; n < 400; ++n) {
        float v[6];
        for (float& c : v) c = coord(rng);
        // Some vertices on whole or half pixel positions, where ties happen.
        if (n % 3 == 0)
            for (float& c : v) c = static_cast<float>(static_cast<int>(c)) + (n % 2 ? 0.5f : 0.0f);
        const float scale = scales[pick(rng)];
        // The box grows with the scale so that it covers source coordinates 0 to 64. For example,
        // scale 4.5 checks 288 columns and 288 rows.
        const int limit = static_cast<int>(64 * scale);
        expect_runs_match(v, 0, limit, 0, limit, scale);
        // Stops at the first fatal mismatch so that the later triangles do not repeat the same
        // failure.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

} // namespace
