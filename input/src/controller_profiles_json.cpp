// controls.json: reading and writing the four player profiles.
#include "krvl/input/controller_profiles.hpp"

#include "krvl/durable_file.hpp"

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace krvl::input {

namespace {

using json = nlohmann::json;

// Reads an integer as 64-bit signed. Unsigned values beyond the signed range
// saturate, so they land outside every accepted range instead of wrapping
// into it (2^64-1 must not read as -1).
bool read_int(const json& value, std::int64_t& out) {
    // Floats and non-numbers are refused, so 1.0 is not read as 1.
    if (!value.is_number_integer()) {
        return false;
    }
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        out = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? std::numeric_limits<std::int64_t>::max()
                  : static_cast<std::int64_t>(u);
    } else {
        out = value.get<std::int64_t>();
    }
    return true;
}

// Demands exactly action_count actions, each with exactly bindings_per_action slots, and throws a
// runtime_error at the first mismatch.
BindingTable parse_bindings(const json& value) {
    if (!value.is_array() || value.size() != action_count) {
        throw std::runtime_error("Numero de acciones invalido.");
    }
    BindingTable table{};
    for (std::size_t a = 0; a < action_count; ++a) {
        const json& action = value[a];
        if (!action.is_array() || action.size() != bindings_per_action) {
            throw std::runtime_error("Numero de bindings invalido.");
        }
        for (std::size_t s = 0; s < bindings_per_action; ++s) {
            const json& b = action[s];
            std::int64_t kind = 0;
            std::int64_t code = 0;
            // Each binding is a two- or three-element integer array: kind, code and an optional
            // centre.
            if (!b.is_array() || b.size() < 2 || b.size() > 3 || !read_int(b[0], kind) || !read_int(b[1], code)) {
                throw std::runtime_error("Binding invalido.");
            }
            // These are loose bounds that keep the int32 casts lossless; valid_controls applies
            // the exact per-kind ranges afterwards.
            if (code < -65535 || code > 65535 || kind < 0 || kind > 6) {
                throw std::runtime_error("Binding fuera de rango.");
            }
            std::int64_t centre = 0;
            // A two-element binding keeps centre 0.
            if (b.size() == 3) {
                if (!read_int(b[2], centre)) {
                    throw std::runtime_error("Centro de eje invalido.");
                }
                if (centre < -32768 || centre > 32767) {
                    throw std::runtime_error("Centro de eje fuera de rango.");
                }
            }
            table[a][s] = Binding{static_cast<std::int32_t>(kind), static_cast<std::int32_t>(code),
                                  static_cast<std::int32_t>(centre)};
        }
    }
    return table;
}

// Always writes all three elements, so a written file never uses the two-element form.
json bindings_json(const BindingTable& table) {
    json out = json::array();
    for (const auto& action : table) {
        json slots = json::array();
        for (const Binding& b : action) {
            slots.push_back(json::array({b.kind, b.code, b.centre}));
        }
        out.push_back(std::move(slots));
    }
    return out;
}

// Reads the whole file, refusing anything larger than the limit even when
// the file grows after its size was taken.
bool read_limited(const std::filesystem::path& path, std::string& text, std::string& error) {
    // file_size throws when the file is missing or unreadable; load_controls turns that into an
    // error message.
    if (std::filesystem::file_size(path) > controls_file_limit) {
        error = "controls.json demasiado grande.";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    text.clear();
    if (!in) {
        return true; // parsing the empty text reports the library's error
    }
    // Reading one byte past the limit detects a file that grew after its size was taken.
    text.resize(controls_file_limit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount is the number of bytes actually read, so text holds just the file's contents.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > controls_file_limit) {
        error = "controls.json demasiado grande.";
        return false;
    }
    return true;
}

// Parse, at and get throw on malformed JSON, missing keys or wrong types; the callers catch these.
bool parse_document(std::string_view text, ControlsConfig& config, std::string& error) {
    const json doc = json::parse(text);
    std::int64_t version = 0;
    const json& v = doc.at("version");
    // Versions 1 and 2 are read with the same layout.
    if (!read_int(v, version) || (version != 1 && version != 2)) {
        error = "Version o jugadores incompatibles.";
        return false;
    }
    const json& players = doc.at("players");
    if (!players.is_array() || players.size() != player_count) {
        error = "Version o jugadores incompatibles.";
        return false;
    }
    // Everything is parsed into a scratch config, so config stays untouched on any failure.
    ControlsConfig read{};
    for (std::size_t i = 0; i < player_count; ++i) {
        const json& p = players[i];
        PlayerConfig& out = read[i];
        std::int64_t slot = 0;
        std::int64_t deadzone = 0;
        if (!read_int(p.at("slot"), slot) || !read_int(p.at("deadzone"), deadzone)) {
            error = "Jugador o zona muerta invalida.";
            return false;
        }
        // These ranges repeat valid_controls, but checking them before the int32 casts keeps the
        // casts lossless.
        if (slot < -1 || slot > 3 || deadzone < 0 || deadzone > 50) {
            error = "Jugador fuera de rango.";
            return false;
        }
        out.slot = static_cast<std::int32_t>(slot);
        out.deadzone = static_cast<std::int32_t>(deadzone);
        out.keyboard = p.at("keyboard").get<bool>();
        out.name = p.at("name").get<std::string>();
        out.invert_x = p.at("invert_x").get<bool>();
        out.invert_y = p.at("invert_y").get<bool>();
        out.gamepad = parse_bindings(p.at("gamepad"));
        out.keys = parse_bindings(p.at("keys"));
    }
    // Checks the rules that span players, such as shared slots or keyboard, and the exact binding
    // ranges.
    if (!valid_controls(read, error)) {
        return false;
    }
    config = std::move(read);
    return true;
}

std::string controls_text(const ControlsConfig& config) {
    json players = json::array();
    for (const PlayerConfig& p : config) {
        json o = json::object();
        o["slot"] = p.slot;
        o["keyboard"] = p.keyboard;
        o["name"] = p.name;
        o["deadzone"] = p.deadzone;
        o["invert_x"] = p.invert_x;
        o["invert_y"] = p.invert_y;
        o["gamepad"] = bindings_json(p.gamepad);
        o["keys"] = bindings_json(p.keys);
        players.push_back(std::move(o));
    }
    json doc = json::object();
    // Always writes version 2, whichever version was read.
    doc["version"] = 2;
    doc["players"] = std::move(players);
    // Two-space indent, and ensure_ascii false keeps non-ASCII names as UTF-8; a trailing newline
    // is added.
    return doc.dump(2, ' ', false) + "\n";
}

// Appends to the whole file name rather than replacing its extension: controls.json becomes
// controls.json.bak.
std::filesystem::path with_suffix(const std::filesystem::path& path, const std::string& suffix) {
    std::filesystem::path out = path;
    out += suffix;
    return out;
}

// Whether the file now at the target deserves to become the backup: a file
// that loads always does; one that does not only when there is no backup to
// lose and it is small enough to hold in memory.
bool should_back_up(const std::filesystem::path& target, const std::filesystem::path& backup) {
    // The candidate is fully loaded and validated into a scratch config that is then discarded.
    ControlsConfig scratch{};
    std::string ignored;
    if (load_controls(target, scratch, ignored)) {
        return true;
    }
    std::error_code ec;
    // An error while checking for the backup is treated as if a backup exists, so nothing is
    // overwritten.
    if (std::filesystem::exists(backup, ec) || ec) {
        return false;
    }
    const auto size = std::filesystem::file_size(target, ec);
    return !ec && size <= controls_file_limit;
}

// Copies the current target into the backup with the same size limit as read_limited; any failure
// returns false.
bool copy_to_backup(const std::filesystem::path& target, const std::filesystem::path& backup) {
    std::string text;
    std::error_code ec;
    if (std::filesystem::file_size(target, ec) > controls_file_limit || ec) {
        return false;
    }
    std::ifstream in(target, std::ios::binary);
    if (!in) {
        return false;
    }
    text.resize(controls_file_limit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short read sets eof and fail, which is expected here; only bad counts as an error.
    if (in.bad()) {
        return false;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > controls_file_limit) {
        return false;
    }
    in.close();
    // The input is closed first, then the backup is replaced through durable::replace_contents.
    return durable::replace_contents(backup, std::as_bytes(std::span(text.data(), text.size())));
}

// Writes the new file under its temporary name, complete and on the disk.
bool write_temporary_file(const std::filesystem::path& temp, const std::string& text, std::string& error) {
    durable::Failure failure;
    if (durable::write_flushed(temp, text, &failure)) {
        return true;
    }
    // The message names the step that failed.
    const char* what = failure.step == durable::Step::create  ? "No se pudo crear "
                       : failure.step == durable::Step::close ? "No se pudo cerrar "
                                                              : "No se pudo escribir ";
    error = what + temp.filename().string() + ": " + durable::error_text(failure.error);
    return false;
}

} // namespace

// Turns every exception, from file_size, parsing or type mismatches, into false with the
// exception's text in error.
bool load_controls(const std::filesystem::path& path, ControlsConfig& config, std::string& error) {
    try {
        std::string text;
        if (!read_limited(path, text, error)) {
            return false;
        }
        return parse_document(text, config, error);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// Same as load_controls, but for text already in memory.
bool parse_controls(std::string_view text, ControlsConfig& config, std::string& error) {
    try {
        return parse_document(text, config, error);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// Order: validate, write the whole new text under a temporary name, back up the current target if
// it deserves it, then move the temporary file over the target.
bool save_controls(const std::filesystem::path& path, const ControlsConfig& config, std::string& error) {
    if (!valid_controls(config, error)) {
        return false;
    }
    // The process id in the temporary name keeps two processes from sharing one temporary file.
    const auto temp = with_suffix(path, "." + std::to_string(durable::process_id()) + ".tmp");
    try {
        const std::string text = controls_text(config);
        if (!write_temporary_file(temp, text, error)) {
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    try {
        const auto backup = with_suffix(path, ".bak");
        std::error_code ec;
        // symlink_status makes a symlink count as existing even when it is dangling.
        const bool target_exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
        // A backup that is needed but fails aborts the save before the target is touched.
        if (target_exists && should_back_up(path, backup) && !copy_to_backup(path, backup)) {
            throw std::runtime_error("No se pudo respaldar controls.json.");
        }
        std::error_code move_error;
        if (!durable::move_over(temp, path, move_error)) {
            throw std::runtime_error("No se pudo guardar controls.json.");
        }
    } catch (const std::exception& e) {
        // Once the temporary file exists, any later failure removes it.
        durable::remove_file(temp);
        error = e.what();
        return false;
    }
    return true;
}

} // namespace krvl::input
