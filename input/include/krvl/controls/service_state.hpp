// The controls service's shared state as the mapper window uses it. All
// functions take the service mutex for their own short update only.
#pragma once

#include "krvl/controls/controls.hpp"
#include "krvl/input/controller_profiles.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace krvl::controls::state {

// The mapper opens: returns a copy of the live configuration and makes
// snapshots neutral.
input::ControlsConfig begin_editing();
// The mapper could not be opened after all: snapshots are live again at
// once.
void cancel_editing();
// The mapper closes: snapshots stay neutral until a poll finds every input
// released.
void end_editing();
// The mapper saved: `config` becomes the live configuration.
void apply_config(const input::ControlsConfig& config);
input::ControlsConfig live_config();

struct DeviceState {
    input::RawPads raw{};
    input::KeyboardState keys{};
    std::array<std::string, input::port_count> names;
};
// The device ports, keys and device names read by the last poll.
DeviceState device_state();

// Whether anything is held that keeps the release gate shut: a key other
// than the lock keys, a control of a device on a port that a player uses, or
// a mapped controller that is pressed or pushed.
bool anything_held(const input::ControlsConfig& config, const input::RawPads& pads, const input::KeyboardState& keys,
                   const input::PadStates& mapped);

bool editing();
bool release_gate();

// Input-thread state.
const std::filesystem::path& config_path();
const std::string& load_warning();
void clear_load_warning();
WindowHandle owner_window();
WindowHandle panel();
void set_panel(WindowHandle window);

// Replaces the steady clock of the poll throttle, the stale-snapshot test
// and the device scan (for tests); null restores the steady clock. Takes
// effect for backends created afterwards.
using Clock = std::chrono::steady_clock::time_point (*)();
void set_clock(Clock clock);

} // namespace krvl::controls::state
