// Console lines are written with no lock held that the window or Gfx thread
// needs: a console write blocks for as long as the user keeps a selection in
// the console, and a lock held across it would freeze the picture and the
// window with it. A console that holds every write stands in for that here.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "host/frame_output.hpp"
#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/renderer_contexts.hpp"
#include "temp_folder.hpp"

namespace {

constexpr auto deadline = std::chrono::seconds(10);

// Standard output that holds every write until let go.
class HeldConsole : public std::streambuf {
public:
    HeldConsole() : previous_(std::cout.rdbuf(this)) {}
    ~HeldConsole() override {
        let_go();
        std::cout.rdbuf(previous_);
    }
    bool wait_for_a_write() {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, deadline, [&] { return writing_; });
    }
    void let_go() {
        std::lock_guard lock{mutex_};
        released_ = true;
        changed_.notify_all();
    }
    std::string text() {
        std::lock_guard lock{mutex_};
        return text_;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::unique_lock lock{mutex_};
        writing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

private:
    std::streambuf* previous_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool writing_ = false, released_ = false;
    std::string text_;
};

// Whether try_take succeeds within the deadline while the console is held.
template <typename TryTake>
bool takes_while_held(TryTake try_take) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!try_take()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A screenshot of the presented frame (its "[Screenshot]" line) leaves the
// frame free for the Gfx thread's next update.
TEST(ConsoleWrites, ScreenshotLineHoldsNoFrameLock) {
    const krvl_test::TempFolder folder("krvl_console_writes");
    const auto file = folder / "screenshot.bmp";
    PresentedFrame frame;
    std::vector<std::uint8_t> rdram(zaziridured::rdram_size, 0x11);
    frame.update(rdram.data(), 0x1000, 320, 240);
    HeldConsole console;
    std::thread saver([&] { frame.save(file); });
    ASSERT_TRUE(console.wait_for_a_write());
    auto snapshot = std::async(std::launch::async, [&] { return frame.snapshot().width; });
    EXPECT_EQ(snapshot.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the frame stayed locked during the console write";
    console.let_go();
    saver.join();
    EXPECT_EQ(snapshot.get(), 320u);
    EXPECT_NE(console.text().find("[Screenshot] Saved"), std::string::npos) << console.text();
}

#ifdef _WIN32
// The first frames drawn into the window print a diagnostic line; the
// window's output and pixel locks are free while it is written.
TEST(ConsoleWrites, FrameDrawLineHoldsNoWindowLock) {
    krvl::GameWindow window = krvl::create_game_window(false);
    if (window.window == nullptr) GTEST_SKIP() << "no display for a window: " << window.error;
    WindowRendererContext context(nullptr, window.window);
    HeldConsole console;
    std::thread gfx([&] { context.repaint(); });
    ASSERT_TRUE(console.wait_for_a_write()) << "the first draw prints its line";
    for (std::mutex* lock : {&g_window_output_mutex, &context.pixel_mutex}) {
        const bool taken = takes_while_held([&] { return lock->try_lock(); });
        EXPECT_TRUE(taken) << "a window lock stayed held during the console write";
        if (taken) lock->unlock();
    }
    console.let_go();
    gfx.join();
    EXPECT_NE(console.text().find("[StretchDIBits #1]"), std::string::npos) << console.text();
    krvl::destroy_game_window(window.window);
}
#endif

} // namespace
