// The two present operations: a native picture sent up from the CPU, or an HD
// colour surface the raster shader has drawn. Both end in Impl::present, the
// platform's presenter (gpu_present_win32.cpp / gpu_present_posix.cpp).
#include "gpu/gpu_raster_impl.hpp"

namespace gpu = krvl::gpu;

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
    return impl.present(window, impl.native_input.srv, width, height, 0, 0, width, height, smooth,
                        impl.native_sequence, gpu::native_picture_aspect(width, height));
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
    return impl.present(window, surface.srv, source.width, source.height, source.x, source.y, source.visible_width,
                        source.visible_height, smooth, surface.sequence, gpu::target_aspect(surface.height));
}
