#pragma once
// Raster command batches drawn by the HLSL raster shader (through
// VulkanCompute) and by the CPU executor from the same surfaces, for the
// shader tests: the shader's bindings, a batch run, a pixel comparison, a
// recording back end that checks every batch of a whole display list, and a
// GPURaster device that draws every dispatch with the shader.

#include <cstdint>
#include <string>
#include <vector>

#include <graphics/command_executor.hpp>
#include <graphics/cpu_raster_device.hpp>
#include <graphics/f3dex2.hpp>
#include <graphics/gpu_commands.hpp>

#include "raster/primitive_setup.hpp"
#include "vulkan_compute.hpp"

namespace gputest {

using u16 = std::uint16_t;
using u32 = std::uint32_t;

// Where the shader and the CPU executor differ, with the first few pixels
// (empty when they agree).
std::string differences(const std::vector<u16>& cpu, const std::vector<u32>& gpu, u32 width);

std::vector<u32> widened(const std::vector<u16>& pixels);

// Runs the shader on a batch over the given surfaces (depth may be empty:
// a one-word stand-in is bound).
bool run_shader(VulkanCompute& vulkan, const std::vector<u32>& spirv, const krvl::gpu::CommandBatch& batch,
                std::vector<u32>& color, std::vector<u32>& depth, std::string& error);

// The executor a checking back end draws with, made before the back end
// that refers to it. One lane: nothing is handed off before a batch ends,
// so every batch is checked whole.
struct CheckingExecutor {
    krvl::gpu::CommandExecutor executor{1};
};

// The CPU executor's recording back end for whole display lists, checked:
// at every batch end the shader draws the batch on a copy of the surfaces as
// they were, then the executor draws it; every difference is kept.
class CheckedCommandRaster : private CheckingExecutor, public krvl::gpu::CommandRaster {
public:
    CheckedCommandRaster(VulkanCompute& vulkan, const std::vector<u32>& spirv)
        : krvl::gpu::CommandRaster(executor), vulkan_(vulkan), spirv_(spirv) {}

    std::vector<std::string> failures;

private:
    void draw(const krvl::gpu::CommandBatch& batch, const krvl::gpu::SurfaceBinding& binding) override;

    VulkanCompute& vulkan_;
    const std::vector<u32>& spirv_;
};

// GPURaster's in-memory device with the raster shader in place of the CPU
// executor: every dispatch runs the shader on the words GPURaster uploaded
// into its inputs and on the surfaces' words, so the records are read as the
// shader reads them (a failed run throws, as a failing device call does).
class ShaderRasterDevice : public krvl::gpu::CpuRasterDevice {
public:
    ShaderRasterDevice(VulkanCompute& vulkan, const std::vector<u32>& spirv) : vulkan_(vulkan), spirv_(spirv) {}

    void dispatch(const krvl::gpu::FrameConstants& frame, const krvl::gpu::BatchInputs& inputs,
                  const krvl::gpu::DispatchTargets& targets, const krvl::gpu::CommandBatch& batch) override;

private:
    VulkanCompute& vulkan_;
    const std::vector<u32>& spirv_;
};

} // namespace gputest
