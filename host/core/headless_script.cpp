// The scripted first controller of headless runs and the presentation
// check's schedule.

#include "host/headless_script.hpp"

#include "host/game_memory_map.hpp"

#include <cstdio>

namespace krvl {

// True on four consecutive ticks starting at each listed value, so 25 to 28, then 38 to 41, and so
// on.
bool navigation_pulse(std::uint32_t t) {
    static constexpr std::uint32_t starts[] = {25, 38, 50, 62, 74, 86, 98, 110, 122};
    for (std::uint32_t s : starts)
        if (t >= s && t <= s + 3) return true;
    return false;
}

// Produces one tick of input. The counters in state persist between calls, and each mode-specific
// counter advances only while its mode is active.
ScriptStep headless_script_step(ScriptState& state, const ScriptInputs& in, const ScriptOptions& options) {
    ScriptStep step;
    // The intro check sends no input and takes a shot every fifth tick, named after the tick count
    // after incrementing. For example, t=5 gives framebuffer_intro_5.bmp. It returns early, so no
    // other counter ever moves.
    if (options.intro_check) {
        step.buttons = 0;
        step.stick_x = 0.0f;
        ++state.t;
        if (state.t % 5 == 0) {
            step.shots.push_back({"framebuffer_intro_" + std::to_string(state.t) + ".bmp", false});
            step.status_line = true;
        }
        return step;
    }

    if (in.mode == game_memory::mode_race) {
        // Race ticks start at 1 on the first race tick and keep counting across later races.
        const std::uint32_t r = ++state.race_ticks;
        // Both race-start shots need origin_set at exactly tick 10. If the origin is not set then,
        // they are skipped for good.
        if (in.origin_set && r == 10) {
            step.shots.push_back({"framebuffer_race_start.bmp", false});
            step.shots.push_back({"framebuffer_rdp_target.bmp", true});
        }
        step.buttons = button_a;
        if (options.graphics_check) {
            step.stick_x = 0.0f;
            // Ticks 65 to 84 hold A+B and ticks 90 to 109 hold A+Z with the stick at 0.75. The
            // shots at 75 and 105 fall inside those windows, and the one at 150 comes after both.
            if (r >= 65 && r <= 84) {
                step.buttons = button_a | button_b;
            } else if (r >= 90 && r <= 109) {
                step.buttons = button_a | button_z;
                step.stick_x = 0.75f;
            }
            if (r == 75) step.shots.push_back({"framebuffer_graphics_brake.bmp", false});
            if (r == 105) step.shots.push_back({"framebuffer_graphics_drift.bmp", false});
            if (r == 150) step.shots.push_back({"framebuffer_graphics_late.bmp", false});
        }
        if (in.origin_set && r == 55) step.shots.push_back({"framebuffer_race_stable.bmp", false});
    } else if (in.mode == game_memory::mode_frontend && in.submenu == 8) {
        // Showroom ticks count only while submenu 8 of the frontend is shown. No buttons are held
        // for the first 24 ticks, then A.
        const std::uint32_t s = ++state.showroom_ticks;
        if (in.origin_set && s == 15) {
            step.shots.push_back({"framebuffer_car_showroom.bmp", false});
            step.shots.push_back({"framebuffer_rdp_target.bmp", true});
        }
        step.buttons = s <= 24 ? 0 : button_a;
    } else if (in.mode == game_memory::mode_frontend && in.submenu == 1) {
        const std::uint32_t n = ++state.transition_ticks;
        // While in submenu 1, the flag is requested on every tick, and A is held from the third
        // tick on.
        step.set_transition_flag = true;
        step.buttons = n <= 2 ? 0 : button_a;
    } else if (navigation_pulse(state.t)) {
        // The pulses at ticks 25 and 38 also press Start, since they end by tick 41. Later pulses
        // press A alone.
        step.buttons = state.t <= 41 ? static_cast<std::uint16_t>(button_a | button_start) : button_a;
    } else {
        step.buttons = 0;
    }

    // t advances on every non-intro tick, so navigation pulses and status lines follow the overall
    // tick count whatever the mode.
    ++state.t;
    // Counted after the increment, so the status line comes on ticks 5, 10, 15, and so on.
    step.status_line = state.t % 5 == 0;
    return step;
}

// Maps fixed ticks from 80 to 210 to presentation actions. Every other tick returns a default
// action. Only tick 160 sets the boolean field.
PresentationAction presentation_action(std::uint32_t t) {
    using K = PresentationAction::Kind;
    switch (t) {
    case 80: return {K::RenderHeight, 720, false};
    case 100: return {K::WindowScale, 3, false};
    case 110: return {K::RenderHeight, 1080, false};
    case 120: return {K::ToggleFilter, 0, false};
    case 130: return {K::RenderHeight, 2160, false};
    case 140: return {K::WindowScale, 1, false};
    case 150: return {K::RenderHeight, 0, false};
    case 160: return {K::FullscreenStep, 0, true};
    case 170: return {K::FullscreenStep, 0, false};
    case 180: return {K::RenderHeight, 720, false};
    case 190: return {K::ToggleFilter, 0, false};
    case 200: return {K::WindowScale, 2, false};
    case 210: return {K::RenderHeight, 2160, false};
    default: return {};
    }
}

std::string fullscreen_check_line(std::uint32_t t, bool passed) {
    if (!passed) return "[Fullscreen check] F11 toggle/repeat failed.\n";
    // Any passing tick other than 160 is reported as "exit".
    return std::string("[Fullscreen check] F11 ") + (t == 160 ? "enter" : "exit") +
           " and repeat suppression: PASS.\n";
}

std::string status_line(const StatusValues& v) {
    char text[512];
    // Output longer than the 512-byte buffer is truncated. t counts tenths of a second, so t=25
    // prints "T+2.5s".
    std::snprintf(text, sizeof text,
                  "[T+%.1fs] Mode: %u | Submenu: %d (prev:%d, tf:%u, if:%u) | Stage: %u (T=%u) | Pad0: 0x%x Eng: 0x%x "
                  "Deb: 0x%x | DLs: %llu | Rects: %u | Tris: %u\n",
                  static_cast<double>(v.t) * 0.1, v.mode, static_cast<int>(v.submenu), static_cast<int>(v.previous),
                  static_cast<unsigned>(v.transition), v.init_flag, static_cast<unsigned>(v.stage), v.stage_timer,
                  static_cast<unsigned>(v.pad0), static_cast<unsigned>(v.engine), static_cast<unsigned>(v.debug),
                  static_cast<unsigned long long>(v.display_lists), v.rects, v.triangles);
    return text;
}

} // namespace krvl
