// The private-profile rules over the text of an ini file.

#include "host/ini_file.hpp"

#include <climits>

namespace krvl {

namespace {

// The characters trimmed around names and values: ASCII whitespace plus 0x1A (Ctrl-Z), which can
// end old text files.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' || c == 0x1A; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII-only lowering: bytes of UTF-8 sequences pass unchanged, so names that differ only in
// non-ASCII case stay different.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive name match; the lengths must be equal first, so "Key" matches "KEY" but not
// "Key2".
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A section header: the text between '[' and the last ']' of the line.
bool section_header(std::string_view line, std::string_view& name) {
    // Blanks on both sides are trimmed first, so "  [Main]  " is still a header.
    line = trim(line);
    if (line.empty() || line.front() != '[') return false;
    // Because the last ']' is used, anything after it is ignored and "[a]b]" names the section
    // "a]b".
    const std::size_t close = line.rfind(']');
    if (close == std::string_view::npos) return false;
    // close is at least 1 here because the first character is '[', so close - 1 cannot wrap; "[]"
    // names an empty section.
    name = line.substr(1, close - 1);
    return true;
}

// Both members are views into the line they came from and are valid only as long as that line is.
struct KeyLine {
    std::string_view name;
    std::optional<std::string_view> value; // nothing when the line has no '='
};

KeyLine key_line(std::string_view line) {
    line = trim(line);
    const std::size_t eq = line.find('=');
    // A line without '=' keeps its whole trimmed text as the name, which lets find report the key
    // as missing rather than empty.
    if (eq == std::string_view::npos) return {line, std::nullopt};
    // The split is at the first '=', so "a = b=c" gives the name "a" and the value "b=c".
    return {trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

} // namespace

// Splits at "\r\n", a lone "\r" or a lone "\n" and stores each line without its terminator. Only
// the first terminator seen is kept in newline_ and is used after every line by text(), so mixed
// endings come out uniform after a write. final_newline_ records whether the last line ended with
// a terminator; empty text leaves lines_ empty.
IniText::IniText(std::string_view text) {
    // A UTF-8 byte-order mark is not part of the first line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    bool newline_seen = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines_.emplace_back(text.substr(start));
            final_newline_ = false;
            break;
        }
        lines_.emplace_back(text.substr(start, end - start));
        std::size_t next = end + 1;
        // "\r\n" counts as one break, but "\n\r" counts as two and yields an empty line between
        // them.
        if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
        if (!newline_seen) {
            newline_ = std::string(text.substr(end, next - end));
            newline_seen = true;
        }
        final_newline_ = true;
        start = next;
    }
}

// Lines before the first header are ignored, later sections with the same name are skipped by
// seen_section, blank lines are passed over, and the first line whose key matches decides the
// result.
std::optional<std::string> IniText::find(std::string_view section, std::string_view key) const {
    section = trim(section);
    key = trim(key);
    bool in_section = false;
    bool seen_section = false;
    for (const std::string& line : lines_) {
        std::string_view name;
        if (section_header(line, name)) {
            if (in_section) return std::nullopt; // only the first matching section counts
            in_section = !seen_section && same_name(name, section);
            seen_section = seen_section || in_section;
            continue;
        }
        if (!in_section || trim(line).empty()) continue;
        const KeyLine k = key_line(line);
        if (same_name(k.name, key)) {
            // A line that names the key without an '=' ends the search as missing, even when a
            // later line in the same section sets the key.
            if (!k.value) return std::nullopt;
            return std::string(*k.value);
        }
    }
    return std::nullopt;
}

std::string IniText::get_string(std::string_view section, std::string_view key, std::string_view default_value,
                                std::size_t buffer_chars) const {
    // buffer_chars counts a C buffer including its terminator, so at most buffer_chars - 1
    // characters come back; zero returns empty before that subtraction could wrap.
    if (buffer_chars == 0) return {};
    const std::optional<std::string> value = find(section, key);
    std::string out;
    if (value) {
        std::string_view v = *value;
        // Only one pair of matching quotes around the whole value is removed: 'ab' gives ab, while
        // 'ab" and a lone quote character stay as they are.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        out = std::string(v);
    } else {
        std::string_view d = default_value;
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        out = std::string(d);
    }
    // For example, a buffer of 30 keeps at most 29 characters.
    if (out.size() > buffer_chars - 1) out.resize(buffer_chars - 1);
    return out;
}

// Skips leading spaces and control characters, takes one sign, then an optional 0x, 0o or 0b
// prefix, and reads digits until the first one the base does not allow. "0x1G" gives 1, "-5" gives
// 0xFFFFFFFB, and text with no leading digit gives 0.
std::uint32_t profile_string_to_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    unsigned base = 10;
    // The prefix is taken only when a character follows the '0', so "0" alone is decimal zero;
    // "0x" with nothing after it gives 0.
    if (i + 1 < s.size() && s[i] == '0') {
        const char p = lower(s[i + 1]);
        if (p == 'x') base = 16;
        else if (p == 'o') base = 8;
        else if (p == 'b') base = 2;
        if (base != 10) i += 2;
    }
    std::uint32_t value = 0;
    for (; i < s.size(); ++i) {
        const char c = lower(s[i]);
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else break;
        // For example, "0b102" stops at the '2' and gives 2.
        if (digit >= base) break;
        value = value * base + digit; // wraps like the system's conversion
    }
    return negative ? 0u - value : value;
}

std::uint32_t IniText::get_int(std::string_view section, std::string_view key, std::int32_t default_value) const {
    // The value is read into a 30-character buffer first.
    const std::string text = get_string(section, key, "", 30);
    // A value that is missing or present but empty gives the default, while a non-empty value
    // without digits such as "abc" gives 0.
    if (text.empty()) return static_cast<std::uint32_t>(default_value);
    return profile_string_to_int(text);
}

// Rewrites the first matching key in the first matching section, otherwise inserts the key after
// that section's last non-blank line, and otherwise appends a new section at the end.
void IniText::set(std::string_view section, std::string_view key, std::string_view value) {
    section = trim(section);
    key = trim(key);
    const std::string entry = std::string(key) + "=" + std::string(value);
    bool in_section = false;
    // Starts right after the header, so a new key in an empty section goes directly below it and
    // blank lines at the end of the section stay after the new entry.
    std::size_t last_content = 0; // line after which a new key goes
    std::size_t i = 0;
    for (; i < lines_.size(); ++i) {
        std::string_view name;
        if (section_header(lines_[i], name)) {
            if (in_section) break;
            if (same_name(name, section)) {
                in_section = true;
                last_content = i + 1;
            }
            continue;
        }
        if (!in_section || trim(lines_[i]).empty()) continue;
        const KeyLine k = key_line(lines_[i]);
        if (same_name(k.name, key)) {
            // The key keeps the spelling found in the file, and the spacing around '=' is dropped:
            // " KEY = 1" becomes "KEY=2".
            lines_[i] = std::string(k.name) + "=" + std::string(value);
            return;
        }
        last_content = i + 1;
    }
    if (in_section) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last_content), entry);
        return;
    }
    std::string header(1, '[');
    header.append(section);
    header.push_back(']');
    lines_.push_back(std::move(header));
    lines_.push_back(entry);
    final_newline_ = true;
}

// Joins lines with newline_, adding one after the last line only when final_newline_ is set.
std::string IniText::text() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        out += lines_[i];
        if (i + 1 < lines_.size() || final_newline_) out += newline_;
    }
    return out;
}

} // namespace krvl
