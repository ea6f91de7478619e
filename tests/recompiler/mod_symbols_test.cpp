// The mod symbol file reader and writer: a failure table over files made by a
// byte builder of the test's own, a round trip through the writer, and files
// converted from cross-compiled MIPS code.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "D64Ovodir/mod_symbols.hpp"
#include "modsyms_fixture.hpp"

using namespace D64Ovodir;

namespace {

// Lays out a version-1 symbol file record by record; counts are taken from
// the lists unless overridden, so that a test can lie about them.
struct SymFile {
    // One section record as the reader sees it. The defaults give a 0x40-byte section at
    // 0x80800000 with 0x10 bytes of bss, which matches the 0x40-byte code image most tests pass.
    // Flags 0 is a plain relocatable section.
    struct Section {
        // Each section is written as these five words and then its function count and relocation
        // count, 28 bytes in all, before its function and relocation records.
        uint32_t flags = 0, rom = 0, ram = 0x80800000, size = 0x40, bss = 0x10;
        // Each function is (file offset, size) in bytes. The offset is added to the section's rom
        // to find the code in the image, so a section at rom 0 with {0x10, 0x30} reads image bytes
        // 0x10 to 0x40.
        std::vector<std::array<uint32_t, 2>> funcs;
        // Each relocation is (offset in section, type, third word, target). The target is a local
        // section as 0x80000000 plus its index, import_target, event_target, or else a base-game
        // section vrom. For local and base-game targets the third word is the target offset; for
        // imports and events it is the symbol index.
        std::vector<std::array<uint32_t, 4>> relocs;
        // When set, these are written instead of the true list sizes, so a test can claim more
        // records than follow.
        std::optional<uint32_t> num_funcs, num_relocs;
    };
    // Must be exactly eight characters for the header layout to hold; the failure table swaps the
    // last one to test the magic check.
    std::string magic = "N64RSYMS";
    uint32_t version = 1;
    std::string strings;
    // Overrides the written string size without changing the bytes that follow, so the header can
    // disagree with the data.
    std::optional<uint32_t> string_size;
    std::vector<Section> sections;
    // Dependencies are (unused word, name start, name size), imports and dependency events are
    // (name start, name size, dependency index), and exports are (function index, name start, name
    // size).
    std::vector<std::array<uint32_t, 3>> deps, imports, dep_events, exports;
    // Both are (function index, base-game section vrom, original vram, flags).
    std::vector<std::array<uint32_t, 4>> replacements, hooks;
    // Callbacks are (dependency event index, function index) and events are (name start, name
    // size).
    std::vector<std::array<uint32_t, 2>> callbacks, events;
    // Indexed in header order: sections, dependencies, imports, dependency events, replacements,
    // exports, callbacks, events, hooks.
    std::array<std::optional<uint32_t>, 9> counts; // header count overrides

    // Adds a name to the string data and returns its (start, size).
    std::pair<uint32_t, uint32_t> name(const std::string& s) {
        // find matches anywhere in the data, so a repeated name, or one that already occurs inside
        // an earlier name, reuses those bytes. In base_file "A", "B", "imp", "ev0", "ev1", "f0"
        // and "mine" land at 0, 1, 2, 5, 8, 11 and 13, giving 17 bytes.
        auto at = strings.find(s);
        if (at == std::string::npos) {
            at = strings.size();
            strings += s;
        }
        return {static_cast<uint32_t>(at), static_cast<uint32_t>(s.size())};
    }

