#pragma once
// The host's service tables, registered once before preinit, and the OS
// layer's start-up.

#include <cstddef>
#include <cstdint>

#include "zaziridured/error_handling.hpp"
#include "zaziridured/renderer.hpp"
#include "zaziridured/ultra.hpp"

namespace zaziridured {

namespace rsp {
struct callbacks_t {
    void (*init)() = nullptr;
    bool (*run_task)(uint8_t* rdram, const renderer::OSTask* task) = nullptr;
};
void set_callbacks(const callbacks_t& callbacks);
void init();
// Ends the process when no run_task entry was registered.
bool run_task(uint8_t* rdram, const renderer::OSTask* task);
} // namespace rsp

struct audio_callbacks_t {
    void (*queue_samples)(int16_t* samples, std::size_t sample_count) = nullptr;
    std::size_t (*get_frames_remaining)() = nullptr;
    std::size_t (*get_ai_buffered_frames)() = nullptr;
    void (*set_frequency)(uint32_t hz) = nullptr;
};
void set_audio_callbacks(const audio_callbacks_t& callbacks);

namespace input {
struct connected_device_info_t {
    int32_t device = 0; // 0 none, 1 standard controller
    int32_t pak = 0;    // 0 none, 1 rumble pak, other values another accessory
};
struct callbacks_t {
    void (*poll_input)() = nullptr;
    bool (*get_input)(int controller, uint16_t* buttons, float* x, float* y) = nullptr;
    void (*set_rumble)(int controller, bool on) = nullptr;
    connected_device_info_t (*get_connected_device_info)(int controller) = nullptr;
};
void set_callbacks(const callbacks_t& callbacks);
} // namespace input

namespace events {
struct callbacks_t {
    void (*vi_callback)() = nullptr;
    void (*gfx_init_callback)() = nullptr;
};
void set_callbacks(const callbacks_t& callbacks);
} // namespace events

// The launcher's window table; accepted by set_callbacks and not stored.
struct gfx_callbacks_t {
    void* (*create_gfx)() = nullptr;
    void* (*create_window)(void* gfx_data) = nullptr;
    void (*update_gfx)(void* gfx_data) = nullptr;
};

void set_callbacks(const rsp::callbacks_t& rsp, const renderer::callbacks_t& renderer,
                   const audio_callbacks_t& audio, const input::callbacks_t& input, const gfx_callbacks_t& gfx,
                   const events::callbacks_t& events, const error_handling::callbacks_t& error_handling,
                   const threads::callbacks_t& threads);

// Brings up the OS layer on the thread that will run the game's boot code:
// the Gfx and SP-task threads (and the renderer), the VI thread, the timer
// thread, the audio rate and the thread cleaner. Throws std::runtime_error
// when the renderer failed to set up.
void preinit(uint8_t* rdram, renderer::WindowHandle window_handle);

// The wait of the Gfx thread after quit, before it shuts the renderer down.
// Without a hook the Gfx thread waits for ever.
void set_graphics_shutdown_wait(void (*wait)());

} // namespace zaziridured

extern "C" {
void osInitialize();
uint32_t osVirtualToPhysical(uint32_t address);
}
