// Code mods built from C by the MIPS cross compiler and the project's own
// symbol-file writer, loaded into a small game: replacements, calls into the
// game, exports and imports between mods, events, conflicts, the refusal of a
// second load, and the restoring of replaced functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/mod_symbols.hpp"
#include "recomp/guest_heap.h"
#include "recomp/guest_memory.hpp"
#include "recomp/heap.hpp"
#include "recomp/mods.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/overlays.hpp"
#include "recomp/pi.hpp"
#include "recomp/save.hpp"
#include "recomp/sections.h"
#include "bps_builder.hpp"
#include "mod_fixtures.hpp"
#include "temp_folder.hpp"
#ifdef __unix__
#include "address_space_limit_posix.hpp"
#include "file_size_limit_posix.hpp"
#endif

namespace recomp::internal {
// Declared here so that guest_memory's one-time setup can give the runtime version 1.0.0. The
// pipeline case asking for 9.0.0 fails against it.
void set_project_version(const recomp::Version& version);
}

namespace {

namespace fs = std::filesystem;
using recomp::mods::CodeModLoadError;
using recomp::mods::ModLoadError;
using recomp::mods::ModLoadErrorDetails;

// --- the game ------------------------------------------------------------------

constexpr uint32_t game_section_rom = 0x1000;
// The game's one code section is linked here. Addresses in error details are this plus a
// function's offset, e.g. 0x80000400 + 0xA0 = 0x800004a0 for base_guarded.
constexpr uint32_t game_section_vram = 0x80000400u;
// Mods are placed from 0x81000000. It is held as int32_t because load_mods takes the address
// signed, so the value itself is negative.
constexpr int32_t mod_load_address = static_cast<int32_t>(0x81000000u);
// A guest word that the lib and user mods write to as they handle events. Tests clear it and read
// it back through guest_word.
constexpr uint32_t event_mark_address = 0x80300000u;
// The 32-bit stack address 0x80200000, sign-extended to the 64-bit form a guest register holds.
constexpr uint64_t stack_top = 0xFFFFFFFF80200000ull;

// A game function answering `result` in v0. Each also writes v1 and one more
// register, so that it is longer than the 16 bytes a replacement rewrites.
template <uint64_t result, uint64_t v1_mark, int other_register, uint64_t other_mark>
__attribute__((noinline)) void game_function(uint8_t*, recomp_context* ctx) {
    // Each set of template arguments is a separate function with its own address, so the six game
    // functions below differ by pointer and by result. (&ctx->r0)[n] reaches register rn counting
    // from r0, so base_speed sets r2 = 10, r3 = 0x33 and r4 = 0x44.
    ctx->r2 = result;
    ctx->r3 = v1_mark;
    (&ctx->r0)[other_register] = other_mark;
}
// Unreplaced, these answer 10, 20, 1, 2, 3 and 4 in r2. Tests compare against these values to tell
// the game's code from a mod's.
constexpr recomp_func_t* base_speed = game_function<10, 0x33, 4, 0x44>;
constexpr recomp_func_t* base_steer = game_function<20, 0x55, 5, 0x66>;
constexpr recomp_func_t* base_score = game_function<1, 0x77, 6, 0x88>;
constexpr recomp_func_t* base_announce = game_function<2, 0x99, 7, 0xAA>;
constexpr recomp_func_t* base_absent = game_function<3, 0xBB, 8, 0xCC>;
// Also listed in the runtime's own patch code.
constexpr recomp_func_t* base_guarded = game_function<4, 0xDD, 9, 0xEE>;

// The second number of each entry is the function's offset in the section: base_steer at 0x20 is
// 0x80000420. Offset 0x10 falls between two functions, and the cases naming it expect failures.
FuncEntry game_functions[] = {
    {base_speed, 0x00, 0x20}, {base_steer, 0x20, 0x20}, {base_score, 0x40, 0x20},
    {base_announce, 0x60, 0x20}, {base_absent, 0x80, 0x20}, {base_guarded, 0xA0, 0x20},
};
// base_guarded is registered a second time as the runtime's own patch code. That is why replacing
// it fails with BaseRecompConflict unless the mod forces it.
FuncEntry patch_functions[] = {{base_guarded, 0, 0x20}};
SectionTableEntry patch_sections[] = {{0x90000, 0x80800000u, 0x20, patch_functions, 1, nullptr, 0, 0}};
// One section at ROM 0x1000 and vram 0x80000400 holding all six game functions.
SectionTableEntry game_sections[] = {{game_section_rom, game_section_vram, 0x100, game_functions, 6, nullptr, 0, 0}};

// The game's MIPS code in its ROM image, from which hooked functions are
// rebuilt: base_steer is "return 20".
constexpr uint32_t mips_addiu_v0_zero_20 = 0x24020014u;
constexpr uint32_t mips_jr_ra = 0x03E00008u;
constexpr uint32_t mips_nop = 0;

// 8 KiB of zeros, except base_steer's four words at 0x1020 (section ROM 0x1000 plus offset 0x20).
// They are jr ra with the load of 20 into v0 in its delay slot, then two nops.
recomp::RomBytes game_rom() {
    recomp::RomBytes rom(0x2000, 0);
    const uint32_t steer[] = {mips_jr_ra, mips_addiu_v0_zero_20, mips_nop, mips_nop};
    for (size_t w = 0; w < 4; w++) {
        // Written big-endian: the shift 24 − 8b takes the high byte first, so 0x03E00008 lands as
        // 03 E0 00 08.
        for (int b = 0; b < 4; b++) rom[game_section_rom + 0x20 + 4 * w + b] = static_cast<uint8_t>(steer[w] >> (24 - 8 * b));
    }
    return rom;
}

uint8_t* guest_memory() {
    // A function-local static, so the setup runs once per process. Every test and each death-test
    // child calls this first and then shares the one reserved guest memory.
    static uint8_t* memory = [] {
        recomp::overlays::register_overlays({game_sections, 1, 1}, {nullptr, 0});
        recomp::overlays::init_overlays();
        recomp::overlays::register_patches(nullptr, 0, patch_sections, 1);
        recomp::set_rom_contents(game_rom());
        recomp::mods::register_mod_exports();
        recomp::internal::set_project_version(recomp::Version{1, 0, 0, ""});
        recomp::get_mod_context().register_game("codegame");
        return recomp::reserve_guest_memory();
    }();
    return memory;
}

// Calls a game function through its host function, as game code does.
recomp_context call(recomp_func_t* function, uint64_t a0 = 0) {
    // A fresh context for each call: the argument goes in a0 (r4) and the stack pointer (r29) at
    // stack_top. Every other register starts at zero, which checks such as r3 == 0 rely on.
    recomp_context ctx{};
    ctx.r4 = a0;
    ctx.r29 = stack_top;
    // volatile keeps the compiler from inlining the game function's body, which would skip the
    // bytes a replacement rewrites and those an unpatch restores.
    recomp_func_t* volatile target = function;
    target(guest_memory(), &ctx);
    return ctx;
}

uint32_t guest_word(uint32_t address) {
    uint32_t word;
    // Subtracting 0x80000000 turns a guest address into a host offset. The four bytes are copied
    // unswapped, which yields the guest word for an aligned address in the word-swapped layout the
    // section check below reads byte by byte.
    std::memcpy(&word, guest_memory() + (address - 0x80000000u), 4);
    return word;
}

// --- loading -------------------------------------------------------------------

class CodeModLoading : public ::testing::Test {
protected:
    // Calling guest_memory here makes its one-time setup run before any test body.
    void SetUp() override { ASSERT_NE(guest_memory(), nullptr); }
    // Loops also call this by hand between rows, so it has to work when nothing is loaded, as when
    // gtest calls it once more at the end.
    void TearDown() override {
        std::lock_guard lock{recomp::mod_context_mutex};
        // Unloading comes first. close_mods is refused while mods are loaded, as the closing test
        // below shows.
        recomp::get_mod_context().unload_mods();
        // Rebuilt hooked functions stay redirected after an unload; put them
        // back so that the next case starts from the plain game.
        recomp::get_mod_context().discard_regenerated_code();
        recomp::get_mod_context().close_mods();
        recomp::set_rom_contents(game_rom()); // a patch mod may have changed it
    }

