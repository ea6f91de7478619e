// The [Graphics] section of krvl.ini as start-up reads and completes it.

#include "host/command_line.hpp"
#include "host/ini_file.hpp"

#include <system_error>

namespace krvl {

// Command-line values override the ini file. A requested_height of 0 or more wins, and a
// requested_original of -2 means none was given.
GraphicsSettings load_graphics_settings(const std::filesystem::path& ini_file, bool headless,
                                        std::int32_t requested_height, std::int32_t requested_original) {
    GraphicsSettings settings;
    std::int32_t ini_height = 0;
    if (!headless) {
        // Headless runs neither read nor write the ini file.
        ini_drop_utf8_mark(ini_file);
        const std::uint32_t h = ini_get_int(ini_file, "Graphics", "RenderHeight", 0);
        // Only 720, 1080 and 2160 are taken from the file. Anything else, including a read
        // failure, leaves 0.
        if (h == 720 || h == 1080 || h == 2160) ini_height = static_cast<std::int32_t>(h);
    }
    settings.render_height = requested_height >= 0 ? requested_height : ini_height;

    if (headless) {
        settings.original_resolution = -1;
    } else {
        const std::string text = ini_get_string(ini_file, "Graphics", "OriginalResolution", "game", 32);
        settings.original_resolution = original_resolution_value(std::string_view(text));
        // -2 marks a value original_resolution_value could not parse. It produces a warning and
        // falls back to -1, the same value "game" and headless runs use.
        if (settings.original_resolution == -2) {
            settings.warnings += "[Graphics] Invalid OriginalResolution; using game.\n";
            settings.original_resolution = -1;
        }
    }
    // This override also applies in headless runs.
    if (requested_original != -2) settings.original_resolution = requested_original;

    if (!headless) {
        std::error_code ec;
        // A file that does not exist gets RenderHeight=0 on this first write. An empty or missing
        // OriginalResolution is filled with "game" whether or not the file is new.
        if (!std::filesystem::exists(ini_file, ec)) {
            ini_write_string(ini_file, "Graphics", "RenderHeight", "0");
        }
        if (ini_get_string(ini_file, "Graphics", "OriginalResolution", "", 32).empty()) {
            ini_write_string(ini_file, "Graphics", "OriginalResolution", "game");
        }
    }
    return settings;
}

} // namespace krvl