    // Emits the file as little-endian 32-bit words in this order: magic, version, nine counts,
    // string size, padded strings, each section with its records, then dependencies, imports,
    // dependency events, replacements, exports, callbacks, events and hooks. With nothing added
    // this is 8 + 4 + 36 + 4 = 52 bytes.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(magic.begin(), magic.end());
        auto put = [&](uint32_t v) {
            // The low byte goes first, so the value 1 becomes 01 00 00 00.
            for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        // The string data is padded with NULs to a multiple of 4, so base_file's 17 bytes are
        // stored as 20. This is the "total size of 20" that the failure messages quote.
        std::string padded = strings;
        while (padded.size() % 4) padded += '\0';
        put(version);
        const size_t actual[9] = {sections.size(), deps.size(),    imports.size(), dep_events.size(), replacements.size(),
                                  exports.size(),  callbacks.size(), events.size(), hooks.size()};
        // Each count falls back to the real list size unless a test has set an override.
        for (int i = 0; i < 9; i++) put(counts[i].value_or(static_cast<uint32_t>(actual[i])));
        // By default this matches the padded data that follows, so only an explicit override can
        // make the two differ.
        put(string_size.value_or(static_cast<uint32_t>(padded.size())));
        out.insert(out.end(), padded.begin(), padded.end());
        for (const auto& s : sections) {
            // Section header words in file order: flags, rom, ram, size, bss.
            for (uint32_t v : {s.flags, s.rom, s.ram, s.size, s.bss}) put(v);
            put(s.num_funcs.value_or(static_cast<uint32_t>(s.funcs.size())));
            put(s.num_relocs.value_or(static_cast<uint32_t>(s.relocs.size())));
            for (const auto& r : s.funcs) for (uint32_t v : r) put(v);
            for (const auto& r : s.relocs) for (uint32_t v : r) put(v);
        }
        // These three lists all use 3-word records and are written back to back with no separator.
        for (const auto* list : {&deps, &imports, &dep_events}) for (const auto& r : *list) for (uint32_t v : r) put(v);
        for (const auto& r : replacements) for (uint32_t v : r) put(v);
        for (const auto& r : exports) for (uint32_t v : r) put(v);
        for (const auto& r : callbacks) for (uint32_t v : r) put(v);
        for (const auto& r : events) for (uint32_t v : r) put(v);
        for (const auto& r : hooks) for (uint32_t v : r) put(v);
        return out;
    }
};

// Relocation target words that stand for an import symbol and for an event symbol rather than a
// section vrom.
constexpr uint32_t import_target = 0xFFFFFFFE;
constexpr uint32_t event_target = 0xFFFFFFFD;
// The base-game section vrom that sections_by_vrom resolves to reference section 3.
constexpr uint32_t game_vrom = 0x1000;

// A file that uses every list: two functions in one section, a local, an
// import, an event and a base-game relocation, dependencies A, B, A.
SymFile base_file() {
    // The section keeps its defaults, so its 0x40 bytes are covered exactly by the two functions
    // below.
    SymFile f;
    SymFile::Section s;
    // Function 0 covers 0x00 to 0x10 and function 1 covers 0x10 to 0x40. Both sizes and offsets
    // are multiples of 4, as the reader requires.
    s.funcs = {{0x00, 0x10}, {0x10, 0x30}};
    // At section offsets 4, 8, 0xC and 0x14 in turn: a type-5 relocation to local section 0 at
    // offset 0x20, an import using symbol 0, an event using symbol 0, and one to the base-game
    // section at offset 0x30.
    s.relocs = {{0x04, 5, 0x20, 0x80000000}, {0x08, 4, 0, import_target}, {0x0C, 4, 0, event_target},
                {0x14, 4, 0x30, game_vrom}};
    f.sections.push_back(s);
    auto a = f.name("A");
    auto b = f.name("B");
    // "A" appears twice. The reader keeps one entry per name, so the result is dependencies {A, B}
    // with B at index 1.
    f.deps = {{0, a.first, a.second}, {0, b.first, b.second}, {0, a.first, a.second}};
    auto imp = f.name("imp");
    // The import "imp" belongs to dependency 1, which is B.
    f.imports = {{imp.first, imp.second, 1}};
    auto ev0 = f.name("ev0");
    auto ev1 = f.name("ev1");
    // ev0 belongs to dependency 0 and ev1 to dependency 1, so file event 1 is ev1.
    f.dep_events = {{ev0.first, ev0.second, 0}, {ev1.first, ev1.second, 1}};
    // Replaces function 1 at a base-game address. Flags 3 sets two bits, so the test can see
    // whether the reader masks them.
    f.replacements = {{1, game_vrom, 0x80001230, 0x3}};
    auto f0 = f.name("f0");
    // Only function 0 is exported, so function 1 stays unnamed after reading.
    f.exports = {{0, f0.first, f0.second}};
    // Connects dependency event 1 (ev1) to function 1.
    f.callbacks = {{1, 1}};
    auto mine = f.name("mine");
    f.events = {{mine.first, mine.second}};
    // Hooks function 0. The flags value 5 is not checked after reading.
    f.hooks = {{0, game_vrom, 0x80001000, 0x5}};
    return f;
}

// Stands in for the base game's section table: a relocation whose target is game_vrom resolves to
// reference section 3, and any other non-special vrom is rejected.
const std::unordered_map<uint32_t, uint16_t> sections_by_vrom = {{game_vrom, 3}};

std::vector<uint8_t> image(size_t size) {
    std::vector<uint8_t> img(size);
    // The factor 7 is odd, so the first 256 bytes are all different. A function whose words were
    // copied from the wrong offset would fail the memcmp checks.
    for (size_t i = 0; i < size; i++) img[i] = static_cast<uint8_t>(i * 7 + 1);
    return img;
}

struct ReadResult {
    ModSymbolsError error;
    std::string output;
};

// Stdout is captured because the reader prints its failure messages there, and tests compare them
// exactly; an empty capture means nothing was printed.
ReadResult read(const std::vector<uint8_t>& data, const std::vector<uint8_t>& img, Context& ctx) {
    testing::internal::CaptureStdout();
    auto error = parse_mod_symbols(std::span<const uint8_t>(data), std::span<const uint8_t>(img), sections_by_vrom, ctx);
    return {error, testing::internal::GetCapturedStdout()};
}

TEST(ModSymbols, BaseFileReadsEveryList) {
    Context ctx;
    // A leftover value that a successful read must clear, as checked below.
    ctx.rom = {1}; // reset by the reader
    auto img = image(0x40);
    auto r = read(base_file().bytes(), img, ctx);
    ASSERT_EQ(r.error, ModSymbolsError::Ok) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(ctx.rom.empty());

    ASSERT_EQ(ctx.sections.size(), 1u);
    const Section& s = ctx.sections[0];
    // Mod sections get generated names from their index.
    EXPECT_EQ(s.name, "mod_section_0");
    EXPECT_TRUE(s.relocatable);
    EXPECT_EQ(s.ram_addr, 0x80800000u);
    EXPECT_EQ(s.bss_size, 0x10u);
    ASSERT_EQ(ctx.functions.size(), 2u);
    // vram is the section's ram 0x80800000 plus the function's offset 0x10.
    EXPECT_EQ(ctx.functions[1].vram, 0x80800010u);
    EXPECT_EQ(ctx.functions[1].rom, 0x10u);
    // 0x30 bytes make 12 words. The memcmp below shows the bytes are kept in image order, with no
    // byte swap.
    ASSERT_EQ(ctx.functions[1].words.size(), 12u);
    EXPECT_EQ(std::memcmp(ctx.functions[1].words.data(), img.data() + 0x10, 0x30), 0); // bytes unchanged
    // Each vram maps to the list of function indices at that address.
    EXPECT_EQ(ctx.functions_by_vram.at(0x80800000), std::vector<size_t>{0});
    EXPECT_EQ(ctx.functions[0].name, "f0");
    EXPECT_EQ(ctx.functions[1].name, "");

    ASSERT_EQ(s.relocs.size(), 4u);
    // A local target 0x80000000 resolves to section 0. The third word, 0x20, becomes the offset
    // and no symbol is referenced.
    EXPECT_EQ(s.relocs[0].target_section, 0u);
    EXPECT_EQ(s.relocs[0].target_section_offset, 0x20u);
    EXPECT_FALSE(s.relocs[0].reference_symbol);
    EXPECT_EQ(s.relocs[1].target_section, import_section_index);
    EXPECT_TRUE(s.relocs[1].reference_symbol);
    EXPECT_EQ(s.relocs[2].target_section, event_section_index);
    // game_vrom resolves through sections_by_vrom to reference section 3, with the relocation's
    // 0x30 kept as the offset.
    EXPECT_EQ(s.relocs[3].target_section, 3u);
    EXPECT_EQ(s.relocs[3].target_section_offset, 0x30u);
    EXPECT_TRUE(s.relocs[3].reference_symbol);
    // The relocation's address is the section ram plus its offset: 0x80800000 + 0x14.
    EXPECT_EQ(s.relocs[3].address, 0x80800014u);

    EXPECT_EQ(ctx.dependencies, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ctx.dependencies_by_name.at("B"), 1u);
    ASSERT_EQ(ctx.import_symbols.size(), 1u);
    EXPECT_EQ(ctx.import_symbols[0].base.name, "imp");
    // Dependency index 1 still names B after the duplicate A was dropped, since B was the second
    // distinct name.
    EXPECT_EQ(ctx.import_symbols[0].dependency_index, 1u);
    // The lookup is indexed first by dependency and then by import name.
    EXPECT_EQ(ctx.dependency_imports_by_name.at(1).at("imp"), 0u);
    ASSERT_EQ(ctx.dependency_events.size(), 2u);
    EXPECT_EQ(ctx.dependency_events_by_name.at(1).at("ev1"), 1u);
    ASSERT_EQ(ctx.callbacks.size(), 1u);
    EXPECT_EQ(ctx.callbacks[0].function_index, 1u);
    EXPECT_EQ(ctx.callbacks[0].dependency_event_index, 1u);
    ASSERT_EQ(ctx.event_symbols.size(), 1u);
    // A file-defined event is registered as a reference symbol under the event section index.
    EXPECT_EQ(ctx.reference_symbols_by_name.at("mine").section_index, event_section_index);
    EXPECT_EQ(ctx.replacements.at(0).flags, 3u); // kept as it stands
    EXPECT_EQ(ctx.hooks.at(0).original_vram, 0x80001000u);
}

// An empty file is valid, and the reader insists on using up every byte: one extra byte after the
// 52-byte minimum makes it Corrupt.
TEST(ModSymbols, MinimalFileAndTrailingByte) {
    SymFile f;
    Context ctx;
    auto bytes = f.bytes();
    ASSERT_EQ(bytes.size(), 52u);
    // With no functions, an empty code image is enough.
    EXPECT_EQ(read(bytes, {}, ctx).error, ModSymbolsError::Ok);
    bytes.push_back(0);
    EXPECT_EQ(read(bytes, {}, ctx).error, ModSymbolsError::Corrupt);
}

// One row of the failure table: an edit applied to base_file, the expected error, and the exact
// stdout text, where an empty string means nothing is printed.
struct FailureCase {
    const char* what;
    std::function<void(SymFile&)> edit;
    ModSymbolsError error;
    std::string message;
    // A file too short to hold the magic and version (11 bytes) is reported as BadMagic. Shorter
    // cuts past that point are Corrupt, for example 52 + 20 + 10, which stops 10 bytes into the
    // 28-byte section header.
    size_t truncate_to = 0; // when not 0, the file is cut to this size
    // 0x40 exactly covers base_file's functions. A row that sets 0x3F leaves the last code byte
    // missing.
    size_t image_size = 0x40;
};

TEST(ModSymbols, FailureTable) {
    using E = ModSymbolsError;
    const auto none = [](SymFile&) {};
    const std::vector<FailureCase> cases = {
        {"11 bytes", none, E::BadMagic, "", 11},
        {"bad magic", [](SymFile& f) { f.magic = "N64RSYMX"; }, E::BadMagic, ""},
        {"version 2", [](SymFile& f) { f.version = 2; }, E::BadVersion, ""},
        {"header cut", none, E::Corrupt, "", 51},
        {"string size 6", [](SymFile& f) { f.string_size = 6; }, E::Corrupt,
         "String data size of 6 is not a multiple of 4\n"},
        {"string data past the end", [](SymFile& f) { f.string_size = 0x10000; }, E::Corrupt, ""},
        {"section header cut", none, E::Corrupt, "", 52 + 20 + 10},
        {"huge section count", [](SymFile& f) { f.counts[0] = 0xFFFFFFFF; }, E::Corrupt, ""},
        {"huge function count", [](SymFile& f) { f.sections[0].num_funcs = 0x10000000; }, E::Corrupt,
         "Failed to read funcs (count: 268435456)\n"},
        {"relocs cut", [](SymFile& f) { f.sections[0].num_relocs = 0x7FFFFFFF; }, E::Corrupt,
         "Failed to read relocs (count: 2147483647)\n"},
        {"flags 1", [](SymFile& f) { f.sections[0].flags = 1; }, E::Corrupt,
         "Fixed address sections that aren't globally loaded aren't currently supported\n"},
        {"flags 2", [](SymFile& f) { f.sections[0].flags = 2; }, E::Corrupt,
         "A globally loaded section must have a fixed address\n"},
        {"function offset", [](SymFile& f) { f.sections[0].funcs[1][0] = 0x12; }, E::Corrupt,
         "Function 1 in section 0 file offset is not a multiple of 4\n"},
        {"function size", [](SymFile& f) { f.sections[0].funcs[1][1] = 0x2E; }, E::Corrupt,
         "Function 1 in section 0 size is not a multiple of 4\n"},
        {"reloc past its section", [](SymFile& f) { f.sections[0].relocs[2][0] = 0x3E; }, E::Corrupt,
         "Reloc 2 in section 0 has an offset of 62, which is beyond the section's size of 64\n"},
        {"local section 1 of 1", [](SymFile& f) { f.sections[0].relocs[0][3] = 0x80000001; }, E::Corrupt,
         "Reloc 0 in section 0 references local section 1, but only 1 exist\n"},
        {"unknown base vrom", [](SymFile& f) { f.sections[0].relocs[3][3] = 0x1234; }, E::Corrupt,
         "Reloc 3 in section 0 has a target section vrom (00001234) that doesn't match any original section\n"},
        {"import symbol out of range", [](SymFile& f) { f.sections[0].relocs[1][2] = 1; }, E::Corrupt,
         "Reloc 1 in section 0 references import 1, but only 1 imports were specified\n"},
        {"event symbol out of range", [](SymFile& f) { f.sections[0].relocs[2][2] = 0x40000000; }, E::Corrupt,
         "Reloc 2 in section 0 references event 1073741824, but only 1 events were specified\n"},
        {"dependencies cut", [](SymFile& f) { f.counts[1] = 0x10000000; }, E::Corrupt,
         "Failed to read dependencies (count: 268435456)\n"},
        {"dependency name wraps", [](SymFile& f) { f.deps[1] = {0, 0xFFFFFFFF, 2}; }, E::Corrupt,
         "Dependency 1 has a name start of 4294967295 and size of 2, which extend beyond the string data's total "
         "size of 20\n"},
        {"imports cut", [](SymFile& f) { f.counts[2] = 0x20000000; }, E::Corrupt,
         "Failed to read imports (count: 536870912)\n"},
        {"import name", [](SymFile& f) { f.imports[0][1] = 21; }, E::Corrupt,
         "Import 0 has a name start of 2 and size of 21, which extend beyond the string data's total size of 20\n"},
        {"import dependency 2 of 2", [](SymFile& f) { f.imports[0][2] = 2; }, E::Corrupt,
         "Import 0 belongs to dependency 2, but only 2 dependencies were specified\n"},
        {"dependency events cut", [](SymFile& f) { f.counts[3] = 0x30000000; }, E::Corrupt,
         "Failed to read dependency events (count: 805306368)\n"},
        {"dependency event name", [](SymFile& f) { f.dep_events[1][0] = 20; }, E::Corrupt,
         "Dependency event 1 has a name start of 20 and size of 3, which extend beyond the string data's total "
         "size of 20\n"},
        {"replacements cut", [](SymFile& f) { f.counts[4] = 0x40000000; }, E::Corrupt,
         "Failed to read replacements (count: 1073741824)\n"},
        {"replacement function", [](SymFile& f) { f.replacements[0][0] = 2; }, E::Corrupt,
         "Replacement 0 has a function index of 2, but the symbol file only has 2 functions\n"},
        {"exports cut", [](SymFile& f) { f.counts[5] = 0x50000000; }, E::Corrupt,
         "Failed to read exports (count: 1342177280)\n"},
        {"export function", [](SymFile& f) { f.exports[0][0] = 2; }, E::Corrupt,
         "Export 0 has a function index of 2, but the symbol file only has 2 functions\n"},
        {"export name", [](SymFile& f) { f.exports[0][2] = 0xFFFFFFFF; }, E::Corrupt,
         "Export 0 has a name start of 11 and size of 4294967295, which extend beyond the string data's total "
         "size of 20\n"},
        {"exported twice", [](SymFile& f) { f.exports.push_back(f.exports[0]); }, E::Corrupt,
         "Function 0 is exported twice (f0 and f0)\n"},
        {"exported twice, first without a name",
         [](SymFile& f) {
             // The appended copy keeps the name f0, while the original loses it through a zero
             // name size. The message therefore shows an empty first name and then f0.
             auto first = f.exports[0];
             f.exports[0][2] = 0;
             f.exports.push_back(first);
         },
         E::Corrupt, "Function 0 is exported twice ( and f0)\n"},
        {"callbacks cut", [](SymFile& f) { f.counts[6] = 0x60000000; }, E::Corrupt,
         "Failed to read callbacks (count: 1610612736)\n"},
        {"callback event", [](SymFile& f) { f.callbacks[0][0] = 2; }, E::Corrupt,
         "Callback 0 is connected to dependency event 2, but only 2 dependency events were specified\n"},
        {"callback function", [](SymFile& f) { f.callbacks[0][1] = 2; }, E::Corrupt,
         "Callback 0 uses function 2, but only 2 functions were specified\n"},
        {"events cut", [](SymFile& f) { f.counts[7] = 0x70000000; }, E::Corrupt,
         "Failed to read events (count: 1879048192)\n"},
        {"event name", [](SymFile& f) { f.events[0][1] = 9; }, E::Corrupt,
         "Event 0 has a name start of 13 and size of 9, which extend beyond the string data's total size of 20\n"},
        {"hooks cut", [](SymFile& f) { f.counts[8] = 0x80000000; }, E::Corrupt,
         "Failed to read hooks (count: 2147483648)\n"},
        {"hook function", [](SymFile& f) { f.hooks[0][0] = 7; }, E::Corrupt,
         "Hook 0 has a function index of 7, but the symbol file only has 2 functions\n"},
        {"code one byte short", none, E::CodeOutOfRange, "", 0, 0x3F},
        {"function size near 2^32", [](SymFile& f) { f.sections[0].funcs[1][1] = 0xFFFFFFF0; }, E::CodeOutOfRange,
         "", 0, 0x40},
        {"code offset wraps",
         [](SymFile& f) {
             // Adding the function offset in 32 bits would wrap to 0 and land inside the image.
             // The row expects CodeOutOfRange, so the sum must be checked without wrapping.
             f.sections[0].rom = 0xFFFFFFF0; // + 0x10 is 2^32, not 0
             // Both functions stay aligned and end at the section's 0x40 boundary, so only the rom
             // sum can make the read fail.
             f.sections[0].funcs = {{0x10, 0x10}, {0x20, 0x20}};
         },
         E::CodeOutOfRange, "", 0, 0x40},
    };
    // Each row starts from a fresh base_file, so the indices used in the edits (function 1,
    // relocation 2 and so on) refer to its known layout.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SymFile f = base_file();
        c.edit(f);
        auto bytes = f.bytes();
        if (c.truncate_to) {
            bytes.resize(c.truncate_to);
        }
        Context ctx;
        // A stale entry put in before the read. The emptiness checks below then show that a failed
        // read leaves the context cleared, not half filled.
        ctx.functions.resize(1); // must be cleared on failure too
        auto r = read(bytes, image(c.image_size), ctx);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.output, c.message);
        EXPECT_TRUE(ctx.sections.empty());
        EXPECT_TRUE(ctx.functions.empty());
        EXPECT_TRUE(ctx.dependencies.empty());
        EXPECT_TRUE(ctx.event_symbols.empty());
    }
}

