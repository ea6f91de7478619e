// Controller input for the game: the host copy of the mapped pads, the OS
// layer's input callbacks and the hooks the translated game code calls.
#include "host/input_bridge.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "host/game_memory_map.hpp"
#include "host/host_globals.hpp"
#include "krvl/controls/controls.hpp"
#include "zaziridured/events.hpp"
#include "zaziridured/rdram.hpp"

// g_controllers holds all four pads under g_input_mutex. Pad 0 is mirrored into the three atomics,
// which headless mode reads for port 0 instead.
std::array<krvl::input::PadState, 4> g_controllers{};
std::mutex g_input_mutex;
std::atomic<std::uint16_t> g_buttons{0};
std::atomic<float> g_stick_x{0.0f};
std::atomic<float> g_stick_y{0.0f};
// Set on the first krvl_apply_original_resolution call whatever the choice, so the startup mode is
// written at most once.
bool g_original_resolution_applied = false;

namespace {

bool valid_port(int port) { return port >= 0 && port < 4; }

void put_byte(std::uint8_t* rdram, std::uint32_t address, std::uint8_t value) {
    zaziridured::write_u8(rdram, static_cast<std::int32_t>(address), value);
}

} // namespace

// Copies all four pads into g_controllers under the lock, then mirrors pad 0 into the atomics
// outside it.
void update_key_input() {
    krvl::controls::poll();
    const std::array<krvl::input::PadState, 4> pads = krvl::controls::snapshot();
    {
        std::lock_guard lock{g_input_mutex};
        g_controllers = pads;
    }
    g_buttons.store(pads[0].buttons);
    g_stick_x.store(pads[0].stick_x);
    g_stick_y.store(pads[0].stick_y);
}

void input_poll() {
    if (!g_is_headless) update_key_input();
}

// Outside headless mode every query polls first. In headless mode port 0 is always reported
// present from the atomics; other ports use g_controllers. The outputs are untouched whenever it
// returns false.
bool input_get(int port, std::uint16_t* buttons, float* x, float* y) {
    if (!g_is_headless) update_key_input();
    if (!valid_port(port)) return false;
    std::lock_guard lock{g_input_mutex};
    if (g_is_headless && port == 0) {
        *buttons = g_buttons.load();
        *x = g_stick_x.load();
        *y = g_stick_y.load();
        return true;
    }
    const krvl::input::PadState& pad = g_controllers[static_cast<std::size_t>(port)];
    if (!pad.present) return false;
    *buttons = pad.buttons;
    *x = pad.stick_x;
    *y = pad.stick_y;
    return true;
}

// Rumble requests are accepted and ignored.
void input_set_rumble(int, bool) {}

zaziridured::input::connected_device_info_t input_device_info(int port) {
    if (!g_is_headless) update_key_input();
    zaziridured::input::connected_device_info_t info{};
    if (!valid_port(port)) return info;
    std::lock_guard lock{g_input_mutex};
    // device is 1 when present and 0 otherwise, pak is always 0, and an invalid port gets zeroed
    // info.
    const bool present = (g_is_headless && port == 0) || g_controllers[static_cast<std::size_t>(port)].present;
    info.device = present ? 1 : 0;
    info.pak = 0;
    return info;
}

zaziridured::input::callbacks_t input_callbacks() {
    zaziridured::input::callbacks_t callbacks{};
    callbacks.poll_input = &input_poll;
    callbacks.get_input = &input_get;
    callbacks.set_rumble = &input_set_rumble;
    callbacks.get_connected_device_info = &input_device_info;
    return callbacks;
}

void install_input_callbacks() { zaziridured::input::set_callbacks(input_callbacks()); }

std::int8_t si_stick(float value) {
    if (std::isnan(value)) return 0;
    const float scaled = std::trunc(80.0f * value);
    if (scaled >= 80.0f) return 80;
    if (scaled <= -80.0f) return -80;
    return static_cast<std::int8_t>(scaled);
}

