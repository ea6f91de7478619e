// The end-of-run report over a synthetic console memory, and the exit
// status.

#include <gtest/gtest.h>

#include <optional>

#include <cstring>
#include <filesystem>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/run_report.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Zeroed console memory of rdram_size bytes, with helpers that place words by game address or
// halfwords by offset.
struct Ram {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(zaziridured::rdram_size, 0);
    const std::uint8_t* data() const { return bytes.data(); }
    // The mask drops the top three address bits, so 0x800FD18C lands at offset 0xFD18C. The word
    // is copied in host byte order.
    void w32(std::uint32_t game_address, std::uint32_t v) { std::memcpy(&bytes[game_address & 0x1FFFFFFFu], &v, 4); }
    // The offset is XORed with 2, so the halfword goes into the other half of its 32-bit word:
    // offset 0x300000 is stored at 0x300002, and 0x300002 at 0x300000.
    void w16(std::uint32_t offset, std::uint16_t v) { std::memcpy(&bytes[offset ^ 2u], &v, 2); }
};

// The line of 52 '=' characters that frames the report's section headings.
const std::string rule(52, '=');

// Each case fills a fresh memory and checks that the count and the section's result line agree.
// Only the exact value in a bound word counts, at 0x800FD18C, 0x8010184C, 0x8011654C or
// 0x8012910C. The entry's other words are ignored, a value one off or one word early fails, and
// swapped bounds match neither catalogue.
TEST(ReportCatalogues, OnlyTheBoundWordDecides) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
        int matched;
    } cases[] = {
        {"empty memory", {}, 0},
        {"first bound alone", {{0x800FD18Cu, 0x96078u}}, 1},
        {"first bound with other words anything",
         {{0x800FD180u, 0xFFFFFFFFu}, {0x800FD184u, 1}, {0x800FD188u, 2}, {0x800FD18Cu, 0x96078u}}, 1},
        {"first bound off by one", {{0x800FD18Cu, 0x96079u}}, 0},
        {"bound in the wrong word", {{0x800FD188u, 0x96078u}}, 0},
        {"all four",
         {{0x800FD18Cu, 0x96078u}, {0x8010184Cu, 0x15528u}, {0x8011654Cu, 0x26C00u}, {0x8012910Cu, 0x106B78u}}, 4},
        {"bounds swapped", {{0x800FD18Cu, 0x15528u}, {0x8010184Cu, 0x96078u}}, 0},
    };
    for (const Case& c : cases) {
        Ram ram;
        for (const auto& [address, value] : c.writes) ram.w32(address, value);
        EXPECT_EQ(krvl::verified_catalogues(ram.data()), c.matched) << c.name;
        std::ostringstream out;
        EXPECT_EQ(krvl::write_catalogue_section(out, ram.data()), c.matched) << c.name;
        EXPECT_NE(out.str().find("\n[Host] Result: " + std::to_string(c.matched) + " / 4 catalogues verified in RDRAM.\n"),
                  std::string::npos)
            << c.name;
    }
}

// Entry numbers are lowercase hex without padding, and the bound is repeated in decimal: 0x96078
// is 614520 bytes. The untouched mode 3 entry shows all-zero words and NOT LOADED / MISMATCH.
TEST(ReportCatalogues, SectionText) {
    Ram ram;
    ram.w32(0x800FD180u, 0x00000007u);
    ram.w32(0x800FD184u, 0xABCDEF01u);
    ram.w32(0x800FD188u, 0x10u);
    ram.w32(0x800FD18Cu, 0x96078u);
    std::ostringstream out;
    krvl::write_catalogue_section(out, ram.data());
    const std::string text = out.str();
    EXPECT_EQ(text.rfind("\n" + rule + "\n === Group Catalogue RDRAM Verification Report ===\n" + rule + "\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\n[Mode 1 (Frontend/Common)] VRAM: 0x800fd180 (7 entries, 112 bytes)\n"
                        "  Entry 0: Word0=0x7 Word1=0xabcdef01 Offset=0x10 Bound=0x96078 (614520 bytes)\n"
                        "  Status: SUCCESS (Matched ROM catalog bound!)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n[Mode 3 (Tracks)] VRAM: 0x80129100 (12 entries, 192 bytes)\n"
                        "  Entry 0: Word0=0x0 Word1=0x0 Offset=0x0 Bound=0x0 (0 bytes)\n"
                        "  Status: NOT LOADED / MISMATCH\n"),
              std::string::npos)
        << text;
}

