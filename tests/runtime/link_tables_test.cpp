// The tables through which mods link against the game: code-section queries,
// patch sections, base exports and events, manual patch symbols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "recomp/overlays.hpp"

namespace {

using namespace recomp::overlays;
using testing::ExitedWithCode;

template <int N>
void tagged_func(uint8_t*, recomp_context*) {}

// Two code sections given out of ROM order (init_overlays sorts them), the
// second with relocations and a function entry that claims an offset equal to
// the section's size (outside it).
FuncEntry high_funcs[] = {{tagged_func<1>, 0x0, 0x10}, {tagged_func<2>, 0x20, 0x10}, {tagged_func<3>, 0x40, 0x0}};
FuncEntry low_funcs[] = {{tagged_func<4>, 0x0, 0x10}, {tagged_func<5>, 0x8, 0x8}};
RelocEntry low_relocs[] = {{0x4, 0x8, 0, 4}, {0xC, 0x0, 1, 5}};
SectionTableEntry code_sections[] = {
    {0x2000, 0x80100000u, 0x40, high_funcs, 3, nullptr, 0, 0},
    {0x1000, 0x80000400u, 0x10, low_funcs, 2, low_relocs, 2, 1},
};

// Patch sections: the second repeats the first one's ROM address (the first
// wins the ROM map), and both replace game functions by sharing host functions.
FuncEntry patch_funcs_a[] = {{tagged_func<10>, 0x0, 0x8}, {tagged_func<2>, 0x10, 0x8}};
FuncEntry patch_funcs_b[] = {{tagged_func<2>, 0x0, 0x8}, {tagged_func<5>, 0x4, 0x8}};
RelocEntry patch_relocs[] = {{0x0, 0x10, 0, 4}};
SectionTableEntry patch_sections[] = {
    {0x9000, 0x80800000u, 0x20, patch_funcs_a, 2, patch_relocs, 1, 0},
    {0x9000, 0x80810000u, 0x10, patch_funcs_b, 2, nullptr, 0, 1},
};

void register_code_sections() {
    static bool done = [] {
        register_overlays({code_sections, 2, 2}, {nullptr, 0});
        return true;
    }();
    (void)done;
}

TEST(BaseEvents, RepeatsKeepTheirFirstIndexAndUnknownNamesHaveNone) {
    EXPECT_EQ(get_base_event_index("never_registered"), std::numeric_limits<size_t>::max());
    const char* events[] = {"ev_a", "ev_b", "ev_a", "ev_c", nullptr};
    register_base_events(events);
    EXPECT_EQ(get_base_event_index("ev_a"), 0u);
    EXPECT_EQ(get_base_event_index("ev_b"), 1u);
    EXPECT_EQ(get_base_event_index("ev_c"), 3u);
    EXPECT_EQ(num_base_events(), 3u);
}

TEST(BaseExports, FirstRegistrationOfANameWins) {
    EXPECT_EQ(get_base_export("export_once"), nullptr);
    register_base_export("export_once", tagged_func<20>);
    register_base_export("export_once", tagged_func<21>);
    EXPECT_EQ(get_base_export("export_once"), &tagged_func<20>);

    auto ext_a = [](uint8_t*, recomp_context*, uint64_t) {};
    auto ext_b = [](uint8_t*, recomp_context*, uint64_t) {};
    EXPECT_EQ(get_ext_base_export("ext_once"), nullptr);
    register_ext_base_export("ext_once", ext_a);
    register_ext_base_export("ext_once", ext_b);
    EXPECT_EQ(get_ext_base_export("ext_once"), static_cast<game_ext_func_t>(ext_a));
    EXPECT_EQ(get_base_export("ext_once"), nullptr) << "the two kinds are separate tables";
}

TEST(ManualPatchSymbols, RangeIsTheSixteenMegabytesFrom0x8F000000) {
    struct Case {
        uint32_t address;
        bool inside;
    };
    for (Case c : {Case{0x8EFFFFFCu, false}, Case{0x8F000000u, true}, Case{0x8FFFFFFCu, true},
                   Case{0x90000000u, false}, Case{0x0u, false}, Case{0xFFFFFFFFu, false}}) {
        EXPECT_EQ(is_manual_patch_symbol(c.address), c.inside) << std::hex << c.address;
    }
}

TEST(CodeSectionQueries, AnswerByPositionOffsetAndRomAddress) {
    register_code_sections();
    const ManualPatchSymbol symbols[] = {{0x8F000010u, tagged_func<30>},
                                         {0x90000000u, tagged_func<31>},
                                         {0x8EFFFFF0u, tagged_func<32>},
                                         {0, nullptr}};
    register_manual_patch_symbols(symbols);
    init_overlays();

    // Sorted by ROM address: position 0 is the section at ROM 0x1000.
    EXPECT_EQ(get_vrom_to_section_map().at(0x1000), 0u);
    EXPECT_EQ(get_vrom_to_section_map().at(0x2000), 1u);
    EXPECT_EQ(get_section_ram_addr(0), 0x80000400u);
    EXPECT_EQ(get_section_ram_addr(1), 0x80100000u);

    auto relocs = get_section_relocs(0);
    ASSERT_EQ(relocs.size(), 2u);
    EXPECT_EQ(relocs[1].offset, 0xCu);
    EXPECT_TRUE(get_section_relocs(1).empty());
    EXPECT_TRUE(get_section_relocs(2).empty()) << "index past the sections";

    struct Case {
        uint16_t index;
        uint32_t offset;
        recomp_func_t* expected;
    };
    const Case cases[] = {
        {0, 0x0, tagged_func<4>},
        {0, 0x8, tagged_func<5>},
        {0, 0x4, nullptr},            // inside a function, not its start
        {1, 0x20, tagged_func<2>},
        {1, 0x40, nullptr},           // an entry at the section's size is outside it
        {2, 0x0, nullptr},            // no such section
        {section_absolute, 0x8F000010u, tagged_func<30>},
        {section_absolute, 0x8F000014u, nullptr},
        {section_absolute, 0x90000000u, nullptr}, // registered, but past the range
        {section_absolute, 0x8EFFFFF0u, nullptr}, // registered, but before it
        {0xFFFD, 0x8F000010u, nullptr},           // only the absolute index reaches the symbols
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " 0x" << std::hex << c.offset);
        EXPECT_EQ(get_func_by_section_index_function_offset(c.index, c.offset), c.expected);
        FuncEntry entry{};
        bool found = get_func_entry_by_section_index_function_offset(c.index, c.offset, entry);
        bool in_section = c.index != section_absolute && c.expected != nullptr;
        EXPECT_EQ(found, in_section);
        if (in_section) {
            EXPECT_EQ(entry.func, c.expected);
            EXPECT_EQ(entry.offset, c.offset);
        }
    }

