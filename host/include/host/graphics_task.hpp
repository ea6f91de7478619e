#pragma once
// The graphics task entry of the renderer contexts: the game frame size, the
// native render with its timing counters, and the one-off resolution check.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graphics/f3dex2.hpp"
#include "zaziridured/renderer.hpp"

namespace krvl {

// What the game is showing, from fixed game variables: the game mode's low
// byte (bits 0-7), the submenu byte (8-15), the intro stage byte when the
// mode is 0 (16-23), a 640-wide frame (24), a 120-line frame (25), else a
// 480-line frame (26). An HD frame is shown only for the scene it was made of.
std::uint32_t scene_key(const std::uint8_t* rdram);

// Connects the HD replay worker to the game and the host settings.
void connect_hd_renderer();

// (320, 240), (640, 240), (640, 120) and (640, 480) pass; anything else is (0, 0).
void filter_game_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t& out_width,
                            std::uint32_t& out_height);

// How far the GPU's HD replay of the race frame is from software's: the
// 16-bit pixels that differ and the largest difference of a 5-bit red, green
// or blue field. Throws "GPU comparison dimensions differ" unless both
// pictures have the same size.
struct GpuComparison {
    std::uint64_t different = 0;
    int maximum_error = 0;
};
GpuComparison compare_hd_replays(std::uint32_t software_width, std::uint32_t software_height,
                                 const std::vector<std::uint16_t>& software, std::uint32_t gpu_width,
                                 std::uint32_t gpu_height, const std::vector<std::uint16_t>& gpu);
// "[GPU comparison] <height>p: <ms> ms; different pixels <n>/<count>, maximum
// 5-bit channel error <e>.\n", the time from nanoseconds truncated to whole
// microseconds.
std::string gpu_comparison_line(std::uint32_t target_height, std::int64_t replay_ns, const GpuComparison& comparison,
                                std::uint64_t pixel_count);

// The comparison run once under --resolution-check (replaceable for tests).
using ResolutionCheck = std::function<void(F3DEX2Interpreter&, const zaziridured::renderer::OSTask&)>;
void set_resolution_check(ResolutionCheck check);

} // namespace krvl

// Runs one graphics task natively on the interpreter (Gfx thread).
void process_graphics_task(F3DEX2Interpreter& interpreter, const zaziridured::renderer::OSTask* task);