// The group 0 line prints eight words starting at 0x80341F60. The word written at 0x80341F7C lies
// 0x1C bytes, seven words, further on, so it appears last.
TEST(ReportSections, EngineWordsAndAssetGroups) {
    Ram ram;
    ram.w32(0x80117DA4u, 2);
    ram.w32(0x801019E4u, 0x80400000u);
    ram.w32(0x80341F60u, 0xDEADBEEFu);
    ram.w32(0x80341F7Cu, 0x1u);
    std::ostringstream out;
    krvl::write_engine_state_section(out, ram.data());
    krvl::write_asset_group_section(out, ram.data());
    const std::string text = out.str();
    EXPECT_NE(text.find(" === Game Engine State & Thread Diagnostics ===\n" + rule + "\n"
                        "  0x800FD14C (func_800086F8 entry): 0x0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  0x80117DA4 (Game Mode State):      0x2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  0x801019E4 (Decompressor Ptr):     0x80400000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Group 0 (Core/Intro) at 0x80341f60]:\n  0xdeadbeef 0x0 0x0 0x0 0x0 0x0 0x0 0x1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[Group 3 (Track Data 2) at 0x80221100]:\n  0x0 0x0"), std::string::npos) << text;
}

// Only opcodes with a nonzero count get a line. Texture counts [0][2] and [4][1] appear as RGBA
// 16b and I 8b, and zero formats are left out. Counters left unset print as 0, and task type 2
// fills the AUDIO slot.
TEST(ReportCounters, LinesFromTheGatheredValues) {
    krvl::ReportValues v;
    v.display_lists = 12;
    v.screen_updates = 11;
    v.total_vis = 240;
    v.interpreter.rect_count = 5;
    v.interpreter.op_counts[0x01] = 3;
    v.interpreter.op_counts[0xDF] = 12;
    v.interpreter.color_image_address = 0x3DA800;
    v.interpreter.color_image_width = 320;
    v.interpreter.othermode_h = 0x80CF0;
    v.interpreter.othermode_l = 0xC8112078;
    v.interpreter.combine_w0 = 0xFC121824;
    v.interpreter.combine_w1 = 0xFF33FFFF;
    v.interpreter.triangles_by_cycle[1] = 7;
    v.interpreter.texture_format_counts[0][2] = 9;
    v.interpreter.texture_format_counts[4][1] = 2;
    v.audio.buffers_queued = 4;
    v.audio.rate = 32000;
    v.audio.overruns = 1;
    v.audio.silent_discarded = 2;
    v.audio.frames_replaced = 3;
    v.rsp_task_types[2] = 44;
    std::ostringstream out;
    krvl::write_counter_lines(out, v);
    const std::string expected =
        "[Host] Graphics display lists submitted: 12\n"
        "[Host] Screen updates processed: 11\n"
        "[Host] Total VI frames simulated: 240\n"
        "[Host] 2D Textured rects rasterized: 5\n"
        "[Host] F3DEX2 Opcodes Encountered:\n"
        "  - 0x1: 3\n"
        "  - 0xdf: 12\n"
        "[Host] 3D Triangles - Untextured: 0\n"
        "[Host] Lighting diagnostics - vertices/light commands/texgen: 0/0/0\n"
        "[Host] Triangles using independent second texture: 0\n"
        "[Host] L3DEX2 lines/pixels and microcode loads: 0/0/0\n"
        "[Host] Unsupported microcode loads: 0\n"
        "[Host] Raster diagnostics - culled triangles: 0, depth-rejected pixels: 0, invalid-texel pixels: 0, written "
        "pixels: 0\n"
        "[Host] RDP color target: 0x3da800 (320 px wide)\n"
        "[Host] RDP modes H/L: 0x80cf0/0xc8112078, combiner W0/W1: 0xfc121824/0xff33ffff\n"
        "[Host] Triangles by combiner cycle type (0/1/2/3): 0/7/0/0\n"
        "  - RGBA 16b: 9 triangles\n"
        "  - I 8b: 2 triangles\n"
        "[Host] Audio buffers queued: 4\n"
        "[Host] Audio total samples queued: 0\n"
        "[Host] Audio queue overruns / silent inputs discarded / pending frames replaced: 1/2/3\n"
        "[Host] Audio device blocks submitted/completed/in-flight: 0/0/0\n"
        "[Host] Non-silent audio callback accepts/device submissions: 0/0\n"
        "[Host] Audio current frequency: 32000 Hz\n"
        "[Host] Audio device empty transitions: 0\n"
        "[Host] Unimplemented RSP callbacks by task type (0/GFX/AUDIO/3/other): 0/0/44/0/0\n";
    EXPECT_EQ(out.str(), expected);
}

