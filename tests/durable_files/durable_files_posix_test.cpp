// POSIX side of the durable file write: interrupted system calls, a write
// that fails part-way, and the order of data sync, rename and folder sync as
// the kernel sees it.
#include "krvl/durable_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_size_limit_posix.hpp"
#include "temp_folder.hpp"

namespace {

using krvl_test::read_bytes;
using krvl_test::TempFolder;
using krvl_test::write_bytes;

std::atomic<int> signals_handled{0};

void on_signal(int) { signals_handled.fetch_add(1); }

// Installs a handler without SA_RESTART, so that blocking calls of the
// signalled thread return EINTR.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

TEST(DurableWritePosix, InterruptedOpenAndWritesAreRepeatedUntilEveryByteIsWritten) {
    // A pipe blocks the open until a reader comes and every write until the
    // reader drains it, so the writer is signalled while it waits in both.
    TempFolder folder("krvl_durable");
    const auto fifo = folder / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    InterruptingSignal handler;
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>(i * 13 + (i >> 9));
    }

    std::atomic<bool> done{false};
    krvl::durable::Failure failure;
    pthread_t writer_handle{};
    std::atomic<bool> started{false};
    std::thread writer([&] {
        writer_handle = pthread_self();
        started = true;
        krvl::durable::write_flushed(fifo, data, &failure);
        done = true;
    });
    while (!started) {
        std::this_thread::yield();
    }
    std::atomic<bool> stop_signals{false};
    std::thread signaller([&] {
        while (!stop_signals && !done) {
            pthread_kill(writer_handle, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The writer meets several signals while it waits for a reader.
    const int handled_before = signals_handled.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (signals_handled.load() < handled_before + 5 && !done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(signals_handled.load(), handled_before + 5);
    EXPECT_FALSE(done.load()) << "the open did not wait for a reader: " << failure.error.message();
    std::string received;
    {
        // Opened without waiting, then read blocking: a writer that gave up
        // ends the reading with end-of-file instead of leaving it waiting.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        char chunk[4096];
        for (; fd >= 0;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received.append(chunk, static_cast<std::size_t>(n));
            // Read slowly at first so that writes block and get interrupted.
            if (received.size() < (64u << 10)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0) ::close(fd);
    }
    writer.join();
    stop_signals = true;
    signaller.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    // A pipe cannot be synced: the write ends there, not earlier.
    EXPECT_EQ(failure.step, krvl::durable::Step::sync) << failure.error.message();
}

TEST(DurableWritePosix, WriteFailingPartWayKeepsTheOldFileAndRemovesTheTemporary) {
    TempFolder folder("krvl_durable");
    const auto target = folder / "save.bin";
    write_bytes(target, std::vector<uint8_t>(100, 0xAB));
    const std::vector<uint8_t> fresh(64 * 1024, 0x11);
    krvl::durable::Failure failure;
    {
        krvl_test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(krvl::durable::replace_contents(target, std::as_bytes(std::span(fresh)), &failure));
    }
    EXPECT_EQ(failure.step, krvl::durable::Step::write);
    EXPECT_EQ(failure.error.value(), EFBIG);
    EXPECT_EQ(read_bytes(target), std::vector<uint8_t>(100, 0xAB));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"save.bin"});
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DurableWritePosix, DataIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    TempFolder folder("krvl_durable");
    const auto target = folder / "file.bin";
    const auto log = folder / "trace.txt";
    // LeakSanitizer cannot run under a tracer: an instrumented build checks
    // leaks elsewhere, not in the traced child.
    const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -e trace=openat,fsync,rename,renameat,renameat2 -o '" +
                                log.string() + "' '" KRVL_DURABLE_REPLACE_ONCE "' '" + target.string() +
                                "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << file_text(log);
    EXPECT_EQ(read_bytes(target), (std::vector<uint8_t>{'t', 'r', 'a', 'c', 'e', 'd'}));

    // Descriptor of the temporary file and of the folder, from their opens.
    const std::string trace = file_text(log);
    const std::string temp_prefix = target.string() + ".";
    std::smatch match;
    const std::regex temp_open("openat\\([^\"]*\"" + std::regex_replace(temp_prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                               "[0-9]+\\.[0-9]+\\.tmp\", [^)]*O_CREAT[^)]*\\) = ([0-9]+)");
    ASSERT_TRUE(std::regex_search(trace, match, temp_open)) << trace;
    const std::string temp_fd = match[1];
    const std::size_t temp_open_at = static_cast<std::size_t>(match.position(0));
    const std::size_t data_sync_at = trace.find("fsync(" + temp_fd + ")", temp_open_at);
    const std::size_t rename_at = trace.find("rename", temp_open_at);
    ASSERT_NE(data_sync_at, std::string::npos) << trace;
    ASSERT_NE(rename_at, std::string::npos) << trace;
    EXPECT_LT(data_sync_at, rename_at) << trace;

    const std::string after_rename = trace.substr(rename_at);
    const std::regex folder_open("openat\\([^\"]*\"" + folder.path().string() + "\", [^)]*O_DIRECTORY[^)]*\\) = ([0-9]+)");
    ASSERT_TRUE(std::regex_search(after_rename, match, folder_open)) << trace;
    EXPECT_NE(after_rename.find("fsync(" + std::string(match[1]) + ")", static_cast<std::size_t>(match.position(0))),
              std::string::npos)
        << trace;
}

} // namespace

namespace {

TEST(DurableWritePosix, NoRefusalIsWaitedForHere) {
    // Open files never stop a rename on POSIX systems: every error is final.
    for (const int code : {EACCES, EBUSY, ENOENT, ENOSPC}) {
        int calls = 0;
        const std::error_code error = krvl::durable::retry_while_held([&]() -> std::error_code {
            calls++;
            return {code, std::generic_category()};
        });
        EXPECT_EQ(calls, 1) << code;
        EXPECT_EQ(error.value(), code);
    }
}

} // namespace
