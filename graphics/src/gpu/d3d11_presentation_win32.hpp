#pragma once
// DXGI presentation of the Direct3D 11 device (gpu_present_win32.cpp): the
// present shader scales the picture into a window-sized output texture,
// which is copied into the back buffer of a flip-discard swap chain and
// presented without waiting for vertical blank. The objects live in
// GPURaster::Impl (swap chain, output and capture textures, output size).

#include <cstdint>
#include <vector>

#include "gpu/gpu_raster_impl.hpp"

namespace krvl::gpu {

PresentWindow d3d11_window_state(void* window);
// Makes or resizes the swap chain and the output texture for the window's
// client size, draws the picture and presents it.
PresentStatus d3d11_present(GPURaster::Impl& impl, void* window, std::uint32_t client_width,
                            std::uint32_t client_height, ID3D11ShaderResourceView* picture, const PresentView& view);
void d3d11_release_presentation(GPURaster::Impl& impl);
bool d3d11_capture_output(GPURaster::Impl& impl, std::vector<std::uint32_t>& out, std::uint32_t& width,
                          std::uint32_t& height);

} // namespace krvl::gpu
