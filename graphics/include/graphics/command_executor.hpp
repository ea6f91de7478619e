// The CPU executor of raster command batches: each bin's records are drawn,
// in order, by the software rasteriser clipped to that bin, so its results
// are the software HD replay's. Bins are independent and spread over a pool
// of threads, grouped into tiles of neighbouring bins so that a record is set
// up once per tile rather than once per bin.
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
    // The lanes' threads, free for other work between batches.
    WorkerPool& pool() { return pool_; }
    // Draws every bin of the batch (bins must be built).
    void execute(const CommandBatch& batch, const SurfaceBinding& binding);

    // Tiles a run is split into per lane (more tiles balance the lanes
    // better; fewer set records up fewer times).
    static constexpr std::uint32_t tiles_per_lane = 12;

    // A rectangle of bins drawn by one lane as one piece.
    struct Tile {
        std::uint32_t bx0, by0, bx1, by1;  // bins [bx0, bx1) x [by0, by1)
        std::uint64_t cost;                // entries of its bins: the drawing order's key
    };
    // The tiles of a batch for this executor's lanes, costliest first.
    std::vector<Tile> plan_tiles(const CommandBatch& batch) const;

private:
    struct Lane;
    void draw_tile(Lane& lane, const CommandBatch& batch, const SurfaceBinding& binding, const Tile& tile);
    void draw_record(Lane& lane, const CommandBatch& batch, const SurfaceBinding& binding, std::uint32_t offset,
                     const raster::PixelBox& clip);

    WorkerPool pool_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::uint64_t runs_ = 0;  // batches executed (texel-cache generations)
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

protected:
    // Draws a closed batch into its surfaces: the executor's lanes.
    virtual void draw(const CommandBatch& batch, const SurfaceBinding& binding) { executor_.execute(batch, binding); }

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
