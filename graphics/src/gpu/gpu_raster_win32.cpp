// Direct3D 11 device, adapter description and run-time compiled compute
// shaders.
#include "gpu/gpu_raster_device.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <windows.h>
#include <d3d11.h>
#include <d3dcompiler.h>
#include <dxgi.h>

namespace krvl::gpu {

namespace {

// Every failing call goes through this one check.
void check(HRESULT result, const char* step) {
    if (FAILED(result)) throw std::runtime_error(failure_text(step, static_cast<std::uint32_t>(result)));
}

template <class T>
void release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// The adapter description as UTF-8 (at most 511 bytes).
std::string utf8_description(const DXGI_ADAPTER_DESC& description) {
    char text[512] = {};
    WideCharToMultiByte(CP_UTF8, 0, description.Description, -1, text, sizeof text - 1, nullptr, nullptr);
    return text;
}

using CompileFunction = decltype(&D3DCompile);

// The run-time HLSL compiler, loaded when first needed.
CompileFunction shader_compiler() {
    static const CompileFunction compile = [] {
        HMODULE module = LoadLibraryW(L"d3dcompiler_47.dll");
        return module ? reinterpret_cast<CompileFunction>(reinterpret_cast<void*>(GetProcAddress(module, "D3DCompile")))
                      : nullptr;
    }();
    return compile;
}

// Compiles HLSL source to a Shader Model 5.0 compute shader.
ID3D11ComputeShader* compile_compute_shader(ID3D11Device* device, const char* source, const char* name,
                                            const char* step) {
    const CompileFunction compile = shader_compiler();
    if (!compile) check(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), step);
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    const HRESULT compiled = compile(source, std::strlen(source), name, nullptr, nullptr, "main", "cs_5_0",
                                     D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    release(errors);
    check(compiled, step);
    ID3D11ComputeShader* shader = nullptr;
    const HRESULT created = device->CreateComputeShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &shader);
    release(code);
    check(created, step);
    return shader;
}

ID3D11Buffer* constant_buffer(ID3D11Device* device, UINT bytes, const char* step) {
    D3D11_BUFFER_DESC description = {};
    description.ByteWidth = bytes;
    description.Usage = D3D11_USAGE_DEFAULT;
    description.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    ID3D11Buffer* buffer = nullptr;
    check(device->CreateBuffer(&description, nullptr, &buffer), step);
    return buffer;
}

} // namespace

struct DeviceObjects {
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    ID3D11ComputeShader* raster_shader = nullptr;
    ID3D11Buffer* raster_constants = nullptr;

    ~DeviceObjects() {
        release(raster_constants);
        release(raster_shader);
        release(context);
        release(device);
    }
};

void release_device(DeviceObjects* objects) { delete objects; }

DeviceObjects* create_device(std::string& adapter_name) {
    auto objects = std::make_unique<DeviceObjects>();
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    check(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION,
                            &objects->device, nullptr, &objects->context),
          "Create hardware D3D11 device");
    IDXGIDevice* dxgi_device = nullptr;
    IDXGIAdapter* adapter = nullptr;
    try {
        check(objects->device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi_device)),
              "Query DXGI device");
        check(dxgi_device->GetAdapter(&adapter), "Get GPU adapter");
        DXGI_ADAPTER_DESC description = {};
        check(adapter->GetDesc(&description), "Get GPU description");
        adapter_name = utf8_description(description);
    } catch (...) {
        release(adapter);
        release(dxgi_device);
        throw;
    }
    release(adapter);
    release(dxgi_device);
    objects->raster_shader =
        compile_compute_shader(objects->device, raster_shader_source, "krvl_raster.hlsl", "Create compute shader");
    objects->raster_constants = constant_buffer(objects->device, 32, "Create GPU constants");
    return objects.release();
}

} // namespace krvl::gpu
