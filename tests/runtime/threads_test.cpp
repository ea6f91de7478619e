// Game-thread scheduling on host threads: one baton, priorities, hand-over.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "guest_harness.hpp"

using namespace krvl_test;
using zaziridured::PTR;
using Trace = std::vector<std::string>;

namespace {

PTR make_record(GuestHarness& h, int32_t priority) {
    PTR t = h.alloc(0x1B0);
    zaziridured::write_u32(h.rdram, t + zaziridured::thread_field::priority, static_cast<uint32_t>(priority));
    return t;
}

} // namespace

// Inserting a(10), b(10), c(11) and d(9) must pop c, b, a, d: higher priority comes first, and
// among equal priorities the record inserted later comes out first. Each insert also sets the
// record's queue field to the head, and each pop clears it to 0.
TEST(ThreadQueue, InsertOrdersByPriorityLastInFirstAmongEquals) {
    GuestHarness h;
    // The queue head is a single guest word that the queue functions read and write through rdram.
    PTR head = h.alloc(4);
    PTR a = make_record(h, 10), b = make_record(h, 10), c = make_record(h, 11), d = make_record(h, 9);
    for (PTR t : {a, b, c, d}) {
        zaziridured::thread_queue_insert(h.rdram, head, t);
        EXPECT_EQ(zaziridured::read_s32(h.rdram, t + zaziridured::thread_field::queue), head);
    }
    std::vector<PTR> popped;
    while (!zaziridured::thread_queue_empty(h.rdram, head)) {
        PTR t = zaziridured::thread_queue_pop(h.rdram, head);
        EXPECT_EQ(zaziridured::read_s32(h.rdram, t + zaziridured::thread_field::queue), 0);
        popped.push_back(t);
    }
    // c leads with 11. b was inserted after a at the same priority 10, so it precedes a. d has the
    // lowest priority, 9, and comes last.
    EXPECT_EQ(popped, (std::vector<PTR>{c, b, a, d}));
}

// Removing a record that was never inserted must report false and leave the list alone. Removing b
// from the middle must report true and clear b's next field. The rest of the list stays linked in
// priority order: a(3), then c(1).
TEST(ThreadQueue, RemoveUnlinksFromAnyPosition) {
    GuestHarness h;
    PTR head = h.alloc(4);
    PTR a = make_record(h, 3), b = make_record(h, 2), c = make_record(h, 1), stranger = make_record(h, 5);
    for (PTR t : {a, b, c}) {
        zaziridured::thread_queue_insert(h.rdram, head, t);
    }
    // stranger was never linked, so the three-record list must stay intact for the pops below.
    EXPECT_FALSE(zaziridured::thread_queue_remove(h.rdram, head, stranger));
    EXPECT_TRUE(zaziridured::thread_queue_remove(h.rdram, head, b));
    EXPECT_EQ(zaziridured::read_s32(h.rdram, b + zaziridured::thread_field::next), 0);
    EXPECT_EQ(zaziridured::thread_queue_pop(h.rdram, head), a);
    EXPECT_EQ(zaziridured::thread_queue_pop(h.rdram, head), c);
    EXPECT_TRUE(zaziridured::thread_queue_empty(h.rdram, head));
}

// --- scenarios on real game threads -------------------------------------------

namespace {
// Thread entries are captureless lambdas, so the records they act on are passed through these
// globals. Each test sets them before boot lets any entry run.
PTR g_b, g_c, g_d, g_mq;
}

// A starts B at A's own priority 10 and keeps running. Starting C at 11 preempts A. C then blocks,
// and the baton goes to A ahead of B. A stops itself, which lets B run and finish.
TEST(Scheduling, StartingEqualPriorityKeepsCallerHigherPreempts) {
    GuestHarness h;
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        H().log("A start B(10)");
        osStartThread(rdram, g_b);
        H().log("A start C(11)");
        osStartThread(rdram, g_c);
        H().log("A back");
        osStopThread(rdram, 0);
    }, 0, 10);
    g_b = h.new_thread(2, [](uint8_t*, recomp_context*) { H().log("B runs"); H().finish(); }, 0, 10);
    g_c = h.new_thread(3, [](uint8_t* rdram, recomp_context*) {
        H().log("C runs");
        // Blocking here hands the baton to the front of the running queue: A,
        // which was put before B although both have priority 10.
        PTR mq = g_mq;
        osRecvMesg(rdram, mq, 0, OS_MESG_BLOCK);
    }, 0, 11);
    // Nothing is ever sent to this queue, so C stays blocked for the rest of the test.
    g_mq = h.new_queue(1);
    h.boot(a);
    // wait_done must succeed before the trace is compared, so a hang fails here rather than as a
    // short trace.
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A start B(10)", "A start C(11)", "C runs", "A back", "B runs"}));
}

