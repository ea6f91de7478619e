// The processors of this process: its affinity set (a container or taskset
// may allow fewer than the machine has).
#include "graphics/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace krvl {

unsigned WorkerPool::machine_lanes() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        if (allowed > 0) return static_cast<unsigned>(allowed);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace krvl
