#pragma once
// Render targets and the high-resolution surface cache of an interpreter.
//
// A render target is a plain array of host 16-bit pixels (colour or depth)
// with its row pitch and the scale from native to target pixels. With a
// target height of 0 (native rendering) every request is served by the image
// in RDRAM itself; the surfaces map then stays empty. With a target height
// of 720, 1080 or 2160 lines, 320- and 640-wide images get an HD surface that
// mirrors the native image (at most 8, least recently used evicted).

#include <cstdint>
#include <map>
#include <vector>

struct RenderTarget {
    std::uint16_t* pixels = nullptr;
    std::uint32_t width = 0;   // row pitch in pixels
    std::uint32_t height = 0;
    float scale_x = 1.0f;
    float scale_y = 1.0f;
};

namespace krvl {

class WorkerPool;

class RenderSurfaces {
public:
    struct Surface {
        std::uint32_t address = 0;
        std::uint32_t width = 0, height = 0;
        std::uint32_t hd_width = 0, hd_height = 0;
        float scale_x = 1.0f, scale_y = 1.0f;
        std::uint64_t last_use = 0;
        bool dirty = false;
        std::vector<std::uint16_t> hd_pixels;
        std::vector<std::uint16_t> native;

        std::uint64_t byte_end() const { return std::uint64_t(address) + std::uint64_t(width) * height * 2; }
    };

    static constexpr std::size_t max_surfaces = 8;

    std::map<std::uint64_t, Surface> surfaces;
    std::uint32_t target_height = 0;
    std::uint64_t tick = 0;
    std::uint8_t* rdram = nullptr;
    // Spreads the upscaling of new surfaces over its lanes when set (never
    // while the pool runs something else).
    WorkerPool* pool = nullptr;

    // The pixels to draw into for a native image; empty for invalid requests.
    RenderTarget acquire(std::uint8_t* rdram, std::uint32_t address, std::uint32_t width, std::uint32_t height,
                         bool for_write);
    // True when acquire serves every request for `block` with native_target
    // (no target height and the block already bound), so a caller that has
    // checked the request itself may call native_target directly.
    bool serves_natively(const std::uint8_t* block) const {
        return target_height == 0 && block != nullptr && block == rdram;
    }
    // The image in RDRAM itself, for a valid request.
    static RenderTarget native_target(std::uint8_t* block, std::uint32_t address, std::uint32_t width,
                                      std::uint32_t height) {
        RenderTarget t;
        t.pixels = reinterpret_cast<std::uint16_t*>(block + address);
        t.width = width;
        t.height = height;
        return t;
    }

    // The HD pixels of a scanned-out region: the most recently used surface of
    // that native width whose range holds origin, from origin's row and column.
    bool copy_scanout(std::uint32_t origin, std::uint32_t width, std::uint32_t height, std::vector<std::uint16_t>& out,
                      std::uint32_t& out_width, std::uint32_t& out_height) const;

    // Drops every surface without writing back (the binding and height stay).
    // Their pixel storage is kept for the next surfaces of the same size.
    void clear();
    // Binds the cache to an RDRAM block; a different block loses its surfaces.
    void bind(std::uint8_t* block);

    // Start of a display list: surfaces whose RDRAM image changed are
    // refreshed from it.
    void refresh_from_rdram();
    // Writes one surface back into RDRAM at native size.
    void write_back(Surface& surface);
    // Writes back every dirty surface.
    void write_back_dirty();
    // Writes back every dirty surface overlapping [address, address + length).
    void write_back_overlapping(std::uint64_t address, std::uint64_t length);

private:
    // HD pixel storage of `count` pixels, from a dropped surface when one
    // had that size (its old pixels are overwritten by the caller).
    std::vector<std::uint16_t> hd_storage(std::size_t count);
    void upscale(Surface& surface);

    std::vector<std::vector<std::uint16_t>> spare_storage_;
};

} // namespace krvl
