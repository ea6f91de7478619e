#include "worker_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace krvl {

namespace {
// On Linux a thread's nice value is its own; threads it starts inherit it.
id_t current_thread() { return static_cast<id_t>(syscall(SYS_gettid)); }
} // namespace

void lower_current_thread_priority() { setpriority(PRIO_PROCESS, current_thread(), current_thread_priority() + 2); }

int current_thread_priority() { return getpriority(PRIO_PROCESS, current_thread()); }

void set_current_thread_priority(int priority) { setpriority(PRIO_PROCESS, current_thread(), priority); }

} // namespace krvl
