// GPURaster recording: the HD box of each primitive, binding the colour and
// depth surfaces, and the GPU surface cache.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "graphics/gbi.hpp"
#include "graphics/rdp.hpp"
#include "gpu/gpu_raster_impl.hpp"

namespace gpu = krvl::gpu;
using krvl::raster::PixelBox;

namespace krvl::gpu {

// Carries its message to std::runtime_error; surface() throws it when every cached surface is in
// use this frame or when the HD target is not wider than the native image.
FrameUnsupported::FrameUnsupported(const char* what) : std::runtime_error(what) {}

} // namespace krvl::gpu

namespace {

using u32 = std::uint32_t;

// The cycle-type bits of othermode_h; copy_mode compares them with copy_cycle.
constexpr u32 cycle_type_mask = 0x300000;
constexpr u32 copy_cycle = 0x200000;
// The colour image size value that surface() accepts; images of any other size return null and are
// not drawn on the GPU.
constexpr u32 bytes_16bit = 2;

// A scaled box edge as a whole pixel. Positions from a damaged list may be
// huge or not numbers: they are held where every box is clamped from.
int pixel_edge(float edge) {
    // 2^24 = 16777216 fits an int, so the cast cannot overflow: an edge of 1e30 becomes 16777216
    // and NaN becomes 0. clamp_box later brings every edge into the surface.
    constexpr float limit = float(1 << 24);
    if (std::isnan(edge)) return 0;
    return int(std::clamp(edge, -limit, limit));
}

bool copy_mode(const F3DEX2Interpreter& gi) { return (gi.othermode_h & cycle_type_mask) == copy_cycle; }

// HD pixels per native pixel of the colour image (1 without an HD surface).
void colour_scale(F3DEX2Interpreter& gi, float& scale_x, float& scale_y) {
    // Acquired at the native height of the colour image; a target without pixels leaves both
    // scales at 1.
    const u32 width = gi.color_image.width;
    const RenderTarget target = gi.surfaces.acquire(gi.rdram, gi.color_image.address, width,
                                                    GPURaster::Impl::native_height(gi, width), false);
    scale_x = target.pixels ? target.scale_x : 1.0f;
    scale_y = target.pixels ? target.scale_y : 1.0f;
}

// The box of native [low, high) ranges limited to the scissor, the image and
// 0, in HD pixels: the low edges floored, the high edges ceiled.
PixelBox geometry_box(F3DEX2Interpreter& gi, float min_x, float min_y, float max_x, float max_y) {
    // Example with scale 2, scissor.ulx 0, lrx 320 and width 320: min_x 10.3 gives floor(20.6) =
    // 20 and max_x 50.2 gives ceil(100.4) = 101. Low edges are first raised to the scissor and 0,
    // and high edges lowered to the scissor and the image.
    float scale_x, scale_y;
    colour_scale(gi, scale_x, scale_y);
    const float width = float(gi.color_image.width);
    const float height = float(GPURaster::Impl::native_height(gi, gi.color_image.width));
    const auto& scissor = gi.scissor;
    PixelBox box;
    box.x0 = pixel_edge(std::floor(std::max(min_x, float(std::max(scissor.ulx, 0))) * scale_x));
    box.y0 = pixel_edge(std::floor(std::max(min_y, float(std::max(scissor.uly, 0))) * scale_y));
    box.x1 = pixel_edge(std::ceil(std::min(max_x, std::min(float(scissor.lrx), width)) * scale_x));
    box.y1 = pixel_edge(std::ceil(std::min(max_y, std::min(float(scissor.lry), height)) * scale_y));
    return box;
}

// Depth is used only when the z-buffer bit is set and a depth image address is set (nonzero).
bool depth_for_geometry(const F3DEX2Interpreter& gi) {
    return (gi.geometry_mode & gbi::G_ZBUFFER) != 0 && gi.depth_image != 0;
}

} // namespace

void GPURaster::triangle(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c) {
    // The box is the extent of the three screen positions, before scissor and surface limits.
    PixelBox box = geometry_box(gi, std::min({a.screen_x, b.screen_x, c.screen_x}),
                                std::min({a.screen_y, b.screen_y, c.screen_y}),
                                std::max({a.screen_x, b.screen_x, c.screen_x}),
                                std::max({a.screen_y, b.screen_y, c.screen_y}));
    gpu::DepthMode mode;
    // state() must run first: it binds `color`, which clamp_box measures against. It also takes
    // the TMEM snapshot, so a primitive whose box then turns out empty has still been snapshotted.
    if (!impl_->state(gi, depth_for_geometry(gi), true, mode) || !impl_->clamp_box(box)) return;
    impl_->recorder.triangle(gi, a, b, c, box, mode);
}

