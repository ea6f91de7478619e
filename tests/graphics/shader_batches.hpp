#pragma once
// Raster command batches drawn by the HLSL raster shader (through
// VulkanCompute) and by the CPU executor from the same surfaces, for the
// shader tests: the shader's bindings, a batch run, a pixel comparison and a
// recording back end that checks every batch of a whole display list.

#include <cstdint>
#include <string>
#include <vector>

#include <graphics/command_executor.hpp>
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

// A recording back end for whole display lists: it batches primitives per
// colour and depth image as the CPU executor's recording back end does, and
// at every batch end draws the batch with the CPU executor while the shader
// draws it on a copy of the surfaces as they were; every difference is kept.
class CheckedCommandRaster : public RasterBackend {
public:
    CheckedCommandRaster(VulkanCompute& vulkan, const std::vector<u32>& spirv);

    void triangle(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) override;
    void line(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
              float width) override;
    void rectangle(F3DEX2Interpreter& gi, int x0, int y0, int x1, int y1, bool fill, u32 tile, float s, float t,
                   float dsdx, float dtdy, bool flip) override;
    void readback(F3DEX2Interpreter&, std::uint64_t, std::uint64_t) override { flush(); }
    void images_changing(F3DEX2Interpreter&) override { flush(); }
    void finish(F3DEX2Interpreter& gi) override;

    std::vector<std::string> failures;
    u32 batches = 0, records = 0;

private:
    bool bind(F3DEX2Interpreter& gi, krvl::raster::Primitive primitive, krvl::raster::DrawContext& context);
    void flush();

    VulkanCompute& vulkan_;
    const std::vector<u32>& spirv_;
    krvl::gpu::CommandExecutor executor_;
    krvl::gpu::CommandBatch batch_;
    krvl::gpu::CommandRecorder recorder_;
    krvl::gpu::SurfaceBinding binding_;
    bool open_ = false;
};

} // namespace gputest