    // Opens the named mods from a fresh mods folder and enables them.
    void open(const std::vector<std::string>& mods) {
        for (const std::string& mod : mods) {
            // Copies id + ".nrm" from CODE_MODS_DIR into this case's folder, so a scan sees only
            // these mods. copy_file throws when the file is already there, which is why rows empty
            // the folder before the next open.
            fs::copy_file(fs::path(CODE_MODS_DIR) / (mod + ".nrm"), folder / (mod + ".nrm"));
        }
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        // Any scan error stops the test here, since a load after it would fail for an unrelated
        // reason.
        ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
        for (const std::string& mod : mods) context.enable_mod(mod, true, false);
    }

    std::vector<ModLoadErrorDetails> load(int32_t address = mod_load_address) {
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::GameEntry game{};
        game.mod_game_id = "codegame";
        // load_mods writes into ram_used how much guest RAM the mods took from the load address.
        // The empty string is the game mode.
        return recomp::get_mod_context().load_mods(game, "", guest_memory(), address, ram_used);
    }

    const D64Ovodir::Context& mod_code(const std::string& mod_id) {
        auto& context = recomp::get_mod_context();
        for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
            // Returns the symbols the opened mod was parsed into. Throws if no opened mod has that
            // id, so a typo fails loudly instead of reading another mod.
            if (context.get_opened_mod(i).manifest.mod_id == mod_id) return *context.get_opened_mod(i).recompiler_context;
        }
        throw std::runtime_error("no mod " + mod_id);
    }

    // Gives whichever of the two ids the context opened first, or an empty string when neither is
    // open. Tests with two rivals use it because the failure falls on the second, and the order
    // comes from the scan.
    std::string opened_first(const std::string& a, const std::string& b) {
        auto& context = recomp::get_mod_context();
        for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
            const std::string& id = context.get_opened_mod(i).manifest.mod_id;
            if (id == a || id == b) return id;
        }
        return "";
    }

    krvl_test::TempFolder folder{"krvl_code_mods"};
    // Filled by load_mods. A refused second load leaves it as the first load set it.
    uint32_t ram_used = 0;

public:
    // Public so that pipeline checks, which receive the test object by reference, can read the RAM
    // used.
    uint32_t ram_used_so_far() const { return ram_used; }
};

// Joins the error's text and the detail with ':'. An empty detail adds nothing, so
// FailedToParseSyms with no detail is its bare text.
std::string code_failure(CodeModLoadError error, const std::string& detail) {
    return recomp::mods::error_to_string(error) + (detail.empty() ? "" : ":" + detail);
}

TEST_F(CodeModLoading, AReplacementRunsTheModsCodeAndCallsBackIntoTheGame) {
    open({"replacer"});
    ASSERT_THAT(load(), testing::IsEmpty());
    // base_steer answers 20; the replacement returns twice that plus one.
    EXPECT_EQ(call(base_speed).r2, 41u);

    // The section lies at the load address, in RDRAM byte order, and the
    // RAM used is its size rounded up to 16 plus the 1 KiB gap.
    const D64Ovodir::Section& section = mod_code("replacer").sections.at(0);
    // For an 8-byte section without bss, (8 + 15) / 16 * 16 + 1024 = 16 + 1024 = 1040 bytes are
    // used.
    const uint32_t placed = section.size + section.bss_size;
    EXPECT_EQ(ram_used, (placed + 15) / 16 * 16 + 1024);
    const std::vector<uint8_t>& image = mod_code("replacer").rom;
    for (uint32_t b = 0; b < section.size; b++) {
        // Guest byte b of the section sits at host offset 0x01000000 + b (0x81000000 − 0x80000000)
        // with its low two bits flipped. So the four bytes of each big-endian image word lie
        // reversed in host memory.
        ASSERT_EQ(guest_memory()[(0x01000000u + b) ^ 3], image[section.rom_addr + b]) << b;
    }

    // The mutex is held for the unload, as TearDown does. Afterwards base_speed answers its own 10
    // again.
    std::lock_guard lock{recomp::mod_context_mutex};
    recomp::get_mod_context().unload_mods();
    EXPECT_EQ(call(base_speed).r2, 10u);
}

TEST_F(CodeModLoading, ModsImportEachOthersExportsAndHandleEachOthersEvents) {
    open({"lib", "user"});
    ASSERT_THAT(load(), testing::IsEmpty());
    EXPECT_EQ(call(base_score, 4).r2, 17u); // lib_value(4) = 12, plus 5

    // Cleared first so that the value read afterwards comes only from the two announcements below.
    std::memset(guest_memory() + (event_mark_address - 0x80000000u), 0, 4);
    call(base_announce); // lib raises lib_ready, user's callback counts it
    call(base_announce);
    EXPECT_EQ(guest_word(event_mark_address), 0x200u);
}

TEST_F(CodeModLoading, ConflictsAndMissingDependenciesFailWithTheirDetails) {
    struct Row {
        std::vector<std::string> mods;
        ModLoadErrorDetails expected;
    };
    // Of two mods replacing one function, the one opened second fails and
    // names the first.
    const Row rows[] = {
        {{"replacer", "rival"}, {"", ModLoadError::FailedToLoadCode, ""}},
        {{"user"}, {"user", ModLoadError::MissingDependency, "lib"}},
    };
    // Taken by copy so that the conflict row's expectation can be completed once the opening order
    // is known.
    for (Row row : rows) {
        open(row.mods);
        // An empty mod_id marks the conflict row. Which rival fails depends on the order the scan
        // opened them, and the failing one names the other in its ModConflict detail.
        if (row.expected.mod_id.empty()) {
            const std::string first = opened_first(row.mods[0], row.mods[1]);
            const std::string second = first == row.mods[0] ? row.mods[1] : row.mods[0];
            row.expected = {second, ModLoadError::FailedToLoadCode, code_failure(CodeModLoadError::ModConflict, first)};
        }
        const std::vector<ModLoadErrorDetails> errors = load();
        ASSERT_EQ(errors.size(), 1u) << row.mods[0];
        EXPECT_EQ(errors[0].mod_id, row.expected.mod_id);
        EXPECT_EQ(errors[0].error, row.expected.error);
        EXPECT_EQ(errors[0].error_param, row.expected.error_param);
        // The failed load put back every function it had replaced.
        EXPECT_EQ(call(base_speed).r2, 10u);
        // The failed load leaves no function in the patched list, not just base_speed answering
        // 10.
        EXPECT_TRUE(recomp::get_mod_context().get_patched_funcs().empty());
        // Each row ends by tearing down and emptying the folder, so the next open copies into an
        // empty folder and scans only its own mods.
        TearDown();
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    }
}

TEST_F(CodeModLoading, AFunctionTheRuntimePatchesIsReplacedOnlyByForce) {
    open({"guard_breaker"});
    const std::vector<ModLoadErrorDetails> errors = load();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].mod_id, "guard_breaker");
    EXPECT_EQ(errors[0].error_param,
              code_failure(CodeModLoadError::BaseRecompConflict, "section: 0x1000 func: 0x800004a0"));
    EXPECT_EQ(call(base_guarded).r2, 4u);
    TearDown();
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());

    open({"guard_forcer"});
    ASSERT_THAT(load(), testing::IsEmpty());
    // The forcing mod's replacement runs even though base_guarded is also runtime patch code.
    EXPECT_EQ(call(base_guarded).r2, 77u);
}

