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
#include "host/console_session.hpp"
#include "host/audio_backend.hpp"
#include "host/game_memory_map.hpp"
#include "host/line_output.hpp"
#include "host/game_window.hpp"
#include "host/headless_script.hpp"
#include "graphics/hd_renderer.hpp"
#include "host/graphics_task.hpp"
#include "host/host_globals.hpp"
#include "host/ini_file.hpp"
#include "host/ini_writer.hpp"
#include "host/input_bridge.hpp"
#include "host/launcher_road.hpp"
#include "host/renderer_contexts.hpp"
#include "host/report_capture.hpp"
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

// There is nothing to set up: the RSP callback table needs an init entry, and tasks are only
// counted here, never executed.
void rsp_init() {}

// Counts each task by its type and reports success without executing anything. A null task, and
// any type of 5 or more, lands in slot 4, so the index stays within the five slots
// gather_report_values reads; a task of type 7, for example, adds to slot 4.
bool rsp_run_task(std::uint8_t*, const zaziridured::renderer::OSTask* task) {
    const std::uint32_t type = task != nullptr ? task->type() : 4u;
    g_rsp_task_types[type < 5 ? type : 4].fetch_add(1);
    return true;
}

const char* const rule = "====================================================\n";

// Gives the whole milliseconds elapsed since t0 on the steady clock, truncated; the entry-point
// timing line uses it.
std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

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
        // Flips the filter flag atomically. If another thread changes the flag between the load
        // and the swap, compare_exchange_weak refreshes smooth with the current value and the loop
        // retries, so the flag ends as the opposite of what it held just before the swap.
        bool smooth = g_filter_smooth.load();
        while (!g_filter_smooth.compare_exchange_weak(smooth, !smooth)) {
        }
        return;
    }
    case PresentationAction::Kind::FullscreenStep: {
        send_fullscreen_key(g_hwnd, false);
        send_fullscreen_key(g_hwnd, true);
        // After the two key calls, the window's fullscreen state must match what this step of the
        // schedule expects. A mismatch is logged to stderr and remembered for finish_run's exit
        // status. It also ends the run by clearing g_running, which the timed loop checks before
        // its next pass.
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
    // Every field is read straight from console memory at the addresses game_memory names, with no
    // lock, so the values may come from different game frames.
    v.mode = zaziridured::read_u32(rdram, game_memory::ptr(game_memory::mode));
    v.submenu = static_cast<std::int8_t>(zaziridured::read_u8(rdram, game_memory::ptr(game_memory::submenu)));
    v.previous = static_cast<std::int8_t>(zaziridured::read_u8(rdram, game_memory::ptr(game_memory::previous_submenu)));
    v.transition = zaziridured::read_u8(rdram, game_memory::ptr(game_memory::transition_flag));
    v.init_flag = zaziridured::read_u32(rdram, game_memory::ptr(game_memory::state0_init_flag));
    v.stage = zaziridured::read_u8(rdram, game_memory::ptr(game_memory::stage));
    v.stage_timer = zaziridured::read_u32(rdram, game_memory::ptr(game_memory::stage_timer));
    v.pad0 = zaziridured::read_u16(rdram, game_memory::ptr(game_memory::pad0_buttons));
    v.engine = zaziridured::read_u16(rdram, game_memory::ptr(game_memory::engine_state));
    v.debug = zaziridured::read_u16(rdram, game_memory::ptr(game_memory::debug_state));
    // Without a renderer context, the three counters keep whatever values StatusValues starts them
    // at.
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
    // With no context, the image is read directly from console memory, and rdram_size is passed
    // along as the bound of that buffer.
    return save_fb_to_bmp(path, rdram, offset, width, height, zaziridured::rdram_size);
}

