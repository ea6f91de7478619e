// Files of a mod folder.
#include <algorithm>
#include <fstream>
#include <system_error>

#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

bool is_regular_file_no_throw(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

std::filesystem::path child_path(const std::filesystem::path& root, const std::string& name, bool& ok) {
    try {
        ok = true;
        return root / std::filesystem::path{std::u8string{name.begin(), name.end()}};
    } catch (const std::exception&) {
        ok = false; // a name this platform cannot represent
        return {};
    }
}

} // namespace

LooseModFileHandle::LooseModFileHandle(const std::filesystem::path& path, ModOpenError& error) : root_path(path) {
    error = ModOpenError::Good;
}

std::vector<char> LooseModFileHandle::read_file(const std::string& name, bool& exists, uint64_t max_size) const {
    exists = false;
    bool name_ok = false;
    const std::filesystem::path path = child_path(root_path, name, name_ok);
    if (!name_ok || !is_regular_file_no_throw(path)) {
        return {};
    }
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > std::min(max_size, max_mod_file_size)) {
        return {};
    }
    std::ifstream stream{path, std::ios::binary};
    if (!stream.is_open()) {
        return {};
    }
    std::vector<char> bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return {};
    }
    stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that yields fewer bytes than its size said (it shrank, or the
    // file system reports a size it does not deliver) is not read as padded.
    if (static_cast<uintmax_t>(stream.gcount()) != size) {
        return {};
    }
    exists = true;
    return bytes;
}

bool LooseModFileHandle::file_exists(const std::string& name) const {
    bool name_ok = false;
    const std::filesystem::path path = child_path(root_path, name, name_ok);
    return name_ok && is_regular_file_no_throw(path);
}

} // namespace recomp::mods