// A mod folder carrying only a ROM patch that sets one byte of the image.
void write_patch_mod(const fs::path& folder, const std::string& id, uint8_t value) {
    // The mod has a manifest and patch.bps but no symbol file or code image, so loading it changes
    // the ROM and nothing else.
    fs::create_directories(folder);
    std::ofstream(folder / "mod.json")
        << "{\"game_id\": \"codegame\", \"id\": \"" << id << "\", \"display_name\": \"" << id
        << " patch\", \"version\": \"1.0.0\", \"authors\": [\"krvl\"], \"minimum_recomp_version\": \"0.0.0\"}";
    const recomp::RomBytes source = game_rom();
    recomp::RomBytes target = source;
    // 0x1F00 lies in the zeroed part of the 8 KiB image, clear of base_steer's words at 0x1020.
    constexpr size_t patched_offset = 0x1F00;
    target[patched_offset] = value;
    krvl_test::BpsBuilder patch;
    // The patch copies 0x1F00 source bytes, writes the one new byte, then copies the remaining
    // 0x2000 − 0x1F00 − 1 = 0xFF bytes.
    patch.header(source.size(), target.size())
        .action(krvl_test::BpsBuilder::SourceRead, patched_offset)
        .target_read({value})
        .action(krvl_test::BpsBuilder::SourceRead, source.size() - patched_offset - 1);
    const std::vector<uint8_t> bytes = patch.finish(source, target);
    std::ofstream(folder / "patch.bps", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(CodeModLoading, OneRomPatchModPatchesTheImageAndASecondConflicts) {
    write_patch_mod(folder / "patch_a", "patch_a", 0xAB);
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
        context.enable_mod("patch_a", true, false);
    }
    ASSERT_THAT(load(), testing::IsEmpty());
    // After the load, the ROM the runtime serves holds the patched byte.
    EXPECT_EQ(recomp::get_rom()[0x1F00], 0xAB);
    // TearDown puts the plain ROM back, so the byte is 0 again. patch_a's folder stays and is
    // scanned with patch_b below.
    TearDown();

    write_patch_mod(folder / "patch_b", "patch_b", 0xCD);
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
        context.enable_mod("patch_a", true, false);
        context.enable_mod("patch_b", true, false);
    }
    const std::string first = opened_first("patch_a", "patch_b");
    const std::string second = first == "patch_a" ? "patch_b" : "patch_a";
    // With both patch mods enabled, the one opened second fails, and its detail names the first.
    const std::vector<ModLoadErrorDetails> errors = load();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].mod_id, second);
    EXPECT_EQ(errors[0].error, ModLoadError::RomPatchConflict);
    EXPECT_EQ(errors[0].error_param, "conflicts with " + first + " patch");
    EXPECT_EQ(recomp::get_rom()[0x1F00], 0); // nothing was patched
}

TEST_F(CodeModLoading, ASecondLoadIsRefusedAndChangesNothing) {
    open({"replacer"});
    ASSERT_THAT(load(), testing::IsEmpty());
    const uint32_t first_ram = ram_used;
    // A second load, even at another address (0x82000000), is refused. RAM use, the running
    // replacement and the one patched function all stay as the first load left them.
    const std::vector<ModLoadErrorDetails> again = load(static_cast<int32_t>(0x82000000u));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].error_param, "Mods already loaded");
    EXPECT_EQ(ram_used, first_ram);
    EXPECT_EQ(call(base_speed).r2, 41u);
    EXPECT_EQ(recomp::get_mod_context().get_patched_funcs().size(), 1u);
}

TEST_F(CodeModLoading, PlacementStaysInsideGuestMemoryAndLeavesRoomForTheHeap) {
    open({"replacer"});
    ASSERT_THAT(load(), testing::IsEmpty());
    const D64Ovodir::Section& section = mod_code("replacer").sections.at(0);
    const uint32_t placed = section.size + section.bss_size;
    // What the section takes from its load address on: rounded to 16, then the gap.
    const uint32_t taken = (placed + 15) / 16 * 16 + 1024;
    TearDown();
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());

    // The end of usable guest memory, as a guest address. last_fit, just below, leaves exactly the
    // smallest heap arena between the mod's RAM and that end.
    const uint32_t guest_end = 0x80000000u + static_cast<uint32_t>(recomp::guest_memory_usable_size);
    // The heap follows the mods and needs its smallest arena before the end.
    const uint32_t last_fit = guest_end - taken - GUEST_HEAP_MIN_ARENA;
    const std::string no_heap_room = "no room for the guest heap";
    struct Row {
        uint32_t load_address;
        std::string failure; // empty: loads; else the start of the detail after the code's text
    };
    // Rows with "-" expect the bare parse failure. The others expect it followed by ':' and the
    // given text, possibly with more after.
    const Row rows[] = {
        {last_fit, ""},                       // the smallest heap still fits after it
        {last_fit + 16, no_heap_room},        // one alignment unit less
        {guest_end - placed, no_heap_room},   // the section ends at the end of guest memory
        {guest_end - placed + 1, "-"},        // one byte past it: the section itself does not fit
        {0xFFFFFF00u, "-"},                   // far outside, wrapping in 32 bits
    };
    for (const Row& row : rows) {
        // The load address in hex, in every failure message of the row.
        SCOPED_TRACE(testing::Message() << std::hex << row.load_address);
        open({"replacer"});
        const std::vector<ModLoadErrorDetails> errors = load(static_cast<int32_t>(row.load_address));
        if (row.failure.empty()) {
            ASSERT_THAT(errors, testing::IsEmpty());
            // At the highest fitting address the mod still takes the same rounded size plus gap as
            // at the default address.
            EXPECT_EQ(ram_used, taken);
            // The heap after the mod is the smallest one: it serves one block.
            testing::internal::CaptureStdout();
            // The heap starts where the mod's RAM ends: load address plus RAM used. Its printout
            // is captured and dropped.
            recomp::init_heap(guest_memory(), row.load_address + ram_used);
            testing::internal::GetCapturedStdout();
            EXPECT_NE(recomp::alloc(guest_memory(), 16), nullptr);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].error, ModLoadError::FailedToLoadCode);
            const std::string parse_failure = code_failure(CodeModLoadError::FailedToParseSyms, "");
            if (row.failure == "-") {
                EXPECT_EQ(errors[0].error_param, parse_failure);
            } else {
                // rfind(x, 0) == 0 tests that the detail starts with x and lets any further text
                // follow.
                EXPECT_EQ(errors[0].error_param.rfind(parse_failure + ":" + row.failure, 0), 0u)
                    << errors[0].error_param;
            }
            // A refused placement leaves base_speed unreplaced.
            EXPECT_EQ(call(base_speed).r2, 10u);
        }
        TearDown();
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    }
}

// Mods stay open while their code is loaded into the running game: their
// code, and the mod indices their exports were bound with, are in use.
TEST_F(CodeModLoading, ClosingOrRescanningIsRefusedWhileModsAreLoaded) {
    open({"replacer"});
    ASSERT_THAT(load(), testing::IsEmpty());
    testing::internal::CaptureStderr();
    // While loaded, close_mods only prints a refusal to stderr. The one mod stays open under index
    // 0, and its replacement keeps running.
    recomp::mods::close_mods();
    const std::string close_message = testing::internal::GetCapturedStderr();
    EXPECT_NE(close_message.find("mods are loaded"), std::string::npos) << close_message;
    EXPECT_EQ(recomp::get_mod_context().num_opened_mods(), 1u);
    EXPECT_EQ(recomp::mods::get_mod_id(0), "replacer");
    EXPECT_EQ(call(base_speed).r2, 41u);

    testing::internal::CaptureStderr();
    // A rescan is refused the same way, leaving the mod open and enabled.
    recomp::mods::scan_mod_folder(folder.path());
    const std::string scan_message = testing::internal::GetCapturedStderr();
    EXPECT_NE(scan_message.find("mods are loaded"), std::string::npos) << scan_message;
    EXPECT_EQ(recomp::get_mod_context().num_opened_mods(), 1u);
    EXPECT_TRUE(recomp::mods::is_mod_enabled("replacer"));
    EXPECT_EQ(call(base_speed).r2, 41u);

    // Once unloaded, the mods close.
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::get_mod_context().unload_mods();
    }
    // After the unload the same close_mods call closes the mod, and base_speed answers 10 again.
    recomp::mods::close_mods();
    EXPECT_EQ(recomp::get_mod_context().num_opened_mods(), 0u);
    EXPECT_EQ(call(base_speed).r2, 10u);
}

TEST_F(CodeModLoading, APrebuiltModRunsFromTheLibraryBesideIt) {
    // A mod file named *.offline.nrm takes its code from the library with
    // the same name beside it.
    const fs::path library = fs::path(PREBUILT_REPLACER);
    // The mod archive is named replacer.offline.nrm. Beside it goes the prebuilt library under the
    // same stem, with the extension PREBUILT_REPLACER has on this platform.
    fs::copy_file(fs::path(CODE_MODS_DIR) / "replacer.nrm", folder / "replacer.offline.nrm");
    fs::copy_file(library, folder / ("replacer.offline" + library.extension().string()));
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
        context.enable_mod("replacer", true, false);
    }
    const std::vector<ModLoadErrorDetails> errors = load();
    // Each error's text is reported before the assertion, so a failing run shows why the library
    // did not load.
    for (const auto& e : errors) ADD_FAILURE() << e.mod_id << ": " << e.error_param;
    ASSERT_THAT(errors, testing::IsEmpty());
    EXPECT_EQ(call(base_speed).r2, 41u);
}

