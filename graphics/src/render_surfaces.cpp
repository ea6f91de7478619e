// Render-target lookup and RDRAM synchronisation of the surface cache.
// Only the native path exists so far: every request resolves to the image in
// RDRAM (scale 1), whatever the target height, and no surface is created. The
// refresh and write-back passes below work on whatever surfaces the map holds.
#include "graphics/render_surfaces.hpp"

#include <algorithm>
#include <cstring>

namespace krvl {

namespace {
constexpr std::uint64_t rdram_bytes = 0x800000;
}

void RenderSurfaces::bind(std::uint8_t* block) {
    if (block != rdram) {
        surfaces.clear();
        tick = 0;
        rdram = block;
    }
}

RenderTarget RenderSurfaces::acquire(std::uint8_t* block, std::uint32_t address, std::uint32_t width,
                                     std::uint32_t height, bool for_write) {
    RenderTarget none;
    if (width == 0 || height == 0 || block == nullptr ||
        std::uint64_t(address) + std::uint64_t(width) * height * 2 > rdram_bytes)
        return none;
    bind(block);
    // Native rendering: the image in RDRAM itself.
    RenderTarget t;
    t.pixels = reinterpret_cast<std::uint16_t*>(block + address);
    t.width = width;
    t.height = height;
    return t;
}

void RenderSurfaces::refresh_from_rdram() {
    if (!rdram) return;
    for (auto& [key, s] : surfaces) {
        const std::size_t n = std::size_t(s.width) * s.height;
        if (s.native.size() != n || s.byte_end() > rdram_bytes) continue;
        if (std::memcmp(s.native.data(), rdram + s.address, n * 2) == 0) continue;
        std::memcpy(s.native.data(), rdram + s.address, n * 2);
        for (std::uint32_t y = 0; y < s.hd_height; ++y) {
            const std::uint32_t ny = std::min<std::uint32_t>(static_cast<std::uint32_t>(y / s.scale_y), s.height - 1);
            for (std::uint32_t x = 0; x < s.hd_width; ++x) {
                const std::uint32_t nx =
                    std::min<std::uint32_t>(static_cast<std::uint32_t>(x / s.scale_x), s.width - 1);
                s.hd_pixels[std::size_t(y) * s.hd_width + x] = s.native[std::size_t(ny) * s.width + nx];
            }
        }
        s.dirty = false;
    }
}

void RenderSurfaces::write_back(Surface& s) {
    const std::size_t n = std::size_t(s.width) * s.height;
    if (s.native.size() != n || s.hd_pixels.size() != std::size_t(s.hd_width) * s.hd_height || s.hd_width == 0 ||
        s.hd_height == 0) {
        s.dirty = false;
        return;
    }
    for (std::uint32_t y = 0; y < s.height; ++y) {
        const std::uint32_t hy =
            std::min<std::uint32_t>(static_cast<std::uint32_t>((y + 0.5f) * s.scale_y), s.hd_height - 1);
        for (std::uint32_t x = 0; x < s.width; ++x) {
            const std::uint32_t hx =
                std::min<std::uint32_t>(static_cast<std::uint32_t>((x + 0.5f) * s.scale_x), s.hd_width - 1);
            s.native[std::size_t(y) * s.width + x] = s.hd_pixels[std::size_t(hy) * s.hd_width + hx];
        }
    }
    if (rdram && s.byte_end() <= rdram_bytes) std::memcpy(rdram + s.address, s.native.data(), n * 2);
    s.dirty = false;
}

void RenderSurfaces::write_back_dirty() {
    for (auto& [key, s] : surfaces)
        if (s.dirty) write_back(s);
}

void RenderSurfaces::write_back_overlapping(std::uint64_t address, std::uint64_t length) {
    for (auto& [key, s] : surfaces)
        if (s.dirty && s.address < address + length && address < s.byte_end()) write_back(s);
}

} // namespace krvl