// Setting A's priority to its current value 10 must not yield, even with B queued. Lowering it to
// 4, below B's 5, hands over: B logs its priority and stops itself, and A resumes right after the
// call.
TEST(Scheduling, SetPriorityReschedulesOnlyOnChange) {
    GuestHarness h;
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, g_b); // B has priority 5: A keeps running
        osSetThreadPri(rdram, 0, 10);
        H().log("A same priority");
        osSetThreadPri(rdram, 0, 4);
        H().log("A resumed");
        H().finish();
    }, 0, 10);
    g_b = h.new_thread(2, [](uint8_t* rdram, recomp_context*) {
        // A thread argument of 0 means the calling thread, so this reads B's own priority.
        H().log("B runs at " + std::to_string(osGetThreadPri(rdram, 0)));
        osStopThread(rdram, 0);
    }, 0, 5);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A same priority", "B runs at 5", "A resumed"}));
}

// C is queued at 2, below A's 10 and B's 3. Raising it to 20 re-sorts the running queue and
// preempts A at once, so C runs before B. When C stops itself, A (10) outranks B (3), so B never
// logs.
TEST(Scheduling, RaisingAQueuedThreadResortsAndPreempts) {
    GuestHarness h;
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, g_b);
        osStartThread(rdram, g_c);
        H().log("A raises C");
        osSetThreadPri(rdram, g_c, 20);
        H().log("A back with " + std::to_string(osGetThreadPri(rdram, g_c)));
        H().finish();
    }, 0, 10);
    g_b = h.new_thread(2, [](uint8_t* rdram, recomp_context*) { H().log("B"); osStopThread(rdram, 0); }, 0, 3);
    g_c = h.new_thread(3, [](uint8_t* rdram, recomp_context*) {
        // Id 3 is the first argument given to new_thread for C.
        H().log("C id " + std::to_string(osGetThreadId(rdram, 0)));
        osStopThread(rdram, 0);
    }, 0, 2);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A raises C", "C id 3", "A back with 20"}));
}

// A, held in g_d here, stops itself, so B at 5 runs. Stopping C, which was never started, changes
// nothing. B then starts A, which outranks it, so A resumes right after its own stop call and
// finishes before B can log again.
TEST(Scheduling, StopOtherIsNoOpAndStopSelfResumesWhereItStopped) {
    GuestHarness h;
    g_d = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, g_b);
        H().log("A stops");
        osStopThread(rdram, 0);
        H().log("A resumed");
        H().finish();
    }, 0, 10);
    g_b = h.new_thread(2, [](uint8_t* rdram, recomp_context*) {
        H().log("B runs");
        osStopThread(rdram, g_c); // another thread: nothing happens
        H().log("B starts A");
        osStartThread(rdram, g_d);
        H().log("B must not get here first");
    }, 0, 5);
    // C is never started, so its log line must never appear.
    g_c = h.new_thread(3, [](uint8_t*, recomp_context*) { H().log("C must not run"); }, 0, 1);
    h.boot(g_d);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A stops", "B runs", "B starts A", "A resumed"}));
}

// A receives 77 as its argument and starts B at priority 1 without yielding. When A's entry
// returns, the baton passes to B even though B's priority is lower.
TEST(Scheduling, ReturningEntryPassesBatonToHeadOfRunningQueue) {
    GuestHarness h;
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context* ctx) {
        H().log("A arg " + std::to_string(arg_of(ctx)));
        osStartThread(rdram, g_b);
        H().log("A returns");
    }, 77, 10);
    g_b = h.new_thread(2, [](uint8_t* rdram, recomp_context*) {
        H().log("B runs");
        H().finish();
    }, 0, 1);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A arg 77", "A returns", "B runs"}));
    // Once its entry has returned, A has no host context left.
    EXPECT_EQ(zaziridured::thread_get_context(h.rdram, a), nullptr);
}

