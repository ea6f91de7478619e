// Jump-table switches of the live generator when the table's section is
// relocatable: the table address is read from the section address table
// each time the switch runs, so a section placed elsewhere than its link
// address is seen at once, and an index outside the table is reported with
// the switch's function, jump and table addresses.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "elf_context.hpp"
#include "live_party.hpp"
#include "machine.hpp"

namespace translate_test {
namespace {

struct SwitchReport {
    std::string function;
    uint32_t jump_vram = 0;
    uint32_t table_vram = 0;
    int count = 0;
};
SwitchReport g_report;

void record_switch_error(const char* function, uint32_t vram, uint32_t table) {
    g_report.function = function;
    g_report.jump_vram = vram;
    g_report.table_vram = table;
    g_report.count++;
}

TEST(LiveSwitch, RelocatableTableIsFoundThroughTheSectionAddressAtRunTime) {
    LoadedElf elf;
    std::string error;
    ASSERT_TRUE(load_elf(KRVL_CORPUS_O2, elf, error)) << error;
    D64Ovodir::Context context = build_context(elf, "live_");
    context.sections[0].relocatable = true;
    int32_t section_addresses[1] = {static_cast<int32_t>(context.sections[0].ram_addr)};
    D64Ovodir::LiveGeneratorInputs inputs = machine_inputs();
    inputs.switch_error = &record_switch_error;
    inputs.local_section_addresses = section_addresses;
    D64Ovodir::LiveGenerator generator(context.functions.size(), inputs);
    std::vector<std::vector<uint32_t>> statics(1);
    std::ostringstream text;
    for (size_t i = 0; i < context.functions.size(); i++) {
        ASSERT_TRUE(D64Ovodir::recompile_function_live(generator, context, i, text, statics, false));
    }
    D64Ovodir::LiveGeneratorOutput out = generator.finish();
    ASSERT_TRUE(out.good);
    size_t index = 0;
    uint32_t entry = 0;
    for (const ElfFunction& f : elf.functions) {
        if (f.symbol == "dispatch") {
            entry = f.vram;
            break;
        }
        index++;
    }
    ASSERT_NE(entry, 0u);
    const TranslatedProgram none{nullptr, 0};
    Oracle oracle;

    // At its link address: every case agrees with the emulator.
    for (uint32_t op = 0; op < 12; op++) {
        MachineState start = make_state(elf.image, elf.base, false, op + 1);
        start.gpr[A0] = op;
        start.gpr[A1] = 0x1234 + op;
        start.gpr[A2] = 5;
        MachineState expected = start;
        MachineState live = start;
        ASSERT_TRUE(oracle.run(entry, expected, error)) << error;
        ASSERT_TRUE(run_translated(none, out.functions[index], live, error)) << error;
        EXPECT_EQ(compare_states(expected, live), "") << "case " << op;
    }
    EXPECT_EQ(g_report.count, 0);

    // The section placed two entries lower: the switch takes the table from
    // there, so case op runs what case op + 2 runs at the link address.
    section_addresses[0] = static_cast<int32_t>(context.sections[0].ram_addr - 8);
    for (uint32_t op = 0; op < 8; op++) {
        MachineState start = make_state(elf.image, elf.base, false, op + 1);
        start.gpr[A1] = 0x1234 + op;
        start.gpr[A2] = 5;
        MachineState expected = start;
        MachineState live = start;
        expected.gpr[A0] = op + 2;
        live.gpr[A0] = op;
        ASSERT_TRUE(oracle.run(entry, expected, error)) << error;
        ASSERT_TRUE(run_translated(none, out.functions[index], live, error)) << error;
        EXPECT_EQ(live.gpr[V0], expected.gpr[V0]) << "case " << op;
    }
    EXPECT_EQ(g_report.count, 0);

    // The section placed above (the guest's table address now lies below the
    // table) and below (4 x n bytes or more above it): out of range.
    for (int32_t shift : {0x100, -0x1000}) {
        section_addresses[0] = static_cast<int32_t>(context.sections[0].ram_addr + static_cast<uint32_t>(shift));
        g_report = {};
        MachineState state = make_state(elf.image, elf.base, false, 9);
        state.gpr[A0] = 1;
        ASSERT_TRUE(run_translated(none, out.functions[index], state, error)) << error;
        EXPECT_EQ(g_report.count, 1) << shift;
        EXPECT_EQ(g_report.function, context.functions[index].name);
        EXPECT_GE(g_report.jump_vram, entry);
        EXPECT_LT(g_report.jump_vram, entry + elf.functions[index].size);
        EXPECT_GE(g_report.table_vram, entry + elf.functions[index].size);
    }
}

TEST(LiveSwitch, RelocatableTableWithoutSectionAddressesFailsTheBatch) {
    LoadedElf elf;
    std::string error;
    ASSERT_TRUE(load_elf(KRVL_CORPUS_O2, elf, error)) << error;
    D64Ovodir::Context context = build_context(elf, "live_");
    context.sections[0].relocatable = true;
    D64Ovodir::LiveGeneratorInputs inputs = machine_inputs();
    inputs.switch_error = &record_switch_error;
    D64Ovodir::LiveGenerator generator(context.functions.size(), inputs);
    std::vector<std::vector<uint32_t>> statics(1);
    std::ostringstream text;
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < context.functions.size(); i++) {
        D64Ovodir::recompile_function_live(generator, context, i, text, statics, false);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no address for the section of the jump table"),
              std::string::npos);
    EXPECT_FALSE(generator.finish().good);
}

} // namespace
} // namespace translate_test
