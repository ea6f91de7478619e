#pragma once
// Read access to the files of one mod, whatever its form: a zip archive on
// disk or in memory, or a folder. Names are paths relative to the mod's root
// ("mod.json", "thumb.png"); a zip archive matches them byte for byte, a
// folder through the file system's own rules.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace recomp::mods {

enum class ModOpenError : int32_t;

// No single file of a mod is read into memory beyond this size: a larger
// entry (or one whose archive claims it is larger) counts as unreadable.
inline constexpr uint64_t max_mod_file_size = 256ull * 1024 * 1024;
// A mod's thumbnail stays in memory while the mod is open: one larger than a
// picture needs (a 1024 x 1024 RGBA image with its mipmaps takes 5.3 MiB) is
// not kept.
inline constexpr uint64_t max_thumbnail_size = 8ull * 1024 * 1024;

// Why a file of a mod cannot be read, when there is more to say than that it
// is missing.
struct UnreadableFile {
    // The file is there, but its data disagrees with what its archive records
    // for it (its size or CRC) or cannot be inflated: the mod is damaged.
    bool damaged = false;
    // In words for the mod's author, beginning with the file's name; empty
    // when there is nothing to say.
    std::string reason;
};

class ModFileHandle {
public:
    virtual ~ModFileHandle() = default;
    // The file's bytes. `exists` is always written: false for a missing or
    // unreadable file (the result is then empty), and for one of more than
    // `max_size` bytes (at most max_mod_file_size), which is not read.
    virtual std::vector<char> read_file(const std::string& name, bool& exists, uint64_t max_size) const = 0;
    std::vector<char> read_file(const std::string& name, bool& exists) const {
        return read_file(name, exists, max_mod_file_size);
    }
    virtual bool file_exists(const std::string& name) const = 0;
    // Why `name` cannot be read, when there is more to say than that it is
    // missing; nothing otherwise.
    virtual UnreadableFile why_unreadable(const std::string& /*name*/) const { return {}; }
};

struct ZipArchiveState;

// A zip archive (stored and deflate entries only). Entries are read whole and
// checked against their CRC; an entry whose data disagrees with the sizes or
// the CRC the archive declares, an encrypted entry or one with another
// compression method is unreadable. An entry is inflated piece by piece into
// a buffer that grows with it: memory follows the bytes it really holds, not
// the size its archive declares.
class ZipModFileHandle : public ModFileHandle {
public:
    // Reads the archive file at `path`: `error` becomes Good, FileError (the
    // file cannot be opened) or InvalidZip.
    ZipModFileHandle(const std::filesystem::path& path, ModOpenError& error);
    // Reads an archive held in memory. The bytes are not copied: they must
    // stay alive and unchanged for the life of the handle.
    ZipModFileHandle(std::span<const uint8_t> bytes, ModOpenError& error);
    ~ZipModFileHandle() override;
    ZipModFileHandle(const ZipModFileHandle&) = delete;
    ZipModFileHandle& operator=(const ZipModFileHandle&) = delete;

    using ModFileHandle::read_file;
    std::vector<char> read_file(const std::string& name, bool& exists, uint64_t max_size) const override;
    bool file_exists(const std::string& name) const override;
    // A compression method or an encryption mods cannot use, the same name
    // inside a folder of the archive, or data that disagrees with its CRC or
    // size (damaged).
    UnreadableFile why_unreadable(const std::string& name) const override;

private:
    std::unique_ptr<ZipArchiveState> archive;
};

// A folder. Only regular files (following links) count as files.
class LooseModFileHandle : public ModFileHandle {
public:
    LooseModFileHandle(const std::filesystem::path& path, ModOpenError& error);

    using ModFileHandle::read_file;
    std::vector<char> read_file(const std::string& name, bool& exists, uint64_t max_size) const override;
    bool file_exists(const std::string& name) const override;

private:
    std::filesystem::path root_path;
};

} // namespace recomp::mods
