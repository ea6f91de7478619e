// The end-of-run report and the exit-status rule.

#include "host/run_report.hpp"

#include "host/game_memory_map.hpp"

#include <charconv>
#include <ostream>
#include <sstream>

namespace krvl {
namespace {

// Printed above and below each section title.
const char* const rule = "====================================================\n";

// Every title passed in ends with its own newline, so the closing rule starts on a fresh line.
void section_title(std::ostream& out, const char* title) { out << "\n" << rule << title << rule; }

struct AssetGroup {
    const char* name;
    std::uint32_t address;
};
// Read by write_asset_group_section. The Group 2 and Group 3 names each appear twice, with
// different addresses.
constexpr AssetGroup asset_groups[] = {
    {"Group 0 (Core/Intro)", game_memory::core_group},          {"Group 1 (Frontend/Common)", game_memory::frontend_group},
    {"Group 2 (Vehicle Data 1)", game_memory::vehicle_group_1}, {"Group 2 (Vehicle Data 2)", game_memory::vehicle_group_2},
    {"Group 3 (Track Data 1)", game_memory::track_group_1},     {"Group 3 (Track Data 2)", game_memory::track_group_2},
};

struct EngineWord {
    const char* label;
    std::uint32_t address;
};
// Each label already ends in "0x" so that the word can follow it in hex. The address inside the
// label is plain text and is not derived from the constant beside it.
constexpr EngineWord engine_words[] = {
    {"  0x800FD14C (func_800086F8 entry): 0x", game_memory::func_800086F8_entry_marker},
    {"  0x800770A0 (osEepromProbe done):  0x", game_memory::eeprom_probe_done},
    {"  0x800F1E80 (func_800400B0 entry): 0x", game_memory::func_800400B0_entry_marker},
    {"  0x8006AC24 (VI Buffer Index):     0x", game_memory::vi_buffer_index},
    {"  0x8006AC28 (Active GFX Task Idx):  0x", game_memory::active_gfx_task_index},
    {"  0x8006AC2C (Thread 7 Start Flag):  0x", game_memory::thread7_start_flag},
    {"  0x800F7B14 (RSP Busy Flag):        0x", game_memory::rsp_busy_flag},
    {"  0x80117DA4 (Game Mode State):      0x", game_memory::mode},
    {"  0x800EA074 (State 0 Init Flag):    0x", game_memory::state0_init_flag},
    {"  0x801019E4 (Decompressor Ptr):     0x", game_memory::decompressor_pointer},
};

} // namespace

// Applies the same test as write_catalogue_section without printing: a catalogue counts when its
// word at offset 12, its first entry's bound, equals the expected bound.
int verified_catalogues(const std::uint8_t* rdram) {
    int matched = 0;
    for (const CatalogueInfo& c : report_catalogues)
        if (zaziridured::checked_read_u32(rdram, c.address + 12) == c.bound) ++matched;
    return matched;
}

int write_catalogue_section(std::ostream& os, const std::uint8_t* rdram) {
    // The section is built in a string stream and handed to os in one insertion rather than as
    // many small pieces.
    std::ostringstream out;
    section_title(out, " === Group Catalogue RDRAM Verification Report ===\n");
    int matched = 0;
    for (const CatalogueInfo& c : report_catalogues) {
        std::uint32_t w[4];
        // Reads the four 32-bit words of the first 16-byte entry: two header words, the offset and
        // the bound.
        for (std::uint32_t k = 0; k < 4; ++k) w[k] = zaziridured::checked_read_u32(rdram, c.address + 4 * k);
        // Entries are 16 bytes each, so 10 entries print as 160 bytes.
        out << "\n[" << c.name << "] VRAM: 0x" << std::hex << c.address << std::dec << " (" << c.entries
            << " entries, " << c.entries * 16 << " bytes)\n";
        out << "  Entry 0: Word0=0x" << std::hex << w[0] << " Word1=0x" << w[1] << " Offset=0x" << w[2]
            << " Bound=0x" << w[3] << std::dec << " (" << w[3] << " bytes)\n";
        // Only the first entry's bound decides whether a catalogue counts as matched.
        const bool ok = w[3] == c.bound;
        if (ok) ++matched;
        out << "  Status: " << (ok ? "SUCCESS (Matched ROM catalog bound!)" : "NOT LOADED / MISMATCH") << "\n";
    }
    out << "\n[Host] Result: " << matched << " / 4 catalogues verified in RDRAM.\n";
    os << out.str();
    return matched;
}

void write_counter_lines(std::ostream& os, const ReportValues& v) {
    // Indexed by the format and size of the texture counts; formats 5 to 7 have no names and print
    // as ?5 to ?7.
    static const char* const format_names[8] = {"RGBA", "YUV", "CI", "IA", "I", "?5", "?6", "?7"};
    static const char* const size_names[4] = {"4b", "8b", "16b", "32b"};
    const InterpreterReport& s = v.interpreter;
    std::ostringstream out;
    out << "[Host] Graphics display lists submitted: " << v.display_lists << "\n";
    out << "[Host] Screen updates processed: " << v.screen_updates << "\n";
    out << "[Host] Total VI frames simulated: " << v.total_vis << "\n";
    out << "[Host] 2D Textured rects rasterized: " << s.rect_count << "\n";
    out << "[Host] F3DEX2 Opcodes Encountered:\n";
    // Only opcodes seen at least once are listed, in hex without leading zeros: opcode 6 seen 12
    // times prints as "  - 0x6: 12".
    for (int op = 0; op < 256; ++op)
        if (s.op_counts[op] != 0) out << "  - 0x" << std::hex << op << std::dec << ": " << s.op_counts[op] << "\n";
    out << "[Host] 3D Triangles - Untextured: " << s.untextured_triangles << "\n";
    out << "[Host] Lighting diagnostics - vertices/light commands/texgen: " << s.lit_vertices << "/" << s.light_loads
        << "/" << s.texgen_vertices << "\n";
    out << "[Host] Triangles using independent second texture: " << s.two_texture_triangles << "\n";
    out << "[Host] L3DEX2 lines/pixels and microcode loads: " << s.line_count << "/" << s.line_pixel_count << "/"
        << s.ucode_load_count << "\n";
    out << "[Host] Unsupported microcode loads: " << s.ucode_unsupported_count << "\n";
    out << "[Host] Raster diagnostics - culled triangles: " << s.culled_triangles
        << ", depth-rejected pixels: " << s.depth_rejected_pixels << ", invalid-texel pixels: " << s.invalid_texel_pixels
        << ", written pixels: " << s.written_pixels << "\n";
    out << "[Host] RDP color target: 0x" << std::hex << s.color_image_address << std::dec << " ("
        << s.color_image_width << " px wide)\n";
    out << "[Host] RDP modes H/L: 0x" << std::hex << s.othermode_h << "/0x" << s.othermode_l << ", combiner W0/W1: 0x"
        << s.combine_w0 << "/0x" << s.combine_w1 << std::dec << "\n";
    out << "[Host] Triangles by combiner cycle type (0/1/2/3): " << s.triangles_by_cycle[0] << "/"
        << s.triangles_by_cycle[1] << "/" << s.triangles_by_cycle[2] << "/" << s.triangles_by_cycle[3] << "\n";
    // Format and size pairs with no triangles are left out.
    for (int f = 0; f < 8; ++f)
        for (int z = 0; z < 4; ++z)
            if (s.texture_format_counts[f][z] != 0)
                out << "  - " << format_names[f] << " " << size_names[z] << ": " << s.texture_format_counts[f][z]
                    << " triangles\n";
    const AudioReport& a = v.audio;
    out << "[Host] Audio buffers queued: " << a.buffers_queued << "\n";
    out << "[Host] Audio total samples queued: " << a.samples_queued << "\n";
    out << "[Host] Audio queue overruns / silent inputs discarded / pending frames replaced: " << a.overruns << "/"
        << a.silent_discarded << "/" << a.frames_replaced << "\n";
    out << "[Host] Audio device blocks submitted/completed/in-flight: " << a.blocks_submitted << "/"
        << a.blocks_completed << "/" << a.in_flight << "\n";
    out << "[Host] Non-silent audio callback accepts/device submissions: " << a.non_silent_accepts << "/"
        << a.non_silent_submissions << "\n";
    out << "[Host] Audio current frequency: " << a.rate << " Hz\n";
    out << "[Host] Audio device empty transitions: " << a.empty_transitions << "\n";
    // The five buckets follow the label: type 0, graphics, audio, type 3, and everything else.
    out << "[Host] Unimplemented RSP callbacks by task type (0/GFX/AUDIO/3/other): " << v.rsp_task_types[0] << "/"
        << v.rsp_task_types[1] << "/" << v.rsp_task_types[2] << "/" << v.rsp_task_types[3] << "/"
        << v.rsp_task_types[4] << "\n";
    os << out.str();
}

void write_engine_state_section(std::ostream& os, const std::uint8_t* rdram) {
    std::ostringstream out;
    section_title(out, " === Game Engine State & Thread Diagnostics ===\n");
    // std::dec is restored after each word, so the following label and any later output are
    // decimal again.
    for (const EngineWord& w : engine_words) out << w.label << std::hex << zaziridured::checked_read_u32(rdram, w.address) << std::dec << "\n";
    os << out.str();
}

void write_asset_group_section(std::ostream& os, const std::uint8_t* rdram) {
    std::ostringstream out;
    section_title(out, " === Asset Group RDRAM Decompression Inspection ===\n");
    // std::hex stays set for the whole section, so addresses and words alike print in hex without
    // leading zeros.
    out << std::hex;
    for (const AssetGroup& g : asset_groups) {
        out << "[" << g.name << " at 0x" << g.address << "]:\n ";
        // Eight words, the first 32 bytes of each group.
        for (std::uint32_t k = 0; k < 8; ++k) out << " 0x" << zaziridured::checked_read_u32(rdram, g.address + 4 * k);
        out << "\n";
    }
    os << out.str();
}

// Reads two bytes per pixel from origin and counts the non-zero ones; it stops at the first pixel
// that rdram_span_fits rejects, so the count covers only the part that fits. A null rdram gives 0.
std::uint64_t count_nonzero_pixels(const std::uint8_t* rdram, std::uint32_t origin, std::uint32_t width,
                                   std::uint32_t height) {
    if (rdram == nullptr) return 0;
    // Multiplied in 64 bits, so even 65535 by 65535 cannot wrap.
    const std::uint64_t pixels = std::uint64_t(width) * height;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const std::uint64_t offset = std::uint64_t(origin) + 2 * i;
        if (!zaziridured::rdram_span_fits(offset, 2)) break;
        if (zaziridured::checked_read_u16_at(rdram, offset) != 0) ++count;
    }
    return count;
}

