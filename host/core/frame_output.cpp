// Letterboxing, BMP screenshots, the VI frame layout and the presented frame.

#include "host/frame_output.hpp"
#include "krvl/durable_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

namespace krvl {

// Places a 4:3 picture, or one half as tall when aspect exceeds 2, inside the client area, and
// lists the bars around it. A zero or negative client size returns draw == false with no bars.
LetterboxLayout letterbox_layout(int client_width, int client_height, float aspect) {
    LetterboxLayout out;
    const long long W = client_width, H = client_height;
    if (W < 1 || H < 1) return out;
    out.draw = true;
    const bool wide = aspect > 2.0f;
    long long x = 0, y = 0, w = 0, h = 0;
    bool bars_vertical = false;   // above and below
    bool bars_horizontal = false; // left and right
    // This is the picture height at full client width. For example, with W=800 and H=700, fit_h is
    // 600, so the picture is 800x600 at y=50 with bars above and below.
    const long long fit_h = 3 * W / 4;
    // Clients two or fewer pixels wide, and tiny wide-mode clients, get a one-row picture centred
    // vertically.
    if (W <= 2 || (fit_h <= H && wide && W <= 5)) {
        w = W, h = 1, x = 0, y = (H - 1) / 2;
        // A gap of one pixel or less gets no bars.
        bars_vertical = H - 1 > 1;
    } else if (fit_h <= H && !wide) {
        w = W, h = fit_h, x = 0, y = (H - h) / 2;
        bars_vertical = H - h > 1;
    } else if (fit_h <= H) {
        // Wide mode at full width uses half the 4:3 height. For example, W=800 gives h=300.
        w = W, h = 3 * W / 8, x = 0, y = (H - h) / 2;
        bars_vertical = H - h > 1;
    } else if (H == 1) {
        // When the client is too short for full width and only one row tall, a single centred
        // pixel is drawn.
        w = 1, h = 1, x = (W - 1) / 2, y = 0;
        bars_horizontal = true;
    } else if (!wide) {
        // The picture fills the height and is centred horizontally. For example, W=1000 and H=600
        // give w=800 at x=100, with bars left and right.
        w = 4 * H / 3, h = H, x = (W - w) / 2, y = 0;
        bars_horizontal = W - w > 1;
    } else {
        // Wide mode when the client is too short keeps the 4:3 width but half the height. Clients
        // three rows or shorter get one row, so bars can appear on all four sides.
        w = 4 * H / 3, h = H <= 3 ? 1 : H / 2, x = (W - w) / 2, y = (H - h) / 2;
        bars_horizontal = W - w > 1;
        bars_vertical = H - h > 1;
    }
    out.x = static_cast<int>(x), out.y = static_cast<int>(y), out.w = static_cast<int>(w), out.h = static_cast<int>(h);
    if (bars_horizontal) {
        // Bars are given as left, top, right and bottom edges. The left bar ends at the picture's
        // x, and the right bar starts at x + w.
        out.bars.push_back({0, 0, out.x, client_height});
        out.bars.push_back({out.x + out.w, 0, client_width, client_height});
    }
    if (bars_vertical) {
        out.bars.push_back({0, 0, client_width, out.y});
        out.bars.push_back({0, out.y + out.h, client_width, client_height});
    }
    return out;
}

namespace {

// Writes the low 16 bits of v in little-endian order, as the BMP header requires.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

std::string path_text(const std::filesystem::path& p) {
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

} // namespace

// Returns an empty vector unless both dimensions are 1 to 4096 and the source span fits
// buffer_size. The span is checked in 64-bit arithmetic, so the product cannot wrap.
std::vector<std::uint8_t> encode_bmp(const std::uint8_t* buffer, std::uint32_t offset, std::uint32_t width,
                                     std::uint32_t height, std::uint64_t buffer_size) {
    if (buffer == nullptr || width < 1 || width > 4096 || height < 1 || height > 4096 ||
        std::uint64_t(offset) + std::uint64_t(width) * height * 2 > buffer_size) {
        return {};
    }
    // 24-bit rows are padded to a multiple of four bytes. For example, width 5 needs 15 bytes and
    // gets a stride of 16.
    const std::uint32_t stride = (3 * width + 3) & ~3u;
    const std::uint32_t image_bytes = stride * height;
    // The 54 bytes cover the 14-byte file header and the 40-byte info header. The zero fill leaves
    // compression and the resolution fields at 0.
    std::vector<std::uint8_t> file(54 + std::size_t(image_bytes), 0);
    file[0] = 'B';
    file[1] = 'M';
    // Header fields in order: total file size, pixel data offset, info header size, width, height
    // (positive, so rows are bottom-up), one plane, 24 bits per pixel, and image byte count.
    put32(file, 2, 54 + image_bytes);
    put32(file, 10, 54);
    put32(file, 14, 40);
    put32(file, 18, width);
    put32(file, 22, height);
    put16(file, 26, 1);
    put16(file, 28, 24);
    put32(file, 34, image_bytes);
    // Bottom-up: the file's first row is the image's last row.
    const std::uint8_t* pixels = buffer + offset;
    for (std::uint32_t file_row = 0; file_row < height; ++file_row) {
        const std::uint32_t image_row = height - 1 - file_row;
        std::uint8_t* out = file.data() + 54 + std::size_t(file_row) * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint16_t p;
            // memcpy reads the halfword without needing alignment and in host byte order.
            std::memcpy(&p, pixels + (std::size_t(image_row) * width + x) * 2, 2);
            // Bits 1-5, 6-10 and 11-15 fill the blue, green and red bytes, in the B, G, R order
            // BMP stores. Bit 0 is dropped.
            out[3 * x + 0] = expand_5bit((p >> 1) & 0x1F);
            out[3 * x + 1] = expand_5bit((p >> 6) & 0x1F);
            out[3 * x + 2] = expand_5bit((p >> 11) & 0x1F);
        }
    }
    return file;
}

bool save_fb_to_bmp(const std::filesystem::path& path, const std::uint8_t* buffer, std::uint32_t offset,
                    std::uint32_t width, std::uint32_t height, std::uint64_t buffer_size) {
    // Invalid input produces an empty vector from encode_bmp, which write_bmp_file rejects.
    return write_bmp_file(path, encode_bmp(buffer, offset, width, height, buffer_size), offset, width, height);
}

bool write_bmp_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& file, std::uint32_t offset,
                    std::uint32_t width, std::uint32_t height) {
    if (file.empty()) return false;
    // The console line is printed only after the file was replaced.
    if (!durable::replace_contents(path, std::as_bytes(std::span(file.data(), file.size())))) return false;
    std::ostringstream line;
    line << "  [Screenshot] Saved " << path_text(path) << " from origin=0x" << std::hex << offset << std::dec << " ("
         << width << "x" << height << ")\n";
    // The whole line is formatted first and then written to std::cout in one call.
    std::cout << line.str() << std::flush;
    return true;
}

