// Files of a mod held in a zip archive (libzip).
//
// Archives are outside input: only stored and deflate entries are read, none
// beyond max_mod_file_size, and every entry is read to its end so that libzip
// checks its length and CRC against what the archive declares.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include <zip.h>

#include "mod_file_open.hpp"
#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

// The end-of-central-directory record alone takes this many bytes.
constexpr zip_uint64_t smallest_zip_size = 22;
// Entries are inflated this many bytes at a time.
constexpr zip_uint64_t read_piece_size = 64 * 1024;

bool is_supported_method(zip_uint16_t method) { return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE; }

// Reads an open entry to its end, piece by piece into `bytes`, which grows
// only with what was inflated. True when the entry held exactly
// `declared_size` bytes: reading one byte past that size must find its end,
// and reaching the end makes libzip check the CRC.
bool read_whole_entry(zip_file_t* file, zip_uint64_t declared_size, std::vector<char>& bytes) {
    zip_uint64_t done = 0;
    try {
        while (true) {
            const zip_uint64_t wanted = std::min(read_piece_size, declared_size + 1 - done);
            bytes.resize(static_cast<size_t>(done + wanted));
            const zip_int64_t got = zip_fread(file, bytes.data() + done, wanted);
            if (got < 0) {
                return false;
            }
            done += static_cast<zip_uint64_t>(got);
            bytes.resize(static_cast<size_t>(done));
            if (got == 0) {
                return done == declared_size;
            }
            if (done > declared_size) {
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

struct ZipArchiveState {
    zip_t* archive = nullptr;
    ~ZipArchiveState() {
        if (archive != nullptr) {
            zip_discard(archive); // opened read-only: nothing to write back
        }
    }
};

namespace {

// Opens an archive over `source` (taking it over in every case).
std::unique_ptr<ZipArchiveState> open_archive(zip_source_t* source, ModOpenError& error) {
    error = ModOpenError::InvalidZip;
    zip_stat_t source_stat;
    zip_stat_init(&source_stat);
    if (zip_source_stat(source, &source_stat) != 0 || !(source_stat.valid & ZIP_STAT_SIZE) ||
        source_stat.size < smallest_zip_size) {
        zip_source_free(source);
        return nullptr;
    }
    zip_error_t zip_error;
    zip_error_init(&zip_error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zip_error);
    zip_error_fini(&zip_error);
    if (archive == nullptr) {
        zip_source_free(source);
        return nullptr;
    }
    auto state = std::make_unique<ZipArchiveState>();
    state->archive = archive;
    error = ModOpenError::Good;
    return state;
}

} // namespace

ZipModFileHandle::ZipModFileHandle(const std::filesystem::path& path, ModOpenError& error) {
    FILE* file = open_file_for_binary_reading(path);
    if (file == nullptr) {
        error = ModOpenError::FileError;
        return;
    }
    zip_source_t* source = zip_source_filep_create(file, 0, -1, nullptr);
    if (source == nullptr) {
        std::fclose(file);
        error = ModOpenError::InvalidZip;
        return;
    }
    archive = open_archive(source, error);
}

ZipModFileHandle::ZipModFileHandle(std::span<const uint8_t> bytes, ModOpenError& error) {
    error = ModOpenError::InvalidZip;
    if (bytes.size() < smallest_zip_size) {
        return;
    }
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, nullptr);
    if (source == nullptr) {
        return;
    }
    archive = open_archive(source, error);
}

ZipModFileHandle::~ZipModFileHandle() = default;

bool ZipModFileHandle::file_exists(const std::string& name) const {
    return archive != nullptr && zip_name_locate(archive->archive, name.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

std::vector<char> ZipModFileHandle::read_file(const std::string& name, bool& exists, uint64_t max_size) const {
    exists = false;
    if (archive == nullptr) {
        return {};
    }
    const zip_int64_t index = zip_name_locate(archive->archive, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) {
        return {};
    }
    zip_stat_t entry;
    zip_stat_init(&entry);
    if (zip_stat_index(archive->archive, static_cast<zip_uint64_t>(index), 0, &entry) != 0) {
        return {};
    }
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((entry.valid & needed) != needed || entry.encryption_method != ZIP_EM_NONE ||
        !is_supported_method(entry.comp_method) || entry.size > std::min(max_size, max_mod_file_size)) {
        return {};
    }
    zip_file_t* file = zip_fopen_index(archive->archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) {
        return {};
    }
    std::vector<char> bytes;
    const bool whole = read_whole_entry(file, entry.size, bytes);
    zip_fclose(file);
    if (!whole) {
        return {};
    }
    exists = true;
    return bytes;
}

std::string ZipModFileHandle::why_unreadable(const std::string& name) const {
    if (archive == nullptr) {
        return {};
    }
    const zip_int64_t index = zip_name_locate(archive->archive, name.c_str(), ZIP_FL_ENC_RAW);
    if (index >= 0) {
        zip_stat_t entry;
        zip_stat_init(&entry);
        if (zip_stat_index(archive->archive, static_cast<zip_uint64_t>(index), 0, &entry) != 0) {
            return {};
        }
        if ((entry.valid & ZIP_STAT_ENCRYPTION_METHOD) && entry.encryption_method != ZIP_EM_NONE) {
            return name + " is encrypted, which mods cannot use";
        }
        if ((entry.valid & ZIP_STAT_COMP_METHOD) && !is_supported_method(entry.comp_method)) {
            return name + " is compressed with method " + std::to_string(entry.comp_method) +
                   ", which mods cannot use: store it or deflate it";
        }
        return {};
    }
    // The archive was made of the mod's folder rather than of its contents.
    const std::string in_a_folder = "/" + name;
    const zip_int64_t count = zip_get_num_entries(archive->archive, 0);
    for (zip_int64_t i = 0; i < count; i++) {
        const char* entry_name = zip_get_name(archive->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        const std::string_view stored = entry_name != nullptr ? entry_name : "";
        if (stored.size() > in_a_folder.size() && stored.ends_with(in_a_folder)) {
            const std::string folder{stored.substr(0, stored.size() - name.size())};
            return name + " is inside the folder \"" + folder + "\": it must be at the top of the archive";
        }
    }
    return {};
}

} // namespace recomp::mods