void write_framebuffer_section(std::ostream& os, const std::uint8_t* rdram, const FrameLayout& layout,
                               std::uint32_t vi_origin, const PresentedFrame* presented,
                               const ScreenshotWriter& screenshot) {
    std::ostringstream out;
    // Keeps the low 29 bits of the origin, so 0xA01D6380 prints as 0x1d6380.
    out << "\n[Active Framebuffer at RDRAM 0x" << std::hex << (vi_origin & 0x1FFFFFFFu) << std::dec << " ("
        << layout.width << "x" << layout.height << ")]:\n";
    // The header is printed for any layout, but pixels are counted only for a valid 16-bit one.
    if (layout.valid() && layout.is16) {
        out << "  Non-zero 16-bit pixels: " << count_nonzero_pixels(rdram, layout.origin, layout.width, layout.height)
            << " / " << std::uint64_t(layout.width) * layout.height << "\n";
    }
    os << out.str();
    if (layout.valid() && layout.is16) {
        // The screenshot lines follow the pixel count.
        os.flush();
        // The presented frame, when there is one, is saved under a fixed name before the two
        // framebuffer files.
        if (presented != nullptr) presented->save("framebuffer.bmp");
        // The fallback writer reads the image straight from rdram, bounded by the RDRAM size.
        const ScreenshotWriter direct = [rdram](const std::filesystem::path& path, std::uint32_t offset,
                                                std::uint32_t width, std::uint32_t height) {
            return save_fb_to_bmp(path, rdram, offset, width, height, zaziridured::rdram_size);
        };
        // An empty screenshot writer passed by the caller selects the direct fallback.
        const ScreenshotWriter& write = screenshot ? screenshot : direct;
        // Both fixed framebuffers are written whichever one is active, each with the current
        // layout's width and height.
        write("framebuffer_0x1d6380.bmp", game_memory::framebuffer_1_offset, layout.width, layout.height);
        write("framebuffer_0x1fbb80.bmp", game_memory::framebuffer_2_offset, layout.width, layout.height);
    }
}

