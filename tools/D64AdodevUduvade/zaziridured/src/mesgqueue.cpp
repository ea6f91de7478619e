/*
 * Implements the game's message queues as ring records in RDRAM, plus a host-side FIFO through
 * which threads that are not game threads post messages. Host threads post with
 * enqueue_external_message. The game thread that holds the baton drains that FIFO into the RDRAM
 * rings before each send or receive and while it waits, so external messages arrive in the order
 * they were posted. do_send and do_recv edit the ring fields and move one thread blocked on the
 * other side to the running queue. A delivery refused by a full queue is dropped, unless its
 * source has requeue enabled.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "threads_internal.hpp"

namespace zaziridured {

namespace {

// One posted message; requeue decides whether a delivery refused by a full queue is posted again
// at the back.
struct QueuedMessage {
    PTR mq;
    uint32_t mesg;
    bool jam;
    bool requeue;
};

// Messages posted by host threads, taken in the order they were posted,
// whichever thread posted them. A completion posted before a run of VI
// messages must reach its queue before them: delivered after them, it can
// find the queue full and be lost, and the game then waits for it for ever.
class ExternalMessages {
public:
    void enqueue(const QueuedMessage& m) {
        {
            std::lock_guard lock{mutex_};
            messages_.push_back(m);
        }
        posted_.notify_one();
    }
    bool try_dequeue(QueuedMessage& m) {
        std::lock_guard lock{mutex_};
        return take_front(m);
    }
    void wait_dequeue(QueuedMessage& m) {
        std::unique_lock lock{mutex_};
        // The predicate is checked again after every wakeup, so a spurious wakeup never reaches
        // take_front with an empty deque.
        posted_.wait(lock, [this] { return !messages_.empty(); });
        take_front(m);
    }
    bool wait_dequeue_timed(QueuedMessage& m, std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex_};
        // wait_for returns the predicate's last value, so false means the limit passed with
        // nothing posted.
        if (!posted_.wait_for(lock, limit, [this] { return !messages_.empty(); })) {
            return false;
        }
        return take_front(m);
    }

private:
    // Callers hold mutex_ when they call this.
    bool take_front(QueuedMessage& m) {
        if (messages_.empty()) {
            return false;
        }
        m = messages_.front();
        messages_.pop_front();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<QueuedMessage> messages_;
};

// Shared with threads that outlive main, so never destroyed.
ExternalMessages& external_messages = *new ExternalMessages;
// Bit i is set when source i requeues: set_message_queue_control packs timer, SP, SI, AI, VI, PI
// and DP into bits 0 to 6. It is atomic because host threads read it while the game thread may
// store it.
std::atomic<uint32_t> requeue_enabled{0};

// Fields are read as signed, so a negative count or index fails the range checks in mq_valid.
int32_t mq_field(uint8_t* rdram, PTR mq, int32_t field) { return read_s32(rdram, mq + field); }
void set_mq_field(uint8_t* rdram, PTR mq, int32_t field, int32_t value) {
    write_u32(rdram, mq + field, static_cast<uint32_t>(value));
}

// A queue record inside RDRAM whose fields describe a ring: a queue without
// capacity holds nothing, and a queue with capacity has its oldest message and
// message count in range and its message array inside RDRAM.
bool mq_valid(uint8_t* rdram, PTR mq) {
    if (!rdram_range_valid(mq, mesgqueue_field::record_size)) {
        return false;
    }
    int32_t count = mq_field(rdram, mq, mesgqueue_field::msg_count);
    int32_t valid = mq_field(rdram, mq, mesgqueue_field::valid_count);
    // A queue with count 0 and valid 0 passes, but queue_full then always reports it full (0 >=
    // 0), so do_send never reaches the modulo by count.
    if (count <= 0) {
        return valid == 0;
    }
    int32_t first = mq_field(rdram, mq, mesgqueue_field::first);
    // Each message is a 32-bit word, hence count * 4 bytes. The size_t cast keeps a large count
    // from overflowing int.
    return first >= 0 && first < count && valid >= 0 && valid <= count &&
           rdram_range_valid(mq_field(rdram, mq, mesgqueue_field::msg), static_cast<std::size_t>(count) * 4);
}

void check_mq(uint8_t* rdram, PTR mq, const char* function) {
    if (!mq_valid(rdram, mq)) {
        std::fprintf(stderr, "[OS] Invalid message queue at 0x%08X in %s\n", static_cast<uint32_t>(mq), function);
        terminate_process(1);
    }
}

bool queue_full(uint8_t* rdram, PTR mq) {
    return mq_field(rdram, mq, mesgqueue_field::valid_count) >= mq_field(rdram, mq, mesgqueue_field::msg_count);
}

bool do_send(uint8_t* rdram, PTR mq, uint32_t mesg, bool jam, bool block) {
    // The entry thread has no record to block with.
    if (block && this_thread() != 0) {
        // This loops because the queue can be full again by the time this thread gets the baton
        // back. The thread inserts itself into the queue again on each pass, and do_recv pops it
        // when a slot frees.
        while (queue_full(rdram, mq)) {
            thread_queue_insert(rdram, mq + mesgqueue_field::blocked_on_send, this_thread());
            run_next_thread_and_wait(rdram);
        }
    } else if (queue_full(rdram, mq)) {
        return false;
    }

    int32_t count = mq_field(rdram, mq, mesgqueue_field::msg_count);
    int32_t first = mq_field(rdram, mq, mesgqueue_field::first);
    int32_t valid = mq_field(rdram, mq, mesgqueue_field::valid_count);
    int32_t slot;
    if (jam) {
        // Steps first back one slot with wraparound. With count 8 and first 0 this gives (8 + 0 -
        // 1) % 8 = 7. Adding count keeps the dividend non-negative.
        first = (count + first - 1) % count;
        set_mq_field(rdram, mq, mesgqueue_field::first, first);
        slot = first;
    } else {
        // Appends after the last valid message. With count 8, first 6 and valid 3 the slot is (6 +
        // 3) % 8 = 1.
        slot = (first + valid) % count;
    }
    write_u32(rdram, mq_field(rdram, mq, mesgqueue_field::msg) + slot * 4, mesg);
    set_mq_field(rdram, mq, mesgqueue_field::valid_count, valid + 1);

    PTR recv_waiters = mq + mesgqueue_field::blocked_on_recv;
    // Only the waiter with the highest priority is made runnable, not run. The caller's
    // check_running_queue decides whether it preempts.
    if (!thread_queue_empty(rdram, recv_waiters)) {
        schedule_running_thread(rdram, thread_queue_pop(rdram, recv_waiters));
    }
    return true;
}

bool do_recv(uint8_t* rdram, PTR mq, PTR out, bool block) {
    if (block && this_thread() != 0) {
        while (mq_field(rdram, mq, mesgqueue_field::valid_count) == 0) {
            thread_queue_insert(rdram, mq + mesgqueue_field::blocked_on_recv, this_thread());
            run_next_thread_and_wait(rdram);
        }
    } else if (mq_field(rdram, mq, mesgqueue_field::valid_count) == 0) {
        return false;
    }

    int32_t count = mq_field(rdram, mq, mesgqueue_field::msg_count);
    int32_t first = mq_field(rdram, mq, mesgqueue_field::first);
    if (out != 0) {
        // A null out still consumes the message.
        write_u32(rdram, out, read_u32(rdram, mq_field(rdram, mq, mesgqueue_field::msg) + first * 4));
    }
    set_mq_field(rdram, mq, mesgqueue_field::valid_count, mq_field(rdram, mq, mesgqueue_field::valid_count) - 1);
    set_mq_field(rdram, mq, mesgqueue_field::first, (first + 1) % count);

    PTR send_waiters = mq + mesgqueue_field::blocked_on_send;
    if (!thread_queue_empty(rdram, send_waiters)) {
        schedule_running_thread(rdram, thread_queue_pop(rdram, send_waiters));
    }
    return true;
}

// Delivers one external message; false when its queue was full. A message
// whose queue is not a valid record inside RDRAM is dropped.
bool deliver(uint8_t* rdram, const QueuedMessage& m) {
    if (!mq_valid(rdram, m.mq)) {
        // Returning true means a message for an invalid queue is never requeued.
        return true;
    }
    return do_send(rdram, m.mq, m.mesg, m.jam, false);
}

} // namespace

void enqueue_external_message(PTR mq, uint32_t msg, bool jam, bool requeue) {
    external_messages.enqueue(QueuedMessage{mq, msg, jam, requeue});
}

void enqueue_external_message_src(PTR mq, uint32_t msg, bool jam, EventMessageSource src) {
    bool requeue = (requeue_enabled.load() >> static_cast<uint32_t>(src)) & 1;
    enqueue_external_message(mq, msg, jam, requeue);
}

void set_message_queue_control(const MessageQueueControl& control) {
    const bool bits[] = {control.requeue_timer, control.requeue_sp, control.requeue_si, control.requeue_ai,
                         control.requeue_vi,    control.requeue_pi, control.requeue_dp};
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 7; i++) {
        mask |= static_cast<uint32_t>(bits[i]) << i;
    }
    requeue_enabled.store(mask);
}

void dequeue_external_messages(uint8_t* rdram) {
    // Retries are kept aside and posted only after the drain, so a message refused again is not
    // taken straight back by try_dequeue in a loop that never ends. They land behind anything
    // posted during the drain.
    std::vector<QueuedMessage> retry;
    QueuedMessage m;
    while (external_messages.try_dequeue(m)) {
        if (!deliver(rdram, m) && m.requeue) {
            retry.push_back(m);
        }
    }
    for (const QueuedMessage& r : retry) {
        external_messages.enqueue(r);
    }
}

void wait_for_external_message(uint8_t* rdram) {
    QueuedMessage m;
    external_messages.wait_dequeue(m);
    // Delivers exactly one message, blocking until one is posted.
    if (!deliver(rdram, m) && m.requeue) {
        external_messages.enqueue(m);
    }
}

void wait_for_external_message_timed(uint8_t* rdram, uint32_t millis) {
    QueuedMessage m;
    if (external_messages.wait_dequeue_timed(m, std::chrono::milliseconds(millis))) {
        if (!deliver(rdram, m) && m.requeue) {
            external_messages.enqueue(m);
        }
    }
}

// These take a host pointer to the record itself rather than rdram plus a game address, and read
// the fields raw with memcpy.
int32_t MQ_GET_COUNT(const uint8_t* mq) {
    int32_t v;
    std::memcpy(&v, mq + mesgqueue_field::valid_count, sizeof(v));
    return v;
}
bool MQ_IS_EMPTY(const uint8_t* mq) { return MQ_GET_COUNT(mq) == 0; }
bool MQ_IS_FULL(const uint8_t* mq) {
    int32_t count;
    std::memcpy(&count, mq + mesgqueue_field::msg_count, sizeof(count));
    return MQ_GET_COUNT(mq) >= count;
}

} // namespace zaziridured

using namespace zaziridured;

// Neither count nor the message array is checked here. check_mq ends the process on first use if
// they are out of range.
extern "C" void osCreateMesgQueue(uint8_t* rdram, PTR mq, PTR msg, int32_t count) {
    check_record_address(mq, mesgqueue_field::record_size, "message queue", "osCreateMesgQueue");
    set_mq_field(rdram, mq, mesgqueue_field::blocked_on_recv, 0);
    set_mq_field(rdram, mq, mesgqueue_field::blocked_on_send, 0);
    set_mq_field(rdram, mq, mesgqueue_field::valid_count, 0);
    set_mq_field(rdram, mq, mesgqueue_field::first, 0);
    set_mq_field(rdram, mq, mesgqueue_field::msg_count, count);
    set_mq_field(rdram, mq, mesgqueue_field::msg, msg);
}

namespace {
int32_t send_or_jam(uint8_t* rdram, PTR mq, uint32_t msg, int32_t flags, bool jam, const char* function) {
    // Only the baton holder may touch RDRAM queues, so other threads post the message for later
    // delivery, without requeue. They report success whatever the flags are, even if the message
    // may later be refused by a full queue.
    if (!is_game_thread()) {
        enqueue_external_message(mq, msg, jam, false);
        return 0;
    }
    // Draining first keeps external messages posted earlier ahead of this one in the queue.
    dequeue_external_messages(rdram);
    check_mq(rdram, mq, function);
    // Any flag value other than OS_MESG_BLOCK is treated as non-blocking. A full queue then
    // returns -1.
    bool sent = do_send(rdram, mq, msg, jam, flags == OS_MESG_BLOCK);
    // Lets a receiver just woken by do_send take the baton if its priority is higher.
    check_running_queue(rdram);
    return sent ? 0 : -1;
}
} // namespace

extern "C" int32_t osSendMesg(uint8_t* rdram, PTR mq, uint32_t msg, int32_t flags) {
    return send_or_jam(rdram, mq, msg, flags, false, "osSendMesg");
}

extern "C" int32_t osJamMesg(uint8_t* rdram, PTR mq, uint32_t msg, int32_t flags) {
    return send_or_jam(rdram, mq, msg, flags, true, "osJamMesg");
}

extern "C" int32_t osRecvMesg(uint8_t* rdram, PTR mq, PTR msg_out, int32_t flags) {
    // Only the baton holder may touch game queues.
    if (!is_game_thread()) {
        return -1;
    }
    dequeue_external_messages(rdram);
    check_mq(rdram, mq, "osRecvMesg");
    if (msg_out != 0) {
        check_record_address(msg_out, 4, "message", "osRecvMesg");
    }
    bool received = do_recv(rdram, mq, msg_out, flags == OS_MESG_BLOCK);
    check_running_queue(rdram);
    return received ? 0 : -1;
}
