#pragma once
// Builds BPS patches byte by byte for tests: the header numbers, actions with
// their operands, and a footer whose CRCs are right unless a test overrides
// one. The CRC here is the bitwise form, independent of the patcher's table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krvl_test {

inline uint32_t bitwise_crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

class BpsBuilder {
public:
    enum Action : uint64_t { SourceRead = 0, TargetRead = 1, SourceCopy = 2, TargetCopy = 3 };

    BpsBuilder() : bytes_{'B', 'P', 'S', '1'} {}

    BpsBuilder& number(uint64_t value) {
        while (true) {
            uint8_t low = value & 0x7f;
            value >>= 7;
            if (value == 0) {
                bytes_.push_back(low | 0x80);
                return *this;
            }
            bytes_.push_back(low);
            value--;
        }
    }
    BpsBuilder& signed_number(int64_t value) {
        uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
        return number((magnitude << 1) | (value < 0 ? 1 : 0));
    }
    BpsBuilder& header(uint64_t source_size, uint64_t target_size, const std::string& metadata = "") {
        number(source_size).number(target_size).number(metadata.size());
        bytes_.insert(bytes_.end(), metadata.begin(), metadata.end());
        return *this;
    }
    BpsBuilder& action(Action kind, uint64_t length) { return number(((length - 1) << 2) | kind); }
    BpsBuilder& raw(const std::vector<uint8_t>& data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    BpsBuilder& target_read(const std::vector<uint8_t>& data) { return action(TargetRead, data.size()).raw(data); }
    BpsBuilder& source_copy(uint64_t length, int64_t delta) { return action(SourceCopy, length).signed_number(delta); }
    BpsBuilder& target_copy(uint64_t length, int64_t delta) { return action(TargetCopy, length).signed_number(delta); }

    // The finished patch. The patch CRC covers everything before it, so a
    // test that corrupts it passes `patch_crc_xor`.
    std::vector<uint8_t> finish(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                std::optional<uint32_t> source_crc = {}, std::optional<uint32_t> target_crc = {},
                                uint32_t patch_crc_xor = 0) const {
        std::vector<uint8_t> out = bytes_;
        append_u32(out, source_crc.value_or(bitwise_crc32(source)));
        append_u32(out, target_crc.value_or(bitwise_crc32(target)));
        append_u32(out, bitwise_crc32(out) ^ patch_crc_xor);
        return out;
    }
    const std::vector<uint8_t>& body() const { return bytes_; }

private:
    static void append_u32(std::vector<uint8_t>& out, uint32_t value) {
        for (int i = 0; i < 4; i++) {
            out.push_back(uint8_t(value >> (8 * i)));
        }
    }
    std::vector<uint8_t> bytes_;
};

} // namespace krvl_test
