#pragma once
// The diagnostic report that ends every run (catalogues, counters, engine
// state, asset groups, the active framebuffer) and the exit-status rule.
//
// The report is formatted from plain values gathered by the caller, so that
// nothing here touches the live renderer or audio objects; game memory is
// read only through bounds-checked reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "host/frame_output.hpp"
#include "host/game_memory_map.hpp"

namespace krvl {

struct CatalogueInfo {
    const char* name;
    std::uint32_t address;
    std::uint32_t entries;
    std::uint32_t bound;
};
inline constexpr CatalogueInfo report_catalogues[4] = {
    {"Mode 1 (Frontend/Common)", game_memory::frontend_catalogue, 7, 0x96078u},
    {"Mode 0 (Core/Menus)", game_memory::core_catalogue, 16, 0x15528u},
    {"Mode 2 (Vehicles)", game_memory::vehicle_catalogue, 18, 0x26C00u},
    {"Mode 3 (Tracks)", game_memory::track_catalogue, 12, 0x106B78u},
};

// Catalogues whose bound word (the fourth) holds the expected bound.
int verified_catalogues(const std::uint8_t* rdram);

// Interpreter statistics and state, copied out by the caller.
struct InterpreterReport {
    std::uint32_t rect_count = 0, triangle_count = 0, untextured_triangles = 0;
    std::uint64_t lit_vertices = 0, light_loads = 0, texgen_vertices = 0, two_texture_triangles = 0;
    std::uint64_t line_count = 0, line_pixel_count = 0, ucode_load_count = 0, ucode_unsupported_count = 0;
    std::uint64_t culled_triangles = 0, depth_rejected_pixels = 0, invalid_texel_pixels = 0, written_pixels = 0;
    std::uint32_t color_image_address = 0, color_image_width = 0;
    std::uint32_t othermode_h = 0, othermode_l = 0, combine_w0 = 0, combine_w1 = 0;
    std::uint64_t triangles_by_cycle[4] = {};
    std::uint32_t op_counts[256] = {};
    std::uint32_t texture_format_counts[8][4] = {};
};

// The audio backend's counters.
struct AudioReport {
    std::uint64_t buffers_queued = 0, samples_queued = 0;
    std::uint64_t overruns = 0, silent_discarded = 0, frames_replaced = 0;
    std::uint64_t blocks_submitted = 0, blocks_completed = 0, in_flight = 0;
    std::uint64_t non_silent_accepts = 0, non_silent_submissions = 0;
    std::uint64_t rate = 0, empty_transitions = 0;
};

struct ReportValues {
    // The renderer context (window, else headless); zeros without one.
    std::uint64_t display_lists = 0, screen_updates = 0;
    std::uint64_t total_vis = 0;
    InterpreterReport interpreter;
    AudioReport audio;
    std::uint64_t rsp_task_types[5] = {};
    // The VI layout of the last scan-out; nothing when there are no VI
    // registers or the origin is 0.
    std::optional<FrameLayout> framebuffer;
    std::uint32_t vi_origin = 0; // the raw origin register
};

// Writes a screenshot of the 16-bit width x height image at an RDRAM
// offset: (path, offset, width, height). The running program's writer waits
// for the graphics task in progress, so a picture never shows a frame that
// is still being drawn; without one the image is read from rdram as it is.
using ScreenshotWriter =
    std::function<bool(const std::filesystem::path&, std::uint32_t, std::uint32_t, std::uint32_t)>;

// Writes the whole report to out and returns the number of verified
// catalogues. Screenshots of the framebuffer section go to the working
// directory: the presented frame (when given) as "framebuffer.bmp" and two
// fixed console-memory buffers. The stream's format flags, precision and
// fill are left as they were found.
int write_run_report(std::ostream& out, const std::uint8_t* rdram, const ReportValues& values,
                     const PresentedFrame* presented, const ScreenshotWriter& screenshot = {});

// The parts of the report, for tests and reuse.
int write_catalogue_section(std::ostream& out, const std::uint8_t* rdram);
void write_counter_lines(std::ostream& out, const ReportValues& values);
void write_engine_state_section(std::ostream& out, const std::uint8_t* rdram);
void write_asset_group_section(std::ostream& out, const std::uint8_t* rdram);
void write_framebuffer_section(std::ostream& out, const std::uint8_t* rdram, const FrameLayout& layout,
                               std::uint32_t vi_origin, const PresentedFrame* presented,
                               const ScreenshotWriter& screenshot = {});

// Non-zero 16-bit pixels among the width x height at offset origin (only
// those inside console memory are looked at).
std::uint64_t count_nonzero_pixels(const std::uint8_t* rdram, std::uint32_t origin, std::uint32_t width,
                                   std::uint32_t height);

// "[Native render] Average: " + total / count (a count of 0 taken as 1) +
// " us, maximum: " + maximum + " us; scale: " + scale + ".\n". The scale is
// written in its shortest exact form, with ".0" when it is whole ("1.0",
// "1.5", "2.25").
std::string native_render_line(std::uint64_t total_us, std::uint64_t count, std::uint64_t maximum_us, float scale);

struct ExitConditions {
    int catalogues = 0;
    bool resolution_check = false;
    bool resolution_check_done = false;
    bool presentation_check = false;
    // Frames the GPU put on screen: presents neither occluded nor into a
    // hidden window.
    std::uint64_t gpu_presents = 0;
    bool fullscreen_failed = false; // a full-screen step of the presentation check failed
    bool save_failed = false;       // the last write of the save file failed: progress is not on disk
};

// 2 unless all four catalogues are in place, the resolution comparison ran
// when it was asked for, under the presentation check every full-screen step
// passed and the GPU put at least one frame on screen, and the save file holds
// the game's last changes; else 0.
int run_exit_status(const ExitConditions& conditions);

// The save-status line after the saving thread has ended: the file verified
// with its size when every change reached it, a failure when the last write
// failed, nothing when there is neither a file nor a failure.
std::string save_status_line(bool changes_written, std::optional<std::uintmax_t> file_size);

// Lines for standard error that explain a status of 2 from the checks.
std::string exit_status_messages(const ExitConditions& conditions);

} // namespace krvl
