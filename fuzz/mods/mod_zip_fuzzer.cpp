// Opens fuzzed bytes as a mod archive held in memory and reads its files, and
// opens the same bytes as a mod through the registry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "recomp/mods.hpp"

namespace {

recomp::mods::ModContext& context() {
    static recomp::mods::ModContext* instance = [] {
        auto* created = new recomp::mods::ModContext{};
        created->register_game("krvl");
        return created;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes{data, size};
    recomp::mods::ModOpenError error = recomp::mods::ModOpenError::Good;
    {
        recomp::mods::ZipModFileHandle handle{bytes, error};
        for (const char* name : {"mod.json", "thumb.png", "patch.bps", "a", ""}) {
            bool exists = false;
            std::vector<char> file = handle.read_file(name, exists);
            if (!exists && !file.empty()) {
                __builtin_trap();
            }
            handle.file_exists(name);
        }
    }
    // The opened mod points into the input: close it before the input goes.
    std::string error_param;
    context().open_mod_from_memory(bytes, error_param, {}, true);
    context().close_mods();
    return 0;
}