// The timed loop of headless runs (and of runs without a window).
void run_timed_loop(std::uint8_t* rdram, const RunOptions& options) {
    std::cout << "[Host] Waiting " << options.seconds * 1000 << " ms for background game threads ("
              << (options.intro_check ? "uninterrupted intro capture" : "automated navigation to Mode 2") << ")...\n";
    ScriptState state;
    const ScriptOptions script{options.intro_check, options.graphics_check};
    // Each pass ends with a 100 ms sleep, giving ten passes per second: 30 seconds gives 300
    // passes. The real run lasts somewhat longer, because each pass also does its own work.
    const int passes = options.seconds * 10;
    // A stop asked for (Ctrl+C, a closed console) ends the loop early.
    for (int pass = 0; pass < passes && g_running.load(); ++pass) {
        if (g_presentation_check) {
            // The presentation check has a window, so its events are pumped here. The schedule's
            // steps are skipped while the intro is being captured.
            pump_window_events(true);
            if (!options.intro_check) run_presentation_step(state.t);
        }
        const zaziridured::renderer::ViRegs regs = zaziridured::renderer::get_vi_regs();
        // The mask drops the top three address bits and leaves the physical offset: 0xA0100000
        // becomes 0x00100000. origin_set is true only when that offset is nonzero.
        const std::uint32_t origin = regs.origin & 0x1FFFFFFFu;
        ScriptInputs in;
        in.mode = zaziridured::read_u32(rdram, game_memory::ptr(game_memory::mode));
        in.submenu = zaziridured::read_u8(rdram, game_memory::ptr(game_memory::submenu));
        in.origin_set = origin != 0;
        // From its own state and these inputs, the script decides which buttons to hold, an
        // optional stick value, whether to raise the transition flag, which shots to take and
        // whether to print a status line.
        const ScriptStep step = headless_script_step(state, in, script);
        g_buttons.store(step.buttons);
        // The stick is written only when the step names a value; otherwise g_stick_x keeps its
        // previous value.
        if (step.stick_x) g_stick_x.store(*step.stick_x);
        if (step.set_transition_flag) zaziridured::write_u8(rdram, game_memory::ptr(game_memory::transition_flag), 1);
        for (const ScriptShot& shot : step.shots) {
            // A shot that is not an RDP target saves the last frame shown on screen, not console
            // memory.
            if (!shot.rdp_target) {
                g_presented_frame.save(shot.file);
                continue;
            }
            RendererContextBase* context = active_context();
            // An RDP-target shot needs a renderer context; without one it is skipped silently.
            if (context == nullptr) continue;
            std::uint32_t address = 0, width = 0;
            {
                // color_image is a plain field of the Gfx thread. Holding task_mutex reads address
                // and width between two tasks, so the two values form a matching pair.
                std::lock_guard lock{context->task_mutex};
                address = context->interpreter.color_image.address;
                width = context->interpreter.color_image.width;
            }
            // The picture is always taken at 320 by 240 from the RDP target address; the width
            // read above only goes into the printed line.
            context->save_finished_image(shot.file, address, 320, 240);
            std::ostringstream line;
            // The delta is computed as a signed value and printed as an unsigned 64-bit hex
            // number. For example, origin 0x100000 and target 0x100600 print
            // delta=0xfffffffffffffa00, while equal addresses print 0.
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
    // The values are gathered first, while the renderer context, the audio backend and the runtime
    // are all still running and before anything below shuts them down.
    const ReportValues values = gather_report_values();
    float scale = 1.0f;
    // The scale is read now because the native render line that uses it is printed after the
    // renderer has been shut down.
    if (RendererContextBase* context = active_context()) scale = context->get_resolution_scale();
    const ScreenshotWriter screenshot = [rdram](const std::filesystem::path& path, std::uint32_t offset,
                                                std::uint32_t width, std::uint32_t height) {
        return save_finished_framebuffer(rdram, path, offset, width, height);
    };
    // The returned count becomes exit.catalogues below, and so it feeds into the exit status.
    const int matched = write_run_report(std::cout, rdram, values, &g_presented_frame, screenshot);

    // Shutdown runs in this order: the runtime first, then the controls and the HD renderer, then
    // the window. The HD renderer's diagnostics are printed after its shutdown.
    zaziridured::quit();
    krvl::controls::shutdown();
    g_hd_renderer.shutdown();
    g_hd_renderer.diagnostics();
    if (g_hwnd != nullptr) {
        destroy_game_window(g_hwnd);
        g_hwnd = nullptr;
    }
    // An F6 setting still being written reaches krvl.ini whole.
    g_ini_writer.wait_idle();
    std::cout << native_render_line(g_native_render_us.load(), g_native_render_count.load(),
                                    g_native_render_max_us.load(), scale);
    g_audio_backend.shutdown();
    // The saving thread is joined before the save file is checked, so the size printed is that of
    // the finished file. A missing file, or a failed size query, leaves save_size empty.
    zaziridured::join_saving_thread();
    std::error_code ec;
    // This path is relative: apply_settings made the program directory the working directory, so
    // the file is looked up there.
    const std::filesystem::path save_file = "saves/krvl_usa.bin";
    std::optional<std::uintmax_t> save_size;
    if (std::filesystem::exists(save_file, ec)) {
        const auto size = std::filesystem::file_size(save_file, ec);
        if (!ec) save_size = size;
    }
    const bool save_written = zaziridured::save_changes_written();
    std::cout << save_status_line(save_written, save_size);
    std::cout.flush();

    ExitConditions exit;
    exit.catalogues = matched;
    exit.resolution_check = options.resolution_check;
    exit.resolution_check_done = g_resolution_check_done.load();
    exit.presentation_check = options.presentation_check;
    // Only frames that reached the screen count: an occluded present, or one
    // into the check's hidden window, shows nothing.
    exit.gpu_presents = g_hd_renderer.gpu_stats.shown;
    exit.fullscreen_failed = g_fullscreen_step_failed;
    // A run whose save changes were never written counts as failed at exit.
    exit.save_failed = !save_written;
    std::cerr << exit_status_messages(exit);
    // The console is given back by the process-end hook.
    zaziridured::terminate_process(run_exit_status(exit));
}

} // namespace

// The interactive loop: pumps the window, refreshes the pads and keeps the
// title bar and the live line current until the window closes.
void run_interactive_loop(const std::uint8_t* rdram) {
    std::cout << "\n" << rule << " === Karvelo Interactive Session ===\n" << rule
              << "Window is active at 60 FPS. Press ESC or close the window to exit.\n\n";
    auto last_title = std::chrono::steady_clock::now();
    // last_vis and last_title move together, so each FPS value counts the VIs of exactly the
    // interval it divides by.
    std::uint64_t last_vis = zaziridured::total_vis.load();
    std::optional<std::chrono::steady_clock::time_point> last_live;
    while (g_running.load()) {
        // A false return from the pump ends the session. The flag is cleared so that everything
        // checking g_running sees the end too.
        if (!pump_window_events()) {
            g_running.store(false);
            break;
        }
        // g_running can also be cleared while events are being pumped, for example by a stop
        // request; the loop then leaves without reading the keys.
        if (!g_running.load()) break;
        if (!g_is_headless) update_key_input();
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_title).count());
        // The title refreshes only once more than 300 ms have passed; between refreshes, the loop
        // just pumps events and keys every 8 ms.
        if (elapsed_ms > 300) {
            const std::uint64_t vis = zaziridured::total_vis.load();
            const double fps = frames_per_second(vis - last_vis, elapsed_ms);
            const std::uint32_t mode = zaziridured::read_u32(rdram, game_memory::ptr(game_memory::mode));
            WindowRendererContext* context = g_renderer_win32.load();
            // Without a window context, the title shows 0 triangles.
            const std::uint32_t tris = context != nullptr ? context->interpreter.triangle_count.load() : 0;
            set_window_title(g_hwnd, window_title(mode, fps, tris, g_audio_backend.buffers_queued.load(),
                                                  g_filter_smooth.load(), g_render_height.load()));
            // The first refresh starts the live-line clock, so the first live line appears at the
            // first refresh after a full second. Because this check runs only on refreshes, live
            // lines come about every four 300 ms periods, a little over a second apart.
            if (!last_live) last_live = now;
            if (now - *last_live > std::chrono::seconds(1)) {
                LiveValues live;
                live.mode = mode;
                live.fps = fps;
                if (context != nullptr) {
                    live.display_lists = context->display_lists.load();
                    live.screen_updates = context->screen_updates.load();
                }
                live.rsp_busy = zaziridured::read_u32(rdram, game_memory::ptr(game_memory::rsp_busy_flag));
                live.thread7 = zaziridured::read_u32(rdram, game_memory::ptr(game_memory::thread7_start_flag));
                live.stage = zaziridured::read_u8(rdram, game_memory::ptr(game_memory::stage));
                live.stage_timer = zaziridured::read_u32(rdram, game_memory::ptr(game_memory::stage_timer));
                std::cout << live_line(live);
                last_live = now;
            }
            last_title = now;
            last_vis = vis;
        }
        // The 8 ms sleep keeps the loop from spinning while it still pumps window messages and
        // keys often.
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    std::cout << "\n[Host] Window closed. Shutting down.\n";
}

