/*
 * Reads and writes versions of the form major.minor.patch, with an optional suffix that starts
 * with '+' or '-'. Each number is decimal in 0..65535. from_string fills out only when the whole
 * text matches, and to_string rebuilds the text from the fields.
 */
#include <charconv>
#include <string>

#include "recomp/game.hpp"

namespace {

// Parses an unsigned 16-bit decimal number at the start of text; returns the
// number of characters taken, 0 when there is no number or it is too large.
size_t parse_u16(std::string_view text, int32_t& out) {
    size_t n = 0;
    uint32_t value = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        value = value * 10 + static_cast<uint32_t>(text[n] - '0');
        // The check runs after every digit, so "70000" fails at its fifth digit before value can
        // grow further.
        if (value > 65535) {
            return 0;
        }
        n++;
    }
    out = static_cast<int32_t>(value);
    return n;
}

} // namespace

namespace recomp {

bool Version::from_string(const std::string& text, Version& out) {
    size_t dot1 = text.find('.');
    if (dot1 == std::string::npos) {
        return false;
    }
    size_t dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string::npos) {
        return false;
    }
    std::string_view view{text};
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    // The digit count must equal the field length, which rejects fields holding other characters,
    // such as "1a.2.3".
    if (dot1 == 0 || parse_u16(view.substr(0, dot1), major) != dot1) {
        return false;
    }
    size_t minor_len = dot2 - dot1 - 1;
    if (minor_len == 0 || parse_u16(view.substr(dot1 + 1, minor_len), minor) != minor_len) {
        return false;
    }
    std::string_view rest = view.substr(dot2 + 1);
    size_t patch_len = parse_u16(rest, patch);
    if (patch_len == 0) {
        return false;
    }
    std::string_view suffix = rest.substr(patch_len);
    if (!suffix.empty() && suffix[0] != '+' && suffix[0] != '-') {
        return false;
    }
    out.major = major;
    out.minor = minor;
    out.patch = patch;
    out.suffix = std::string(suffix);
    return true;
}

std::string Version::to_string() const {
    // Leading zeros are not kept: "01.2.3" prints as "1.2.3".
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + suffix;
}

} // namespace recomp
