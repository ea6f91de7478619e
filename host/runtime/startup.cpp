// main's work: command line, ROM, settings, runtime wiring, boot of the game
// code, the run loop and the shutdown that ends the process.

#include "host/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "host/command_line.hpp"
#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/ini_file.hpp"
#include "host/renderer_contexts.hpp"
#include "host/rom_loader.hpp"
#include "recomp/game.hpp"
#include "recomp/overlays.hpp"
#include "recomp/pi.hpp"
#include "recomp/save.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/error_handling.hpp"
#include "zaziridured/events.hpp"
#include "zaziridured/rdram.hpp"

namespace krvl {
namespace {

struct Catalogue {
    std::uint32_t address;
    std::uint32_t bound;
};
constexpr Catalogue catalogues[] = {
    {0x800FD180u, 0x96078u}, {0x80101840u, 0x15528u}, {0x80116540u, 0x26C00u}, {0x80129100u, 0x106B78u}};

std::uint32_t safe_word(const std::uint8_t* rdram, std::uint32_t address) {
    if ((address & 0x1FFFFFFFu) + 4 > rdram_size) return 0xFFFFFFFFu;
    return zaziridured::read_u32(rdram, static_cast<std::int32_t>(address));
}

void rsp_init() {}

bool rsp_run_task(std::uint8_t*, const zaziridured::renderer::OSTask* task) {
    const std::uint32_t type = task != nullptr ? task->type() : 4u;
    g_rsp_task_types[type < 5 ? type : 4].fetch_add(1);
    return true;
}

const char* const rule = "====================================================\n";

std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Ends a run that booted the game: stops what holds output, then leaves
// without static destructors.
[[noreturn]] void finish_run(std::uint8_t* rdram, bool resolution_check) {
    const int matched = verified_catalogues(rdram);
    std::cout << "\n[Host] Result: " << matched << " / 4 catalogues verified in RDRAM.\n";
    {
        const PresentedFrame::Snapshot frame = g_presented_frame.snapshot();
        if (!frame.pixels.empty()) g_presented_frame.save("framebuffer.bmp");
    }
    std::cout << "\n[Host] Karvelo runner completed.\n";

    zaziridured::quit();
    if (g_hwnd != nullptr) destroy_game_window(g_hwnd);
    const std::uint64_t count = g_native_render_count.load();
    float scale = 1.0f;
    if (auto* c = g_renderer_win32.load()) scale = c->get_resolution_scale();
    else if (auto* n = g_renderer_null.load()) scale = n->get_resolution_scale();
    std::cout << "[Native render] Average: " << g_native_render_us.load() / (count == 0 ? 1 : count)
              << " us, maximum: " << g_native_render_max_us.load() << " us; scale: " << scale << ".\n";
    zaziridured::join_saving_thread();
    std::error_code ec;
    const std::filesystem::path save_file = "saves/krvl_usa.bin";
    if (std::filesystem::exists(save_file, ec)) {
        const auto size = std::filesystem::file_size(save_file, ec);
        if (!ec)
            std::cout << "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (" << size << " bytes).\n";
    }
    if (resolution_check && !g_resolution_check_done.load())
        std::cerr << "[Resolution comparison] Race frame was not captured; increase --seconds.\n";
    std::cout.flush();
    // No GPU presenter exists in this build, so nothing is ever presented by it.
    const std::uint64_t gpu_presents = 0;
    zaziridured::terminate_process(run_exit_status(matched, resolution_check, g_resolution_check_done.load(),
                                                   g_presentation_check, gpu_presents));
}

} // namespace

int verified_catalogues(const std::uint8_t* rdram) {
    int matched = 0;
    for (const Catalogue& c : catalogues)
        if (safe_word(rdram, c.address + 12) == c.bound) ++matched;
    return matched;
}

int run_exit_status(int matched, bool resolution_check, bool resolution_check_done, bool presentation_check,
                    std::uint64_t gpu_presents) {
    if (matched < 4) return 2;
    if (resolution_check && !resolution_check_done) return 2;
    if (presentation_check && gpu_presents == 0) return 2;
    return 0;
}

int run_host(const GamePackage* package) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::cout << std::unitbuf;
    std::cout << banner_text();