TEST_F(CodeModLoading, APrebuiltModWithoutItsLibraryFailsWithThePath) {
    fs::copy_file(fs::path(CODE_MODS_DIR) / "replacer.nrm", folder / "replacer.offline.nrm");
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
        context.enable_mod("replacer", true, false);
    }
    const std::vector<ModLoadErrorDetails> errors = load();
    ASSERT_EQ(errors.size(), 1u);
    // The detail must name the library path the load looked for: the mod's folder, the stem
    // replacer.offline and the platform extension.
    const fs::path expected =
        folder / ("replacer.offline" + fs::path(PREBUILT_REPLACER).extension().string());
    EXPECT_EQ(errors[0].error_param, code_failure(CodeModLoadError::FailedToLoadNativeCode,
                                                  reinterpret_cast<const char*>(expected.u8string().c_str())));
    EXPECT_EQ(call(base_speed).r2, 10u);
}

TEST_F(CodeModLoading, HooksRunOnEntryAndOnReturnOfARebuiltGameFunction) {
    open({"hooker"});
    ASSERT_THAT(load(), testing::IsEmpty());
    // Host offset 0x300010 is 0x80300010. The 8 bytes cleared hold the entry hook's count and, at
    // 0x80300014, what the return hook read.
    std::memset(guest_memory() + 0x300010, 0, 8);
    // base_steer is rebuilt from its MIPS words in the ROM image. With the hooks it still answers
    // 20.
    EXPECT_EQ(call(base_steer).r2, 20u);
    EXPECT_EQ(call(base_steer).r2, 20u);
    EXPECT_EQ(guest_word(0x80300010u), 2u);  // the entry hook ran on each call
    EXPECT_EQ(guest_word(0x80300014u), 20u); // the return hook read the result
}

// A replacement of a hooked game function runs that function's hooks. A mod
// function hooked on the function it replaces (at entry or at return), or led
// back to itself through another mod's replacement, would call itself until
// the stack ran out: such mods are refused, each naming its function (its
// symbol file names only exports: "mod_func_" and its index) and the hook.
// Replacing one function and hooking another, or hooking what another
// function replaces, loads and runs.
TEST_F(CodeModLoading, HooksThatWouldCallThemselvesForeverAreRefused) {
    constexpr uint32_t loop_runs = 0x80300018u;
    constexpr uint32_t watch_runs = 0x8030001Cu;
    // How details name the two functions: base_speed at 0x80000400 and base_steer at 0x80000420.
    const std::string speed = "section: 0x1000 func: 0x80000400";
    const std::string steer = "section: 0x1000 func: 0x80000420";
    struct Refusal {
        std::string mod_id;
        std::string hooked; // the function hooked by the mod's one replacement
    };
    struct Row {
        const char* what;
        std::vector<std::string> mods;
        std::vector<Refusal> refused;  // by mod id; empty: loads
        std::function<void()> check; // after a successful load
    };
    // Rows that expect no refusal need a check, since check is called for every row that loads.
    const Row rows[] = {
        {"entry hook on its own replacement", {"self_hooker"}, {{"self_hooker", steer}}, nullptr},
        {"return hook on its own replacement", {"self_return_hooker"}, {{"self_return_hooker", steer}}, nullptr},
        {"two mods, each hooking what the other replaces",
         {"speed_looper", "steer_looper"},
         {{"speed_looper", steer}, {"steer_looper", speed}},
         nullptr},
        {"replacing one function and hooking another",
         {"speed_looper"},
         {},
         [] {
             EXPECT_EQ(call(base_steer).r2, 20u); // rebuilt, runs the hook once
             call(base_speed);                    // replaced
             EXPECT_EQ(guest_word(loop_runs), 2u);
         }},
        {"hooking what another mod replaces",
         {"replacer", "speed_watcher"},
         {},
         [] {
             EXPECT_EQ(call(base_speed).r2, 41u);
             EXPECT_EQ(guest_word(watch_runs), 1u);
         }},
        {"hooking with one function what another replaces",
         {"replace_and_watch"},
         {},
         [] {
             EXPECT_EQ(call(base_speed).r2, 7u);
             EXPECT_EQ(guest_word(watch_runs), 1u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears loop_runs and watch_runs together: 8 bytes from 0x80300018.
        std::memset(guest_memory() + (loop_runs - 0x80000000u), 0, 8);
        open(row.mods);
        std::vector<ModLoadErrorDetails> errors = load();
        // The order errors come back in is not relied on. Sorting by mod id lines them up with
        // refused, which lists speed_looper before steer_looper.
        std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.mod_id < b.mod_id; });
        ASSERT_EQ(errors.size(), row.refused.size());
        for (size_t i = 0; i < errors.size(); i++) {
            const Refusal& refusal = row.refused[i];
            // A refused mod's function is named by the index of its one replacement, as
            // "mod_func_" then func_index.
            const std::string function =
                "mod_func_" + std::to_string(mod_code(refusal.mod_id).replacements.at(0).func_index);
            EXPECT_EQ(errors[i].mod_id, refusal.mod_id);
            EXPECT_EQ(errors[i].error, ModLoadError::FailedToLoadCode);
            EXPECT_EQ(errors[i].error_param,
                      code_failure(CodeModLoadError::CannotBeHooked,
                                   function + " re-enters itself through its hook on " + refusal.hooked));
        }
        if (errors.empty()) {
            row.check();
        } else {
            EXPECT_EQ(call(base_steer).r2, 20u); // nothing of a refused load stays redirected
        }
        TearDown();
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    }
}

// A folder mod whose code is one section of `section_size` bytes (a code
// image of `image_size` bytes) holding a word that points at the section's
// start, named by an absolute relocation at `reloc_offset`.
void write_relocation_mod(const fs::path& folder, uint32_t section_size, uint32_t image_size, uint32_t reloc_offset,
                          const std::string& id = "relocated", const std::string& manifest_extra = "") {
    // The section is linked at 0x00800000. Placed at 0x81000000, a word holding 0x00800000 that a
    // relocation names becomes 0x81000000.
    constexpr uint32_t linked_at = 0x00800000u;
    D64Ovodir::Context context;
    D64Ovodir::Section section;
    section.ram_addr = linked_at;
    section.size = section_size;
    // The relocation lies at the linked address plus reloc_offset. An offset of 0xFFFFFFF8 wraps
    // to 8 bytes below the section's start.
    section.relocs.push_back({linked_at + reloc_offset, 0, 0, 0, 2, false});
    context.sections.push_back(section);
    D64Ovodir::Function function;
    function.vram = linked_at;
    function.words = {mips_jr_ra, mips_nop};
    context.functions.push_back(function);
    context.section_functions = {{0}};
    std::vector<uint8_t> image(image_size, 0);
    // From byte 8 on, every whole word holds 0x00800000 big-endian (00 80 00 00). Bytes 0 to 7 are
    // the function's jr ra and nop.
    for (uint32_t at = 8; at + 4 <= image_size; at += 4) {
        image[at + 1] = 0x80; // big-endian 0x00800000: the section's start
    }
    image[0] = 0x03, image[1] = 0xE0, image[3] = 0x08; // jr ra
    // The context is written out as the mod's mod_syms.bin beside mod_binary.bin.
    const std::vector<uint8_t> syms = D64Ovodir::symbols_to_bin_v1(context);
    fs::create_directories(folder);
    std::ofstream(folder / "mod.json") << "{\"game_id\": \"codegame\", \"id\": \"" << id
                                       << "\", \"display_name\": \"Relocated\", \"version\": \"1.0.0\", "
                                          "\"authors\": [\"krvl\"], \"minimum_recomp_version\": \"0.0.0\""
                                       << manifest_extra << "}";
    std::ofstream(folder / "mod_syms.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(syms.data()), static_cast<std::streamsize>(syms.size()));
    std::ofstream(folder / "mod_binary.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

TEST_F(CodeModLoading, SectionsAndRelocationsStayInsideTheCodeImageAndTheSection) {
    struct Row {
        uint32_t section_size, image_size, reloc_offset;
        bool loads;
        const char* what;
    };
    // 0x3C + 4 = 0x40 ends exactly at the section's end. 0x3E would run two bytes past it, and
    // 0x40 starts past it. A section of 0x44 bytes claims more than the 0x40-byte image holds.
    const Row rows[] = {
        {0x40, 0x40, 0x3C, true, "relocation of the section's last word"},
        {0x40, 0x40, 0x3E, false, "relocation straddling the section's end"},
        {0x40, 0x40, 0x40, false, "relocation just past the section"},
        {0x40, 0x40, 0xFFFFFFF8u, false, "relocation below the section (wrapping)"},
        {0x44, 0x40, 0x3C, false, "section one word longer than the code image"},
    };
    for (const Row& row : rows) {
        write_relocation_mod(folder / "relocated", row.section_size, row.image_size, row.reloc_offset);
        {
            std::lock_guard lock{recomp::mod_context_mutex};
            auto& context = recomp::get_mod_context();
            ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty()) << row.what;
            context.enable_mod("relocated", true, false);
        }
        const std::vector<ModLoadErrorDetails> errors = load();
        if (row.loads) {
            EXPECT_THAT(errors, testing::IsEmpty()) << row.what;
            // Loaded at 0x81000000, the relocated word holds that load address.
            EXPECT_EQ(guest_word(0x81000000u + row.reloc_offset), 0x81000000u) << row.what;
        } else {
            ASSERT_EQ(errors.size(), 1u) << row.what;
            // Each out-of-range case is reported as an unparsable symbol file with no detail.
            EXPECT_EQ(errors[0].error_param, code_failure(CodeModLoadError::FailedToParseSyms, "")) << row.what;
        }
        TearDown();
        // Only this mod's folder is removed; write_relocation_mod makes it afresh for the next
        // row.
        fs::remove_all(folder / "relocated");
    }
}

// A mod's native libraries are loaded only when the mod itself is loaded:
// a library that cannot be found fails the load of its enabled mod and is
// never looked for on behalf of a disabled one.
TEST_F(CodeModLoading, NativeLibrariesLoadOnlyForEnabledMods) {
    for (bool enabled : {false, true}) {
        // native_user asks for library no_such_lib exporting f, which exists nowhere in the
        // folder.
        write_relocation_mod(folder / "native_user", 0x40, 0x40, 0x3C, "native_user",
                             ", \"native_libraries\": {\"no_such_lib\": [\"f\"]}");
        // overwrite_existing because replacer.nrm from the first pass is still in the folder.
        fs::copy_file(fs::path(CODE_MODS_DIR) / "replacer.nrm", folder / "replacer.nrm",
                      fs::copy_options::overwrite_existing);
        {
            std::lock_guard lock{recomp::mod_context_mutex};
            auto& context = recomp::get_mod_context();
            ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
            context.enable_mod("replacer", true, false);
            // The first pass leaves native_user disabled and expects no error from the replacer
            // loading alone. The second enables it and expects its library failure.
            context.enable_mod("native_user", enabled, false);
        }
        const std::vector<ModLoadErrorDetails> errors = load();
        if (enabled) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].mod_id, "native_user");
            EXPECT_EQ(errors[0].error_param.rfind(
                          code_failure(CodeModLoadError::FailedToLoadNativeLibrary, "no_such_lib"), 0),
                      0u)
                << errors[0].error_param;
        } else {
            EXPECT_THAT(errors, testing::IsEmpty());
        }
        TearDown();
        fs::remove_all(folder / "native_user");
    }
}

