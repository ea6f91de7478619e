// ROM images: byte-order detection and normalisation on arbitrary bytes, and
// the whole verification of 12 MiB images that start with the input.
//
// Input: byte 0 (0 with four more bytes: a full-size image) then the image
// or its start.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "host/rom_loader.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);

    // Normalisation: either untouched and false, or big-endian afterwards
    // with the same multiset of bytes in every 4-byte word.
    const std::vector<uint8_t> before = bytes;
    const krvl::RomByteOrder order = krvl::detect_rom_byte_order(bytes);
    const bool ok = krvl::normalize_rom_bytes(bytes);
    if (!ok) {
        check(bytes == before);
        check(before.size() < 4 || before.size() % 4 != 0 || order == krvl::RomByteOrder::Unknown);
    } else {
        check(krvl::detect_rom_byte_order(bytes) == krvl::RomByteOrder::BigEndian);
        check(bytes.size() == before.size());
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t a = 0, b = 0;
            for (int k = 0; k < 4; ++k) a += before[i + k], b += bytes[i + k];
            check(a == b);
        }
        // Normalising again changes nothing.
        std::vector<uint8_t> again = bytes;
        check(krvl::normalize_rom_bytes(again) && again == bytes);
    }

    // Verification of the raw input: never 12 MiB here, so it fails on size.
    const krvl::RomResult small = krvl::verify_rom_bytes(krvl::RomBytes(before.begin(), before.end()), krvl::supported_rom_sha1());
    check(small.bytes.empty() && small.error == krvl::rom_errors::wrong_size);

    // An input of byte 0 and a 4-byte header becomes the start of a full-size image,
    // checked against the digest of its own big-endian form and against none.
    // Beyond its header the full path does not depend on the content, so each
    // header is checked once (at most 16 headers) to keep the run fast.
    static std::set<uint32_t> headers_done;
    uint32_t header = 0;
    if (size == 5) std::memcpy(&header, data + 1, 4);
    if (mode == 0 && size == 5 && headers_done.size() < 16 && headers_done.insert(header).second) {
        krvl::RomBytes image(krvl::rom_image_size, 0);
        if (!before.empty()) std::memcpy(image.data(), before.data(), std::min(before.size(), image.size()));
        std::vector<uint8_t> normal(image.begin(), image.end());
        const bool known = krvl::normalize_rom_bytes(normal);
        const krvl::RomResult unconfigured = krvl::verify_rom_bytes(image, std::nullopt);
        check(unconfigured.bytes.empty());
        check(unconfigured.error == (known ? krvl::rom_errors::no_supported_digest : krvl::rom_errors::bad_format));
        if (known) {
            const auto digest = krvl::sha1(normal);
            check(digest.has_value());
            const krvl::RomResult full = krvl::verify_rom_bytes(std::move(image), digest);
            check(full.error.empty() && std::ranges::equal(full.bytes, normal));
        }
    }
    return 0;
}
