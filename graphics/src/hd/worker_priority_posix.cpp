#include "worker_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace krvl {

void lower_current_thread_priority() {
    // On Linux a thread's nice value is its own; threads it starts inherit it.
    const int thread = static_cast<int>(syscall(SYS_gettid));
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    setpriority(PRIO_PROCESS, static_cast<id_t>(thread), current + 2);
}

} // namespace krvl
