// GPURaster: construction with its console lines and the software fallback,
// frames, the timestamp timeline and the counters.
#include "graphics/gpu_raster.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "gpu/gpu_raster_impl.hpp"

namespace krvl::gpu {

// The HRESULT is printed in unsigned decimal, not hex; e.g. step "Get DXGI backbuffer" with code 5
// gives "Get DXGI backbuffer (HRESULT 5)".
std::string failure_text(const char* step, std::uint32_t hresult) {
    return std::string(step) + " (HRESULT " + std::to_string(hresult) + ")";
}

namespace {
// The DXGI codes of a device that is gone.
constexpr std::uint32_t dxgi_error_device_removed = 0x887A0005;
constexpr std::uint32_t dxgi_error_device_hung = 0x887A0006;
constexpr std::uint32_t dxgi_error_device_reset = 0x887A0007;
constexpr std::uint32_t dxgi_error_driver_internal_error = 0x887A0020;
} // namespace

DeviceLost::DeviceLost(const std::string& what) : std::runtime_error(what) {}

bool device_lost(std::uint32_t hresult) {
    // Only these four codes make throw_failure throw DeviceLost; every other failing HRESULT
    // becomes a plain std::runtime_error.
    return hresult == dxgi_error_device_removed || hresult == dxgi_error_device_hung ||
           hresult == dxgi_error_device_reset || hresult == dxgi_error_driver_internal_error;
}

void throw_failure(const char* step, std::uint32_t hresult) {
    if (device_lost(hresult)) throw DeviceLost(failure_text(step, hresult));
    throw std::runtime_error(failure_text(step, hresult));
}

// Counts are summed and timeline_max_us takes the larger value. first_long_frame keeps total's
// frame unless that is still 0, in which case it takes more's.
void add_statistics(GPURaster::Statistics& total, const GPURaster::Statistics& more) {
    total.surface_allocations += more.surface_allocations;
    total.input_allocations += more.input_allocations;
    total.readback_bytes += more.readback_bytes;
    total.final_readbacks += more.final_readbacks;
    total.dispatches += more.dispatches;
    total.presents += more.presents;
    total.resizes += more.resizes;
    total.occluded += more.occluded;
    total.busy_skipped += more.busy_skipped;
    total.timeline_samples += more.timeline_samples;
    total.timeline_total_us += more.timeline_total_us;
    total.timeline_max_us = std::max(total.timeline_max_us, more.timeline_max_us);
    total.timeline_unavailable += more.timeline_unavailable;
    total.timeline_over_100ms += more.timeline_over_100ms;
    if (total.first_long_frame == 0) total.first_long_frame = more.first_long_frame;
    total.shown += more.shown;
}

std::string adapter_line(const std::string& adapter_name) {
    return "[HD GPU] Direct3D 11 hardware: " + adapter_name + ". Native SP/DP path unchanged.\n";
}

std::string fallback_line(const std::string& failure) {
    return "[HD GPU] " + failure + "; using software HD fallback.\n";
}

} // namespace krvl::gpu

namespace {
constexpr std::uint64_t long_frame_us = 100000;  // a GPU frame over 100 ms
}

GPURaster::Impl::~Impl() {
    // Surfaces, shader inputs and timeline slots are released through the device while it still
    // exists. Only then is the device reset and the platform objects released.
    release_surfaces();
    if (raster_device) {
        for (Input* input : {&commands_input, &textures_input, &spans_input, &references_input, &native_input})
            raster_device->release_input(*input);
        for (TimelineSlot& slot : timeline) raster_device->release_timeline(slot);
    }
    raster_device.reset();
    krvl::gpu::release_platform_device(*this);
}

void GPURaster::Impl::release_surfaces() {
    if (raster_device)
        for (auto& entry : gpu_surfaces) raster_device->release_surface(*entry.second);
    gpu_surfaces.clear();
    // color and depth point into gpu_surfaces entries, so they are cleared together with the map.
    color = depth = nullptr;
}

GPURaster::Impl::u32 GPURaster::Impl::native_height(const F3DEX2Interpreter& gi, u32 width) {
    // A width equal to the interpreter's frame width takes its frame height. Otherwise 640 maps to
    // 480 and every other width to 240.
    if (width == gi.frame_width) return gi.frame_height;
    return width == 640 ? 480 : 240;
}

GPURaster::GPURaster() : impl_(std::make_unique<Impl>()) {
    try {
        // A false return leaves available false with no console line. A throw drops any partly
        // built device and prints the fallback line to stderr instead.
        if (!krvl::gpu::create_platform_device(*impl_)) return;  // no Direct3D 11 here: software replays
        impl_->available = true;
        std::fputs(krvl::gpu::adapter_line(impl_->adapter_name).c_str(), stdout);
        std::fflush(stdout);
    } catch (const std::exception& failure) {
        impl_->raster_device.reset();
        std::fputs(krvl::gpu::fallback_line(failure.what()).c_str(), stderr);
        std::fflush(stderr);
    }
}

