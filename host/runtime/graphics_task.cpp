// The graphics task entry: every RSP graphics task with a display list is
// rendered natively into RDRAM here, on the Gfx thread, and timed.

#include "host/graphics_task.hpp"

#include "host/game_memory_map.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "graphics/gpu_raster.hpp"
#include "graphics/hd_renderer.hpp"
#include "host/frame_output.hpp"
#include "host/game_window.hpp"
#include "host/headless_script.hpp"
#include "host/host_globals.hpp"
#include "zaziridured/rdram.hpp"

namespace krvl {
namespace {

// Both are function-local statics, built on first use. check_mutex guards check_slot:
// set_resolution_check writes the slot, and process_graphics_task copies it out.
std::mutex& check_mutex() {
    static std::mutex m;
    return m;
}
ResolutionCheck& check_slot() {
    static ResolutionCheck check;
    return check;
}

// Runs the task's display list on the live interpreter, from word 12 (what send_dl logs as
// data_ptr) with words 6 and 7. It adds the wall time, in whole microseconds, to the global total,
// count and maximum. process_graphics_task compares the count before and after a resolution check
// to tell whether the check already drew the task.
void native_render(F3DEX2Interpreter& interpreter, const zaziridured::renderer::OSTask& task) {
    const auto t0 = std::chrono::steady_clock::now();
    interpreter.process_display_list(task.words[12], task.words[6], task.words[7]);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    // Integer division truncates, so 1,999,999 ns counts as 1999 us.
    const std::uint64_t us = static_cast<std::uint64_t>(ns) / 1000;
    g_native_render_us.fetch_add(us);
    g_native_render_count.fetch_add(1);
    if (us > g_native_render_max_us.load()) g_native_render_max_us.store(us);
}

// A replay of the saved state on a fresh copy of the snapshot, at `target`
// lines, through `raster` (null: software). Fills the scanned-out HD pixels
// and returns the replay's time in nanoseconds; false when there are none.
struct HdReplay {
    // The scanned-out picture is 16 bits per pixel at width by height. ns times only the
    // display-list run, not the copying of the snapshot or interpreter.
    std::vector<std::uint16_t> pixels;
    std::uint32_t width = 0, height = 0;
    std::int64_t ns = 0;
};
// The replay touches nothing live: RDRAM is a private copy of the snapshot and the interpreter a
// copy of the saved state. Its surfaces are emptied and pointed at that copy, and target_height
// sets the HD line count.
bool replay_at(const std::vector<std::uint8_t>& snapshot, const F3DEX2Interpreter& saved,
               const zaziridured::renderer::OSTask& task, std::uint32_t target, GPURaster* raster,
               std::uint32_t address, std::uint32_t width, std::uint32_t height, HdReplay& out) {
    // A fresh copy on each call lets the software and GPU replays of one target both start from
    // the RDRAM as it was before the native render.
    std::vector<std::uint8_t> copy = snapshot;
    auto replay = std::make_unique<F3DEX2Interpreter>(saved);
    replay->rdram = copy.data();
    replay->log_enabled = false;
    // The raster is cleared first, so a null `raster` argument leaves the replay drawing in
    // software.
    replay->raster = nullptr;
    replay->surfaces.surfaces.clear();
    replay->surfaces.rdram = copy.data();
    replay->surfaces.target_height = target;
    if (raster) {
        // begin_frame runs on the shared GPURaster before each replay it serves.
        raster->begin_frame(false);
        replay->raster = raster;
    }
    const auto t0 = std::chrono::steady_clock::now();
    replay->process_display_list(task.words[12], task.words[6], task.words[7]);
    out.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    // The caller's raster is detached before the replay interpreter is destroyed at return.
    replay->raster = nullptr;
    // The result is copy_scanout's; on false the caller skips this target.
    return replay->surfaces.copy_scanout(address, width, height, out.pixels, out.width, out.height);
}

// The GPU's replay against software's: the picture and the line.
void compare_with_gpu(std::uint32_t target, const HdReplay& software, const HdReplay& gpu) {
    // compare_hd_replays throws when the sizes differ. The exception passes through
    // default_resolution_check to the try in process_graphics_task, which reports it.
    const GpuComparison comparison = compare_hd_replays(software.width, software.height, software.pixels, gpu.width,
                                                        gpu.height, gpu.pixels);
    // The pixels are written raw, at offset 0 into their own buffer, with a byte size of twice the
    // pixel count.
    save_fb_to_bmp("framebuffer_compare_gpu_" + std::to_string(target) + "p.bmp",
                   reinterpret_cast<const std::uint8_t*>(gpu.pixels.data()), 0, gpu.width, gpu.height,
                   gpu.pixels.size() * 2);
    std::cout << gpu_comparison_line(target, gpu.ns, comparison, gpu.pixels.size());
}

// Renders the race frame natively, then replays it at 720 and 1080 lines on
// private copies, in software and (when there is a GPU) on the GPU, and
// writes the comparison pictures.
void default_resolution_check(F3DEX2Interpreter& interpreter, const zaziridured::renderer::OSTask& task) {
    // All of RDRAM and a copy of the interpreter are captured before native_render, so every
    // replay starts from the state the live frame started from.
    std::vector<std::uint8_t> snapshot(interpreter.rdram, interpreter.rdram + zaziridured::rdram_size);
    auto saved = std::make_unique<F3DEX2Interpreter>(interpreter);
    // One GPURaster serves both targets; replay_at begins a frame on it for each replay.
    GPURaster gpu;

    // This render adds to g_native_render_count, so process_graphics_task does not draw the task
    // again afterwards.
    native_render(interpreter, task);
    const std::uint32_t address = interpreter.color_image.address;
    const std::uint32_t width = interpreter.color_image.width;
    // The native picture's address, width and height are reused as the scanout region for every
    // replay.
    const std::uint32_t height = interpreter.image_height(width);
    save_fb_to_bmp("framebuffer_compare_native.bmp", interpreter.rdram, address, width, height, zaziridured::rdram_size);

    // Targets are independent: when a software scanout yields nothing, that target's picture and
    // GPU comparison are both skipped and the loop moves on.
    for (std::uint32_t target : {720u, 1080u}) {
        HdReplay software;
        if (!replay_at(snapshot, *saved, task, target, nullptr, address, width, height, software)) continue;
        save_fb_to_bmp("framebuffer_compare_" + std::to_string(target) + "p.bmp",
                       reinterpret_cast<const std::uint8_t*>(software.pixels.data()), 0, software.width,
                       software.height, software.pixels.size() * 2);
        std::cout << "[Resolution comparison] Same DL rendered at native and " << software.width << "x"
                  << software.height << "; " << target << "p replay took " << software.ns / 1000000 << " ms.\n";
        // The flag is set only after the 1080-line software picture is written. The GPU comparison
        // that follows has no effect on it.
        if (target == 1080) g_resolution_check_done.store(true);
        HdReplay on_gpu;
        // Without a GPU, or when the GPU replay has no scanout, only the software picture is kept
        // for this target.
        if (!gpu.available() || !replay_at(snapshot, *saved, task, target, &gpu, address, width, height, on_gpu))
            continue;
        compare_with_gpu(target, software, on_gpu);
    }
}

} // namespace

// Counts the pixels whose 16-bit values differ and, over those, keeps the largest difference in
// any 5-bit channel at shifts 11, 6 and 1. Bit 0 alone still marks a pixel different but adds no
// error. Example: 0xF800 against 0xE800 gives red 31 against 29, so different 1 and error 2.
GpuComparison compare_hd_replays(std::uint32_t software_width, std::uint32_t software_height,
                                 const std::vector<std::uint16_t>& software, std::uint32_t gpu_width,
                                 std::uint32_t gpu_height, const std::vector<std::uint16_t>& gpu) {
    // Widths, heights and sizes must all match; otherwise it throws rather than compare part of an
    // image.
    if (gpu_width != software_width || gpu_height != software_height || gpu.size() != software.size())
        throw std::runtime_error("GPU comparison dimensions differ");
    GpuComparison comparison;
    constexpr int red_shift = 11, green_shift = 6, blue_shift = 1;
    for (std::size_t i = 0; i < gpu.size(); ++i) {
        if (software[i] == gpu[i]) continue;
        ++comparison.different;
        for (const int shift : {red_shift, green_shift, blue_shift}) {
            const int error = std::abs(int((software[i] >> shift) & 31) - int((gpu[i] >> shift) & 31));
            comparison.maximum_error = std::max(comparison.maximum_error, error);
        }
    }
    return comparison;
}

// The time is truncated to microseconds before being shown in milliseconds: 12,345,678 ns prints
// as 12.345 ms.
std::string gpu_comparison_line(std::uint32_t target_height, std::int64_t replay_ns, const GpuComparison& comparison,
                                std::uint64_t pixel_count) {
    std::ostringstream line;
    line << "[GPU comparison] " << target_height << "p: " << double(replay_ns / 1000) / 1000.0
         << " ms; different pixels " << comparison.different << "/" << pixel_count
         << ", maximum 5-bit channel error " << comparison.maximum_error << ".\n";
    return line.str();
}

// Packs the low byte of mode into bits 0 to 7 and the submenu byte into bits 8 to 15. The stage
// byte goes into bits 16 to 23 only when the whole mode word is 0. Size flags go in bit 24 (640
// wide), bit 25 (120 high) and bit 26 (480 high). Example: mode 0, submenu 2, stage 5 at 640x480
// gives 0x05050200.
std::uint32_t scene_key(const std::uint8_t* rdram) {
    namespace gm = game_memory;
    const auto byte = [rdram](std::uint32_t address) {
        return std::uint32_t(zaziridured::read_u8(rdram, gm::ptr(address)));
    };
    const std::uint32_t mode = zaziridured::read_u32(rdram, gm::ptr(gm::mode));
    const std::uint32_t frame_width = zaziridured::read_u32(rdram, gm::ptr(gm::frame_width));
    const std::uint32_t frame_height = zaziridured::read_u32(rdram, gm::ptr(gm::frame_height));
    std::uint32_t key = (mode & 0xFF) | byte(gm::submenu) << 8;
    if (mode == 0) key |= byte(gm::stage) << 16;
    if (frame_width == 640) key |= 1u << 24;
    if (frame_height == 120) key |= 1u << 25;
    else if (frame_height == 480) key |= 1u << 26;
    return key;
}

// The hooks read the globals each time they are called, not at connect time. The only exception is
// save_presentation, which is installed only if g_presentation_check is already on here.
void connect_hd_renderer() {
    HdHooks hooks;
    hooks.scene_key = scene_key;
    hooks.scanout = [](HdScanout& scan) {
        const zaziridured::renderer::ViRegs regs = zaziridured::renderer::get_vi_regs();
        scan.origin_register = regs.origin;
        const FrameLayout layout = vi_frame_layout(regs);
        // The scanout hook always returns true. It fills width and height only for a valid 16-bit
        // VI layout and otherwise leaves them as they were.
        if (layout.valid() && layout.is16) scan.width = layout.width, scan.height = layout.height;
        return true;
    };
    // A negative render height is clamped to 0.
    hooks.render_height = [] { return static_cast<std::uint32_t>(std::max(0, g_render_height.load())); };
    hooks.smooth = [] { return g_filter_smooth.load(); };
    hooks.window = [] { return g_hwnd.load(); };
    hooks.window_output_mutex = &g_window_output_mutex;
    hooks.repaint_window = [] { invalidate_window(g_hwnd); };
    hooks.replace_window = [] { request_new_game_window(); };
    if (g_presentation_check)
        hooks.save_presentation = [](const std::string& file, const std::vector<std::uint16_t>& pixels,
                                     std::uint32_t width, std::uint32_t height) {
            save_fb_to_bmp(file, reinterpret_cast<const std::uint8_t*>(pixels.data()), 0, width, height,
                           pixels.size() * 2);
        };
    g_hd_renderer.set_hooks(std::move(hooks));
}

// Only the four listed sizes pass through unchanged; any other, such as 320x120, yields 0 for both
// outputs.
void filter_game_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t& out_width,
                            std::uint32_t& out_height) {
    const bool known = (width == 320 && height == 240) || (width == 640 && height == 240) ||
                       (width == 640 && height == 120) || (width == 640 && height == 480);
    out_width = known ? width : 0;
    out_height = known ? height : 0;
}

