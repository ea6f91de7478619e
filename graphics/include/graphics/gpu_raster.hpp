// The Direct3D 11 raster back end of HD replays.
//
// GPURaster is the interpreter's RasterBackend: each triangle, line or
// rectangle becomes one command record; records are sorted into 32 x 32
// bins of the HD colour surface and a whole batch is drawn by one compute
// dispatch. The HD colour and depth surfaces live on the GPU (at most 8,
// least recently used evicted); they are filled from the interpreter's HD
// surface cache when first used in a frame and read back into it only when
// the interpreter needs the bytes. The same object owns the presentation
// objects (swap chain, output texture) that show a surface in the window.
//
// The device is created once, by the constructor; when that fails (no
// hardware device, a shader that does not compile, or a platform without
// Direct3D 11) the instance stays unavailable and HD replays use the
// software path. All operations run on the thread that owns the instance.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphics/f3dex2.hpp"

namespace krvl::gpu {
class RasterDevice;
}

class GPURaster : public RasterBackend {
public:
    struct Statistics {
        std::uint64_t surface_allocations = 0;
        std::uint64_t input_allocations = 0;
        std::uint64_t readback_bytes = 0;
        std::uint64_t final_readbacks = 0;
        std::uint64_t dispatches = 0;
        std::uint64_t presents = 0;
        std::uint64_t resizes = 0;
        std::uint64_t occluded = 0;
        std::uint64_t busy_skipped = 0;
        std::uint64_t timeline_samples = 0;
        std::uint64_t timeline_total_us = 0;
        std::uint64_t timeline_max_us = 0;
        std::uint64_t timeline_unavailable = 0;
        std::uint64_t timeline_over_100ms = 0;
        std::uint64_t first_long_frame = 0;
        // Presents that put a picture on screen: neither occluded nor into a
        // hidden window (the presentation check counts these).
        std::uint64_t shown = 0;
    };

    // A native window handle (HWND on Windows).
    using WindowHandle = void*;

    GPURaster();
    ~GPURaster() override;
    GPURaster(const GPURaster&) = delete;
    GPURaster& operator=(const GPURaster&) = delete;

    // The device and both shaders exist.
    bool available() const;
    // The adapter description, or "unavailable".
    const char* adapter_name() const;
    // Collects finished GPU timings, then returns the counters.
    Statistics statistics() const;

    // Starts one replayed graphics task. A resident frame's output stays on
    // the GPU (finish reads nothing back).
    void begin_frame(bool resident);

    void triangle(F3DEX2Interpreter&, const Vertex3D&, const Vertex3D&, const Vertex3D&) override;
    void line(F3DEX2Interpreter&, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat, float width) override;
    void rectangle(F3DEX2Interpreter&, int x0, int y0, int x1, int y1, bool fill, std::uint32_t tile, float s,
                   float t, float dsdx, float dtdy, bool flip) override;
    // Makes RDRAM [address, address + length) current: dirty GPU surfaces of
    // this frame over it are read back into the HD surface cache.
    void readback(F3DEX2Interpreter&, std::uint64_t address, std::uint64_t length) override;
    // Draws what is queued, ends the frame's timing and, unless the frame is
    // resident, reads every dirty surface back.
    void finish(F3DEX2Interpreter&) override;

    // A GPU surface of this native image exists and was used in this frame.
    bool has_target(std::uint32_t address, std::uint32_t width) const;

    // Presentation (gpu_present*.cpp).
    // Drops the swap chain and the output objects; the device and surfaces stay.
    void release_presentation();
    // Shows the HD colour surface of (address, width): height native rows
    // (0: all) from byte offset `offset`.
    bool present_target(WindowHandle window, std::uint32_t address, std::uint32_t width, std::uint32_t height,
                        std::uint32_t offset, bool smooth);
    // Shows a native RGBA5551 picture.
    bool present_native(WindowHandle window, const std::vector<std::uint16_t>& pixels, std::uint32_t width,
                        std::uint32_t height, bool smooth);
    // Reads back the last output (R8G8B8A8, red in the low byte).
    bool capture_output(std::vector<std::uint32_t>& out, std::uint32_t& out_width, std::uint32_t& out_height);
    // A present has reached the device for a window. That window then has a
    // flip-model swap chain, and on Windows GDI can no longer draw into it.
    bool claimed_window() const;

    // An instance drawing through the given device instead of the
    // platform's Direct3D 11 one (tests and tools); available when the
    // device is not null.
    explicit GPURaster(std::unique_ptr<krvl::gpu::RasterDevice> device);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

namespace krvl::gpu {

// A frame the GPU cannot draw although software can (an image without an HD
// size, or more distinct surfaces in one frame than the GPU keeps). The
// frame is replayed in software; later frames try the GPU again.
struct FrameUnsupported : std::runtime_error {
    explicit FrameUnsupported(const char* what);
};

// The text of a failed Direct3D or DXGI step: "<step> (HRESULT <code>)",
// the code as an unsigned decimal number.
std::string failure_text(const char* step, std::uint32_t hresult);

// A step failed because the device is gone: removed or reset (a driver
// update, a GPU reset, a laptop switching GPUs), hung, or its driver failed.
// Nothing more can be done with that device; a new one may work.
struct DeviceLost : std::runtime_error {
    explicit DeviceLost(const std::string& what);
};

// Whether a failed step's HRESULT says that the device is gone.
bool device_lost(std::uint32_t hresult);

// Throws a failed step's failure_text: as DeviceLost when the device is gone,
// else as std::runtime_error.
[[noreturn]] void throw_failure(const char* step, std::uint32_t hresult);

// Adds the counters of `more` (a device that was lost) into `total`: sums,
// the larger maximum, the earlier first long frame.
void add_statistics(GPURaster::Statistics& total, const GPURaster::Statistics& more);

// The console lines of device creation.
std::string adapter_line(const std::string& adapter_name);
std::string fallback_line(const std::string& failure);

// The HLSL source of the raster shader, compiled at run time.
extern const char* const raster_shader_source;
// The HLSL source of the present shader, compiled at run time.
extern const char* const present_shader_source;

} // namespace krvl::gpu