GPURaster::GPURaster(std::unique_ptr<krvl::gpu::RasterDevice> device) : impl_(std::make_unique<Impl>()) {
    impl_->raster_device = std::move(device);
    // An injected device prints no adapter line; availability just follows whether the pointer is
    // non-null.
    impl_->available = impl_->raster_device != nullptr;
}

GPURaster::~GPURaster() {
    if (impl_->available) impl_->release_presentation();
}

bool GPURaster::available() const { return impl_->available; }
const char* GPURaster::adapter_name() const { return impl_->adapter_name.c_str(); }

GPURaster::Statistics GPURaster::statistics() const {
    // Finished timeline queries are collected first, so the returned counters include every GPU
    // frame whose timing is ready.
    if (impl_->available && impl_->timeline_enabled) impl_->collect_timeline();
    return impl_->counters;
}

bool GPURaster::has_target(std::uint32_t address, std::uint32_t width) const {
    const auto found = impl_->gpu_surfaces.find(Impl::surface_key(address, width));
    // Only a surface drawn in the current frame counts, the same test present_target uses.
    return found != impl_->gpu_surfaces.end() && found->second->frame == impl_->frame;
}

void GPURaster::begin_frame(bool resident) {
    Impl& impl = *impl_;
    // Queued work of an earlier frame is discarded.
    impl.batch.commands.clear();
    impl.batch.textures.clear();
    impl.recorder.reset();
    impl.color = impl.depth = nullptr;
    // Raising frame makes every surface of earlier frames stale for has_target, present_target and
    // read_back.
    ++impl.frame;
    impl.resident = resident;
    // A timeline left open by a frame that never reached finish is closed here, before a new slot
    // is chosen.
    if (impl.active_slot >= 0) impl.end_timeline();
    if (!impl.available || !impl.raster_device) return;
    if (impl.timeline_enabled) impl.collect_timeline();
    if (!impl.timeline_enabled) return;
    const auto free_slot = std::find_if(std::begin(impl.timeline), std::end(impl.timeline),
                                        [](const krvl::gpu::TimelineSlot& slot) { return !slot.pending; });
    // A slot becomes free only once collect_timeline has read its result. When all are pending,
    // this frame goes unmeasured and is counted.
    if (free_slot == std::end(impl.timeline)) {
        ++impl.counters.timeline_unavailable;
        return;
    }
    if (!free_slot->created) {
        if (!impl.raster_device->create_timeline(*free_slot)) {
            // The failure is counted nowhere; later frames just skip measurement because
            // timeline_enabled stays false.
            impl.timeline_enabled = false;  // for the rest of the run
            return;
        }
        free_slot->created = true;
    }
    free_slot->frame = impl.frame;
    impl.active_slot = int(free_slot - std::begin(impl.timeline));
    impl.raster_device->begin_timeline(*free_slot);
}

void GPURaster::Impl::end_timeline() {
    if (active_slot < 0) return;
    TimelineSlot& slot = timeline[active_slot];
    if (raster_device) raster_device->end_timeline(slot);
    // The slot stays pending until collect_timeline reads it, which keeps begin_frame from reusing
    // it.
    slot.pending = true;
    active_slot = -1;
}

void GPURaster::Impl::collect_timeline() {
    if (!raster_device) return;
    for (TimelineSlot& slot : timeline) {
        if (!slot.pending) continue;
        krvl::gpu::TimelineResult result;
        if (!raster_device->read_timeline(slot, result)) continue;  // not ready yet
        slot.pending = false;
        // Disjoint, zero-frequency or reversed results are dropped, but they still free their
        // slot.
        if (result.disjoint || result.frequency == 0 || result.end < result.begin) continue;
        // Ticks become microseconds; e.g. 2,500,000 ticks at 10,000,000 Hz give 250,000 us, above
        // long_frame_us, so the frame is counted as long.
        const auto span = std::uint64_t(double(result.end - result.begin) * 1000000.0 / double(result.frequency));
        ++counters.timeline_samples;
        counters.timeline_total_us += span;
        counters.timeline_max_us = std::max(counters.timeline_max_us, span);
        if (span > long_frame_us) {
            ++counters.timeline_over_100ms;
            if (counters.first_long_frame == 0) counters.first_long_frame = slot.frame;
        }
    }
}

void GPURaster::finish(F3DEX2Interpreter& gi) {
    // Queued work is flushed before the timeline closes, so the measured span includes it.
    impl_->flush();
    impl_->end_timeline();
    // In resident mode surfaces stay on the GPU; otherwise every dirty surface of this frame
    // within 0 to 0x800000 is read back.
    if (impl_->resident) return;
    ++impl_->counters.final_readbacks;
    impl_->read_back(gi, 0, 0x800000);
}

void GPURaster::readback(F3DEX2Interpreter& gi, std::uint64_t address, std::uint64_t length) {
    impl_->read_back(gi, address, length);
}
