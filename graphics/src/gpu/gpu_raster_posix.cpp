// Platforms without Direct3D 11: no device; HD replays run in software.
#include "gpu/gpu_raster_impl.hpp"

namespace krvl::gpu {

bool create_platform_device(GPURaster::Impl&) { return false; }
void release_platform_device(GPURaster::Impl&) {}

} // namespace krvl::gpu
