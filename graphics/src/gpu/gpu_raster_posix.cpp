// Platforms without Direct3D 11: no device; HD replays run in software.
#include "gpu/gpu_raster_device.hpp"

namespace krvl::gpu {

struct DeviceObjects {};

DeviceObjects* create_device(std::string&) { return nullptr; }
void release_device(DeviceObjects* objects) { delete objects; }

} // namespace krvl::gpu