// Calling into an optional dependency that is absent ends the game with a
// message naming the mod, the function and the dependency.
void call_absent_dependency() {
    // Runs in the death-test child, with its own temporary folder.
    krvl_test::TempFolder folder{"krvl_code_mods_absent"};
    for (const char* mod : {"lib", "user"}) {
        fs::copy_file(fs::path(CODE_MODS_DIR) / (std::string(mod) + ".nrm"), folder / (std::string(mod) + ".nrm"));
    }
    guest_memory();
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        context.scan_mod_folder(folder.path());
        context.enable_mod("lib", true, false);
        context.enable_mod("user", true, false);
        recomp::GameEntry game{};
        game.mod_game_id = "codegame";
        uint32_t used = 0;
        // _Exit with distinct codes: 3 if the load fails, 4 if the call returns. Either way the
        // expected exit code 1 with its message is not met.
        if (!context.load_mods(game, "", guest_memory(), mod_load_address, used).empty()) std::_Exit(3);
    }
    // The call is expected to reach user's call into absent_fn and end the process with the
    // message matched below.
    call(base_absent);
    std::_Exit(4);
}

TEST(CodeModLoadingDeathTest, CallingAnAbsentOptionalDependencyEndsTheGame) {
    // The threadsafe style re-runs the test binary for the child, so the child starts with no mods
    // loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression, so the final period is escaped as \\.
    EXPECT_EXIT(call_absent_dependency(), testing::ExitedWithCode(1),
                "Fatal error in mod \"User Mod\": Called function \"absent_fn\" in unmet optional dependency "
                "\"absent_mod\"\\.\n");
}

#ifdef __unix__
// Loads the replacer mod after `refuse` has lowered a limit of this process
// so that the system refuses the memory its code needs (no code has been
// placed in this process before), prints what the load reports and exits.
[[noreturn]] void load_with_code_memory_refused(void (*refuse)()) {
    // Kept outside the block so the folder is removed and the mutex released before printing and
    // exiting.
    std::vector<ModLoadErrorDetails> errors;
    {
        krvl_test::TempFolder folder{"krvl_code_mods_refused"};
        fs::copy_file(fs::path(CODE_MODS_DIR) / "replacer.nrm", folder / "replacer.nrm");
        guest_memory();
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        context.scan_mod_folder(folder.path());
        context.enable_mod("replacer", true, false);
        // The limit is lowered only after scan and enable, so only the code load meets it.
        refuse();
        recomp::GameEntry game{};
        game.mod_game_id = "codegame";
        uint32_t used = 0;
        errors = context.load_mods(game, "", guest_memory(), mod_load_address, used);
    }
    for (const ModLoadErrorDetails& error : errors) {
        std::fprintf(stderr, "%s: %s\n", error.mod_id.c_str(), error.error_param.c_str());
    }
    // Exit code 0 means exactly one error came back. Its text went to stderr for the pattern to
    // match. _Exit skips destructors and atexit handlers.
    std::_Exit(errors.size() == 1 ? 0 : 2);
}

// When the system refuses executable memory, the load says why after the
// code's text: the call that failed and the system's error.
const std::string code_memory_refused =
    "replacer: Failed to recompile mod:executable memory of 4194304 bytes could not be reserved: ";

// The shared memory the code lives in cannot grow to its size.
TEST(CodeModLoadingDeathTest, CodeMemoryThatCannotGrowIsRefusedWithTheSystemsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // static keeps the FileSizeLimit alive after the lambda returns. A 1 MiB file size limit is
    // below the 4194304 bytes (4 MiB) the code memory needs, so growing it fails in ftruncate.
    EXPECT_EXIT(load_with_code_memory_refused([] { static krvl_test::FileSizeLimit limit{1u << 20}; }),
                testing::ExitedWithCode(0), code_memory_refused + "ftruncate: File too large\n");
}

// No room in the address space for the view the code is written through:
// less than the 4 MiB it maps is left above what the process holds.
TEST(CodeModLoadingDeathTest, CodeMemoryWithoutAddressSpaceIsRefusedWithTheSystemsReason) {
    if (krvl_test::sanitizer_maps_memory) {
        GTEST_SKIP() << "an address-space limit breaks the sanitizer runtime";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // rlim_t{2} << 20 is 2 MiB, less than the 4 MiB view the code memory maps.
    EXPECT_EXIT(load_with_code_memory_refused([] { krvl_test::limit_address_space(rlim_t{2} << 20); }),
                testing::ExitedWithCode(0),
                code_memory_refused + "mmap of the writable view: Cannot allocate memory\n");
}
#endif

} // namespace

