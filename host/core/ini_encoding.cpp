// The encodings of an ini file as the private-profile functions read them:
// 8-bit text (a UTF-8 byte-order mark is skipped by the rules), or UTF-16LE
// text behind its byte-order mark.

#include "host/ini_file.hpp"

namespace krvl {

namespace {

constexpr std::string_view utf16le_mark = "\xFF\xFE";
constexpr std::string_view utf16be_mark = "\xFE\xFF";

bool high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

void append_utf16le(std::string& out, std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

// UTF-16LE text (without its mark) as UTF-8; nothing for an odd length or an
// unpaired surrogate, which could not be written back unchanged.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (low_surrogate(unit)) return std::nullopt;
        if (high_surrogate(unit)) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const std::uint32_t low =
                static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            if (!low_surrogate(low)) return std::nullopt;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, unit);
    }
    return out;
}

// Length of the well-formed UTF-8 sequence at text[at] and its code point;
// 0 when it is not well formed.
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::uint32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    std::uint32_t minimum;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(at + i) & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
    return length;
}

} // namespace

std::optional<IniBytes> decode_ini_bytes(std::string_view bytes) {
    if (bytes.substr(0, 2) == utf16le_mark) {
        std::optional<std::string> text = utf16le_to_utf8(bytes.substr(2));
        if (!text) return std::nullopt;
        return IniBytes{std::move(*text), IniEncoding::utf16le};
    }
    // Big-endian UTF-16 is not read as text here: rather than take its bytes
    // for 8-bit text, the file counts as unreadable.
    if (bytes.substr(0, 2) == utf16be_mark) return std::nullopt;
    return IniBytes{std::string(bytes), IniEncoding::bytes};
}

std::optional<std::string> encode_ini_text(std::string_view text, IniEncoding encoding) {
    if (encoding == IniEncoding::bytes) return std::string(text);
    std::string out(utf16le_mark);
    out.reserve(2 + 2 * text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code_point = 0;
        const std::size_t length = utf8_sequence(text, at, code_point);
        if (length == 0) return std::nullopt;
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            append_utf16le(out, 0xD800 + (code_point >> 10));
            append_utf16le(out, 0xDC00 + (code_point & 0x3FF));
        } else {
            append_utf16le(out, code_point);
        }
        at += length;
    }
    return out;
}

} // namespace krvl
