// The mod load pipeline: 20 code mods with 1,000 functions in all, each
// importing from the one before it, live-compiled and linked into a game,
// with the share of the time that the live compilation takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>

#include "D64Ovodir/context.hpp"
#include "recomp/guest_memory.hpp"
#include "recomp/mod_code.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"
#include "recomp/sections.h"

namespace recomp::internal {
void set_project_version(const recomp::Version& version);
}

namespace {

void game_function(uint8_t*, recomp_context* ctx) { ctx->r2 = 1; }
FuncEntry game_functions[] = {{game_function, 0, 0x20}};
SectionTableEntry game_sections[] = {{0x1000, 0x80000400u, 0x100, game_functions, 1, nullptr, 0, 0}};
constexpr int32_t mod_load_address = static_cast<int32_t>(0x81000000u);

uint8_t* prepared_game() {
    static uint8_t* memory = [] {
        recomp::overlays::register_overlays({game_sections, 1, 1}, {nullptr, 0});
        recomp::overlays::init_overlays();
        recomp::internal::set_project_version(recomp::Version{1, 0, 0, ""});
        recomp::mods::register_mod_exports();
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        context.register_game("benchgame");
        context.scan_mod_folder(BENCH_MODS_DIR);
        for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
            context.enable_mod(context.get_opened_mod(i).manifest.mod_id, true, false);
        }
        return recomp::reserve_guest_memory();
    }();
    return memory;
}

bool load_all(uint32_t& ram_used, std::string& failure) {
    recomp::GameEntry game{};
    game.mod_game_id = "benchgame";
    auto errors = recomp::get_mod_context().load_mods(game, "", prepared_game(), mod_load_address, ram_used);
    if (!errors.empty()) failure = errors[0].mod_id + ": " + errors[0].error_param;
    return errors.empty();
}

size_t function_count() {
    size_t total = 0;
    auto& context = recomp::get_mod_context();
    for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
        total += context.get_opened_mod(i).recompiler_context->functions.size();
    }
    return total;
}

// Compiles every opened mod's code as the loader does; the seconds it took.
double compile_all(benchmark::State& state) {
    auto& context = recomp::get_mod_context();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
        recomp::mods::LiveRecompilerCodeHandle handle{*context.get_opened_mod(i).recompiler_context,
                                                      recomp::mods::runtime_code_inputs(0), {}, {}, {}, false};
        if (!handle.good()) state.SkipWithError("a mod did not compile");
        benchmark::DoNotOptimize(handle.get_function_handle(0));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration times one whole load (the benchmark's time) and, with the
// clock paused, the live compilation of the same code on its own, so that
// both meet the same machine load; "compile_share" is their ratio.
void BM_LoadPipeline(benchmark::State& state) {
    prepared_game();
    std::lock_guard lock{recomp::mod_context_mutex};
    auto& context = recomp::get_mod_context();
    if (context.num_opened_mods() != BENCH_MOD_COUNT) {
        state.SkipWithError("the benchmark mods did not open");
        return;
    }
    uint32_t ram_used = 0;
    double load_seconds = 0;
    double compile_seconds = 0;
    for (auto _ : state) {
        std::string failure;
        const auto start = std::chrono::steady_clock::now();
        if (!load_all(ram_used, failure)) {
            state.SkipWithError(failure.c_str());
            break;
        }
        load_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        context.unload_mods();
        compile_seconds += compile_all(state);
        state.ResumeTiming();
    }
    state.counters["mods"] = static_cast<double>(context.num_opened_mods());
    state.counters["functions"] = static_cast<double>(function_count());
    state.counters["ram_used"] = ram_used;
    state.counters["compile_ms"] =
        benchmark::Counter(compile_seconds * 1000, benchmark::Counter::kAvgIterations);
    state.counters["compile_share"] = load_seconds > 0 ? compile_seconds / load_seconds : 0;
}
BENCHMARK(BM_LoadPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
