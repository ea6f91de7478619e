/*
 * Holds the host callback tables and forwards the OS layer's RSP, renderer, audio, input and event
 * hooks to them, falling back to a built-in default or a fatal exit when a hook is absent. The
 * graphics settings sit behind a mutex, and each change queues a config action for the Gfx thread.
 * preinit starts the subsystems in a fixed order: the entry thread mark, the event threads, the
 * timers, audio and thread cleanup.
 */
#include <mutex>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "callbacks_internal.hpp"
#include "zaziridured/controller_audio.hpp"
#include "zaziridured/events.hpp"
#include "zaziridured/timers.hpp"

namespace zaziridured {

rsp::callbacks_t rsp_callbacks{};
renderer::callbacks_t render_callbacks{};
audio_callbacks_t audio_callbacks{};
input::callbacks_t input_callbacks{};
events::callbacks_t events_callbacks{};

namespace {

std::mutex graphic_config_mutex;
renderer::GraphicsConfig graphic_config;

void (*graphics_shutdown_wait)() = nullptr;

} // namespace

void rsp::set_callbacks(const callbacks_t& callbacks) { rsp_callbacks = callbacks; }
void renderer::set_callbacks(const callbacks_t& callbacks) { render_callbacks = callbacks; }
void set_audio_callbacks(const audio_callbacks_t& callbacks) { audio_callbacks = callbacks; }
void input::set_callbacks(const callbacks_t& callbacks) { input_callbacks = callbacks; }
void events::set_callbacks(const callbacks_t& callbacks) { events_callbacks = callbacks; }

// The gfx table is accepted but not stored; the other seven tables are copied in the order listed.
void set_callbacks(const rsp::callbacks_t& rsp, const renderer::callbacks_t& renderer,
                   const audio_callbacks_t& audio, const input::callbacks_t& input, const gfx_callbacks_t& /*gfx*/,
                   const events::callbacks_t& events, const error_handling::callbacks_t& error_handling,
                   const threads::callbacks_t& threads) {
    rsp::set_callbacks(rsp);
    renderer::set_callbacks(renderer);
    set_audio_callbacks(audio);
    input::set_callbacks(input);
    events::set_callbacks(events);
    error_handling::set_callbacks(error_handling);
    threads::set_callbacks(threads);
}

void rsp::init() {
    if (rsp_callbacks.init != nullptr) {
        rsp_callbacks.init();
    }
}

// run_task has no fallback: without it the process reports the error and ends with status 1
// instead of returning.
bool rsp::run_task(uint8_t* rdram, const renderer::OSTask* task) {
    if (rsp_callbacks.run_task == nullptr) {
        error_handling::message_box("[Error] The mandatory RSP callback `run_task` was not registered");
        error_handling::quick_exit("tools/D64AdodevUduvade/zaziridured/src/rsp", __LINE__, "run_task", 1);
    }
    return rsp_callbacks.run_task(rdram, task);
}

std::unique_ptr<renderer::RendererContext> renderer::create_render_context(uint8_t* rdram,
                                                                           WindowHandle window_handle,
                                                                           bool developer_mode) {
    if (render_callbacks.create_render_context == nullptr) {
        error_handling::message_box(
            "[Error] The mandatory render callback `create_render_context` was not registered");
        error_handling::quick_exit("tools/D64AdodevUduvade/zaziridured/src/renderer_context", 17,
                                   "create_render_context", 1);
    }
    return render_callbacks.create_render_context(rdram, window_handle, developer_mode);
}

// A registered name hook overrides the built-in names; an enum value outside the four cases gives
// the unknown text.
std::string renderer::get_graphics_api_name(GraphicsApi api) {
    if (render_callbacks.get_graphics_api_name != nullptr) {
        return render_callbacks.get_graphics_api_name(api);
    }
    switch (api) {
    case GraphicsApi::Auto:
        return "Auto";
    case GraphicsApi::D3D12:
        return "D3D12";
    case GraphicsApi::Vulkan:
        return "Vulkan";
    case GraphicsApi::Metal:
        return "Metal";
    }
    return "[Unknown graphics API]";
}

void renderer::set_graphics_config(const GraphicsConfig& config) {
    std::lock_guard lock{graphic_config_mutex};
    // Only the values are kept: the argument may be of a derived type.
    graphic_config = config;
    // The post never blocks, so queuing the config action while the lock is held only orders it
    // after the stored values.
    trigger_config_action();
}

renderer::GraphicsConfig renderer::get_graphics_config() {
    std::lock_guard lock{graphic_config_mutex};
    return graphic_config;
}

void set_graphics_shutdown_wait(void (*wait)()) { graphics_shutdown_wait = wait; }

void wait_graphics_shutdown() {
    if (graphics_shutdown_wait != nullptr) {
        graphics_shutdown_wait();
        return;
    }
    // Without a hook the caller blocks forever on a semaphore that nothing signals; it is
    // allocated once and never freed.
    static auto* never = new moodycamel::LightweightSemaphore(0);
    for (;;) {
        never->wait();
    }
}

void preinit(uint8_t* rdram, renderer::WindowHandle window_handle) {
    set_entrypoint_thread();
    // init_events throws when the renderer fails to start, so in that case the timers, audio and
    // thread cleanup are never started.
    init_events(rdram, window_handle);
    init_timers(rdram);
    init_audio();
    init_thread_cleanup();
}

} // namespace zaziridured

extern "C" void osInitialize() {}

extern "C" uint32_t osVirtualToPhysical(uint32_t address) {
    // Addresses 0x80000000 to 0xBFFFFFFF are below -0x40000000 as int32, so their top three bits
    // are cleared: 0x80001000 gives 0x00001000. 0xC0000000 and above, and all lower addresses,
    // come back unchanged.
    if (static_cast<int32_t>(address) < -0x40000000) {
        return address & 0x1FFFFFFFu;
    }
    return address;
}
