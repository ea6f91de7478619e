// Worker pool: threads wait for a run, take task indices until none is left,
// and the last one out wakes the caller.
#include "graphics/worker_pool.hpp"

#include <algorithm>

namespace krvl {

unsigned WorkerPool::machine_lanes() { return std::max(1u, std::thread::hardware_concurrency()); }

WorkerPool::WorkerPool(unsigned lanes) : lanes_(lanes == 0 ? machine_lanes() : lanes) {
    for (unsigned lane = 1; lane < lanes_; ++lane) threads_.emplace_back([this, lane] { serve(lane); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::take_tasks(unsigned lane) {
    std::unique_lock lock(mutex_);
    while (next_ < count_) {
        const std::uint32_t index = next_++;
        const auto* task = task_;
        lock.unlock();
        (*task)(index, lane);
        lock.lock();
    }
}

void WorkerPool::serve(unsigned lane) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stopping_ || run_id_ != seen; });
        if (stopping_) return;
        seen = run_id_;
        ++busy_;
        lock.unlock();
        take_tasks(lane);
        lock.lock();
        if (--busy_ == 0) done_.notify_all();
    }
}

void WorkerPool::run(std::uint32_t count, const std::function<void(std::uint32_t, unsigned)>& task) {
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        count_ = count;
        next_ = 0;
        ++run_id_;
    }
    start_.notify_all();
    take_tasks(0);
    // Every index has been taken; wait for the lanes still running one.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    count_ = 0;
}

} // namespace krvl
