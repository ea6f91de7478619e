#include "worker_priority.hpp"

#include <windows.h>

namespace krvl {

void lower_current_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

} // namespace krvl
