// HD replay of the race frame at 720, 1080 and 2160 lines: the software
// replay, and recorded commands drawn by the CPU executor on one lane and on
// every core. Each frame starts from an empty surface cache, as a replay of a
// fresh snapshot does (with the executors, new surfaces are upscaled on the
// executor's lanes, as the HD worker does). Times are wall-clock per frame;
// the CPU column is the whole process's (every lane), so on a busy machine
// their ratio shows how many processors the replay actually got.
#include <benchmark/benchmark.h>

#include <graphics/command_executor.hpp>
#include <graphics/f3dex2.hpp>

#include <memory>

#include "race_frame.hpp"

namespace {

// lanes: -1 software replay, 0 every core, else that many lanes.
void replay_frame(benchmark::State& state, std::uint32_t height, int lanes) {
    auto ram = std::make_unique<gfxtest::Rdram>();
    const gfxbench::RaceFrame rf = gfxbench::build_race_frame(*ram, {320, 240, true});
    auto gi = std::make_unique<F3DEX2Interpreter>(ram->data());
    gi->log_enabled = false;
    gi->surfaces.target_height = height;
    std::unique_ptr<krvl::gpu::CommandExecutor> executor;
    std::unique_ptr<krvl::gpu::CommandRaster> raster;
    if (lanes >= 0) {
        executor = std::make_unique<krvl::gpu::CommandExecutor>(unsigned(lanes));
        raster = std::make_unique<krvl::gpu::CommandRaster>(*executor);
        gi->raster = raster.get();
        gi->surfaces.pool = &executor->pool();
        state.counters["lanes"] = executor->lanes();
    }
    std::uint64_t frames = 0;
    for (auto _ : state) {
        gi->surfaces.clear();
        gi->process_display_list(rf.list, 0, 0);
        ++frames;
    }
    gi->raster = nullptr;
    if (raster && frames) {
        state.counters["batches"] = double(raster->batches()) / double(frames);
        state.counters["records"] = double(raster->records()) / double(frames);
        state.counters["hand_offs"] = double(raster->hand_offs()) / double(frames);
    }
}

void BM_HdReplaySoftware(benchmark::State& state) { replay_frame(state, std::uint32_t(state.range(0)), -1); }
void BM_HdReplayCommandsOneLane(benchmark::State& state) { replay_frame(state, std::uint32_t(state.range(0)), 1); }
void BM_HdReplayCommandsAllCores(benchmark::State& state) { replay_frame(state, std::uint32_t(state.range(0)), 0); }

} // namespace

BENCHMARK(BM_HdReplaySoftware)->Arg(720)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_HdReplayCommandsOneLane)->Arg(720)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_HdReplayCommandsAllCores)->Arg(720)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
