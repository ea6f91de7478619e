// Code mods built from C by the MIPS cross compiler and the project's own
// symbol-file writer, loaded into a small game: replacements, calls into the
// game, exports and imports between mods, events, conflicts, the refusal of a
// second load, and the restoring of replaced functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/mod_symbols.hpp"
#include "recomp/guest_memory.hpp"
#include "recomp/mods.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/overlays.hpp"
#include "recomp/pi.hpp"
#include "recomp/sections.h"
#include "bps_builder.hpp"
#include "temp_folder.hpp"

namespace recomp::internal {
void set_project_version(const recomp::Version& version);
}

namespace {

namespace fs = std::filesystem;
using recomp::mods::CodeModLoadError;
using recomp::mods::ModLoadError;
using recomp::mods::ModLoadErrorDetails;

// --- the game ------------------------------------------------------------------

constexpr uint32_t game_section_rom = 0x1000;
constexpr uint32_t game_section_vram = 0x80000400u;
constexpr int32_t mod_load_address = static_cast<int32_t>(0x81000000u);
constexpr uint32_t event_mark_address = 0x80300000u;
constexpr uint64_t stack_top = 0xFFFFFFFF80200000ull;

// A game function answering `result` in v0. Each also writes v1 and one more
// register, so that it is longer than the 16 bytes a replacement rewrites.
template <uint64_t result, uint64_t v1_mark, int other_register, uint64_t other_mark>
__attribute__((noinline)) void game_function(uint8_t*, recomp_context* ctx) {
    ctx->r2 = result;
    ctx->r3 = v1_mark;
    (&ctx->r0)[other_register] = other_mark;
}
constexpr recomp_func_t* base_speed = game_function<10, 0x33, 4, 0x44>;
constexpr recomp_func_t* base_steer = game_function<20, 0x55, 5, 0x66>;
constexpr recomp_func_t* base_score = game_function<1, 0x77, 6, 0x88>;
constexpr recomp_func_t* base_announce = game_function<2, 0x99, 7, 0xAA>;
constexpr recomp_func_t* base_absent = game_function<3, 0xBB, 8, 0xCC>;
// Also listed in the runtime's own patch code.
constexpr recomp_func_t* base_guarded = game_function<4, 0xDD, 9, 0xEE>;

FuncEntry game_functions[] = {
    {base_speed, 0x00, 0x20}, {base_steer, 0x20, 0x20}, {base_score, 0x40, 0x20},
    {base_announce, 0x60, 0x20}, {base_absent, 0x80, 0x20}, {base_guarded, 0xA0, 0x20},
};
FuncEntry patch_functions[] = {{base_guarded, 0, 0x20}};
SectionTableEntry patch_sections[] = {{0x90000, 0x80800000u, 0x20, patch_functions, 1, nullptr, 0, 0}};
SectionTableEntry game_sections[] = {{game_section_rom, game_section_vram, 0x100, game_functions, 6, nullptr, 0, 0}};

// The game's MIPS code in its ROM image, from which hooked functions are
// rebuilt: base_steer is "return 20".
constexpr uint32_t mips_addiu_v0_zero_20 = 0x24020014u;
constexpr uint32_t mips_jr_ra = 0x03E00008u;
constexpr uint32_t mips_nop = 0;

recomp::RomBytes game_rom() {
    recomp::RomBytes rom(0x2000, 0);
    const uint32_t steer[] = {mips_jr_ra, mips_addiu_v0_zero_20, mips_nop, mips_nop};
    for (size_t w = 0; w < 4; w++) {
        for (int b = 0; b < 4; b++) rom[game_section_rom + 0x20 + 4 * w + b] = static_cast<uint8_t>(steer[w] >> (24 - 8 * b));
    }
    return rom;
}

uint8_t* guest_memory() {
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
    recomp_context ctx{};
    ctx.r4 = a0;
    ctx.r29 = stack_top;
    recomp_func_t* volatile target = function;
    target(guest_memory(), &ctx);
    return ctx;
}

uint32_t guest_word(uint32_t address) {
    uint32_t word;
    std::memcpy(&word, guest_memory() + (address - 0x80000000u), 4);
    return word;
}

// --- loading -------------------------------------------------------------------

class CodeModLoading : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(guest_memory(), nullptr); }
    void TearDown() override {
        std::lock_guard lock{recomp::mod_context_mutex};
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
            fs::copy_file(fs::path(CODE_MODS_DIR) / (mod + ".nrm"), folder / (mod + ".nrm"));
        }
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
        for (const std::string& mod : mods) context.enable_mod(mod, true, false);
    }

    std::vector<ModLoadErrorDetails> load(int32_t address = mod_load_address) {
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::GameEntry game{};
        game.mod_game_id = "codegame";
        return recomp::get_mod_context().load_mods(game, "", guest_memory(), address, ram_used);
    }

    const D64Ovodir::Context& mod_code(const std::string& mod_id) {
        auto& context = recomp::get_mod_context();
        for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
            if (context.get_opened_mod(i).manifest.mod_id == mod_id) return *context.get_opened_mod(i).recompiler_context;
        }
        throw std::runtime_error("no mod " + mod_id);
    }

    std::string opened_first(const std::string& a, const std::string& b) {
        auto& context = recomp::get_mod_context();
        for (uint64_t i = 0; i < context.num_opened_mods(); i++) {
            const std::string& id = context.get_opened_mod(i).manifest.mod_id;
            if (id == a || id == b) return id;
        }
        return "";
    }

    krvl_test::TempFolder folder{"krvl_code_mods"};
    uint32_t ram_used = 0;
};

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
    const uint32_t placed = section.size + section.bss_size;
    EXPECT_EQ(ram_used, (placed + 15) / 16 * 16 + 1024);
    const std::vector<uint8_t>& image = mod_code("replacer").rom;
    for (uint32_t b = 0; b < section.size; b++) {
        ASSERT_EQ(guest_memory()[(0x01000000u + b) ^ 3], image[section.rom_addr + b]) << b;
    }

    std::lock_guard lock{recomp::mod_context_mutex};
    recomp::get_mod_context().unload_mods();
    EXPECT_EQ(call(base_speed).r2, 10u);
}

