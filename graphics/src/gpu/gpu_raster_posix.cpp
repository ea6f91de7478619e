// Platforms without Direct3D 11: no device; HD replays run in software, and
// nothing is presented through the GPU.
#include "gpu/gpu_raster_impl.hpp"

namespace krvl::gpu {

bool create_platform_device(GPURaster::Impl&) { return false; }
void release_platform_device(GPURaster::Impl&) {}
std::unique_ptr<RasterDevice> make_platform_raster_device(GPURaster::Impl&) { return nullptr; }

} // namespace krvl::gpu
