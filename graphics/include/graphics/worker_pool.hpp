// A fixed set of threads that run the tasks of one job together with the
// calling thread.
#pragma once

#include <atomic>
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
    // time: callers do not overlap. A started run is finished first.
    void run(std::uint32_t count, const std::function<void(std::uint32_t, unsigned)>& task);

    // Starts a run on the lanes other than the caller's and returns at once,
    // so that the caller can go on with other work (a pool of one lane runs
    // it here before returning). A run started earlier is finished first.
    void start(std::uint32_t count, std::function<void(std::uint32_t, unsigned)> task);
    // Whether every task of the started run has ended (true without one).
    bool settled() const;
    // The caller takes the started run's tasks still left (as lane 0) and
    // waits for the others; nothing without a started run.
    void finish();

    // The processors this process may run on.
    static unsigned machine_lanes();

private:
    void serve(unsigned lane);
    void take_tasks(const std::function<void(std::uint32_t, unsigned)>& task, std::uint32_t count, unsigned lane);
    // Publishes a run to the lanes.
    void open_run(std::uint32_t count, const std::function<void(std::uint32_t, unsigned)>* task);
    // Waits for the lanes still running a task of the run, then closes it.
    void close_run();

    unsigned lanes_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::function<void(std::uint32_t, unsigned)>* task_ = nullptr;
    std::uint32_t count_ = 0;
    std::atomic<std::uint32_t> next_{0};  // the next task index to take
    std::atomic<std::uint32_t> ended_{0};  // tasks of the run that have returned
    // The started run (the caller's side only): its task, kept here while
    // the lanes run it, and its count.
    std::function<void(std::uint32_t, unsigned)> started_task_;
    std::uint32_t started_count_ = 0;
    bool started_ = false;
    std::uint64_t run_id_ = 0;
    unsigned busy_ = 0;
    bool stopping_ = false;
};

} // namespace krvl
