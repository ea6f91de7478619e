#pragma once
// The timed headless run as a function of time: what the first controller
// presses on each 100 ms pass, which screenshots are due, what the
// presentation check changes, and the status line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krvl {

// N64 button bits of the scripted pad.
inline constexpr std::uint16_t button_a = 0x8000;
inline constexpr std::uint16_t button_b = 0x4000;
inline constexpr std::uint16_t button_z = 0x2000;
inline constexpr std::uint16_t button_start = 0x1000;

struct ScriptOptions {
    bool intro_check = false;
    bool graphics_check = false;
};

// The state kept across passes.
struct ScriptState {
    std::uint32_t t = 0; // passes made
    std::uint32_t race_ticks = 0;
    std::uint32_t showroom_ticks = 0;
    std::uint32_t transition_ticks = 0;
};

// What the script reads from the game on one pass.
struct ScriptInputs {
    std::uint32_t mode = 0;
    std::uint8_t submenu = 0;
    bool origin_set = false; // VI registers with a non-zero origin
};

struct ScriptShot {
    std::string file;
    bool rdp_target = false; // the interpreter's colour image (with the pair line), else the presented frame
    bool operator==(const ScriptShot&) const = default;
};

// One pass of the pad script.
struct ScriptStep {
    std::uint16_t buttons = 0;
    std::optional<float> stick_x; // set when the script drives the stick
    bool set_transition_flag = false;
    std::vector<ScriptShot> shots; // in this order
    bool status_line = false;      // every fifth pass, after t was incremented
};

// Advances the state by one pass.
ScriptStep headless_script_step(ScriptState& state, const ScriptInputs& in, const ScriptOptions& options);

// Whether the navigation pulse is on at pass t.
bool navigation_pulse(std::uint32_t t);

// The presentation check's action at pass t (before it is incremented).
struct PresentationAction {
    enum class Kind { None, RenderHeight, WindowScale, ToggleFilter, FullscreenStep };
    Kind kind = Kind::None;
    std::int32_t value = 0;    // height or scale
    bool expect_fullscreen = false;
    bool operator==(const PresentationAction&) const = default;
};
PresentationAction presentation_action(std::uint32_t t);

// The full-screen step's line ("[Fullscreen check] F11 enter ... PASS") or,
// when it failed, its line for standard error.
std::string fullscreen_check_line(std::uint32_t t, bool passed);

struct StatusValues {
    std::uint32_t t = 0; // passes made (tenths of a second)
    std::uint32_t mode = 0;
    std::int8_t submenu = 0, previous = 0;
    std::uint8_t transition = 0;
    std::uint32_t init_flag = 0;
    std::uint8_t stage = 0;
    std::uint32_t stage_timer = 0;
    std::uint16_t pad0 = 0, engine = 0, debug = 0;
    std::uint64_t display_lists = 0;
    std::uint32_t rects = 0, triangles = 0;
};
std::string status_line(const StatusValues& values);

} // namespace krvl
