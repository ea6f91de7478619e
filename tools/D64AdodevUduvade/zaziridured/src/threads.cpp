#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "recomp/game.hpp"
#include "recomp/overlays.hpp"
#include "threads_internal.hpp"

namespace zaziridured {

// The host side of one game thread.
struct UltraThreadContext {
    std::thread host_thread;
    moodycamel::LightweightSemaphore running;
    moodycamel::LightweightSemaphore initialized;
    // Set by the thread that destroys this one, before it wakes it. The woken
    // host thread reads this instead of the record, which its destroyer may
    // already be reusing for a new thread.
    std::atomic<bool> destroyed{false};
};

thread_terminated::~thread_terminated() = default;

namespace {

// Head word of the running queue (threads ready to run, not counting the one
// that runs). Only the baton holder touches it.
uint32_t running_queue_impl = 0;

// Finished threads on their way to the cleaner. Each host thread posts here
// once, as its last act; a host thread id is then soon reused, which the
// lock-free queue's per-thread producers do not survive without a data race,
// so this short hand-over takes a lock.
class DeletedThreads {
public:
    void post(UltraThreadContext* context) {
        {
            std::lock_guard lock{mutex_};
            contexts_.push_back(context);
        }
        posted_.notify_one();
    }
    // The oldest posted context, or null when none comes within the limit.
    UltraThreadContext* take(std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex_};
        if (!posted_.wait_for(lock, limit, [this] { return !contexts_.empty(); })) {
            return nullptr;
        }
        UltraThreadContext* context = contexts_.front();
        contexts_.pop_front();
        return context;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<UltraThreadContext*> contexts_;
};

// Game threads outlive main: the objects they share are never destroyed, so
// no static destructor can pull them away from a thread that still runs.
DeletedThreads& deleted_threads = *new DeletedThreads;
std::thread& thread_cleaner_thread = *new std::thread;
threads::callbacks_t threads_callbacks{};

thread_local PTR thread_self = 0;
thread_local bool is_game_thread_flag = false;
thread_local bool is_entrypoint_thread_flag = false;
thread_local UltraThreadContext* self_context = nullptr;

// --- record fields ---------------------------------------------------------

PTR thread_next(uint8_t* rdram, PTR t) { return read_s32(rdram, t + thread_field::next); }
void set_thread_next(uint8_t* rdram, PTR t, PTR v) { write_u32(rdram, t + thread_field::next, static_cast<uint32_t>(v)); }
int32_t thread_priority(uint8_t* rdram, PTR t) { return read_s32(rdram, t + thread_field::priority); }
PTR thread_queue(uint8_t* rdram, PTR t) { return read_s32(rdram, t + thread_field::queue); }
void set_thread_queue(uint8_t* rdram, PTR t, PTR q) { write_u32(rdram, t + thread_field::queue, static_cast<uint32_t>(q)); }
uint16_t thread_state(uint8_t* rdram, PTR t) { return read_u16(rdram, t + thread_field::state); }
void set_thread_state(uint8_t* rdram, PTR t, uint16_t s) { write_u16(rdram, t + thread_field::state, s); }

PTR queue_head(uint8_t* rdram, PTR queue) {
    return queue == running_queue ? static_cast<PTR>(running_queue_impl) : read_s32(rdram, queue);
}
void set_queue_head(uint8_t* rdram, PTR queue, PTR value) {
    if (queue == running_queue) {
        running_queue_impl = static_cast<uint32_t>(value);
    } else {
        write_u32(rdram, queue, static_cast<uint32_t>(value));
    }
}

void resume_thread(uint8_t* rdram, PTR thread) {
    UltraThreadContext* context = thread_get_context(rdram, thread);
    if (context != nullptr) {
        context->running.signal();
    }
}

// Waits for the baton; unwinds when the thread was destroyed meanwhile. Only
// a thread that holds the baton reads its record.
void wait_for_resumed(uint8_t* rdram) {
    UltraThreadContext* context = self_context;
    context->running.wait();
    if (context->destroyed.load() || thread_get_context(rdram, thread_self) != context) {
        throw thread_terminated{};
    }
}

int64_t sign_extend(int32_t value) { return static_cast<int64_t>(value); }

void _thread_func(uint8_t* rdram, PTR thread, PTR entry, uint32_t arg, UltraThreadContext* context) {
    thread_self = thread;
    is_game_thread_flag = true;
    self_context = context;
    set_native_thread_name(threads::get_game_thread_name(rdram, thread));
    context->initialized.signal();

    bool run = true;
    try {
        wait_for_resumed(rdram);
    } catch (const thread_terminated&) {
        run = false;
    }

    if (run && !context->destroyed.load() && thread_get_context(rdram, thread) == context) {
        try {
            int32_t sp = read_s32(rdram, thread + thread_field::sp);
            run_thread_function(rdram, static_cast<uint64_t>(sign_extend(entry)), static_cast<uint64_t>(sign_extend(sp)),
                                static_cast<uint64_t>(sign_extend(static_cast<int32_t>(arg))));
        } catch (const thread_terminated&) {
        }
    }

    // A thread destroyed by another thread skips this: the destroyer holds the
    // baton.
    if (!context->destroyed.load() && thread_get_context(rdram, thread) == context) {
        thread_set_context(rdram, thread, nullptr);
        run_next_thread(rdram);
    }

    cleanup_thread(context);
}

void thread_cleaner_func() {
    while (!is_exited()) {
        if (UltraThreadContext* context = deleted_threads.take(std::chrono::milliseconds(10))) {
            if (context->host_thread.joinable()) {
                context->host_thread.join();
            }
            delete context;
        }
    }
}

} // namespace

UltraThreadContext* thread_get_context(uint8_t* rdram, PTR thread) {
    UltraThreadContext* context;
    std::memcpy(&context, host_ptr(rdram, thread + thread_field::context), sizeof(context));
    return context;
}

void thread_set_context(uint8_t* rdram, PTR thread, UltraThreadContext* context) {
    std::memcpy(host_ptr(rdram, thread + thread_field::context), &context, sizeof(context));
}

PTR this_thread() { return thread_self; }
bool is_game_thread() { return is_game_thread_flag; }
bool is_entrypoint_thread() { return is_entrypoint_thread_flag; }

void set_entrypoint_thread() {
    is_entrypoint_thread_flag = true;
    is_game_thread_flag = true;
}

// --- thread queues -----------------------------------------------------------

void thread_queue_insert(uint8_t* rdram, PTR queue, PTR thread) {
    int32_t priority = thread_priority(rdram, thread);
    PTR prev = 0;
    PTR cur = queue_head(rdram, queue);
    // Among equal priorities the thread inserted last comes first.
    while (cur != 0 && thread_priority(rdram, cur) > priority) {
        prev = cur;
        cur = thread_next(rdram, cur);
    }
    set_thread_next(rdram, thread, cur);
    if (prev == 0) {
        set_queue_head(rdram, queue, thread);
    } else {
        set_thread_next(rdram, prev, thread);
    }
    set_thread_queue(rdram, thread, queue);
}

PTR thread_queue_pop(uint8_t* rdram, PTR queue) {
    PTR head = queue_head(rdram, queue);
    set_queue_head(rdram, queue, thread_next(rdram, head));
    set_thread_queue(rdram, head, 0);
    return head;
}

bool thread_queue_remove(uint8_t* rdram, PTR queue, PTR thread) {
    PTR prev = 0;
    PTR cur = queue_head(rdram, queue);
    while (cur != 0) {
        if (cur == thread) {
            PTR next = thread_next(rdram, cur);
            if (prev == 0) {
                set_queue_head(rdram, queue, next);
            } else {
                set_thread_next(rdram, prev, next);
            }
            set_thread_queue(rdram, thread, 0);
            set_thread_next(rdram, thread, 0);
            return true;
        }
        prev = cur;
        cur = thread_next(rdram, cur);
    }
    return false;
}

bool thread_queue_empty(uint8_t* rdram, PTR queue) { return queue_head(rdram, queue) == 0; }
PTR thread_queue_peek(uint8_t* rdram, PTR queue) { return queue_head(rdram, queue); }

// --- the baton -------------------------------------------------------------------

void schedule_running_thread(uint8_t* rdram, PTR thread) {
    thread_queue_insert(rdram, running_queue, thread);
    set_thread_state(rdram, thread, 1);
}

void run_next_thread(uint8_t* rdram) {
    for (;;) {
        while (thread_queue_empty(rdram, running_queue)) {
            wait_for_external_message(rdram);
        }
        PTR next = thread_queue_pop(rdram, running_queue);
        // A finished thread has no host thread left to take the baton.
        if (thread_get_context(rdram, next) != nullptr) {
            resume_thread(rdram, next);
            return;
        }
    }
}

void run_next_thread_and_wait(uint8_t* rdram) {
    run_next_thread(rdram);
    wait_for_resumed(rdram);
}

void resume_thread_and_wait(uint8_t* rdram, PTR thread) {
    resume_thread(rdram, thread);
    wait_for_resumed(rdram);
}

void check_running_queue(uint8_t* rdram) {
    PTR self = thread_self;
    if (self == 0 || thread_queue_empty(rdram, running_queue)) {
        return;
    }
    PTR head = thread_queue_peek(rdram, running_queue);
    if (thread_priority(rdram, head) <= thread_priority(rdram, self)) {
        return;
    }
    PTR next = thread_queue_pop(rdram, running_queue);
    schedule_running_thread(rdram, self);
    resume_thread_and_wait(rdram, next);
}

// --- cleaner, names, priorities ------------------------------------------------

void cleanup_thread(UltraThreadContext* context) { deleted_threads.post(context); }

void init_thread_cleanup() { thread_cleaner_thread = std::thread{thread_cleaner_func}; }

void join_thread_cleaner_thread() {
    if (thread_cleaner_thread.joinable()) {
        thread_cleaner_thread.join();
    }
}

void threads::set_callbacks(const callbacks_t& callbacks) { threads_callbacks = callbacks; }

std::string threads::get_game_thread_name(uint8_t* rdram, PTR thread) {
    if (threads_callbacks.get_game_thread_name != nullptr) {
        return threads_callbacks.get_game_thread_name(host_ptr(rdram, thread));
    }
    return "Game Thread " + std::to_string(read_s32(rdram, thread + thread_field::id));
}

void set_native_thread_priority(ThreadPriority priority) {
    int32_t value = static_cast<int32_t>(priority);
    if (value < 0 || value > 4) {
        throw std::runtime_error("Invalid thread priority!");
    }
    // The operating-system priority of the thread is left as it is.
}

} // namespace zaziridured

