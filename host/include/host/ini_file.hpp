#pragma once
// krvl.ini: private-profile reading and writing.
//
// The rules (case-insensitive section and key names, trimmed names and
// values, one pair of matching quotes removed from a value, the first
// matching section and key win, a key without '=' has no value, results cut
// to the caller's buffer, blank lines are no keys) live in IniText so they can be tested anywhere. The
// file functions go through the platform: the profile API on Windows, IniText
// over the file on other systems.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvl {

class IniText {
public:
    IniText() = default;
    explicit IniText(std::string_view text);

    // The raw value of the first matching key of the first matching section,
    // trimmed; nothing when the section or key is missing or the key has no
    // '='. Names are compared case-insensitively after trimming.
    std::optional<std::string> find(std::string_view section, std::string_view key) const;

    // GetPrivateProfileString: the value without one pair of matching quotes,
    // or default_value without its trailing blanks when there is no value; cut
    // to buffer_chars - 1 characters (nothing for a buffer of 0).
    std::string get_string(std::string_view section, std::string_view key, std::string_view default_value,
                           std::size_t buffer_chars) const;

    // GetPrivateProfileInt: default_value when the string read is empty, else
    // its leading integer (optional sign; 0x, 0o and 0b prefixes; 0 when there
    // are no digits), as an unsigned 32-bit value.
    std::uint32_t get_int(std::string_view section, std::string_view key, std::int32_t default_value) const;

    // WritePrivateProfileString: replaces the value of the first matching key,
    // else adds the key at the end of the first matching section, else adds
    // the section at the end. Other lines are kept as they are.
    void set(std::string_view section, std::string_view key, std::string_view value);

    std::string text() const;

private:
    std::vector<std::string> lines_;
    std::string newline_ = "\r\n";
    bool final_newline_ = true;
};

// Reads the leading integer of a profile value (see IniText::get_int).
std::uint32_t profile_string_to_int(std::string_view text);

// How an ini file stores its text. The profile functions read a file that
// starts with the UTF-16LE byte-order mark as UTF-16LE text and keep that
// encoding when they write it; any other file is 8-bit text.
enum class IniEncoding { bytes, utf16le };

struct IniBytes {
    std::string text; // 8-bit text, or the UTF-16LE text as UTF-8
    IniEncoding encoding = IniEncoding::bytes;
};

// The text of a file's bytes. Nothing for a file that cannot be read as text
// and written back unchanged: UTF-16LE of odd length or with an unpaired
// surrogate, or a file with the big-endian UTF-16 mark.
std::optional<IniBytes> decode_ini_bytes(std::string_view bytes);
// The bytes of `text` in `encoding` (UTF-16LE with its mark); nothing when
// UTF-8 text to be written as UTF-16LE is not well formed.
std::optional<std::string> encode_ini_text(std::string_view text, IniEncoding encoding);

// Removes a UTF-8 byte-order mark from the start of the file, replacing it by
// a complete, flushed copy without it: the Windows profile functions would
// take the mark for part of the first section's name (and then append a
// second section). Elsewhere the reading skips the mark and nothing is done.
// False only when a mark is there and could not be removed.
bool ini_drop_utf8_mark(const std::filesystem::path& file);

// Platform side. A missing or unreadable file gives the defaults.
std::string ini_get_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                           std::string_view default_value, std::size_t buffer_chars);
std::uint32_t ini_get_int(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::int32_t default_value);
// False when the file cannot be written; the file is replaced only by a
// complete copy.
bool ini_write_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::string_view value);

// The [Graphics] settings of krvl.ini as start-up uses them.
struct GraphicsSettings {
    std::int32_t render_height = 0;        // 0, 720, 1080 or 2160
    std::int32_t original_resolution = -1; // -1 game, 0 off, 1 half, 2 full
    std::string warnings;                  // lines for standard error
};

// Interactive runs read RenderHeight (only 720, 1080 and 2160 count) and
// OriginalResolution and complete the file; headless runs use native and
// "game" and never write. requested_height (-1 none) and
// requested_original (-2 none) come from the command line and win.
GraphicsSettings load_graphics_settings(const std::filesystem::path& ini_file, bool headless,
                                        std::int32_t requested_height, std::int32_t requested_original);

} // namespace krvl