// The report leaves the stream's number format as it found it, whatever
// that was.
TEST(ReportStream, FormatOfTheStreamIsKept) {
    Ram ram;
    krvl::ReportValues v;
    v.total_vis = 255;
    std::ostringstream out;
    // Puts the stream in an unusual state (hex, uppercase, fixed, precision 3, fill '*') so the
    // checks can show each setting comes back unchanged.
    out << std::hex << std::uppercase << std::fixed << std::setprecision(3) << std::setfill('*');
    const auto flags = out.flags();
    krvl::write_run_report(out, ram.data(), v, nullptr);
    EXPECT_EQ(out.flags(), flags);
    EXPECT_EQ(out.precision(), 3);
    EXPECT_EQ(out.fill(), '*');
    // The report's own numbers are decimal regardless.
    EXPECT_NE(out.str().find("[Host] Total VI frames simulated: 255\n"), std::string::npos);
    // 255 in uppercase hex is FF. 1.5 in fixed notation at precision 3 is 1.500, five characters,
    // wider than setw(4), so no fill appears.
    out.str("");
    out << 255 << " " << std::setw(4) << 1.5;
    EXPECT_EQ(out.str(), "FF 1.500");

    // A default stream is left in its default state, and the report's last line is the completion
    // message.
    std::ostringstream plain;
    krvl::write_run_report(plain, ram.data(), v, nullptr);
    EXPECT_EQ(plain.flags(), std::ostringstream().flags());
    EXPECT_TRUE(plain.str().ends_with("\n[Host] Karvelo runner completed.\n"));
}

// Moves the working directory to a temporary folder for each test, so pictures written under
// relative names land there. The destructor restores the previous directory.
class InTempDir : public testing::Test {
protected:
    InTempDir() {
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~InTempDir() override { fs::current_path(old_); }
    krvl_test::TempFolder folder_{"krvl_report"};
    fs::path old_, dir_ = folder_.path();
};

// 100 nonzero pixels at the origin of a 320x240 frame give 100 / 76800. Each of the three pictures
// is 54 header bytes plus 240 rows of 960 bytes (320 pixels at 3 bytes). Any console output of the
// section is captured and dropped.
TEST_F(InTempDir, FramebufferSectionCountsPixelsAndWritesItsPictures) {
    Ram ram;
    const std::uint32_t origin = 0x300000;
    for (std::uint32_t i = 0; i < 100; ++i) ram.w16(origin + 2 * i, 0xF801);
    ram.w16(0x1D6380, 0x07C1);
    krvl::FrameLayout layout{origin, 320, 240, true};
    PresentedFrame presented;
    presented.update(ram.data(), origin, 320, 240);
    std::ostringstream out;
    testing::internal::CaptureStdout();
    krvl::write_framebuffer_section(out, ram.data(), layout, 0xA0300000u, &presented);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.str(), "\n[Active Framebuffer at RDRAM 0x300000 (320x240)]:\n  Non-zero 16-bit pixels: 100 / 76800\n");
    for (const char* name : {"framebuffer.bmp", "framebuffer_0x1d6380.bmp", "framebuffer_0x1fbb80.bmp"}) {
        ASSERT_TRUE(fs::exists(name)) << name;
        EXPECT_EQ(fs::file_size(name), 54u + 240u * 960u) << name;
    }
}

// With the layout's last flag false, the section prints only its heading, counts no pixels and
// writes no picture.
TEST_F(InTempDir, FramebufferSectionOfA32BitOrOversizedFrame) {
    Ram ram;
    std::ostringstream out;
    krvl::write_framebuffer_section(out, ram.data(), {0x100000, 320, 240, false}, 0x100000, nullptr);
    EXPECT_EQ(out.str(), "\n[Active Framebuffer at RDRAM 0x100000 (320x240)]:\n");
    EXPECT_TRUE(fs::is_empty(dir_));
    // A frame that runs past the end of memory counts only what is inside.
    for (std::uint32_t off = 0x7FFFF0; off < 0x800000; off += 2) ram.w16(off, 1);
    // The 16 written bytes from 0x7FFFF0 hold 8 pixels, so a count of 8 shows that nothing past
    // them is read. An origin near 2^32 counts none at all.
    EXPECT_EQ(krvl::count_nonzero_pixels(ram.data(), 0x7FFFF0, 640, 480), 8u);
    EXPECT_EQ(krvl::count_nonzero_pixels(ram.data(), 0xFFFFFFF0u, 640, 480), 0u);
    // An odd origin: the last pixel's bytes are stored past the end of memory,
    // so it is not read (the sanitizer build sees any read past the end).
    EXPECT_EQ(krvl::count_nonzero_pixels(ram.data(), 0x7FFFF1, 1, 1), 1u);
    EXPECT_EQ(krvl::count_nonzero_pixels(ram.data(), 0x7FFFFD, 1, 1), 0u);
}