void GPURaster::line(F3DEX2Interpreter& gi, const Vertex3D& a, const Vertex3D& b, const Vertex3D& flat,
                     float width) {
    // The box grows by half the width on every side; a width of 2 widens each side by 1 native
    // pixel.
    const float half = width * 0.5f;
    PixelBox box = geometry_box(gi, std::min(a.screen_x, b.screen_x) - half, std::min(a.screen_y, b.screen_y) - half,
                                std::max(a.screen_x, b.screen_x) + half, std::max(a.screen_y, b.screen_y) + half);
    gpu::DepthMode mode;
    if (!impl_->state(gi, depth_for_geometry(gi), true, mode) || !impl_->clamp_box(box)) return;
    impl_->recorder.line(gi, a, b, flat, width, box, mode);
}

void GPURaster::rectangle(F3DEX2Interpreter& gi, int x0, int y0, int x1, int y1, bool fill, std::uint32_t tile,
                          float s, float t, float dsdx, float dtdy, bool flip) {
    const bool copy = copy_mode(gi);
    // Outside copy mode the lower-right edge is exclusive. With the increment, x0 0 and x1 7 cover
    // 8 pixels.
    if (!fill && copy) {
        // Copy mode includes the lower-right edge.
        ++x1;
        ++y1;
    }
    float scale_x, scale_y;
    colour_scale(gi, scale_x, scale_y);
    const int width = int(gi.color_image.width);
    const int height = int(Impl::native_height(gi, gi.color_image.width));
    const auto& scissor = gi.scissor;
    PixelBox box;
    // Here the low edges are ceiled, unlike geometry_box, which floors them. For example, x0 3 at
    // scale 1.5 gives ceil(4.5) = 5.
    box.x0 = pixel_edge(std::ceil(float(std::max(std::max(x0, 0), scissor.ulx)) * scale_x));
    box.y0 = pixel_edge(std::ceil(float(std::max(std::max(y0, 0), scissor.uly)) * scale_y));
    box.x1 = pixel_edge(std::ceil(float(std::min({x1, width, scissor.lrx})) * scale_x));
    box.y1 = pixel_edge(std::ceil(float(std::min({y1, height, scissor.lry})) * scale_y));
    // Only textured rectangles outside copy mode can use depth, and only when a depth image is
    // set.
    const bool depth_wanted = !fill && !copy && gi.depth_image != 0;
    gpu::DepthMode mode;
    // Fill rectangles do not read TMEM, so only textured ones take a snapshot (names_tmem).
    if (!impl_->state(gi, depth_wanted, !fill, mode) || !impl_->clamp_box(box)) return;
    if (fill)
        impl_->recorder.fill_rectangle(gi, x0, y0, box);
    else
        impl_->recorder.texture_rectangle(gi, x0, y0, tile, s, t, dsdx, dtdy, flip, box, mode);
}

// Returns false when no colour surface is bound or when the box has no area after clamping to the
// surface's HD size.
bool GPURaster::Impl::clamp_box(PixelBox& box) const {
    if (!color) return false;
    box.x0 = std::clamp(box.x0, 0, int(color->hd_width));
    box.x1 = std::clamp(box.x1, 0, int(color->hd_width));
    box.y0 = std::clamp(box.y0, 0, int(color->hd_height));
    box.y1 = std::clamp(box.y1, 0, int(color->hd_height));
    return box.x0 < box.x1 && box.y0 < box.y1;
}