using namespace zaziridured;

extern "C" void osCreateThread(uint8_t* rdram, PTR thread, int32_t id, PTR entry, uint32_t arg, PTR sp,
                               int32_t priority) {
    check_record_address(thread, thread_record_size, "thread", "osCreateThread");
    write_u32(rdram, thread + thread_field::id, static_cast<uint32_t>(id));
    write_u32(rdram, thread + thread_field::priority, static_cast<uint32_t>(priority));
    set_thread_state(rdram, thread, 0);
    set_thread_next(rdram, thread, 0);
    set_thread_queue(rdram, thread, 0);
    write_u32(rdram, thread + thread_field::sp, static_cast<uint32_t>(sp - 16));

    auto* context = new UltraThreadContext{};
    thread_set_context(rdram, thread, context);
    context->host_thread = std::thread{_thread_func, rdram, thread, entry, arg, context};
    context->initialized.wait();
}

extern "C" void osStartThread(uint8_t* rdram, PTR thread) {
    check_record_address(thread, thread_record_size, "thread", "osStartThread");
    // A finished (or never created) thread has no host thread to run on.
    if (thread_get_context(rdram, thread) == nullptr) {
        return;
    }
    if (thread_self != 0) {
        // Starting a thread that is runnable, blocked or running changes nothing.
        if (thread == thread_self || thread_queue(rdram, thread) != 0) {
            return;
        }
        schedule_running_thread(rdram, thread);
        check_running_queue(rdram);
    } else if (is_entrypoint_thread_flag) {
        // Boot ends here: the started thread takes the baton and the entry
        // thread goes back to the host without touching game state again.
        is_entrypoint_thread_flag = false;
        is_game_thread_flag = false;
        set_thread_state(rdram, thread, 1);
        resume_thread(rdram, thread);
    }
}

