// Scan of a mods folder holding 200 ".nrm" archives and 200 mod folders, each
// with a manifest (one option) and a small symbol file. Reports the time per
// scan and the process's peak resident memory.
#include <benchmark/benchmark.h>

#include "bench_process.hpp"
#include "mod_fixtures.hpp"
#include "recomp/mods.hpp"

namespace {

constexpr int archives = 200;
constexpr int folders = 200;

const std::string manifest_extra =
    "\"description\": \"A benchmark mod\", \"config_schema\": {\"options\": [{\"id\": \"level\", \"name\": "
    "\"Level\", \"type\": \"Enum\", \"options\": [\"Low\", \"High\"], \"default\": \"High\"}]}";

const mod_fixtures::TempDir& mods_folder() {
    static const mod_fixtures::TempDir* dir = [] {
        auto* created = new mod_fixtures::TempDir;
        const std::string symbols(512, '\x5a');
        for (int i = 0; i < archives; i++) {
            const std::string id = "zipped_" + std::to_string(i);
            mod_fixtures::write_zip(created->path() / (id + ".nrm"),
                                    {{"mod.json", mod_fixtures::manifest_json(id, "krvl", manifest_extra)},
                                     {"mod_syms.bin", symbols}});
        }
        for (int i = 0; i < folders; i++) {
            const std::string id = "folder_" + std::to_string(i);
            mod_fixtures::write_bytes(created->path() / id / "mod.json",
                                      mod_fixtures::manifest_json(id, "krvl", manifest_extra));
            mod_fixtures::write_bytes(created->path() / id / "mod_syms.bin", symbols);
        }
        return created;
    }();
    return *dir;
}

void BM_ScanModsFolder(benchmark::State& state) {
    const auto& dir = mods_folder();
    recomp::mods::ModContext context;
    context.register_game("krvl");
    size_t failures = 0;
    {
        // The scan prints a line per mod: send those to the null device.
        const bench_process::StdoutSilenced silenced;
        for (auto _ : state) {
            failures += context.scan_mod_folder(dir.path()).size();
        }
    }
    if (failures != 0 || context.num_opened_mods() != archives + folders) {
        state.SkipWithError("the scan did not open every mod");
    }
    state.counters["mods"] = static_cast<double>(context.num_opened_mods());
    state.counters["peak_rss_MiB"] = bench_process::peak_resident_mib();
}
BENCHMARK(BM_ScanModsFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
