// Raster command batches through the raster shader and the CPU executor.
#include "shader_batches.hpp"

#include <cstdio>

namespace gputest {
namespace {

namespace gpu = krvl::gpu;
namespace om = krvl::rdp::om;

// Shader bindings: t registers from 0, u registers from 4, b registers from 6.
constexpr u32 binding_commands = 0, binding_textures = 1, binding_spans = 2, binding_references = 3;
constexpr u32 binding_color = 4, binding_depth = 5, binding_frame = 6;

std::vector<u32> target_words(const RenderTarget& target) {
    if (!target.pixels) return {};
    return {target.pixels, target.pixels + std::size_t(target.width) * target.height};
}

std::string target_differences(const RenderTarget& target, const std::vector<u32>& words) {
    return differences(std::vector<u16>(target.pixels, target.pixels + std::size_t(target.width) * target.height),
                       words, target.width);
}

gpu::DepthMode depth_mode(const F3DEX2Interpreter& gi, krvl::raster::Primitive primitive) {
    if (gi.depth_image == 0 || !krvl::raster::uses_depth_image(primitive, gi.geometry_mode, gi.othermode_h))
        return gpu::depth_none;
    return gi.depth_image == gi.color_image.address ? gpu::depth_in_color : gpu::depth_separate;
}

} // namespace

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

CheckedCommandRaster::CheckedCommandRaster(VulkanCompute& vulkan, const std::vector<u32>& spirv)
    : vulkan_(vulkan), spirv_(spirv), executor_(2), recorder_(batch_) {}

void CheckedCommandRaster::triangle(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) {
    krvl::raster::DrawContext context;
    if (!bind(gi, krvl::raster::Primitive::triangle, context)) return;
    krvl::raster::TriangleSetup setup;
    if (!krvl::raster::setup_triangle(context, a, b, c, setup)) return;
    const krvl::raster::PixelBounds& box = setup.bounds;
    recorder_.triangle(gi, a, b, c, {box.x0, box.y0, box.x1, box.y1},
                       depth_mode(gi, krvl::raster::Primitive::triangle));
}

void CheckedCommandRaster::line(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
          float width) {
    krvl::raster::DrawContext context;
    if (!bind(gi, krvl::raster::Primitive::line, context)) return;
    krvl::raster::LineSetup setup;
    if (!krvl::raster::setup_line(context, a, b, width, setup)) return;
    const krvl::raster::PixelBounds& box = setup.bounds;
    recorder_.line(gi, a, b, flat, width, {box.x0, box.y0, box.x1, box.y1},
                   depth_mode(gi, krvl::raster::Primitive::line));
}

void CheckedCommandRaster::rectangle(F3DEX2Interpreter& gi, int x0, int y0, int x1, int y1, bool fill, u32 tile, float s, float t,
               float dsdx, float dtdy, bool flip) {
    const krvl::raster::Primitive primitive =
        fill ? krvl::raster::Primitive::fill_rectangle : krvl::raster::Primitive::texture_rectangle;
    krvl::raster::DrawContext context;
    if (!bind(gi, primitive, context)) return;
    krvl::raster::PixelBounds box;
    if (fill) {
        if (!krvl::raster::fill_rectangle_bounds(context, x0, y0, x1, y1, box)) return;
        recorder_.fill_rectangle(gi, x0, y0, {box.x0, box.y0, box.x1, box.y1});
    } else {
        if (!krvl::raster::texture_rectangle_bounds(context, x0, y0, x1, y1, box)) return;
        recorder_.texture_rectangle(gi, x0, y0, tile, s, t, dsdx, dtdy, flip, {box.x0, box.y0, box.x1, box.y1},
                                    depth_mode(gi, primitive));
    }
}

void CheckedCommandRaster::finish(F3DEX2Interpreter& gi) {
    flush();
    RasterBackend::finish(gi);
}

bool CheckedCommandRaster::bind(F3DEX2Interpreter& gi, krvl::raster::Primitive primitive, krvl::raster::DrawContext& context) {
    const RenderTarget colour = gi.render_buffer(gi.color_image.address, true);
    if (!colour.pixels) return false;
    context = gi.draw_context(colour);
    if (!open_ || binding_.color.pixels != colour.pixels || binding_.color_address != gi.color_image.address ||
        binding_.depth_image != gi.depth_image || binding_.image_width != context.image_width ||
        binding_.image_height != context.image_height) {
        flush();
        binding_ = gpu::SurfaceBinding{};
        binding_.color_address = gi.color_image.address;
        binding_.color = colour;
        binding_.depth_image = gi.depth_image;
        binding_.image_width = context.image_width;
        binding_.image_height = context.image_height;
        batch_.begin(colour.width, colour.height, colour.scale_x, colour.scale_y);
        recorder_.reset();
        open_ = true;
    }
    if (gi.depth_image != 0 && krvl::raster::uses_depth_image(primitive, gi.geometry_mode, gi.othermode_h)) {
        const RenderTarget depth = gi.render_buffer(gi.depth_image, (gi.othermode_l & om::l_z_upd) != 0);
        if (gi.depth_image != binding_.color_address) binding_.depth = depth;
    }
    ++records;
    return true;
}

void CheckedCommandRaster::flush() {
    if (!open_) return;
    open_ = false;
    if (batch_.record_count() == 0) return;
    batch_.build_bins();
    ++batches;
    std::vector<u32> color = target_words(binding_.color), depth = target_words(binding_.depth);
    const bool has_depth = !depth.empty();
    if (!has_depth) depth.assign(1, 0);
    std::string error;
    if (!run_shader(vulkan_, spirv_, batch_, color, depth, error)) failures.push_back(error);
    executor_.execute(batch_, binding_);
    const std::string what = "batch " + std::to_string(batches);
    std::string text = target_differences(binding_.color, color);
    if (!text.empty()) failures.push_back(what + " (colour): " + text);
    if (has_depth && !(text = target_differences(binding_.depth, depth)).empty())
        failures.push_back(what + " (depth): " + text);
}

} // namespace gputest
