// The software rasteriser's shared pieces: the statistics sink, the texel
// cache and the combiner and blender prepared once per mode.
#include "graphics/software_raster.hpp"

#include "raster/pixel_steps.hpp"

namespace krvl::raster {

DrawStatistics& statistics_of(const DrawContext& context) {
    static DrawStatistics uncounted;
    return context.statistics ? *context.statistics : uncounted;
}

void attach_texels(const DrawContext& context, Sampler& sampler, const krvl::rdp::Tile& tile) {
    if (context.texel_cache) context.texel_cache->attach(sampler, context.rdp, tile);
}

const krvl::rdp::Combiner& SoftwareRaster::prepared_combiner(const krvl::rdp::State& state) {
    const CombinerKey key{state.cycle_type(), state.combine_w0, state.combine_w1, state.prim_color,
                          state.env_color,    state.combine_set, state.prim_lod_frac};
    if (!(key == combiner_key_)) {
        combiner_.prepare(state);
        combiner_key_ = key;
    }
    return combiner_;
}

const krvl::rdp::Blender& SoftwareRaster::prepared_blender(const krvl::rdp::State& state) {
    const BlenderKey key{state.othermode_l, state.cycle_type(), state.blend_color, state.fog_color};
    if (!(key == blender_key_)) {
        blender_.prepare(state);
        blender_key_ = key;
    }
    return blender_;
}

} // namespace krvl::raster