TEST_F(CodeModLoading, ModsImportEachOthersExportsAndHandleEachOthersEvents) {
    open({"lib", "user"});
    ASSERT_THAT(load(), testing::IsEmpty());
    EXPECT_EQ(call(base_score, 4).r2, 17u); // lib_value(4) = 12, plus 5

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
    for (Row row : rows) {
        open(row.mods);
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
        EXPECT_TRUE(recomp::get_mod_context().get_patched_funcs().empty());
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
    EXPECT_EQ(call(base_guarded).r2, 77u);
}

// A mod folder carrying only a ROM patch that sets one byte of the image.
void write_patch_mod(const fs::path& folder, const std::string& id, uint8_t value) {
    fs::create_directories(folder);
    std::ofstream(folder / "mod.json")
        << "{\"game_id\": \"codegame\", \"id\": \"" << id << "\", \"display_name\": \"" << id
        << " patch\", \"version\": \"1.0.0\", \"authors\": [\"krvl\"], \"minimum_recomp_version\": \"0.0.0\"}";
    const recomp::RomBytes source = game_rom();
    recomp::RomBytes target = source;
    constexpr size_t patched_offset = 0x1F00;
    target[patched_offset] = value;
    krvl_test::BpsBuilder patch;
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
    EXPECT_EQ(recomp::get_rom()[0x1F00], 0xAB);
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
    const std::vector<ModLoadErrorDetails> again = load(static_cast<int32_t>(0x82000000u));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].error_param, "Mods already loaded");
    EXPECT_EQ(ram_used, first_ram);
    EXPECT_EQ(call(base_speed).r2, 41u);
    EXPECT_EQ(recomp::get_mod_context().get_patched_funcs().size(), 1u);
}

TEST_F(CodeModLoading, PlacementStaysInsideGuestMemory) {
    open({"replacer"});
    ASSERT_THAT(load(), testing::IsEmpty());
    const D64Ovodir::Section& section = mod_code("replacer").sections.at(0);
    const uint32_t placed = section.size + section.bss_size;
    TearDown();
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());

    const uint32_t guest_end = 0x80000000u + static_cast<uint32_t>(recomp::guest_memory_usable_size);
    struct Row {
        uint32_t load_address;
        bool fits;
    };
    const Row rows[] = {
        {guest_end - placed, true},      // the last byte of guest memory
        {guest_end - placed + 1, false}, // one byte past it
        {0xFFFFFF00u, false},            // far outside, wrapping in 32 bits
    };
    for (const Row& row : rows) {
        open({"replacer"});
        const std::vector<ModLoadErrorDetails> errors = load(static_cast<int32_t>(row.load_address));
        if (row.fits) {
            EXPECT_THAT(errors, testing::IsEmpty()) << std::hex << row.load_address;
        } else {
            ASSERT_EQ(errors.size(), 1u) << std::hex << row.load_address;
            EXPECT_EQ(errors[0].error_param, code_failure(CodeModLoadError::FailedToParseSyms, ""));
            EXPECT_EQ(call(base_speed).r2, 10u);
        }
        TearDown();
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    }
}

