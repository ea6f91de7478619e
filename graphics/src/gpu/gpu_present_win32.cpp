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

#include "gpu/d3d11_presentation_win32.hpp"

namespace gpu = krvl::gpu;

namespace {

// The same count is passed at creation and to ResizeBuffers. The back buffers, the output texture
// and the capture copy share output_format, which CopyResource between them requires.
constexpr UINT swap_chain_buffers = 2;
constexpr DXGI_FORMAT output_format = DXGI_FORMAT_R8G8B8A8_UNORM;
// The dispatch rounds the client size up to whole groups of this size, so partial tiles at the
// right and bottom edges get groups too; e.g. 1000x750 gives 125x94 groups.
constexpr UINT thread_group_size = 8;

// Every failing call throws the step's text with its HRESULT.
void check(HRESULT result, const char* step) {
    // Failure codes go through throw_failure, which throws DeviceLost for the device-gone codes
    // and std::runtime_error for any other.
    if (FAILED(result)) gpu::throw_failure(step, static_cast<std::uint32_t>(result));
}

template <class T>
void release(T*& object) {
    // Nulling the pointer after Release makes a second release of the same member a no-op. This
    // happens when d3d11_release_presentation follows a resize that already dropped the textures.
    if (object) object->Release();
    object = nullptr;
}

// Releases a reference when the scope ends, thrown out of or not.
template <class T>
struct Held {
    // Filled through &object by the COM calls that return a new reference.
    T* object = nullptr;
    ~Held() { release(object); }
};

// Clears two compute UAV slots and four SRV slots so no released texture is left bound to the
// context.
void unbind_compute_views(ID3D11DeviceContext* context) {
    ID3D11UnorderedAccessView* no_uavs[2] = {};
    ID3D11ShaderResourceView* no_srvs[4] = {};
    context->CSSetUnorderedAccessViews(0, 2, no_uavs, nullptr);
    context->CSSetShaderResources(0, 4, no_srvs);
}

// A flip-discard swap chain for the window, which DXGI may neither resize nor
// switch to full screen (that is the host's business).
IDXGISwapChain1* create_swap_chain(ID3D11Device* device, HWND window, UINT width, UINT height) {
    // Device, adapter and factory are reached one from the next. Each Held drops its reference
    // whether the function returns or a check throws.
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
    // If the window association fails, the new swap chain is released before check throws, because
    // the caller never receives it.
    const HRESULT associated =
        factory.object->MakeWindowAssociation(window, DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER);
    if (FAILED(associated)) {
        swap_chain->Release();
        check(associated, "Set DXGI window ownership");
    }
    return swap_chain;
}

} // namespace