TEST(ModSymbols, AcceptedVariants) {
    // One context is reused across three reads. The exact size checks hold only because each
    // successful read replaces what the previous one left.
    Context ctx;
    SymFile f = base_file();
    // Flags 3 sets both bits, the only non-zero combination the failure table does not reject.
    f.sections[0].flags = 3; // fixed and globally loaded
    ASSERT_EQ(read(f.bytes(), image(0x40), ctx).error, ModSymbolsError::Ok);
    EXPECT_TRUE(ctx.sections[0].fixed_address);
    EXPECT_TRUE(ctx.sections[0].globally_loaded);

    // A local relocation to 0x80000000 names section 0; a repeated import
    // name for one dependency re-points the name.
    f = base_file();
    // Index 0 is within the single section, unlike 0x80000001, which the failure table rejects.
    f.sections[0].relocs[0][3] = 0x80000000;
    // Both records are kept in import_symbols, and the name lookup for dependency 1 ends on the
    // later index 1.
    f.imports.push_back(f.imports[0]);
    ASSERT_EQ(read(f.bytes(), image(0x40), ctx).error, ModSymbolsError::Ok);
    EXPECT_EQ(ctx.sections[0].relocs[0].target_section, 0u);
    EXPECT_EQ(ctx.import_symbols.size(), 2u);
    EXPECT_EQ(ctx.dependency_imports_by_name[1].at("imp"), 1u);

    // A function may run past its section's size as long as its bytes lie in
    // the code image: 0x34 bytes from 0x10 end at 0x44 of a 0x44-byte image.
    f = base_file();
    // 0x10 + 0x34 = 0x44, which is 4 bytes past the 0x40 section size. The read is still accepted
    // because the image below is 0x44 bytes long.
    f.sections[0].funcs[1][1] = 0x34;
    const std::vector<uint8_t> code = image(0x44);
    ASSERT_EQ(read(f.bytes(), code, ctx).error, ModSymbolsError::Ok);
    ASSERT_EQ(ctx.functions[1].words.size(), 0x34u / 4);
    EXPECT_EQ(std::memcmp(ctx.functions[1].words.data(), code.data() + 0x10, 0x34), 0);
    // One byte short of 0x44, the same file fails with CodeOutOfRange.
    EXPECT_EQ(read(f.bytes(), image(0x43), ctx).error, ModSymbolsError::CodeOutOfRange);
}