// Derives the framebuffer region from the scanout registers. Any out-of-range value returns a
// default FrameLayout.
FrameLayout vi_frame_layout(const ViScanout& regs) {
    const std::uint32_t W = regs.width;
    // Keeps the low 29 address bits before the zero check.
    const std::uint32_t origin = regs.origin & 0x1FFFFFFF;
    if (W < 1 || W > 2048 || origin == 0) return {};
    const std::uint32_t xs = regs.x_scale & 0xFFF, ys = regs.y_scale & 0xFFF;
    if (xs == 0 || ys == 0) return {};
    // The span is the low 10 bits minus bits 16-25. A zero or reversed span rejects the frame.
    const int h_span = int(regs.h_start & 0x3FF) - int((regs.h_start >> 16) & 0x3FF);
    const int v_span = int(regs.v_start & 0x3FF) - int((regs.v_start >> 16) & 0x3FF);
    if (h_span <= 0 || v_span <= 0) return {};
    std::uint32_t width = W;
    float factor = 1.0f;
    // A one-pixel-wide framebuffer cannot be halved.
    if ((regs.status & 0x40) != 0 && W >= 2 && float(W) / 1.875f > float(h_span) * float(xs) / 1024.0f) {
        width = W >> 1;
        factor = float(W) / float(width);
    }
    // For example, v_span=474, ys=1024 and factor 1 give 237 lines.
    const long lines = std::lroundf(float(v_span) * float(ys) / 2048.0f * factor);
    // Rounds lines + 2 to the nearest multiple of four. For example, 237 gives round(59.75) × 4 =
    // 240.
    const long height = std::lroundf(float(lines + 2) * 0.25f) * 4;
    if (height < 1 || height > 1024) return {};
    if (!zaziridured::rdram_span_fits(origin, std::uint64_t(width) * height * 2)) return {};
    // The last field is true only when the low two status bits equal 2.
    return FrameLayout{origin, width, static_cast<std::uint32_t>(height), (regs.status & 3) == 2};
}

} // namespace krvl

