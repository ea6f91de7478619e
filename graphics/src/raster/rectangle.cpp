// Software rectangles: texture rectangles (with a span loop for the common
// modes) and fill rectangles.
#include "raster/primitive_setup.hpp"
#include "raster/span_kernels.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace krvl::raster {


void SoftwareRaster::rectangle(const DrawContext& context, int x0, int y0, int x1, int y1, bool fill, u32 tile,
                               float s, float t, float dsdx, float dtdy, bool flip) {
    if (fill) fill_rectangle(context, x0, y0, x1, y1);
    else texture_rectangle(context, x0, y0, x1, y1, tile, s, t, dsdx, dtdy, flip);
}

namespace {

// A texture rectangle's per-pixel inputs, fixed for the rectangle.
struct TextureRectangle {
    float scale_x;                      // target pixels per native pixel
    int x0, y0;                         // the upper-left corner, native pixels
    float s0, t0, dsdx, dtdy;
    bool flip;                          // s follows y and t follows x
    const Sampler* first;
    const Sampler* second;              // null: the second texel is the first
    bool bilinear, average;
    const Combiner* combiner;
    const Blender* blender;
    u8 shade[4];
    DepthTarget depth;
    u16 z;                              // the depth value of every pixel
};

// One target row: its pixels [column0, column1) at native height fy.
struct RectangleRow {
    float fy;
    u16* pixels;
    u16* depth;  // null: no depth
    int column0, column1;
};

// The integer stages of a pixel from its texel 0: second texel, combiner,
// blender, then the colour and depth writes.
inline void shade_rectangle_pixel(const TextureRectangle& rect, const RectangleRow& row, int i, const u8 (&texel0)[4],
                                  float s, float t, int x) {
    u8 texel1[4];
    const u8* second = texel0;
    if (rect.second) {
        if (!krvl::rdp::detail::sample(*rect.second, s, t, rect.bilinear, rect.average, texel1))
            texel1[0] = texel1[1] = texel1[2] = texel1[3] = 0;
        second = texel1;
    }
    u8 out[4];
    const u8 coverage = krvl::rdp::detail::combine(*rect.combiner, texel0, second, rect.shade, 255, out);
    u16 result;
    if (!krvl::rdp::detail::blend(*rect.blender, out, rect.shade[3], coverage, row.pixels[i], x,
                                  static_cast<int>(row.fy), result))
        return;
    row.pixels[i] = result;
    if (row.depth && rect.depth.upd) row.depth[i] = rect.z;
}

void draw_rectangle_row(const TextureRectangle& rect, const RectangleRow& row) {
    const float dy = row.fy - rect.y0;
    for (int i = row.column0; i < row.column1; ++i) {
        const float fx = i / rect.scale_x;
        const float dx = fx - rect.x0;
        if (row.depth && rect.depth.cmp && row.depth[i] < rect.z) continue;
        const float s = rect.flip ? rect.s0 + rect.dsdx * dy : rect.s0 + rect.dsdx * dx;
        const float t = rect.flip ? rect.t0 + rect.dtdy * dx : rect.t0 + rect.dtdy * dy;
        u8 texel0[4];
        if (!krvl::rdp::detail::sample(*rect.first, s, t, rect.bilinear, rect.average, texel0)) continue;
        shade_rectangle_pixel(rect, row, i, texel0, s, t, static_cast<int>(fx));
    }
}

#if KRVL_RASTER_SSE2
// One axis of sampler_coords4 for a point sample, with the same float
// operations: the wrapped whole coordinate, and whether the coordinate is
// usable (its magnitude at most 1e7).
inline __m128i point_axis4(const TableSampler4::Axis& axis, __m128 v, __m128& usable) {
    const __m128 f = _mm_sub_ps(_mm_mul_ps(v, axis.scale), axis.offset);
    usable = _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), f), _mm_set1_ps(1e7f));
    const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(f));
    const __m128 floor = _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, f), _mm_set1_ps(1.0f)));
    return wrap4(axis, _mm_cvttps_epi32(floor));
}

