// GPURaster: construction with its console lines and the software fallback.
#include "graphics/gpu_raster.hpp"

#include <cstdio>
#include <stdexcept>

#include "gpu/gpu_raster_device.hpp"

namespace krvl::gpu {

std::string failure_text(const char* step, std::uint32_t hresult) {
    return std::string(step) + " (HRESULT " + std::to_string(hresult) + ")";
}

std::string adapter_line(const std::string& adapter_name) {
    return "[HD GPU] Direct3D 11 hardware: " + adapter_name + ". Native SP/DP path unchanged.\n";
}

std::string fallback_line(const std::string& failure) {
    return "[HD GPU] " + failure + "; using software HD fallback.\n";
}

} // namespace krvl::gpu

struct GPURaster::Impl {
    struct Release {
        void operator()(krvl::gpu::DeviceObjects* objects) const { krvl::gpu::release_device(objects); }
    };
    std::unique_ptr<krvl::gpu::DeviceObjects, Release> device;
    std::string adapter_name = "unavailable";
    bool available = false;
};

GPURaster::GPURaster() : impl_(std::make_unique<Impl>()) {
    try {
        std::string name;
        impl_->device.reset(krvl::gpu::create_device(name));
        if (!impl_->device) return;  // no Direct3D 11 on this platform: software replays
        impl_->adapter_name = name;
        impl_->available = true;
        std::fputs(krvl::gpu::adapter_line(impl_->adapter_name).c_str(), stdout);
        std::fflush(stdout);
    } catch (const std::exception& failure) {
        std::fputs(krvl::gpu::fallback_line(failure.what()).c_str(), stderr);
        std::fflush(stderr);
    }
}

GPURaster::~GPURaster() = default;

bool GPURaster::available() const { return impl_->available; }
const char* GPURaster::adapter_name() const { return impl_->adapter_name.c_str(); }
