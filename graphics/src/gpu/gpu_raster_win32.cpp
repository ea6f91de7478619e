// Direct3D 11: the device, the adapter description, the run-time compiled
// raster shader, and the device under GPURaster (structured buffers, the
// compute dispatch, staging read-back and timestamp queries).
#include <cstring>
#include <memory>
#include <stdexcept>

#include <windows.h>
#include <d3d11.h>
#include <d3dcompiler.h>
#include <dxgi.h>

#include "gpu/d3d11_presentation_win32.hpp"
#include "gpu/gpu_raster_impl.hpp"
#include "gpu/shader_compiler_win32.hpp"

namespace krvl::gpu {

namespace {

// Every failing call goes through this one check.
void check(HRESULT result, const char* step) {
    // A failure throws through throw_failure with the step's name and the HRESULT's bits. Success
    // returns nothing.
    if (FAILED(result)) throw_failure(step, static_cast<std::uint32_t>(result));
}

// Releases the object and then nulls the pointer, so a null pointer or a second call does nothing.
// The code relies on this for objects that may never have been made.
template <class T>
void release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// The adapter description as UTF-8 (at most 511 bytes).
std::string utf8_description(const DXGI_ADAPTER_DESC& description) {
    // Passing sizeof text - 1 leaves the last byte unwritten, so the string stays terminated. The
    // -1 length converts the whole terminated wide string.
    char text[512] = {};
    WideCharToMultiByte(CP_UTF8, 0, description.Description, -1, text, sizeof text - 1, nullptr, nullptr);
    return text;
}

using CompileFunction = decltype(&D3DCompile);

// The run-time HLSL compiler, loaded when first needed.
CompileFunction shader_compiler() {
    // A function-local static is initialised once. A missing library or export is cached as null
    // and not retried.
    static const CompileFunction compile = [] {
        HMODULE module = load_shader_compiler();
        return module ? reinterpret_cast<CompileFunction>(reinterpret_cast<void*>(GetProcAddress(module, "D3DCompile")))
                      : nullptr;
    }();
    return compile;
}

// Compiles HLSL source to a Shader Model 5.0 compute shader.
ID3D11ComputeShader* compile_compute_shader(ID3D11Device* device, const char* source, const char* name,
                                            const char* step) {
    const CompileFunction compile = shader_compiler();
    // Without a compiler, check() throws ERROR_MOD_NOT_FOUND under the caller's step.
    if (!compile) check(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), step);
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    // Compiles the entry point "main" for cs_5_0 at optimisation level 3. The error blob is
    // released unread before the result is checked.
    const HRESULT compiled = compile(source, std::strlen(source), name, nullptr, nullptr, "main", "cs_5_0",
                                     D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    release(errors);
    check(compiled, step);
    ID3D11ComputeShader* shader = nullptr;
    // `code` is set only when compilation succeeded, which the check above ensures.
    const HRESULT created = device->CreateComputeShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &shader);
    release(code);
    check(created, step);
    return shader;
}

// Default-usage constant buffer, refilled with UpdateSubresource. Direct3D 11 needs its size to be
// a multiple of 16, which holds for the 32 and 64 bytes passed.
ID3D11Buffer* constant_buffer(ID3D11Device* device, UINT bytes, const char* step) {
    D3D11_BUFFER_DESC description = {};
    description.ByteWidth = bytes;
    description.Usage = D3D11_USAGE_DEFAULT;
    description.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    ID3D11Buffer* buffer = nullptr;
    check(device->CreateBuffer(&description, nullptr, &buffer), step);
    return buffer;
}

// A structured buffer of `words` u32 with the given bind flags.
ID3D11Buffer* structured_buffer(ID3D11Device* device, std::uint32_t words, UINT bind_flags, const char* step) {
    D3D11_BUFFER_DESC description = {};
    // Each element is one 4-byte u32, so the byte width is words × 4 and the stride is 4.
    description.ByteWidth = words * 4;
    description.Usage = D3D11_USAGE_DEFAULT;
    description.BindFlags = bind_flags;
    description.MiscFlags = D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
    description.StructureByteStride = 4;
    ID3D11Buffer* buffer = nullptr;
    check(device->CreateBuffer(&description, nullptr, &buffer), step);
    return buffer;
}

ID3D11ShaderResourceView* buffer_srv(ID3D11Device* device, ID3D11Buffer* buffer, std::uint32_t words,
                                     const char* step) {
    D3D11_SHADER_RESOURCE_VIEW_DESC description = {};
    // Views of structured buffers take DXGI_FORMAT_UNKNOWN; the element size comes from the
    // buffer's stride.
    description.Format = DXGI_FORMAT_UNKNOWN;
    description.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
    description.Buffer.FirstElement = 0;
    description.Buffer.NumElements = words;
    ID3D11ShaderResourceView* view = nullptr;
    check(device->CreateShaderResourceView(buffer, &description, &view), step);
    return view;
}

ID3D11UnorderedAccessView* buffer_uav(ID3D11Device* device, ID3D11Buffer* buffer, std::uint32_t words,
                                      const char* step) {
    D3D11_UNORDERED_ACCESS_VIEW_DESC description = {};
    description.Format = DXGI_FORMAT_UNKNOWN;
    description.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
    description.Buffer.FirstElement = 0;
    description.Buffer.NumElements = words;
    ID3D11UnorderedAccessView* view = nullptr;
    check(device->CreateUnorderedAccessView(buffer, &description, &view), step);
    return view;
}

// Uploads bytes [0, bytes) of a buffer.
void update_bytes(ID3D11DeviceContext* context, ID3D11Buffer* buffer, const void* data, std::uint32_t bytes) {
    // With zero bytes there is nothing to copy. The box covers only [0, bytes) of the
    // one-dimensional buffer, so words beyond it keep their old contents.
    if (bytes == 0) return;
    D3D11_BOX box = {};
    box.left = 0;
    box.right = bytes;
    box.top = 0;
    box.bottom = 1;
    box.front = 0;
    box.back = 1;
    context->UpdateSubresource(buffer, 0, &box, data, 0, 0);
}

// Clears the two UAV slots and four SRV slots that dispatch binds. The surfaces' buffers are then
// not left bound for writing when they are next read, copied or bound elsewhere.
void unbind_compute_views(ID3D11DeviceContext* context) {
    ID3D11UnorderedAccessView* no_uavs[2] = {};
    ID3D11ShaderResourceView* no_srvs[4] = {};
    context->CSSetUnorderedAccessViews(0, 2, no_uavs, nullptr);
    context->CSSetShaderResources(0, 4, no_srvs);
}

// The device under GPURaster on Direct3D 11; uses the Impl's device,
// context, shader and constants.
class D3D11RasterDevice : public RasterDevice {
public:
    // Keeps a reference to the Impl whose device and context it uses; the Impl must outlive it.
    explicit D3D11RasterDevice(GPURaster::Impl& impl) : impl_(impl) {}

