// Loads option files (and their backups) of plain and mod option sets, then
// writes them back and checks that what was written reads back the same.
//
// Input: byte 0 flags, byte 1 where the main file ends and the backup starts,
// the rest the two files' bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "recomp/config.hpp"
#include "recomp/game.hpp"

using namespace recomp::config;

namespace {

// Bits of input byte 0. ModSet switches both the file path and the loader to the mod form,
// NoMainFile and NoBackupFile leave that file absent, and CustomParser also turns off the
// save-and-reload check.
enum Flags : uint8_t {
    ModSet = 1 << 0,
    ConfirmMode = 1 << 1,
    NoMainFile = 1 << 2,
    NoBackupFile = 1 << 3,
    SaveAndReload = 1 << 4,
    CustomParser = 1 << 5,
};

// The folder of this process's files, removed when the process exits.
const std::filesystem::path& folder() {
    // The lambda runs once, on the first call. The process id in the folder name keeps concurrent
    // fuzzer processes apart. The exit handler calls folder() again and gets the stored path back.
    static const std::filesystem::path* path = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                          : std::filesystem::temp_directory_path();
        base /= "krvl_config_fuzz_" + std::to_string(static_cast<unsigned long>(::getpid()));
        std::filesystem::create_directories(base / "mod_config");
        recomp::register_config_path(base);
        auto* kept = new std::filesystem::path(base); // outlives every exit handler
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        });
        return kept;
    }();
    return *path;
}

void put_file(const std::filesystem::path& path, bool present, const uint8_t* data, size_t size) {
    std::error_code ec;
    // The old file is removed first, so a file left by an earlier input never survives. A failed
    // removal, such as of a missing file, is ignored through ec.
    std::filesystem::remove(path, ec);
    if (present) {
        std::ofstream out{path, std::ios::binary};
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
}

Config make_config(uint8_t flags) {
    // Mod sets are built with the default constructor and identified afterwards; only plain sets
    // take a name and the confirm flag.
    Config config = (flags & ModSet) ? Config() : Config("Fuzz", "fuzz", (flags & ConfirmMode) != 0);
    if (flags & ModSet) {
        config.set_id("fuzz");
        config.set_mod_version("1.2.3");
    }
    // Enum values are 0, 1 and 7, and two of the names differ only in case. The default is 1.
    config.add_enum_option("mode", "Mode", "", {{0, "fast", "Fast"}, {1, "slow", "Slow"}, {7, "SLOW", "dup"}}, 1,
                           false);
    config.add_number_option("count", "Count", "", 0, 10, 1, 0, false, 3.0, false);
    config.add_number_option("ratio", "Ratio", "", 0, 1, 0.01, 2, true, 0.5, false);
    config.add_string_option("name", "Name", "", "default", false);
    config.add_bool_option("flag", "Flag", "", false, false);
    config.add_bool_option("mode", "Shadow", "", true, true); // duplicate id
    config.add_option_hidden_dependency("name", "flag", {ConfigValue{true}});
    config.add_option_disable_dependency("ratio", "mode", {ConfigValue{0u}, ConfigValue{1.0}});
    config.add_option_change_callback("count", [](ConfigValue now, ConfigValue, OptionChangeContext) {
        // Aborts unless every new value of "count" holds the variant's third alternative.
        if (now.index() != 2) {
            std::abort();
        }
    });
    if (flags & CustomParser) {
        // Reads a "text" member, so with this flag a stored "name" must be an object, or at()
        // throws.
        config.set_option_value_parser("name", [](const nlohmann::json& value) {
            return ConfigValue{value.at("text").get<std::string>()};
        });
    }
    return config;
}

// Non-numbers and finite doubles pass. NaN and infinities are kept out of the round-trip
// comparison, since NaN never compares equal.
bool finite_or_not_number(const ConfigValue& value) {
    const double* number = std::get_if<double>(&value);
    return number == nullptr || std::isfinite(*number);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t flags = data[0];
    const size_t body_size = size - 2;
    // Byte 1 splits the body proportionally. For example, 100 body bytes with data[1] = 128 give
    // 100*128/255 = 50 bytes to the main file and 50 to the backup; 255 sends everything to the
    // main file.
    const size_t split = body_size * data[1] / 255;
    const uint8_t* body = data + 2;

    const std::filesystem::path file = folder() / ((flags & ModSet) ? "mod_config/fuzz.json" : "fuzz.json");
    std::filesystem::path backup = file;
    backup += ".bak";
    put_file(file, !(flags & NoMainFile), body, split);
    put_file(backup, !(flags & NoBackupFile), body + split, body_size - split);

    Config config = make_config(flags);
    const bool loaded = (flags & ModSet) ? parse_mod_config_storage("fuzz", config) : config.load_config();
    // The return value of a load must agree with is_loaded(), whether the load succeeded or
    // failed.
    if (loaded != config.is_loaded()) {
        std::abort();
    }
    // Every option holds a value of its own kind after any load.
    const ConfigSchema& schema = config.get_config_schema();
    for (const auto& [id, index] : schema.options_by_id) {
        const ConfigValue value = config.get_option_value(id);
        // Assumes the schema's type enum numbers its kinds in the same order as ConfigValue's
        // alternatives.
        if (value.index() != static_cast<size_t>(schema.options[index].type)) {
            std::abort();
        }
    }
    (void)config.get_json_config().dump(4, ' ', false, nlohmann::json::error_handler_t::replace);

    // Only a set that loaded is saved. A fresh set then reloads the saved file and must succeed.
    if (loaded && (flags & SaveAndReload) && !(flags & CustomParser)) {
        if (!config.save_config()) {
            std::abort();
        }
        Config again = make_config(flags);
        const bool reloaded = (flags & ModSet) ? parse_mod_config_storage("fuzz", again) : again.load_config();
        if (!reloaded) {
            std::abort();
        }
        // "count" is left out of this comparison.
        for (const char* id : {"mode", "ratio", "name", "flag"}) {
            const ConfigValue before = config.get_option_value(id);
            if (finite_or_not_number(before) && again.get_option_value(id) != before) {
                std::abort();
            }
        }
    }
    return 0;
}
