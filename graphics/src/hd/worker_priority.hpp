// The scheduling priority of background threads: the HD worker lowers its
// own so that it does not compete with the game's threads, and the threads
// it starts take the same.
#pragma once

namespace krvl {

// Lowers the calling thread below normal priority.
void lower_current_thread_priority();

// The calling thread's priority as this platform states it: the
// THREAD_PRIORITY_* level on Windows, the nice value elsewhere.
int current_thread_priority();
// Gives the calling thread a priority read with current_thread_priority.
// Windows starts every thread at normal priority whatever its starter's;
// a thread that should run at its starter's calls this first.
void set_current_thread_priority(int priority);

} // namespace krvl
