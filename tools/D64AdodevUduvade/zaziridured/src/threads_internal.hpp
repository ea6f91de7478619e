#pragma once
// Shared between the thread and message queue units of the OS layer.

#include <cstdint>
#include <cstdio>

#include "zaziridured/error_handling.hpp"
#include "zaziridured/ultra.hpp"

namespace zaziridured {

// Passes the baton to the head of the running queue, pumping external
// messages while no game thread can run.
void run_next_thread(uint8_t* rdram);

// Ends the process when a game address handed to the OS layer does not name a
// record inside RDRAM.
inline void check_record_address(PTR addr, std::size_t size, const char* what, const char* function) {
    if (!rdram_range_valid(addr, size)) {
        std::fprintf(stderr, "[OS] Invalid %s address 0x%08X in %s\n", what, static_cast<uint32_t>(addr), function);
        terminate_process(1);
    }
}

inline constexpr std::size_t thread_record_size = 48;

} // namespace zaziridured
