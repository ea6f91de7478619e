// The processors of this process: the bits of its affinity mask.
#include "graphics/worker_pool.hpp"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace krvl {

unsigned WorkerPool::machine_lanes() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace krvl
