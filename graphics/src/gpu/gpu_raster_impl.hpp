// GPURaster's private state, shared by the raster (gpu_raster*.cpp) and
// presentation (gpu_present*.cpp) halves and the platform sides.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graphics/gpu_commands.hpp"
#include "graphics/gpu_present.hpp"
#include "graphics/gpu_raster.hpp"
#include "graphics/gpu_raster_device.hpp"

struct GPURaster::Impl {
    using u16 = std::uint16_t;
    using u32 = std::uint32_t;
    using u64 = std::uint64_t;
    using GPUSurface = krvl::gpu::GPUSurface;
    using Input = krvl::gpu::GPUInput;
    using TimelineSlot = krvl::gpu::TimelineSlot;

    static constexpr std::size_t max_surfaces = 8;
    static constexpr int timeline_slots = 8;
    static constexpr u32 max_queued_records = 8191;  // a batch ends beyond this
    static constexpr u32 min_input_capacity = 256;   // words

    // --- Direct3D 11 objects (owned references; null without a device) ---
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    ID3D11ComputeShader* raster_shader = nullptr;
    ID3D11Buffer* raster_constants = nullptr;   // 32-byte `Frame`
    ID3D11Buffer* present_constants = nullptr;  // 64-byte `View`
    ID3D11ComputeShader* present_shader = nullptr;

    Statistics counters;
    bool resident = false;   // the current frame's output stays on the GPU
    u64 frame = 0;           // incremented by every begin_frame
    u64 use_tick = 0;        // surface use counter (LRU)
    u32 surfaces_height = 0; // the HD height the GPU surfaces were made for
    // Incremented on every surface upload, every dispatch into a surface and
    // every new native picture.
    u64 content_sequence = 0;

    // --- presentation state ---
    std::vector<u16> last_native;  // the last native picture uploaded
    u32 last_native_width = 0, last_native_height = 0;
    u64 native_sequence = 0;       // content sequence given to that picture
    // The last successful present: its content sequence and View constants,
    // and whether its picture reached the screen (last_present_ok).
    krvl::gpu::PresentRecord presented;

    // --- GPU timestamp timeline ---
    TimelineSlot timeline[timeline_slots];
    int active_slot = -1;          // begun by begin_frame, not yet ended
    bool timeline_enabled = true;  // until a query cannot be created

    // --- shader inputs ---
    Input commands_input, textures_input, spans_input, references_input;
    Input native_input;  // the native picture for presentation
    std::vector<u32> upload;  // staging for 16-to-32-bit conversions
    // The queued batch: its commands (1024-byte records), TMEM snapshots
    // (`textures`), spans and references; the recorder shares one snapshot
    // among consecutive primitives with unchanged TMEM.
    krvl::gpu::CommandBatch batch;
    krvl::gpu::CommandRecorder recorder{batch};

    // --- presentation objects ---
    IDXGISwapChain1* swap_chain = nullptr;
    ID3D11Texture2D* output_texture = nullptr;
    ID3D11Texture2D* capture_texture = nullptr;  // staging copy, created on first capture
    ID3D11UnorderedAccessView* output_uav = nullptr;
    WindowHandle presentation_window = nullptr;
    u32 output_width = 0, output_height = 0;
    // A present reached the device for a window (which then has a swap
    // chain, and on Windows can no longer be drawn by GDI).
    bool window_claimed = false;

    // --- the GPU surface cache: key (address << 32) | width ---
    std::map<u64, std::unique_ptr<GPUSurface>> gpu_surfaces;
    GPUSurface* color = nullptr;  // colour surface of the queued commands
    GPUSurface* depth = nullptr;  // separate depth surface of the queued commands

    float scale_x = 1.0f, scale_y = 1.0f;  // HD pixels per native pixel of `color`
    std::string adapter_name = "unavailable";
    bool available = false;  // the device and both shaders were created

    // Where surfaces and inputs live and what runs a batch.
    std::unique_ptr<krvl::gpu::RasterDevice> raster_device;

    Impl() = default;
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    static u64 surface_key(u32 address, u32 width) { return u64(address) << 32 | width; }
    // Native height of the interpreter's colour image of width `width`.
    static u32 native_height(const F3DEX2Interpreter& gi, u32 width);

    // Recording (gpu_raster_record.cpp).
    // Binds the colour (and, when wanted, depth) surface of a primitive,
    // flushing the batch when the binding changes; false when there is no
    // colour surface to draw into. `mode` is the record's depth mode. A
    // primitive that names TMEM (all but fill rectangles) takes its snapshot
    // here, even when its box then turns out empty and it is dropped.
    bool state(F3DEX2Interpreter& gi, bool depth_wanted, bool names_tmem, krvl::gpu::DepthMode& mode);
    // Clamps a box to the bound colour surface; false when it is empty.
    bool clamp_box(krvl::raster::PixelBox& box) const;
    // The GPU surface of the colour image's format at `address`, uploaded
    // for this frame; null when it cannot be drawn on the GPU.
    GPUSurface* surface(F3DEX2Interpreter& gi, u32 address);
    // Dispatches the queued batch.
    void flush();
    // Makes the input hold `count` words (growing it in powers of two) and
    // uploads them.
    void upload_input(Input& input, const std::vector<u32>& words);
    void read_back(F3DEX2Interpreter& gi, u64 address, u64 length);
    void collect_timeline();
    void end_timeline();
    void release_surfaces();

    // Presentation (gpu_present_ops.cpp), through the device.
    void release_presentation();
    bool present(WindowHandle window, const krvl::gpu::PresentInput& picture, u32 source_width, u32 source_height,
                 u32 source_x, u32 source_y, u32 visible_width, u32 visible_height, bool smooth, u64 sequence,
                 float aspect);
};

namespace krvl::gpu {

// The platform side: creates the Direct3D 11 device, its shaders and the
// device under GPURaster into `impl` (adapter_name included); throws
// std::runtime_error (a failure_text) at the first failing step. False on a
// platform without Direct3D 11.
bool create_platform_device(GPURaster::Impl& impl);
// Releases the Direct3D objects of `impl`, in reverse order of creation.
void release_platform_device(GPURaster::Impl& impl);
// The platform's device over the Direct3D objects of `impl` (its device,
// context, shaders and constants); null on a platform without Direct3D 11.
std::unique_ptr<RasterDevice> make_platform_raster_device(GPURaster::Impl& impl);

} // namespace krvl::gpu