bool GPURaster::Impl::state(F3DEX2Interpreter& gi, bool depth_wanted, bool names_tmem, gpu::DepthMode& mode) {
    GPUSurface* colour = surface(gi, gi.color_image.address);
    // The depth surface is looked up with the colour image's size and width, as surface() uses
    // them for any address.
    GPUSurface* depth_surface = depth_wanted ? surface(gi, gi.depth_image) : nullptr;
    // A depth image that is the colour image is not bound on its own.
    GPUSurface* bound_depth = depth_surface != colour ? depth_surface : nullptr;
    // A new batch starts when the colour surface changes, when wanted depth differs from the bound
    // one, when the depth image is the colour image, or when more than 8191 records are queued.
    const bool rebind = colour != color || (depth_wanted && (depth_surface != depth || depth_surface == colour)) ||
                        batch.record_count() > max_queued_records;
    if (rebind) {
        // flush() dispatches the queued records to the old colour and depth surfaces, so it must
        // come before they are replaced.
        flush();
        color = colour;
        depth = bound_depth;
        // The batch is begun at the surface's HD size; its scale arguments are overwritten just
        // below.
        if (colour) batch.begin(colour->hd_width, colour->hd_height, 1.0f, 1.0f);
        recorder.reset();
    }
    if (!colour) return false;
    // Example: hd_width 1280 over a native width of 320 gives a scale of 4.
    scale_x = float(colour->hd_width) / float(gi.color_image.width);
    scale_y = float(colour->hd_height) / float(native_height(gi, gi.color_image.width));
    batch.frame.scale_x = scale_x;
    batch.frame.scale_y = scale_y;
    if (!depth_wanted || !depth_surface)
        mode = gpu::depth_none;
    else
        mode = depth_surface == colour ? gpu::depth_in_color : gpu::depth_separate;
    // The snapshot is taken after any recorder reset, so a new batch gets its own first snapshot.
    if (names_tmem) recorder.snapshot(gi);
    return true;
}

GPURaster::Impl::GPUSurface* GPURaster::Impl::surface(F3DEX2Interpreter& gi, u32 address) {
    if (gi.color_image.size != bytes_16bit) return nullptr;  // only 16-bit images are drawn on the GPU
    // A change of the HD target height makes every cached surface the wrong size. The queued batch
    // still names them, so it is dispatched before they are all released.
    if (gi.surfaces.target_height != surfaces_height) {
        flush();
        release_surfaces();
        surfaces_height = gi.surfaces.target_height;
    }
    const u32 width = gi.color_image.width, height = native_height(gi, width);
    const u64 key = surface_key(address, width);
    GPUSurface* found = nullptr;
    if (auto it = gpu_surfaces.find(key); it != gpu_surfaces.end()) {
        // If the height matches and the surface was used this frame, it is returned without a new
        // upload. If it is from an earlier frame, its buffer is reused but refilled below. If the
        // height differs, the surface is dropped, and the queued commands and bindings that may
        // name it are flushed and cleared first.
        if (it->second->height == height) {
            if (it->second->frame == frame) return it->second.get();
            found = it->second.get();
        } else {
            flush();
            color = depth = nullptr;
            raster_device->release_surface(*it->second);
            gpu_surfaces.erase(it);
        }
    }
    // Eviction chooses the lowest lru among surfaces not used this frame. If all 8 were used this
    // frame, nothing can go, and the frame is refused by throwing.
    if (!found && gpu_surfaces.size() >= max_surfaces) {
        auto oldest = gpu_surfaces.end();
        for (auto it = gpu_surfaces.begin(); it != gpu_surfaces.end(); ++it)
            if (it->second->frame != frame && (oldest == gpu_surfaces.end() || it->second->lru < oldest->second->lru))
                oldest = it;
        if (oldest == gpu_surfaces.end()) throw gpu::FrameUnsupported("GPU surface cache limit reached");
        raster_device->release_surface(*oldest->second);
        gpu_surfaces.erase(oldest);
    }
    // When the target has no pixels, the function returns null before any cache entry is made.
    const RenderTarget target = gi.surfaces.acquire(gi.rdram, address, width, height, true);
    if (!target.pixels) return nullptr;
    if (target.scale_x <= 1.0f) throw gpu::FrameUnsupported("Unsupported GPU framebuffer width");
    // The staging vector takes width × height words of the HD target, the whole surface, for the
    // upload below.
    upload.assign(target.pixels, target.pixels + std::size_t(target.width) * target.height);
    if (!found) {
        auto created = std::make_unique<GPUSurface>();
        created->address = address;
        created->width = width;
        created->height = height;
        created->hd_width = target.width;
        created->hd_height = target.height;
        raster_device->create_surface(*created);
        found = created.get();
        gpu_surfaces[key] = std::move(created);
        ++counters.surface_allocations;
    }
    // Every first use in a frame uploads the CPU's current HD pixels. It then marks the surface as
    // this frame's, stamps it most recently used, clears dirty, and gives it a new content
    // sequence.
    raster_device->upload_surface(*found, upload);
    found->frame = frame;
    found->lru = ++use_tick;
    found->dirty = false;
    found->sequence = ++content_sequence;
    return found;
}
