// Code sections, function lookup by game address, and the fault exits of
// translated code.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "recomp.h"
#include "recomp/overlays.hpp"

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Each instantiation is a separate function that writes N into r2, so running whatever a lookup
// returns and reading r2 tells which table entry was found.
template <int N>
void fn(uint8_t*, recomp_context* ctx) {
    ctx->r2 = N;
}

// Resolves a game address with get_function and runs the result with a null rdram pointer, which
// fn ignores, then returns r2 as the identity of the function found.
int32_t call(int32_t addr) {
    recomp_context ctx{};
    get_function(addr)(nullptr, &ctx);
    return static_cast<int32_t>(ctx.r2);
}

// Two sections laid out like the game's: a one-function entry section at ROM
// 0x1000 and the main section right after it, registered in descending ROM
// order; plus a section at ROM 0x200000 used as a relocatable overlay.
struct Tables {
    // Each entry is {function, offset in section, ROM size}, and its address is the section's vram
    // plus the offset. For example, main_funcs[2] sits at 0x80000450 + 0x40 = 0x80000490.
    FuncEntry entry_funcs[1] = {{fn<1>, 0, 0x50}};
    FuncEntry main_funcs[3] = {{fn<2>, 0, 0x20}, {fn<3>, 0x20, 0}, {fn<4>, 0x40, 0x10}};
    FuncEntry ovl_funcs[2] = {{fn<5>, 0, 8}, {fn<6>, 8, 8}};
    // The sections are listed in descending ROM order so that the in-place sort by init_overlays
    // can be seen. The entry section spans ROM 0x1000 to 0x1050, and the main section starts
    // exactly there, so the two together cover 0xA0 bytes.
    SectionTableEntry sections[3] = {
        {0x200000, 0x80200000u, 0x10, ovl_funcs, 2, nullptr, 0, 2},
        {0x1050, 0x80000450u, 0x50, main_funcs, 3, nullptr, 0, 1},
        {0x1000, 0x80000400u, 0x50, entry_funcs, 1, nullptr, 0, 0},
    };
    // Overlay id 0 refers to section index 2, which after sorting is the section at ROM 0x200000.
    int32_t ids[1] = {2};

    // Every test builds its own Tables. The checks right after construction show that registering
    // and then calling init_overlays leaves no function mapped.
    Tables() {
        // The section array is passed by pointer, and init_overlays reorders it in place, as seen
        // through t.sections.
        recomp::overlays::register_overlays({sections, 3, 3}, {ids, 1});
        recomp::overlays::init_overlays();
    }
};

} // namespace

TEST(Overlays, InitSortsSectionsAndRecordsLinkAddresses) {
    Tables t;
    EXPECT_EQ(t.sections[0].rom_addr, 0x1000u);
    EXPECT_EQ(t.sections[1].rom_addr, 0x1050u);
    EXPECT_EQ(t.sections[2].rom_addr, 0x200000u);
    // The returned array is live: after an unload, the same pointer shows the link address
    // restored.
    const int32_t* addrs = recomp::overlays::get_section_addresses();
    EXPECT_EQ(static_cast<uint32_t>(addrs[0]), 0x80000400u);
    EXPECT_EQ(static_cast<uint32_t>(addrs[1]), 0x80000450u);
    EXPECT_EQ(static_cast<uint32_t>(addrs[2]), 0x80200000u);
    EXPECT_EQ(recomp::overlays::num_mapped_functions(), 0u);
}

TEST(Overlays, LoadResidentCodeMapsEntryAndReplacedFunctions) {
    Tables t;
    // The range 0x1000 to 0x101000 covers the entry and main sections (ending at 0x10A0) but not
    // the overlay at 0x200000. That gives 2 sections and 1 + 3 functions.
    load_overlays(0x1000, static_cast<int32_t>(0x80000400u), 0x100000);
    EXPECT_EQ(recomp::overlays::num_loaded_sections(), 2u);
    EXPECT_EQ(recomp::overlays::num_mapped_functions(), 4u);
    EXPECT_EQ(call(static_cast<int32_t>(0x80000400u)), 1);
    EXPECT_EQ(call(static_cast<int32_t>(0x80000470u)), 3); // a runtime replacement (ROM size 0)
    EXPECT_EQ(call(static_cast<int32_t>(0x80000490u)), 4);
}

// The ROM start and size of the range passed to load_overlays, and how many sections it should
// load.
struct RangeCase {
    uint32_t rom, size;
    size_t loaded;
};

