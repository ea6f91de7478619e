#pragma once
// Runs small "game programs" written as host functions on the real OS layer:
// a fresh 8 MiB RDRAM per test, game functions mapped at game addresses, a
// bump allocator for records, and a trace that only the baton holder writes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "recomp.h"
#include "recomp/game.hpp"
#include "recomp/overlays.hpp"
#include "zaziridured/ultra.hpp"

namespace krvl_test {

using zaziridured::PTR;

class GuestHarness {
public:
    GuestHarness() : storage_(new uint8_t[zaziridured::rdram_size]()) {
        rdram = storage_.get();
        ensure_game();
        current() = this;
    }

    // Game threads of a finished test are parked inside game code for ever, so
    // the buffer they point into is kept until the process ends.
    ~GuestHarness() {
        if (current() == this) {
            current() = nullptr;
        }
        static auto* kept = new std::vector<std::unique_ptr<uint8_t[]>>;
        kept->push_back(std::move(storage_));
    }

    static GuestHarness*& current() {
        static GuestHarness* instance = nullptr;
        return instance;
    }

    // Allocates zeroed, 16-aligned game memory.
    PTR alloc(uint32_t bytes) {
        PTR addr = next_alloc_;
        next_alloc_ += static_cast<int32_t>((bytes + 15) & ~15u);
        return addr;
    }

    // Maps a host function at a fresh game address.
    static PTR func(recomp_func_t* f) {
        static int32_t next = static_cast<int32_t>(0x80400000u);
        static std::mutex mutex;
        std::lock_guard lock{mutex};
        PTR addr = next;
        next += 4;
        recomp::overlays::add_loaded_function(addr, f);
        return addr;
    }

    PTR new_thread(int32_t id, recomp_func_t* entry, uint32_t arg, int32_t priority) {
        PTR thread = alloc(0x1B0);
        PTR stack = alloc(0x1000) + 0x1000;
        osCreateThread(rdram, thread, id, func(entry), arg, stack, priority);
        threads_.push_back(thread);
        return thread;
    }

    PTR new_queue(int32_t capacity) {
        PTR mq = alloc(24);
        PTR msgs = alloc(static_cast<uint32_t>(capacity > 0 ? capacity : 1) * 4);
        osCreateMesgQueue(rdram, mq, msgs, capacity);
        return mq;
    }

    // Starts the first game thread from the calling host thread, which acts as
    // the boot (entry) thread.
    void boot(PTR first) {
        zaziridured::set_entrypoint_thread();
        osStartThread(rdram, first);
    }

    // Runs `program` as game thread 1 at priority 10, waits for finish() and
    // returns the trace.
    std::vector<std::string> run(recomp_func_t* program) {
        boot(new_thread(1, program, 0, 10));
        EXPECT_TRUE(wait_done());
        return trace();
    }

    // Runs `body` on a game thread, then finish(), and waits for that.
    void run_on_game_thread(std::function<void(uint8_t*)> body) {
        body_slot() = std::move(body);
        boot(new_thread(1, [](uint8_t* rdram, recomp_context*) {
            body_slot()(rdram);
            current()->finish();
        }, 0, 10));
        ASSERT_TRUE(wait_done());
    }

    // Called from game code.
    void log(const std::string& event) { trace_.push_back(event); }

    // Called from game code when the scenario is over: ends every other game
    // thread of the test (which empties the running queue and the waiting
    // lists for the next test in this process), wakes the test and keeps the
    // baton for ever.
    [[noreturn]] void finish() {
        for (PTR t : threads_) {
            if (t != zaziridured::this_thread()) {
                osDestroyThread(rdram, t);
            }
        }
        done_.signal();
        park();
    }

    [[noreturn]] static void park() {
        static auto* never = new moodycamel::LightweightSemaphore(0);
        for (;;) {
            never->wait();
        }
    }

    // Waits for finish(); returns false when the scenario never finished.
    bool wait_done(std::chrono::seconds limit = std::chrono::seconds(60)) {
        return done_.wait(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    }

    // Read only after wait_done().
    const std::vector<std::string>& trace() const { return trace_; }

    uint8_t* rdram = nullptr;
    // Free host-side signals: `step` from game code to the test, `reply` from
    // the test to game code.
    moodycamel::LightweightSemaphore step{0};
    moodycamel::LightweightSemaphore reply{0};

private:
    static std::function<void(uint8_t*)>& body_slot() {
        static std::function<void(uint8_t*)> body;
        return body;
    }

    static void ensure_game() {
        static bool registered = [] {
            // Finished game threads are joined and freed as in the game.
            zaziridured::init_thread_cleanup();
            recomp::GameEntry entry{};
            entry.display_name = "Harness";
            entry.internal_name = "HARNESS";
            entry.game_id = u8"harness";
            recomp::register_game(entry);
            recomp::start_game(u8"harness", "");
            return true;
        }();
        (void)registered;
    }

    std::unique_ptr<uint8_t[]> storage_;
    int32_t next_alloc_ = static_cast<int32_t>(0x80100000u);
    std::vector<std::string> trace_;
    std::vector<PTR> threads_;
    moodycamel::LightweightSemaphore done_{0};
};

inline GuestHarness& H() { return *GuestHarness::current(); }

inline uint32_t arg_of(recomp_context* ctx) { return static_cast<uint32_t>(ctx->r4); }

} // namespace krvl_test