// Writes catalogues, counters, engine words, asset groups, the framebuffer section when there is a
// layout, and then the closing line, and returns the catalogue count from the first section.
int write_run_report(std::ostream& out, const std::uint8_t* rdram, const ReportValues& values,
                     const PresentedFrame* presented, const ScreenshotWriter& screenshot) {
    const int matched = write_catalogue_section(out, rdram);
    write_counter_lines(out, values);
    write_engine_state_section(out, rdram);
    write_asset_group_section(out, rdram);
    if (values.framebuffer) write_framebuffer_section(out, rdram, *values.framebuffer, values.vi_origin, presented, screenshot);
    out << "\n[Host] Karvelo runner completed.\n";
    return matched;
}

int run_exit_status(const ExitConditions& c) {
    // Every failing condition gives 2, so the order of these checks does not change the result; 0
    // needs four matched catalogues and no other failure.
    if (c.catalogues < 4) return 2;
    if (c.resolution_check && !c.resolution_check_done) return 2;
    if (c.presentation_check && (c.fullscreen_failed || c.gpu_presents == 0)) return 2;
    if (c.save_failed) return 2;
    return 0;
}

// Three outcomes: a failure line when the changes were not written, nothing when they were written
// but the size is unknown, and otherwise a verified line with the size.
std::string save_status_line(bool changes_written, std::optional<std::uintmax_t> file_size) {
    if (!changes_written)
        return "  [Save Status] NVRAM EEPROM save failed: the last changes could not be written to "
               "saves/krvl_usa.bin.\n";
    if (!file_size) return "";
    return "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (" + std::to_string(*file_size) +
           " bytes).\n";
}

