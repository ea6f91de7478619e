// controls.json reading: any text either loads into a configuration that
// passes validation and survives a save and a reload unchanged, or fails
// with a message and leaves the configuration alone.
#include "krvl/input/controller_profiles.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace krvl::input;

namespace {

const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("krvl-controls-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ControlsConfig before = default_controls();
    ControlsConfig config = before;
    std::string error;
    if (!parse_controls(text, config, error)) {
        if (error.empty() || !(config == before)) {
            std::abort();
        }
        return 0;
    }
    std::string check;
    if (!valid_controls(config, check)) {
        std::abort();
    }
    // The same text through the file path, then a save and a reload. Saves
    // flush to the disk, so only every 64th valid input takes this road.
    static unsigned valid_inputs = 0;
    if (valid_inputs++ % 64 != 0) {
        return 0;
    }
    const auto path = work_dir() / "controls.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ControlsConfig from_file{};
    if (size <= controls_file_limit && (!load_controls(path, from_file, error) || !(from_file == config))) {
        std::abort();
    }
    if (!save_controls(path, config, error)) {
        // Names that are not valid UTF-8 cannot come from a parsed file.
        std::abort();
    }
    ControlsConfig again{};
    if (!load_controls(path, again, error) || !(again == config)) {
        std::abort();
    }
    return 0;
}
