// BPS patches: a header of three sizes, a stream of copy actions and a footer
// of three CRC-32 values. Every bound is checked in a form that cannot wrap,
// so no action reads outside the source, the patch or the output.

#include "recomp/rom_patcher.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace recomp::patcher {

namespace {

constexpr std::array<uint8_t, 4> bps_magic{'B', 'P', 'S', '1'};
constexpr size_t footer_size = 12;
constexpr size_t crc_size = 4;

enum ActionKind : uint64_t {
    source_read = 0,
    target_read = 1,
    source_copy = 2,
    target_copy = 3,
};

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; bit++) {
            value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// A BPS number: seven bits per byte, the top bit ends it, and each
// continuation adds the next power of 128. False when the patch ends inside
// the number, or when the number does not fit in 64 bits (taken modulo 2^64
// it would pass for a small one).
bool read_number(std::span<const uint8_t> patch, size_t& pos, uint64_t& out) {
    uint64_t value = 0;
    uint64_t shift = 1;
    while (pos < patch.size()) {
        uint8_t byte = patch[pos++];
        uint64_t part = 0;
        if (__builtin_mul_overflow(uint64_t{byte & 0x7fu}, shift, &part) ||
            __builtin_add_overflow(value, part, &value)) {
            return false;
        }
        if (byte & 0x80) {
            out = value;
            return true;
        }
        if (shift > (~uint64_t{0} >> 7)) {
            return false;
        }
        shift <<= 7;
        if (__builtin_add_overflow(value, shift, &value)) {
            return false;
        }
    }
    return false;
}

bool read_signed_number(std::span<const uint8_t> patch, size_t& pos, int64_t& out) {
    uint64_t value;
    if (!read_number(patch, pos, value)) {
        return false;
    }
    uint64_t magnitude = value >> 1;
    out = (value & 1) ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

uint32_t read_u32(std::span<const uint8_t> bytes, size_t pos) {
    return uint32_t{bytes[pos]} | (uint32_t{bytes[pos + 1]} << 8) | (uint32_t{bytes[pos + 2]} << 16) |
           (uint32_t{bytes[pos + 3]} << 24);
}

// The state shared by the actions of one patch.
struct PatchState {
    std::span<const uint8_t> rom;
    std::span<const uint8_t> patch;
    size_t pos = 0;
    uint64_t source_offset = 0;
    uint64_t target_offset = 0;
    size_t max_output_size = 0;
    RomBytes target;
};

// True when `length` more bytes keep the output within the size limit.
bool output_has_room(const PatchState& state, uint64_t length) {
    return length <= state.max_output_size - state.target.size();
}

bool do_source_read(PatchState& state, uint64_t length) {
    size_t start = state.target.size();
    if (start > state.rom.size() || length > state.rom.size() - start || !output_has_room(state, length)) {
        return false;
    }
    state.target.insert(state.target.end(), state.rom.begin() + start, state.rom.begin() + start + length);
    return true;
}

bool do_target_read(PatchState& state, uint64_t length) {
    if (length > state.patch.size() - state.pos || !output_has_room(state, length)) {
        return false;
    }
    auto first = state.patch.begin() + state.pos;
    state.target.insert(state.target.end(), first, first + length);
    state.pos += length;
    return true;
}

bool do_source_copy(PatchState& state, uint64_t length) {
    int64_t delta;
    if (!read_signed_number(state.patch, state.pos, delta)) {
        return false;
    }
    // Unsigned arithmetic: an offset that went negative is huge and fails.
    state.source_offset += static_cast<uint64_t>(delta);
    uint64_t offset = state.source_offset;
    if (offset > state.rom.size() || length > state.rom.size() - offset || !output_has_room(state, length)) {
        return false;
    }
    state.target.insert(state.target.end(), state.rom.begin() + offset, state.rom.begin() + offset + length);
    state.source_offset += length;
    return true;
}

bool do_target_copy(PatchState& state, uint64_t length) {
    int64_t delta;
    if (!read_signed_number(state.patch, state.pos, delta)) {
        return false;
    }
    state.target_offset += static_cast<uint64_t>(delta);
    if (state.target_offset >= state.target.size() || !output_has_room(state, length)) {
        return false;
    }
    // Byte by byte: the copy may read what it has just written.
    for (uint64_t i = 0; i < length; i++) {
        state.target.push_back(state.target[state.target_offset++]);
    }
    return true;
}

bool do_action(PatchState& state) {
    uint64_t word;
    if (!read_number(state.patch, state.pos, word)) {
        return false;
    }
    uint64_t length = (word >> 2) + 1;
    switch (word & 3) {
    case source_read:
        return do_source_read(state, length);
    case target_read:
        return do_target_read(state, length);
    case source_copy:
        return do_source_copy(state, length);
    default:
        return do_target_copy(state, length);
    }
}

} // namespace

uint32_t calculate_crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc = crc_table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

PatchResult patch_rom(std::span<const uint8_t> rom, std::span<const uint8_t> patch, RomBytes& output,
                      size_t max_output_size) {
    if (patch.size() < bps_magic.size() || !std::equal(bps_magic.begin(), bps_magic.end(), patch.begin())) {
        return patch_malformed;
    }

    PatchState state;
    state.rom = rom;
    state.patch = patch;
    state.max_output_size = max_output_size;
    state.pos = bps_magic.size();
    uint64_t source_size;
    uint64_t target_size;
    uint64_t metadata_size;
    if (!read_number(patch, state.pos, source_size) || state.pos == patch.size()) {
        return patch_malformed;
    }
    if (!read_number(patch, state.pos, target_size) || state.pos == patch.size()) {
        return patch_malformed;
    }
    if (!read_number(patch, state.pos, metadata_size)) {
        return patch_malformed;
    }
    // Skipping the metadata must land inside the patch; compared so that a
    // huge size cannot wrap the position back into range.
    if (metadata_size >= patch.size() - state.pos) {
        return patch_malformed;
    }
    state.pos += metadata_size;

    if (source_size != rom.size()) {
        return patch_wrong_source;
    }
    if (target_size > max_output_size) {
        return patch_malformed;
    }
    state.target.reserve(target_size);

    while (state.pos + footer_size < patch.size()) {
        if (!do_action(state)) {
            return patch_malformed;
        }
    }
    if (state.pos + footer_size != patch.size()) {
        return patch_malformed;
    }

    size_t footer = patch.size() - footer_size;
    if (read_u32(patch, footer) != calculate_crc32(rom)) {
        return patch_wrong_source;
    }
    if (read_u32(patch, footer + crc_size) != calculate_crc32(state.target)) {
        return patch_malformed;
    }
    if (read_u32(patch, footer + 2 * crc_size) != calculate_crc32(patch.first(patch.size() - crc_size))) {
        return patch_malformed;
    }
    output = std::move(state.target);
    return patch_ok;
}

} // namespace recomp::patcher
