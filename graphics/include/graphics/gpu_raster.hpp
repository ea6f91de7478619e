// The Direct3D 11 raster back end of HD replays: its device, adapter and
// compute shaders. The device is created once, by the constructor; when that
// fails (no hardware device, a shader that does not compile, or a platform
// without Direct3D 11) the instance stays unavailable and HD replays use the
// software path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class GPURaster {
public:
    GPURaster();
    ~GPURaster();
    GPURaster(const GPURaster&) = delete;
    GPURaster& operator=(const GPURaster&) = delete;

    // The device and both shaders exist.
    bool available() const;
    // The adapter description, or "unavailable".
    const char* adapter_name() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

namespace krvl::gpu {

// The text of a failed Direct3D or DXGI step: "<step> (HRESULT <code>)",
// the code as an unsigned decimal number.
std::string failure_text(const char* step, std::uint32_t hresult);

// The console lines of device creation.
std::string adapter_line(const std::string& adapter_name);
std::string fallback_line(const std::string& failure);

// The HLSL source of the raster shader, compiled at run time.
extern const char* const raster_shader_source;
// The HLSL source of the present shader, compiled at run time.
extern const char* const present_shader_source;

} // namespace krvl::gpu