    // Command line.
    const auto words = command_line_words();
    if (!words) return 2;
    const CommandLineResult parsed = parse_command_line(*words);
    if (parsed.action == CommandLineResult::Action::Exit) {
        std::cout << parsed.out_text;
        std::cerr << parsed.err_text;
        return parsed.exit_status;
    }
    const RunOptions& options = parsed.options;
    g_is_headless = options.headless;
    g_resolution_check = options.resolution_check;
    g_presentation_check = options.presentation_check;

    // A build without a game package has nothing to boot.
    if ((package == nullptr || package->entrypoint == nullptr) && !options.verify_only) {
        std::cerr << "[ERROR] This build has no game code built in; it can only check ROM images (--verify-rom).\n";
        return 2;
    }

    // ROM choice and verification.
    std::error_code ec;
    const std::filesystem::path start_dir = std::filesystem::current_path(ec);
    const RomChoice choice = choose_rom_path(options, start_dir, rom_path_exists(options.rom_path),
                                             rom_dialog_available(), &choose_rom_file);
    if (choice.action == RomChoice::Action::ExitQuietly) return 0;
    if (choice.action == RomChoice::Action::Fail) {
        std::cerr << "[ERROR] " << choice.error << "\n";
        return 2;
    }
    std::optional<Sha1Digest> expected = supported_rom_sha1();
    if (package != nullptr && package->rom_sha1 != nullptr) expected = parse_sha1_hex(package->rom_sha1);
    RomResult rom = load_verified_rom(choice.path, expected);
    if (!rom.error.empty()) {
        std::cerr << "[ERROR] " << rom.error << "\n";
        if (!options.verify_only && !options.headless) show_rom_error(rom.error);
        return 2;
    }
    std::cout << verified_rom_line(rom.bytes.size());
    if (options.verify_only) return 0;

    // Settings and working directory.
    const std::filesystem::path exe_dir = executable_directory();
    const std::filesystem::path ini = exe_dir.empty() ? std::filesystem::path("krvl.ini") : exe_dir / "krvl.ini";
    const GraphicsSettings settings =
        load_graphics_settings(ini, options.headless, options.render_height, options.original_resolution);
    std::cerr << settings.warnings;
    g_render_height.store(settings.render_height);
    g_original_resolution = settings.original_resolution;
    std::cout << internal_resolution_line(settings.render_height);
    if (!exe_dir.empty()) {
        std::filesystem::current_path(exe_dir, ec);
        if (ec) {
            std::cerr << "[ERROR] Cannot access the program directory.\n";
            return 2;
        }
    }

    // The game window.
    zaziridured::renderer::WindowHandle window_handle{};
    if (!options.headless || options.presentation_check) {
        GameWindow window = create_game_window(!options.presentation_check);
        if (window.window == nullptr) {
            std::cerr << "[ERROR] Cannot create the game window: " << window.error << "\n";
            return 2;
        }
        g_hwnd = window.window;
        window_handle = {window.window, window.thread_id};
        std::cout << window_created_line(window.window);
    } else {
        std::cout << "[Host] Running in headless test mode (audio enabled for diagnostics).\n";
    }

    // Host services.
    zaziridured::renderer::callbacks_t renderer_callbacks{};
    renderer_callbacks.create_render_context = &create_renderer_context;
    zaziridured::renderer::set_callbacks(renderer_callbacks);
    std::cout << "[Sync] Graphics SP completion follows native DL consumption; HD replay stays asynchronous.\n";
    zaziridured::rsp::callbacks_t rsp_callbacks{};
    rsp_callbacks.init = &rsp_init;
    rsp_callbacks.run_task = &rsp_run_task;
    zaziridured::rsp::set_callbacks(rsp_callbacks);

