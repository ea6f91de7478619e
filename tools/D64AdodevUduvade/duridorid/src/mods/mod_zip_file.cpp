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

// What reading an entry's data to its end found.
enum class EntryData {
    Whole,       // exactly the recorded size, and the CRC matched
    WrongCrc,    // the data does not match the recorded CRC
    WrongSize,   // more or fewer bytes than the recorded size
    Unreadable,  // the data could not be read or inflated
    OutOfMemory,
};

// What libzip's failure to read an entry's data says about the data.
EntryData data_failure(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
        case ZIP_ER_CRC: return EntryData::WrongCrc;
        // The archive was checked for consistency when it was opened: what
        // disagrees now is the amount of data with the recorded size.
        case ZIP_ER_INCONS: return EntryData::WrongSize;
        case ZIP_ER_MEMORY: return EntryData::OutOfMemory;
        default: return EntryData::Unreadable;
    }
}

// Reads an open entry to its end, piece by piece into `bytes`, which grows
// only with what was inflated. Reading one byte past `declared_size` must
// find the entry's end, and reaching the end makes libzip check the CRC.
EntryData read_whole_entry(zip_file_t* file, zip_uint64_t declared_size, std::vector<char>& bytes) {
    zip_uint64_t done = 0;
    try {
        while (true) {
            const zip_uint64_t wanted = std::min(read_piece_size, declared_size + 1 - done);
            bytes.resize(static_cast<size_t>(done + wanted));
            const zip_int64_t got = zip_fread(file, bytes.data() + done, wanted);
            if (got < 0) {
                return data_failure(zip_file_get_error(file));
            }
            done += static_cast<zip_uint64_t>(got);
            bytes.resize(static_cast<size_t>(done));
            if (got == 0) {
                return done == declared_size ? EntryData::Whole : EntryData::WrongSize;
            }
            if (done > declared_size) {
                return EntryData::WrongSize;
            }
        }
    } catch (const std::bad_alloc&) {
        return EntryData::OutOfMemory;
    }
}

// What is wrong with the data of an entry, in words for the mod's author;
// empty when nothing is known to be.
std::string describe_damage(EntryData data) {
    switch (data) {
        case EntryData::WrongCrc: return "its data does not match the CRC the archive records for it";
        case EntryData::WrongSize: return "its data does not match the size the archive records for it";
        case EntryData::Unreadable: return "its data cannot be read or inflated";
        default: return {};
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

namespace {

// Whether the located entry `index` is one mods can read whole within
// `max_size` bytes; its statistics in `entry`.
enum class EntryForm { Readable, NoStatistics, Encrypted, UnsupportedMethod, TooLarge };

EntryForm entry_form(zip_t* archive, zip_uint64_t index, uint64_t max_size, zip_stat_t& entry) {
    zip_stat_init(&entry);
    if (zip_stat_index(archive, index, 0, &entry) != 0) {
        return EntryForm::NoStatistics;
    }
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((entry.valid & needed) != needed) {
        return EntryForm::NoStatistics;
    }
    if (entry.encryption_method != ZIP_EM_NONE) {
        return EntryForm::Encrypted;
    }
    if (!is_supported_method(entry.comp_method)) {
        return EntryForm::UnsupportedMethod;
    }
    if (entry.size > std::min(max_size, max_mod_file_size)) {
        return EntryForm::TooLarge;
    }
    return EntryForm::Readable;
}

// Reads the readable entry `index` of `size` bytes to its end.
EntryData read_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t size, std::vector<char>& bytes) {
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) {
        return data_failure(zip_get_error(archive));
    }
    const EntryData data = read_whole_entry(file, size, bytes);
    zip_fclose(file);
    return data;
}

} // namespace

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
    if (entry_form(archive->archive, static_cast<zip_uint64_t>(index), max_size, entry) != EntryForm::Readable) {
        return {};
    }
    std::vector<char> bytes;
    if (read_entry(archive->archive, static_cast<zip_uint64_t>(index), entry.size, bytes) != EntryData::Whole) {
        return {};
    }
    exists = true;
    return bytes;
}

UnreadableFile ZipModFileHandle::why_unreadable(const std::string& name) const {
    if (archive == nullptr) {
        return {};
    }
    const zip_int64_t index = zip_name_locate(archive->archive, name.c_str(), ZIP_FL_ENC_RAW);
    if (index >= 0) {
        zip_stat_t entry;
        switch (entry_form(archive->archive, static_cast<zip_uint64_t>(index), max_mod_file_size, entry)) {
            case EntryForm::Encrypted:
                return {false, name + " is encrypted, which mods cannot use"};
            case EntryForm::UnsupportedMethod:
                return {false, name + " is compressed with method " + std::to_string(entry.comp_method) +
                                   ", which mods cannot use: store it or deflate it"};
            case EntryForm::Readable: {
                // Read it again to learn what is wrong with its data.
                std::vector<char> bytes;
                const std::string damage =
                    describe_damage(read_entry(archive->archive, static_cast<zip_uint64_t>(index), entry.size, bytes));
                if (damage.empty()) {
                    return {};
                }
                return {true, name + " is damaged in the archive: " + damage};
            }
            default:
                return {};
        }
    }
    // The archive was made of the mod's folder rather than of its contents.
    const std::string in_a_folder = "/" + name;
    const zip_int64_t count = zip_get_num_entries(archive->archive, 0);
    for (zip_int64_t i = 0; i < count; i++) {
        const char* entry_name = zip_get_name(archive->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        const std::string_view stored = entry_name != nullptr ? entry_name : "";
        if (stored.size() > in_a_folder.size() && stored.ends_with(in_a_folder)) {
            const std::string folder{stored.substr(0, stored.size() - name.size())};
            return {false, name + " is inside the folder \"" + folder + "\": it must be at the top of the archive"};
        }
    }
    return {};
}

} // namespace recomp::mods
