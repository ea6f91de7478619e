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
    // Starts drawing the batch on the lanes other than the caller's and
    // returns at once; the batch stays untouched until finish(). A batch
    // started earlier is finished first (so is it by execute()).
    void start(const CommandBatch& batch, const SurfaceBinding& binding);
    // Whether the started batch is drawn (true without one).
    bool settled() const { return pool_.settled(); }
    // Draws what is left of the started batch here and waits for the lanes.
    void finish() { pool_.finish(); }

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
    // A new run's texel-cache generations for every lane.
    void begin_run();
    void draw_tile(Lane& lane, const CommandBatch& batch, const SurfaceBinding& binding, const Tile& tile);
    void draw_record(Lane& lane, const CommandBatch& batch, const SurfaceBinding& binding, std::uint32_t offset,
                     const raster::PixelBox& clip);

    WorkerPool pool_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::uint64_t runs_ = 0;  // batches executed (texel-cache generations)
    // The started batch's tiles and binding, read by the lanes.
    std::vector<Tile> started_tiles_;
    SurfaceBinding started_binding_;
};

// A raster back end that records an interpreter's primitives into batches,
// one per colour surface, and draws each batch with a CommandExecutor when
// the images change, when RDRAM under its images is read back and at the
// end of the list. While the list goes on, the records so far are handed to
// the executor's other lanes whenever they are idle, so that drawing the
// surface overlaps recording it (each bin still draws its records in order).
class CommandRaster : public RasterBackend {
public:
    explicit CommandRaster(CommandExecutor& executor) : executor_(executor), recorder_(batch_) {}
    ~CommandRaster() override;

    // Records gathered before they are handed to idle lanes (fewer would
    // wake the lanes for little work).
    static constexpr std::uint32_t hand_off_records = 64;

    void triangle(F3DEX2Interpreter&, const Vertex3D&, const Vertex3D&, const Vertex3D&) override;
    void line(F3DEX2Interpreter&, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat, float width) override;
    void rectangle(F3DEX2Interpreter&, int x0, int y0, int x1, int y1, bool fill, std::uint32_t tile, float s,
                   float t, float dsdx, float dtdy, bool flip) override;
    void readback(F3DEX2Interpreter&, std::uint64_t address, std::uint64_t length) override;
    void images_changing(F3DEX2Interpreter&) override;

    // Drops a batch left open by a list that did not finish (records not
    // yet handed to the lanes are not drawn); the next primitive opens a new
    // one.
    void discard();

    std::uint64_t batches() const { return batches_; }
    std::uint64_t records() const { return records_; }
    // Times records were handed to idle lanes before their batch ended.
    std::uint64_t hand_offs() const { return hand_offs_; }

protected:
    // Draws the rest of a closed batch into its surfaces, on every lane
    // (records handed off earlier are already drawn).
    virtual void draw(const CommandBatch& batch, const SurfaceBinding& binding) { executor_.execute(batch, binding); }

private:
    // Opens (or keeps) the batch of the current colour image and binds the
    // depth image when the primitive reads it; the primitive's draw context.
    // False when there is nothing to draw into.
    bool bind(F3DEX2Interpreter& gi, raster::Primitive primitive, raster::DrawContext& context);
    // A record was added: hands the open batch's records to the lanes when
    // they are idle and enough have gathered.
    void recorded();
    void flush();

    CommandExecutor& executor_;
    CommandBatch batch_;
    CommandRecorder recorder_;
    SurfaceBinding binding_;
    // The records handed to the lanes, drawn while batch_ gathers the next.
    CommandBatch handed_;
    bool open_ = false;
    bool handed_off_ = false;  // the open batch has handed records off
    std::uint64_t batches_ = 0, records_ = 0, hand_offs_ = 0;
};

} // namespace krvl::gpu