    void create_surface(GPUSurface& surface) override {
        // One u32 per HD pixel. The buffer is bound both for shader writes (UAV) and reads (SRV).
        const std::uint32_t words = surface.hd_width * surface.hd_height;
        surface.buffer = structured_buffer(impl_.device, words, D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE,
                                           "Create GPU surface");
        surface.uav = buffer_uav(impl_.device, surface.buffer, words, "Create surface UAV");
        surface.srv = buffer_srv(impl_.device, surface.buffer, words, "Create surface SRV");
    }

    // The read-back buffer exists only once read_surface has run; release() skips it when null.
    void release_surface(GPUSurface& surface) override {
        release(surface.srv);
        release(surface.uav);
        release(surface.readback_buffer);
        release(surface.buffer);
    }

    void upload_surface(GPUSurface& surface, const std::vector<std::uint32_t>& words) override {
        // Replaces the whole buffer, so `words` must hold hd_width × hd_height words.
        impl_.context->UpdateSubresource(surface.buffer, 0, nullptr, words.data(), 0, 0);
    }

    void read_surface(GPUSurface& surface, std::vector<std::uint32_t>& words) override {
        // The staging copy is made on the first read, with the surface buffer's own description
        // changed to CPU-readable staging.
        if (!surface.readback_buffer) {
            D3D11_BUFFER_DESC description = {};
            surface.buffer->GetDesc(&description);
            description.Usage = D3D11_USAGE_STAGING;
            description.BindFlags = 0;
            description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            check(impl_.device->CreateBuffer(&description, nullptr, &surface.readback_buffer),
                  "Create lazy GPU readback");
        }
        impl_.context->CopyResource(surface.readback_buffer, surface.buffer);
        D3D11_MAPPED_SUBRESOURCE mapped = {};
        // Mapping a staging resource for reading waits until the copy above has finished on the
        // GPU.
        check(impl_.context->Map(surface.readback_buffer, 0, D3D11_MAP_READ, 0, &mapped), "Read GPU framebuffer");
        const std::size_t count = std::size_t(surface.hd_width) * surface.hd_height;
        const auto* data = static_cast<const std::uint32_t*>(mapped.pData);
        // Takes hd_width × hd_height words, then unmaps.
        words.assign(data, data + count);
        impl_.context->Unmap(surface.readback_buffer, 0);
    }