TEST(Overlays, RangeMustContainWholeSections) {
    // The main section spans 0x1050 to 0x10A0. A size of 0x9F ends at 0x109F, so only the entry
    // section fits. A start of 0x1001 drops the entry section, yet 0x1001 + 0xA0 still covers
    // main.
    const RangeCase cases[] = {
        {0x1000, 0xA0, 2}, // ends exactly at the end of the main section
        {0x1000, 0x9F, 1}, // main section ends one byte past the range
        {0x1001, 0xA0, 1}, // entry section starts before the range
        {0x3000, 0x10, 0}, // covers nothing
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh Tables per case re-registers and re-initializes before each load.
        Tables t;
        load_overlays(c.rom, static_cast<int32_t>(0x80000400u), c.size);
        EXPECT_EQ(recomp::overlays::num_loaded_sections(), c.loaded);
    }
}

TEST(Overlays, OverlayByIdLoadsRelocatesAndUnloads) {
    Tables t;
    // The overlay is placed at 0x80300000 instead of its link address 0x80200000, so its
    // address-table entry moves and its functions are mapped at the new base.
    load_overlay_by_id(0, static_cast<int32_t>(0x80300000u));
    const int32_t* addrs = recomp::overlays::get_section_addresses();
    EXPECT_EQ(static_cast<uint32_t>(addrs[2]), 0x80300000u);
    // 0x80300000 + 8 is ovl_funcs[1].
    EXPECT_EQ(call(static_cast<int32_t>(0x80300008u)), 6);

    // Loading it again elsewhere unloads the first copy.
    load_overlay_by_id(0, static_cast<int32_t>(0x80310000u));
    // Only one copy stays loaded: one section with its two functions.
    EXPECT_EQ(recomp::overlays::num_loaded_sections(), 1u);
    EXPECT_EQ(recomp::overlays::num_mapped_functions(), 2u);
    EXPECT_EQ(call(static_cast<int32_t>(0x80310000u)), 5);

    unload_overlay_by_id(0);
    EXPECT_EQ(recomp::overlays::num_mapped_functions(), 0u);
    // Unloading puts the link address 0x80200000 back into the same array read earlier.
    EXPECT_EQ(static_cast<uint32_t>(addrs[2]), 0x80200000u);
    unload_overlay_by_id(0); // not loaded: nothing happens
}

TEST(Overlays, UnloadRangeTouchingASectionLeavesItLoaded) {
    Tables t;
    load_overlay_by_id(0, static_cast<int32_t>(0x80300000u));
    // 0x802FFFF0 + 0x10 = 0x80300000. Ranges that only touch the section's edges do not overlap
    // it.
    unload_overlays(static_cast<int32_t>(0x802FFFF0u), 0x10); // ends where the section starts
    unload_overlays(static_cast<int32_t>(0x80300010u), 0x10); // starts where it ends
    EXPECT_EQ(recomp::overlays::num_loaded_sections(), 1u);
    unload_overlays(static_cast<int32_t>(0x80300000u), 0x10);
    EXPECT_EQ(recomp::overlays::num_loaded_sections(), 0u);
}

TEST(Overlays, AddedFunctionsReplaceMappedOnes) {
    Tables t;
    load_overlays(0x1000, static_cast<int32_t>(0x80000400u), 0x100000);
    // A function added at an already-mapped address replaces the mapping. A function added at an
    // address outside every section is mapped as well.
    recomp::overlays::add_loaded_function(static_cast<int32_t>(0x80000400u), fn<9>);
    recomp::overlays::add_loaded_function(static_cast<int32_t>(0x81000000u), fn<8>);
    EXPECT_EQ(call(static_cast<int32_t>(0x80000400u)), 9);
    EXPECT_EQ(call(static_cast<int32_t>(0x81000000u)), 8);
}

TEST(Cop0, FrToggleSwitchesOddRegisterView) {
    recomp_context ctx{};
    // With FR clear, the odd-register view points at the upper half of f0.
    ctx.f_odd = &ctx.f0.u32h;
    EXPECT_EQ(cop0_status_read(&ctx), 0u);
    cop0_status_write(&ctx, RECOMP_STATUS_FR);
    EXPECT_EQ(ctx.fr_mode, 1);
    // With FR set, the odd-register view moves to the low word of f1.
    EXPECT_EQ(ctx.f_odd, &ctx.f1.u32l);
    // The status reads back as the FR bit alone.
    EXPECT_EQ(cop0_status_read(&ctx), 0x04000000u);
    cop0_status_write(&ctx, 0);
    EXPECT_EQ(ctx.fr_mode, 0);
    EXPECT_EQ(ctx.f_odd, &ctx.f0.u32h);

    // Sign extension of the status word.
    recomp_context wide{};
    // The 32-bit status is sign-extended to 64 bits when read.
    wide.cop0_status = 0x80000000u;
    EXPECT_EQ(cop0_status_read(&wide), 0xFFFFFFFF80000000ull);
}

