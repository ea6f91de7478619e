// Raster command batches through the raster shader and the CPU executor.
#include "shader_batches.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace gputest {
namespace {

namespace gpu = krvl::gpu;

// Shader bindings: t registers from 0, u registers from 4, b registers from 6.
constexpr u32 binding_commands = 0, binding_textures = 1, binding_spans = 2, binding_references = 3;
constexpr u32 binding_color = 4, binding_depth = 5, binding_frame = 6;

// Copies a render target's 16-bit pixels into one u32 word each, width × height of them; a target
// without pixels gives an empty vector, which draw takes to mean there is no depth image.
std::vector<u32> target_words(const RenderTarget& target) {
    if (!target.pixels) return {};
    return {target.pixels, target.pixels + std::size_t(target.width) * target.height};
}

// Compares the target as the CPU executor left it with the words the shader wrote.
std::string target_differences(const RenderTarget& target, const std::vector<u32>& words) {
    return differences(std::vector<u16>(target.pixels, target.pixels + std::size_t(target.width) * target.height),
                       words, target.width);
}

} // namespace

// Only the low 16 bits of each shader word count, and the walk covers cpu.size() entries, so gpu
// must hold at least as many. Every differing pixel is counted but only the first five are listed,
// at (i % width, i / width): with width 320, i = 645 is reported as (5, 2).
std::string differences(const std::vector<u16>& cpu, const std::vector<u32>& gpu, u32 width) {
    std::string text;
    std::size_t count = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        if (cpu[i] == u16(gpu[i])) continue;
        if (++count <= 5) {
            char line[96];
            std::snprintf(line, sizeof line, " (%zu, %zu): cpu %04x shader %04x;", i % width, i / width, cpu[i],
                          unsigned(u16(gpu[i])));
            text += line;
        }
    }
    return count == 0 ? std::string() : std::to_string(count) + " pixels differ:" + text;
}

std::vector<u32> widened(const std::vector<u16>& pixels) { return {pixels.begin(), pixels.end()}; }

bool run_shader(VulkanCompute& vulkan, const std::vector<u32>& spirv, const gpu::CommandBatch& batch,
                std::vector<u32>& color, std::vector<u32>& depth, std::string& error) {
    std::vector<u32> commands = batch.commands, textures = batch.textures, spans = batch.spans,
                     references = batch.references;
    if (textures.empty()) textures.assign(gpu::tmem_words, 0);  // the textures buffer is never empty
    // Dispatch groups cover the frame in 8×8 tiles, rounded up: a width of 320 gives 40 groups,
    // 321 gives 41.
    return vulkan.run(spirv,
                      {{binding_commands, &commands},
                       {binding_textures, &textures},
                       {binding_spans, &spans},
                       {binding_references, &references},
                       {binding_color, &color},
                       {binding_depth, &depth}},
                      binding_frame, &batch.frame, sizeof batch.frame, (batch.frame.width + 7) >> 3,
                      (batch.frame.height + 7) >> 3, error);
}

void CheckedCommandRaster::draw(const gpu::CommandBatch& batch, const gpu::SurfaceBinding& binding) {
    // The copies are taken before CommandRaster::draw runs, so the shader draws on the surfaces as
    // they were before this batch while the executor draws into the real targets.
    std::vector<u32> color = target_words(binding.color), depth = target_words(binding.depth);
    const bool has_depth = !depth.empty();
    if (!has_depth) depth.assign(1, 0);
    std::string error;
    if (!run_shader(vulkan_, spirv_, batch, color, depth, error)) failures.push_back(error);
    CommandRaster::draw(batch, binding);
    // The label reads batches() after the executor's draw has run.
    const std::string what = "batch " + std::to_string(batches());
    std::string text = target_differences(binding.color, color);
    if (!text.empty()) failures.push_back(what + " (colour): " + text);
    if (has_depth && !(text = target_differences(binding.depth, depth)).empty())
        failures.push_back(what + " (depth): " + text);
}

void ShaderRasterDevice::dispatch(const gpu::FrameConstants& frame, const gpu::BatchInputs& inputs,
                                  const gpu::DispatchTargets& targets, const gpu::CommandBatch& batch) {
    // What was uploaded, in the batch's sizes.
    auto uploaded = [](const gpu::GPUInput* input, std::size_t count) {
        // Takes the batch's word count, but no more than was uploaded into the host copy.
        return std::vector<u32>(input->host.begin(),
                                input->host.begin() + std::ptrdiff_t(std::min(count, input->host.size())));
    };
    // The frame constants come from the dispatch argument rather than batch.frame, so the shader
    // sees what GPURaster passed.
    gpu::CommandBatch staged;
    staged.frame = frame;
    staged.bins_y = batch.bins_y;
    staged.commands = uploaded(inputs.commands, batch.commands.size());
    staged.textures = uploaded(inputs.textures, batch.textures.size());
    staged.spans = uploaded(inputs.spans, batch.spans.size());
    staged.references = uploaded(inputs.references, batch.references.size());

    std::vector<u32> color = widened(targets.color->host_pixels);
    // Without a depth target the shader still gets a one-word depth buffer.
    std::vector<u32> depth = targets.depth ? widened(targets.depth->host_pixels) : std::vector<u32>(1, 0);
    std::string error;
    if (!run_shader(vulkan_, spirv_, staged, color, depth, error))
        throw std::runtime_error("Raster shader run failed: " + error);
    // Writes back only the low 16 bits of each word, up to the shorter of the two lengths.
    auto narrow = [](const std::vector<u32>& words, std::vector<u16>& pixels) {
        for (std::size_t i = 0; i < pixels.size() && i < words.size(); ++i) pixels[i] = u16(words[i]);
    };
    narrow(color, targets.color->host_pixels);
    if (targets.depth) narrow(depth, targets.depth->host_pixels);
}

} // namespace gputest
