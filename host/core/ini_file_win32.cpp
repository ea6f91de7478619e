// krvl.ini through the Windows profile API.

#include "host/ini_file.hpp"
#include "krvl/durable_file.hpp"

#include <windows.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>


namespace krvl {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first, given no buffer, returns the length needed in
// wide characters, and the second fills a string of exactly that size. A count of zero or less,
// which the API returns on failure, yields an empty string rather than a negative size.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// The same two-call conversion in the other direction, turning the wide text returned by the
// profile API back into UTF-8.
std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace

// Gives true whenever nothing needs changing, so only the rewrite itself can report failure.
bool ini_drop_utf8_mark(const std::filesystem::path& file) {
    constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        // A missing file, or one that fails partway through the read, is left alone and still
        // counts as success.
        if (!in) return true; // nothing to read, nothing to change
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return true;
    }
    // compare with a length of three on a shorter string compares only what is there, so a file
    // under three bytes never matches and stays untouched.
    if (bytes.compare(0, utf8_mark.size(), utf8_mark) != 0) return true;
    const std::string_view rest = std::string_view(bytes).substr(utf8_mark.size());
    // Only the bytes after the three-byte mark are written back; the rest of the file is
    // unchanged.
    return durable::replace_contents(file, std::as_bytes(std::span(rest.data(), rest.size())));
}

std::string ini_get_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                           std::string_view default_value, std::size_t buffer_chars) {
    // A zero buffer size returns empty at once, as IniText::get_string does, and keeps the API
    // from being handed an empty vector.
    if (buffer_chars == 0) return {};
    std::vector<wchar_t> buffer(buffer_chars, L'\0');
    const std::wstring wsection = widen(section), wkey = widen(key), wdefault = widen(default_value);
    const DWORD n = GetPrivateProfileStringW(wsection.c_str(), wkey.c_str(), wdefault.c_str(), buffer.data(),
                                             static_cast<DWORD>(buffer.size()), file.c_str());
    // n is the count of characters copied without the terminator; for a truncated value it is one
    // less than the buffer size, so the view never includes the final null.
    return narrow(std::wstring_view(buffer.data(), n));
}

std::uint32_t ini_get_int(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::int32_t default_value) {
    const std::wstring wsection = widen(section), wkey = widen(key);
    // A negative default comes back through the unsigned result as its two's-complement value, for
    // example -1 as 0xFFFFFFFF, the same as IniText::get_int.
    return GetPrivateProfileIntW(wsection.c_str(), wkey.c_str(), default_value, file.c_str());
}

bool ini_write_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::string_view value) {
    const std::wstring wsection = widen(section), wkey = widen(key), wvalue = widen(value);
    // An empty error_code means success, so callers test the result with !.
    const auto attempt = [&]() -> std::error_code {
        if (WritePrivateProfileStringW(wsection.c_str(), wkey.c_str(), wvalue.c_str(), file.c_str())) return {};
        return {static_cast<int>(GetLastError()), std::system_category()};
    };
    // A read-only file refuses every attempt: nobody is to be waited for.
    const DWORD attributes = GetFileAttributesW(file.c_str());
    // A read-only file gets exactly one attempt, and its result is returned directly. A missing
    // file gives INVALID_FILE_ATTRIBUTES and goes on to the retrying path.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return !attempt();
    // Another program holding the file (a scanner, a sync tool) refuses the
    // write only for a moment: it is tried again for a while.
    return !durable::retry_while_held(attempt);
}

} // namespace krvl
