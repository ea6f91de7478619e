// The in-memory GPURaster device: the CommandExecutor draws each batch from
// the words uploaded into its inputs.
#include "graphics/cpu_raster_device.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "graphics/gpu_raster.hpp"
#include "../steady_clock.hpp"

namespace krvl::gpu {

namespace {

constexpr std::uint32_t out_of_memory = 0x8007000E;  // E_OUTOFMEMORY

// The memory budget counts four bytes for each pixel at the HD size.
std::uint64_t surface_bytes(const GPUSurface& surface) { return std::uint64_t(surface.hd_width) * surface.hd_height * 4; }

// The scale is the HD size over the native size; for example, hd_width 640 over width 320 gives
// 2.0. The pixel pointer stays valid only until host_pixels is reassigned or released.
RenderTarget target_of(GPUSurface& surface) {
    RenderTarget target;
    target.pixels = surface.host_pixels.data();
    target.width = surface.hd_width;
    target.height = surface.hd_height;
    target.scale_x = float(surface.hd_width) / float(surface.width);
    target.scale_y = float(surface.hd_height) / float(surface.height);
    return target;
}

} // namespace

// A surface_memory_ of 0 means no budget is set. The check runs before any counter changes, so a
// throwing call leaves the totals as they were.
void CpuRasterDevice::create_surface(GPUSurface& surface) {
    if (surface_memory_ != 0 && surface_bytes_ + surface_bytes(surface) > surface_memory_)
        throw std::runtime_error(failure_text("Create GPU surface", out_of_memory));
    surface_bytes_ += surface_bytes(surface);
    surface.host_pixels.assign(std::size_t(surface.hd_width) * surface.hd_height, 0);
    ++live_surfaces_;
}

void CpuRasterDevice::release_surface(GPUSurface& surface) {
    // An empty pixel vector means the surface is already released or was never created, so a
    // repeated release leaves the byte and surface counters untouched.
    if (surface.host_pixels.empty()) return;
    surface_bytes_ -= surface_bytes(surface);
    surface.host_pixels.clear();
    surface.host_pixels.shrink_to_fit();
    --live_surfaces_;
}

void CpuRasterDevice::upload_surface(GPUSurface& surface, const std::vector<std::uint32_t>& words) {
    // Only the overlap is copied: surplus words are dropped and trailing pixels keep their old
    // values. Each word keeps only its low 16 bits.
    const std::size_t count = std::min(words.size(), surface.host_pixels.size());
    std::transform(words.begin(), words.begin() + std::ptrdiff_t(count), surface.host_pixels.begin(),
                   [](std::uint32_t word) { return std::uint16_t(word); });
}

void CpuRasterDevice::read_surface(GPUSurface& surface, std::vector<std::uint32_t>& words) {
    words.assign(surface.host_pixels.begin(), surface.host_pixels.end());
    ++surface_reads_;
}

void CpuRasterDevice::create_input(GPUInput& input, std::uint32_t capacity) {
    input.host.assign(capacity, 0);
    // Capacities are only appended; release_input does not remove them.
    input_capacities_.push_back(capacity);
}

void CpuRasterDevice::release_input(GPUInput& input) { input.host.clear(); }

void CpuRasterDevice::upload_input(GPUInput& input, const std::uint32_t* words, std::uint32_t count) {
    std::copy(words, words + std::min<std::size_t>(count, input.host.size()), input.host.begin());
}

// Copies each uploaded input into staged_, cut to the batch's sizes, then records one depth mode
// and box per command record. It binds the surfaces, runs the executor, and appends the record
// after execution. targets.color must not be null.
void CpuRasterDevice::dispatch(const FrameConstants& frame, const BatchInputs& inputs, const DispatchTargets& targets,
                               const CommandBatch& batch) {
    // Draw from what was uploaded, in the batch's sizes.
    auto staged = [](const GPUInput* input, std::size_t count, std::vector<std::uint32_t>& out) {
        out.assign(input->host.begin(), input->host.begin() + std::ptrdiff_t(std::min(count, input->host.size())));
    };
    staged_.frame = frame;
    staged_.bins_y = batch.bins_y;
    staged(inputs.commands, batch.commands.size(), staged_.commands);
    staged(inputs.textures, batch.textures.size(), staged_.textures);
    staged(inputs.spans, batch.spans.size(), staged_.spans);
    staged(inputs.references, batch.references.size(), staged_.references);

    Dispatch record;
    record.records = staged_.record_count();
    record.color_address = targets.color->address;
    record.depth_address = targets.depth ? targets.depth->address : 0;
    // Integer division: a partial TMEM image at the end is not counted.
    record.snapshots = std::uint32_t(staged_.textures.size() / tmem_words);
    bool any_depth_in_color = false;
    for (std::uint32_t i = 0; i < record.records; ++i) {
        const std::uint32_t* r = staged_.commands.data() + std::size_t(i) * record_words;
        const std::uint32_t mode = r[word::depth_mode];
        record.depth_modes.push_back(mode);
        record.boxes.push_back({int(r[word::x0]), int(r[word::y0]), int(r[word::x1]), int(r[word::y1])});
        any_depth_in_color |= mode == depth_in_color;
    }

    SurfaceBinding binding;
    binding.color_address = targets.color->address;
    binding.color = target_of(*targets.color);
    if (targets.depth) {
        binding.depth_image = targets.depth->address;
        binding.depth = target_of(*targets.depth);
    } else if (any_depth_in_color) {
        binding.depth_image = targets.color->address;
    }
    binding.image_width = targets.color->width;
    binding.image_height = targets.color->height;
    executor_.execute(staged_, binding);
    dispatches_.push_back(std::move(record));
}

bool CpuRasterDevice::create_timeline(TimelineSlot& slot) {
    spans_[&slot] = Span{};
    return true;
}

// Restarting a slot clears its end time to 0 until end_timeline runs.
void CpuRasterDevice::begin_timeline(TimelineSlot& slot) { spans_[&slot] = Span{steady_ns(), 0}; }
void CpuRasterDevice::end_timeline(TimelineSlot& slot) { spans_[&slot].end = steady_ns(); }

// Fails for an unknown slot or while timeline_held_ is set. A frequency of 1e9 makes begin and end
// nanosecond counts.
bool CpuRasterDevice::read_timeline(TimelineSlot& slot, TimelineResult& result) {
    const auto found = spans_.find(&slot);
    if (found == spans_.end() || timeline_held_) return false;
    result.frequency = 1000000000;  // nanoseconds
    result.disjoint = false;
    result.begin = found->second.begin;
    result.end = found->second.end;
    return true;
}

void CpuRasterDevice::release_timeline(TimelineSlot& slot) { spans_.erase(&slot); }

} // namespace krvl::gpu
