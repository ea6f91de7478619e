// main's work: command line, ROM, settings, runtime wiring, boot of the game
// code, the run loop and the shutdown that ends the process.

#include "host/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "host/command_line.hpp"
#include "host/audio_backend.hpp"
#include "host/line_output.hpp"
#include "host/game_window.hpp"
#include "host/headless_script.hpp"
#include "host/host_globals.hpp"
#include "host/ini_file.hpp"
#include "host/input_bridge.hpp"
#include "host/launcher_road.hpp"
#include "host/renderer_contexts.hpp"
#include "host/rom_loader.hpp"
#include "host/run_report.hpp"
#include "krvl/controls/controls.hpp"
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

std::int32_t ga(std::uint32_t address) { return static_cast<std::int32_t>(address); }

// The renderer context the factory built: the window one, else the
// headless one, else none.
RendererContextBase* active_context() {
    if (WindowRendererContext* c = g_renderer_win32.load()) return c;
    if (NullRendererContext* c = g_renderer_null.load()) return c;
    return nullptr;
}

// A full-screen step of the presentation check failed.
bool g_fullscreen_step_failed = false;

// One step of the presentation check's schedule at pass t.
void run_presentation_step(std::uint32_t t) {
    const PresentationAction action = presentation_action(t);
    switch (action.kind) {
    case PresentationAction::Kind::None:
        return;
    case PresentationAction::Kind::RenderHeight:
        g_render_height.store(action.value);
        return;
    case PresentationAction::Kind::WindowScale:
        resize_window_scale(g_hwnd, action.value);
        return;
    case PresentationAction::Kind::ToggleFilter: {
        bool smooth = g_filter_smooth.load();
        while (!g_filter_smooth.compare_exchange_weak(smooth, !smooth)) {
        }
        return;
    }
    case PresentationAction::Kind::FullscreenStep: {
        send_fullscreen_key(g_hwnd, false);
        send_fullscreen_key(g_hwnd, true);
        const bool passed = g_fullscreen == action.expect_fullscreen;
        if (passed) {
            std::cout << fullscreen_check_line(t, true);
        } else {
            std::cerr << fullscreen_check_line(t, false);
            g_fullscreen_step_failed = true;
            g_running.store(false);
        }
        return;
    }
    }
}

// The values of the status line, read from game memory and the renderer
// context's counters.
StatusValues status_values(const std::uint8_t* rdram, std::uint32_t t) {
    StatusValues v;
    v.t = t;
    v.mode = zaziridured::read_u32(rdram, ga(script_mode_address));
    v.submenu = static_cast<std::int8_t>(zaziridured::read_u8(rdram, ga(script_submenu_address)));
    v.previous = static_cast<std::int8_t>(zaziridured::read_u8(rdram, ga(script_previous_address)));
    v.transition = zaziridured::read_u8(rdram, ga(script_transition_address));
    v.init_flag = zaziridured::read_u32(rdram, ga(script_init_flag_address));
    v.stage = zaziridured::read_u8(rdram, ga(script_stage_address));
    v.stage_timer = zaziridured::read_u32(rdram, ga(script_stage_timer_address));
    v.pad0 = zaziridured::read_u16(rdram, ga(script_pad0_address));
    v.engine = zaziridured::read_u16(rdram, ga(script_engine_address));
    v.debug = zaziridured::read_u16(rdram, ga(script_debug_address));
    if (RendererContextBase* context = active_context()) {
        v.display_lists = context->display_lists.load();
        v.rects = context->interpreter.rect_count.load();
        v.triangles = context->interpreter.triangle_count.load();
    }
    return v;
}

// Screenshots of console memory: between two graphics tasks when a renderer
// context exists, so a picture never shows a frame that is still being drawn.
bool save_finished_framebuffer(const std::uint8_t* rdram, const std::filesystem::path& path, std::uint32_t offset,
                               std::uint32_t width, std::uint32_t height) {
    if (RendererContextBase* context = active_context())
        return context->save_finished_image(path, offset, width, height);
    return save_fb_to_bmp(path, rdram, offset, width, height, rdram_size);
}

