// The CPU executor of raster command batches: each bin's records are drawn,
// in order, by the software rasteriser clipped to that bin, so its results
// are the software HD replay's. Bins are independent and spread over a pool
// of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/f3dex2.hpp"
#include "graphics/gpu_commands.hpp"
#include "graphics/software_raster.hpp"
#include "graphics/worker_pool.hpp"

namespace krvl::gpu {

// Where a batch draws: its colour and depth surfaces and the native image
// the primitives were set up against.
struct SurfaceBinding {
    std::uint32_t color_address = 0;
    RenderTarget color;
    std::uint32_t depth_image = 0;  // 0: none
    RenderTarget depth;             // when the depth image is not the colour image
    std::uint32_t image_width = 0, image_height = 0;
};

class CommandExecutor {
public:
    // lanes: threads drawing bins (0: one per core of the machine).
    explicit CommandExecutor(unsigned lanes = 0);
    ~CommandExecutor();

    unsigned lanes() const { return pool_.lanes(); }
    // Draws every bin of the batch (bins must be built).
    void execute(const CommandBatch& batch, const SurfaceBinding& binding);

private:
    struct Lane;
    void draw_bin(Lane& lane, const CommandBatch& batch, const SurfaceBinding& binding, std::uint32_t bin);

    WorkerPool pool_;
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// A raster back end that records an interpreter's primitives into batches,
// one per colour surface, and draws each batch with a CommandExecutor when
// the images change, when RDRAM under its images is read back and at the
// end of the list.
class CommandRaster : public RasterBackend {
public:
    explicit CommandRaster(CommandExecutor& executor) : executor_(executor), recorder_(batch_) {}

    void triangle(F3DEX2Interpreter&, const Vertex3D&, const Vertex3D&, const Vertex3D&) override;
    void line(F3DEX2Interpreter&, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat, float width) override;
    void rectangle(F3DEX2Interpreter&, int x0, int y0, int x1, int y1, bool fill, std::uint32_t tile, float s,
                   float t, float dsdx, float dtdy, bool flip) override;
    void readback(F3DEX2Interpreter&, std::uint64_t address, std::uint64_t length) override;
    void images_changing(F3DEX2Interpreter&) override;

    // Drops a batch left open by a list that did not finish (nothing of it
    // is drawn); the next primitive opens a new one.
    void discard() { open_ = false; }

    std::uint64_t batches() const { return batches_; }
    std::uint64_t records() const { return records_; }

private:
    // Opens (or keeps) the batch of the current colour image and binds the
    // depth image when the primitive reads it; the primitive's draw context.
    // False when there is nothing to draw into.
    bool bind(F3DEX2Interpreter& gi, raster::Primitive primitive, raster::DrawContext& context);
    void flush();

    CommandExecutor& executor_;
    CommandBatch batch_;
    CommandRecorder recorder_;
    SurfaceBinding binding_;
    bool open_ = false;
    std::uint64_t batches_ = 0, records_ = 0;
};

} // namespace krvl::gpu