    // The game.
    recomp::GameEntry entry{};
    entry.internal_name = "KARVELO";
    entry.display_name = "Karvelo";
    entry.game_id = u8"krvl_usa";
    entry.mod_game_id = "krvl";
    entry.save_type = recomp::SaveType::Eeprom16k;
    entry.entrypoint_address = 0xFFFFFFFF80000400ull;
    entry.entrypoint = package->entrypoint;
    recomp::register_game(entry);
    recomp::start_game(u8"krvl_usa", "");
    recomp::register_config_path(".");
    recomp::set_save_type(recomp::SaveType::Eeprom16k);
    std::cout << "[Host] Registered game '" << entry.display_name << "' with duridorid.\n";

    std::cout << "[Host] Allocating 8 MiB RDRAM memory space...\n";
    // Zero-filled by the system page by page as the game touches it; lives
    // until the process ends (the run ends through terminate_process).
    auto* rdram = static_cast<std::uint8_t*>(std::calloc(rdram_size, 1));
    if (rdram == nullptr) {
        std::cerr << "[ERROR] Cannot allocate the console memory.\n";
        return 2;
    }

    std::cout << "[Host] Registering resident code sections (" << package->num_code_sections << " sections)...\n";
    recomp::overlays::register_overlays({package->sections, package->num_code_sections, package->total_sections},
                                        {package->overlay_sections_by_index, package->num_overlay_sections});
    recomp::set_rom_contents(std::move(rom.bytes));

    std::cout << "[Host] Initializing zaziridured runtime (threads, queues, timers, window, save)...\n";
    try {
        zaziridured::preinit(rdram, window_handle);
    } catch (const std::exception& e) {
        std::cerr << "[ERROR] " << e.what() << "\n";
        std::cout.flush();
        zaziridured::terminate_process(2);
    }
    zaziridured::init_saving(rdram);
    std::cout << "[Host] Initialized EEPROM save subsystem (target: saves/krvl_usa.bin).\n";

    recomp::overlays::init_overlays();
    load_overlays(0x1000, static_cast<std::int32_t>(0x80000400u), 0x100000);
    std::cout << "[Host] Overlays initialized and mapped.\n";

    recomp::do_rom_read(rdram, 0xFFFFFFFF80000400ull, 0x10001000u, 0x60B40);
    std::cout << "[Host] Transferred resident code & data into RDRAM (0x60B40 bytes).\n";

    zaziridured::write_u32(rdram, static_cast<std::int32_t>(0x80000300u), 1);
    zaziridured::write_u32(rdram, static_cast<std::int32_t>(0x80000308u), 0xB0000000u);
    zaziridured::write_u32(rdram, static_cast<std::int32_t>(0x8000030Cu), 0);
    zaziridured::write_u32(rdram, static_cast<std::int32_t>(0x80000318u), 0x00800000u);

    auto context = std::make_unique<recomp_context>();
    context->f_odd = &context->f0.u32h;
    context->r29 = 0xFFFFFFFF800F80A0ull;

    std::cout << "[Host] Starting recomp_entrypoint at 0x80000400...\n";
    const auto entry_start = std::chrono::steady_clock::now();
    try {
        package->entrypoint(rdram, context.get());
        std::cout << "[Host] recomp_entrypoint returned successfully!\n";
    } catch (const std::exception& e) {
        std::cerr << "[Host Exception] " << e.what() << "\n";
    }
    std::cout << "[Host] Entrypoint execution time: " << milliseconds_since(entry_start) << " ms\n";

    if (options.headless || g_hwnd == nullptr) {
        std::cout << "[Host] Waiting " << options.seconds * 1000 << " ms for background game threads ("
                  << (options.intro_check ? "uninterrupted intro capture" : "automated navigation to Mode 2")
                  << ")...\n";
        const int passes = options.seconds * 10;
        auto next = std::chrono::steady_clock::now();
        for (int t = 0; t < passes; ++t) {
            if (options.presentation_check) pump_window_events();
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    } else {
        std::cout << "\n" << rule << " === Karvelo Interactive Session ===\n" << rule
                  << "Window is active at 60 FPS. Press ESC or close the window to exit.\n\n";
        while (g_running.load()) {
            if (!pump_window_events()) g_running.store(false);
            if (!g_running.load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        std::cout << "\n[Host] Window closed. Shutting down.\n";
    }
    finish_run(rdram, options.resolution_check);
}

} // namespace krvl
