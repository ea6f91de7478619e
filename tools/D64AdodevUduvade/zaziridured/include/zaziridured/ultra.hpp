#pragma once
// Game threads, message queues and external messages of the OS layer.

#include <cstdint>
#include <exception>
#include <string>

#include "zaziridured/rdram.hpp"

namespace zaziridured {

struct UltraThreadContext;

// Field offsets of the libultra thread record (OSThread_t) in RDRAM.
namespace thread_field {
inline constexpr int32_t next = 0;
inline constexpr int32_t priority = 4;
inline constexpr int32_t queue = 8;
inline constexpr int32_t state = 16;
inline constexpr int32_t id = 20;
inline constexpr int32_t context = 32;
inline constexpr int32_t sp = 40;
} // namespace thread_field

// Field offsets of the libultra message queue record (OSMesgQueue) in RDRAM.
namespace mesgqueue_field {
inline constexpr int32_t blocked_on_recv = 0;
inline constexpr int32_t blocked_on_send = 4;
inline constexpr int32_t valid_count = 8;
inline constexpr int32_t first = 12;
inline constexpr int32_t msg_count = 16;
inline constexpr int32_t msg = 20;
inline constexpr int32_t record_size = 24;
} // namespace mesgqueue_field

// The name of the running queue (its head word lives in host memory).
inline constexpr PTR running_queue = -1;

// Thrown on a game thread that was destroyed; caught only by the body of
// that thread's host thread.
class thread_terminated : public std::exception {
public:
    ~thread_terminated() override;
};

enum class ThreadPriority : int32_t {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

enum class EventMessageSource : int32_t {
    Timer = 0,
    Sp = 1,
    Si = 2,
    Ai = 3,
    Vi = 4,
    Pi = 5,
    Dp = 6,
};

struct MessageQueueControl {
    bool requeue_timer = false;
    bool requeue_sp = false;
    bool requeue_si = false;
    bool requeue_ai = false;
    bool requeue_vi = false;
    bool requeue_pi = false;
    bool requeue_dp = false;
};

// Record field access.
UltraThreadContext* thread_get_context(uint8_t* rdram, PTR thread);
void thread_set_context(uint8_t* rdram, PTR thread, UltraThreadContext* context);

PTR this_thread();
bool is_game_thread();
void set_entrypoint_thread();
bool is_entrypoint_thread();

void thread_queue_insert(uint8_t* rdram, PTR queue, PTR thread);
PTR thread_queue_pop(uint8_t* rdram, PTR queue);
bool thread_queue_remove(uint8_t* rdram, PTR queue, PTR thread);
bool thread_queue_empty(uint8_t* rdram, PTR queue);
PTR thread_queue_peek(uint8_t* rdram, PTR queue);

void schedule_running_thread(uint8_t* rdram, PTR thread);
void check_running_queue(uint8_t* rdram);
void run_next_thread_and_wait(uint8_t* rdram);
void resume_thread_and_wait(uint8_t* rdram, PTR thread);

void init_thread_cleanup();
void join_thread_cleaner_thread();
void cleanup_thread(UltraThreadContext* context);

namespace threads {
struct callbacks_t {
    // Receives a host pointer to the thread record in RDRAM.
    std::string (*get_game_thread_name)(const void* thread) = nullptr;
};
void set_callbacks(const callbacks_t& callbacks);
std::string get_game_thread_name(uint8_t* rdram, PTR thread);
} // namespace threads

void set_native_thread_name(const std::string& name);
void set_native_thread_priority(ThreadPriority priority);

// External messages: the only way for host threads that are not game
// threads to reach RDRAM message queues.
void enqueue_external_message(PTR mq, uint32_t msg, bool jam, bool requeue);
void enqueue_external_message_src(PTR mq, uint32_t msg, bool jam, EventMessageSource src);
void set_message_queue_control(const MessageQueueControl& control);
void wait_for_external_message(uint8_t* rdram);
void wait_for_external_message_timed(uint8_t* rdram, uint32_t millis);
void dequeue_external_messages(uint8_t* rdram);

// Message queue inspection helpers; take a host pointer to the record.
int32_t MQ_GET_COUNT(const uint8_t* mq);
bool MQ_IS_EMPTY(const uint8_t* mq);
bool MQ_IS_FULL(const uint8_t* mq);

} // namespace zaziridured

// Entry points with C linkage: the libultra names, RDRAM base first.
extern "C" {
void osCreateThread(uint8_t* rdram, zaziridured::PTR thread, int32_t id, zaziridured::PTR entry, uint32_t arg,
                    zaziridured::PTR sp, int32_t priority);
void osStartThread(uint8_t* rdram, zaziridured::PTR thread);
void osStopThread(uint8_t* rdram, zaziridured::PTR thread);
void osDestroyThread(uint8_t* rdram, zaziridured::PTR thread);
void osSetThreadPri(uint8_t* rdram, zaziridured::PTR thread, int32_t priority);
int32_t osGetThreadPri(uint8_t* rdram, zaziridured::PTR thread);
int32_t osGetThreadId(uint8_t* rdram, zaziridured::PTR thread);
[[noreturn]] void pause_self(uint8_t* rdram);
void yield_self(uint8_t* rdram);
void yield_self_1ms(uint8_t* rdram);

void osCreateMesgQueue(uint8_t* rdram, zaziridured::PTR mq, zaziridured::PTR msg, int32_t count);
int32_t osSendMesg(uint8_t* rdram, zaziridured::PTR mq, uint32_t msg, int32_t flags);
int32_t osJamMesg(uint8_t* rdram, zaziridured::PTR mq, uint32_t msg, int32_t flags);
int32_t osRecvMesg(uint8_t* rdram, zaziridured::PTR mq, zaziridured::PTR msg_out, int32_t flags);
}

inline constexpr int32_t OS_MESG_NOBLOCK = 0;
inline constexpr int32_t OS_MESG_BLOCK = 1;
