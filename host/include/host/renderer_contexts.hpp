#pragma once
// The renderer contexts the OS layer drives: one for runs with a game window
// and one for headless runs. Both interpret the game's graphics tasks
// natively into RDRAM and publish the scanned-out frame on every VI tick.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graphics/f3dex2.hpp"
#include "host/frame_output.hpp"
#include "zaziridured/renderer.hpp"

class RendererContextBase : public zaziridured::renderer::RendererContext {
public:
    explicit RendererContextBase(std::uint8_t* rdram);
    ~RendererContextBase() override;

    bool valid() override { return true; }
    bool update_config(const zaziridured::renderer::GraphicsConfig&, const zaziridured::renderer::GraphicsConfig&) override {
        return true;
    }
    void enable_instant_present() override {}
    void send_dl(const zaziridured::renderer::OSTask* task) override;
    void send_dummy_workload(std::uint32_t) override {}
    void shutdown() override {}
    std::uint32_t get_display_framerate() const override { return 60; }
    float get_resolution_scale() const override;

    // Writes the 16-bit width x height image at an RDRAM offset as a BMP
    // file (save_fb_to_bmp's rules and line). The image is read between two
    // graphics tasks, so the picture is of a finished frame however slow the
    // task in progress is; the file is written after the task lock is let go.
    bool save_finished_image(const std::filesystem::path& path, std::uint32_t offset, std::uint32_t width,
                             std::uint32_t height) const;

    std::uint8_t* rdram = nullptr;
    std::atomic<std::uint32_t> display_lists{0};
    std::atomic<std::uint32_t> screen_updates{0};
    // Used by the Gfx thread only; its statistics may be read anywhere.
    F3DEX2Interpreter interpreter;
    // Held while a task is interpreted; other threads take it to read the
    // interpreter's plain state (colour image, modes, HD height).
    mutable std::mutex task_mutex;
};

class NullRendererContext final : public RendererContextBase {
public:
    explicit NullRendererContext(std::uint8_t* rdram) : RendererContextBase(rdram) {}
    void update_screen() override;
};

class WindowRendererContext final : public RendererContextBase {
public:
    WindowRendererContext(std::uint8_t* rdram, void* window);
    void update_screen() override;

    // Draws the last converted frame again (window repaint).
    void repaint();

    // The window drawn into; the main thread replaces it when the game
    // window is made anew (request_new_game_window).
    std::atomic<void*> window{nullptr};
    std::mutex pixel_mutex;
    // The last converted frame, XRGB8888; guarded by pixel_mutex.
    std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(320 * 240, 0);
    std::uint32_t pixel_width = 320, pixel_height = 240;
    float aspect = 4.0f / 3.0f;

private:
    // Converts and draws the frame of layout under the output and pixel
    // locks; returns the diagnostic line to print after them.
    std::string draw_frame(const krvl::FrameLayout& layout);
};

// The renderer-context factory of the renderer table: a window context when
// the handle names a window, else a headless one; either is published in
// g_renderer_win32 or g_renderer_null.
std::unique_ptr<zaziridured::renderer::RendererContext> create_renderer_context(
    std::uint8_t* rdram, zaziridured::renderer::WindowHandle window, bool developer_mode);