extern "C" void osStopThread(uint8_t* rdram, PTR thread) {
    if (thread_self == 0) {
        return;
    }
    if (thread == 0 || thread == thread_self) {
        run_next_thread_and_wait(rdram);
    }
}

extern "C" void osDestroyThread(uint8_t* rdram, PTR thread) {
    if (thread == 0 || thread == thread_self) {
        if (thread_self == 0) {
            return;
        }
        throw thread_terminated{};
    }
    check_record_address(thread, thread_record_size, "thread", "osDestroyThread");
    if (thread_state(rdram, thread) != 0) {
        PTR queue = thread_queue(rdram, thread);
        if (queue != 0) {
            thread_queue_remove(rdram, queue, thread);
        }
    }
    UltraThreadContext* context = thread_get_context(rdram, thread);
    if (context == nullptr) {
        return;
    }
    context->destroyed.store(true);
    thread_set_context(rdram, thread, nullptr);
    // The thread wakes, sees that it was destroyed and unwinds.
    context->running.signal();
}

extern "C" void osSetThreadPri(uint8_t* rdram, PTR thread, int32_t priority) {
    PTR target = thread == 0 ? thread_self : thread;
    if (target == 0) {
        return;
    }
    check_record_address(target, thread_record_size, "thread", "osSetThreadPri");
    if (thread_priority(rdram, target) == priority) {
        return;
    }
    write_u32(rdram, target + thread_field::priority, static_cast<uint32_t>(priority));
    if (target != thread_self) {
        PTR queue = thread_queue(rdram, target);
        if (queue != 0 && thread_queue_remove(rdram, queue, target)) {
            thread_queue_insert(rdram, queue, target);
        }
    }
    check_running_queue(rdram);
}

