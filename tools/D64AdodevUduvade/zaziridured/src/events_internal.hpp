#pragma once
// The per-tick VI steps and event posts shared by the VI, Gfx and SP-task
// threads. Each step takes the events mutex itself.

#include <cstdint>

#include "zaziridured/events.hpp"

namespace zaziridured::vi {

// Before the game starts: loads the built-in mode and the next of the two
// placeholder framebuffers into the pending state; returns that framebuffer.
uint32_t load_dummy_state();
// The registers computed at the previous advance.
renderer::ViRegs pending_regs();
// Computes the next register block from the pending state and makes the
// pending state current; nothing happens while no mode is set.
void advance();
// Counts one tick down toward the next VI event message.
void retrace();

// Puts the VI state, registrations and display-list events back to their
// start-up values.
void reset_state();

void sp_complete();
void dp_complete();

// Publishes the registers for the screen update about to run.
void publish_regs(const renderer::ViRegs& regs);

} // namespace zaziridured::vi