namespace krvl::gpu {

// For a null or destroyed handle only is_window is set, to false. The client size is filled only
// when GetClientRect succeeds, and window_accepts_present refuses a state without it.
PresentWindow d3d11_window_state(void* handle) {
    const HWND window = static_cast<HWND>(handle);
    PresentWindow state;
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

void d3d11_release_presentation(GPURaster::Impl& impl) {
    // Views are unbound before their textures and the swap chain are released. The final Flush
    // submits the context's pending work. Output size 0 plus a null swap chain make the next
    // d3d11_present build everything again.
    if (impl.context) unbind_compute_views(impl.context);
    release(impl.output_uav);
    release(impl.output_texture);
    release(impl.capture_texture);
    release(impl.swap_chain);
    impl.output_width = impl.output_height = 0;
    if (impl.context) impl.context->Flush();
}

PresentStatus d3d11_present(GPURaster::Impl& impl, void* handle, std::uint32_t width, std::uint32_t height,
                            ID3D11ShaderResourceView* picture, const PresentView& view) {
    const HWND window = static_cast<HWND>(handle);
    ID3D11DeviceContext* context = impl.context;
    // The first present creates the swap chain at client size. Later, a client size that differs
    // from the output texture's drops the output, its UAV and the capture copy, so they are
    // rebuilt below at the new size.
    if (!impl.swap_chain) {
        impl.swap_chain = create_swap_chain(impl.device, window, width, height);
        std::fputs("[DXGI] Flip presentation active; GPU output stays on device.\n", stdout);
        std::fflush(stdout);
    } else if (width != impl.output_width || height != impl.output_height) {
        release(impl.output_uav);
        release(impl.output_texture);
        release(impl.capture_texture);
        check(impl.swap_chain->ResizeBuffers(swap_chain_buffers, width, height, output_format, 0),
              "Resize DXGI buffers");
        ++impl.counters.resizes;
    }

    // The output texture is bound only for unordered access. It matches the back buffer in size
    // and format, which the CopyResource below needs.
    if (!impl.output_texture) {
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
        check(impl.device->CreateTexture2D(&description, nullptr, &impl.output_texture), "Create GPU output texture");
        check(impl.device->CreateUnorderedAccessView(impl.output_texture, nullptr, &impl.output_uav),
              "Create GPU output UAV");
        impl.output_width = width;
        impl.output_height = height;
    }

    // The view becomes the shader constants, and the picture is bound to SRV slot 0 and the output
    // to UAV slot 0.
    context->UpdateSubresource(impl.present_constants, 0, nullptr, &view, 0, 0);
    context->CSSetShader(impl.present_shader, nullptr, 0);
    context->CSSetShaderResources(0, 1, &picture);
    context->CSSetConstantBuffers(0, 1, &impl.present_constants);
    context->CSSetUnorderedAccessViews(0, 1, &impl.output_uav, nullptr);
    context->Dispatch((width + thread_group_size - 1) / thread_group_size,
                      (height + thread_group_size - 1) / thread_group_size, 1);
    // After the dispatch, the output UAV and the picture SRV are unbound so neither stays bound to
    // the compute stage while the output is copied and the picture is next written.
    ID3D11UnorderedAccessView* no_uav = nullptr;
    ID3D11ShaderResourceView* no_srv = nullptr;
    context->CSSetUnorderedAccessViews(0, 1, &no_uav, nullptr);
    context->CSSetShaderResources(0, 1, &no_srv);

    HRESULT result = S_OK;
    {
        // The back buffer reference is held only for the copy and the Present and dropped at the
        // closing brace, even when GetBuffer's check throws.
        Held<ID3D11Texture2D> back_buffer;
        check(impl.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&back_buffer.object)),
              "Get DXGI backbuffer");
        context->CopyResource(back_buffer.object, impl.output_texture);
        // Sync interval 0 presents without waiting for vertical blank. DO_NOT_WAIT makes a full
        // queue return DXGI_ERROR_WAS_STILL_DRAWING instead of blocking.
        result = impl.swap_chain->Present(0, DXGI_PRESENT_DO_NOT_WAIT);
    }
    if (result == DXGI_ERROR_WAS_STILL_DRAWING) return PresentStatus::still_drawing;  // retried by the next request
    check(result, "Present DXGI image");
    // DXGI_STATUS_OCCLUDED is a success code, so check lets it through. It is reported as
    // occluded, which record_present counts but never marks as shown.
    return result == DXGI_STATUS_OCCLUDED ? PresentStatus::occluded : PresentStatus::presented;
}

// Copies the last presented output into a CPU-readable staging texture and maps it. Rows are
// copied one at a time because RowPitch may exceed width*4. Each 4-byte R8G8B8A8 pixel becomes one
// u32 whose low byte is red, the order captured_to_rgba5551 reads.
bool d3d11_capture_output(GPURaster::Impl& impl, std::vector<std::uint32_t>& out, std::uint32_t& out_width,
                          std::uint32_t& out_height) {
    if (!impl.output_texture || !impl.context) return false;
    // The staging copy takes the output texture's own description. It is dropped on every resize
    // and release, so it always matches the output size.
    if (!impl.capture_texture) {
        D3D11_TEXTURE2D_DESC description = {};
        impl.output_texture->GetDesc(&description);
        description.Usage = D3D11_USAGE_STAGING;
        description.BindFlags = 0;
        description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        check(impl.device->CreateTexture2D(&description, nullptr, &impl.capture_texture), "Create output capture");
    }
    impl.context->CopyResource(impl.capture_texture, impl.output_texture);
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    check(impl.context->Map(impl.capture_texture, 0, D3D11_MAP_READ, 0, &mapped), "Capture GPU output");
    out_width = impl.output_width;
    out_height = impl.output_height;
    out.resize(std::size_t(out_width) * out_height);
    const auto* rows = static_cast<const std::uint8_t*>(mapped.pData);
    for (std::uint32_t y = 0; y < out_height; ++y)
        std::memcpy(out.data() + std::size_t(y) * out_width, rows + std::size_t(y) * mapped.RowPitch,
                    std::size_t(out_width) * 4);
    impl.context->Unmap(impl.capture_texture, 0);
    return true;
}

} // namespace krvl::gpu