namespace {

// --- the load pipeline over small mods described here ----------------------------

constexpr uint32_t fixture_linked_at = 0x00800000u;
// A jal whose target field is zero. The call it makes is left to a relocation.
constexpr uint32_t mips_jal_0 = 0x0C000000u;

// Appends a function of `words` at the end of section `section`.
void add_function(D64Ovodir::Context& context, size_t section, std::vector<uint32_t> words) {
    // Example: in an empty section the first function lands at vram 0x00800000, rom 0, and the
    // section grows to 8 bytes, so the next one starts at 0x00800008.
    D64Ovodir::Section& s = context.sections.at(section);
    D64Ovodir::Function function;
    function.vram = s.ram_addr + s.size;
    function.rom = s.rom_addr + s.size;
    function.section_index = static_cast<uint16_t>(section);
    s.size += static_cast<uint32_t>(words.size() * 4);
    function.words = std::move(words);
    // functions.size() is read before the push, so it is the new function's index.
    context.section_functions.at(section).push_back(context.functions.size());
    context.functions.push_back(std::move(function));
}

void add_dependency(D64Ovodir::Context& context, const std::string& id) {
    context.dependencies_by_name[id] = context.dependencies.size();
    context.dependencies.push_back(id);
}

// A code mod's symbol file and code image: one relocatable section with one
// function ("jr ra; nop") at fixture_linked_at, shaped further by `shape`.
struct ModCodeFiles {
    // Raw bytes kept as strings, the form of the archive's entries.
    std::string syms, image;
};
ModCodeFiles mod_code_files(const std::function<void(D64Ovodir::Context&)>& shape) {
    D64Ovodir::Context context;
    D64Ovodir::Section section;
    section.ram_addr = fixture_linked_at;
    section.relocatable = true;
    context.sections.push_back(section);
    context.section_functions.emplace_back();
    add_function(context, 0, {mips_jr_ra, mips_nop});
    // shape may add functions, sections, relocations, imports, hooks and more before the files are
    // written.
    if (shape) shape(context);
    // The image reaches the furthest section end. Bytes between or after functions stay zero.
    uint32_t image_size = 0;
    for (const D64Ovodir::Section& s : context.sections) image_size = std::max(image_size, s.rom_addr + s.size);
    std::string image(image_size, '\0');
    for (const D64Ovodir::Function& f : context.functions) {
        for (size_t w = 0; w < f.words.size(); w++) {
            // Words are big-endian, as in game_rom.
            for (int b = 0; b < 4; b++) image[f.rom + 4 * w + b] = static_cast<char>(f.words[w] >> (24 - 8 * b));
        }
    }
    const std::vector<uint8_t> syms = D64Ovodir::symbols_to_bin_v1(context);
    return {std::string(syms.begin(), syms.end()), image};
}

// One mod of a pipeline case, written as a ".nrm" archive.
struct FixtureMod {
    // Each builder call returns *this, so a mod is described in one chained expression.
    explicit FixtureMod(std::string mod_id) : id(std::move(mod_id)) {}
    FixtureMod& with_code(std::function<void(D64Ovodir::Context&)> shape) {
        code = std::move(shape);
        return *this;
    }
    FixtureMod& with_manifest(std::string keys) {
        manifest_extra = std::move(keys);
        return *this;
    }
    FixtureMod& at_version(std::string text) {
        version = std::move(text);
        return *this;
    }
    FixtureMod& needing_runtime(std::string text) {
        minimum_version = std::move(text);
        return *this;
    }
    FixtureMod& with_file(std::string name, std::string data) {
        files.push_back({std::move(name), std::move(data)});
        return *this;
    }
    FixtureMod& without(std::string name) {
        omit.push_back(std::move(name));
        return *this;
    }
    FixtureMod& corrupting(std::string name) {
        corrupt.push_back(std::move(name));
        return *this;
    }
    FixtureMod& in_file(std::string name) {
        file_name = std::move(name);
        return *this;
    }

    std::string id;
    std::function<void(D64Ovodir::Context&)> code; // null: a mod without code
    std::string manifest_extra;                   // more keys of mod.json, each after a comma
    std::string version = "1.0.0";
    std::string minimum_version = "0.0.0";
    std::vector<mod_fixtures::ZipEntry> files;    // more files
    std::vector<std::string> omit;                // files of the code left out
    std::vector<std::string> corrupt;             // entries whose CRC is broken
    std::string file_name;                        // default: id + ".nrm"
};

void write_fixture_mod(const fs::path& folder, const FixtureMod& mod) {
    // manifest_extra goes just before the closing brace, so each of its keys must start with a
    // comma.
    std::vector<mod_fixtures::ZipEntry> entries{
        {"mod.json", "{\"game_id\": \"codegame\", \"id\": \"" + mod.id + "\", \"display_name\": \"" + mod.id +
                         " mod\", \"version\": \"" + mod.version + "\", \"authors\": [\"krvl\"], "
                         "\"minimum_recomp_version\": \"" + mod.minimum_version + "\"" + mod.manifest_extra + "}"}};
    if (mod.code) {
        ModCodeFiles files = mod_code_files(mod.code);
        entries.push_back({"mod_syms.bin", files.syms});
        entries.push_back({"mod_binary.bin", files.image});
    }
    // Extra files follow the code files. Omissions are applied after this, so a name in omit can
    // drop any entry, mod.json included.
    entries.insert(entries.end(), mod.files.begin(), mod.files.end());
    std::erase_if(entries, [&](const mod_fixtures::ZipEntry& e) {
        return std::find(mod.omit.begin(), mod.omit.end(), e.name) != mod.omit.end();
    });
    std::vector<uint8_t> bytes = mod_fixtures::zip_bytes(entries);
    // The CRC is broken after zipping, so the entry is present but fails its check when read.
    for (const std::string& name : mod.corrupt) {
        mod_fixtures::patch_entry(bytes, name, mod_fixtures::ZipField::Crc, 0x0BADC0DEu);
    }
    // Without in_file, the archive is id + ".nrm".
    mod_fixtures::write_file_bytes(folder / (mod.file_name.empty() ? mod.id + ".nrm" : mod.file_name), bytes);
}

struct PipelineCase {
    // By default the game is codegame, in no game mode, with hooks available.
    PipelineCase(const char* what, std::vector<FixtureMod> mods, std::vector<std::string> enable,
                 std::vector<ModLoadErrorDetails> expected, std::function<void(CodeModLoading&)> check = nullptr,
                 std::string mod_game_id = "codegame", std::string game_mode = "", bool hooks_unavailable = false)
        : what(what), mods(std::move(mods)), enable(std::move(enable)), expected(std::move(expected)),
          check(std::move(check)), mod_game_id(std::move(mod_game_id)), game_mode(std::move(game_mode)),
          hooks_unavailable(hooks_unavailable) {}

    const char* what;
    std::vector<FixtureMod> mods;
    std::vector<std::string> enable;
    std::vector<ModLoadErrorDetails> expected; // empty: the load succeeds
    std::function<void(CodeModLoading&)> check; // after a successful load
    std::string mod_game_id;
    std::string game_mode;
    bool hooks_unavailable; // the game keeps no ROM image to rebuild hooked functions from
};

// Same joining as code_failure: error text, then ':' and the detail if there is one.
std::string code_detail(CodeModLoadError error, const std::string& detail = "") {
    return recomp::mods::error_to_string(error) + (detail.empty() ? "" : ":" + detail);
}

// A code failure as load_mods reports it: the mod's id, FailedToLoadCode and the joined detail.
ModLoadErrorDetails code_failure_of(const std::string& mod, CodeModLoadError error, const std::string& detail = "") {
    return {mod, ModLoadError::FailedToLoadCode, code_detail(error, detail)};
}

// The opened mod of that id.
const recomp::mods::ModHandle& opened(const std::string& id) {
    // Throws if no opened mod has that id.
    auto& context = recomp::get_mod_context();
    for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
        if (context.get_opened_mod(i).manifest.mod_id == id) return context.get_opened_mod(i);
    }
    throw std::runtime_error("no mod " + id);
}

// A hook or replacement target: a function of the game's code section.
constexpr uint32_t game_function_at(uint32_t offset) { return game_section_vram + offset; }

