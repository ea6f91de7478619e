#pragma once
// Frame output: the last presented frame, the letterbox rule of the window
// output, RGBA5551 conversion, BMP screenshots and the VI frame layout.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <zaziridured/rdram.hpp>

namespace krvl {

// RGBA5551: red bits 11-15, green 6-10, blue 1-5, coverage bit 0.
inline constexpr std::uint8_t expand_5bit(std::uint32_t v) { return static_cast<std::uint8_t>(v * 255u / 31u); }
inline constexpr std::uint32_t rgba5551_to_xrgb8888(std::uint16_t p) {
    return (std::uint32_t(expand_5bit((p >> 11) & 0x1F)) << 16) | (std::uint32_t(expand_5bit((p >> 6) & 0x1F)) << 8) |
           std::uint32_t(expand_5bit((p >> 1) & 0x1F));
}

// Where a frame goes inside a client area of w x h, and the black bars.
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};
struct LetterboxLayout {
    bool draw = false;                 // false when the client area is empty
    int x = 0, y = 0, w = 0, h = 0;    // target rectangle
    std::vector<Rect> bars;            // in painting order: sides, then above and below
};
LetterboxLayout letterbox_layout(int client_width, int client_height, float aspect);

// Writes width x height 16-bit pixels starting at buffer + offset as a
// 24-bit bottom-up BMP file. Nothing is written (false) when width or height
// is outside 1..4096, the pixels pass buffer_size or the file cannot be
// written; an existing file is replaced by a complete copy. Prints the
// "[Screenshot] Saved" line on success.
bool save_fb_to_bmp(const std::filesystem::path& path, const std::uint8_t* buffer, std::uint32_t offset,
                    std::uint32_t width, std::uint32_t height, std::uint64_t buffer_size);

// The bytes save_fb_to_bmp writes (empty under the same conditions).
std::vector<std::uint8_t> encode_bmp(const std::uint8_t* buffer, std::uint32_t offset, std::uint32_t width,
                                     std::uint32_t height, std::uint64_t buffer_size);

// The second half of save_fb_to_bmp: writes the bytes encode_bmp made of the
// image at offset and prints the "[Screenshot] Saved" line (false, and no
// file, when the bytes are empty or cannot be written).
bool write_bmp_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& file, std::uint32_t offset,
                    std::uint32_t width, std::uint32_t height);

// Frame layout derived from the VI registers: all zero when they describe no
// usable frame.
struct FrameLayout {
    std::uint32_t origin = 0; // offset in console memory, 29 bits
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool is16 = false;
    bool valid() const { return width != 0; }
    bool operator==(const FrameLayout&) const = default;
};

// The VI register values the layout rule reads.
struct ViScanout {
    std::uint32_t status = 0, origin = 0, width = 0, h_start = 0, v_start = 0, x_scale = 0, y_scale = 0;
};
FrameLayout vi_frame_layout(const ViScanout& regs);

// Any register block with the console's register names (the OS layer's
// ViRegs among them).
template <class Regs>
    requires requires(const Regs& r) {
        { r.status } -> std::convertible_to<std::uint32_t>;
        { r.origin } -> std::convertible_to<std::uint32_t>;
        { r.width } -> std::convertible_to<std::uint32_t>;
        { r.h_start } -> std::convertible_to<std::uint32_t>;
        { r.v_start } -> std::convertible_to<std::uint32_t>;
        { r.x_scale } -> std::convertible_to<std::uint32_t>;
        { r.y_scale } -> std::convertible_to<std::uint32_t>;
    } && (!std::same_as<Regs, ViScanout>)
FrameLayout vi_frame_layout(const Regs& r) {
    return vi_frame_layout(ViScanout{r.status, r.origin, r.width, r.h_start, r.v_start, r.x_scale, r.y_scale});
}

} // namespace krvl

// The last frame put on the screen, from which screenshots are written.
class PresentedFrame {
public:
    // A higher-resolution stand-in for the native frame at origin (the HD
    // worker's resident frame or the interpreter's surface cache). Called
    // under the frame's mutex; returns false to keep the native frame.
    class HdSource {
    public:
        virtual ~HdSource() = default;
        virtual bool fetch(std::uint32_t origin, std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint16_t>& pixels, std::uint32_t& out_width,
                           std::uint32_t& out_height) = 0;
    };

    // Refreshes the frame from the scan-out at origin: unchanged when origin
    // is 0 or the frame passes the end of console memory; the aspect becomes
    // 8/3 for 640 x 116..124, else 4/3; then the HD source's frame when it has
    // one, else width x height host 16-bit values copied from rdram + origin.
    void update(const std::uint8_t* rdram, std::uint32_t origin, std::uint32_t width, std::uint32_t height,
                HdSource* hd = nullptr);

    // Zeroes the pixels, keeping the size.
    void clear();

    // Writes the frame as a BMP file; nothing (false) when there are no pixels.
    bool save(const std::filesystem::path& path) const;

    struct Snapshot {
        std::vector<std::uint16_t> pixels;
        std::uint32_t width = 0, height = 0;
        float aspect = 4.0f / 3.0f;
    };
    Snapshot snapshot() const;

    std::mutex& mutex() const { return mutex_; }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> pixels_;
    std::uint32_t width_ = 0, height_ = 0;
    float aspect_ = 4.0f / 3.0f;
};
