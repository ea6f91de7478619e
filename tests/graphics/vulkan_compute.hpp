// A minimal Vulkan compute runner for shader tests: one device (the first
// that has a compute queue), one SPIR-V compute shader, storage buffers of
// 32-bit words and one uniform block, all in host-visible memory. Every
// storage buffer and storage image is read back after the dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gputest {

struct StorageBinding {
    std::uint32_t binding;
    std::vector<std::uint32_t>* words;  // uploaded, then replaced by the shader's results
};

// A write-only RGBA 32-bit float storage image, filled with -1 before the
// dispatch so that texels the shader leaves alone stand out.
struct ImageBinding {
    std::uint32_t binding;
    std::uint32_t width, height;
    std::vector<float>* texels;  // replaced by the image's texels, 4 floats each, row-major
};

class VulkanCompute {
public:
    // Null with `reason` set when no Vulkan instance or device is available.
    static std::unique_ptr<VulkanCompute> create(std::string& reason);
    ~VulkanCompute();

    std::string device_name() const;
    // Runs `spirv` (entry point "main") over groups_x x groups_y x 1 groups.
    // False with `error` set when any Vulkan call fails.
    bool run(const std::vector<std::uint32_t>& spirv, const std::vector<StorageBinding>& storage,
             std::uint32_t uniform_binding, const void* uniform, std::size_t uniform_size, std::uint32_t groups_x,
             std::uint32_t groups_y, std::string& error);
    // The same with storage images after the storage buffers.
    bool run(const std::vector<std::uint32_t>& spirv, const std::vector<StorageBinding>& storage,
             const std::vector<ImageBinding>& images, std::uint32_t uniform_binding, const void* uniform,
             std::size_t uniform_size, std::uint32_t groups_x, std::uint32_t groups_y, std::string& error);

    struct Device;

private:
    explicit VulkanCompute(std::unique_ptr<Device> device);
    std::unique_ptr<Device> device_;
};

// The words of a SPIR-V file; empty when it cannot be read.
std::vector<std::uint32_t> read_spirv(const std::string& path);

// The process's one Vulkan device, created at the first call and kept until
// the process ends; null, with the reason, when there is none. A test skips
// then, except in CI (CI=true), where a missing device fails the calling test.
VulkanCompute* shared_device(std::string& reason);

} // namespace gputest
