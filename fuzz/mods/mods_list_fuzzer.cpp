// Reads mods.json (and its backup) from fuzzed files, then writes the result
// back and checks that it reads back the same.
//
// Input: byte 0 says where the main file ends and the backup starts, the rest
// are the two files' bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "recomp/mods.hpp"

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                          : std::filesystem::temp_directory_path();
        std::filesystem::path dir = base / ("krvl_mods_list_fuzz_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        });
        return dir;
    }();
    return path;
}

void write(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t split = std::min<size_t>(data[0], size - 1);
    const std::filesystem::path path = folder() / "mods.json";
    write(path, data + 1, split);
    write(folder() / "mods.json.bak", data + 1 + split, size - 1 - split);

    std::string latest = "keep";
    std::unordered_set<std::string> enabled;
    std::vector<std::string> order;
    if (!recomp::mods::parse_mods_config(path, latest, enabled, order)) {
        return 0;
    }
    const std::filesystem::path copy = folder() / "copy.json";
    std::filesystem::remove(folder() / "copy.json.bak");
    if (!recomp::mods::save_mods_config(copy, latest, enabled, order)) {
        __builtin_trap();
    }
    std::string latest_again;
    std::unordered_set<std::string> enabled_again;
    std::vector<std::string> order_again;
    if (!recomp::mods::parse_mods_config(copy, latest_again, enabled_again, order_again)) {
        __builtin_trap();
    }
    // Texts that are not valid UTF-8 are written with replacement characters,
    // so only the counts must survive.
    if (enabled_again.size() > enabled.size() || order_again.size() != order.size()) {
        __builtin_trap();
    }
    return 0;
}