// A dependency event that is dropped (its dependency does not exist) or that
// repeats an earlier one must not move the callbacks that follow it onto a
// different event.
TEST(ModSymbols, DroppedDependencyEventsKeepCallbacksOnTheirEvent) {
    SymFile f = base_file();
    // "lost" and "late" are new and appended at 17 and 21. "ev1" already exists, so it reuses
    // offset 8.
    auto lost = f.name("lost");
    auto ev1 = f.name("ev1");
    auto late = f.name("late");
    // Dependency 9 does not exist, so this record is skipped and later file indices no longer
    // match stored indices.
    f.dep_events = {{lost.first, lost.second, 9},    // dropped, no message
                    {ev1.first, ev1.second, 1},      // stored as event 0
                    {ev1.first, ev1.second, 1},      // same event again
                    {late.first, late.second, 0}};   // stored as event 1
    // These use file event indices. File event 3 (late) must resolve to stored event 1, while file
    // events 2 and 1 (both ev1) must resolve to stored event 0.
    f.callbacks = {{3, 0}, {2, 1}, {1, 1}};
    Context ctx;
    auto r = read(f.bytes(), image(0x40), ctx);
    ASSERT_EQ(r.error, ModSymbolsError::Ok) << r.output;
    ASSERT_EQ(ctx.dependency_events.size(), 2u);
    ASSERT_EQ(ctx.callbacks.size(), 3u);
    EXPECT_EQ(ctx.dependency_events[ctx.callbacks[0].dependency_event_index].event_name, "late");
    EXPECT_EQ(ctx.dependency_events[ctx.callbacks[1].dependency_event_index].event_name, "ev1");
    EXPECT_EQ(ctx.dependency_events[ctx.callbacks[2].dependency_event_index].event_name, "ev1");

    // File event 0 was the dropped one, so a callback naming it is rejected with its own message
    // instead of landing on another event.
    f.callbacks = {{0, 1}};
    r = read(f.bytes(), image(0x40), ctx);
    EXPECT_EQ(r.error, ModSymbolsError::Corrupt);
    EXPECT_EQ(r.output, "Callback 0 is connected to dependency event 0, whose dependency was not specified\n");
}