std::vector<PipelineCase> pipeline_cases() {
    // Leaves the default code as it is: one section holding one 8-byte function.
    const auto plain = [](D64Ovodir::Context&) {};
    // The BPS1 header followed by 16 bytes of 0x80. With a good CRC the patch is read but does not
    // apply. With the CRC broken the archive entry itself cannot be read.
    std::string bad_patch = "BPS1";
    bad_patch += std::string(16, '\x80');
    return {
        {"runtime older than the mod asks",
         {FixtureMod("modern").with_code(plain).needing_runtime("9.0.0")},
         {"modern"},
         {{"modern", ModLoadError::MinimumRecompVersionNotMet, "9.0.0"}}},
        {"dependency too old",
         {FixtureMod("needs").with_manifest(R"(, "dependencies": ["base_lib:1.2.0"])"),
          FixtureMod("base_lib").at_version("1.1.5")},
         {"needs", "base_lib"},
         {{"needs", ModLoadError::WrongDependencyVersion, "requires mod \"base_lib\" 1.2.0, got 1.1.5"}}},
        {"dependency new enough",
         {FixtureMod("needs").with_manifest(R"(, "dependencies": ["base_lib:1.2.0"])"),
          FixtureMod("base_lib").at_version("2.0.0")},
         {"needs", "base_lib"},
         {}},
        {"game without mods", {FixtureMod("plain").with_code(plain)}, {"plain"},
         {{"unregistered", ModLoadError::InvalidGame, ""}}, nullptr, "unregistered"},
        {"patch that cannot be read",
         {FixtureMod("patcher").with_file("patch.bps", bad_patch).corrupting("patch.bps")},
         {"patcher"},
         {{"patcher", ModLoadError::FailedToLoadPatch, "Internal error"}}},
        {"patch that does not apply",
         {FixtureMod("patcher").with_file("patch.bps", bad_patch)},
         {"patcher"},
         {{"patcher", ModLoadError::FailedToLoadPatch, ""}}},
        {"symbol file without code image",
         {FixtureMod("halfmod").with_code(plain).without("mod_binary.bin")},
         {"halfmod"},
         {code_failure_of("halfmod", CodeModLoadError::HasSymsButNoBinary)}},
        {"code image with an unreadable symbol file",
         {FixtureMod("halfmod").with_code(plain).corrupting("mod_syms.bin")},
         {"halfmod"},
         {code_failure_of("halfmod", CodeModLoadError::HasBinaryButNoSyms)}},
        {"dependency of the code missing from the manifest",
         {FixtureMod("undeclared").with_code([](D64Ovodir::Context& c) { add_dependency(c, "other_mod"); })},
         {"undeclared"},
         {code_failure_of("undeclared", CodeModLoadError::MissingDependencyInManifest)}},
        {"call of a game function that does not exist",
         {FixtureMod("caller").with_code([](D64Ovodir::Context& c) {
               // The reference section describes the game's section. The jal of function 1 refers
               // to offset 0x10 of it, where no game function starts.
               c.reference_sections.push_back({game_section_rom, game_section_vram, 0x100, false});
               add_function(c, 0, {mips_jal_0, mips_nop, mips_jr_ra, mips_nop});
               c.sections[0].relocs.push_back({c.functions[1].vram, 0x10, 0, 0, 4, true});
           })},
         {"caller"},
         {code_failure_of("caller", CodeModLoadError::InvalidReferenceSymbol, "section: 0 func offset: 0x10")}},
        {"import the runtime does not export",
         {FixtureMod("importer").with_code([](D64Ovodir::Context& c) {
               // Dependency "*" is the one the runtime's own exports and events are reached
               // through, as the "*:" details show.
               add_dependency(c, "*");
               c.import_symbols.push_back({{"no_such_export", D64Ovodir::import_section_index, 0, true}, 0});
           })},
         {"importer"},
         {code_failure_of("importer", CodeModLoadError::InvalidImport, "*:no_such_export")}},
        {"callback on an event the game does not have",
         {FixtureMod("listener").with_code([](D64Ovodir::Context& c) {
               add_dependency(c, "*");
               // The callback is tied to event no_such_event of dependency 0, which is "*".
               c.dependency_events.push_back({0, "no_such_event"});
               c.callbacks.push_back({0, 0});
           })},
         {"listener"},
         {code_failure_of("listener", CodeModLoadError::InvalidCallbackEvent, "*:no_such_event")}},
        {"replacement of a function that does not exist",
         {FixtureMod("replacer2").with_code([](D64Ovodir::Context& c) {
               // Offset 0x10 is no function, so the replacement is refused with the address
               // 0x80000410.
               c.replacements.push_back({0, game_section_rom, game_function_at(0x10), 0});
           })},
         {"replacer2"},
         {code_failure_of("replacer2", CodeModLoadError::InvalidFunctionReplacement,
                          "section: 0x1000 func: 0x80000410")}},
        {"hook without the game's ROM image",
         {FixtureMod("hooker2").with_code([](D64Ovodir::Context& c) {
               // This case sets compressed_code, which is how the game signals there is no ROM
               // image to rebuild base_steer from.
               c.hooks.push_back({0, game_section_rom, game_function_at(0x20), 0});
           })},
         {"hooker2"},
         {code_failure_of("hooker2", CodeModLoadError::HooksUnavailable)},
         nullptr, "codegame", "", true},
        {"hook on a game function that does not exist, beside one that does",
         {FixtureMod("steer_hook").with_code([](D64Ovodir::Context& c) {
              // A valid hook on base_steer beside one at return on offset 0x10. Only the second
              // mod fails.
              c.hooks.push_back({0, game_section_rom, game_function_at(0x20), 0});
          }),
          FixtureMod("nowhere_hook").with_code([](D64Ovodir::Context& c) {
              c.hooks.push_back({0, game_section_rom, game_function_at(0x10), D64Ovodir::HookFlags::AtReturn});
          })},
         {"steer_hook", "nowhere_hook"},
         {code_failure_of("nowhere_hook", CodeModLoadError::InvalidHook, "section: 0x1000 func: 0x80000410")}},
        {"prebuilt mod replacing a hooked function",
         {FixtureMod("replacer")
              .with_code([](D64Ovodir::Context& c) {
                  // A prebuilt mod (offline name) replaces base_speed while another mod hooks it.
                  // The prebuilt one is refused with OfflineModHooked.
                  c.functions[0].name = "base_speed";
                  c.replacements.push_back({0, game_section_rom, game_function_at(0x00), 0});
              })
              .in_file("replacer.offline.nrm"),
          FixtureMod("speed_hook").with_code([](D64Ovodir::Context& c) {
              c.hooks.push_back({0, game_section_rom, game_function_at(0x00), 0});
          })},
         {"replacer", "speed_hook"},
         {code_failure_of("replacer", CodeModLoadError::OfflineModHooked)}},
        {"section at a fixed address",
         {FixtureMod("fixed").with_code([](D64Ovodir::Context& c) {
               // Section 1 sits at fixed RAM 0x80600000. Its image bytes start at 8, after section
               // 0's 8 bytes, and section 2's start 16 bytes later, at 24.
               D64Ovodir::Section fixed;
               fixed.rom_addr = c.sections[0].size;
               fixed.ram_addr = 0x80600000u;
               fixed.fixed_address = fixed.globally_loaded = true;
               c.sections.push_back(fixed);
               c.section_functions.emplace_back();
               add_function(c, 1, {mips_jr_ra, mips_nop, mips_nop, mips_nop});
               D64Ovodir::Section& after = c.sections.emplace_back();
               after.rom_addr = fixed.rom_addr + 16;
               after.ram_addr = 0x00900000u;
               after.relocatable = true;
               c.section_functions.emplace_back();
               add_function(c, 2, {mips_jr_ra, mips_nop});
           })},
         {"fixed"},
         {},
         [](CodeModLoading& test) {
             // section_load_addresses holds one entry per section, in section order.
             const auto& mod = opened("fixed");
             // The fixed section keeps its address; the others follow one
             // another from the load address as if it were not there.
             EXPECT_EQ(mod.section_load_addresses,
                       (std::vector<uint32_t>{0x81000000u, 0x80600000u, 0x81000000u + 16 + 1024}));
             // Only sections 0 and 2 take RAM, each 8 bytes rounded to 16 plus the 1024 gap: 2 ×
             // 1040.
             EXPECT_EQ(test.ram_used_so_far(), 2u * (16 + 1024));
             EXPECT_EQ(guest_word(0x80600000u), 0u); // nothing copied there
             // The mod's function 1, in the fixed section, is what the game finds at 0x80600000.
             EXPECT_EQ(::get_function(static_cast<int32_t>(0x80600000u)),
                       recomp::mods::host_function(mod.code_handle->get_function_handle(1)));
         }},
        {"two code mods one after the other",
         {FixtureMod("first").with_code([](D64Ovodir::Context& c) {
               // 0x3E nops plus jr ra and nop make 0x40 words, 0x100 bytes.
               std::vector<uint32_t> longer(0x3E, mips_nop);
               longer.insert(longer.end(), {mips_jr_ra, mips_nop});
               add_function(c, 0, longer);
               c.sections[0].bss_size = 0x22;
               c.add_event_symbol("one");
               c.add_event_symbol("two");
           }),
          FixtureMod("second").with_code([](D64Ovodir::Context& c) { c.add_event_symbol("three"); })},
         {"first", "second"},
         {},
         [](CodeModLoading& test) {
             const auto& first = opened("first");
             const auto& second = opened("second");
             // The placement order of the two mods is not assumed; whichever sits at 0x81000000 is
             // a.
             const bool first_placed_first = first.section_load_addresses[0] == 0x81000000u;
             const auto& a = first_placed_first ? first : second;
             const auto& b = first_placed_first ? second : first;
             auto taken = [](const recomp::mods::ModHandle& mod) {
                 const D64Ovodir::Section& s = mod.recompiler_context->sections[0];
                 return (s.size + s.bss_size + 15) / 16 * 16 + 1024;
             };
             EXPECT_EQ(a.section_load_addresses[0], 0x81000000u);
             EXPECT_EQ(b.section_load_addresses[0], 0x81000000u + taken(a));
             EXPECT_EQ(test.ram_used_so_far(), taken(a) + taken(b));
             EXPECT_EQ(taken(first), 0x130u + 1024); // 8 + 0x100 bytes of code and 0x22 of bss, rounded
             const uint32_t base_events = static_cast<uint32_t>(recomp::overlays::num_base_events());
             EXPECT_EQ(a.code_handle->get_base_event_index(), base_events);
             // b's events are numbered after the base events and a's event symbols, e.g. base + 2
             // when first is a.
             EXPECT_EQ(b.code_handle->get_base_event_index(), base_events + a.recompiler_context->event_symbols.size());
         }},
        {"custom game mode outside its mode",
         {FixtureMod("mode_mod").with_code(plain).with_manifest(R"(, "custom_gamemode": true)")},
         {"mode_mod"},
         {},
         [](CodeModLoading& test) {
             // Outside its own mode a custom game mode mod gets no code handle and takes no RAM.
             EXPECT_EQ(opened("mode_mod").code_handle, nullptr);
             EXPECT_EQ(test.ram_used_so_far(), 0u);
         },
         "codegame", "other_mode"},
        {"custom game mode in its mode",
         {FixtureMod("mode_mod").with_code(plain).with_manifest(R"(, "custom_gamemode": true)")},
         {"mode_mod"},
         {},
         [](CodeModLoading& test) {
             EXPECT_NE(opened("mode_mod").code_handle, nullptr);
             // In its mode it loads its plain 8-byte section: 16 + 1024 bytes.
             EXPECT_EQ(test.ram_used_so_far(), 16u + 1024);
         },
         "codegame", "mode_mod"},
        {"dependency enabled only through the mod that requires it",
         {FixtureMod("needs").with_code(plain).with_manifest(R"(, "dependencies": ["helper"])"),
          FixtureMod("helper").with_code(plain)},
         {"needs"},
         {},
         [](CodeModLoading&) {
             // helper was never enabled directly. Being required by an enabled mod is what made it
             // auto-enabled and loaded.
             EXPECT_TRUE(recomp::get_mod_context().is_mod_auto_enabled("helper"));
             EXPECT_NE(opened("helper").code_handle, nullptr);
             EXPECT_NE(opened("needs").code_handle, nullptr);
         }},
    };
}

} // namespace

