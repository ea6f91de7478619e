// A GPURaster device that keeps its surfaces and inputs in memory and runs
// each batch through the CommandExecutor, so GPURaster's recording, binding,
// surface cache and read-back run on any machine with the software
// rasteriser's results. Timeline measurements use the steady clock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "graphics/command_executor.hpp"
#include "graphics/gpu_raster_device.hpp"

namespace krvl::gpu {

class CpuRasterDevice : public RasterDevice {
public:
    // One dispatch as the device received it.
    struct Dispatch {
        std::uint32_t records = 0;
        std::uint32_t color_address = 0;
        std::uint32_t depth_address = 0;  // a separate depth surface; 0 none
        std::vector<std::uint32_t> depth_modes;  // per record
        std::vector<raster::PixelBox> boxes;     // per record, in HD pixels
        std::uint32_t snapshots = 0;             // TMEM snapshots uploaded
    };

    // lanes: threads drawing bins. surface_memory: bytes the surfaces may
    // take together (0: no limit); a surface beyond it fails to be created
    // as on a device out of memory.
    explicit CpuRasterDevice(unsigned lanes = 1, std::uint64_t surface_memory = 0)
        : executor_(lanes), surface_memory_(surface_memory) {}

    void create_surface(GPUSurface& surface) override;
    void release_surface(GPUSurface& surface) override;
    void upload_surface(GPUSurface& surface, const std::vector<std::uint32_t>& words) override;
    void read_surface(GPUSurface& surface, std::vector<std::uint32_t>& words) override;
    void create_input(GPUInput& input, std::uint32_t capacity) override;
    void release_input(GPUInput& input) override;
    void upload_input(GPUInput& input, const std::uint32_t* words, std::uint32_t count) override;
    void dispatch(const FrameConstants& frame, const BatchInputs& inputs, const DispatchTargets& targets,
                  const CommandBatch& batch) override;
    bool create_timeline(TimelineSlot& slot) override;
    void begin_timeline(TimelineSlot& slot) override;
    void end_timeline(TimelineSlot& slot) override;
    bool read_timeline(TimelineSlot& slot, TimelineResult& result) override;
    void release_timeline(TimelineSlot& slot) override;

    // While held, timeline results are not ready yet (as on a GPU that has
    // not finished the measured work); measuring goes on.
    void hold_timeline(bool held) { timeline_held_ = held; }

    // What the device was asked to do.
    const std::vector<Dispatch>& dispatches() const { return dispatches_; }
    const std::vector<std::uint32_t>& input_capacities() const { return input_capacities_; }
    std::uint64_t surface_reads() const { return surface_reads_; }
    std::uint64_t live_surfaces() const { return live_surfaces_; }

private:
    struct Span {
        std::uint64_t begin = 0, end = 0;
    };
    CommandExecutor executor_;
    CommandBatch staged_;
    std::vector<Dispatch> dispatches_;
    std::vector<std::uint32_t> input_capacities_;
    std::map<const TimelineSlot*, Span> spans_;
    std::uint64_t surface_reads_ = 0, live_surfaces_ = 0;
    std::uint64_t surface_memory_ = 0, surface_bytes_ = 0;
    bool timeline_held_ = false;
};

} // namespace krvl::gpu