// Written by the recompiler's writer, read back by its reader.
TEST(ModSymbols, WriterRoundTrip) {
    Context src;
    // Reference section 2 gets rom 0x2000. The map passed to the reader below sends 0x2000 back to
    // index 2, so references to section 2 should survive the trip.
    src.reference_sections.resize(4);
    src.reference_sections[2].rom_addr = 0x2000;
    for (int n = 0; n < 2; n++) {
        Section s;
        s.rom_addr = 0x100 * n;
        s.ram_addr = 0x80800000 + 0x100 * n;
        s.size = 0x100;
        s.bss_size = 8 * n;
        // Section 1 is fixed and globally loaded, which is the flag combination the reader
        // accepts; section 0 is plain relocatable.
        s.fixed_address = s.globally_loaded = n == 1;
        src.sections.push_back(s);
    }
    // Each function's vram and rom are its section's base plus the offset. section_functions
    // records the function's index under its section.
    auto add_func = [&](uint16_t section, uint32_t offset, size_t words) {
        Function f;
        f.section_index = section;
        f.vram = src.sections[section].ram_addr + offset;
        f.rom = src.sections[section].rom_addr + offset;
        f.words.assign(words, 0);
        src.section_functions.resize(2);
        src.section_functions[section].push_back(src.functions.size());
        src.functions.push_back(f);
    };
    add_func(0, 0, 4);
    add_func(0, 0x10, 8);
    // Function 2 lies at rom 0x120, inside the 0x200-byte zero image used for reading, so its 2
    // words can be read back.
    add_func(1, 0x20, 2);
    src.functions[2].name = "exported_fn";
    src.exported_funcs = {2};
    // One relocation of each target kind: local section 1, reference section 2, an import symbol
    // and an event symbol.
    src.sections[0].relocs = {{0x80800004, 0x44, 0, 1, 5, false},
                              {0x80800008, 0x10, 0, 2, 6, true},
                              {0x8080000C, 0, 1, import_section_index, 4, true},
                              {0x80800010, 0, 0, event_section_index, 4, true}};
    src.dependencies = {"dep_a", "dep_b"};
    src.dependencies_by_name = {{"dep_a", 0}, {"dep_b", 1}};
    // These per-dependency lookups are sized to the two dependencies before any entry is filled.
    src.dependency_events_by_name.resize(2);
    src.dependency_imports_by_name.resize(2);
    // The imports point at the dependencies in reverse order (imp0 to 1, imp1 to 0), so a swap of
    // the two would show up below.
    src.import_symbols = {{{"imp0", import_section_index, 0, true}, 1}, {{"imp1", import_section_index, 0, true}, 0}};
    src.dependency_events = {{1, "their_event"}};
    // Flags 0xFF come back as 1. The reader kept flags 3 unchanged in BaseFileReadsEveryList, so
    // the other bits are dropped on the writing side.
    src.replacements = {{0, 0x2000, 0x80001230, 0xFF}};
    src.callbacks = {{1, 0}};
    src.add_event_symbol("my_event");
    // 0xFE has bit 0 clear and reads back as 0.
    src.hooks = {{2, 0x2000, 0x80001000, 0xFE}};

    std::vector<uint8_t> bytes = symbols_to_bin_v1(src);
    // An empty result is how the writer signals failure, as WriterInternalErrors shows.
    ASSERT_FALSE(bytes.empty());
    // All zeros, matching the zero-filled words given to every function.
    std::vector<uint8_t> img(0x200);
    Context back;
    testing::internal::CaptureStdout();
    auto error = parse_mod_symbols(std::span<const uint8_t>(bytes), std::span<const uint8_t>(img),
                                   {{0x2000, 2}}, back);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(error, ModSymbolsError::Ok) << out;

    ASSERT_EQ(back.sections.size(), 2u);
    for (size_t n = 0; n < 2; n++) {
        EXPECT_EQ(back.sections[n].rom_addr, src.sections[n].rom_addr);
        EXPECT_EQ(back.sections[n].ram_addr, src.sections[n].ram_addr);
        EXPECT_EQ(back.sections[n].size, src.sections[n].size);
        EXPECT_EQ(back.sections[n].bss_size, src.sections[n].bss_size);
        EXPECT_EQ(back.sections[n].fixed_address, src.sections[n].fixed_address);
    }
    ASSERT_EQ(back.functions.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(back.functions[i].vram, src.functions[i].vram);
        EXPECT_EQ(back.functions[i].words.size(), src.functions[i].words.size());
        EXPECT_EQ(back.functions[i].name, src.functions[i].name);
    }
    const auto& relocs = back.sections[0].relocs;
    ASSERT_EQ(relocs.size(), 4u);
    for (size_t j = 0; j < 4; j++) {
        const Reloc& a = src.sections[0].relocs[j];
        const Reloc& b = relocs[j];
        EXPECT_EQ(b.address, a.address);
        EXPECT_EQ(b.type, a.type);
        EXPECT_EQ(b.target_section, a.target_section);
        EXPECT_EQ(b.target_section_offset, a.target_section_offset);
        EXPECT_EQ(b.symbol_index, a.symbol_index);
        EXPECT_EQ(b.reference_symbol, a.reference_symbol);
    }
    EXPECT_EQ(back.dependencies, src.dependencies);
    ASSERT_EQ(back.import_symbols.size(), 2u);
    EXPECT_EQ(back.import_symbols[1].base.name, "imp1");
    EXPECT_EQ(back.import_symbols[1].dependency_index, 0u);
    ASSERT_EQ(back.dependency_events.size(), 1u);
    EXPECT_EQ(back.dependency_events[0].event_name, "their_event");
    EXPECT_EQ(back.exported_funcs, src.exported_funcs);
    ASSERT_EQ(back.callbacks.size(), 1u);
    EXPECT_EQ(back.callbacks[0].function_index, 1u);
    ASSERT_EQ(back.event_symbols.size(), 1u);
    EXPECT_EQ(back.event_symbols[0].name, "my_event");
    ASSERT_EQ(back.replacements.size(), 1u);
    // 0xFF written, 1 read back.
    EXPECT_EQ(back.replacements[0].flags, 1u); // only bit 0 survives
    EXPECT_EQ(back.replacements[0].original_vram, 0x80001230u);
    ASSERT_EQ(back.hooks.size(), 1u);
    EXPECT_EQ(back.hooks[0].flags, 0u);
    EXPECT_EQ(back.hooks[0].func_index, 2u);
}