// A blocks on g_mq, and B returns with nothing else runnable. From then on only a message posted
// from outside the game threads can wake A.
TEST(Scheduling, ReturningWithNothingRunnablePumpsExternalMessages) {
    GuestHarness h;
    g_mq = h.new_queue(2);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, g_b);
        H().log("A waits");
        // Allocation goes through H() because the captureless entry cannot reach the local
        // harness.
        uint32_t out_addr = static_cast<uint32_t>(H().alloc(4));
        osRecvMesg(rdram, g_mq, static_cast<PTR>(out_addr), OS_MESG_BLOCK);
        H().log("A got " + std::to_string(zaziridured::read_u32(rdram, static_cast<PTR>(out_addr))));
        H().finish();
    }, 0, 10);
    g_b = h.new_thread(2, [](uint8_t*, recomp_context*) {
        H().log("B returns");
        // This signal lets the test thread know that B has returned, so the post below arrives
        // after every game thread is idle or blocked.
        H().step.signal();
    }, 0, 1);
    h.boot(a);
    // A is blocked and B's host thread pumps external messages once it has
    // returned; a post from this (non-game) thread reaches the queue and
    // wakes A.
    ASSERT_TRUE(h.step.wait(60 * 1000 * 1000));
    // 0 from the test thread means the message was accepted for posting, not that it was written
    // into the queue directly.
    EXPECT_EQ(osSendMesg(h.rdram, g_mq, 42, OS_MESG_NOBLOCK), 0);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A waits", "B returns", "A got 42"}));
}

// A runs at 2 and every other thread at 9. Starting C preempts A, and C blocks on g_mq. Starting D
// preempts A again, and D stops itself. Only then does A go on to destroy all three.
TEST(Scheduling, DestroyNeverStartedStoppedAndBlockedThreads) {
    GuestHarness h;
    g_mq = h.new_queue(1);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        // g_b: created, never started. g_c: blocks on g_mq. g_d: stops itself.
        osStartThread(rdram, g_c);
        osStartThread(rdram, g_d);
        H().log("A destroys");
        // blocked_on_recv holds the first thread waiting to receive on the queue. It must name C
        // before the destroys and be 0 after them.
        PTR recv_waiters = g_mq + zaziridured::mesgqueue_field::blocked_on_recv;
        H().log(zaziridured::read_s32(rdram, recv_waiters) == g_c ? "C waits on queue" : "C not waiting");
        osDestroyThread(rdram, g_b);
        osDestroyThread(rdram, g_c);
        osDestroyThread(rdram, g_d);
        // D's record is destroyed a second time, and this must not fail or run D.
        osDestroyThread(rdram, g_d); // already finished: only unlinks
        H().log(zaziridured::read_s32(rdram, recv_waiters) == 0 ? "queue waiters empty" : "queue waiters left");
        // None of them may run again, even when started.
        osStartThread(rdram, g_b);
        osStartThread(rdram, g_c);
        osSendMesg(rdram, g_mq, 1, OS_MESG_NOBLOCK);
        // Dropping A to 0 would yield to any runnable thread. B, C and D were all just given a
        // chance to run, so A must simply continue.
        osSetThreadPri(rdram, 0, 0);
        H().log("A done");
        H().finish();
    }, 0, 2);
    g_b = h.new_thread(2, [](uint8_t*, recomp_context*) { H().log("B must not run"); }, 0, 9);
    g_c = h.new_thread(3, [](uint8_t* rdram, recomp_context*) {
        H().log("C blocks");
        osRecvMesg(rdram, g_mq, 0, OS_MESG_BLOCK);
        H().log("C must not wake");
    }, 0, 9);
    g_d = h.new_thread(4, [](uint8_t* rdram, recomp_context*) {
        H().log("D stops");
        osStopThread(rdram, 0);
        H().log("D must not resume");
    }, 0, 9);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"C blocks", "D stops", "A destroys", "C waits on queue", "queue waiters empty",
                                "A done"}));
    // Each destroyed record, whether never started, blocked or stopped, ends up with no host
    // context.
    for (PTR t : {g_b, g_c, g_d}) {
        EXPECT_EQ(zaziridured::thread_get_context(h.rdram, t), nullptr);
    }
}

// Destroying the calling thread (argument 0) must not return into A's code. The baton goes to B at
// priority 1, which finishes the test.
TEST(Scheduling, DestroySelfUnwindsThroughGameCode) {
    GuestHarness h;
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, g_b);
        H().log("A destroys itself");
        osDestroyThread(rdram, 0);
        H().log("A must not continue");
    }, 0, 10);
    g_b = h.new_thread(2, [](uint8_t*, recomp_context*) {
        H().log("B runs");
        H().finish();
    }, 0, 1);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A destroys itself", "B runs"}));
}

// Destroying a thread and at once creating another in the same record: the
// destroyed thread's host thread wakes while its successor's context is being
// written, so it must learn of its end without reading the record (the thread
// sanitizer reports the race otherwise), and no destroyed entry may run.
PTR g_entry, g_stack;

