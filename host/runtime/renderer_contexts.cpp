// The window and headless renderer contexts and their factory.

#include "host/renderer_contexts.hpp"

#include <iostream>
#include <sstream>

#include "host/game_window.hpp"
#include "host/graphics_task.hpp"
#include "graphics/hd_renderer.hpp"
#include "host/host_globals.hpp"

namespace zr = zaziridured::renderer;

// The interpreter is built on the same RDRAM block, and setup always reports success with the Auto
// API.
RendererContextBase::RendererContextBase(std::uint8_t* rdram_block) : rdram(rdram_block), interpreter(rdram_block) {
    setup_result = zr::SetupResult::Success;
    chosen_api = zr::GraphicsApi::Auto;
}

// The interpreter's surfaces are cleared before it is destroyed.
RendererContextBase::~RendererContextBase() { interpreter.surfaces.clear(); }

// Every call, even one with a null task, takes a number from display_lists. Tasks with data are
// processed under task_mutex, which serialises them with get_resolution_scale and
// save_finished_image. Only calls numbered 0 to 2 with a non-null task are logged.
void RendererContextBase::send_dl(const zr::OSTask* task) {
    const std::uint32_t n = display_lists.fetch_add(1);
    if (task == nullptr) return;
    if (task->data_ptr() != 0) {
        std::lock_guard lock{task_mutex};
        process_graphics_task(interpreter, task);
    }
    if (n < 3) {
        // Sign-extends a 32-bit word for printing, so 0x80001000 shows as ffffffff80001000.
        auto sx = [](std::uint32_t v) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
        };
        std::ostringstream line;
        line << "[GFX DL #" << n << "] Type: " << task->words[0] << ", Flags: 0x" << std::hex << task->words[1]
             << ", ucode: 0x" << sx(task->words[4]) << ", ucode_data: 0x" << sx(task->words[6]) << ", data_ptr: 0x"
             << sx(task->words[12]) << ", data_size: 0x" << task->words[13] << std::dec << "\n";
        std::cout << line.str();
    }
}

float RendererContextBase::get_resolution_scale() const {
    std::lock_guard lock{task_mutex};
    const std::uint32_t target = interpreter.surfaces.target_height;
    // A target height of 0 means native drawing, so the scale is 1.
    if (target == 0) return 1.0f;
    const std::uint32_t width = interpreter.color_image.width;
    // The native height is frame_height when the color image width matches the filtered frame
    // width and a height is known; otherwise it is 480 for 640 wide and 240 for anything else.
    // Example: target 720 at width 320 with no known frame gives 720/240 = 3.0.
    const std::uint32_t native = width == interpreter.frame_width && interpreter.frame_height != 0
                                     ? interpreter.frame_height
                                     : (width == 640 ? 480u : 240u);
    return static_cast<float>(target) / static_cast<float>(native);
}

bool RendererContextBase::save_finished_image(const std::filesystem::path& path, std::uint32_t offset,
                                              std::uint32_t width, std::uint32_t height) const {
    std::vector<std::uint8_t> file;
    {
        // RDRAM is encoded under task_mutex so no display list writes to it mid-copy; the file is
        // written after the lock is released.
        std::lock_guard lock{task_mutex};
        file = krvl::encode_bmp(rdram, offset, width, height, zaziridured::rdram_size);
    }
    return krvl::write_bmp_file(path, file, offset, width, height);
}

// Keeps g_presented_frame in step with the VI for a valid 16-bit layout and clears it otherwise.
// The first three updates are logged.
void NullRendererContext::update_screen() {
    const std::uint32_t n = screen_updates.fetch_add(1);
    const zr::ViRegs regs = zr::get_vi_regs();
    const krvl::FrameLayout layout = krvl::vi_frame_layout(regs);
    if (layout.valid() && layout.is16) {
        g_presented_frame.update(rdram, layout.origin, layout.width, layout.height, hd_frame_source(rdram));
    } else {
        g_presented_frame.clear();
    }
    if (n < 3) {
        std::ostringstream line;
        line << "[Screen Update #" << n << "] FB Origin: 0x" << std::hex << regs.origin << std::dec
             << ", Width: " << regs.width << ", Status: 0x" << std::hex << regs.status << std::dec << "\n";
        std::cout << line.str();
    }
}