// A point sample's table index is the sum of a part from s and a part from t
// (t times the table width), and it is usable where both are: the axis a
// column follows gives its part once per rectangle, the other once per row.
struct PointIndexPart {
    __m128i index;
    __m128i usable;
};
inline PointIndexPart point_index_part(const TableSampler4& sampler, bool t_axis, __m128 v) {
    __m128 usable;
    __m128i index;
    if (t_axis) index = _mm_madd_epi16(point_axis4(sampler.t, v, usable), sampler.table_width);
    else index = point_axis4(sampler.s, v, usable);
    return {index, _mm_castps_si128(usable)};
}

// What a texture rectangle's pixels share down a column: its native x,
// truncated, and the texture coordinate that follows x (s, or t when
// flipped), with, for point samples, that coordinate's part of the table
// index. Made once per rectangle with the same float operations as
// draw_rectangle_row, for every column of its bounds and up to three more (a
// row's last group of four reads them, unused). indices_only: only the index
// parts are kept (the point-sampled span loop reads nothing else).
struct RectangleColumns {
    int first = 0;  // the target column of index 0
    std::vector<float> coordinate;
    std::vector<std::int32_t> x;
    std::vector<std::int32_t> point_index, point_usable;  // empty unless point sampled

    RectangleColumns() = default;
    RectangleColumns(const TextureRectangle& rect, const TableSampler4& sampler, int column0, int column1,
                     bool indices_only)
        : first(column0) {
        const std::size_t n = (std::size_t(std::max(0, column1 - column0)) + 3) & ~std::size_t(3);
        const float origin = rect.flip ? rect.t0 : rect.s0, step = rect.flip ? rect.dtdy : rect.dsdx;
        auto fraction = [&](std::size_t i) { return static_cast<float>(column0 + int(i)) / rect.scale_x; };
        if (!indices_only) {
            coordinate.resize(n), x.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                const float f = fraction(i);
                x[i] = static_cast<std::int32_t>(f);
                coordinate[i] = origin + step * (f - static_cast<float>(rect.x0));
            }
        }
        if (rect.bilinear) return;
        point_index.resize(n), point_usable.resize(n);
        for (std::size_t i = 0; i < n; i += 4) {
            alignas(16) float group[4];
            for (int lane = 0; lane < 4; ++lane)
                group[lane] = indices_only ? origin + step * (fraction(i + lane) - static_cast<float>(rect.x0))
                                           : coordinate[i + lane];
            const PointIndexPart part = point_index_part(sampler, rect.flip, _mm_load_ps(group));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(point_index.data() + i), part.index);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(point_usable.data() + i), part.usable);
        }
    }
};

// The point-sample index part of every row of a texture rectangle's bounds
// and up to three more (made four rows at a time), from the texture
// coordinate that follows y (t, or s when flipped), with the same float
// operations as draw_rectangle_row.
struct RectanglePointRows {
    int first = 0;  // the target row of index 0
    std::vector<std::int32_t> index, usable;

    RectanglePointRows(const TextureRectangle& rect, const TableSampler4& sampler, float scale_y, int row0, int row1)
        : first(row0) {
        const std::size_t n = (std::size_t(std::max(0, row1 - row0)) + 3) & ~std::size_t(3);
        index.resize(n), usable.resize(n);
        const float origin = rect.flip ? rect.s0 : rect.t0, step = rect.flip ? rect.dsdx : rect.dtdy;
        for (std::size_t i = 0; i < n; i += 4) {
            alignas(16) float coordinate[4];
            for (int lane = 0; lane < 4; ++lane) {
                const float fy = static_cast<float>(row0 + int(i) + lane) / scale_y;
                coordinate[lane] = origin + step * (fy - static_cast<float>(rect.y0));
            }
            const PointIndexPart part = point_index_part(sampler, !rect.flip, _mm_load_ps(coordinate));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(index.data() + i), part.index);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(usable.data() + i), part.usable);
        }
    }
    // Target row j's part, in every lane.
    PointIndexPart row(int j) const {
        const std::size_t at = std::size_t(j - first);
        return {_mm_set1_epi32(index[at]), _mm_set1_epi32(usable[at])};
    }
};

