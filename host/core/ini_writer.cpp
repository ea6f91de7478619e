// The writer thread of krvl.ini.

#include "host/ini_writer.hpp"

#include <ostream>

#include "host/ini_file.hpp"

namespace krvl {

IniWriter::IniWriter(std::ostream& err) : err_(err) {}

// stopping_ is set under the lock so that run's wait sees it, and run returns only once the queue
// is empty, so the destructor waits for every write still queued.
IniWriter::~IniWriter() {
    {
        std::lock_guard lock{mutex_};
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void IniWriter::write(const std::filesystem::path& file, const std::string& section, const std::string& key,
                      const std::string& value, const std::string& failure_line) {
    std::lock_guard lock{mutex_};
    // A write for the same file, section and key that is still queued takes the new value and
    // failure line instead of being queued twice, so only the latest value is written. An entry
    // already taken by run is no longer in the queue, so a new one is added for it.
    for (Pending& pending : queue_) {
        if (pending.file == file && pending.section == section && pending.key == key) {
            pending.value = value;
            pending.failure_line = failure_line;
            return;
        }
    }
    queue_.push_back(Pending{file, section, key, value, failure_line});
    // The thread starts with the first queued write and then serves every later one.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
}

void IniWriter::wait_idle() {
    std::unique_lock lock{mutex_};
    // busy_ covers the entry already taken from the queue, so this returns only after that write
    // has finished as well.
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void IniWriter::run() {
    std::unique_lock lock{mutex_};
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return; // stopping with nothing left
        const Pending pending = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // The lock is released while the file is written, so write and wait_idle do not wait for
        // disk access.
        lock.unlock();
        if (!ini_write_string(pending.file, pending.section, pending.key, pending.value)) err_ << pending.failure_line;
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

} // namespace krvl