// The timed loop of headless runs (and of runs without a window).
void run_timed_loop(std::uint8_t* rdram, const RunOptions& options) {
    std::cout << "[Host] Waiting " << options.seconds * 1000 << " ms for background game threads ("
              << (options.intro_check ? "uninterrupted intro capture" : "automated navigation to Mode 2") << ")...\n";
    ScriptState state;
    const ScriptOptions script{options.intro_check, options.graphics_check};
    const int passes = options.seconds * 10;
    for (int pass = 0; pass < passes; ++pass) {
        if (g_presentation_check) {
            pump_window_events(true);
            if (!options.intro_check) run_presentation_step(state.t);
        }
        const zaziridured::renderer::ViRegs regs = zaziridured::renderer::get_vi_regs();
        const std::uint32_t origin = regs.origin & 0x1FFFFFFFu;
        ScriptInputs in;
        in.mode = zaziridured::read_u32(rdram, ga(script_mode_address));
        in.submenu = zaziridured::read_u8(rdram, ga(script_submenu_address));
        in.origin_set = origin != 0;
        const ScriptStep step = headless_script_step(state, in, script);
        g_buttons.store(step.buttons);
        if (step.stick_x) g_stick_x.store(*step.stick_x);
        if (step.set_transition_flag) zaziridured::write_u8(rdram, ga(script_transition_address), 1);
        for (const ScriptShot& shot : step.shots) {
            if (!shot.rdp_target) {
                g_presented_frame.save(shot.file);
                continue;
            }
            RendererContextBase* context = active_context();
            if (context == nullptr) continue;
            std::uint32_t address = 0, width = 0;
            {
                std::lock_guard lock{context->task_mutex};
                address = context->interpreter.color_image.address;
                width = context->interpreter.color_image.width;
            }
            context->save_finished_image(shot.file, address, 320, 240);
            std::ostringstream line;
            line << "[Framebuffer Pair] VI origin=0x" << std::hex << origin << ", RDP target=0x" << address
                 << ", delta=" << static_cast<std::uint64_t>(std::int64_t{origin} - std::int64_t{address})
                 << std::dec << ", RDP width=" << width << "\n";
            std::cout << line.str();
        }
        if (step.status_line) std::cout << status_line(status_values(rdram, state.t));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Ends a run that booted the game: the report, then the shutdown of what
// holds output, then the exit status without static destructors.
[[noreturn]] void finish_run(const std::uint8_t* rdram, const RunOptions& options) {
    const ReportValues values = gather_report_values();
    float scale = 1.0f;
    if (RendererContextBase* context = active_context()) scale = context->get_resolution_scale();
    const ScreenshotWriter screenshot = [rdram](const std::filesystem::path& path, std::uint32_t offset,
                                                std::uint32_t width, std::uint32_t height) {
        return save_finished_framebuffer(rdram, path, offset, width, height);
    };
    const int matched = write_run_report(std::cout, rdram, values, &g_presented_frame, screenshot);

    zaziridured::quit();
    krvl::controls::shutdown();
    // No HD replay worker exists in this build: nothing to stop or report.
    if (g_hwnd != nullptr) {
        destroy_game_window(g_hwnd);
        g_hwnd = nullptr;
    }
    std::cout << native_render_line(g_native_render_us.load(), g_native_render_count.load(),
                                    g_native_render_max_us.load(), scale);
    g_audio_backend.shutdown();
    zaziridured::join_saving_thread();
    std::error_code ec;
    const std::filesystem::path save_file = "saves/krvl_usa.bin";
    if (std::filesystem::exists(save_file, ec)) {
        const auto size = std::filesystem::file_size(save_file, ec);
        if (!ec)
            std::cout << "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (" << size << " bytes).\n";
    }
    std::cout.flush();

    ExitConditions exit;
    exit.catalogues = matched;
    exit.resolution_check = options.resolution_check;
    exit.resolution_check_done = g_resolution_check_done.load();
    exit.presentation_check = options.presentation_check;
    // No GPU presenter exists in this build, so nothing is ever presented by it.
    exit.gpu_presents = 0;
    exit.fullscreen_failed = g_fullscreen_step_failed;
    std::cerr << exit_status_messages(exit);
    zaziridured::terminate_process(run_exit_status(exit));
}

} // namespace

// The interactive loop: pumps the window, refreshes the pads and keeps the
// title bar and the live line current until the window closes.
void run_interactive_loop(const std::uint8_t* rdram) {
    std::cout << "\n" << rule << " === Karvelo Interactive Session ===\n" << rule
              << "Window is active at 60 FPS. Press ESC or close the window to exit.\n\n";
    auto last_title = std::chrono::steady_clock::now();
    std::uint64_t last_vis = zaziridured::total_vis.load();
    std::optional<std::chrono::steady_clock::time_point> last_live;
    while (g_running.load()) {
        if (!pump_window_events()) {
            g_running.store(false);
            break;
        }
        if (!g_running.load()) break;
        if (!g_is_headless) update_key_input();
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_title).count());
        if (elapsed_ms > 300) {
            const std::uint64_t vis = zaziridured::total_vis.load();
            const double fps = frames_per_second(vis - last_vis, elapsed_ms);
            const std::uint32_t mode = zaziridured::read_u32(rdram, ga(script_mode_address));
            WindowRendererContext* context = g_renderer_win32.load();
            const std::uint32_t tris = context != nullptr ? context->interpreter.triangle_count.load() : 0;
            set_window_title(g_hwnd, window_title(mode, fps, tris, g_audio_backend.buffers_queued.load(),
                                                  g_filter_smooth.load(), g_render_height.load()));
            if (!last_live) last_live = now;
            if (now - *last_live > std::chrono::seconds(1)) {
                LiveValues live;
                live.mode = mode;
                live.fps = fps;
                if (context != nullptr) {
                    live.display_lists = context->display_lists.load();
                    live.screen_updates = context->screen_updates.load();
                }
                live.rsp_busy = zaziridured::read_u32(rdram, ga(0x800F7B14u));
                live.thread7 = zaziridured::read_u32(rdram, ga(0x8006AC2Cu));
                live.stage = zaziridured::read_u8(rdram, ga(script_stage_address));
                live.stage_timer = zaziridured::read_u32(rdram, ga(script_stage_timer_address));
                std::cout << live_line(live);
                last_live = now;
            }
            last_title = now;
            last_vis = vis;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    std::cout << "\n[Host] Window closed. Shutting down.\n";
}

ReportValues gather_report_values() {
    ReportValues v;
    if (RendererContextBase* context = active_context()) {
        v.display_lists = context->display_lists.load();
        v.screen_updates = context->screen_updates.load();
        const F3DEX2Interpreter& in = context->interpreter;
        InterpreterReport& r = v.interpreter;
        r.rect_count = in.rect_count.load();
        r.triangle_count = in.triangle_count.load();
        r.untextured_triangles = in.untextured_triangles.load();
        r.lit_vertices = in.lit_vertices.load();
        r.light_loads = in.light_loads.load();
        r.texgen_vertices = in.texgen_vertices.load();
        r.two_texture_triangles = in.two_texture_triangles.load();
        r.line_count = in.line_count.load();
        r.line_pixel_count = in.line_pixel_count.load();
        r.ucode_load_count = in.ucode_load_count.load();
        r.ucode_unsupported_count = in.ucode_unsupported_count.load();
        r.culled_triangles = in.culled_triangles.load();
        r.depth_rejected_pixels = in.depth_rejected_pixels.load();
        r.invalid_texel_pixels = in.invalid_texel_pixels.load();
        r.written_pixels = in.written_pixels.load();
        for (int i = 0; i < 4; ++i) r.triangles_by_cycle[i] = in.triangles_by_cycle[i].load();
        for (int i = 0; i < 256; ++i) r.op_counts[i] = in.op_counts[i].load();
        for (int f = 0; f < 8; ++f)
            for (int z = 0; z < 4; ++z) r.texture_format_counts[f][z] = in.texture_format_counts[f][z].load();
        // The interpreter's RDP state: plain fields of the Gfx thread, read
        // between two tasks.
        std::lock_guard lock{context->task_mutex};
        r.color_image_address = in.color_image.address;
        r.color_image_width = in.color_image.width;
        r.othermode_h = in.othermode_h;
        r.othermode_l = in.othermode_l;
        r.combine_w0 = in.combine_w0;
        r.combine_w1 = in.combine_w1;
    }
    v.total_vis = zaziridured::total_vis.load();
    AudioReport& a = v.audio;
    a.buffers_queued = g_audio_backend.buffers_queued.load();
    a.samples_queued = g_audio_backend.samples_queued.load();
    a.overruns = g_audio_backend.overruns.load();
    a.silent_discarded = g_audio_backend.silent_discarded.load();
    a.frames_replaced = g_audio_backend.frames_replaced.load();
    a.blocks_submitted = g_audio_backend.blocks_submitted.load();
    a.blocks_completed = g_audio_backend.blocks_completed.load();
    a.in_flight = g_audio_backend.in_flight.load();
    a.non_silent_accepts = g_audio_backend.non_silent_accepts.load();
    a.non_silent_submissions = g_audio_backend.non_silent_submissions.load();
    a.rate = g_audio_backend.rate.load();
    a.empty_transitions = g_audio_backend.empty_transitions.load();
    for (int i = 0; i < 5; ++i) v.rsp_task_types[i] = g_rsp_task_types[i].load();
    const zaziridured::renderer::ViRegs regs = zaziridured::renderer::get_vi_regs();
    if ((regs.origin & 0x1FFFFFFFu) != 0) {
        v.framebuffer = vi_frame_layout(regs);
        v.vi_origin = regs.origin;
    }
    return v;
}

int run_host(const GamePackage* package) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Threads print at the same time: each line goes out whole, in one write.
    krvl::use_whole_line_output(std::cout, stdout);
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
    RomResult rom = load_verified_rom(choice.path, supported_rom_sha1(package));
    if (!rom.error.empty()) {
        std::cerr << "[ERROR] " << rom.error << "\n";
        if (!options.verify_only && !options.headless) show_rom_error(rom.error);
        return 2;
    }
    std::cout << verified_rom_line(rom.bytes.size());
    if (options.verify_only) return 0;

    // Settings and working directory.
    const std::filesystem::path exe_dir = executable_directory();
    g_graphics_config = exe_dir.empty() ? std::filesystem::path("krvl.ini") : exe_dir / "krvl.ini";
    if (!options.headless) krvl::controls::initialize(exe_dir);
    const GraphicsSettings settings = load_graphics_settings(g_graphics_config, options.headless,
                                                             options.render_height, options.original_resolution);
    std::cerr << settings.warnings;
    g_render_height.store(settings.render_height);
    g_original_resolution = settings.original_resolution;
    std::cout << internal_resolution_line(settings.render_height);
    if (!exe_dir.empty()) {
        std::filesystem::current_path(exe_dir, ec);
        if (ec) {
            std::cerr << "[ERROR] Cannot access the program directory.\n";
            if (!options.headless) krvl::controls::shutdown();
            return 2;
        }
    }

    // The audio worker.
    g_audio_backend.start();

    // The game window.
    zaziridured::renderer::WindowHandle window_handle{};
    if (!options.headless || options.presentation_check) {
        GameWindow window = create_game_window(!options.presentation_check);
        if (window.window == nullptr) {
            std::cerr << "[ERROR] Cannot create the game window: " << window.error << "\n";
            g_audio_backend.shutdown();
            if (!options.headless) krvl::controls::shutdown();
            return 2;
        }
        g_hwnd = window.window;
        window_handle = {window.window, window.thread_id};
        krvl::controls::set_game_window(window.window);
        std::cout << window_created_line(window.window);
    } else {
        std::cout << "[Host] Running in headless test mode (audio enabled for diagnostics).\n";
    }

    // Host services.
    zaziridured::renderer::callbacks_t renderer_callbacks{};
    renderer_callbacks.create_render_context = &create_renderer_context;
    zaziridured::renderer::set_callbacks(renderer_callbacks);
    std::cout << "[Sync] Graphics SP completion follows native DL consumption; HD replay stays asynchronous.\n";
    install_input_callbacks();
    std::cout << "[Host] Input callbacks registered:\n"
                 "       Enter=Start | X/Space=A | Z/Back=B | C=Z-Trig | A/Q=L | D/E=R | Arrows=D-Pad/Stick | "
                 "Esc=Quit\n"
                 "       F1-F4=Window Scale | F5=Output Filter | F6=Internal Resolution | F7=Controls | F11 / "
                 "Alt+Enter=Fullscreen\n";
    zaziridured::rsp::callbacks_t rsp_callbacks{};
    rsp_callbacks.init = &rsp_init;
    rsp_callbacks.run_task = &rsp_run_task;
    zaziridured::rsp::set_callbacks(rsp_callbacks);
    install_audio_callbacks();
    std::cout << "[Host] Audio callbacks registered (" << audio_backend_name() << ").\n";

    // The second road: the runtime's own start routine boots the game.
    if (launcher_road_requested()) {
        std::uint8_t* guest = boot_through_launcher(*package, rom.bytes, window_handle);
        if (guest == nullptr) zaziridured::terminate_process(2);
        if (options.headless || g_hwnd == nullptr) {
            run_timed_loop(guest, options);
        } else {
            run_interactive_loop(guest);
        }
        finish_run(guest, options);
    }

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
        run_timed_loop(rdram, options);
    } else {
        run_interactive_loop(rdram);
    }
    finish_run(rdram, options);
}

} // namespace krvl