// A point-sampled row through the texel-store span loop (depth from the
// primitive, compared and updated as the span's settings say, after an
// optional alpha threshold), four pixels at a time: each group's table index
// is the row's part plus its columns' part, added in registers (no chunk of
// coordinates is written and read back).
void draw_point_rectangle_row(const RectangleColumns& columns, const Sampler& sampler, const SimpleSpan& span,
                              const PointIndexPart& row_part, const RectangleRow& row) {
    using namespace span_kernels;
    const u8(*table)[4] = sampler.table;
    u16* const zrow = row.depth;
    const bool z_cmp = zrow && span.z_cmp, z_upd = zrow && span.z_upd;
    const __m128i z = _mm_set1_epi32(span.prim_z);
    const __m128i threshold = _mm_set1_epi32(span.threshold);
    const bool thresholded = span.threshold != 0;
    const std::int32_t* const column_index = columns.point_index.data() + (row.column0 - columns.first);
    const std::int32_t* const column_usable = columns.point_usable.data() + (row.column0 - columns.first);
    auto group = [&](int k, int lanes) KRVL_PIXEL_INLINE_LAMBDA {
        auto column_values = [k](const std::int32_t* values) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k));
        };
        const int i = row.column0 + k;
        int pass = (1 << lanes) - 1;
        if (z_cmp) pass &= ~lane_mask(_mm_cmpgt_epi32(z, load_u16x4(zrow + i, lanes)));
        pass &= lane_mask(_mm_and_si128(row_part.usable, column_values(column_usable)));
        if (!pass) return;
        alignas(16) std::int32_t index[4];
        const __m128i index4 = _mm_add_epi32(row_part.index, column_values(column_index));
        _mm_store_si128(reinterpret_cast<__m128i*>(index), index4);
        // Four consecutive table entries (a rectangle drawn texel for pixel)
        // are one load.
        const __m128i run = _mm_add_epi32(_mm_shuffle_epi32(index4, 0), _mm_setr_epi32(0, 1, 2, 3));
        const __m128i colour = lane_mask(_mm_cmpeq_epi32(index4, run)) == 0xF
                                   ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(table[index[0]]))
                                   : gather_texels4(table, index);
        if (thresholded) {
            pass &= ~lane_mask(_mm_cmpgt_epi32(threshold, _mm_srli_epi32(colour, 24)));
            if (!pass) return;
        }
        store_extended_u16x4(row.pixels + i, lanes, pass, pack_bytes4_extended(colour));
        if (z_upd) store_u16x4(zrow + i, lanes, pass, z);
    };
    const int n = row.column1 - row.column0;
    int k = 0;
    for (; k + 4 <= n; k += 4) group(k, 4);
    switch (n - k) {
    case 1: group(k, 1); break;
    case 2: group(k, 2); break;
    case 3: group(k, 3); break;
    default: break;
    }
}

