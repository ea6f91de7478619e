// Applies fuzzed BPS patches to a small source image. The first byte picks the
// source length (0 to 255 bytes of a fixed pattern, so patches that address
// the source by size can match it); the rest is the patch. A failed patch must
// leave the output as it was; a successful one must stay within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "recomp/rom_patcher.hpp"

namespace {

// Small enough to keep the fuzzer fast; the bound logic is the same at any size.
constexpr size_t fuzz_output_limit = size_t{1} << 16;

std::vector<uint8_t> make_source(size_t length) {
    std::vector<uint8_t> source(length);
    for (size_t i = 0; i < length; i++) {
        source[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    return source;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::vector<uint8_t> source = make_source(data[0]);
    const std::span<const uint8_t> patch{data + 1, size - 1};

    const recomp::RomBytes before{1, 2, 3};
    recomp::RomBytes output = before;
    recomp::patcher::PatchResult result = recomp::patcher::patch_rom(source, patch, output, fuzz_output_limit);
    if (result != recomp::patcher::patch_ok && output != before) {
        std::abort();
    }
    if (result == recomp::patcher::patch_ok && output.size() > fuzz_output_limit) {
        std::abort();
    }
    // The CRC over the same bytes, for coverage of the table form.
    (void)recomp::patcher::calculate_crc32(patch);
    return 0;
}
