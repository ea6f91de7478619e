// recomp::start: the runtime's own start, run and shutdown sequence, and the
// boot of the chosen game on the "Game Start Thread".
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "game_internal.hpp"
#include "recomp/guest_memory.hpp"
#include "recomp/heap.hpp"
#include "recomp/launcher.hpp"
#include "recomp/launcher_mods.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"
#include "recomp/pi.hpp"
#include "recomp/save.hpp"
#include "zaziridured/events.hpp"
#include "zaziridured/rdram.hpp"
#include "zaziridured/timers.hpp"

namespace {

namespace zr = zaziridured;

// Where the resident code comes from and how much of it is copied.
constexpr uint32_t resident_rom_offset = 0x1000;
constexpr uint32_t resident_cart_address = 0x10001000;
constexpr uint32_t resident_size = 0x100000;
constexpr gpr patch_data_address = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(0x80801000u)));
// Mod code is placed from here on, and the heap follows it.
constexpr uint32_t mod_load_address = 0x81000000u;

// Set once game code may have started game threads in guest memory.
std::atomic<bool> game_code_ran{false};
std::atomic<bool> entry_returned{false};
std::atomic<uint8_t*> reserved_guest_memory{nullptr};

std::string mod_display_name(const std::string& mod_id) {
    const auto& services = recomp::mods::get_launcher_services();
    std::string name;
    if (services.get_mod_display_name != nullptr) {
        std::lock_guard lock{recomp::mod_context_mutex};
        if (services.get_mod_display_name(mod_id, name)) {
            return name;
        }
    }
    return mod_id;
}

// Loads the game's mods; false (after telling the user) when any failed.
bool load_game_mods(const recomp::GameEntry& game, uint8_t* rdram, uint32_t& ram_used) {
    const auto& services = recomp::mods::get_launcher_services();
    if (game.mod_game_id.empty() || services.load_mods == nullptr) {
        return true;
    }
    // Read before the mod context's lock: start_game takes the two locks in
    // the other order.
    const std::string game_mode_id = recomp::internal::current_game_mode_id();
    std::vector<recomp::mods::ModLoadFailure> failures;
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        failures = services.load_mods(game, game_mode_id, rdram, static_cast<int32_t>(mod_load_address), ram_used);
    }
    if (failures.empty()) {
        return true;
    }
    std::string text = "Error loading mods:\n\n";
    for (const auto& failure : failures) {
        text += mod_display_name(failure.mod_id) + ": " + failure.error_text;
        if (!failure.detail.empty()) {
            text += " (" + failure.detail + ")";
        }
        text += "\n";
    }
    zr::error_handling::message_box(text.c_str());
    return false;
}

void copy_resident_code(uint8_t* rdram, const recomp::GameEntry& game) {
    recomp::overlays::init_overlays();
    load_overlays(resident_rom_offset, static_cast<int32_t>(game.entrypoint_address), resident_size);
    recomp::do_rom_read(rdram, game.entrypoint_address, resident_cart_address, resident_size);
    recomp::overlays::read_patch_data(rdram, patch_data_address);
}

void game_start_thread(zr::renderer::WindowHandle window_handle, uint8_t* rdram) {
    zr::set_native_thread_name("Game Start Thread");
    try {
        zr::preinit(rdram, window_handle);
    } catch (const std::exception& e) {
        // The renderer could not be set up (already reported): end the run.
        std::fprintf(stderr, "[ERROR] %s\n", e.what());
        zr::quit();
        return;
    }
    recomp_context context{};
    while (!recomp::launcher::wait_for_game_started(rdram, &context)) {
    }
}

} // namespace