// The average is total divided by count in whole microseconds (1000 / 3 gives 333), with a count
// of 0 taken as 1. The scale keeps one decimal, or two when needed (2.25).
TEST(ReportNativeRender, LineAndScaleText) {
    struct Case {
        std::uint64_t total, count, maximum;
        float scale;
        const char* line;
    } cases[] = {
        {0, 0, 0, 1.0f, "[Native render] Average: 0 us, maximum: 0 us; scale: 1.0.\n"},
        {999, 0, 7, 1.0f, "[Native render] Average: 999 us, maximum: 7 us; scale: 1.0.\n"}, // count 0 taken as 1
        {1000, 3, 500, 1.5f, "[Native render] Average: 333 us, maximum: 500 us; scale: 1.5.\n"},
        {10, 5, 2, 2.25f, "[Native render] Average: 2 us, maximum: 2 us; scale: 2.25.\n"},
        {10, 5, 2, 3.0f, "[Native render] Average: 2 us, maximum: 2 us; scale: 3.0.\n"},
        {10, 5, 2, 4.5f, "[Native render] Average: 2 us, maximum: 2 us; scale: 4.5.\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(krvl::native_render_line(c.total, c.count, c.maximum, c.scale), c.line);
}

// A successful last write prints the verified line with the file's size, even 0. Success with no
// file prints nothing. A failed last write prints the failure line whether or not a file exists.
TEST(SaveStatusLine, SuccessOnlyWhenTheLastWriteLanded) {
    struct Case {
        bool written;
        std::optional<std::uintmax_t> size;
        const char* line;
    } cases[] = {
        {true, 2048, "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (2048 bytes).\n"},
        {true, 0, "  [Save Status] NVRAM EEPROM save verified at saves/krvl_usa.bin (0 bytes).\n"},
        {true, std::nullopt, ""}, // no file and nothing failed: the game never saved
        {false, 2048,
         "  [Save Status] NVRAM EEPROM save failed: the last changes could not be written to saves/krvl_usa.bin.\n"},
        {false, std::nullopt,
         "  [Save Status] NVRAM EEPROM save failed: the last changes could not be written to saves/krvl_usa.bin.\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(krvl::save_status_line(c.written, c.size), c.line);
}

// Fields in order: catalogues, resolution check asked, resolution check done, presentation check
// asked, GPU presents, full-screen failure, save failure. The rows give 0 only with all 4
// catalogues, a requested resolution check that was done, a requested presentation check with
// presents and no full-screen failure, and no failed save write.
TEST(ExitStatus, Table) {
    struct Case {
        krvl::ExitConditions c;
        int status;
    } cases[] = {
        {{4, false, false, false, 0, false}, 0},
        {{3, false, false, false, 0, false}, 2},
        {{0, false, false, false, 0, false}, 2},
        {{4, true, false, false, 0, false}, 2},
        {{4, true, true, false, 0, false}, 0},
        {{3, true, true, false, 0, false}, 2},
        {{4, false, false, true, 0, false}, 2},   // no GPU present
        {{4, false, false, true, 5, false}, 0},
        {{4, false, false, true, 5, true}, 2},    // a full-screen step failed
        {{3, false, false, true, 5, false}, 2},
        {{4, false, false, false, 0, true}, 0},   // only the presentation check looks at full screen
        {{4, false, false, false, 0, false, true}, 2}, // the last save write failed
        {{4, true, true, false, 0, false, true}, 2},
        {{4, false, false, true, 5, false, true}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(krvl::run_exit_status(c.c), c.status)
            << c.c.catalogues << c.c.resolution_check << c.c.resolution_check_done << c.c.presentation_check
            << c.c.gpu_presents << c.c.fullscreen_failed << c.c.save_failed;
    // Each failed condition adds its own line; conditions that all pass add none.
    EXPECT_EQ(krvl::exit_status_messages({4, false, false, false, 0, false, true}),
              "[Save Status] The save file does not hold the game's last changes.\n");

    EXPECT_EQ(krvl::exit_status_messages({4, true, false, false, 0, false}),
              "[Resolution comparison] Race frame was not captured; increase --seconds.\n");
    EXPECT_EQ(krvl::exit_status_messages({4, true, true, false, 0, false}), "");
    const std::string presentation = krvl::exit_status_messages({4, false, false, true, 0, true});
    EXPECT_NE(presentation.find("[Presentation check] A full-screen step failed.\n"), std::string::npos);
    EXPECT_NE(presentation.find("[Presentation check] No frame was presented through the GPU onto the screen.\n"), std::string::npos);
}

} // namespace