TEST_F(CodeModLoading, APrebuiltModRunsFromTheLibraryBesideIt) {
    // A mod file named *.offline.nrm takes its code from the library with
    // the same name beside it.
    const fs::path library = fs::path(PREBUILT_REPLACER);
    fs::copy_file(fs::path(CODE_MODS_DIR) / "replacer.nrm", folder / "replacer.offline.nrm");
    fs::copy_file(library, folder / ("replacer.offline" + library.extension().string()));
    {
        std::lock_guard lock{recomp::mod_context_mutex};
        auto& context = recomp::get_mod_context();
        ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
        context.enable_mod("replacer", true, false);
    }
    const std::vector<ModLoadErrorDetails> errors = load();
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
    const fs::path expected =
        folder / ("replacer.offline" + fs::path(PREBUILT_REPLACER).extension().string());
    EXPECT_EQ(errors[0].error_param, code_failure(CodeModLoadError::FailedToLoadNativeCode,
                                                  reinterpret_cast<const char*>(expected.u8string().c_str())));
    EXPECT_EQ(call(base_speed).r2, 10u);
}

TEST_F(CodeModLoading, HooksRunOnEntryAndOnReturnOfARebuiltGameFunction) {
    open({"hooker"});
    ASSERT_THAT(load(), testing::IsEmpty());
    std::memset(guest_memory() + 0x300010, 0, 8);
    EXPECT_EQ(call(base_steer).r2, 20u);
    EXPECT_EQ(call(base_steer).r2, 20u);
    EXPECT_EQ(guest_word(0x80300010u), 2u);  // the entry hook ran on each call
    EXPECT_EQ(guest_word(0x80300014u), 20u); // the return hook read the result
}

// A folder mod whose code is one section of `section_size` bytes (a code
// image of `image_size` bytes) holding a word that points at the section's
// start, named by an absolute relocation at `reloc_offset`.
void write_relocation_mod(const fs::path& folder, uint32_t section_size, uint32_t image_size, uint32_t reloc_offset,
                          const std::string& id = "relocated", const std::string& manifest_extra = "") {
    constexpr uint32_t linked_at = 0x00800000u;
    D64Ovodir::Context context;
    D64Ovodir::Section section;
    section.ram_addr = linked_at;
    section.size = section_size;
    section.relocs.push_back({linked_at + reloc_offset, 0, 0, 0, 2, false});
    context.sections.push_back(section);
    D64Ovodir::Function function;
    function.vram = linked_at;
    function.words = {mips_jr_ra, mips_nop};
    context.functions.push_back(function);
    context.section_functions = {{0}};
    std::vector<uint8_t> image(image_size, 0);
    for (uint32_t at = 8; at + 4 <= image_size; at += 4) {
        image[at + 1] = 0x80; // big-endian 0x00800000: the section's start
    }
    image[0] = 0x03, image[1] = 0xE0, image[3] = 0x08; // jr ra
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
            EXPECT_EQ(guest_word(0x81000000u + row.reloc_offset), 0x81000000u) << row.what;
        } else {
            ASSERT_EQ(errors.size(), 1u) << row.what;
            EXPECT_EQ(errors[0].error_param, code_failure(CodeModLoadError::FailedToParseSyms, "")) << row.what;
        }
        TearDown();
        fs::remove_all(folder / "relocated");
    }
}

// A mod's native libraries are loaded only when the mod itself is loaded:
// a library that cannot be found fails the load of its enabled mod and is
// never looked for on behalf of a disabled one.
TEST_F(CodeModLoading, NativeLibrariesLoadOnlyForEnabledMods) {
    for (bool enabled : {false, true}) {
        write_relocation_mod(folder / "native_user", 0x40, 0x40, 0x3C, "native_user",
                             ", \"native_libraries\": {\"no_such_lib\": [\"f\"]}");
        fs::copy_file(fs::path(CODE_MODS_DIR) / "replacer.nrm", folder / "replacer.nrm",
                      fs::copy_options::overwrite_existing);
        {
            std::lock_guard lock{recomp::mod_context_mutex};
            auto& context = recomp::get_mod_context();
            ASSERT_THAT(context.scan_mod_folder(folder.path()), testing::IsEmpty());
            context.enable_mod("replacer", true, false);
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
        if (!context.load_mods(game, "", guest_memory(), mod_load_address, used).empty()) std::_Exit(3);
    }
    call(base_absent);
    std::_Exit(4);
}

TEST(CodeModLoadingDeathTest, CallingAnAbsentOptionalDependencyEndsTheGame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(call_absent_dependency(), testing::ExitedWithCode(1),
                "Fatal error in mod \"User Mod\": Called function \"absent_fn\" in unmet optional dependency "
                "\"absent_mod\"\\.\n");
}

} // namespace
