#pragma once
// Fixtures for the mod system's tests and benchmarks: temporary folders, file
// bytes, and zip archives built with libzip's writer (with helpers that make
// an archive lie about an entry after it was written).

#include <zip.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace mod_fixtures {

namespace fs = std::filesystem;

using TempDir = krvl_test::TempFolder;
using krvl_test::read_text;

// The bytes of a file as a string, and the file made of exactly these bytes.
inline std::string read_bytes(const fs::path& path) { return krvl_test::read_file(path); }
inline void write_bytes(const fs::path& path, const std::string& bytes) { krvl_test::write_file(path, bytes); }
inline void write_file_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) { krvl_test::write_bytes(path, bytes); }

struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = true;
};

// Writes a zip archive with the given entries to `path` through libzip.
inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    fs::create_directories(path.parent_path());
    zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("zip_open failed");
    }
    for (const ZipEntry& entry : entries) {
        // libzip frees the copy once written (an empty entry needs none).
        void* copy = nullptr;
        if (!entry.data.empty()) {
            copy = std::malloc(entry.data.size());
            std::memcpy(copy, entry.data.data(), entry.data.size());
        }
        zip_source_t* source = zip_source_buffer(archive, copy, entry.data.size(), copy != nullptr ? 1 : 0);
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("zip_file_add failed");
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 0);
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("zip_close failed");
    }
}

inline std::vector<uint8_t> zip_bytes(const std::vector<ZipEntry>& entries) {
    TempDir scratch;
    write_zip(scratch.path() / "a.zip", entries);
    std::string bytes = read_bytes(scratch.path() / "a.zip");
    return {bytes.begin(), bytes.end()};
}

// Header fields that the tests make lie, as offsets in the local header and
// in the central directory record of an entry.
enum class ZipField { Method, Crc, CompressedSize, UncompressedSize, Flags };

namespace detail {
inline void put_le(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; i++) {
        bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}
inline uint32_t get_le(const std::vector<uint8_t>& bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; i++) {
        value |= static_cast<uint32_t>(bytes.at(at + i)) << (8 * i);
    }
    return value;
}
} // namespace detail

namespace detail {
struct FieldOffsets {
    size_t local, central;
    int width;
};
inline FieldOffsets field_offsets(ZipField field) {
    switch (field) {
        case ZipField::Flags: return {6, 8, 2};
        case ZipField::Method: return {8, 10, 2};
        case ZipField::Crc: return {14, 16, 4};
        case ZipField::CompressedSize: return {18, 20, 4};
        case ZipField::UncompressedSize: return {22, 24, 4};
    }
    return {};
}
// Offsets of the central directory records of the entry `name`.
inline std::vector<size_t> central_records(const std::vector<uint8_t>& bytes, const std::string& name) {
    std::vector<size_t> records;
    for (size_t at = 0; at + 46 <= bytes.size(); at++) {
        const uint32_t signature = get_le(bytes, at, 4);
        if (signature == 0x02014b50) { // central directory record
            const uint32_t name_length = get_le(bytes, at + 28, 2);
            if (name_length == name.size() && std::memcmp(&bytes[at + 46], name.data(), name.size()) == 0) {
                records.push_back(at);
            }
        }
    }
    if (records.empty()) {
        throw std::runtime_error("entry not found: " + name);
    }
    return records;
}
} // namespace detail

// Overwrites one field of the entry `name` in both of its headers.
inline void patch_entry(std::vector<uint8_t>& bytes, const std::string& name, ZipField field, uint32_t value) {
    const detail::FieldOffsets offsets = detail::field_offsets(field);
    for (size_t at : detail::central_records(bytes, name)) {
        detail::put_le(bytes, at + offsets.central, value, offsets.width);
        const size_t local = detail::get_le(bytes, at + 42, 4);
        detail::put_le(bytes, local + offsets.local, value, offsets.width);
    }
}

// One field of the entry `name` as its central directory record states it.
inline uint32_t entry_field(const std::vector<uint8_t>& bytes, const std::string& name, ZipField field) {
    const detail::FieldOffsets offsets = detail::field_offsets(field);
    return detail::get_le(bytes, detail::central_records(bytes, name).front() + offsets.central, offsets.width);
}

// A minimal valid mod.json.
inline std::string manifest_json(const std::string& id, const std::string& game = "krvl",
                                 const std::string& extra = "") {
    return "{\"game_id\": \"" + game + "\", \"id\": \"" + id + "\", \"display_name\": \"" + id +
           " mod\", \"version\": \"1.0.0\", \"authors\": [\"a\"], \"minimum_recomp_version\": \"0.1.0\"" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

} // namespace mod_fixtures