TEST(ModSymbols, WriterInternalErrors) {
    Context ctx;
    ctx.sections.resize(1);
    ctx.section_functions.resize(1);
    // A relocation still aimed at the absolute section cannot be encoded, so the writer returns no
    // bytes and prints an internal error.
    ctx.sections[0].relocs = {{0, 0, 0, absolute_section_index, 5, false}};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(symbols_to_bin_v1(ctx).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Internal error: reloc 0 in section 0 references an absolute symbol and should have been relocated "
              "already. Please report this issue.\n");
    // Only section 0 exists, so a local target of 1 is also refused.
    ctx.sections[0].relocs[0].target_section = 1;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(symbols_to_bin_v1(ctx).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Internal error: reloc 0 in section 0 references section 1, but only 1 exist. Please report this "
              "issue.\n");
}

// A symbol file laid out from a cross-compiled, linked ELF by the test-side
// converter: the reader finds its functions, code bytes and relocations, and
// the writer reproduces the file byte for byte.
TEST(ModSymbols, CrossCompiledFixture) {
    namespace fx = modsyms_fixture::jump_tables;
    // Maps the fixture's base-game section vrom to its reference index, the inverse of what is set
    // up before writing below.
    const std::unordered_map<uint32_t, uint16_t> game = {{modsyms_fixture::game_section_vrom,
                                                          modsyms_fixture::game_section_index}};
    Context ctx;
    auto error = parse_mod_symbols(std::span<const uint8_t>(fx::syms), std::span<const uint8_t>(fx::image), game, ctx);
    ASSERT_EQ(error, ModSymbolsError::Ok);
    ASSERT_EQ(ctx.sections.size(), 1u);
    EXPECT_EQ(ctx.sections[0].ram_addr, fx::base);
    // The single section spans the whole code image, whose start is the section's ram base.
    EXPECT_EQ(ctx.sections[0].size, fx::image.size());
    EXPECT_EQ(ctx.sections[0].bss_size, fx::bss_size);

    ASSERT_EQ(ctx.functions.size(), fx::funcs.size());
    for (size_t i = 0; i < fx::funcs.size(); i++) {
        const Function& f = ctx.functions[i];
        EXPECT_EQ(f.vram, fx::funcs[i].vram);
        ASSERT_EQ(f.words.size() * 4, fx::funcs[i].size);
        // Each function's code sits in the image at its vram minus the section base.
        EXPECT_EQ(std::memcmp(f.words.data(), fx::image.data() + (f.vram - fx::base), fx::funcs[i].size), 0);
        EXPECT_EQ(f.name, fx::funcs[i].name); // every function is exported
    }
    const auto& relocs = ctx.sections[0].relocs;
    ASSERT_EQ(relocs.size(), fx::relocs.size());
    for (size_t j = 0; j < relocs.size(); j++) {
        SCOPED_TRACE(j);
        EXPECT_EQ(relocs[j].address, fx::relocs[j].address);
        EXPECT_EQ(relocs[j].type, fx::relocs[j].type);
        EXPECT_EQ(relocs[j].target_section, fx::relocs[j].target_section);
        EXPECT_EQ(relocs[j].target_section_offset, fx::relocs[j].target_offset);
        EXPECT_EQ(relocs[j].symbol_index, fx::relocs[j].symbol_index);
        EXPECT_EQ(relocs[j].reference_symbol, fx::relocs[j].reference);
    }
    EXPECT_EQ(ctx.dependencies, std::vector<std::string>{"base_dep"});
    ASSERT_EQ(ctx.import_symbols.size(), fx::import_count);
    EXPECT_EQ(ctx.import_symbols[0].base.name, "dep_import_fn");
    EXPECT_EQ(ctx.exported_funcs.size(), fx::export_count);
    EXPECT_EQ(ctx.replacements.size(), fx::replacement_count);
    EXPECT_EQ(ctx.hooks.size(), fx::hook_count);

    // Written back by the recompiler's writer: the same bytes.
    ctx.section_functions = {{}};
    // The writer is given every function under section 0, in the order they were read.
    for (size_t i = 0; i < ctx.functions.size(); i++) ctx.section_functions[0].push_back(i);
    ctx.reference_sections.resize(modsyms_fixture::game_section_index + 1);
    // The reference section's rom_addr is set to the same vrom the reader resolved, so relocations
    // to it are written with the vrom they were read from.
    ctx.reference_sections[modsyms_fixture::game_section_index].rom_addr = modsyms_fixture::game_section_vrom;
    // Byte-for-byte equality means the writer emits the same layout and record order that the
    // reader consumed.
    EXPECT_EQ(symbols_to_bin_v1(ctx), fx::syms);
}

} // namespace
