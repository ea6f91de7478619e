// Message queues in RDRAM and the external-message path from host threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "guest_harness.hpp"
#include "zaziridured/error_handling.hpp"

using namespace krvl_test;
using zaziridured::PTR;
namespace f = zaziridured::mesgqueue_field;
using Trace = std::vector<std::string>;

namespace {

PTR q_a, q_b, t_b, t_c;
PTR out_word;

std::string recv_text(uint8_t* rdram, PTR mq, int32_t flags) {
    int32_t r = osRecvMesg(rdram, mq, out_word, flags);
    return r == 0 ? std::to_string(zaziridured::read_u32(rdram, out_word)) : "empty";
}

int32_t field(uint8_t* rdram, PTR mq, int32_t off) { return zaziridured::read_s32(rdram, mq + off); }

} // namespace

TEST(MessageQueue, JamSendReceiveRingOfFour) {
    GuestHarness h;
    q_a = h.new_queue(4);
    out_word = h.alloc(4);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        PTR msgs = field(rdram, q_a, f::msg);
        EXPECT_EQ(osJamMesg(rdram, q_a, 0xA, OS_MESG_NOBLOCK), 0);
        EXPECT_EQ(field(rdram, q_a, f::first), 3);
        EXPECT_EQ(zaziridured::read_u32(rdram, msgs + 12), 0xAu);
        EXPECT_EQ(osSendMesg(rdram, q_a, 0xB, OS_MESG_NOBLOCK), 0);
        EXPECT_EQ(zaziridured::read_u32(rdram, msgs + 0), 0xBu);
        EXPECT_EQ(zaziridured::MQ_GET_COUNT(zaziridured::host_ptr(rdram, q_a)), 2);
        H().log(recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        H().log(recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        H().log(recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        // Fill it, then the non-blocking send fails and changes nothing.
        for (uint32_t m = 1; m <= 4; m++) {
            osSendMesg(rdram, q_a, m, OS_MESG_NOBLOCK);
        }
        EXPECT_TRUE(zaziridured::MQ_IS_FULL(zaziridured::host_ptr(rdram, q_a)));
        EXPECT_EQ(osSendMesg(rdram, q_a, 5, OS_MESG_NOBLOCK), -1);
        EXPECT_EQ(osJamMesg(rdram, q_a, 5, OS_MESG_NOBLOCK), -1);
        // Receiving with no out address drops the oldest message.
        EXPECT_EQ(osRecvMesg(rdram, q_a, 0, OS_MESG_NOBLOCK), 0);
        H().log(recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        H().finish();
    }, 0, 10);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"10", "11", "empty", "2"}));
}

TEST(MessageQueue, CapacityZeroIsAlwaysFullAndEmpty) {
    GuestHarness h;
    q_a = h.new_queue(0);
    out_word = h.alloc(4);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        H().log(std::to_string(osSendMesg(rdram, q_a, 1, OS_MESG_NOBLOCK)));
        H().log(std::to_string(osJamMesg(rdram, q_a, 1, OS_MESG_NOBLOCK)));
        H().log(recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        H().finish();
    }, 0, 10);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"-1", "-1", "empty"}));
}

struct WakeCase {
    const char* name;
    int32_t receiver_priority;
    Trace expected;
};

class BlockingReceive : public ::testing::TestWithParam<WakeCase> {};