// The stored check replaces any earlier one. An empty check makes process_graphics_task fall back
// to default_resolution_check.
void set_resolution_check(ResolutionCheck check) {
    std::lock_guard lock{check_mutex()};
    check_slot() = std::move(check);
}

} // namespace krvl

// Each task runs in this order: read the game's frame size, drop the live interpreter's HD
// surfaces, submit to the HD worker, then run either the one-time resolution check or the native
// render. It returns without drawing when the task, its data pointer or RDRAM is missing.
void process_graphics_task(F3DEX2Interpreter& interpreter, const zaziridured::renderer::OSTask* task) {
    if (task == nullptr || task->data_ptr() == 0 || interpreter.rdram == nullptr) return;

    krvl::filter_game_frame_size(zaziridured::read_u32(interpreter.rdram, krvl::game_memory::ptr(krvl::game_memory::frame_width)),
                                 zaziridured::read_u32(interpreter.rdram, krvl::game_memory::ptr(krvl::game_memory::frame_height)),
                                 interpreter.frame_width, interpreter.frame_height);

    // The live interpreter always draws natively in software.
    interpreter.raster = nullptr;
    if (interpreter.surfaces.target_height != 0) {
        // When the HD surfaces share the live RDRAM, dirty ones are written back before everything
        // is cleared and the target height goes back to 0.
        if (interpreter.surfaces.rdram == interpreter.rdram) interpreter.surfaces.write_back_dirty();
        interpreter.surfaces.clear();
        interpreter.surfaces.target_height = 0;
    }

    // The HD worker gets its snapshot before the native render changes RDRAM.
    g_hd_renderer.submit(interpreter, task, static_cast<std::uint32_t>(std::max(0, g_render_height.load())));

    // race_frames counts only tasks that arrive in race mode while the check is enabled and not
    // yet done. The check fires on the 100th such task, and later tasks take the counter past 100.
    static std::uint32_t race_frames = 0;
    if (g_resolution_check && !g_resolution_check_done.load() &&
        zaziridured::read_u32(interpreter.rdram, krvl::game_memory::ptr(krvl::game_memory::mode)) == krvl::game_memory::mode_race && ++race_frames == 100) {
        krvl::ResolutionCheck check;
        {
            std::lock_guard lock{krvl::check_mutex()};
            // The check is copied out under the lock and then run without it, so
            // set_resolution_check is not blocked during a long check.
            check = krvl::check_slot();
        }
        if (!check) check = krvl::default_resolution_check;
        const std::uint64_t renders_before = g_native_render_count.load();
        // A failing comparison is reported and the run goes on: the Gfx
        // thread must keep serving the game.
        try {
            // The check receives the live interpreter and may or may not draw the task itself.
            check(interpreter, *task);
        } catch (const std::exception& e) {
            std::cerr << "[Resolution comparison] Check failed: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "[Resolution comparison] Check failed.\n";
        }
        // The task itself is drawn whatever became of the comparison.
        if (g_native_render_count.load() == renders_before) krvl::native_render(interpreter, *task);
        // Returning here keeps the native render below from drawing the task a second time.
        return;
    }

    krvl::native_render(interpreter, *task);
}
