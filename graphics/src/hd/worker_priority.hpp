// Lowers the calling thread below normal priority, so background work does
// not compete with the game's threads.
#pragma once

namespace krvl {
void lower_current_thread_priority();
}
