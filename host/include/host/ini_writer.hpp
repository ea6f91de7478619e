#pragma once
// krvl.ini writes away from the window's thread. A key press must not wait
// for the disk, nor for another program that holds the file: the profile
// write waits up to about two seconds for it to let go, and meanwhile the
// window would neither paint nor take input. One thread makes the writes in
// the order they were asked for; a later value for a key whose write has not
// started yet replaces the earlier one.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

namespace krvl {

class IniWriter {
public:
    // A write that fails prints its failure line on `err`, from the
    // writer's thread.
    explicit IniWriter(std::ostream& err);
    // Makes the writes still queued, then ends the thread.
    ~IniWriter();
    IniWriter(const IniWriter&) = delete;
    IniWriter& operator=(const IniWriter&) = delete;

    // Queues key=value in section of file (ini_write_string) and returns at
    // once; the thread is started by the first write.
    void write(const std::filesystem::path& file, const std::string& section, const std::string& key,
               const std::string& value, const std::string& failure_line);
    // Returns once every write queued before the call has been made or has
    // failed (the end of a run waits here before the process ends).
    void wait_idle();

private:
    struct Pending {
        std::filesystem::path file;
        std::string section, key, value, failure_line;
    };
    void run();

    std::ostream& err_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace krvl
