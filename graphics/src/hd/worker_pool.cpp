// Worker pool: threads wait for a run, take task indices from an atomic
// counter until none is left, and the last one out wakes the caller.
#include "graphics/worker_pool.hpp"

namespace krvl {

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

void WorkerPool::take_tasks(const std::function<void(std::uint32_t, unsigned)>& task, std::uint32_t count,
                            unsigned lane) {
    for (;;) {
        const std::uint32_t index = next_.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return;
        task(index, lane);
    }
}

void WorkerPool::serve(unsigned lane) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stopping_ || run_id_ != seen; });
        if (stopping_) return;
        seen = run_id_;
        if (count_ == 0) continue;  // woke after the run had ended
        const auto* task = task_;
        const std::uint32_t count = count_;
        ++busy_;
        lock.unlock();
        take_tasks(*task, count, lane);
        lock.lock();
        if (--busy_ == 0) done_.notify_all();
    }
}

void WorkerPool::run(std::uint32_t count, const std::function<void(std::uint32_t, unsigned)>& task) {
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        ++run_id_;
    }
    if (count > 1) start_.notify_all();
    take_tasks(task, count, 0);
    // Every index has been taken; wait for the lanes still running one.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    count_ = 0;
}

} // namespace krvl