// A receiver blocks; a sender of priority 5 wakes it. A higher-priority
// receiver runs before the send returns, an equal one after the sender stops.
TEST_P(BlockingReceive, WokenReceiverRunsByPriority) {
    GuestHarness h;
    q_a = h.new_queue(2);
    out_word = h.alloc(4);
    t_b = h.new_thread(2, [](uint8_t* rdram, recomp_context*) {
        osSendMesg(rdram, q_a, 9, OS_MESG_BLOCK);
        H().log("S sent");
        osStopThread(rdram, 0);
    }, 0, 5);
    PTR receiver = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, t_b);
        H().log("R waits");
        H().log("R got " + recv_text(rdram, q_a, OS_MESG_BLOCK));
        H().finish();
    }, 0, GetParam().receiver_priority);
    h.boot(receiver);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Priorities, BlockingReceive,
                         ::testing::Values(WakeCase{"Higher", 10, {"R waits", "R got 9"}},
                                           WakeCase{"Equal", 5, {"R waits", "S sent", "R got 9"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageQueue, EqualPriorityWaitersWakeLastBlockedFirst) {
    GuestHarness h;
    q_a = h.new_queue(4);
    out_word = h.alloc(4);
    auto receiver = [](uint8_t* rdram, recomp_context* ctx) {
        bool first_blocked = arg_of(ctx) == 1;
        std::string got = recv_text(rdram, q_a, OS_MESG_BLOCK);
        H().log(std::string(first_blocked ? "R1" : "R2") + " got " + got);
        if (first_blocked) {
            H().finish();
        }
        osStopThread(rdram, 0);
    };
    t_b = h.new_thread(2, receiver, 1, 7);
    t_c = h.new_thread(3, receiver, 2, 7);
    PTR s = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, t_b); // R1 blocks first
        osStartThread(rdram, t_c); // R2 blocks last
        osSendMesg(rdram, q_a, 1, OS_MESG_NOBLOCK);
        osSendMesg(rdram, q_a, 2, OS_MESG_NOBLOCK);
        H().log("S stops");
        osStopThread(rdram, 0);
    }, 0, 8);
    h.boot(s);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"S stops", "R2 got 1", "R1 got 2"}));
}

TEST(MessageQueue, BlockingSendWaitsForFreeSlot) {
    GuestHarness h;
    q_a = h.new_queue(1);
    out_word = h.alloc(4);
    t_b = h.new_thread(2, [](uint8_t* rdram, recomp_context*) {
        H().log("B takes " + recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        H().log("B takes " + recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        H().finish();
    }, 0, 1);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osSendMesg(rdram, q_a, 1, OS_MESG_BLOCK);
        osStartThread(rdram, t_b);
        H().log("A blocks on full queue");
        osSendMesg(rdram, q_a, 2, OS_MESG_BLOCK);
        H().log("A sent 2");
        osStopThread(rdram, 0);
    }, 0, 10);
    h.boot(a);
    ASSERT_TRUE(h.wait_done());
    // B's receive frees the slot and A (higher priority) takes over before
    // the receive returns, so A's line comes before B's.
    EXPECT_EQ(h.trace(), (Trace{"A blocks on full queue", "A sent 2", "B takes 1", "B takes 2"}));
}

TEST(ExternalMessages, HostPostToFullQueueReturnsZeroAndIsDropped) {
    GuestHarness h;
    q_a = h.new_queue(1);
    q_b = h.new_queue(1);
    out_word = h.alloc(4);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osSendMesg(rdram, q_a, 1, OS_MESG_NOBLOCK); // q_a is now full
        H().step.signal();
        osRecvMesg(rdram, q_b, 0, OS_MESG_BLOCK);   // the host says it has posted
        H().log("q_a " + recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        H().log("q_a " + recv_text(rdram, q_a, OS_MESG_NOBLOCK));
        H().finish();
    }, 0, 10);
    h.boot(a);
    ASSERT_TRUE(h.step.wait(60 * 1000 * 1000));
    EXPECT_EQ(osSendMesg(h.rdram, q_a, 2, OS_MESG_BLOCK), 0);
    EXPECT_EQ(osJamMesg(h.rdram, q_a, 3, OS_MESG_NOBLOCK), 0);
    EXPECT_EQ(osSendMesg(h.rdram, q_b, 0, OS_MESG_NOBLOCK), 0);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"q_a 1", "q_a empty"}));
}