namespace recomp::launcher {

bool wait_for_game_started(uint8_t* rdram, recomp_context* context) {
    wait_game_status_change(GameStatus::Waiting);
    if (get_game_status() != GameStatus::Running) {
        return true;
    }
    const std::optional<std::u8string> started = internal::started_game_id();
    if (!started.has_value()) {
        // Quit came between the start and here and cleared the game: the run
        // is ending, so the start thread ends too.
        return true;
    }
    const std::u8string& game_id = *started;
    if (!load_stored_rom(game_id)) {
        // Booting would run the game on whatever the ROM store holds (nothing,
        // or another game): wait for the next start instead.
        zr::error_handling::message_box("Error opening stored ROM! Please restart this program.");
        internal::return_to_waiting();
        return false;
    }
    const GameEntry& game = *internal::find_game(game_id);
    copy_resident_code(rdram, game);

    context->fr_mode = 0;
    context->f_odd = &context->f0.u32h;
    zr::write_boot_words(rdram);
    game_code_ran.store(true);
    if (game.on_init_callback != nullptr) {
        game.on_init_callback(rdram, context);
    }

    uint32_t mod_ram_used = 0;
    if (!load_game_mods(game, rdram, mod_ram_used)) {
        internal::return_to_waiting();
        return false;
    }
    init_heap(rdram, mod_load_address + mod_ram_used);
    set_save_type(game.save_type);
    zr::init_saving(rdram);

    try {
        game.entrypoint(rdram, context);
    } catch (const zr::thread_terminated&) {
    }
    entry_returned.store(true);
    return true;
}

uint8_t* guest_memory() { return reserved_guest_memory.load(); }
bool game_entry_returned() { return entry_returned.load(); }

} // namespace recomp::launcher

namespace recomp {

void start(const Configuration& config) {
    internal::set_project_version(config.project_version);
    check_all_stored_roms();

    rsp::set_callbacks(config.rsp_callbacks);
    const zr::rsp::callbacks_t runtime_rsp{&rsp::constants_init, &rsp::run_task};
    zr::set_callbacks(runtime_rsp, config.renderer_callbacks, config.audio_callbacks, config.input_callbacks,
                      config.gfx_callbacks, config.events_callbacks, config.error_handling_callbacks,
                      config.threads_callbacks);

    const zr::gfx_callbacks_t& gfx = config.gfx_callbacks;
    void* gfx_data = gfx.create_gfx != nullptr ? gfx.create_gfx() : nullptr;
    zr::renderer::WindowHandle window_handle = config.window_handle;
    const bool no_window = window_handle.window == nullptr && window_handle.thread_id == 0xFFFFFFFFu;
    if (no_window && gfx.create_window != nullptr) {
        window_handle = zr::renderer::WindowHandle{gfx.create_window(gfx_data), 0};
    }

    zr::set_message_queue_control(config.message_queue_control);
    mods::initialize_mods();
    mods::scan_mods();

    uint8_t* rdram = reserve_guest_memory();
    if (rdram == nullptr) {
        zr::error_handling::message_box("Failed to allocate memory!");
        return;
    }

    reserved_guest_memory.store(rdram);

    register_heap_exports();
    if (mods::get_launcher_services().register_mod_exports != nullptr) {
        mods::get_launcher_services().register_mod_exports();
    }

    std::thread start_thread(game_start_thread, window_handle, rdram);
    launcher::parse_cli(config.argc, config.argv);

    while (!zr::is_exited()) {
        zr::sleep_milliseconds(1);
        if (gfx.update_gfx != nullptr) {
            gfx.update_gfx(gfx_data);
        }
    }

    internal::signal_graphics_shutdown_ready();
    start_thread.join();
    zr::join_event_threads();
    zr::join_thread_cleaner_thread();
    zr::join_saving_thread();
    // Game threads are host threads that live until the process ends and may
    // still run (or start further threads) in guest memory; releasing it
    // under them would crash the process. The block is released only when no
    // game code ever ran.
    if (game_code_ran.load()) {
        return;
    }
    reserved_guest_memory.store(nullptr);
    if (!release_guest_memory(rdram)) {
        std::printf("Failed to free rdram\n");
    }
}

} // namespace recomp