    void create_input(GPUInput& input, std::uint32_t capacity) override {
        // Any earlier buffer and view are released first, so calling again with a larger capacity
        // replaces them.
        release_input(input);
        input.buffer = structured_buffer(impl_.device, capacity, D3D11_BIND_SHADER_RESOURCE, "Create reusable GPU input");
        input.srv = buffer_srv(impl_.device, input.buffer, capacity, "Create reusable input SRV");
    }

    void release_input(GPUInput& input) override {
        release(input.srv);
        release(input.buffer);
    }

    void upload_input(GPUInput& input, const std::uint32_t* words, std::uint32_t count) override {
        // `count` words become count × 4 bytes from the start of the buffer; the input's capacity
        // must cover them.
        update_bytes(impl_.context, input.buffer, words, count * 4);
    }

    void dispatch(const FrameConstants& frame, const BatchInputs& inputs, const DispatchTargets& targets,
                  const CommandBatch&) override {
        ID3D11DeviceContext* context = impl_.context;
        context->UpdateSubresource(impl_.raster_constants, 0, nullptr, &frame, 0, 0);
        context->CSSetShader(impl_.raster_shader, nullptr, 0);
        // Slots t0 to t3 hold the commands, textures, spans and references, in that order.
        ID3D11ShaderResourceView* views[4] = {inputs.commands->srv, inputs.textures->srv, inputs.spans->srv,
                                              inputs.references->srv};
        context->CSSetShaderResources(0, 4, views);
        context->CSSetConstantBuffers(0, 1, &impl_.raster_constants);
        // u1 is null when there is no separate depth surface.
        ID3D11UnorderedAccessView* surfaces[2] = {targets.color->uav, targets.depth ? targets.depth->uav : nullptr};
        context->CSSetUnorderedAccessViews(0, 2, surfaces, nullptr);
        // Rounds up to whole 8-pixel blocks in each direction, so a partial last block still gets
        // a group. For example, a width of 1281 gives 161.
        context->Dispatch((targets.color->hd_width + 7) >> 3, (targets.color->hd_height + 7) >> 3, 1);
        unbind_compute_views(context);
    }

    bool create_timeline(TimelineSlot& slot) override {
        D3D11_QUERY_DESC disjoint = {D3D11_QUERY_TIMESTAMP_DISJOINT, 0};
        D3D11_QUERY_DESC stamp = {D3D11_QUERY_TIMESTAMP, 0};
        // If any of the three queries fails, the ones made so far are released (null ones are
        // skipped) and false is returned.
        if (FAILED(impl_.device->CreateQuery(&disjoint, &slot.disjoint)) ||
            FAILED(impl_.device->CreateQuery(&stamp, &slot.begin)) ||
            FAILED(impl_.device->CreateQuery(&stamp, &slot.end))) {
            release_timeline(slot);
            return false;
        }
        return true;
    }

    void begin_timeline(TimelineSlot& slot) override {
        // The begin stamp is issued inside the disjoint query, and end_timeline issues the end
        // stamp before closing it. Both stamps therefore fall within the interval the disjoint
        // result describes.
        impl_.context->Begin(slot.disjoint);
        impl_.context->End(slot.begin);
    }

