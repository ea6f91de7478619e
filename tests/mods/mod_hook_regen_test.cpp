// Hook regeneration's collecting steps against the runtime's real section
// tables: which sections, functions, relocations and slots a hook list
// yields, its failures, and the recompiler Context built over a code image.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "recomp/mod_hook_regen.hpp"
#include "recomp/overlays.hpp"

using namespace recomp::mods;

namespace {

// Each instantiation is a distinct empty host function, so a listed function's original pointer
// shows which table entry it came from.
template <int N>
void host_func(uint8_t*, recomp_context*) {}

constexpr uint32_t rom_a = 0x1000, ram_a = 0x80000400u;
constexpr uint32_t rom_b = 0x3000, ram_b = 0x80200000u;
constexpr uint32_t rom_patch = 0x0, ram_patch = 0x81800000u;
// Relocations aimed at this target section name an event rather than a section; the Context test
// expects their target offset to become the symbol index.
constexpr uint16_t event_section = D64Ovodir::event_section_index;

// Section A: a plain function, one whose size is not a word multiple, a
// runtime entry point (size 0) and one the patch section replaces.
FuncEntry funcs_a[] = {{host_func<1>, 0x0, 0x10},
                       {host_func<2>, 0x10, 0x12},
                       {host_func<3>, 0x40, 0x0},
                       {host_func<4>, 0x60, 0x10}};
// Relocations: one in the first function, two inside the second (at its
// start and its last word) and one at its end, which belongs to no function.
RelocEntry relocs_a[] = {{0x0C, 0x4, 0, 4}, {0x10, 0x20, 1, 4}, {0x1C, 7, event_section, 5}, {0x22, 0x0, 0, 6}};
// Section B holds one 8-byte function and no relocation records, which is why its list entry comes
// out not relocatable.
FuncEntry funcs_b[] = {{host_func<5>, 0x0, 0x8}};
// B is listed first although A has the lower ROM address; the list test expects A to sort first
// and take index 0.
SectionTableEntry code_sections[] = {
    {rom_b, ram_b, 0x20, funcs_b, 1, nullptr, 0, 1},
    {rom_a, ram_a, 0x100, funcs_a, 4, relocs_a, 4, 0},
};
// The second patch function shares host_func<4> with A's fourth entry, and the patch-pass test
// expects A+0x60 to map to it as function 1 of patch section 0.
FuncEntry patch_funcs[] = {{host_func<6>, 0x0, 0x8}, {host_func<4>, 0x8, 0x8}};
// Its one record at 0x8 lies at the start of the second patch function, [0x8, 0x10), so rebuilding
// that function carries it.
RelocEntry patch_relocs[] = {{0x8, 0x10, 0, 4}};
SectionTableEntry patch_sections[] = {{rom_patch, ram_patch, 0x10, patch_funcs, 2, patch_relocs, 1, 0}};
// Image handed to register_patches; the list tests here never read its bytes.
const char patch_binary[16] = {};

// build calls this in every test, so the function-local static runs the overlay registration,
// patch registration and init once per process.
void register_tables() {
    static bool done = [] {
        recomp::overlays::register_overlays({code_sections, 2, 2}, {nullptr, 0});
        recomp::overlays::register_patches(patch_binary, sizeof(patch_binary), patch_sections, 1);
        recomp::overlays::init_overlays();
        return true;
    }();
    (void)done;
}

// The third field marks a return hook; it sets the hash's low bit but takes no part in
// regeneration order.
HookDefinition entry_hook(uint32_t rom, uint32_t vram) { return {rom, vram, false}; }
HookDefinition return_hook(uint32_t rom, uint32_t vram) { return {rom, vram, true}; }

struct Built {
    RegeneratedList list;
    std::vector<ModLoadErrorDetails> errors;
};

// Sorts the hooks into regeneration order before building, so a test may list them in any order.
Built build(HookList hooks) {
    register_tables();
    sort_in_regeneration_order(hooks);
    Built built;
    built.errors = build_regen_list<RegenSource::CodeSections>(hooks, recomp::overlays::get_vrom_to_section_map(),
                                                               recomp::overlays::get_base_patched_funcs(), built.list);
    return built;
}

TEST(HookDefinitions, HashAndRegenerationOrder) {
    std::hash<HookDefinition> hash;
    // The ROM address fills the upper 32 bits and the vram the lower, with the return flag ORed
    // into bit 0: 0x1000 and 0x80000400 give 0x0000100080000400, plus 1 for a return hook.
    EXPECT_EQ(hash({0x1000, 0x80000400u, false}), size_t{0x0000100080000400ull});
    EXPECT_EQ(hash({0x1000, 0x80000400u, true}), size_t{0x0000100080000401ull});
    // An odd vram already has bit 0 set, so this hash equals that of the entry hook on the same
    // function; the equality check below still tells the two kinds apart.
    EXPECT_EQ(hash({0xFFFFFFFFu, 0x80000001u, true}), size_t{0xFFFFFFFF80000001ull});
    EXPECT_FALSE((HookDefinition{1, 2, false} == HookDefinition{1, 2, true}));

    // Unsigned comparisons, section first; the hook kind takes no part.
    EXPECT_TRUE(comes_before_in_regeneration({0x1000, 0x80000000u, false}, {0x80000000u, 0x0, false}));
    // 0x7FFFFFFF sorts before 0x80000000, which a signed comparison would reverse.
    EXPECT_TRUE(comes_before_in_regeneration({0x1000, 0x7FFFFFFFu, true}, {0x1000, 0x80000000u, false}));
    // Neither order holds for one function's entry and return hooks, so sorting treats them as
    // equal and either may come first; the next test covers both orders.
    EXPECT_FALSE(comes_before_in_regeneration({0x1000, 0x10, false}, {0x1000, 0x10, true}));
    EXPECT_FALSE(comes_before_in_regeneration({0x1000, 0x10, true}, {0x1000, 0x10, false}));
    // A later section loses even with a lower vram.
    EXPECT_FALSE(comes_before_in_regeneration({0x2000, 0x0, false}, {0x1000, 0x10, false}));
}

TEST(HookRegenList, EntryAndReturnHooksOfOneFunctionShareItInEitherOrder) {
    for (bool return_first : {false, true}) {
        SCOPED_TRACE(return_first);
        // Both hooks name A+0x10, the host_func<2> entry; they must yield one listed function
        // whose index 0 keys both slot maps.
        HookList hooks{{entry_hook(rom_a, ram_a + 0x10), 4}, {return_hook(rom_a, ram_a + 0x10), 9}};
        if (return_first) std::swap(hooks[0], hooks[1]);
        Built built = build(hooks);
        ASSERT_TRUE(built.errors.empty());
        ASSERT_EQ(built.list.functions.size(), 1u);
        EXPECT_EQ(built.list.original_functions, (std::vector<recomp_func_t*>{host_func<2>}));
        EXPECT_EQ(built.list.entry_hooks, (std::unordered_map<size_t, size_t>{{0, 4}}));
        EXPECT_EQ(built.list.return_hooks, (std::unordered_map<size_t, size_t>{{0, 9}}));
    }
}

TEST(HookRegenList, SectionsFunctionsAndTheRelocationsInsideThem) {
    // Given out of order; after sorting, A's two functions take indices 0 and 1 and B's function
    // takes 2, which the slot maps below key on.
    Built built = build({{entry_hook(rom_b, ram_b), 2},
                         {return_hook(rom_a, ram_a + 0x10), 1},
                         {entry_hook(rom_a, ram_a), 0}});
    ASSERT_TRUE(built.errors.empty());
    const RegeneratedList& list = built.list;
    ASSERT_EQ(list.sections.size(), 2u);
    // Section A sorts first (lower ROM address); its runtime index is its
    // position among the sorted code sections.
    EXPECT_EQ(list.sections[0].section_rom, rom_a);
    EXPECT_EQ(list.sections[0].section_vram, ram_a);
    EXPECT_EQ(list.sections[0].section_index, 0u);
    EXPECT_EQ(list.sections[0].first_function, 0u);
    EXPECT_EQ(list.sections[0].first_reloc, 0u);
    EXPECT_TRUE(list.sections[0].relocatable);
    EXPECT_EQ(list.sections[1].section_rom, rom_b);
    EXPECT_EQ(list.sections[1].section_index, 1u);
    // B's functions start after A's two, and its relocations after A's three kept records.
    EXPECT_EQ(list.sections[1].first_function, 2u);
    EXPECT_EQ(list.sections[1].first_reloc, 3u);
    EXPECT_FALSE(list.sections[1].relocatable) << "a section without relocation records";

    ASSERT_EQ(list.functions.size(), 3u);
    EXPECT_EQ(list.functions[1].section_offset, 0x10u);
    EXPECT_EQ(list.functions[1].size, 0x12u);
    EXPECT_EQ(list.original_functions, (std::vector<recomp_func_t*>{host_func<1>, host_func<2>, host_func<5>}));
    // The record at the second function's end (0x22) lies in neither.
    std::vector<uint32_t> offsets;
    for (const RegeneratedReloc& reloc : list.relocs) offsets.push_back(reloc.section_offset);
    // 0x0C lies in [0x0, 0x10) and 0x10 and 0x1C in [0x10, 0x22); 0x22 is the second function's
    // end, so the fourth record is dropped.
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0x0C, 0x10, 0x1C}));
    EXPECT_EQ(list.relocs[2].target_section, event_section);
    EXPECT_EQ(list.relocs[2].target_section_offset, 7u);
    EXPECT_EQ(list.relocs[2].type, 5u);
    // Keys are list function indices and values are slots: A's first function has slot 0, B's has
    // slot 2, and the return hook on A+0x10 has slot 1.
    EXPECT_EQ(list.entry_hooks, (std::unordered_map<size_t, size_t>{{0, 0}, {2, 2}}));
    EXPECT_EQ(list.return_hooks, (std::unordered_map<size_t, size_t>{{1, 1}}));
    EXPECT_TRUE(list.patched_hooks.empty());
}

