// What a periodic timer costs in CPU time: a 3 ms timer runs for 667 firings
// (about 2 s, the Time column) while this thread receives each message; the
// CPU column is the whole process's CPU time over that span (the timer thread
// and the receiver).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "zaziridured/timers.hpp"
#include "zaziridured/ultra.hpp"

namespace {

namespace zr = zaziridured;

constexpr uint64_t period_ticks = 3 * 46875; // 3 ms
constexpr int firings = 667;

void BM_PeriodicTimerCpu(benchmark::State& state) {
    static std::unique_ptr<uint8_t[]> rdram(new uint8_t[zr::rdram_size]());
    uint8_t* mem = rdram.get();
    const auto timer = static_cast<zr::PTR>(0x80100000u);
    const auto queue = static_cast<zr::PTR>(0x80100040u);
    const auto messages = static_cast<zr::PTR>(0x80100080u);
    // This thread stands in for the game thread that receives the messages.
    zr::set_entrypoint_thread();
    zr::init_timers(mem);
    osCreateMesgQueue(mem, queue, messages, 8);

    double wall_s = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        osSetTimer(mem, timer, 0, period_ticks, queue, 1);
        for (int received = 0; received < firings;) {
            if (osRecvMesg(mem, queue, 0, OS_MESG_NOBLOCK) == 0) {
                received++;
            } else {
                zr::wait_for_external_message(mem);
            }
        }
        osStopTimer(mem, timer);
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["wall_s"] = wall_s / static_cast<double>(state.iterations());
    state.counters["firings"] = firings;
}
BENCHMARK(BM_PeriodicTimerCpu)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