// Ignores a source that is null, has origin 0, or does not fit in RDRAM, and keeps the previous
// frame. All state changes happen under mutex_.
void PresentedFrame::update(const std::uint8_t* rdram, std::uint32_t origin, std::uint32_t width,
                            std::uint32_t height, HdSource* hd) {
    if (rdram == nullptr || origin == 0 ||
        !zaziridured::rdram_span_fits(origin, std::uint64_t(width) * height * 2)) {
        return;
    }
    std::lock_guard lock(mutex_);
    // A 640-wide frame 116 to 124 lines tall is marked 8:3, and every other size 4:3.
    aspect_ = (width == 640 && height >= 116 && height <= 124) ? 8.0f / 3.0f : 4.0f / 3.0f;
    if (hd != nullptr) {
        std::vector<std::uint16_t> pixels;
        std::uint32_t w = 0, h = 0;
        // The HD source's frame is used only if it has nonzero dimensions and enough pixels. Extra
        // pixels are trimmed to exactly w × h.
        if (hd->fetch(origin, width, height, pixels, w, h) && w != 0 && h != 0 &&
            std::uint64_t(w) * h <= pixels.size()) {
            pixels.resize(std::size_t(w) * h);
            pixels_ = std::move(pixels);
            width_ = w;
            height_ = h;
            return;
        }
    }
    // Otherwise the frame is copied raw from RDRAM at two bytes per pixel. A zero dimension leaves
    // the frame empty and skips the copy.
    pixels_.resize(std::size_t(width) * height);
    if (!pixels_.empty()) std::memcpy(pixels_.data(), rdram + origin, pixels_.size() * 2);
    width_ = width;
    height_ = height;
}

void PresentedFrame::clear() {
    std::lock_guard lock(mutex_);
    // Blanks the pixels but keeps the size and dimensions, so a later save still writes a black
    // frame.
    std::fill(pixels_.begin(), pixels_.end(), std::uint16_t(0));
}

// Written from a copy: the file write and its console line must not hold
// up the Gfx thread, which updates the frame.
bool PresentedFrame::save(const std::filesystem::path& path) const {
    const Snapshot frame = snapshot();
    if (frame.pixels.empty()) return false;
    // Offset 0 with a byte size of pixels × 2 makes encode_bmp's bounds check pass exactly when
    // width × height fits the copied pixels.
    return krvl::save_fb_to_bmp(path, reinterpret_cast<const std::uint8_t*>(frame.pixels.data()), 0, frame.width,
                                frame.height, std::uint64_t(frame.pixels.size()) * 2);
}

PresentedFrame::Snapshot PresentedFrame::snapshot() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can read it without holding mutex_.
    return Snapshot{pixels_, width_, height_, aspect_};
}
