// GPURaster batches: binning, the reusable shader inputs, the dispatch and
// reading dirty surfaces back into the HD surface cache.
#include <algorithm>
#include <bit>

#include "gpu/gpu_raster_impl.hpp"

void GPURaster::Impl::upload_input(Input& input, const std::vector<u32>& words) {
    const u32 count = u32(words.size());
    // The input only grows. When it is too small, one of max(min_input_capacity, next power of two
    // of count) is created; e.g. 1500 words need 2048. An empty vector still asks for capacity 1,
    // so an input always exists.
    if (input.capacity < std::max(count, 1u)) {
        const u32 capacity = std::max(min_input_capacity, std::bit_ceil(count));
        raster_device->create_input(input, capacity);
        input.capacity = capacity;
        ++counters.input_allocations;
    }
    raster_device->upload_input(input, words.data(), count);
}

void GPURaster::Impl::flush() {
    if (batch.commands.empty()) return;
    // Without a bound colour surface, the queued commands are dropped rather than kept for a later
    // frame.
    if (!color) {  // nothing bound: nothing to draw into
        batch.commands.clear();
        batch.textures.clear();
        recorder.reset();
        return;
    }
    batch.frame.width = color->hd_width;
    batch.frame.height = color->hd_height;
    // Bin counts round up, so a partial bin at the right or bottom edge is still included.
    batch.frame.bins_x = (color->hd_width + krvl::gpu::bin_size - 1) >> krvl::gpu::bin_shift;
    batch.bins_y = (color->hd_height + krvl::gpu::bin_size - 1) >> krvl::gpu::bin_shift;
    batch.frame.scale_x = scale_x;
    batch.frame.scale_y = scale_y;
    batch.build_bins();
    // The textures input is never empty.
    if (batch.textures.empty()) batch.textures.assign(krvl::gpu::tmem_words, 0);
    upload_input(commands_input, batch.commands);
    upload_input(textures_input, batch.textures);
    upload_input(spans_input, batch.spans);
    upload_input(references_input, batch.references);
    const krvl::gpu::BatchInputs inputs{&commands_input, &textures_input, &spans_input, &references_input};
    raster_device->dispatch(batch.frame, inputs, {color, depth}, batch);
    ++counters.dispatches;
    // Each drawn surface is marked dirty for read_back and gets a new content sequence, so
    // already_on_screen sees new content and presents it again.
    for (GPUSurface* drawn : {color, depth}) {
        if (!drawn) continue;
        drawn->dirty = true;
        drawn->sequence = ++content_sequence;
    }
    batch.commands.clear();
    batch.textures.clear();
    recorder.reset();
}

void GPURaster::Impl::read_back(F3DEX2Interpreter& gi, u64 address, u64 length) {
    // end is exclusive. The overlap test runs first, so a range touching no surface of this frame
    // neither flushes nor reads.
    const u64 end = address + length;
    auto overlaps = [&](const GPUSurface& surface) {
        return surface.frame == frame && surface.address < end && address < surface.byte_end();
    };
    const bool any = std::any_of(gpu_surfaces.begin(), gpu_surfaces.end(),
                                 [&](const auto& entry) { return overlaps(*entry.second); });
    if (!any) return;
    flush();
    for (auto& entry : gpu_surfaces) {
        GPUSurface& surface = *entry.second;
        if (!surface.dirty || !overlaps(surface)) continue;
        raster_device->read_surface(surface, upload);
        counters.readback_bytes += u64(surface.hd_width) * surface.hd_height * 4;
        const RenderTarget target = gi.surfaces.acquire(gi.rdram, surface.address, surface.width, surface.height, true);
        if (target.pixels) {
            const std::size_t pixels =
                std::min(upload.size(), std::size_t(target.width) * target.height);
            std::transform(upload.begin(), upload.begin() + std::ptrdiff_t(pixels), target.pixels,
                           [](u32 word) { return std::uint16_t(word); });
        }
        surface.dirty = false;
    }
}
