// The software rasteriser's shared pieces: the statistics sink, the texel
// cache and the combiner and blender prepared once per mode.
#include "graphics/software_raster.hpp"

#include "raster/pixel_steps.hpp"
#include "raster/triangle_mode_cache.hpp"

namespace krvl::raster {

// Contexts without a statistics sink all share this one static sink, so callers can always add
// counts without a null check.
DrawStatistics& statistics_of(const DrawContext& context) {
    static DrawStatistics uncounted;
    return context.statistics ? *context.statistics : uncounted;
}

// Starts at 1 and rises on every attach; relaxed ordering makes the increment atomic but orders
// nothing around it.
std::atomic<u64> texel_attach_serial{1};

void attach_texels(const DrawContext& context, Sampler& sampler, const krvl::rdp::Tile& tile) {
    if (!context.texel_cache) return;
    texel_attach_serial.fetch_add(1, std::memory_order_relaxed);
    context.texel_cache->attach(sampler, context.rdp, tile);
}

// The key and serial change with each prepare, so anything holding an older serial can see the
// combiner was rebuilt.
void SoftwareRaster::prepare_combiner(const krvl::rdp::State& state) {
    combiner_.prepare(state);
    combiner_key_ = CombinerKey::of(state);
    ++combiner_serial_;
}

void SoftwareRaster::prepare_blender(const krvl::rdp::State& state) {
    blender_.prepare(state);
    blender_key_ = BlenderKey::of(state);
    ++blender_serial_;
}

TriangleModeSlot::TriangleModeSlot() : cache_(std::make_unique<TriangleModeCache>()) {}
// A copy never takes the source's cached modes: copying builds an empty cache, and assignment
// empties the target's own cache.
TriangleModeSlot::TriangleModeSlot(const TriangleModeSlot&) : TriangleModeSlot() {}
TriangleModeSlot& TriangleModeSlot::operator=(const TriangleModeSlot&) {
    *cache_ = TriangleModeCache{};
    return *this;
}
TriangleModeSlot::~TriangleModeSlot() = default;

} // namespace krvl::raster
