// DXGI presentation: the present shader scales the picture into a
// window-sized output texture, which is copied into the back buffer of a
// flip-discard swap chain and presented without waiting for vertical blank.
// The picture never leaves the GPU.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include "gpu/gpu_raster_impl.hpp"

namespace gpu = krvl::gpu;

namespace {

constexpr UINT swap_chain_buffers = 2;
constexpr DXGI_FORMAT output_format = DXGI_FORMAT_R8G8B8A8_UNORM;
constexpr UINT thread_group_size = 8;

// Every failing call throws the step's text with its HRESULT.
void check(HRESULT result, const char* step) {
    if (FAILED(result)) throw std::runtime_error(gpu::failure_text(step, static_cast<std::uint32_t>(result)));
}

template <class T>
void release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// Releases a reference when the scope ends, thrown out of or not.
template <class T>
struct Held {
    T* object = nullptr;
    ~Held() { release(object); }
};

void unbind_compute_views(ID3D11DeviceContext* context) {
    ID3D11UnorderedAccessView* no_uavs[2] = {};
    ID3D11ShaderResourceView* no_srvs[4] = {};
    context->CSSetUnorderedAccessViews(0, 2, no_uavs, nullptr);
    context->CSSetShaderResources(0, 4, no_srvs);
}

// The window as the present finds it.
gpu::PresentWindow window_state(HWND window) {
    gpu::PresentWindow state;
    state.is_window = window != nullptr && IsWindow(window);
    if (!state.is_window) return state;
    state.minimised = IsIconic(window) != FALSE;
    state.visible = IsWindowVisible(window) != FALSE;
    RECT client = {};
    state.client_read = GetClientRect(window, &client) != FALSE;
    if (state.client_read) {
        state.client_width = client.right - client.left;
        state.client_height = client.bottom - client.top;
    }
    return state;
}

// A flip-discard swap chain for the window, which DXGI may neither resize nor
// switch to full screen (that is the host's business).
IDXGISwapChain1* create_swap_chain(ID3D11Device* device, HWND window, UINT width, UINT height) {
    Held<IDXGIDevice> dxgi_device;
    Held<IDXGIAdapter> adapter;
    Held<IDXGIFactory2> factory;
    check(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi_device.object)),
          "Query presentation device");
    check(dxgi_device.object->GetAdapter(&adapter.object), "Get presentation adapter");
    check(adapter.object->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&factory.object)),
          "Get DXGI factory");
    DXGI_SWAP_CHAIN_DESC1 description = {};
    description.Width = width;
    description.Height = height;
    description.Format = output_format;
    description.Stereo = FALSE;
    description.SampleDesc.Count = 1;
    description.SampleDesc.Quality = 0;
    description.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    description.BufferCount = swap_chain_buffers;
    description.Scaling = DXGI_SCALING_STRETCH;
    description.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    description.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
    description.Flags = 0;
    IDXGISwapChain1* swap_chain = nullptr;
    check(factory.object->CreateSwapChainForHwnd(device, window, &description, nullptr, nullptr, &swap_chain),
          "Create DXGI swapchain");
    const HRESULT associated =
        factory.object->MakeWindowAssociation(window, DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER);
    if (FAILED(associated)) {
        swap_chain->Release();
        check(associated, "Set DXGI window ownership");
    }
    return swap_chain;
}

} // namespace

void GPURaster::Impl::release_presentation() {
    if (context) unbind_compute_views(context);
    release(output_uav);
    release(output_texture);
    release(capture_texture);
    release(swap_chain);
    presented.last_present_ok = false;
    presentation_window = nullptr;
    output_width = output_height = 0;
    if (context) context->Flush();
}

void GPURaster::release_presentation() {
    if (impl_->available) impl_->release_presentation();
}

