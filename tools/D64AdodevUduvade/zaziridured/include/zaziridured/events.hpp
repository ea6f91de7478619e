#pragma once
// The VI, Gfx and SP-task threads, the VI state the game programs and the
// hardware event registrations.

#include <atomic>
#include <cstdint>

#include "zaziridured/renderer.hpp"
#include "zaziridured/ultra.hpp"

namespace zaziridured {

// Field offsets of the libultra video mode record (OSViMode) in RDRAM.
namespace vimode_field {
inline constexpr int32_t type = 0;
inline constexpr int32_t control = 4;
inline constexpr int32_t width = 8;
inline constexpr int32_t burst = 12;
inline constexpr int32_t v_sync = 16;
inline constexpr int32_t h_sync = 20;
inline constexpr int32_t leap = 24;
inline constexpr int32_t h_start = 28;
inline constexpr int32_t x_scale = 32;
inline constexpr int32_t v_current = 36;
// Field block f (0 or 1) starts at 40 + 20 f.
inline constexpr int32_t field_origin = 40;
inline constexpr int32_t field_y_scale = 44;
inline constexpr int32_t field_v_start = 48;
inline constexpr int32_t field_v_burst = 52;
inline constexpr int32_t field_v_intr = 56;
inline constexpr int32_t field_stride = 20;
inline constexpr int32_t record_size = 80;
} // namespace vimode_field

// libultra event numbers accepted by osSetEventMesg.
inline constexpr uint32_t OS_EVENT_SP = 4;
inline constexpr uint32_t OS_EVENT_SI = 5;
inline constexpr uint32_t OS_EVENT_AI = 6;
inline constexpr uint32_t OS_EVENT_DP = 9;

// Count of VI ticks so far; written only by the VI thread.
extern std::atomic<uint64_t> total_vis;

// Starts the Gfx and SP-task threads, waits for both, reports a renderer
// that failed (message box, then std::runtime_error) and starts the VI
// thread.
void init_events(uint8_t* rdram, renderer::WindowHandle window_handle);
// Graphics tasks (type 1) go to the Gfx thread as a copy; other tasks go to
// the SP-task thread by address. Never blocks.
void submit_rsp_task(uint8_t* rdram, PTR task);
void trigger_config_action();
void join_event_threads();

uint32_t get_display_refresh_rate();
float get_resolution_scale();
uint32_t get_target_framerate(uint32_t original);
renderer::GraphicsApi get_chosen_api();
renderer::SetupResult get_setup_result();

void send_si_message();
void send_ai_message();

namespace extensions {
void on_displaylist_submitted(uint32_t dl);
void on_displaylist_parsed(uint32_t dl);
void on_displaylist_completed(uint32_t dl);
} // namespace extensions

} // namespace zaziridured

extern "C" {
void osSetEventMesg(uint8_t* rdram, uint32_t event, zaziridured::PTR mq, uint32_t msg);
void osViSetEvent(uint8_t* rdram, zaziridured::PTR mq, uint32_t msg, uint32_t retrace_count);
void osViSwapBuffer(uint8_t* rdram, zaziridured::PTR framebuffer);
void osViSetMode(uint8_t* rdram, zaziridured::PTR mode);
void osViSetSpecialFeatures(uint32_t features);
void osViBlack(uint8_t active);
void osViRepeatLine(uint8_t active);
void osViSetXScale(float scale);
void osViSetYScale(float scale);
uint32_t osViGetNextFramebuffer();
uint32_t osViGetCurrentFramebuffer();
void osExQueueDisplaylistEvent(zaziridured::PTR mq, uint32_t msg, uint32_t dl, uint32_t kind);
}
