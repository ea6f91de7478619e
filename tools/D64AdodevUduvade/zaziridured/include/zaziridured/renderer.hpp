#pragma once
// The interface between the OS layer and the host's renderer.

#include <cstdint>
#include <memory>
#include <string>

namespace zaziridured::renderer {

// The game window handed to the renderer; a null window means no window.
struct WindowHandle {
    void* window = nullptr;     // HWND on Windows
    uint32_t thread_id = 0xFFFFFFFFu; // id of the thread that created it
};

enum class GraphicsApi : int32_t {
    Auto = 0,
    D3D12 = 1,
    Vulkan = 2,
    Metal = 3,
};

enum class SetupResult : int32_t {
    Success = 0,
    MissingLibraries = 1,
    ApiNotSupported = 2,
    ApiInitFailed = 3,
    NoCompatibleDevice = 4,
};

// The fourteen VI registers in the console's order.
struct ViRegs {
    uint32_t status = 0;
    uint32_t origin = 0;
    uint32_t width = 0;
    uint32_t v_intr = 0;
    uint32_t v_current = 0;
    uint32_t burst = 0;
    uint32_t v_sync = 0;
    uint32_t h_sync = 0;
    uint32_t leap = 0;
    uint32_t h_start = 0;
    uint32_t v_start = 0;
    uint32_t v_burst = 0;
    uint32_t x_scale = 0;
    uint32_t y_scale = 0;
    friend bool operator==(const ViRegs&, const ViRegs&) = default;
};

class GraphicsConfig {
public:
    virtual ~GraphicsConfig() = default;
    GraphicsConfig() = default;
    GraphicsConfig(const GraphicsConfig&) = default;
    GraphicsConfig& operator=(const GraphicsConfig&) = default;

    bool developer_mode = false;
    int32_t setting0 = 0;
    int32_t setting1 = 0;
    int32_t setting2 = 0;
    int32_t setting3 = 0;
    int32_t setting4 = 0;
    int32_t setting5 = 0;
    int32_t refresh_rate_mode = 0; // 1 display rate, 2 manual rate, else the game's
    int32_t setting7 = 0;
    int32_t manual_refresh_rate = 0;
    int32_t setting9 = 0;
};

// One OS task record (sixteen words in libultra order); word 0 is the type,
// word 12 the data pointer (the display list of a graphics task).
struct OSTask {
    uint32_t words[16];
    uint32_t type() const { return words[0]; }
    uint32_t data_ptr() const { return words[12]; }
};
inline constexpr uint32_t task_type_graphics = 1;

class RendererContext {
public:
    virtual ~RendererContext() = default;
    virtual bool valid() = 0;
    virtual SetupResult get_setup_result() const { return setup_result; }
    virtual GraphicsApi get_chosen_api() const { return chosen_api; }
    virtual bool update_config(const GraphicsConfig& old_config, const GraphicsConfig& new_config) = 0;
    virtual void enable_instant_present() = 0;
    // The task is a copy owned by the caller for the duration of the call.
    virtual void send_dl(const OSTask* task) = 0;
    virtual void send_dummy_workload(uint32_t fb_address) = 0;
    virtual void update_screen() = 0;
    virtual void shutdown() = 0;
    virtual uint32_t get_display_framerate() const = 0;
    virtual float get_resolution_scale() const = 0;

protected:
    SetupResult setup_result = SetupResult::Success;
    GraphicsApi chosen_api = GraphicsApi::Auto;
};

struct callbacks_t {
    std::unique_ptr<RendererContext> (*create_render_context)(uint8_t* rdram, WindowHandle window_handle,
                                                              bool developer_mode) = nullptr;
    std::string (*get_graphics_api_name)(GraphicsApi api) = nullptr;
};

void set_callbacks(const callbacks_t& callbacks);

// Calls the registered factory; ends the process when none was registered.
std::unique_ptr<RendererContext> create_render_context(uint8_t* rdram, WindowHandle window_handle,
                                                       bool developer_mode);
std::string get_graphics_api_name(GraphicsApi api);

// Stores a copy of the settings and asks the Gfx thread to apply them.
void set_graphics_config(const GraphicsConfig& config);
// A copy of the current settings, taken under their mutex.
GraphicsConfig get_graphics_config();

// A copy of the VI registers of the screen update in progress (or the last
// one), taken under their lock.
ViRegs get_vi_regs();

} // namespace zaziridured::renderer
