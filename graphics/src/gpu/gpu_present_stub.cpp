// Presentation placeholder: nothing is shown and nothing is held. The DXGI
// presentation replaces this file.
#include "gpu/gpu_raster_impl.hpp"

// Stands in for presentation where nothing can be shown: both present operations and capture
// return false without touching the window. Releasing or a refused present only clears
// last_present_ok, so no later present is ever treated as already on screen.
void GPURaster::Impl::release_presentation() { last_present_ok = false; }

bool GPURaster::Impl::present(WindowHandle, ID3D11ShaderResourceView*, u32, u32, u32, u32, u32, u32, bool, u64,
                              float) {
    last_present_ok = false;
    return false;
}

void GPURaster::release_presentation() { impl_->release_presentation(); }

bool GPURaster::present_target(WindowHandle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bool) {
    return false;
}

bool GPURaster::present_native(WindowHandle, const std::vector<std::uint16_t>&, std::uint32_t, std::uint32_t, bool) {
    return false;
}

bool GPURaster::capture_output(std::vector<std::uint32_t>&, std::uint32_t&, std::uint32_t&) { return false; }