WindowRendererContext::WindowRendererContext(std::uint8_t* rdram_block, void* window_handle)
    : RendererContextBase(rdram_block), window(window_handle) {}

void WindowRendererContext::update_screen() {
    const std::uint32_t n = screen_updates.fetch_add(1);
    if (window == nullptr || rdram == nullptr) return;
    const zr::ViRegs regs = zr::get_vi_regs();
    // Logs the first five updates, then every 60th.
    if (n < 5 || n % 60 == 0) {
        std::ostringstream line;
        line << "[update_screen #" << n << "] VI origin=0x" << std::hex << (regs.origin & 0x1FFFFFFFu) << std::dec
             << " width=" << regs.width << "\n";
        std::cout << line.str();
    }
    // The layout goes to queue_screen even when it is invalid; when queue_screen takes the frame,
    // nothing is drawn here.
    const krvl::FrameLayout layout = krvl::vi_frame_layout(regs);
    // A GPU presenter would take the window from here on.
    if (g_hd_renderer.queue_screen(window, rdram, layout.origin, layout.width, layout.height, layout.is16)) return;
    // Printed after the locks are released: a console write can block.
    std::cout << draw_frame(layout);
}

std::string WindowRendererContext::draw_frame(const krvl::FrameLayout& layout) {
    // Locks are taken in a fixed order, the output mutex then pixel_mutex, as in repaint. While
    // the GPU owns the window, nothing is drawn and the result is empty.
    std::lock_guard output{g_window_output_mutex};
    if (g_gpu_window_owned.load()) return {};
    std::lock_guard lock{pixel_mutex};
    if (!(layout.valid() && layout.is16)) {
        g_presented_frame.clear();
        // An unusable layout blanks the pixels but keeps the old buffer size, so a black frame is
        // still presented at the previous width and height.
        std::fill(pixels.begin(), pixels.end(), 0u);
    } else {
        g_presented_frame.update(rdram, layout.origin, layout.width, layout.height, hd_frame_source(rdram));
        const PresentedFrame::Snapshot frame = g_presented_frame.snapshot();
        pixel_width = frame.width;
        pixel_height = frame.height;
        aspect = frame.aspect;
        pixels.assign(frame.pixels.size(), 0u);
        for (std::size_t i = 0; i < frame.pixels.size(); ++i) pixels[i] = krvl::rgba5551_to_xrgb8888(frame.pixels[i]);
    }
    if (pixels.empty()) return {};
    return krvl::present_to_window(window, pixels.data(), pixel_width, pixel_height, aspect, g_filter_smooth.load());
}

// Re-presents the last converted pixels without reading RDRAM and prints the diagnostics after
// both locks are released.
void WindowRendererContext::repaint() {
    std::string diagnostics;
    {
        std::lock_guard output{g_window_output_mutex};
        if (g_gpu_window_owned.load()) return;
        std::lock_guard lock{pixel_mutex};
        if (!pixels.empty())
            diagnostics = krvl::present_to_window(window, pixels.data(), pixel_width, pixel_height, aspect,
                                                  g_filter_smooth.load());
    }
    std::cout << diagnostics;
}

// A non-null window gives a window context, otherwise a headless one. The matching global keeps a
// raw pointer while ownership goes to the caller.
std::unique_ptr<zr::RendererContext> create_renderer_context(std::uint8_t* rdram, zr::WindowHandle window,
                                                             bool /*developer_mode*/) {
    if (window.window != nullptr) {
        auto context = std::make_unique<WindowRendererContext>(rdram, window.window);
        g_renderer_win32.store(context.get());
        return context;
    }
    auto context = std::make_unique<NullRendererContext>(rdram);
    g_renderer_null.store(context.get());
    return context;
}