TEST_F(CodeModLoading, LoadPipelineCases) {
    for (const PipelineCase& row : pipeline_cases()) {
        SCOPED_TRACE(row.what);
        // All mods of the case are written into the fixture's folder before one scan.
        for (const FixtureMod& mod : row.mods) write_fixture_mod(folder.path(), mod);
        {
            std::lock_guard lock{recomp::mod_context_mutex};
            auto& context = recomp::get_mod_context();
            ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
            for (const std::string& id : row.enable) context.enable_mod(id, true, false);
        }
        std::vector<ModLoadErrorDetails> errors;
        {
            std::lock_guard lock{recomp::mod_context_mutex};
            recomp::GameEntry game{};
            game.mod_game_id = row.mod_game_id;
            // compressed_code stands for a game without a ROM image to rebuild hooked functions
            // from.
            game.compressed_code = row.hooks_unavailable;
            errors = recomp::get_mod_context().load_mods(game, row.game_mode, guest_memory(), mod_load_address,
                                                         ram_used);
        }
        ASSERT_EQ(errors.size(), row.expected.size());
        for (size_t i = 0; i < errors.size(); i++) {
            EXPECT_EQ(errors[i].mod_id, row.expected[i].mod_id);
            EXPECT_EQ(errors[i].error, row.expected[i].error);
            EXPECT_EQ(errors[i].error_param, row.expected[i].error_param);
        }
        // The check runs only when the load succeeded.
        if (errors.empty() && row.check) row.check(*this);
        TearDown();
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    }
}

// The exports of a mod's native library are entered afresh at each load of
// the mod's code: after an unload, the same opened mod loads again (nothing
// of the first load is taken for a duplicate) and its export is the
// library's function.
TEST_F(CodeModLoading, NativeLibraryExportsAreEnteredAfreshAtEachLoad) {
    const fs::path library = fs::path(NATIVE_EXPORTS);
    write_relocation_mod(folder / "native_user", 0x40, 0x40, 0x3C, "native_user",
                         ", \"native_libraries\": {\"native_exports\": [\"native_value\"]}");
    fs::copy_file(library, folder / ("native_exports" + library.extension().string()));
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
        context.enable_mod("native_user", true, false);
    }
    // Two rounds with one opened mod. The second shows nothing entered by the first is taken for a
    // duplicate, and the export still reaches the library's function.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const std::vector<ModLoadErrorDetails> errors = load();
        for (const auto& e : errors) ADD_FAILURE() << e.mod_id << ": " << e.error_param;
        ASSERT_THAT(errors, testing::IsEmpty());
        recomp::mods::FunctionHandle function{static_cast<recomp::mods::GuestFunction*>(nullptr)};
        ASSERT_TRUE(opened("native_user").get_export_function("native_value", function));
        // native_value called with 5 answers 105 in r2.
        EXPECT_EQ(call(recomp::mods::host_function(function), 5).r2, 105u);
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::get_mod_context().unload_mods();
    }
}

namespace {

// A NUL-terminated string of guest memory at a game address.
std::string guest_string(uint32_t address) {
    std::string text;
    // Each guest byte is read at its host offset with the low two bits flipped, the same layout as
    // the section check above.
    for (uint32_t at = address; guest_memory()[(at - 0x80000000u) ^ 3] != 0; at++) {
        text.push_back(static_cast<char>(guest_memory()[(at - 0x80000000u) ^ 3]));
    }
    return text;
}

std::string utf8(const fs::path& path) {
    // The path's UTF-8 bytes as a std::string, the form guest_string returns.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

// Mod code switches the game's save file into its own folder of the saves
// folder and asks for the paths of the save file and of the mods folder. (A
// mod whose id would lead out of the saves folder does not even open: see
// the opening tests.)
TEST_F(CodeModLoading, ModCodeChoosesItsSaveFileAndReadsPaths) {
    const fs::path config = folder.path() / "config";
    fs::create_directories(config);
    // The saves folder and the mods folder reported to mods are both placed under this config
    // folder.
    recomp::register_config_path(config);
    struct Row {
        const char* file;
        std::string mod_id;
        fs::path expected_save;
    };
    const Row rows[] = {
        {"saver", "saver", config / "saves" / "saver" / "slot2.bin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mod_id);
        // Resets the save file to the game's own before the mod changes it.
        ASSERT_TRUE(zaziridured::change_save_file("", "game")); // the game's own save file
        const fs::path mods = folder.path() / "mods";
        fs::create_directories(mods);
        fs::copy_file(fs::path(CODE_MODS_DIR) / (std::string(row.file) + ".nrm"), mods / (std::string(row.file) + ".nrm"));
        {
            std::lock_guard lock{recomp::mod_context_mutex};
            auto& context = recomp::get_mod_context();
            ASSERT_THAT(context.scan_mod_folder(mods), testing::IsEmpty());
            context.enable_mod(row.mod_id, true, false);
        }
        ASSERT_THAT(load(), testing::IsEmpty());
        testing::internal::CaptureStdout();
        // The guest heap starts right after the mods' RAM before any mod code runs; its printout
        // is captured and dropped.
        recomp::init_heap(guest_memory(), 0x81000000u + ram_used);
        testing::internal::GetCapturedStdout();

        // Calling base_absent is what runs the saver's code here. It switches the save file and
        // stores two string pointers at 0x80300020 and 0x80300024.
        call(base_absent);
        EXPECT_EQ(zaziridured::get_save_file_path(), row.expected_save);
        EXPECT_EQ(guest_string(guest_word(0x80300020u)), utf8(fs::absolute(row.expected_save)));
        // The mods folder a mod is told of is the config folder's "mods", not the folder scanned
        // here.
        EXPECT_EQ(guest_string(guest_word(0x80300024u)), utf8(fs::absolute(config / "mods")));
        // Nothing was made beside the configuration folder.
        EXPECT_FALSE(fs::exists(folder.path() / "escape_saver"));
        TearDown();
        // Only the scanned mods folder is removed; the config folder stays until the temporary
        // folder goes.
        fs::remove_all(mods);
    }
}
