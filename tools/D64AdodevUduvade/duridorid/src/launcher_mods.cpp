// The mod folders of the start routine and its table of mod-system services.
#include <cstdio>
#include <mutex>
#include <system_error>

#include "recomp/launcher.hpp"
#include "recomp/launcher_mods.hpp"
#include "recomp/mods.hpp"

namespace {
recomp::mods::LauncherServices launcher_services{};

std::string printable(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
} // namespace

namespace recomp::mods {

void set_launcher_services(const LauncherServices& services) { launcher_services = services; }
const LauncherServices& get_launcher_services() { return launcher_services; }

std::filesystem::path get_mods_directory() { return get_config_path() / "mods"; }

void initialize_mods() {
    if (launcher_services.init_live_recompiler != nullptr) {
        launcher_services.init_live_recompiler();
    }
    const std::filesystem::path config_path = get_config_path();
    std::error_code ec;
    std::filesystem::create_directories(config_path / "mods", ec);
    std::filesystem::create_directories(config_path / "mod_config", ec);
    get_mod_context().set_mods_config_path(config_path / "mods.json");
    get_mod_context().set_mod_config_directory(config_path / "mod_config");
}

void scan_mods() {
    // One locked step: no call into the registry falls between the scan and
    // the mods list that orders and enables what it opened.
    std::lock_guard lock{mod_context_mutex};
    if (launcher_services.scan_mod_folder != nullptr) {
        for (const ModOpenFailure& failure : launcher_services.scan_mod_folder(get_mods_directory())) {
            std::printf("Error opening mod %s: %s (%s)\n", printable(failure.path).c_str(),
                        failure.error_text.c_str(), failure.detail.c_str());
        }
    }
    if (launcher_services.load_mods_config != nullptr) {
        launcher_services.load_mods_config();
    }
}

} // namespace recomp::mods
