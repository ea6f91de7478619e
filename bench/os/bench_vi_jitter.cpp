// How closely the VI thread keeps to its 60 Hz grid: over 600 ticks, the
// lateness of each tick against its grid time (p50, p99, max), measured at the
// host's VI hook at the end of each tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "zaziridured/callbacks.hpp"
#include "zaziridured/events.hpp"
#include "zaziridured/timers.hpp"

namespace {

namespace zr = zaziridured;

// Accepts every renderer call and does nothing, so the event threads run without drawing.
class NullContext : public zr::renderer::RendererContext {
public:
    bool valid() override { return true; }
    bool update_config(const zr::renderer::GraphicsConfig&, const zr::renderer::GraphicsConfig&) override {
        return true;
    }
    void enable_instant_present() override {}
    void send_dl(const zr::renderer::OSTask*) override {}
    void send_dummy_workload(uint32_t) override {}
    void update_screen() override {}
    void shutdown() override {}
    uint32_t get_display_framerate() const override { return 60; }
    float get_resolution_scale() const override { return 1.0f; }
};

constexpr std::size_t tick_count = 600;

std::mutex samples_mutex;
std::vector<double> samples_us; // lateness of each tick
// Set only while an iteration waits, so ticks from before or between iterations add no samples.
std::atomic<bool> recording{false};
// Signalled when the 600th sample is stored, which wakes the waiting iteration.
moodycamel::LightweightSemaphore samples_done(0);

void on_vi_tick() {
    if (!recording.load()) {
        return;
    }
    const double now_us = std::chrono::duration<double, std::micro>(zr::time_since_start()).count();
    const uint64_t tick = zr::total_vis.load() - 1; // the grid tick just served
    // Integer division truncates the grid time to whole microseconds: tick 1 gives 16666 and tick
    // 3 gives 50000.
    const double grid_us = static_cast<double>(tick * 1000000 / 60);
    std::lock_guard lock{samples_mutex};
    // Ticks that arrive after the 600th, until recording is cleared, are dropped, so each
    // collection signals the semaphore only once.
    if (samples_us.size() < tick_count) {
        samples_us.push_back(now_us - grid_us);
        if (samples_us.size() == tick_count) {
            samples_done.signal();
        }
    }
}

void start_event_threads() {
    // The static initializer runs the set-up once per process, so init_events is not called twice;
    // the renderer callbacks are installed before it.
    static bool started = [] {
        static std::unique_ptr<uint8_t[]> rdram(new uint8_t[zr::rdram_size]());
        zr::renderer::callbacks_t renderer{};
        renderer.create_render_context = [](uint8_t*, zr::renderer::WindowHandle,
                                            bool) -> std::unique_ptr<zr::renderer::RendererContext> {
            return std::make_unique<NullContext>();
        };
        zr::renderer::set_callbacks(renderer);
        zr::events::callbacks_t events{};
        events.vi_callback = on_vi_tick;
        zr::events::set_callbacks(events);
        zr::init_events(rdram.get(), {});
        return true;
    }();
    (void)started;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // The index is rounded to the nearest rank: with 600 samples, p 0.99 gives 594 and p 0.5 gives
    // 300.
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_ViTickJitter(benchmark::State& state) {
    start_event_threads();
    for (auto _ : state) {
        {
            std::lock_guard lock{samples_mutex};
            samples_us.clear();
        }
        // The samples are cleared before recording is set, so the hook never appends to the
        // previous iteration's list.
        recording = true;
        // Blocks until the hook has collected 600 ticks, about ten seconds at 60 Hz.
        samples_done.wait();
        recording = false;
    }
    std::vector<double> v;
    {
        std::lock_guard lock{samples_mutex};
        // The copy is taken under the lock because the hook may still hold it for a tick that
        // arrived as recording was cleared.
        v = samples_us;
    }
    // Deviations are lateness; a tick is never early on the monotonic clock.
    state.counters["ticks"] = static_cast<double>(v.size());
    state.counters["p50_us"] = percentile(v, 0.50);
    state.counters["p99_us"] = percentile(v, 0.99);
    state.counters["max_us"] = *std::max_element(v.begin(), v.end());
    state.counters["min_us"] = *std::min_element(v.begin(), v.end());
}
BENCHMARK(BM_ViTickJitter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