TEST(ContextLayout, FieldsAtFixedOffsets) {
    // GPRs take 8 bytes each from offset 0, and FPRs follow at 32 * 8. f_odd comes after two
    // 8-byte slots not checked here, and fr_mode sits 4 bytes after cop0_status.
    EXPECT_EQ(offsetof(recomp_context, r0), 0u);
    EXPECT_EQ(offsetof(recomp_context, r31), 31u * 8);
    EXPECT_EQ(offsetof(recomp_context, f0), 32u * 8);
    EXPECT_EQ(offsetof(recomp_context, f31), 63u * 8);
    EXPECT_EQ(offsetof(recomp_context, f_odd), 66u * 8);
    EXPECT_EQ(offsetof(recomp_context, cop0_status), 67u * 8);
    EXPECT_EQ(offsetof(recomp_context, fr_mode), 67u * 8 + 4);
}

// --- fault exits -------------------------------------------------------------------

namespace {

// A static object whose destructor must never run on a fault exit while game
// threads are alive.
struct LoudStatic {
    // The text printed here is what the second expectation rejects in a fault exit's output.
    ~LoudStatic() { std::fputs("static destructor ran\n", stderr); }
};

// The function-local static is constructed first. The detached thread then sleeps forever, so the
// process still has a live thread when fault runs. An exit path that ran static destructors would
// print the marker.
void with_live_thread_then(void (*fault)()) {
    static LoudStatic loud;
    (void)loud;
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }).detach();
    fault();
}

} // namespace

using OverlaysDeathTest = ::testing::Test;

TEST(OverlaysDeathTest, FaultExitsPrintTheirLineAndEndWithStatusOne) {
    // The threadsafe style re-executes the test binary for the child, which suits a process that
    // starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(with_live_thread_then([] {
                    Tables t;
                    // Nothing is loaded, so this lookup finds no function and ends the process
                    // with status 1.
                    get_function(static_cast<int32_t>(0x80000404u));
                }),
                ExitedWithCode(1), "Failed to find function at 0x80000404\n");
    EXPECT_EXIT(with_live_thread_then([] {
                    Tables t;
                    get_function(static_cast<int32_t>(0x80000404u));
                }),
                ExitedWithCode(1), Not(HasSubstr("static destructor ran")));
}

TEST(OverlaysDeathTest, StdoutFaultTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // These print to standard output; the exit status carries the verdict and
    // the text is checked by re-routing stdout into stderr.
    auto to_stderr = [] { std::fflush(stdout); dup2(2, 1); };
    // The ^ and $ anchors require the child's whole stderr to be exactly this one line.
    EXPECT_EXIT((to_stderr(), switch_error("func_80001234", 0x80001250u, 0x80020000u)), ExitedWithCode(1),
                "^Switch-case out of bounds in func_80001234 at 0x80001250 for jump table at 0x80020000\n$");
    EXPECT_EXIT((to_stderr(), do_break(0x80004444u)), ExitedWithCode(1),
                "^Encountered break at original vram 0x80004444\n$");
    EXPECT_EXIT(
        {
            to_stderr();
            recomp_context ctx{};
            cop0_status_write(&ctx, RECOMP_STATUS_FR | 0x11);
        },
        ExitedWithCode(1), "^Unhandled status register bits changed: 0x00000011\n$");
}

TEST(OverlaysDeathTest, PartialUnloadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0x80300004 starts inside the loaded overlay (0x80300000 to 0x80300010). An overlapping range
    // that does not contain the whole section ends the process and prints both the section and the
    // range.
    EXPECT_EXIT(
        {
            Tables t;
            load_overlay_by_id(0, static_cast<int32_t>(0x80300000u));
            unload_overlays(static_cast<int32_t>(0x80300004u), 0x100);
        },
        ExitedWithCode(1),
        "Cannot partially unload section\n  rom: 0x00200000 size: 0x00000010 loaded_addr: 0x80300000\n"
        "  unloaded_ram: 0x80300004 unloaded_size : 0x00000100\n");
}
