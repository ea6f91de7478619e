// The platform side of GPURaster: device and shader creation.
#pragma once

#include <string>

#include "graphics/gpu_raster.hpp"

namespace krvl::gpu {

// The platform's Direct3D objects (empty where there is none).
struct DeviceObjects;

// Creates the device (owned by the caller, released with release_device),
// reads the adapter description into `adapter_name` and
// builds the shaders; throws std::runtime_error (a failure_text) at the
// first failing step. Returns null on a platform without Direct3D 11.
DeviceObjects* create_device(std::string& adapter_name);
void release_device(DeviceObjects*);

} // namespace krvl::gpu
