// krvl.ini text: reading keys of arbitrary files, then writing a key and
// reading it back, with the other keys unchanged; the file's encoding (8-bit
// or UTF-16LE) read and written back unchanged.
//
// Input: byte 0 chooses the names, the rest is the file's text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "host/ini_file.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view sections[] = {"Graphics", "graphics", " GRAPHICS ", "Other", "a]b", ""};
constexpr std::string_view keys[] = {"RenderHeight", "renderheight", "OriginalResolution", "k", " Key ", "x=y"};
constexpr std::string_view values[] = {"0", "720", "game", "", "\"quoted\"", " padded "};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const krvl::IniText ini(text);

    // A file that reads as text is written back to the same bytes.
    if (const std::optional<krvl::IniBytes> decoded = krvl::decode_ini_bytes(text)) {
        check(krvl::encode_ini_text(decoded->text, decoded->encoding) == std::string(text));
    }

    const std::string_view section = sections[selector % std::size(sections)];
    const std::string_view key = keys[(selector / 6) % std::size(keys)];
    const std::string_view value = values[(selector / 36) % std::size(values)];

    // Reading never fails and respects the buffer.
    for (std::size_t buffer : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(32), std::size_t(4096)}) {
        const std::string got = ini.get_string(section, key, "default ", buffer);
        check(got.size() < (buffer == 0 ? 1 : buffer));
    }
    (void)ini.get_int(section, key, 7);
    (void)krvl::profile_string_to_int(text);

    // The rewritten text parses to the same keys, plus the one written.
    krvl::IniText edited = ini;
    edited.set(section, key, value);
    const krvl::IniText reread(edited.text());
    const bool writable = !section.empty() && section.find(']') == std::string_view::npos &&
                          key.find('=') == std::string_view::npos;
    if (writable) {
        const auto got = reread.find(section, key);
        check(got.has_value());
        std::string_view v = value;
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        check(*got == v);
    }
    for (std::string_view other_key : keys) {
        if (other_key == key || krvl::IniText("[s]\n" + std::string(key) + "=1").find("s", other_key)) continue;
        const std::string_view other_section = sections[(selector / 216 + 1) % std::size(sections)];
        check(ini.find(section, other_key) == reread.find(section, other_key));
        check(ini.find(other_section, other_key) == reread.find(other_section, other_key));
    }
    return 0;
}
