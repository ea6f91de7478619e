// The software rasteriser's shared pieces: the statistics sink, the texel
// cache and the combiner and blender prepared once per mode.
#include "graphics/software_raster.hpp"

#include "raster/pixel_steps.hpp"
#include "raster/triangle_mode_cache.hpp"

namespace krvl::raster {

DrawStatistics& statistics_of(const DrawContext& context) {
    static DrawStatistics uncounted;
    return context.statistics ? *context.statistics : uncounted;
}

std::atomic<u64> texel_attach_serial{1};

void attach_texels(const DrawContext& context, Sampler& sampler, const krvl::rdp::Tile& tile) {
    if (!context.texel_cache) return;
    texel_attach_serial.fetch_add(1, std::memory_order_relaxed);
    context.texel_cache->attach(sampler, context.rdp, tile);
}

const krvl::rdp::Combiner& SoftwareRaster::prepared_combiner(const krvl::rdp::State& state) {
    const CombinerKey key{state.cycle_type(), state.combine_w0, state.combine_w1, state.prim_color,
                          state.env_color,    state.combine_set, state.prim_lod_frac};
    if (!(key == combiner_key_)) {
        combiner_.prepare(state);
        combiner_key_ = key;
        ++combiner_serial_;
    }
    return combiner_;
}

const krvl::rdp::Blender& SoftwareRaster::prepared_blender(const krvl::rdp::State& state) {
    const BlenderKey key{state.othermode_l, state.cycle_type(), state.blend_color, state.fog_color};
    if (!(key == blender_key_)) {
        blender_.prepare(state);
        blender_key_ = key;
        ++blender_serial_;
    }
    return blender_;
}

TriangleModeSlot::TriangleModeSlot() : cache_(std::make_unique<TriangleModeCache>()) {}
TriangleModeSlot::TriangleModeSlot(const TriangleModeSlot&) : TriangleModeSlot() {}
TriangleModeSlot& TriangleModeSlot::operator=(const TriangleModeSlot&) {
    *cache_ = TriangleModeCache{};
    return *this;
}
TriangleModeSlot::~TriangleModeSlot() = default;

} // namespace krvl::raster
