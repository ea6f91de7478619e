// Worker pool: threads wait for a run, take task indices from an atomic
// counter until none is left, and the last one out wakes the caller. A
// started run is the same run without the caller, who joins it in finish().
#include "graphics/worker_pool.hpp"

#include "worker_priority.hpp"

namespace krvl {

WorkerPool::WorkerPool(unsigned lanes) : lanes_(lanes == 0 ? machine_lanes() : lanes) {
    // The lanes run at the priority of the thread that makes the pool (the
    // HD worker's, below normal), on Windows too.
    const int priority = current_thread_priority();
    for (unsigned lane = 1; lane < lanes_; ++lane)
        threads_.emplace_back([this, lane, priority] {
            set_current_thread_priority(priority);
            serve(lane);
        });
}

WorkerPool::~WorkerPool() {
    finish();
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
        ended_.fetch_add(1, std::memory_order_release);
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

void WorkerPool::open_run(std::uint32_t count, const std::function<void(std::uint32_t, unsigned)>* task) {
    std::lock_guard lock(mutex_);
    task_ = task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    ended_.store(0, std::memory_order_relaxed);
    ++run_id_;
}

void WorkerPool::close_run() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    count_ = 0;
}

void WorkerPool::run(std::uint32_t count, const std::function<void(std::uint32_t, unsigned)>& task) {
    finish();
    open_run(count, &task);
    if (count > 1) start_.notify_all();
    take_tasks(task, count, 0);
    // Every index has been taken; wait for the lanes still running one.
    close_run();
}

void WorkerPool::start(std::uint32_t count, std::function<void(std::uint32_t, unsigned)> task) {
    finish();
    if (count == 0) return;
    started_task_ = std::move(task);
    started_count_ = count;
    started_ = true;
    open_run(count, &started_task_);
    if (threads_.empty()) finish();
    else start_.notify_all();
}

bool WorkerPool::settled() const {
    return !started_ || ended_.load(std::memory_order_acquire) >= started_count_;
}

void WorkerPool::finish() {
    if (!started_) return;
    started_ = false;
    take_tasks(started_task_, started_count_, 0);
    close_run();
    started_task_ = nullptr;
}

} // namespace krvl
