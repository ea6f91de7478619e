#pragma once
// The runtime's RSP task runner: runs a non-graphics RSP task (audio and the
// like) through a host function registered for its microcode. The task's
// record and microcode data are loaded into a 4 KiB data-memory image
// (`dmem`) that the microcode function works on.

#include <cstdint>

#include "zaziridured/renderer.hpp"

namespace recomp::rsp {

using OSTask = zaziridured::renderer::OSTask;

// The exit code of a microcode function that ended its task normally.
inline constexpr int32_t exit_done = 1;

// Performs what a microcode does. Takes the RDRAM base and the microcode's
// game address (word 4 of the task); returns an exit code.
using ucode_func_t = int32_t (*)(uint8_t* rdram, uint32_t ucode_addr);

struct callbacks_t {
    // The microcode function for a task, or null when there is none.
    ucode_func_t (*get_rsp_microcode)(const OSTask* task) = nullptr;
};

void set_callbacks(const callbacks_t& callbacks);
// Fills the reciprocal and inverse-square-root tables.
void constants_init();
// Runs the task; false (with a message on standard error) when no microcode
// function was found or it did not end normally.
bool run_task(uint8_t* rdram, const OSTask* task);

inline constexpr uint32_t dmem_size = 0x1000;
inline constexpr uint32_t dmem_task_offset = 0xFC0;   // the 64-byte task record
inline constexpr uint32_t dmem_data_size = 0xF80;     // microcode data loaded from 0
inline constexpr uint32_t ucode_data_address_mask = 0xFFFFF8;

} // namespace recomp::rsp

// Read and written by microcode functions. dmem holds 32-bit words in host
// byte order like RDRAM: the byte at DMEM address a lives at a ^ 3.
extern "C" {
extern uint8_t dmem[recomp::rsp::dmem_size];
extern uint16_t rspReciprocals[512];
extern uint16_t rspInverseSquareRoots[512];
}
