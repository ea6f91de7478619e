// Parses mod.json texts with and without an option set; a parsed option set
// must then answer for each of its options and serialise.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "recomp/mods.hpp"

// Each input is parsed twice, first with a Config to fill and then without one; only the first
// pass reads every option's value and produces the JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char> bytes(data, data + size);
    for (bool with_config : {true, false}) {
        recomp::mods::ModManifest manifest;
        recomp::config::Config config;
        std::string error_param;
        const recomp::mods::ModOpenError result =
            recomp::mods::parse_manifest(manifest, bytes, error_param, with_config ? &config : nullptr);
        if (result == recomp::mods::ModOpenError::Good && with_config) {
            for (const recomp::config::ConfigOption& option : config.get_config_schema().options) {
                config.get_option_value(option.id);
            }
            config.get_json_config();
        }
        // On either pass, every parsed dependency must be found by its mod id in
        // dependencies_by_id, or the run traps.
        if (result == recomp::mods::ModOpenError::Good) {
            for (const recomp::mods::Dependency& dependency : manifest.dependencies) {
                if (manifest.dependencies_by_id.find(dependency.mod_id) == manifest.dependencies_by_id.end()) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