TEST(ExternalMessages, RequeueMaskKeepsEventsUntilTheyFit) {
    for (bool requeue_vi : {false, true}) {
        SCOPED_TRACE(requeue_vi ? "requeue vi" : "drop");
        GuestHarness h;
        zaziridured::MessageQueueControl control{};
        control.requeue_vi = requeue_vi;
        zaziridured::set_message_queue_control(control);
        q_a = h.new_queue(1);
        out_word = h.alloc(4);
        PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
            osSendMesg(rdram, q_a, 1, OS_MESG_NOBLOCK);
            H().step.signal();
            // Wait for the host's VI post to be queued behind the full queue.
            while (!H().reply.tryWait()) {
                yield_self_1ms(rdram);
            }
            H().log(recv_text(rdram, q_a, OS_MESG_NOBLOCK));
            osSendMesg(rdram, q_a, 0, OS_MESG_NOBLOCK); // drains a retried post first
            H().log(recv_text(rdram, q_a, OS_MESG_NOBLOCK));
            H().finish();
        }, 0, 10);
        h.boot(a);
        ASSERT_TRUE(h.step.wait(60 * 1000 * 1000));
        zaziridured::enqueue_external_message_src(q_a, 0x56, false, zaziridured::EventMessageSource::Vi);
        h.reply.signal();
        ASSERT_TRUE(h.wait_done());
        EXPECT_EQ(h.trace(), (Trace{"1", requeue_vi ? "86" : "0"}));
        zaziridured::set_message_queue_control({});
    }
}

TEST(ExternalMessages, PerPosterOrderIsKept) {
    GuestHarness h;
    q_a = h.new_queue(64);
    out_word = h.alloc(4);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        std::string got;
        for (int i = 0; i < 50; i++) {
            got += recv_text(rdram, q_a, OS_MESG_BLOCK) + ",";
        }
        H().log(got);
        H().finish();
    }, 0, 10);
    h.boot(a);
    std::thread poster([&] {
        for (uint32_t i = 0; i < 50; i++) {
            osSendMesg(h.rdram, q_a, i, OS_MESG_NOBLOCK);
        }
    });
    poster.join();
    ASSERT_TRUE(h.wait_done());
    std::string expected;
    for (int i = 0; i < 50; i++) {
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(h.trace(), (Trace{expected}));
}

namespace {

// Posts a list of external messages from two host threads in a given order:
// each step is taken by its thread once the step before it is done, and both
// threads live until the last step, so each keeps its own identity.
struct PostStep {
    int poster; // 0 or 1
    uint32_t message;
    zaziridured::EventMessageSource source;
};

void post_from_two_threads(PTR mq, const std::vector<PostStep>& steps) {
    std::mutex mutex;
    std::condition_variable turn;
    std::size_t next = 0;
    auto poster = [&](int self) {
        std::unique_lock lock{mutex};
        for (;;) {
            turn.wait(lock, [&] { return next == steps.size() || steps[next].poster == self; });
            if (next == steps.size()) {
                return;
            }
            zaziridured::enqueue_external_message_src(mq, steps[next].message, false, steps[next].source);
            next++;
            turn.notify_all();
        }
    };
    std::thread first(poster, 0);
    std::thread second(poster, 1);
    first.join();
    second.join();
}

} // namespace

// The game keeps the baton (and so drains nothing) while host threads post: a
// graphics completion, then a run of VI messages that fills the frame queue.
// When the game drains, the completion is delivered first, as it was posted,
// and the last VI message is the one that finds the queue full.
TEST(ExternalMessages, MessagesOfDifferentPostersArriveInPostingOrder) {
    using Source = zaziridured::EventMessageSource;
    constexpr uint32_t vi = 1, dp = 2;
    struct Case {
        const char* name;
        std::vector<PostStep> steps;
        std::string expected; // what the game receives, oldest first
    };
    std::vector<PostStep> dp_then_vis{{0, dp, Source::Dp}};
    for (int i = 0; i < 8; i++) dp_then_vis.push_back({1, vi, Source::Vi});
    std::vector<PostStep> vis_around_dp;
    for (int i = 0; i < 3; i++) vis_around_dp.push_back({1, vi, Source::Vi});
    vis_around_dp.push_back({0, dp, Source::Dp});
    for (int i = 0; i < 6; i++) vis_around_dp.push_back({1, vi, Source::Vi});
    const Case cases[] = {
        {"completion before eight VIs", dp_then_vis, "2,1,1,1,1,1,1,1,empty,"},
        {"completion between VIs", vis_around_dp, "1,1,1,2,1,1,1,1,empty,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestHarness h;
        q_a = h.new_queue(8);
        out_word = h.alloc(4);
        PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
            H().step.signal();
            H().reply.wait(); // holds the baton while the host posts
            std::string got;
            for (int i = 0; i < 9; i++) {
                got += recv_text(rdram, q_a, OS_MESG_NOBLOCK) + ",";
            }
            H().log(got);
            H().finish();
        }, 0, 10);
        h.boot(a);
        ASSERT_TRUE(h.step.wait(60 * 1000 * 1000));
        post_from_two_threads(q_a, c.steps);
        h.reply.signal();
        ASSERT_TRUE(h.wait_done());
        EXPECT_EQ(h.trace(), (Trace{c.expected}));
    }
}

