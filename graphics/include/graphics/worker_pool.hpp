// A fixed set of threads that run the tasks of one job together with the
// calling thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace krvl {

class WorkerPool {
public:
    // lanes: threads taking part in a run, the caller included; 0 sizes the
    // pool to the machine.
    explicit WorkerPool(unsigned lanes = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned lanes() const { return lanes_; }
    // Runs task(index, lane) for every index in [0, count), spread over the
    // lanes (lane 0 is the caller); returns when all have run. One run at a
    // time: callers do not overlap.
    void run(std::uint32_t count, const std::function<void(std::uint32_t, unsigned)>& task);

    static unsigned machine_lanes();

private:
    void serve(unsigned lane);
    void take_tasks(unsigned lane);

    unsigned lanes_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::function<void(std::uint32_t, unsigned)>* task_ = nullptr;
    std::uint32_t count_ = 0, next_ = 0;
    std::uint64_t run_id_ = 0;
    unsigned busy_ = 0;
    bool stopping_ = false;
};

} // namespace krvl
