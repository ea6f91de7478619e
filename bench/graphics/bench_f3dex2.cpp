// Software renderer benchmark: a synthetic race frame at 320x240, the same at
// 640x480 and an untextured variant. Reports time per frame, triangles per
// second and written pixels per second.
#include <benchmark/benchmark.h>

#include <graphics/f3dex2.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "race_frame.hpp"

namespace {

void run_frame(benchmark::State& state, gfxbench::RaceFrameOptions opt) {
    auto ram = std::make_unique<gfxtest::Rdram>();
    const gfxbench::RaceFrame rf = gfxbench::build_race_frame(*ram, opt);
    auto gi = std::make_unique<F3DEX2Interpreter>(ram->data());
    gi->log_enabled = false;
    gi->frame_width = opt.width;
    gi->frame_height = opt.height;
    // One warm-up frame so the counters below describe a steady frame.
    gi->process_display_list(rf.list, 0, 0);
    const std::uint64_t tris0 = gi->triangle_count, pix0 = gi->written_pixels;
    const std::uint64_t rejected0 = gi->depth_rejected_pixels + gi->invalid_texel_pixels;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        gi->process_display_list(rf.list, 0, 0);
        ++frames;
    }
    const double tris = double(gi->triangle_count - tris0) / double(frames ? frames : 1);
    const double pixels = double(gi->written_pixels - pix0) / double(frames ? frames : 1);
    const double rejected =
        double(gi->depth_rejected_pixels + gi->invalid_texel_pixels - rejected0) / double(frames ? frames : 1);
    state.counters["triangles"] = tris;
    state.counters["rejected"] = rejected;
    state.counters["pixels"] = pixels;
    state.counters["tex_loads"] = rf.texture_loads;
    state.counters["triangles/s"] = benchmark::Counter(tris, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["pixels/s"] = benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RaceFrame320(benchmark::State& state) { run_frame(state, {320, 240, true}); }
void BM_RaceFrame640(benchmark::State& state) { run_frame(state, {640, 480, true}); }
void BM_RaceFrame320Untextured(benchmark::State& state) { run_frame(state, {320, 240, false}); }

// The machine is shared: the fastest repetition is reported too, the one
// least disturbed by other work.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

} // namespace

BENCHMARK(BM_RaceFrame320)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RaceFrame640)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RaceFrame320Untextured)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