// A row whose first texture is a decoded table: the coordinates of a chunk
// four pixels at a time (a point sample's index from the column's part and
// the row's, else from the row's coordinate with the column's one), then the
// span loop if one fits, else the integer stages per pixel.
void draw_rectangle_row_fast(const TextureRectangle& rect, const RectangleColumns& columns,
                             const TableSampler4& table_sampler, SpanChoice& span_choice, const RectangleRow& row) {
    constexpr int chunk = SampleCoords::chunk;
    SampleCoords coords;
    const float dy = row.fy - rect.y0;
    const float s_row = rect.s0 + rect.dsdx * dy, t_row = rect.t0 + rect.dtdy * dy;
    const __m128 row_coordinate = _mm_set1_ps(rect.flip ? s_row : t_row);
    const PointIndexPart row_part =
        rect.bilinear ? PointIndexPart{} : point_index_part(table_sampler, !rect.flip, row_coordinate);
    for (int c0 = row.column0; c0 < row.column1; c0 += chunk) {
        const int n = std::min(chunk, row.column1 - c0);
        const std::size_t at = std::size_t(c0 - columns.first);
        if (!rect.bilinear) {
            for (int k = 0; k < n; k += 4) {
                auto column_values = [&](const std::vector<std::int32_t>& values) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data() + at + k));
                };
                _mm_store_si128(reinterpret_cast<__m128i*>(coords.i00 + k),
                                _mm_add_epi32(row_part.index, column_values(columns.point_index)));
                _mm_store_si128(reinterpret_cast<__m128i*>(coords.ok + k),
                                _mm_and_si128(row_part.usable, column_values(columns.point_usable)));
            }
        } else {
            // The coordinates, with the sampler's common form (coordinates
            // that only wrap) known at compile time.
            auto coordinates = [&](auto wraps_only) {
                for (int k = 0; k < n; k += 4) {
                    const __m128 column_coordinate = _mm_loadu_ps(columns.coordinate.data() + at + k);
                    const __m128 s = rect.flip ? row_coordinate : column_coordinate;
                    const __m128 t = rect.flip ? column_coordinate : row_coordinate;
                    sampler_coords4<decltype(wraps_only)::value>(table_sampler, true, rect.average, s, t, coords, k);
                }
            };
            if (table_sampler.wraps_only) coordinates(std::true_type{});
            else coordinates(std::false_type{});
        }
        if (span_choice.loop) {
            SimpleSpan& span = span_choice.base;  // the rows and values are set per chunk
            span.colour_row = row.pixels, span.depth_row = row.depth, span.coords = &coords;
            u64 uncounted_written = 0, uncounted_depth = 0, uncounted_texel = 0;  // rectangles count no pixels
            span_choice.loop(span, c0, n, uncounted_written, uncounted_depth, uncounted_texel);
            continue;
        }
        for (int k = 0; k < n; ++k) {
            const int i = c0 + k;
            if (row.depth && rect.depth.cmp && row.depth[i] < rect.z) continue;
            if (!coords.ok[k]) continue;
            u8 texel0[4];
            krvl::rdp::detail::sample_decoded_packed(*rect.first, coords.i00[k], coords.i10[k], coords.i01[k],
                                                     coords.i11[k], static_cast<u32>(coords.w[k]), rect.bilinear,
                                                     texel0);
            const float column_coordinate = columns.coordinate[at + k];
            shade_rectangle_pixel(rect, row, i, texel0, rect.flip ? s_row : column_coordinate,
                                  rect.flip ? column_coordinate : t_row, columns.x[at + k]);
        }
    }
}
#endif

} // namespace