// One line for each condition of run_exit_status except the catalogue count, which the report
// already prints.
std::string exit_status_messages(const ExitConditions& c) {
    std::string text;
    if (c.resolution_check && !c.resolution_check_done)
        text += "[Resolution comparison] Race frame was not captured; increase --seconds.\n";
    if (c.presentation_check && c.fullscreen_failed) text += "[Presentation check] A full-screen step failed.\n";
    if (c.presentation_check && c.gpu_presents == 0)
        text += "[Presentation check] No frame was presented through the GPU onto the screen.\n";
    if (c.save_failed) text += "[Save Status] The save file does not hold the game's last changes.\n";
    return text;
}

std::string native_render_line(std::uint64_t total_us, std::uint64_t count, std::uint64_t maximum_us, float scale) {
    char text[32];
    // 32 characters hold any shortest float form, such as "1.25" or "1e+20".
    const auto written = std::to_chars(text, text + sizeof text, scale);
    std::string scale_text(text, written.ptr);
    // A whole number gets ".0", so 2 prints as 2.0; text with a '.' or an exponent is left as it
    // is.
    if (scale_text.find_first_not_of("-0123456789") == std::string::npos) scale_text += ".0";
    // A count of zero divides by 1, so with no renders the average is the total, itself 0. A total
    // of 5000 over 4 renders gives 1250 us.
    return "[Native render] Average: " + std::to_string(total_us / (count == 0 ? 1 : count)) +
           " us, maximum: " + std::to_string(maximum_us) + " us; scale: " + scale_text + ".\n";
}

} // namespace krvl