TEST(HookRegenList, HooksOnPatchReplacedFunctionsMoveToThePatchPass) {
    // A+0x60 is host_func<4>, which the patch section replaces, so neither hook lists a function;
    // both go to patched_hooks with their own slot and the game address they named.
    Built built = build({{entry_hook(rom_a, ram_a + 0x60), 3}, {return_hook(rom_a, ram_a + 0x60), 5}});
    ASSERT_TRUE(built.errors.empty());
    EXPECT_TRUE(built.list.functions.empty());
    EXPECT_TRUE(built.list.original_functions.empty());
    ASSERT_EQ(built.list.patched_hooks.size(), 2u);
    for (const PatchedHook& hook : built.list.patched_hooks) {
        EXPECT_EQ(hook.patched_function.patch_section, 0u);
        EXPECT_EQ(hook.patched_function.function_index, 1u);
        EXPECT_EQ(hook.section_rom, rom_a);
        EXPECT_EQ(hook.function_vram, ram_a + 0x60);
        EXPECT_EQ(hook.slot, hook.at_return ? 5u : 3u);
    }

    // The patch-section form rebuilds the patch function itself.
    HookList moved{{entry_hook(rom_patch, ram_patch + 0x8), 3}};
    RegeneratedList list;
    // The patch form looks hooks up in the patch sections' own vrom map; ram_patch+0x8 is the
    // second patch function, host_func<4>, and its one relocation comes along.
    auto errors = build_regen_list<RegenSource::PatchSections>(
        moved, recomp::overlays::get_patch_vrom_to_section_map(), recomp::overlays::get_base_patched_funcs(), list);
    ASSERT_TRUE(errors.empty());
    ASSERT_EQ(list.functions.size(), 1u);
    EXPECT_EQ(list.original_functions, (std::vector<recomp_func_t*>{host_func<4>}));
    EXPECT_EQ(list.relocs.size(), 1u);
    EXPECT_FALSE(list.sections[0].relocatable) << "patch sections are never relocatable";
    EXPECT_TRUE(list.patched_hooks.empty());
}

