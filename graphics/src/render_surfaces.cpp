// Render-target lookup, HD surface creation and eviction, scan-out and RDRAM
// synchronisation of the surface cache.
#include "graphics/render_surfaces.hpp"

#include <algorithm>
#include <cstring>

#include <zaziridured/rdram.hpp>

#include "graphics/worker_pool.hpp"

namespace krvl {

namespace {
// Rows of HD pixels upscaled by one task.
constexpr std::uint32_t upscale_rows_per_task = 64;
// Rows of native pixels written back by one task.
constexpr std::uint32_t write_back_rows_per_task = 32;

// band(first_row, end_row) over [0, rows) in bands of rows_per_band rows,
// side by side on the pool when there is one and more than one band.
template <typename Band>
void for_each_band(WorkerPool* pool, std::uint32_t rows, std::uint32_t rows_per_band, const Band& band) {
    const std::uint32_t bands = (rows + rows_per_band - 1) / rows_per_band;
    if (pool == nullptr || bands < 2) {
        band(0u, rows);
        return;
    }
    pool->run(bands, [&](std::uint32_t index, unsigned) {
        band(index * rows_per_band, std::min(rows, (index + 1) * rows_per_band));
    });
}
} // namespace

// The HD pixels of a surface from its native copy, nearest neighbour: HD
// pixel (x, y) shows native pixel (x / scale_x, y / scale_y). The native
// column of each HD column is found once; a row equal to the one above is
// copied. With a pool, bands of rows are upscaled side by side.
void RenderSurfaces::upscale(Surface& s) {
    std::vector<std::uint32_t> columns(s.hd_width);
    for (std::uint32_t x = 0; x < s.hd_width; ++x)
        columns[x] = std::min<std::uint32_t>(static_cast<std::uint32_t>(static_cast<float>(x) / s.scale_x), s.width - 1);
    auto band = [&](std::uint32_t first_row, std::uint32_t end_row) {
        std::uint32_t previous_row = ~0u;
        for (std::uint32_t y = first_row; y < end_row; ++y) {
            const std::uint32_t ny =
                std::min<std::uint32_t>(static_cast<std::uint32_t>(static_cast<float>(y) / s.scale_y), s.height - 1);
            std::uint16_t* out = s.hd_pixels.data() + std::size_t(y) * s.hd_width;
            if (ny == previous_row) {
                std::memcpy(out, out - s.hd_width, std::size_t(s.hd_width) * 2);
                continue;
            }
            const std::uint16_t* in = s.native.data() + std::size_t(ny) * s.width;
            for (std::uint32_t x = 0; x < s.hd_width; ++x) out[x] = in[columns[x]];
            previous_row = ny;
        }
    };
    for_each_band(pool, s.hd_height, upscale_rows_per_task, band);
}

void RenderSurfaces::clear() {
    // At most max_surfaces spares, the oldest dropped first (a size no
    // longer asked for does not stay).
    for (auto& [key, s] : surfaces) {
        if (spare_storage_.size() >= max_surfaces) spare_storage_.erase(spare_storage_.begin());
        spare_storage_.push_back(std::move(s.hd_pixels));
    }
    surfaces.clear();
    tick = 0;
}

std::vector<std::uint16_t> RenderSurfaces::hd_storage(std::size_t count) {
    std::vector<std::uint16_t> storage;
    for (auto it = spare_storage_.begin(); it != spare_storage_.end(); ++it)
        if (it->size() == count) {
            storage = std::move(*it);
            spare_storage_.erase(it);
            return storage;
        }
    storage.resize(count);
    return storage;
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
    // An odd address (a game's choice) holds no 16-bit image.
    if (width == 0 || height == 0 || block == nullptr || (address & 1) != 0 ||
        !zaziridured::rdram_span_fits(address, std::uint64_t(width) * height * 2))
        return none;
    bind(block);
    if (target_height == 0 || (width != 320 && width != 640)) {
        // Native rendering: the image in RDRAM itself.
        return native_target(block, address, width, height);
    }

    const std::uint64_t key = (std::uint64_t(address) << 32) | width;
    auto it = surfaces.find(key);
    if (it != surfaces.end() && it->second.height != height) {
        if (it->second.dirty) write_back(it->second);
        surfaces.erase(it);
        it = surfaces.end();
    }
    if (it == surfaces.end()) {
        while (surfaces.size() >= max_surfaces) {
            auto oldest = surfaces.begin();
            for (auto s = surfaces.begin(); s != surfaces.end(); ++s)
                if (s->second.last_use < oldest->second.last_use) oldest = s;
            if (oldest->second.dirty) write_back(oldest->second);
            surfaces.erase(oldest);
        }
        const float h = static_cast<float>(target_height);
        Surface s;
        s.address = address;
        s.width = width;
        s.height = height;
        s.scale_x = width == 320 ? h / 240.0f : h / 480.0f;
        s.scale_y = height == 480 ? h / 480.0f : h / 240.0f;
        s.hd_width = static_cast<std::uint32_t>(static_cast<float>(width) * s.scale_x);
        s.hd_height = static_cast<std::uint32_t>(static_cast<float>(height) * s.scale_y);
        const std::size_t n = std::size_t(width) * height;
        s.native.resize(n);
        std::memcpy(s.native.data(), block + address, n * 2);
        s.hd_pixels = hd_storage(std::size_t(s.hd_width) * s.hd_height);
        upscale(s);
        it = surfaces.emplace(key, std::move(s)).first;
    }
    Surface& s = it->second;
    s.last_use = ++tick;
    if (for_write) s.dirty = true;
    RenderTarget t;
    t.pixels = s.hd_pixels.data();
    t.width = s.hd_width;
    t.height = s.hd_height;
    t.scale_x = s.scale_x;
    t.scale_y = s.scale_y;
    return t;
}

bool RenderSurfaces::copy_scanout(std::uint32_t origin, std::uint32_t width, std::uint32_t height,
                                  std::vector<std::uint16_t>& out, std::uint32_t& out_width,
                                  std::uint32_t& out_height) const {
    const Surface* best = nullptr;
    for (const auto& [key, s] : surfaces) {
        if (s.width != width || origin < s.address || origin >= s.byte_end()) continue;
        if (best == nullptr || s.last_use > best->last_use) best = &s;
    }
    if (best == nullptr) return false;
    out_width = static_cast<std::uint32_t>(static_cast<float>(width) * best->scale_x);
    out_height = static_cast<std::uint32_t>(static_cast<float>(height) * best->scale_y);
    if (out_width == 0 || out_height == 0 || std::uint64_t(out_width) * out_height > 0x1000000u) return false;
    if (best->hd_width == 0 || best->hd_height == 0 ||
        best->hd_pixels.size() != std::size_t(best->hd_width) * best->hd_height)
        return false;
    out.resize(std::size_t(out_width) * out_height);
    const std::uint32_t p = (origin - best->address) / 2;
    const std::uint32_t start_y = static_cast<std::uint32_t>(static_cast<float>(p / width) * best->scale_y);
    const std::uint32_t start_x = static_cast<std::uint32_t>(static_cast<float>(p % width) * best->scale_x);
    for (std::uint32_t i = 0; i < out_height; ++i) {
        const std::uint32_t row = std::min(start_y + i, best->hd_height - 1);
        for (std::uint32_t j = 0; j < out_width; ++j) {
            const std::uint32_t col = std::min(start_x + j, best->hd_width - 1);
            out[std::size_t(i) * out_width + j] = best->hd_pixels[std::size_t(row) * best->hd_width + col];
        }
    }
    return true;
}

void RenderSurfaces::refresh_from_rdram() {
    if (!rdram) return;
    for (auto& [key, s] : surfaces) {
        const std::size_t n = std::size_t(s.width) * s.height;
        if (s.native.size() != n || s.byte_end() > zaziridured::rdram_size) continue;
        if (std::memcmp(s.native.data(), rdram + s.address, n * 2) == 0) continue;
        std::memcpy(s.native.data(), rdram + s.address, n * 2);
        upscale(s);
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
    // Native pixel (x, y) takes the HD pixel under its centre; the HD
    // column of each native column is found once. With a pool, bands of
    // rows are taken side by side.
    std::vector<std::uint32_t> columns(s.width);
    for (std::uint32_t x = 0; x < s.width; ++x)
        columns[x] = std::min<std::uint32_t>(static_cast<std::uint32_t>((x + 0.5f) * s.scale_x), s.hd_width - 1);
    auto band = [&](std::uint32_t first_row, std::uint32_t end_row) {
        for (std::uint32_t y = first_row; y < end_row; ++y) {
            const std::uint32_t hy =
                std::min<std::uint32_t>(static_cast<std::uint32_t>((y + 0.5f) * s.scale_y), s.hd_height - 1);
            const std::uint16_t* in = s.hd_pixels.data() + std::size_t(hy) * s.hd_width;
            std::uint16_t* out = s.native.data() + std::size_t(y) * s.width;
            for (std::uint32_t x = 0; x < s.width; ++x) out[x] = in[columns[x]];
        }
    };
    for_each_band(pool, s.height, write_back_rows_per_task, band);
    if (rdram && s.byte_end() <= zaziridured::rdram_size) std::memcpy(rdram + s.address, s.native.data(), n * 2);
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