    void end_timeline(TimelineSlot& slot) override {
        impl_.context->End(slot.end);
        impl_.context->End(slot.disjoint);
    }

    bool read_timeline(TimelineSlot& slot, TimelineResult& result) override {
        D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint = {};
        UINT64 begin = 0, end = 0;
        // Each GetData polls without forcing submission. Any query not yet ready gives false, so
        // the slot can be read again later.
        const UINT no_flush = D3D11_ASYNC_GETDATA_DONOTFLUSH;
        if (impl_.context->GetData(slot.disjoint, &disjoint, sizeof disjoint, no_flush) != S_OK) return false;
        if (impl_.context->GetData(slot.begin, &begin, sizeof begin, no_flush) != S_OK) return false;
        if (impl_.context->GetData(slot.end, &end, sizeof end, no_flush) != S_OK) return false;
        result.frequency = disjoint.Frequency;
        // A disjoint interval makes the stamps unreliable. Otherwise (end - begin) / frequency is
        // the elapsed time in seconds.
        result.disjoint = disjoint.Disjoint != FALSE;
        result.begin = begin;
        result.end = end;
        return true;
    }

    void release_timeline(TimelineSlot& slot) override {
        release(slot.end);
        release(slot.begin);
        release(slot.disjoint);
    }

    // The presentation calls pass straight through to the Direct3D presentation functions, with
    // the Impl.
    PresentWindow window_state(void* window) override { return d3d11_window_state(window); }

    PresentStatus present(void* window, std::uint32_t client_width, std::uint32_t client_height,
                          const PresentInput& picture, const PresentView& view) override {
        return d3d11_present(impl_, window, client_width, client_height, picture.srv, view);
    }

    void release_presentation() override { d3d11_release_presentation(impl_); }

    bool capture_output(std::vector<std::uint32_t>& out, std::uint32_t& width, std::uint32_t& height) override {
        return d3d11_capture_output(impl_, out, width, height);
    }

private:
    GPURaster::Impl& impl_;
};

} // namespace

// Searches only the system folder for the library.
HMODULE load_shader_compiler() { return LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

bool create_platform_device(GPURaster::Impl& impl) {
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    // Hardware driver on the default adapter, accepting only feature level 11_0. The device and
    // context go straight into the Impl, so they are set even when a later step throws.
    check(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION, &impl.device,
                            nullptr, &impl.context),
          "Create hardware D3D11 device");
    IDXGIDevice* dxgi_device = nullptr;
    IDXGIAdapter* adapter = nullptr;
    // On a throw, the two DXGI objects are released before rethrowing. The device and context
    // remain in the Impl.
    try {
        check(impl.device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi_device)),
              "Query DXGI device");
        check(dxgi_device->GetAdapter(&adapter), "Get GPU adapter");
        DXGI_ADAPTER_DESC description = {};
        check(adapter->GetDesc(&description), "Get GPU description");
        impl.adapter_name = utf8_description(description);
    } catch (...) {
        release(adapter);
        release(dxgi_device);
        throw;
    }
    release(adapter);
    release(dxgi_device);
    // Creation order: the raster shader, its constants, the presentation shader, its constants,
    // then the raster device. release_platform_device undoes the Direct3D objects in reverse.
    impl.raster_shader =
        compile_compute_shader(impl.device, raster_shader_source, "krvl_raster.hlsl", "Create compute shader");
    impl.raster_constants = constant_buffer(impl.device, 32, "Create GPU constants");
    impl.present_shader =
        compile_compute_shader(impl.device, present_shader_source, "krvl_present.hlsl", "Create presentation shader");
    impl.present_constants = constant_buffer(impl.device, 64, "Create presentation constants");
    impl.raster_device = make_platform_raster_device(impl);
    return true;
}

std::unique_ptr<RasterDevice> make_platform_raster_device(GPURaster::Impl& impl) {
    return std::make_unique<D3D11RasterDevice>(impl);
}

// Releases in reverse order of creation. raster_device is not touched here.
void release_platform_device(GPURaster::Impl& impl) {
    release(impl.present_constants);
    release(impl.present_shader);
    release(impl.raster_constants);
    release(impl.raster_shader);
    release(impl.context);
    release(impl.device);
}

} // namespace krvl::gpu
