// The two present operations: a native picture sent up from the CPU, or an HD
// colour surface the raster shader has drawn. Both end in Impl::present,
// which decides what is shown and books the outcome; the device shows it
// (Direct3D 11 through DXGI in gpu_present_win32.cpp; a device without
// presentation finds no window usable).
#include "gpu/gpu_raster_impl.hpp"

namespace gpu = krvl::gpu;

gpu::PresentWindow gpu::RasterDevice::window_state(void*) { return {}; }

gpu::PresentStatus gpu::RasterDevice::present(void*, std::uint32_t, std::uint32_t, const PresentInput&,
                                              const PresentView&) {
    return PresentStatus::still_drawing;  // nothing shown (never reached: no window is usable)
}

bool gpu::RasterDevice::capture_output(std::vector<std::uint32_t>&, std::uint32_t&, std::uint32_t&) { return false; }

bool GPURaster::Impl::present(WindowHandle window, const gpu::PresentInput& picture, u32 source_width,
                              u32 source_height, u32 source_x, u32 source_y, u32 visible_width, u32 visible_height,
                              bool smooth, u64 sequence, float aspect) {
    const gpu::PresentWindow state = raster_device ? raster_device->window_state(window) : gpu::PresentWindow{};
    const gpu::PresentSource shown{source_width, source_height, source_x, source_y, visible_width, visible_height};
    if (!gpu::window_accepts_present(state, shown, picture.exists(), presented)) return false;
    const u32 width = u32(state.client_width), height = u32(state.client_height);
    const gpu::PresentView view =
        gpu::present_view(shown, width, height, gpu::present_box(state.client_width, state.client_height, aspect),
                          smooth);
    if (window != presentation_window) {
        release_presentation();
    } else if (gpu::already_on_screen(presented, state.visible, sequence, view)) {
        return true;  // the same picture is already on screen
    }
    presentation_window = window;
    window_claimed = true;
    const gpu::PresentStatus status = raster_device->present(window, width, height, picture, view);
    return gpu::record_present(status, state.visible, sequence, view, presented, counters);
}

void GPURaster::Impl::release_presentation() {
    if (raster_device) raster_device->release_presentation();
    presented.last_present_ok = false;
    presentation_window = nullptr;
}

void GPURaster::release_presentation() {
    if (impl_->available) impl_->release_presentation();
}

bool GPURaster::capture_output(std::vector<std::uint32_t>& out, std::uint32_t& out_width, std::uint32_t& out_height) {
    return impl_->raster_device && impl_->raster_device->capture_output(out, out_width, out_height);
}

bool GPURaster::claimed_window() const { return impl_->window_claimed; }

bool GPURaster::present_native(WindowHandle window, const std::vector<std::uint16_t>& pixels, std::uint32_t width,
                               std::uint32_t height, bool smooth) {
    Impl& impl = *impl_;
    if (width == 0 || height == 0 || pixels.size() != std::size_t(width) * height) return false;
    if (!impl.raster_device) return false;
    // An unchanged picture is neither converted nor uploaded and keeps its
    // sequence, so presenting it again can be skipped.
    if (gpu::native_picture_changed(impl.last_native, impl.last_native_width, impl.last_native_height, pixels, width,
                                    height)) {
        impl.upload.assign(pixels.begin(), pixels.end());  // zero-extended to u32
        impl.upload_input(impl.native_input, impl.upload);
        impl.last_native = pixels;
        impl.last_native_width = width;
        impl.last_native_height = height;
        impl.native_sequence = ++impl.content_sequence;
    }
    const gpu::PresentInput picture{impl.native_input.srv, nullptr, &impl.native_input};
    return impl.present(window, picture, width, height, 0, 0, width, height, smooth, impl.native_sequence,
                        gpu::native_picture_aspect(width, height));
}

bool GPURaster::present_target(WindowHandle window, std::uint32_t address, std::uint32_t width, std::uint32_t height,
                               std::uint32_t offset, bool smooth) {
    Impl& impl = *impl_;
    const auto found = impl.gpu_surfaces.find(Impl::surface_key(address, width));
    // Only a surface drawn in this frame is shown; nothing is flushed for
    // one that is not.
    if (found == impl.gpu_surfaces.end() || found->second->frame != impl.frame) return false;
    impl.flush();
    const gpu::GPUSurface& surface = *found->second;
    const gpu::PresentSource source =
        gpu::target_source(offset, width, height, surface.height, surface.hd_width, surface.hd_height);
    const gpu::PresentInput picture{surface.srv, &surface, nullptr};
    return impl.present(window, picture, source.width, source.height, source.x, source.y, source.visible_width,
                        source.visible_height, smooth, surface.sequence, gpu::target_aspect(surface.height));
}
