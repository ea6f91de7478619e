#pragma once
// Temporary folders and ROM fixtures for the host tests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_line.hpp"
#include "host/rom_loader.hpp"
#include "temp_folder.hpp"

namespace host_test {

using TempDir = krvl_test::TempFolder;
using krvl_test::read_file;
using krvl_test::write_file;

// The fixture image: 12 MiB, big-endian header, a 4 KiB pattern at the start
// and at the end, zeros between (written sparse).
inline constexpr std::size_t fixture_edge = 0x1000;
inline constexpr std::string_view fixture_sha1 = "351f5ce43a17d51c06e9b8adf089a2eb80379da4";

inline std::vector<std::uint8_t> fixture_head() {
    std::vector<std::uint8_t> b(fixture_edge);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    b[0] = 0x80, b[1] = 0x37, b[2] = 0x12, b[3] = 0x40;
    return b;
}
inline std::vector<std::uint8_t> fixture_tail() {
    std::vector<std::uint8_t> b(fixture_edge);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return b;
}

// Applies a byte order to a big-endian range (both sizes are multiples of 4).
inline std::vector<std::uint8_t> to_order(std::vector<std::uint8_t> b, krvl::RomByteOrder order) {
    for (std::size_t i = 0; i + 3 < b.size(); i += 4) {
        if (order == krvl::RomByteOrder::ByteSwapped) {
            std::swap(b[i], b[i + 1]);
            std::swap(b[i + 2], b[i + 3]);
        } else if (order == krvl::RomByteOrder::LittleEndian) {
            std::swap(b[i], b[i + 3]);
            std::swap(b[i + 1], b[i + 2]);
        }
    }
    return b;
}

// Writes a sparse image of the given size: head at 0, tail ending at
// fixture-size (when it fits), zeros elsewhere.
inline void write_sparse_rom(const std::filesystem::path& path, const std::vector<std::uint8_t>& head,
                             const std::vector<std::uint8_t>& tail, std::uintmax_t size) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()),
                  static_cast<std::streamsize>(std::min<std::uintmax_t>(head.size(), size)));
    }
    std::filesystem::resize_file(path, size);
    if (size >= krvl::rom_image_size) {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(krvl::rom_image_size - tail.size()));
        out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    }
}

inline std::vector<std::uint8_t> fixture_image() {
    std::vector<std::uint8_t> image(krvl::rom_image_size, 0);
    const auto head = fixture_head(), tail = fixture_tail();
    std::copy(head.begin(), head.end(), image.begin());
    std::copy(tail.begin(), tail.end(), image.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return image;
}

inline krvl::NativeString native(std::string_view ascii) {
    return krvl::NativeString(ascii.begin(), ascii.end());
}

} // namespace host_test