void SoftwareRaster::texture_rectangle(const DrawContext& context, int x0, int y0, int x1, int y1, u32 tile,
                                       float s0, float t0, float dsdx, float dtdy, bool flip) {
    const krvl::rdp::State& state = context.rdp;
    const u32 othermode_h = state.othermode_h, othermode_l = state.othermode_l;
    const u32 cycle = state.cycle_type();
    const bool copy = cycle == krvl::rdp::cycle_copy;
    const RenderTarget& target = context.colour;
    if (!target.pixels) return;
    PixelBounds bounds;
    if (!texture_rectangle_bounds(context, x0, y0, x1, y1, bounds)) return;

    const Blender blend(state);
    Sampler first(state, context.tiles[tile & 7]);
    attach_texels(context, first, context.tiles[tile & 7]);
    const bool lod_on = (othermode_h & om::h_lod) != 0;
    const bool second_used =
        cycle == krvl::rdp::cycle_2 && !lod_on && Combiner::uses_texel1(state.combine_w0, state.combine_w1);
    Sampler second;
    if (second_used) {
        second.prepare(state, context.tiles[(tile + 1) & 7]);
        attach_texels(context, second, context.tiles[(tile + 1) & 7]);
    }
    // The shade is black once a combiner mode is set, white before.
    const u8 shade = state.combine_set ? 0 : 255;
    TextureRectangle rect{target.scale_x,
                          x0,
                          y0,
                          s0,
                          t0,
                          dsdx,
                          dtdy,
                          flip,
                          &first,
                          second_used ? &second : nullptr,
                          !copy && (othermode_h & om::h_bilerp),
                          (othermode_h & (om::h_bilerp | om::h_average)) == (om::h_bilerp | om::h_average),
                          &prepared_combiner(state),
                          &blend,
                          {shade, shade, shade, shade},
                          {},
                          (othermode_l & om::l_zsrc_prim) ? u16(context.prim_depth & 0x7FFF) : u16(0)};
    if (context.depth.pixels) rect.depth = depth_target_for(target, context.depth, othermode_l);
    [[maybe_unused]] const bool fast = context.fast_spans && first.valid && first.kind == Sampler::decoded;
#if KRVL_RASTER_SSE2
    // Texel colour stored as it is, after an optional alpha threshold: its
    // own span loop.
    SpanChoice span_choice = choose_span_loop({true, fast, true, true, rect.combiner, &blend, &first,
                                               rect.bilinear, rect.average, rect.depth, true, rect.z});
    const TableSampler4 table_sampler = fast ? TableSampler4(first) : TableSampler4();
    // Point samples through the span loop: every pixel's table index is its
    // row's part plus its column's.
    const bool point_span = fast && !rect.bilinear && span_choice.loop;
    const RectangleColumns columns =
        fast ? RectangleColumns(rect, table_sampler, bounds.x0, bounds.x1, point_span) : RectangleColumns{};
    if (point_span) {
        const RectanglePointRows rows(rect, table_sampler, target.scale_y, bounds.y0, bounds.y1);
        for (int j = bounds.y0; j < bounds.y1; ++j) {
            const RectangleRow row{0.0f /* unread */, target.pixels + std::size_t(j) * target.width,
                                   rect.depth.pixels ? rect.depth.pixels + std::size_t(j) * rect.depth.width : nullptr,
                                   bounds.x0, bounds.x1};
            draw_point_rectangle_row(columns, first, span_choice.base, rows.row(j), row);
        }
        return;
    }
#endif
    for (int j = bounds.y0; j < bounds.y1; ++j) {
        const RectangleRow row{j / target.scale_y, target.pixels + std::size_t(j) * target.width,
                               rect.depth.pixels ? rect.depth.pixels + std::size_t(j) * rect.depth.width : nullptr,
                               bounds.x0, bounds.x1};
#if KRVL_RASTER_SSE2
        if (fast) {
            draw_rectangle_row_fast(rect, columns, table_sampler, span_choice, row);
            continue;
        }
#endif
        draw_rectangle_row(rect, row);
    }
}

void SoftwareRaster::fill_rectangle(const DrawContext& context, int x0, int y0, int x1, int y1) {
    const RenderTarget& target = context.colour;
    if (!target.pixels) return;
    PixelBounds bounds;
    if (!fill_rectangle_bounds(context, x0, y0, x1, y1, bounds)) return;
    const u16 value = static_cast<u16>(context.fill_color);
    for (int j = bounds.y0; j < bounds.y1; ++j)
        std::fill(target.pixels + std::size_t(j) * target.width + bounds.x0,
                  target.pixels + std::size_t(j) * target.width + bounds.x1, value);
}


} // namespace krvl::raster
