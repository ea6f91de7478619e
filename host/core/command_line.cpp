// The command line, the banner and the ROM path choice.

#include "host/command_line.hpp"

#include <climits>
#include <system_error>

namespace krvl {

namespace {

using Char = NativeString::value_type;

// Compares a native word with an ASCII literal.
bool is(const NativeString& word, std::string_view ascii) {
    if (word.size() != ascii.size()) {
        return false;
    }
    // Each ASCII byte goes through unsigned char before widening, so a byte above 127 becomes 128
    // to 255 rather than a negative value.
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != static_cast<Char>(static_cast<unsigned char>(ascii[i]))) {
            return false;
        }
    }
    return true;
}

bool starts_with_dashes(const NativeString& word) {
    return word.size() >= 2 && word[0] == Char('-') && word[1] == Char('-');
}

// Exact, case-sensitive match against four names, so "Game" is not recognised. -2 means no match,
// and parse_command_line turns it into an error.
template <class Ch>
std::int32_t original_resolution_of(std::basic_string_view<Ch> word) {
    static constexpr std::pair<std::string_view, std::int32_t> names[] = {
        {"game", -1}, {"off", 0}, {"half", 1}, {"full", 2}};
    for (const auto& [name, value] : names) {
        if (word.size() != name.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            same = word[i] == static_cast<Ch>(name[i]);
        }
        if (same) {
            return value;
        }
    }
    return -2;
}

// Builds a result that tells the caller to stop with this status. err_text and out_text hold what
// goes to standard error and standard output.
CommandLineResult exit_with(int status, std::string err, std::string out = {}) {
    CommandLineResult result;
    result.action = CommandLineResult::Action::Exit;
    result.exit_status = status;
    result.err_text = std::move(err);
    result.out_text = std::move(out);
    return result;
}

} // namespace

std::string banner_text() {
    const std::string rule(52, '=');
    return rule + "\n Karvelo (N64) - Native PC Port Runner\n Experimental Windows port - user ROM required\n" + rule +
           "\n\n";
}

std::string usage_text() {
    return "Usage: krvl_native.exe [--rom] <own ROM.z64|v64|n64> [--render-height native|720|1080|2160|4k] "
           "[--original-resolution game|off|half|full] [--headless --seconds N [--graphics-check | --intro-check] "
           "[--resolution-check | --presentation-check]] [--verify-rom]\n";
}

std::string verified_rom_line(std::size_t size) {
    return "[Host] Verified Karvelo USA v0 (" + std::to_string(size) + " bytes).\n";
}

// A height of 0 prints as "native"; any other value prints as that number of lines, for example
// 1080 gives "1080p (4:3)".
std::string internal_resolution_line(std::int32_t height) {
    return "[Graphics] Internal resolution: " + (height == 0 ? std::string("native") : std::to_string(height) + "p (4:3)") +
           "; F6 cycles native/720p/1080p/4K. Native timing plus hardware HD.\n";
}

std::int32_t original_resolution_value(std::string_view word) { return original_resolution_of(word); }
std::int32_t original_resolution_value(std::wstring_view word) { return original_resolution_of(word); }

