// Round trips through game message queues: between two game threads (each
// trip is two blocking sends and two blocking receives, so two hand-overs of
// the baton), and from a host thread into a game thread through the external
// path and back through a host semaphore.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "recomp.h"
#include "recomp/game.hpp"
#include "recomp/overlays.hpp"
#include "zaziridured/ultra.hpp"

namespace {

using zaziridured::PTR;
using Clock = std::chrono::steady_clock;

struct World {
    std::unique_ptr<uint8_t[]> rdram{new uint8_t[zaziridured::rdram_size]()};
    int32_t next = static_cast<int32_t>(0x80100000u);
    PTR alloc(uint32_t n) {
        PTR a = next;
        next += static_cast<int32_t>((n + 15) & ~15u);
        return a;
    }
    PTR queue(int32_t cap) {
        PTR mq = alloc(24);
        osCreateMesgQueue(rdram.get(), mq, alloc(static_cast<uint32_t>(cap) * 4), cap);
        return mq;
    }
    PTR thread(int32_t id, PTR entry, int32_t pri) {
        PTR t = alloc(0x1B0);
        osCreateThread(rdram.get(), t, id, entry, 0, alloc(0x1000) + 0x1000, pri);
        return t;
    }
};

World* world;
PTR q_ping, q_pong, q_cmd, q_ext;
int32_t batch_size = 0;
std::vector<double>* samples;
moodycamel::LightweightSemaphore* batch_done;
moodycamel::LightweightSemaphore* ext_reply;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void ponger(uint8_t* rdram, recomp_context*) {
    for (;;) {
        osRecvMesg(rdram, q_ping, 0, OS_MESG_BLOCK);
        osSendMesg(rdram, q_pong, 0, OS_MESG_BLOCK);
    }
}

PTR t_ponger, t_echo;

void pinger(uint8_t* rdram, recomp_context*) {
    // Equal priorities: the started threads wait until this one blocks.
    osStartThread(rdram, t_ponger);
    osStartThread(rdram, t_echo);
    for (;;) {
        osRecvMesg(rdram, q_cmd, 0, OS_MESG_BLOCK); // a batch request from the host
        for (int32_t i = 0; i < batch_size; i++) {
            auto start = Clock::now();
            osSendMesg(rdram, q_ping, 0, OS_MESG_BLOCK);
            osRecvMesg(rdram, q_pong, 0, OS_MESG_BLOCK);
            samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        batch_done->signal();
    }
}

void external_echo(uint8_t* rdram, recomp_context*) {
    for (;;) {
        osRecvMesg(rdram, q_ext, 0, OS_MESG_BLOCK);
        ext_reply->signal();
    }
}

void boot_world() {
    static bool booted = [] {
        recomp::GameEntry entry{};
        entry.display_name = "Bench";
        entry.game_id = u8"bench";
        recomp::register_game(entry);
        recomp::start_game(u8"bench", "");
        world = new World;
        samples = new std::vector<double>;
        batch_done = new moodycamel::LightweightSemaphore(0);
        ext_reply = new moodycamel::LightweightSemaphore(0);
        q_ping = world->queue(1);
        q_pong = world->queue(1);
        q_cmd = world->queue(4);
        q_ext = world->queue(4);
        PTR f_pinger = static_cast<PTR>(0x80400000u), f_ponger = f_pinger + 4, f_echo = f_pinger + 8;
        recomp::overlays::add_loaded_function(f_pinger, pinger);
        recomp::overlays::add_loaded_function(f_ponger, ponger);
        recomp::overlays::add_loaded_function(f_echo, external_echo);
        PTR a = world->thread(1, f_pinger, 10);
        t_ponger = world->thread(2, f_ponger, 10);
        t_echo = world->thread(3, f_echo, 10);
        // This thread boots the game: it starts the first game thread, which
        // starts the others, and then takes no further part.
        zaziridured::set_entrypoint_thread();
        osStartThread(world->rdram.get(), a);
        return true;
    }();
    (void)booted;
}

void BM_GameThreadPingPong(benchmark::State& state) {
    boot_world();
    batch_size = 1000;
    samples->clear();
    for (auto _ : state) {
        osSendMesg(world->rdram.get(), q_cmd, 0, OS_MESG_NOBLOCK); // posted: this is a host thread
        batch_done->wait();
    }
    state.SetItemsProcessed(state.iterations() * batch_size);
    state.counters["median_round_trip_us"] = median(*samples);
}

void BM_ExternalPostRoundTrip(benchmark::State& state) {
    boot_world();
    std::vector<double> v;
    for (auto _ : state) {
        auto start = Clock::now();
        osSendMesg(world->rdram.get(), q_ext, 0, OS_MESG_NOBLOCK);
        ext_reply->wait();
        v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["median_round_trip_us"] = median(v);
}

} // namespace

BENCHMARK(BM_GameThreadPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExternalPostRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