SiPad si_pad(const krvl::input::PadState& pad) {
    SiPad out{};
    // An absent pad gives an all-zero record, including receive_size.
    if (!pad.present) return out;
    out.buttons = pad.buttons;
    out.stick_x = si_stick(pad.stick_x);
    out.stick_y = si_stick(pad.stick_y);
    out.error = 0;
    out.receive_size = 0x04;
    return out;
}

// For each port it writes a 6-byte record at stride 6 and an 8-byte block at stride 8, both
// carrying buttons high, buttons low, stick x and stick y. It then writes a mask with bit i per
// present pad and a channel count of 4. Example: only pads 0 and 2 present gives mask 0x05.
void write_si_results(std::uint8_t* rdram, const std::array<krvl::input::PadState, 4>& pads) {
    std::uint8_t mask = 0;
    for (std::uint32_t i = 0; i < 4; i++) {
        const SiPad pad = si_pad(pads[i]);
        if (pads[i].present) mask = static_cast<std::uint8_t>(mask | (1u << i));
        const auto hi = static_cast<std::uint8_t>(pad.buttons >> 8);
        const auto lo = static_cast<std::uint8_t>(pad.buttons & 0xFF);
        // Negative stick values keep their two's-complement byte: -80 is written as 0xB0.
        const auto sx = static_cast<std::uint8_t>(pad.stick_x);
        const auto sy = static_cast<std::uint8_t>(pad.stick_y);

        const std::uint32_t record = krvl::game_memory::pad_records + 6 * i;
        const std::uint8_t record_bytes[6] = {hi, lo, sx, sy, pad.error, 0};
        for (std::uint32_t b = 0; b < 6; b++) put_byte(rdram, record + b, record_bytes[b]);

        const std::uint32_t block = krvl::game_memory::pad_read_blocks + 8 * i;
        const std::uint8_t block_bytes[8] = {0xFF, 0x01, pad.receive_size, 0x01, hi, lo, sx, sy};
        for (std::uint32_t b = 0; b < 8; b++) put_byte(rdram, block + b, block_bytes[b]);
    }
    put_byte(rdram, krvl::game_memory::pads_present_mask, mask);
    put_byte(rdram, krvl::game_memory::pad_channel_count, 4);
}

std::array<krvl::input::PadState, 4> si_pads_snapshot() {
    std::array<krvl::input::PadState, 4> pads;
    {
        std::lock_guard lock{g_input_mutex};
        pads = g_controllers;
    }
    // Headless mode forces port 0 present with the atomic values, matching input_get.
    if (g_is_headless) {
        pads[0].present = 1;
        pads[0].buttons = g_buttons.load();
        pads[0].stick_x = g_stick_x.load();
        pads[0].stick_y = g_stick_y.load();
    }
    return pads;
}

extern "C" void krvl_poll_si(std::uint8_t* rdram, recomp_context*) {
    if (!g_is_headless) update_key_input();
    // The pad results are in RDRAM before the SI message is sent.
    write_si_results(rdram, si_pads_snapshot());
    zaziridured::send_si_message();
}

extern "C" void krvl_apply_original_resolution(std::uint8_t* rdram) {
    if (g_original_resolution_applied) return;
    g_original_resolution_applied = true;
    static constexpr const char* names[3] = {"Off", "Half", "Full"};
    const std::int32_t choice = g_original_resolution;
    // An out-of-range choice, including the default -1, writes nothing. The flag is already set,
    // so no later call retries.
    if (choice < 0 || choice > 2) return;
    put_byte(rdram, krvl::game_memory::startup_display_mode, static_cast<std::uint8_t>(choice));
    std::cout << "[Graphics] Original startup mode: " << names[choice]
              << "; subsequent Setup choices remain available.\n";
}

extern "C" void recomp_syscall_handler(std::uint8_t*, recomp_context*, std::int32_t vram) {
    std::fprintf(stderr, "[Syscall] Syscall triggered at VRAM 0x%08X\n", static_cast<unsigned>(vram));
}

// Returns 0 to the translated caller through r2.
extern "C" void func_8004A580(std::uint8_t*, recomp_context* ctx) { ctx->r2 = 0; }