// Each of the 20 rounds builds B at priority 5 in one record with the round as its id, then
// destroys it. On odd rounds B is started first, but it ranks below A's 10, so it is only queued.
// None of these B's may log. The last B gets id 99 and priority 15, so it runs at once.
TEST(Scheduling, DestroyThenCreateAgainInTheSameRecord) {
    GuestHarness h;
    g_b = h.alloc(0x1B0);
    // The stack pointer given to the thread is the top of a 0x1000-byte block, because the stack
    // grows downward from there.
    g_stack = h.alloc(0x1000) + 0x1000;
    g_entry = GuestHarness::func([](uint8_t* rdram, recomp_context*) {
        H().log("B" + std::to_string(osGetThreadId(rdram, 0)) + " runs");
    });
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        for (int32_t round = 0; round < 20; round++) {
            // The arguments in order are record, id, entry, entry argument, stack top and
            // priority.
            osCreateThread(rdram, g_b, round, g_entry, 0, g_stack, 5);
            if (round % 2 == 1) {
                osStartThread(rdram, g_b); // runnable below A, not run
            }
            osDestroyThread(rdram, g_b);
        }
        osCreateThread(rdram, g_b, 99, g_entry, 0, g_stack, 15);
        osStartThread(rdram, g_b); // above A: runs at once, returns, A goes on
        H().log("A done");
        H().finish();
    }, 0, 10);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"B99 runs", "A done"}));
}

// A (10) starts B (1), logs and returns, so the baton reaches B. B then starts the already
// finished A, which must neither run A nor take the baton from B.
TEST(Scheduling, StartingAFinishedThreadDoesNotHandOver) {
    GuestHarness h;
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, g_b);
        H().log("A returns");
    }, 0, 10);
    // g_c is a second name for A's record, so B can start it.
    g_c = a;
    g_b = h.new_thread(2, [](uint8_t* rdram, recomp_context*) {
        H().log("B starts finished A");
        osStartThread(rdram, g_c);
        H().log("B continues");
        H().finish();
    }, 0, 1);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A returns", "B starts finished A", "B continues"}));
}

// The test thread is not a game thread before or after boot. After boot, its blocking send returns
// 0 at once because the message is only posted. A direct non-blocking receive finds the queue
// without that message and returns -1. A sends 5 to itself, takes it back, then waits for the
// posted 6.
TEST(Scheduling, BootThreadLeavesGameStateAfterStartingFirstThread) {
    GuestHarness h;
    g_mq = h.new_queue(2);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osSendMesg(rdram, g_mq, 5, OS_MESG_NOBLOCK);
        H().log("A sent");
        osRecvMesg(rdram, g_mq, 0, OS_MESG_BLOCK);   // takes 5 back
        osRecvMesg(rdram, g_mq, 0, OS_MESG_BLOCK);   // waits for the boot thread's post
        H().log("A got the post");
        H().finish();
    }, 0, 10);
    EXPECT_FALSE(zaziridured::is_game_thread());
    h.boot(a);
    EXPECT_FALSE(zaziridured::is_game_thread());
    EXPECT_FALSE(zaziridured::is_entrypoint_thread());
    // From here on the former boot thread has no baton: its sends are posted,
    // never written into the queue directly, even while A runs.
    EXPECT_EQ(osSendMesg(h.rdram, g_mq, 6, OS_MESG_BLOCK), 0);
    EXPECT_EQ(osRecvMesg(h.rdram, g_mq, 0, OS_MESG_NOBLOCK), -1);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"A sent", "A got the post"}));
}

// The id word 0xFFFFFFFD is formatted as a signed value, which yields "Game Thread -3".
TEST(ThreadNames, DefaultNameUsesSignedId) {
    GuestHarness h;
    PTR t = h.alloc(0x1B0);
    zaziridured::write_u32(h.rdram, t + zaziridured::thread_field::id, static_cast<uint32_t>(-3));
    EXPECT_EQ(zaziridured::threads::get_game_thread_name(h.rdram, t), "Game Thread -3");
}

// Native priorities 0 through 4 are accepted. The value 5 must throw a runtime_error with this
// exact text.
TEST(ThreadNames, NativePriorityRange) {
    for (int p = 0; p <= 4; p++) {
        EXPECT_NO_THROW(zaziridured::set_native_thread_priority(static_cast<zaziridured::ThreadPriority>(p)));
    }
    try {
        zaziridured::set_native_thread_priority(static_cast<zaziridured::ThreadPriority>(5));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid thread priority!");
    }
    // Long names are cut to what the platform takes, never rejected.
    EXPECT_NO_THROW(zaziridured::set_native_thread_name("A very long game thread name indeed"));
}
