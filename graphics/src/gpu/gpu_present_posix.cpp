// Platforms without DXGI: there is no swap chain to present into, so every
// present is refused (the window stays with the host's own drawing) and there
// is no output to capture.
#include "gpu/gpu_raster_impl.hpp"

void GPURaster::Impl::release_presentation() {
    presented.last_present_ok = false;
    presentation_window = nullptr;
    output_width = output_height = 0;
}

bool GPURaster::Impl::present(WindowHandle, ID3D11ShaderResourceView*, u32, u32, u32, u32, u32, u32, bool, u64,
                              float) {
    presented.last_present_ok = false;
    return false;
}

void GPURaster::release_presentation() {
    if (impl_->available) impl_->release_presentation();
}

bool GPURaster::Impl::capture_output(std::vector<u32>&, u32&, u32&) { return false; }

bool GPURaster::capture_output(std::vector<std::uint32_t>& out, std::uint32_t& out_width, std::uint32_t& out_height) {
    return impl_->capture_output(out, out_width, out_height);
}
