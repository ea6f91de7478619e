// The second boot road: recomp::start with the host's services.
#include "host/launcher_road.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "host/audio_backend.hpp"
#include "host/game_memory_map.hpp"
#include "host/host_globals.hpp"
#include "host/input_bridge.hpp"
#include "host/renderer_contexts.hpp"
#include "recomp/game.hpp"
#include "recomp/launcher.hpp"
#include "recomp/launcher_mods.hpp"
#include "recomp/overlays.hpp"
#include "recomp/rsp.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/rdram.hpp"

namespace krvl {
namespace {

constexpr std::uint32_t task_type_count = 5;
constexpr auto boot_deadline = std::chrono::seconds(60);

// Non-graphics tasks are counted and completed, as on the host's road; the
// task's type is word 0 of the record at the top of DMEM.
std::int32_t count_task(std::uint8_t*, std::uint32_t) {
    std::uint32_t type = 0;
    std::memcpy(&type, dmem + recomp::rsp::dmem_task_offset, sizeof(type));
    g_rsp_task_types[type < task_type_count ? type : task_type_count - 1].fetch_add(1);
    return recomp::rsp::exit_done;
}

recomp::rsp::ucode_func_t microcode_for(const recomp::rsp::OSTask*) { return &count_task; }

// The start routine copies a fixed 1 MiB window of ROM from 0x1000 to the
// entry address; the host's own road copies only the resident image and
// leaves the rest of the window zero, which the game's zero-initialised
// state relies on. The window's tail is cleared to match.
void prepare_boot(std::uint8_t* rdram, recomp_context* context) {
    using namespace game_memory;
    const std::int64_t window_start = zaziridured::rdram_offset(ptr(entry_address));
    std::memset(rdram + window_start + resident_image_size, 0, boot_window_size - resident_image_size);
    context->r29 = register_value(boot_stack_pointer);
}

// Set when the start routine tells the user something went wrong (it has
// already printed the text): the boot will not come, so the host stops
// waiting for it.
std::atomic<bool> start_routine_failed{false};
void note_start_failure(const char*) { start_routine_failed.store(true); }

// The argument words of the start routine's command line; they live as long
// as the process.
char** launcher_arguments() {
    static std::string words[] = {"krvl_native", "--game", "krvl"};
    static char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    return argv;
}

} // namespace

recomp::GameEntry game_entry(const GamePackage& package) {
    recomp::GameEntry entry{};
    entry.internal_name = "KARVELO";
    entry.display_name = "Karvelo";
    entry.game_id = u8"krvl_usa";
    entry.mod_game_id = "krvl";
    entry.save_type = recomp::SaveType::Eeprom16k;
    entry.entrypoint_address = game_memory::register_value(game_memory::entry_address);
    entry.entrypoint = package.entrypoint;
    return entry;
}

void register_code_sections(const GamePackage& package) {
    recomp::overlays::register_overlays({package.sections, package.num_code_sections, package.total_sections},
                                        {package.overlay_sections_by_index, package.num_overlay_sections});
}

bool launcher_road_requested() {
    const char* road = std::getenv("KRVL_BOOT_ROAD");
    return road != nullptr && std::string(road) == "launcher";
}

std::uint8_t* boot_through_launcher(const GamePackage& package, std::span<const std::uint8_t> rom,
                                    zaziridured::renderer::WindowHandle window) {
    recomp::GameEntry entry = game_entry(package);
    entry.rom_hash = recomp::launcher::rom_hash(rom);
    entry.on_init_callback = &prepare_boot;
    recomp::register_game(entry);
    recomp::register_config_path(".");
    std::cout << "[Host] Registered game '" << entry.display_name << "' for the runtime's start routine.\n";

    // The stored copy the start routine checks and boots from.
    if (!recomp::launcher::write_file(recomp::launcher::stored_rom_path(entry), rom)) {
        std::cerr << "[ERROR] Cannot store the ROM image for the start routine.\n";
        return nullptr;
    }
    register_code_sections(package);

    // Mods in the "mods" folder beside the program are loaded on this road.
    recomp::mods::install_launcher_services();

    static recomp::Configuration config{};
    config.project_version = recomp::Version{KRVL_VERSION_MAJOR, KRVL_VERSION_MINOR, KRVL_VERSION_PATCH, ""};
    config.argc = 3;
    config.argv = launcher_arguments();
    config.window_handle = window;
    config.rsp_callbacks.get_rsp_microcode = &microcode_for;
    config.renderer_callbacks.create_render_context = &create_renderer_context;
    config.audio_callbacks = audio_callbacks();
    config.input_callbacks = input_callbacks();
    config.error_handling_callbacks.show_error_message = &note_start_failure;
    std::thread([] { recomp::start(config); }).detach();

    std::cout << "[Host] Booting through recomp::start...\n";
    const auto deadline = std::chrono::steady_clock::now() + boot_deadline;
    while (!recomp::launcher::game_entry_returned()) {
        if (zaziridured::is_exited() || start_routine_failed.load() || std::chrono::steady_clock::now() > deadline) {
            std::cerr << "[ERROR] The start routine did not boot the game.\n";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::cout << "[Host] recomp::start booted the game.\n";
    return recomp::launcher::guest_memory();
}

} // namespace krvl
