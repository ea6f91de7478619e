// The device under GPURaster: where its surfaces and shader inputs live and
// what runs a batch. Direct3D 11 is one side (Windows); the CPU device runs
// the same batches through the CommandExecutor (any platform). Everything
// GPURaster decides (recording, binding, the surface cache, binning, input
// sizes, read-back) happens above this seam.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/gpu_commands.hpp"
#include "graphics/gpu_present.hpp"

// Direct3D 11 objects, as the Windows side holds them (opaque elsewhere).
struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11ComputeShader;
struct ID3D11Buffer;
struct ID3D11ShaderResourceView;
struct ID3D11UnorderedAccessView;
struct ID3D11Query;
struct ID3D11Texture2D;
struct IDXGISwapChain1;

namespace krvl::gpu {

// One colour or depth image on the device: one u32 per HD pixel holding the
// 16-bit pixel (or depth value) in its low half.
struct GPUSurface {
    std::uint32_t address = 0;               // RDRAM address of the native image
    std::uint32_t width = 0, height = 0;     // native size
    std::uint32_t hd_width = 0, hd_height = 0;
    ID3D11Buffer* buffer = nullptr;
    ID3D11Buffer* readback_buffer = nullptr;  // staging copy, created on first read-back
    ID3D11UnorderedAccessView* uav = nullptr;
    ID3D11ShaderResourceView* srv = nullptr;
    std::uint64_t frame = 0;     // frame of the last upload (used in that frame)
    std::uint64_t lru = 0;       // use tick of the last upload
    std::uint64_t sequence = 0;  // content sequence after the last upload or dispatch
    bool dirty = false;          // a dispatch wrote it since its last upload or read-back
    std::vector<std::uint16_t> host_pixels;  // the CPU device's storage

    std::uint64_t byte_end() const { return std::uint64_t(address) + std::uint64_t(width) * height * 2; }
};

// A reusable shader input: a structured buffer of u32 and its view.
struct GPUInput {
    ID3D11Buffer* buffer = nullptr;
    ID3D11ShaderResourceView* srv = nullptr;
    std::uint32_t capacity = 0;          // in u32 elements
    std::vector<std::uint32_t> host;     // the CPU device's storage
};

// One GPU timestamp measurement slot.
struct TimelineSlot {
    ID3D11Query* disjoint = nullptr;
    ID3D11Query* begin = nullptr;
    ID3D11Query* end = nullptr;
    bool created = false;     // the queries exist
    bool pending = false;     // ended, result not yet read
    std::uint64_t frame = 0;  // frame number when begun
};

// A finished timeline measurement.
struct TimelineResult {
    std::uint64_t frequency = 0;
    bool disjoint = false;
    std::uint64_t begin = 0, end = 0;
};

// What one dispatch draws into.
struct DispatchTargets {
    GPUSurface* color = nullptr;
    GPUSurface* depth = nullptr;  // a separate depth surface, or null
};

// The picture a present shows: an HD colour surface or the native picture's
// input, with its Direct3D 11 view where there is one.
struct PresentInput {
    ID3D11ShaderResourceView* srv = nullptr;
    const GPUSurface* surface = nullptr;
    const GPUInput* input = nullptr;
    bool exists() const { return srv != nullptr || surface != nullptr || input != nullptr; }
};

// The shader inputs of one batch, in binding order (t0..t3).
struct BatchInputs {
    GPUInput* commands = nullptr;
    GPUInput* textures = nullptr;
    GPUInput* spans = nullptr;
    GPUInput* references = nullptr;
};

class RasterDevice {
public:
    virtual ~RasterDevice() = default;

    // Creates the surface's buffer and views for hd_width x hd_height words.
    virtual void create_surface(GPUSurface& surface) = 0;
    virtual void release_surface(GPUSurface& surface) = 0;
    // Replaces the whole surface content.
    virtual void upload_surface(GPUSurface& surface, const std::vector<std::uint32_t>& words) = 0;
    // Reads the whole surface back (hd_width x hd_height words).
    virtual void read_surface(GPUSurface& surface, std::vector<std::uint32_t>& words) = 0;

    // Replaces the input's buffer and view by ones of `capacity` words.
    virtual void create_input(GPUInput& input, std::uint32_t capacity) = 0;
    virtual void release_input(GPUInput& input) = 0;
    // Uploads the first `count` words.
    virtual void upload_input(GPUInput& input, const std::uint32_t* words, std::uint32_t count) = 0;

    // Runs the raster shader over the uploaded inputs. The batch is the same
    // content as the inputs (with its constants), for devices that draw on
    // the CPU.
    virtual void dispatch(const FrameConstants& frame, const BatchInputs& inputs, const DispatchTargets& targets,
                          const CommandBatch& batch) = 0;

    // Timeline queries. create_timeline returns false when a query cannot
    // be created; read_timeline false when the result is not ready yet.
    virtual bool create_timeline(TimelineSlot& slot) = 0;
    virtual void begin_timeline(TimelineSlot& slot) = 0;
    virtual void end_timeline(TimelineSlot& slot) = 0;
    virtual bool read_timeline(TimelineSlot& slot, TimelineResult& result) = 0;
    virtual void release_timeline(TimelineSlot& slot) = 0;

    // Presentation: pictures shown in a window (Direct3D 11 through a DXGI
    // swap chain). A device without it finds no window usable, so nothing
    // reaches its present.
    //
    // The window as a present finds it.
    virtual PresentWindow window_state(void* window);
    // Scales `view` of the picture into an output of the window's client
    // size (the present shader) and presents it, making what the window
    // needs (a swap chain) first. Throws a failure_text (DeviceLost when the
    // device is gone).
    virtual PresentStatus present(void* window, std::uint32_t client_width, std::uint32_t client_height,
                                  const PresentInput& picture, const PresentView& view);
    // Drops what present made for its window; the next present makes it again.
    virtual void release_presentation() {}
    // Reads back the last output (R8G8B8A8, red in the low byte); false when
    // there is none.
    virtual bool capture_output(std::vector<std::uint32_t>& out, std::uint32_t& width, std::uint32_t& height);
};

} // namespace krvl::gpu