TEST(HookRegenList, UnknownOrUnhookableTargetsFail) {
    const std::string invalid = error_to_string(CodeModLoadError::InvalidHook);
    struct Case {
        HookDefinition hook;
        std::string detail;
    };
    // In order: no section sits at ROM 0x2000; A+0x4 falls inside the first function but is not
    // its start; A+0x100 equals the section's end; ram_a-0x400 lies before the section; A+0x40 is
    // the size-0 entry point and is reported as not hookable.
    const Case cases[] = {
        {entry_hook(0x2000, ram_a), invalid + ":section: 0x2000 func: 0x80000400"},
        {entry_hook(rom_a, ram_a + 0x4), invalid + ":section: 0x1000 func: 0x80000404"},
        {entry_hook(rom_a, ram_a + 0x100), invalid + ":section: 0x1000 func: 0x80000500"},
        {entry_hook(rom_a, ram_a - 0x400), invalid + ":section: 0x1000 func: 0x80000000"},
        {return_hook(rom_a, ram_a + 0x40), "Function is not hookable:section: 0x1000 func: 0x80000440"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.detail);
        // Each bad hook is paired with a valid one on B, and only the bad one is reported, as a
        // FailedToLoadCode error with no mod id and a detail of the form message:section: 0x<rom>
        // func: 0x<vram>.
        Built built = build({{entry_hook(rom_b, ram_b), 0}, {test.hook, 1}});
        ASSERT_EQ(built.errors.size(), 1u);
        EXPECT_EQ(built.errors[0].mod_id, "");
        EXPECT_EQ(built.errors[0].error, ModLoadError::FailedToLoadCode);
        EXPECT_EQ(built.errors[0].error_param, test.detail);
    }
    // An empty hook list is no error and yields no sections.
    EXPECT_TRUE(build({}).errors.empty());
    EXPECT_TRUE(build({}).list.sections.empty());
}

