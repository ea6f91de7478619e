#pragma once
// The registered host tables, read by the OS layer's units. Written before
// the OS layer starts, read without locks afterwards.

#include "zaziridured/callbacks.hpp"

namespace zaziridured {

extern rsp::callbacks_t rsp_callbacks;
extern renderer::callbacks_t render_callbacks;
extern audio_callbacks_t audio_callbacks;
extern input::callbacks_t input_callbacks;
extern events::callbacks_t events_callbacks;

// The Gfx thread's wait after quit (never returns without a hook).
void wait_graphics_shutdown();

} // namespace zaziridured