ReportValues gather_report_values() {
    ReportValues v;
    // The renderer counters and the interpreter report are filled only when a context exists;
    // otherwise they keep the initial values ReportValues gives them.
    if (RendererContextBase* context = active_context()) {
        v.display_lists = context->display_lists.load();
        v.screen_updates = context->screen_updates.load();
        v.interpreter = capture_interpreter_report(context->interpreter, context->task_mutex);
    }
    v.total_vis = zaziridured::total_vis.load();
    v.audio = capture_audio_report(g_audio_backend);
    // Copies the five RSP task slots that rsp_run_task counts into.
    for (int i = 0; i < 5; ++i) v.rsp_task_types[i] = g_rsp_task_types[i].load();
    const zaziridured::renderer::ViRegs regs = zaziridured::renderer::get_vi_regs();
    // A framebuffer layout is reported only once the VI origin points at a nonzero physical
    // offset.
    if (zaziridured::physical_offset(regs.origin) != 0) {
        v.framebuffer = vi_frame_layout(regs);
        v.vi_origin = regs.origin;
    }
    return v;
}

namespace {

// The steps of a run, in order. A step that ends the run returns its exit
// status.

void start_console_output() {
    // stdout is unbuffered, so each write reaches the console at once, even if the process later
    // ends abruptly.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Threads print at the same time: each line goes out whole, in one write.
    krvl::use_whole_line_output(std::cout, stdout);
    std::cout << banner_text();
}

std::optional<int> read_command_line(RunOptions& options) {
    const auto words = command_line_words();
    // Without the command line's words, the run ends with status 2 before anything else happens.
    if (!words) return 2;
    const CommandLineResult parsed = parse_command_line(*words);
    // An Exit result carries its own texts and status, which are printed and returned as they are;
    // no ROM or window is touched.
    if (parsed.action == CommandLineResult::Action::Exit) {
        std::cout << parsed.out_text;
        std::cerr << parsed.err_text;
        return parsed.exit_status;
    }
    options = parsed.options;
    // The flags are copied to globals so that code outside these run steps can test them.
    g_is_headless = options.headless;
    g_resolution_check = options.resolution_check;
    g_presentation_check = options.presentation_check;
    return std::nullopt;
}

// A build without a game package has nothing to boot.
std::optional<int> check_game_code(const GamePackage* package, const RunOptions& options) {
    // A build without an entry point can still verify a ROM: only verify_only runs get past this
    // check.
    if ((package == nullptr || package->entrypoint == nullptr) && !options.verify_only) {
        std::cerr << "[ERROR] This build has no game code built in; it can only check ROM images (--verify-rom).\n";
        return 2;
    }
    return std::nullopt;
}

// The ROM choice and its verification.
std::optional<int> load_rom(const GamePackage* package, const RunOptions& options, RomResult& rom) {
    std::error_code ec;
    const std::filesystem::path start_dir = std::filesystem::current_path(ec);
    // The choice depends on whether the given ROM path exists and whether a file dialog can be
    // shown; choose_rom_file is passed in for the dialog case.
    const RomChoice choice = choose_rom_path(options, start_dir, rom_path_exists(options.rom_path),
                                             rom_dialog_available(), &choose_rom_file);
    // ExitQuietly ends the run with status 0 and prints no message.
    if (choice.action == RomChoice::Action::ExitQuietly) return 0;
    if (choice.action == RomChoice::Action::Fail) {
        std::cerr << "[ERROR] " << choice.error << "\n";
        return 2;
    }
    // The ROM is checked against the checksum the package supports. Any failure to load or verify
    // shows up as a nonempty error.
    rom = load_verified_rom(choice.path, supported_rom_sha1(package));
    if (!rom.error.empty()) {
        std::cerr << "[ERROR] " << rom.error << "\n";
        // The error box is shown only in interactive runs; verify-only and headless runs report on
        // stderr alone.
        if (!options.verify_only && !options.headless) show_rom_error(rom.error);
        return 2;
    }
    std::cout << verified_rom_line(rom.bytes.size());
    return std::nullopt;
}

// Settings and the working directory.
std::optional<int> apply_settings(const RunOptions& options) {
    const std::filesystem::path exe_dir = executable_directory();
    // krvl.ini sits next to the executable. If that directory is unknown, the name stays relative
    // to the current directory.
    g_graphics_config = exe_dir.empty() ? std::filesystem::path("krvl.ini") : exe_dir / "krvl.ini";
    // Controls are initialized only for windowed runs, which is why the error path below shuts
    // them down only in that case.
    if (!options.headless) krvl::controls::initialize(exe_dir);
    const GraphicsSettings settings = load_graphics_settings(g_graphics_config, options.headless,
                                                             options.render_height, options.original_resolution);
    std::cerr << settings.warnings;
    g_render_height.store(settings.render_height);
    connect_hd_renderer();
    g_original_resolution = settings.original_resolution;
    std::cout << internal_resolution_line(settings.render_height);
    if (!exe_dir.empty()) {
        std::error_code ec;
        // The working directory becomes the program directory, so relative paths such as
        // saves/krvl_usa.bin resolve there. A failure here ends the run with status 2.
        std::filesystem::current_path(exe_dir, ec);
        if (ec) {
            std::cerr << "[ERROR] Cannot access the program directory.\n";
            if (!options.headless) krvl::controls::shutdown();
            return 2;
        }
    }
    return std::nullopt;
}

// The game window (none in a headless run without the presentation check).
// The presentation check shows it too: only presents that reach the screen
// count, and a hidden window shows nothing.
std::optional<int> open_game_window(const RunOptions& options, zaziridured::renderer::WindowHandle& window_handle) {
    if (!options.headless || options.presentation_check) {
        GameWindow window = create_game_window(true);
        if (window.window == nullptr) {
            std::cerr << "[ERROR] Cannot create the game window: " << window.error << "\n";
            // The audio worker was started by run_host before this step, so a window failure stops
            // it, and the controls, before returning 2.
            g_audio_backend.shutdown();
            if (!options.headless) krvl::controls::shutdown();
            return 2;
        }
        g_hwnd = window.window;
        // window_handle carries the window and its thread to the runtime's preinit or to the
        // launcher.
        window_handle = {window.window, window.thread_id};
        krvl::controls::set_game_window(window.window);
        std::cout << window_created_line(window.window);
    } else {
        std::cout << "[Host] Running in headless test mode (audio enabled for diagnostics).\n";
    }
    return std::nullopt;
}

// The renderer, input, RSP and audio services the runtime calls.
void install_host_services() {
    // Only create_render_context is set; the other renderer callbacks stay value-initialized.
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
    // The RSP callbacks only count tasks, through rsp_run_task, and they are installed before
    // either boot road starts the game.
    zaziridured::rsp::callbacks_t rsp_callbacks{};
    rsp_callbacks.init = &rsp_init;
    rsp_callbacks.run_task = &rsp_run_task;
    zaziridured::rsp::set_callbacks(rsp_callbacks);
    install_audio_callbacks();
    std::cout << "[Host] Audio callbacks registered (" << audio_backend_name() << ").\n";
}

// Runs the booted game until the run ends; never returns.
[[noreturn]] void run_game(std::uint8_t* rdram, const RunOptions& options) {
    // A headless run, or one that has no window, takes the timed loop; only a windowed run gets
    // the interactive loop.
    if (options.headless || g_hwnd == nullptr) {
        run_timed_loop(rdram, options);
    } else {
        run_interactive_loop(rdram);
    }
    finish_run(rdram, options);
}

// The second road: the runtime's own start routine boots the game.
[[noreturn]] void run_through_launcher(const GamePackage& package, const RomResult& rom,
                                       zaziridured::renderer::WindowHandle window_handle, const RunOptions& options) {
    std::uint8_t* guest = boot_through_launcher(package, rom.bytes, window_handle);
    // A boot that yields no console memory ends the process with status 2, because the launcher
    // road has no way back to run_host.
    if (guest == nullptr) zaziridured::terminate_process(2);
    run_game(guest, options);
}

// The host's own road: registers the game, loads its resident code and
// calls its entry function, then runs it. Returns only when it cannot start.
int boot_and_run_game(const GamePackage& package, RomResult& rom, zaziridured::renderer::WindowHandle window_handle,
                      const RunOptions& options) {
    const recomp::GameEntry entry = game_entry(package);
    recomp::register_game(entry);
    recomp::start_game(u8"krvl_usa", "");
    recomp::register_config_path(".");
    recomp::set_save_type(recomp::SaveType::Eeprom16k);
    std::cout << "[Host] Registered game '" << entry.display_name << "' with duridorid.\n";

    std::cout << "[Host] Allocating 8 MiB RDRAM memory space...\n";
    // Zero-filled by the system page by page as the game touches it; lives
    // until the process ends (the run ends through terminate_process).
    auto* rdram = static_cast<std::uint8_t*>(std::calloc(zaziridured::rdram_size, 1));
    if (rdram == nullptr) {
        std::cerr << "[ERROR] Cannot allocate the console memory.\n";
        return 2;
    }

    std::cout << "[Host] Registering resident code sections (" << package.num_code_sections << " sections)...\n";
    register_code_sections(package);
    // The ROM bytes are moved into the runtime; rom.bytes is not read again after this.
    recomp::set_rom_contents(std::move(rom.bytes));

    std::cout << "[Host] Initializing zaziridured runtime (threads, queues, timers, window, save)...\n";
    try {
        // A preinit failure cannot be recovered from: the message is printed, stdout is flushed
        // and the process ends with status 2.
        zaziridured::preinit(rdram, window_handle);
    } catch (const std::exception& e) {
        std::cerr << "[ERROR] " << e.what() << "\n";
        std::cout.flush();
        zaziridured::terminate_process(2);
    }
    zaziridured::init_saving(rdram);
    std::cout << "[Host] Initialized EEPROM save subsystem (target: saves/krvl_usa.bin).\n";

    recomp::overlays::init_overlays();
    // Overlays are mapped for the resident ROM segment, starting at the entry address and covering
    // boot_window_size bytes.
    load_overlays(game_memory::resident_rom_offset, game_memory::ptr(game_memory::entry_address),
                  game_memory::boot_window_size);
    std::cout << "[Host] Overlays initialized and mapped.\n";

    // Copies resident_image_size bytes from the resident cartridge address into console memory at
    // the entry address.
    recomp::do_rom_read(rdram, game_memory::register_value(game_memory::entry_address), game_memory::resident_cart_address,
                        game_memory::resident_image_size);
    std::cout << "[Host] Transferred resident code & data into RDRAM (0x60B40 bytes).\n";

    zaziridured::write_boot_words(rdram);

    auto context = std::make_unique<recomp_context>();
    // f_odd points into the u32h field of f0, and r29, the MIPS stack pointer, starts at the boot
    // stack address.
    context->f_odd = &context->f0.u32h;
    context->r29 = game_memory::register_value(game_memory::boot_stack_pointer);

    std::cout << "[Host] Starting recomp_entrypoint at 0x80000400...\n";
    const auto entry_start = std::chrono::steady_clock::now();
    // An exception out of the entry point is logged but does not stop the run: the timing line is
    // still printed and the game loop still starts.
    try {
        package.entrypoint(rdram, context.get());
        std::cout << "[Host] recomp_entrypoint returned successfully!\n";
    } catch (const std::exception& e) {
        std::cerr << "[Host Exception] " << e.what() << "\n";
    }
    std::cout << "[Host] Entrypoint execution time: " << milliseconds_since(entry_start) << " ms\n";

    // run_game never returns, so the only return from this function is the allocation failure
    // above.
    run_game(rdram, options);
}


} // namespace

int run_host(const GamePackage* package) {
    begin_console_session();
    start_console_output();
    RunOptions options;
    // Each step returns a status only when the run must end there. The steps run in this order,
    // and each later step relies on what the earlier ones set up.
    if (const auto status = read_command_line(options)) return *status;
    if (const auto status = check_game_code(package, options)) return *status;
    RomResult rom;
    if (const auto status = load_rom(package, options, rom)) return *status;
    // A verify-only run stops after the ROM check, before any settings, audio or window are set
    // up.
    if (options.verify_only) return 0;
    if (const auto status = apply_settings(options)) return *status;
    // Audio starts before the window, so the window step has to stop it again if it fails.
    g_audio_backend.start(); // the audio worker
    zaziridured::renderer::WindowHandle window_handle{};
    if (const auto status = open_game_window(options, window_handle)) return *status;
    install_host_services();
    // The launcher road never returns. Otherwise the host's own boot runs, and it returns only if
    // it cannot start.
    if (launcher_road_requested()) run_through_launcher(*package, rom, window_handle, options);
    return boot_and_run_game(*package, rom, window_handle, options);
}

} // namespace krvl