bool GPURaster::Impl::present(WindowHandle window, ID3D11ShaderResourceView* source, u32 source_width,
                              u32 source_height, u32 source_x, u32 source_y, u32 visible_width, u32 visible_height,
                              bool smooth, u64 sequence, float aspect) {
    const HWND hwnd = static_cast<HWND>(window);
    const gpu::PresentWindow state = window_state(hwnd);
    const gpu::PresentSource shown{source_width, source_height, source_x, source_y, visible_width, visible_height};
    if (!gpu::window_accepts_present(state, shown, source != nullptr, presented)) return false;
    if (!context) {  // no Direct3D device: nothing can be shown
        presented.last_present_ok = false;
        return false;
    }
    const u32 width = u32(state.client_width), height = u32(state.client_height);
    const gpu::PresentView view =
        gpu::present_view(shown, width, height, gpu::present_box(state.client_width, state.client_height, aspect),
                          smooth);

    if (window != presentation_window) {
        release_presentation();
    } else if (gpu::already_on_screen(presented, state.visible, sequence, view)) {
        return true;  // the same picture is already on screen
    }

    if (!swap_chain) {
        swap_chain = create_swap_chain(device, hwnd, width, height);
        presentation_window = window;
        std::fputs("[DXGI] Flip presentation active; GPU output stays on device.\n", stdout);
        std::fflush(stdout);
    } else if (width != output_width || height != output_height) {
        release(output_uav);
        release(output_texture);
        release(capture_texture);
        check(swap_chain->ResizeBuffers(swap_chain_buffers, width, height, output_format, 0), "Resize DXGI buffers");
        ++counters.resizes;
    }

    if (!output_texture) {
        D3D11_TEXTURE2D_DESC description = {};
        description.Width = width;
        description.Height = height;
        description.MipLevels = 1;
        description.ArraySize = 1;
        description.Format = output_format;
        description.SampleDesc.Count = 1;
        description.Usage = D3D11_USAGE_DEFAULT;
        description.BindFlags = D3D11_BIND_UNORDERED_ACCESS;
        description.CPUAccessFlags = 0;
        check(device->CreateTexture2D(&description, nullptr, &output_texture), "Create GPU output texture");
        check(device->CreateUnorderedAccessView(output_texture, nullptr, &output_uav), "Create GPU output UAV");
        output_width = width;
        output_height = height;
    }

    context->UpdateSubresource(present_constants, 0, nullptr, &view, 0, 0);
    context->CSSetShader(present_shader, nullptr, 0);
    context->CSSetShaderResources(0, 1, &source);
    context->CSSetConstantBuffers(0, 1, &present_constants);
    context->CSSetUnorderedAccessViews(0, 1, &output_uav, nullptr);
    context->Dispatch((width + thread_group_size - 1) / thread_group_size,
                      (height + thread_group_size - 1) / thread_group_size, 1);
    ID3D11UnorderedAccessView* no_uav = nullptr;
    ID3D11ShaderResourceView* no_srv = nullptr;
    context->CSSetUnorderedAccessViews(0, 1, &no_uav, nullptr);
    context->CSSetShaderResources(0, 1, &no_srv);

    HRESULT result = S_OK;
    {
        Held<ID3D11Texture2D> back_buffer;
        check(swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&back_buffer.object)),
              "Get DXGI backbuffer");
        context->CopyResource(back_buffer.object, output_texture);
        result = swap_chain->Present(0, DXGI_PRESENT_DO_NOT_WAIT);
    }
    gpu::PresentStatus status = gpu::PresentStatus::presented;
    if (result == DXGI_ERROR_WAS_STILL_DRAWING) {
        status = gpu::PresentStatus::still_drawing;  // retried by the next screen request
    } else {
        check(result, "Present DXGI image");
        if (result == DXGI_STATUS_OCCLUDED) status = gpu::PresentStatus::occluded;
    }
    return gpu::record_present(status, state.visible, sequence, view, presented, counters);
}

bool GPURaster::Impl::capture_output(std::vector<u32>& out, u32& out_width, u32& out_height) {
    if (!output_texture || !context) return false;
    if (!capture_texture) {
        D3D11_TEXTURE2D_DESC description = {};
        output_texture->GetDesc(&description);
        description.Usage = D3D11_USAGE_STAGING;
        description.BindFlags = 0;
        description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        check(device->CreateTexture2D(&description, nullptr, &capture_texture), "Create output capture");
    }
    context->CopyResource(capture_texture, output_texture);
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    check(context->Map(capture_texture, 0, D3D11_MAP_READ, 0, &mapped), "Capture GPU output");
    out_width = output_width;
    out_height = output_height;
    out.resize(std::size_t(out_width) * out_height);
    const auto* rows = static_cast<const std::uint8_t*>(mapped.pData);
    for (std::uint32_t y = 0; y < out_height; ++y)
        std::memcpy(out.data() + std::size_t(y) * out_width, rows + std::size_t(y) * mapped.RowPitch,
                    std::size_t(out_width) * 4);
    context->Unmap(capture_texture, 0);
    return true;
}

bool GPURaster::capture_output(std::vector<std::uint32_t>& out, std::uint32_t& out_width, std::uint32_t& out_height) {
    return impl_->capture_output(out, out_width, out_height);
}
