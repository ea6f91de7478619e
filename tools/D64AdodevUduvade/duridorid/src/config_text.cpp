/*
 * Checks and repairs UTF-8 text and folds ASCII letter case. sequence_at measures one sequence at
 * a position and reports whether it is well formed; is_valid_utf8 walks the text with it and stops
 * at the first bad sequence, while make_valid_utf8 walks it again, copying good sequences and
 * writing one U+FFFD for each maximal invalid subpart. The case helpers change only 'A'..'Z' and
 * leave every other byte, including UTF-8 bytes, as it is.
 */
#include "config_internal.hpp"

#include <cstdint>

namespace {

// Length of the UTF-8 sequence at text[pos] when it is well formed (`valid`
// true), otherwise the length of its maximal invalid subpart (at least 1).
size_t sequence_at(std::string_view text, size_t pos, bool& valid) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    valid = true;
    if (lead < 0x80) {
        return 1;
    }
    size_t trail_count;
    // The allowed range of the first trail byte only; later trail bytes always take 0x80..0xBF.
    uint8_t first_low = 0x80;
    uint8_t first_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail_count = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail_count = 2;
        if (lead == 0xE0) {
            first_low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            first_high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail_count = 3;
        if (lead == 0xF0) {
            first_low = 0x90;
        } else if (lead == 0xF4) {
            first_high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        // Stray trail bytes (0x80..0xBF), 0xC0/0xC1 (only overlong forms) and 0xF5 and up are each
        // one invalid byte on their own.
        valid = false;
        return 1;
    }
    for (size_t k = 1; k <= trail_count; k++) {
        const uint8_t low = k == 1 ? first_low : 0x80;
        const uint8_t high = k == 1 ? first_high : 0xBF;
        // Returning k makes the lead and its k-1 good trails one invalid subpart, and the failing
        // byte starts the next scan: for E2 82 41, k=2 fails, so E2 82 becomes one U+FFFD and 41
        // is read next. Running past the end counts as a failure too.
        if (pos + k >= text.size() || byte(pos + k) < low || byte(pos + k) > high) {
            valid = false;
            return k;
        }
    }
    return trail_count + 1;
}

} // namespace

namespace recomp::config::internal {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (fold_ascii_case(a[i]) != fold_ascii_case(b[i])) {
            return false;
        }
    }
    return true;
}

std::string fold_ascii_case(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        c = fold_ascii_case(c);
    }
    return folded;
}

bool is_valid_utf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        bool valid;
        pos += sequence_at(text, pos, valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

std::string make_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) {
        return std::string{text};
    }
    std::string result;
    result.reserve(text.size() + 8);
    size_t pos = 0;
    while (pos < text.size()) {
        bool valid;
        size_t length = sequence_at(text, pos, valid);
        if (valid) {
            result.append(text.substr(pos, length));
        } else {
            // U+FFFD encoded in UTF-8.
            result.append("\xEF\xBF\xBD");
        }
        pos += length;
    }
    return result;
}

} // namespace recomp::config::internal
