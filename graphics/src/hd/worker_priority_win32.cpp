/*
 * Thread priorities as Win32 THREAD_PRIORITY_* levels, read and set on the calling thread.
 */
#include "worker_priority.hpp"

#include <windows.h>

namespace krvl {

// A fixed level, not relative to the current one.
void lower_current_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

int current_thread_priority() { return GetThreadPriority(GetCurrentThread()); }

void set_current_thread_priority(int priority) { SetThreadPriority(GetCurrentThread(), priority); }

} // namespace krvl