    EXPECT_EQ(get_func_by_section_rom_function_vram(0x2000, 0x80100020u), &tagged_func<2>);
    EXPECT_EQ(get_func_by_section_rom_function_vram(0x1000, 0x80000408u), &tagged_func<5>);
    EXPECT_EQ(get_func_by_section_rom_function_vram(0x1000, 0x80000410u), nullptr) << "past the section";
    EXPECT_EQ(get_func_by_section_rom_function_vram(0x1000, 0x800003FCu), nullptr) << "before the section";
    EXPECT_EQ(get_func_by_section_rom_function_vram(0x3000, 0x80100020u), nullptr) << "unknown ROM address";
}

// The patch tables start empty and are filled once per process, so one test
// walks from empty to registered.
TEST(PatchSections, FromEmptyToRegistered) {
    register_code_sections();
    EXPECT_EQ(get_patch_section_ram_addr(0), 0xFFFFFFFFu);
    EXPECT_EQ(get_patch_section_rom_addr(0), 0xFFFFFFFFu);
    EXPECT_TRUE(get_patch_binary().empty());
    EXPECT_TRUE(get_base_patched_funcs().empty());
    EXPECT_EQ(get_patch_function_entry(0, 0), nullptr);
    EXPECT_TRUE(get_patch_vrom_to_section_map().empty());

    const char data[] = {'P', 'A', 'T', 'C', 'H', '!', '7'};
    register_patches(data, sizeof(data), patch_sections, 2);

    EXPECT_EQ(get_patch_vrom_to_section_map().size(), 1u);
    EXPECT_EQ(get_patch_vrom_to_section_map().at(0x9000), 0u) << "the first section at a ROM address wins";
    EXPECT_EQ(get_patch_section_ram_addr(1), 0x80810000u);
    EXPECT_EQ(get_patch_section_rom_addr(1), 0x9000u);
    EXPECT_EQ(get_patch_section_ram_addr(2), 0xFFFFFFFFu);
    EXPECT_EQ(get_patch_section_rom_addr(2), 0xFFFFFFFFu);
    ASSERT_NE(get_patch_function_entry(1, 1), nullptr);
    EXPECT_EQ(get_patch_function_entry(1, 1)->func, &tagged_func<5>);
    EXPECT_EQ(get_patch_function_entry(1, 2), nullptr);
    EXPECT_EQ(get_patch_function_entry(2, 0), nullptr);
    EXPECT_EQ(get_patch_section_relocs(0).size(), 1u);
    EXPECT_TRUE(get_patch_section_relocs(2).empty());

    FuncEntry entry{};
    EXPECT_TRUE(get_patch_func_entry_by_section_index_function_offset(0, 0x10, entry));
    EXPECT_EQ(entry.func, &tagged_func<2>);
    EXPECT_FALSE(get_patch_func_entry_by_section_index_function_offset(0, 0x20, entry)) << "offset = size";
    EXPECT_FALSE(get_patch_func_entry_by_section_index_function_offset(2, 0x0, entry));

    // A copy of the data was kept, and it lands in game memory byte by byte.
    EXPECT_EQ(std::string(get_patch_binary().begin(), get_patch_binary().end()), "PATCH!7");
    auto rdram = std::make_unique<uint8_t[]>(0x10000);
    uint8_t* base = rdram.get();
    read_patch_data(base, static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(0x80001001u))));
    std::string placed;
    for (uint32_t i = 0; i < 7; i++) {
        placed += static_cast<char>(base[(0x1001 + i) ^ 3]);
    }
    EXPECT_EQ(placed, "PATCH!7");
    EXPECT_EQ(base[0x1000 ^ 3], 0);
    EXPECT_EQ(base[0x1008 ^ 3], 0);

    // The game functions that patches replace, with the first patch entry of
    // each host function.
    auto patched = get_base_patched_funcs();
    ASSERT_EQ(patched.size(), 2u);
    EXPECT_EQ(patched.at(tagged_func<2>).patch_section, 0u);
    EXPECT_EQ(patched.at(tagged_func<2>).function_index, 1u);
    EXPECT_EQ(patched.at(tagged_func<5>).patch_section, 1u);
    EXPECT_EQ(patched.at(tagged_func<5>).function_index, 1u);

    // Exports name patch functions by address; an address without one is skipped.
    const FunctionExport exports[] = {{"patch_export", 0x80800010u},
                                      {"patch_export_b", 0x80810004u},
                                      {"not_a_patch", 0x80800004u},
                                      {"patch_export", 0x80800000u},
                                      {nullptr, 0}};
    register_base_exports(exports);
    EXPECT_EQ(get_base_export("patch_export"), &tagged_func<2>);
    EXPECT_EQ(get_base_export("patch_export_b"), &tagged_func<5>);
    EXPECT_EQ(get_base_export("not_a_patch"), nullptr);

    // Loading the overlays maps every patch function at its address.
    init_overlays();
    EXPECT_EQ(get_function(static_cast<int32_t>(0x80800000u)), &tagged_func<10>);
    EXPECT_EQ(get_function(static_cast<int32_t>(0x80810004u)), &tagged_func<5>);
}

TEST(ManualPatchSymbolsDeathTest, ADuplicateAddressEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto register_twice = [] {
        std::fflush(stdout);
        dup2(2, 1);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        const ManualPatchSymbol symbols[] = {
            {0x8F0000A0u, tagged_func<40>}, {0x8F0000B0u, tagged_func<41>}, {0x8F0000A0u, tagged_func<42>}, {0, nullptr}};
        register_manual_patch_symbols(symbols);
    };
    EXPECT_EXIT(register_twice(), ExitedWithCode(1),
                "^Duplicate manual patch symbol address: 8F0000A0\n"
                "Duplicate manual patch symbol address \\(syms.ld\\)!\n"
                "Exiting with exit status '1'. Function register_manual_patch_symbols, at file "
                "tools/D64AdodevUduvade/duridorid/src/overlays:323\n$");
}

} // namespace
