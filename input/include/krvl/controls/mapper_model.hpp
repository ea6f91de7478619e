// The controls mapper without its window: the working copy of the four
// profiles that the mapper edits, the shown player and binding set, the
// validation of the profile fields, the live status texts of every tick and
// the binding capture with its time-out.
//
// The window (mapper_window_win32.cpp) reads its controls into the plain
// values these functions take and writes back the texts they return.
#pragma once

#include "krvl/input/controller_profiles.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvl::controls {

// Texts of the mapper's message line.
namespace mapper_text {
inline constexpr wchar_t welcome[] =
    L"F7 / Escape: cancelar. Las teclas F1-F12 estan reservadas. El teclado pertenece a un solo jugador.";
inline constexpr wchar_t port_changed[] =
    L"Si el mando pertenecia a otro jugador, se intercambiaron las asignaciones.";
inline constexpr wchar_t restored[] = L"Perfil restaurado en la copia temporal. Usa Guardar para aplicar.";
inline constexpr wchar_t capture_started[] =
    L"Deja los ejes en reposo, suelta botones y pulsa un control. Escape cancela (15 segundos).";
inline constexpr wchar_t captured[] = L"Asignado en la copia temporal. Usa Guardar para aplicar.";
inline constexpr wchar_t capture_timed_out[] = L"Captura cancelada por tiempo. No se cambio el binding.";
inline constexpr wchar_t capture_needs_pad[] = L"Conecta el mando asignado a este jugador antes de capturar.";
inline constexpr wchar_t capture_cancelled[] = L"Captura cancelada.";
inline constexpr wchar_t fields_refused[] = L"Usa un nombre de perfil y una zona muerta entre 0 y 50%.";
} // namespace mapper_text

// The profile fields as the window shows them.
struct ProfileFields {
    std::wstring name;     // edit 105
    std::wstring deadzone; // edit 106
    bool invert_x = false; // box 107
    bool invert_y = false; // box 108
};

// What one 30 ms tick reads: the service's device copy and the fields that
// follow the working copy while no capture runs.
struct TickInput {
    input::RawPads raw{};
    input::KeyboardState keys{};
    std::array<std::string, input::port_count> names;
    std::optional<unsigned> deadzone; // edit 106 as an unsigned number, when it converts
    bool invert_x = false;
    bool invert_y = false;
    std::chrono::steady_clock::time_point now{};
};

// What one tick shows, and how a capture ended on it (null: it did not).
struct TickResult {
    std::wstring status;                                 // the three lines of control 141
    std::array<std::wstring, input::port_count> port_items; // items 1..4 of the pad-port list
    const wchar_t* capture_end = nullptr;                // message of the capture that ended
};

// The player profile fields, read as the window reads them: the deadzone is
// a base-10 number 0..50 that fills the whole text, the name 1..96 UTF-8
// bytes.
struct ProfileValues {
    std::string name;
    std::int32_t deadzone = 0;
};
std::optional<ProfileValues> parse_profile_fields(const ProfileFields& fields);

// Wide text to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// One item of the pad-port list: "Mando k: <name or desconectado>[ (configurar)]".
std::wstring port_item_text(int port, const input::RawPad& pad, const std::string& device_name);

// The live status text of control 141 for the shown player's pad and its
// profile's stick direction.
std::wstring status_text(const input::RawPads& raw, const input::RawPad& pad, float stick_x, float stick_y);

class MapperModel {
public:
    using Clock = std::chrono::steady_clock;

    // The capture gives up after this long.
    static constexpr std::chrono::seconds capture_limit{15};

    // A new working copy of `live`, player 1, gamepad set, no capture.
    void open(const input::ControlsConfig& live);

    const input::ControlsConfig& draft() const { return draft_; }
    int player() const { return player_; }
    int device() const { return device_; }
    bool capturing() const { return capture_ >= 0; }
    int capture_column() const { return capture_; }
    bool capture_armed() const { return capture_armed_; }
    const input::RawPad& capture_origin() const { return capture_origin_; }

    // Stores validated profile fields into the shown player; false (and
    // nothing stored) when they are refused.
    bool read_player_fields(const ProfileFields& fields);
    // The shown player becomes `index` once the current fields are accepted.
    bool select_player(int index, const ProfileFields& fields);
    // 0 shows the gamepad bindings, 1 the keys.
    void select_device(int device);
    // Pad-port list selection (0 none, 1..4 ports 1..4); a port that another
    // player holds is exchanged with this player's previous one.
    void assign_port(int selection);
    // "Compartir teclado": at most one player owns the keyboard.
    void set_keyboard(bool checked);
    // "Borrar": column `column` of action `row` in the shown set.
    void clear_binding(int row, int column);
    // "Restaurar jugador": the defaults except port and keyboard ownership.
    void restore_player();
    // Writes the working copy to `path` (validating it first).
    bool save(const std::filesystem::path& path, std::string& error) const;

    // The 18 rows of the bindings list and the names of one action's three
    // bindings, for the shown set.
    std::vector<std::wstring> binding_rows() const;
    std::array<std::wstring, input::bindings_per_action> binding_texts(int action) const;

    // "Asignar" of `column` for action `action` (after the fields were
    // accepted).
    void start_capture(int column, int action, Clock::time_point now);
    // Ends a capture on every path.
    void stop_capture();

    // One tick of the timer: the deadzone and inversion follow the fields
    // while no capture runs, the status texts, and the capture step.
    TickResult tick(const TickInput& in);

private:
    input::PlayerConfig& shown() { return draft_[static_cast<std::size_t>(player_)]; }
    const input::PlayerConfig& shown() const { return draft_[static_cast<std::size_t>(player_)]; }
    input::BindingTable& shown_set();
    const input::BindingTable& shown_set() const;
    const wchar_t* capture_step(const TickInput& in, const input::RawPad& pad);
    std::optional<input::Binding> raw_axis_capture(const input::RawPad& pad);

    input::ControlsConfig draft_{};
    int player_ = 0;
    int device_ = 0;
    int capture_ = -1;
    int capture_action_ = 0;
    bool capture_armed_ = false;
    Clock::time_point capture_deadline_{};
    input::RawPad capture_origin_{};
};

} // namespace krvl::controls