// Reads an int the way atoi does: it skips leading spaces and tab to carriage return, takes one
// optional sign, then reads digits up to the first non-digit. A word with no digits gives 0, and
// out-of-range values saturate, so "-99999999999x" gives INT_MIN.
int parse_leading_int(std::span<const Char> word) {
    std::size_t i = 0;
    auto space = [](Char c) { return c == Char(' ') || (c >= Char('\t') && c <= Char('\r')); };
    while (i < word.size() && space(word[i])) {
        ++i;
    }
    bool negative = false;
    if (i < word.size() && (word[i] == Char('+') || word[i] == Char('-'))) {
        negative = word[i] == Char('-');
        ++i;
    }
    long long value = 0;
    for (; i < word.size() && word[i] >= Char('0') && word[i] <= Char('9'); ++i) {
        value = value * 10 + static_cast<long long>(word[i] - Char('0'));
        // The cap is one above INT_MAX, so a negated cap lands exactly on INT_MIN and a positive
        // one is clamped to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1; // saturated
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Words are read in order and a repeated option overrides the earlier one. A bare word also sets
// the ROM path, so the last path wins. An option that needs a value but is the last word fails its
// has_value test and ends at the "incomplete option" error.
CommandLineResult parse_command_line(std::span<const NativeString> words) {
    CommandLineResult result;
    RunOptions& o = result.options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const NativeString& word = words[i];
        const bool has_value = i + 1 < words.size();
        if (is(word, "--headless")) {
            o.headless = true;
        } else if (is(word, "--graphics-check")) {
            o.graphics_check = true;
        } else if (is(word, "--intro-check")) {
            o.intro_check = true;
        } else if (is(word, "--presentation-check")) {
            o.presentation_check = true;
        } else if (is(word, "--resolution-check")) {
            o.resolution_check = true;
        } else if (is(word, "--render-height") && has_value) {
            // The pre-increment uses up the value word, so the loop does not read it again as an
            // option or a ROM path.
            const NativeString& v = words[++i];
            if (is(v, "0") || is(v, "native")) {
                o.render_height = 0;
            } else if (is(v, "720")) {
                o.render_height = 720;
            } else if (is(v, "1080")) {
                o.render_height = 1080;
            } else if (is(v, "2160") || is(v, "4k") || is(v, "4K")) {
                o.render_height = 2160;
            } else {
                return exit_with(2, "--render-height expects native, 720, 1080 or 2160 (4k).\n");
            }
        } else if (is(word, "--original-resolution") && has_value) {
            const NativeString& v = words[++i];
            o.original_resolution = original_resolution_of(std::basic_string_view<Char>(v));
            if (o.original_resolution == -2) {
                return exit_with(2, "--original-resolution expects game, off, half or full.\n");
            }
        } else if (is(word, "--verify-rom")) {
            o.verify_only = true;
        } else if (is(word, "--seconds") && has_value) {
            const NativeString& v = words[++i];
            const int seconds = parse_leading_int(std::span<const Char>(v.data(), v.size()));
            // The value is clamped to between 1 and 3600 seconds, so "0", "-5" and "abc" all
            // become 1.
            o.seconds = seconds < 1 ? 1 : (seconds > 3600 ? 3600 : seconds);
        } else if (is(word, "--rom") && has_value) {
            o.rom_path = std::filesystem::path(words[++i]);
            o.rom_given = true;
        } else if (is(word, "--help")) {
            return exit_with(0, {}, usage_text());
        } else if (starts_with_dashes(word)) {
            return exit_with(2, "Unknown or incomplete option. Use --help.\n");
        } else {
            o.rom_path = std::filesystem::path(word);
            o.rom_given = true;
        }
    }

    // These combination checks run after every word has been read, so the order of the flags on
    // the command line does not change the outcome.
    if (o.graphics_check && !o.headless) {
        return exit_with(2, "--graphics-check requires --headless.\n");
    }
    if (o.presentation_check && (!o.headless || o.resolution_check)) {
        return exit_with(2, "--presentation-check requires --headless and no --resolution-check.\n");
    }
    if (o.intro_check && (!o.headless || o.graphics_check)) {
        return exit_with(2, "--intro-check requires --headless and cannot be combined with --graphics-check.\n");
    }
    // render_height above 0 means an HD height was chosen. The resolution check accepts only
    // native rendering, which parses as 0.
    if (o.resolution_check && (!o.headless || o.intro_check || o.render_height > 0)) {
        return exit_with(2, "--resolution-check requires --headless, native rendering and no --intro-check.\n");
    }
    return result;
}

// If the status query fails, the path counts as absent. Any existing type, including a directory,
// counts as present.
bool rom_path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found &&
           status.type() != std::filesystem::file_type::none;
}

RomChoice choose_rom_path(const RunOptions& options, const std::filesystem::path& start_dir, bool rom_exists,
                          bool dialog_available, std::filesystem::path (*dialog)()) {
    RomChoice choice;
    std::filesystem::path path = options.rom_path;
    // The picker is offered only to an interactive run that named no ROM and whose default path is
    // missing. A named but missing ROM goes through unchanged.
    if (!rom_exists && !options.rom_given && !options.verify_only && !options.headless) {
        if (!dialog_available || dialog == nullptr) {
            choice.action = RomChoice::Action::Fail;
            choice.error = "No ROM image at \"" + options.rom_path.generic_string() +
                           "\". Pass your own Karvelo USA v0 ROM with --rom <path> (default path: \"" +
                           std::string(default_rom_path) + "\", relative to the starting folder).";
            return choice;
        }
        path = dialog();
        // An empty path from the dialog means it was cancelled, so the program exits quietly
        // rather than reporting an error.
        if (path.empty()) {
            choice.action = RomChoice::Action::ExitQuietly;
            return choice;
        }
    }
    // A relative path, whether from the command line, the default or the dialog, is resolved
    // against start_dir rather than the current directory.
    choice.path = path.is_absolute() ? path : start_dir / path;
    return choice;
}

} // namespace krvl
