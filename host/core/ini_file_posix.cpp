// krvl.ini on systems without a profile API: the same rules over the file.

#include "krvl/durable_file.hpp"
#include "host/ini_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace krvl {

namespace {

// Larger files are not settings files; they read as missing.
constexpr std::uintmax_t max_ini_bytes = 16u << 20;

// The file's text and encoding; nothing when it is missing, too large,
// cannot be read or cannot be read as text (see decode_ini_bytes).
std::optional<IniBytes> read_text(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size > max_ini_bytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return decode_ini_bytes(bytes);
}

IniText read_ini(const std::filesystem::path& file) {
    std::optional<IniBytes> contents = read_text(file);
    return contents ? IniText(contents->text) : IniText();
}

} // namespace

bool ini_drop_utf8_mark(const std::filesystem::path&) { return true; }

std::string ini_get_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                           std::string_view default_value, std::size_t buffer_chars) {
    return read_ini(file).get_string(section, key, default_value, buffer_chars);
}

std::uint32_t ini_get_int(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::int32_t default_value) {
    return read_ini(file).get_int(section, key, default_value);
}

bool ini_write_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::string_view value) {
    std::error_code ec;
    std::optional<IniBytes> contents = read_text(file);
    if (!contents && std::filesystem::exists(file, ec)) return false; // never replace what cannot be read
    if (!contents) contents = IniBytes{};
    IniText ini(contents->text);
    ini.set(section, key, value);
    // Written back in the file's own encoding.
    const std::optional<std::string> out = encode_ini_text(ini.text(), contents->encoding);
    if (!out) return false;
    return durable::replace_contents(file, std::as_bytes(std::span(out->data(), out->size())));
}

} // namespace krvl