TEST(HookRegenContext, DescribesTheListedFunctionsOverTheImage) {
    Built built = build({{entry_hook(rom_a, ram_a), 0}, {entry_hook(rom_a, ram_a + 0x10), 1},
                         {entry_hook(rom_b, ram_b), 2}});
    ASSERT_TRUE(built.errors.empty());
    // 0x3020 bytes cover both sections; filling byte i with i * 7 makes neighbouring words differ,
    // so each word read can be traced to its offset.
    std::vector<uint8_t> image(rom_b + 0x20);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 7);

    ASSERT_TRUE(regen_list_fits_image(built.list, image));
    D64Ovodir::Context context = context_from_regenerated_list(built.list, image);
    EXPECT_EQ(context.rom, image);
    ASSERT_EQ(context.sections.size(), 2u);
    // Sections take generated names numbered by their position in the list.
    EXPECT_EQ(context.sections[0].name, "patch_section_0");
    EXPECT_EQ(context.sections[1].name, "patch_section_1");
    EXPECT_EQ(context.sections[0].rom_addr, rom_a);
    EXPECT_EQ(context.sections[0].ram_addr, ram_a);
    // One zero entry per listed function of the section: A lists two.
    EXPECT_EQ(context.sections[0].function_slots, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(context.sections[0].size, 0u);
    EXPECT_EQ(context.sections[0].bss_section_index, 0u);
    EXPECT_TRUE(context.sections[0].reserved_flag);
    EXPECT_TRUE(context.sections[0].relocatable);
    EXPECT_FALSE(context.sections[1].relocatable);
    // Section 0 owns list functions 0 and 1, and section 1 owns function 2.
    EXPECT_EQ(context.section_functions, (std::vector<std::vector<size_t>>{{0, 1}, {2}}));

    ASSERT_EQ(context.functions.size(), 3u);
    const D64Ovodir::Function& second = context.functions[1];
    EXPECT_EQ(second.name, "patch_function_1");
    EXPECT_EQ(context.functions[2].name, "patch_function_2") << "numbered over the whole list";
    EXPECT_EQ(second.vram, ram_a + 0x10);
    EXPECT_EQ(second.rom, rom_a + 0x10);
    EXPECT_EQ(second.section_index, 0u);
    EXPECT_EQ(context.functions[2].section_index, 1u);
    ASSERT_EQ(second.words.size(), 4u) << "0x12 bytes rounded down to whole words";
    uint32_t expected_word;
    // The fourth word starts at rom_a + 0x10 + 0xC = rom_a + 0x1C; memcpy gives it in host byte
    // order, and the 2 bytes after it are never read.
    std::memcpy(&expected_word, image.data() + rom_a + 0x1C, 4);
    EXPECT_EQ(second.words[3], expected_word) << "words as stored, not swapped";
    EXPECT_EQ(context.functions_by_vram.at(ram_b), (std::vector<size_t>{2}));

    ASSERT_EQ(context.sections[0].relocs.size(), 3u);
    const D64Ovodir::Reloc& plain = context.sections[0].relocs[1];
    // A relocation's address is the section vram plus its offset, ram_a + 0x10; target section 1
    // and offset 0x20 pass through unchanged.
    EXPECT_EQ(plain.address, ram_a + 0x10);
    EXPECT_EQ(plain.target_section, 1u);
    EXPECT_EQ(plain.target_section_offset, 0x20u);
    EXPECT_EQ(plain.symbol_index, 0u);
    EXPECT_TRUE(plain.reference_symbol);
    // The record {0x1C, 7, event_section, 5} keeps event_section as its target and turns its
    // target offset 7 into the symbol index.
    const D64Ovodir::Reloc& event = context.sections[0].relocs[2];
    EXPECT_EQ(event.target_section, event_section);
    EXPECT_EQ(event.symbol_index, 7u) << "an event relocation names its event";
    // Section B had no relocation records.
    EXPECT_TRUE(context.sections[1].relocs.empty());
}

TEST(HookRegenContext, FunctionsOutsideTheImageAreNeverRead) {
    Built built = build({{entry_hook(rom_b, ram_b), 0}});
    ASSERT_TRUE(built.errors.empty());
    // The function occupies [0x3000, 0x3008): an image ending there holds it,
    // one byte less does not.
    std::vector<uint8_t> exact(rom_b + 0x8, 0xAB);
    // An image of exactly rom_b + 0x8 bytes ends where the function ends, so both of its words are
    // read.
    EXPECT_TRUE(regen_list_fits_image(built.list, exact));
    EXPECT_EQ(context_from_regenerated_list(built.list, exact).functions[0].words.size(), 2u);
    std::vector<uint8_t> short_image(rom_b + 0x7, 0xAB);
    EXPECT_FALSE(regen_list_fits_image(built.list, short_image));
    // One byte short: the fit check fails and the Context carries the function with no words
    // instead of reading past the image.
    EXPECT_TRUE(context_from_regenerated_list(built.list, short_image).functions[0].words.empty());
    // An empty image holds no function.
    EXPECT_FALSE(regen_list_fits_image(built.list, {}));
}

} // namespace
