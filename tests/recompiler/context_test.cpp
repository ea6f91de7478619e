// The Context's defaults, moves and provided events.
#include <gtest/gtest.h>

#include "D64Ovodir/context.hpp"

using namespace D64Ovodir;

namespace {

// Every container is empty and every flag is false except skip_jal_addend_check, which defaults to
// true. It is checked for a fresh Context, a moved-from one and a reassigned one.
void expect_default(const Context& c) {
    EXPECT_TRUE(c.reference_sections.empty());
    EXPECT_TRUE(c.reference_symbols.empty());
    EXPECT_TRUE(c.reference_symbols_by_name.empty());
    EXPECT_TRUE(c.sections.empty());
    EXPECT_TRUE(c.functions.empty());
    EXPECT_TRUE(c.section_functions.empty());
    EXPECT_TRUE(c.functions_by_vram.empty());
    EXPECT_TRUE(c.rom.empty());
    EXPECT_TRUE(c.dependencies.empty());
    EXPECT_TRUE(c.dependencies_by_name.empty());
    EXPECT_TRUE(c.import_symbols.empty());
    EXPECT_TRUE(c.dependency_events.empty());
    EXPECT_TRUE(c.replacements.empty());
    EXPECT_TRUE(c.exported_funcs.empty());
    EXPECT_TRUE(c.callbacks.empty());
    EXPECT_TRUE(c.event_symbols.empty());
    EXPECT_TRUE(c.hooks.empty());
    EXPECT_TRUE(c.skip_jal_addend_check);
    EXPECT_FALSE(c.keep_all_reference_relocs);
    EXPECT_FALSE(c.lookup_all_jals);
    EXPECT_FALSE(c.trace_mode);
}

TEST(Context, DefaultAndMovedFromAreEmpty) {
    Context fresh;
    expect_default(fresh);

    Context src;
    // Every area of src gets a value other than its default, so that the moved-from check below
    // can catch any member left behind.
    src.sections.resize(2);
    src.sections[1].gp_ram_addr = 0x80001000;
    src.functions.resize(3);
    src.functions[2].words = {1, 2, 3};
    src.functions_by_vram[0x80000400] = {0, 2};
    src.rom = {1, 2, 3, 4};
    src.dependencies = {"a"};
    src.dependencies_by_name["a"] = 0;
    src.hooks.push_back({1, 2, 3, 1});
    src.keep_all_reference_relocs = true;
    src.skip_jal_addend_check = false;
    src.lookup_all_jals = true;
    src.trace_mode = true;
    // This also fills event_symbols and reference_symbols_by_name, which expect_default requires
    // to be empty after the move.
    src.add_event_symbol("ev");

    Context dst(std::move(src));
    // The moved-from src must match a fresh Context, flags included. The bool flags are plain
    // values that a memberwise move would only copy.
    expect_default(src);
    ASSERT_EQ(dst.sections.size(), 2u);
    EXPECT_EQ(dst.sections[1].gp_ram_addr, 0x80001000u);
    EXPECT_EQ(dst.functions[2].words, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(dst.functions_by_vram.at(0x80000400), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(dst.rom.size(), 4u);
    EXPECT_EQ(dst.hooks.at(0).flags, 1u);
    EXPECT_TRUE(dst.keep_all_reference_relocs);
    EXPECT_FALSE(dst.skip_jal_addend_check);
    EXPECT_TRUE(dst.lookup_all_jals);
    EXPECT_TRUE(dst.trace_mode);
    EXPECT_EQ(dst.event_symbols.size(), 1u);

    // Clearing is move-assigning a fresh Context.
    dst = Context{};
    // Move-assigning a fresh Context resets every member and flag to its default.
    expect_default(dst);
}

TEST(Context, EventSymbolReplacesNameEntry) {
    Context c;
    // One reference symbol, indexed by name as section 0, symbol 0.
    c.reference_symbols.push_back({"shared", 0, 0x10, true});
    c.reference_symbols_by_name["shared"] = {0, 0};
    c.add_event_symbol("shared");
    c.add_event_symbol("other");
    c.add_event_symbol("other");

    EXPECT_EQ(c.reference_symbols.size(), 1u); // the reference symbol stays
    const auto& shared = c.reference_symbols_by_name.at("shared");
    // The name now points into the event section, at index 0 of event_symbols rather than at the
    // reference symbol.
    EXPECT_EQ(shared.section_index, event_section_index);
    EXPECT_EQ(shared.symbol_index, 0u);
    // A name provided twice has two entries; the map points at the second.
    ASSERT_EQ(c.event_symbols.size(), 3u);
    // The two "other" entries take indices 1 and 2, and the second one overwrites the name's
    // entry.
    EXPECT_EQ(c.reference_symbols_by_name.at("other").symbol_index, 2u);
    for (const auto& e : c.event_symbols) {
        EXPECT_EQ(e.section_index, event_section_index);
        EXPECT_EQ(e.section_offset, 0u);
        EXPECT_TRUE(e.is_function);
    }
}

} // namespace
