#include "recomp/files.hpp"

#include <system_error>

#include "config_internal.hpp"
#include "krvl/durable_file.hpp"

namespace {

using recomp::config::internal::equals_ignoring_ascii_case;

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path result = path;
    result += suffix;
    return result;
}

// Whether Windows opens a device for `name`: its part before the first dot,
// less trailing spaces, is one of the reserved device names.
bool is_windows_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (equals_ignoring_ascii_case(base, device)) {
            return true;
        }
    }
    // COM and LPT followed by a digit, or by a superscript 1, 2 or 3 (UTF-8).
    for (std::string_view port : {"COM", "LPT"}) {
        if (base.size() < 4 || !equals_ignoring_ascii_case(base.substr(0, 3), port)) {
            continue;
        }
        const std::string_view number = base.substr(3);
        if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') {
            return true;
        }
        if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") {
            return true;
        }
    }
    return false;
}

bool is_regular(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

} // namespace

namespace recomp {

std::ofstream open_output_file_with_backup(const std::filesystem::path& path, std::ios_base::openmode mode) {
    return std::ofstream{with_suffix(path, ".temp"), mode | std::ios_base::out};
}

bool finalize_output_file_with_backup(const std::filesystem::path& path) {
    const std::filesystem::path temp_path = with_suffix(path, ".temp");
    const std::filesystem::path backup_path = with_suffix(path, ".bak");

    // Only a complete regular file may become the target; a directory or a
    // missing file at the temporary path is never moved into place.
    if (!is_regular(temp_path)) {
        return false;
    }

    // Keep the current version as the backup before anything replaces it.
    // The copy is made beside the backup and then moved over it, so a crash
    // during the copy never leaves a torn backup.
    std::error_code ec;
    std::filesystem::file_status target_status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(target_status) && !krvl::durable::copy_over(path, backup_path, ec)) {
        return false;
    }

    // The new contents must be on disk before the name points at them, or a
    // crash right after the replacement could leave an empty target.
    return krvl::durable::sync_file(temp_path, ec) && krvl::durable::move_over(temp_path, path, ec);
}

bool finalize_output_file_with_backup(const std::filesystem::path& path, std::ofstream& written) {
    if (!written.is_open()) {
        // Nothing was written through this stream (it never opened, or it was
        // closed already and its state no longer tells whether that worked).
        return false;
    }
    written.flush();
    written.close();
    if (written.fail()) {
        const std::filesystem::path temp_path = with_suffix(path, ".temp");
        if (is_regular(temp_path)) {
            std::error_code ec;
            std::filesystem::remove(temp_path, ec);
        }
        return false;
    }
    return finalize_output_file_with_backup(path);
}

std::ifstream open_input_file_with_backup(const std::filesystem::path& path, std::ios_base::openmode mode) {
    // A folder standing at the path "opens" on some systems but holds no
    // file: only a regular file is read, anything else falls back.
    if (is_regular(path)) {
        std::ifstream stream{path, mode | std::ios_base::in};
        if (stream.good()) {
            return stream;
        }
    }
    return open_input_backup_file(path, mode);
}

std::ifstream open_input_backup_file(const std::filesystem::path& path, std::ios_base::openmode mode) {
    return std::ifstream{with_suffix(path, ".bak"), mode | std::ios_base::in};
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    return name.find_first_of(std::string_view{"/\\:\0", 4}) == std::string_view::npos;
}

std::string_view file_name_problem(std::string_view name) {
    if (name.empty()) {
        return "is empty";
    }
    if (name == "." || name == "..") {
        return "is \".\" or \"..\"";
    }
    if (name.find_first_of("/\\") != std::string_view::npos) {
        return "holds a path separator ('/' or '\\')";
    }
    if (name.find(':') != std::string_view::npos) {
        return "holds a colon (':'), which names a drive or a stream on Windows";
    }
    // ASCII's control characters: everything below the space, and DEL.
    constexpr unsigned char first_printable = 0x20;
    constexpr unsigned char delete_character = 0x7F;
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < first_printable || byte == delete_character) {
            return "holds a control character";
        }
    }
    if (name.find_first_of("<>\"|?*") != std::string_view::npos) {
        return "holds one of the characters < > \" | ? *, which Windows does not allow in file names";
    }
    if (name.back() == '.' || name.back() == ' ') {
        return "ends with a dot or a space, which Windows drops from file names";
    }
    if (is_windows_device_name(name)) {
        return "is a device name on Windows (CON, PRN, AUX, NUL, COM0-COM9 or LPT0-LPT9, with any extension)";
    }
    return {};
}

} // namespace recomp
