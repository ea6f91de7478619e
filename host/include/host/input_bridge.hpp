#pragma once
// The host side of controller input: one copy of the four mapped pads,
// served to the OS layer's controller calls (the input callback table) and
// to the game code's own controller routine (krvl_poll_si), plus the other
// small hooks that the translated game code calls.
//
// Link note: this unit calls the controls service, so krvl_host_runtime
// needs krvl::input among its libraries.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "krvl/input/controller_profiles.hpp"
#include "recomp.h"
#include "zaziridured/callbacks.hpp"

// The host copy of the mapped pads, all absent at start; guarded by
// g_input_mutex (which guards nothing else).
extern std::array<krvl::input::PadState, 4> g_controllers;
extern std::mutex g_input_mutex;

// Port-0 values. Interactive runs copy pad 0 here on every refresh; headless
// runs never refresh and the run script writes them instead. In a headless
// run port 0 is always present with these values.
extern std::atomic<std::uint16_t> g_buttons;
extern std::atomic<float> g_stick_x;
extern std::atomic<float> g_stick_y;

// Set by the first krvl_apply_original_resolution call.
extern bool g_original_resolution_applied;

// Polls the controls service and refreshes g_controllers and the port-0
// atomics. Callers skip it in headless runs.
void update_key_input();

// The four input callbacks, in the slot order of the OS layer's table. They
// run on game threads. Ports outside 0..3 (negative ones included) are
// refused: get input gives false with its outputs untouched, device info
// gives no device.
void input_poll();
bool input_get(int port, std::uint16_t* buttons, float* x, float* y);
void input_set_rumble(int port, bool on);
zaziridured::input::connected_device_info_t input_device_info(int port);

// The table above, and its registration with the OS layer.
zaziridured::input::callbacks_t input_callbacks();
void install_input_callbacks();

// One pad as the console's serial interface reports it.
struct SiPad {
    std::uint16_t buttons = 0;
    std::int8_t stick_x = 0;
    std::int8_t stick_y = 0;
    std::uint8_t error = 8;           // 0 read, 8 no response
    std::uint8_t receive_size = 0x84; // 0x04 read, 0x84 no response
};

// trunc(80 x value) clamped to -80..80; NaN gives 0.
std::int8_t si_stick(float value);
SiPad si_pad(const krvl::input::PadState& pad);

// Writes the four converted pads, the present mask and the channel count
// into game memory (8 MiB RDRAM block, byte rule). Posts nothing.
void write_si_results(std::uint8_t* rdram, const std::array<krvl::input::PadState, 4>& pads);

// The pads that krvl_poll_si reports: a copy of g_controllers, with port 0
// taken from the atomics in a headless run.
std::array<krvl::input::PadState, 4> si_pads_snapshot();

extern "C" {
// Called by the game's controller routine in place of a serial-interface
// read: writes the pads into game memory and posts the SI event.
void krvl_poll_si(std::uint8_t* rdram, recomp_context* ctx);
// Called once by the game's display start-up: applies the user's
// original-resolution choice to the game's start-up display mode.
void krvl_apply_original_resolution(std::uint8_t* rdram);
// recomp_syscall_handler is declared in recomp.h and defined with these.
// Host replacement of the game function at 0x8004A580: returns 0.
void func_8004A580(std::uint8_t* rdram, recomp_context* ctx);
}