extern "C" int32_t osGetThreadPri(uint8_t* rdram, PTR thread) {
    PTR target = thread == 0 ? thread_self : thread;
    if (target == 0) {
        return 0;
    }
    check_record_address(target, thread_record_size, "thread", "osGetThreadPri");
    return thread_priority(rdram, target);
}

extern "C" int32_t osGetThreadId(uint8_t* rdram, PTR thread) {
    PTR target = thread == 0 ? thread_self : thread;
    if (target == 0) {
        return 0;
    }
    check_record_address(target, thread_record_size, "thread", "osGetThreadId");
    return read_s32(rdram, target + thread_field::id);
}

extern "C" void pause_self(uint8_t* rdram) {
    if (!is_game_thread_flag) {
        // Without the baton there is nothing this thread may do.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    for (;;) {
        wait_for_external_message(rdram);
        PTR self = thread_self;
        if (self != 0 && !thread_queue_empty(rdram, running_queue) &&
            thread_priority(rdram, thread_queue_peek(rdram, running_queue)) > thread_priority(rdram, self)) {
            PTR next = thread_queue_pop(rdram, running_queue);
            schedule_running_thread(rdram, self);
            resume_thread_and_wait(rdram, next);
        }
    }
}

extern "C" void yield_self(uint8_t* rdram) {
    if (!is_game_thread_flag) {
        return;
    }
    wait_for_external_message(rdram);
    check_running_queue(rdram);
}

extern "C" void yield_self_1ms(uint8_t* rdram) {
    if (!is_game_thread_flag) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    wait_for_external_message_timed(rdram, 1);
    check_running_queue(rdram);
}
