// The mapper's working copy: profile fields, ports, keyboard ownership,
// clearing and restoring bindings, the bindings list and saving.
#include "krvl/controls/mapper_model.hpp"
#include "krvl/controls/controls.hpp"

#include <cwchar>

namespace krvl::controls {

namespace {

constexpr std::size_t name_limit_bytes = 96; // as controls.json validation
constexpr unsigned deadzone_limit = 50;

// UTF-8 encoding of one code point in 1 to 4 bytes; U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

// Converts wide text to UTF-8. A valid surrogate pair becomes one code point: 0xD83D 0xDE00 gives
// 0x1F600. Lone surrogates and values above 0x10FFFF, including negative 32-bit wchar_t values
// after the cast, become U+FFFD.
std::string narrow(std::wstring_view text) {
    constexpr char32_t replacement = 0xFFFD;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]) & (sizeof(wchar_t) == 2 ? 0xFFFFu : 0xFFFFFFFFu);
        if (high_surrogate(c) && i + 1 < text.size() && low_surrogate(static_cast<char32_t>(text[i + 1]))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (high_surrogate(c) || low_surrogate(c) || c > 0x10FFFF) {
            c = replacement;
        }
        append_utf8(out, c);
    }
    return out;
}

// Validates both profile fields together. The deadzone must parse completely with wcstol and lie
// in 0..50, so "7a", "" and "60" fail. The name must be 1 to 96 bytes after UTF-8 conversion, so
// 49 copies of é (98 bytes) fail.
std::optional<ProfileValues> parse_profile_fields(const ProfileFields& fields) {
    const wchar_t* begin = fields.deadzone.c_str();
    wchar_t* end = nullptr;
    const long value = std::wcstol(begin, &end, 10);
    std::string name = narrow(fields.name);
    // Compared as unsigned, so negative values fail too.
    if (fields.deadzone.empty() || end == begin || *end != L'\0' ||
        static_cast<unsigned long>(value) > deadzone_limit || name.empty() || name.size() > name_limit_bytes) {
        return std::nullopt;
    }
    return ProfileValues{std::move(name), static_cast<std::int32_t>(value)};
}

// Starts a session from the live config, with player 0, the gamepad table and no capture selected.
void MapperModel::open(const input::ControlsConfig& live) {
    draft_ = live;
    player_ = 0;
    device_ = 0;
    capture_ = -1;
    capture_armed_ = false;
}

input::BindingTable& MapperModel::shown_set() { return device_ == 0 ? shown().gamepad : shown().keys; }
const input::BindingTable& MapperModel::shown_set() const { return device_ == 0 ? shown().gamepad : shown().keys; }

// All or nothing: on refused fields the profile is left unchanged.
bool MapperModel::read_player_fields(const ProfileFields& fields) {
    auto values = parse_profile_fields(fields);
    if (!values) {
        return false;
    }
    input::PlayerConfig& p = shown();
    p.name = std::move(values->name);
    p.deadzone = values->deadzone;
    p.invert_x = fields.invert_x;
    p.invert_y = fields.invert_y;
    return true;
}

// The edited fields are stored into the current player before switching; an invalid index or
// refused fields keep the current player.
bool MapperModel::select_player(int index, const ProfileFields& fields) {
    if (index < 0 || index >= input::player_count || !read_player_fields(fields)) {
        return false;
    }
    player_ = index;
    return true;
}

// Any nonzero device selects the keyboard table (1).
void MapperModel::select_device(int device) { device_ = device == 0 ? 0 : 1; }

// selection is the port combo index, where 0 is "Ninguno" (slot -1). Taking a port swaps: a player
// already on that slot gets the current player's previous slot. Example: player 0 on slot 2 picks
// item 1, so player 1 on slot 0 moves to slot 2. Any number of players can hold -1.
void MapperModel::assign_port(int selection) {
    const int wanted = selection - 1;
    const int previous = shown().slot;
    if (wanted >= 0) {
        for (int i = 0; i < input::player_count; ++i) {
            input::PlayerConfig& other = draft_[static_cast<std::size_t>(i)];
            if (i != player_ && other.slot == wanted) {
                other.slot = previous;
            }
        }
    }
    shown().slot = wanted;
}

// Checking the box leaves keyboard on one player only by clearing all others; unchecking clears
// only the current player.
void MapperModel::set_keyboard(bool checked) {
    if (checked) {
        for (input::PlayerConfig& p : draft_) {
            p.keyboard = false;
        }
    }
    shown().keyboard = checked;
}

void MapperModel::clear_binding(int row, int column) {
    if (row < 0 || row >= input::action_count || column < 0 || column >= input::bindings_per_action) {
        return;
    }
    shown_set()[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = input::Binding{};
}

// Restores the player's defaults except slot and keyboard, which keep their current values.
void MapperModel::restore_player() {
    const input::ControlsConfig defaults = input::default_controls();
    const input::PlayerConfig& d = defaults[static_cast<std::size_t>(player_)];
    input::PlayerConfig& p = shown();
    p.name = d.name;
    p.gamepad = d.gamepad;
    p.keys = d.keys;
    p.deadzone = d.deadzone;
    p.invert_x = d.invert_x;
    p.invert_y = d.invert_y;
}

bool MapperModel::save(const std::filesystem::path& path, std::string& error) const {
    return input::save_controls(path, draft_, error);
}

// One line per action: its name, then its three bindings separated by slashes.
std::vector<std::wstring> MapperModel::binding_rows() const {
    std::vector<std::wstring> rows;
    rows.reserve(input::action_count);
    for (int a = 0; a < input::action_count; ++a) {
        const auto& set = shown_set()[static_cast<std::size_t>(a)];
        rows.push_back(std::wstring(input::action_names[static_cast<std::size_t>(a)]) + L"    " +
                       binding_name(set[0]) + L" / " + binding_name(set[1]) + L" / " + binding_name(set[2]));
    }
    return rows;
}

// An out-of-range action shows action 0.
std::array<std::wstring, input::bindings_per_action> MapperModel::binding_texts(int action) const {
    if (action < 0 || action >= input::action_count) {
        action = 0;
    }
    const auto& set = shown_set()[static_cast<std::size_t>(action)];
    return {binding_name(set[0]), binding_name(set[1]), binding_name(set[2])};
}

} // namespace krvl::controls