TEST(ExternalMessages, PostsToQueuesOutsideRdramAreDropped) {
    GuestHarness h;
    q_a = h.new_queue(2);
    out_word = h.alloc(4);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        H().log(recv_text(rdram, q_a, OS_MESG_BLOCK));
        H().finish();
    }, 0, 10);
    h.boot(a);
    zaziridured::enqueue_external_message(0, 1, false, true);
    zaziridured::enqueue_external_message(static_cast<PTR>(0x807FFFF0u), 2, false, true);
    zaziridured::enqueue_external_message(0x10, 3, true, false);
    zaziridured::enqueue_external_message(q_a, 4, false, false);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"4"}));
}

// --- Corrupt queue records ----------------------------------------------------

namespace {

// A queue record as the game may have left it, at a fixed address.
struct QueueRecord {
    int32_t capacity;
    int32_t first;
    int32_t valid;
    uint32_t messages; // game address of the message array
};

const PTR record_at = static_cast<PTR>(0x80100000u);
constexpr uint32_t messages_at = 0x80100100u;
constexpr uint32_t rdram_end = 0x80800000u;

void write_record(uint8_t* rdram, PTR mq, const QueueRecord& r) {
    osCreateMesgQueue(rdram, mq, static_cast<PTR>(r.messages), r.capacity);
    zaziridured::write_u32(rdram, mq + f::first, static_cast<uint32_t>(r.first));
    zaziridured::write_u32(rdram, mq + f::valid_count, static_cast<uint32_t>(r.valid));
}

enum class Call { Send, Jam, Recv };

// Calls the queue operation as the boot thread would, without blocking.
int32_t call_on(uint8_t* rdram, PTR mq, Call call) {
    switch (call) {
    case Call::Send:
        return osSendMesg(rdram, mq, 0x5A, OS_MESG_NOBLOCK);
    case Call::Jam:
        return osJamMesg(rdram, mq, 0x5A, OS_MESG_NOBLOCK);
    default:
        return osRecvMesg(rdram, mq, 0, OS_MESG_NOBLOCK);
    }
}

struct CorruptCase {
    const char* name;
    QueueRecord record;
    Call call;
    const char* expected; // the line on standard error
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptQueueDeathTest : public ::testing::TestWithParam<CorruptCase> {};

} // namespace

TEST_P(CorruptQueueDeathTest, IsRefusedWithTheCallersName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CorruptCase& c = GetParam();
    EXPECT_EXIT(
        {
            static uint8_t* rdram = new uint8_t[zaziridured::rdram_size]();
            write_record(rdram, record_at, c.record);
            zaziridured::set_entrypoint_thread();
            int32_t result = call_on(rdram, record_at, c.call);
            std::fprintf(stderr, "accepted: %d\n", result);
            zaziridured::terminate_process(0);
        },
        testing::ExitedWithCode(1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, CorruptQueueDeathTest,
    ::testing::Values(
        // No capacity but messages held: a receive would divide by zero.
        CorruptCase{"capacity0_holding1", {0, 0, 1, messages_at}, Call::Recv,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osRecvMesg\\s$"},
        CorruptCase{"capacity_negative_holding1", {-1, 0, 1, messages_at}, Call::Recv,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osRecvMesg\\s$"},
        CorruptCase{"capacity0_holding_negative", {0, 0, -1, messages_at}, Call::Send,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osSendMesg\\s$"},
        CorruptCase{"first_negative", {4, -1, 0, messages_at}, Call::Send,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osSendMesg\\s$"},
        CorruptCase{"first_at_capacity", {4, 4, 0, messages_at}, Call::Jam,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osJamMesg\\s$"},
        CorruptCase{"count_negative", {4, 0, -1, messages_at}, Call::Recv,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osRecvMesg\\s$"},
        CorruptCase{"count_over_capacity", {4, 0, 5, messages_at}, Call::Recv,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osRecvMesg\\s$"},
        CorruptCase{"messages_past_rdram_end", {4, 0, 0, rdram_end - 12}, Call::Send,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osSendMesg\\s$"},
        CorruptCase{"messages_at_address_0", {4, 0, 1, 0}, Call::Recv,
                    "^\\[OS\\] Invalid message queue at 0x80100000 in osRecvMesg\\s$"}),
    [](const auto& info) { return std::string(info.param.name); });

// The records at the edge of each check are used as they are.
TEST(MessageQueue, RecordsAtTheLimitsAreAccepted) {
    struct Case {
        const char* name;
        QueueRecord record;
        Call call;
        int32_t result;
    };
    const Case cases[] = {
        {"negative capacity, empty", {-1, 0, 0, messages_at}, Call::Recv, -1},
        {"negative capacity, empty: full", {-1, 0, 0, messages_at}, Call::Send, -1},
        {"oldest at the last slot", {4, 3, 1, messages_at}, Call::Recv, 0},
        {"holding its capacity", {4, 0, 4, messages_at}, Call::Recv, 0},
        {"holding its capacity: full", {4, 2, 4, messages_at}, Call::Jam, -1},
        {"messages end at the end of RDRAM", {4, 0, 0, rdram_end - 16}, Call::Send, 0},
    };
    // On a thread of its own, so that the boot-thread flags end with it.
    std::thread([&] {
        auto rdram = std::make_unique<uint8_t[]>(zaziridured::rdram_size);
        zaziridured::set_entrypoint_thread();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            write_record(rdram.get(), record_at, c.record);
            EXPECT_EQ(call_on(rdram.get(), record_at, c.call), c.result);
        }
        // The send to the array that ends with RDRAM landed in its last word
        // but three, the first slot.
        EXPECT_EQ(zaziridured::read_u32(rdram.get(), static_cast<PTR>(rdram_end - 16)), 0x5Au);
    }).join();
}

// Posts from host threads to corrupt queues are dropped at delivery, leaving
// the record and whatever lies around its message array as they were.
TEST(ExternalMessages, PostsToCorruptQueuesAreDropped) {
    static const QueueRecord corrupt[] = {
        {4, -1, 0, 0}, // oldest before the array
        {4, 4, 0, 0},  // oldest past the array
        {4, 0, -1, 0}, // negative count
        {4, 0, 0, rdram_end - 12}, // array past the end of RDRAM
    };
    static PTR records[std::size(corrupt)];
    GuestHarness h;
    for (std::size_t i = 0; i < std::size(corrupt); i++) {
        records[i] = h.alloc(24);
        QueueRecord r = corrupt[i];
        if (r.messages == 0) {
            h.alloc(16); // a guard word before the array
            r.messages = static_cast<uint32_t>(h.alloc(16));
        }
        write_record(h.rdram, records[i], r);
    }
    q_a = h.new_queue(1);
    out_word = h.alloc(4);
    PTR a = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        H().step.signal();
        H().log(recv_text(rdram, q_a, OS_MESG_BLOCK)); // after the posts to the corrupt queues
        for (std::size_t i = 0; i < std::size(corrupt); i++) {
            PTR msgs = field(rdram, records[i], f::msg);
            H().log(std::to_string(field(rdram, records[i], f::first)) + " " +
                    std::to_string(field(rdram, records[i], f::valid_count)));
            if (zaziridured::rdram_range_valid(msgs - 4, 20)) {
                for (PTR w = msgs - 4; w < msgs + 16; w += 4) {
                    EXPECT_EQ(zaziridured::read_u32(rdram, w), 0u) << i;
                }
            }
        }
        H().finish();
    }, 0, 10);
    h.boot(a);
    ASSERT_TRUE(h.step.wait(60 * 1000 * 1000));
    for (PTR mq : records) {
        EXPECT_EQ(osSendMesg(h.rdram, mq, 0x77, OS_MESG_NOBLOCK), 0);
        EXPECT_EQ(osJamMesg(h.rdram, mq, 0x78, OS_MESG_NOBLOCK), 0);
    }
    osSendMesg(h.rdram, q_a, 1, OS_MESG_NOBLOCK);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (Trace{"1", "-1 0", "4 0", "0 -1", "0 0"}));
}
