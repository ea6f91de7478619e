// Linking and runtime services of the live generator: calls inside a batch,
// the batch failures, switches whose table section moves, hooks, import and
// reference call slots, shims, freeing, and the runtime calls that must
// never jump to address 0. Small MIPS functions are given as instruction
// words; no emulator is needed, so this runs under wine too.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "D64Ovodir/live_generator.hpp"
#include "executable_memory.hpp"
#include "page_protection.hpp"
#include "recomp.h"

namespace {

using D64Ovodir::Context;
using D64Ovodir::LiveGenerator;
using D64Ovodir::LiveGeneratorInputs;
using D64Ovodir::LiveGeneratorOutput;

constexpr uint32_t kBase = 0x80000400u;
constexpr int V0 = 2, A0 = 4, A1 = 5, T0 = 8, S0 = 16, T9 = 25, RA = 31;

// MIPS encodings.
uint32_t addiu(int rt, int rs, int16_t imm) { return (9u << 26) | (rs << 21) | (rt << 16) | uint16_t(imm); }
uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFFu); }
uint32_t jr(int rs) { return (uint32_t(rs) << 21) | 8u; }
uint32_t jalr(int rs) { return (uint32_t(rs) << 21) | (31u << 11) | 9u; }
uint32_t blez(int rs, int16_t offset) { return (6u << 26) | (rs << 21) | uint16_t(offset); }
uint32_t lui(int rt, uint16_t imm) { return (15u << 26) | (rt << 16) | imm; }
uint32_t andi(int rt, int rs, uint16_t imm) { return (12u << 26) | (rs << 21) | (rt << 16) | imm; }
uint32_t lw(int rt, int16_t offset, int base) { return (35u << 26) | (base << 21) | (rt << 16) | uint16_t(offset); }
uint32_t sll(int rd, int rt, int sa) { return (rt << 16) | (rd << 11) | (sa << 6); }
uint32_t addu(int rd, int rs, int rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x21u; }
uint32_t dsll32(int rd, int rt, int sa) { return (rt << 16) | (rd << 11) | (sa << 6) | 0x3Cu; }
uint32_t dsllv(int rd, int rt, int rs) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x14u; }
uint32_t cop1(uint32_t fmt, int ft, int fs, int fd, uint32_t function) {
    return (0x11u << 26) | (fmt << 21) | (uint32_t(ft) << 16) | (uint32_t(fs) << 11) | (uint32_t(fd) << 6) | function;
}
uint32_t lwl(int rt, int16_t offset, int base) { return (0x22u << 26) | (base << 21) | (rt << 16) | uint16_t(offset); }
uint32_t lwr(int rt, int16_t offset, int base) { return (0x26u << 26) | (base << 21) | (rt << 16) | uint16_t(offset); }
uint32_t bgtz(int rs, int16_t offset) { return (7u << 26) | (rs << 21) | uint16_t(offset); }
uint32_t mtc1(int rt, int fs) { return (0x11u << 26) | (4u << 21) | (uint32_t(rt) << 16) | (uint32_t(fs) << 11); }
uint32_t lwc1(int ft, int16_t offset, int base) {
    return (0x31u << 26) | (base << 21) | (uint32_t(ft) << 16) | uint16_t(offset);
}
uint32_t swc1(int ft, int16_t offset, int base) {
    return (0x39u << 26) | (base << 21) | (uint32_t(ft) << 16) | uint16_t(offset);
}
uint32_t sdc1(int ft, int16_t offset, int base) {
    return (0x3Du << 26) | (base << 21) | (uint32_t(ft) << 16) | uint16_t(offset);
}
uint32_t cfc1(int rt, int fs) { return (0x11u << 26) | (2u << 21) | (uint32_t(rt) << 16) | (uint32_t(fs) << 11); }
uint32_t ctc1(int rt, int fs) { return (0x11u << 26) | (6u << 21) | (uint32_t(rt) << 16) | (uint32_t(fs) << 11); }
uint32_t mfc0(int rt, int rd) { return (0x10u << 26) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11); }
uint32_t mtc0(int rt, int rd) { return (0x10u << 26) | (4u << 21) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11); }
constexpr uint32_t kFmtS = 0x10, kFmtD = 0x11;
constexpr int kFcsr = 31, kCop0Status = 12;
constexpr uint32_t kNop = 0, kSyscall = 0xC;

struct Source {
    uint32_t vram;
    std::vector<uint32_t> words;
};

// One non-relocatable section from 0x80000000 holding the functions.
void build(Context& context, const std::vector<Source>& functions) {
    D64Ovodir::Section section;
    section.ram_addr = 0x80000000u;
    section.size = 0x10000;
    context.sections.push_back(section);
    context.rom.assign(0x10000, 0);
    for (const Source& s : functions) {
        D64Ovodir::Function func;
        func.vram = s.vram;
        func.rom = s.vram - 0x80000000u;
        func.name = "func_" + std::to_string(context.functions.size());
        for (uint32_t w : s.words) {
            func.words.push_back(__builtin_bswap32(w));
        }
        context.functions_by_vram[s.vram].push_back(context.functions.size());
        context.functions.push_back(std::move(func));
    }
}

struct Machine {
    std::vector<uint8_t> rdram = std::vector<uint8_t>(1 << 20);
    recomp_context ctx{};
    Machine(bool fr = true) {
        ctx.f_odd = fr ? &ctx.f1.u32l : &ctx.f0.u32h;
        ctx.fr_mode = fr ? 1 : 0;
    }
    void run(D64Ovodir::HostFunction* f) { f(rdram.data(), &ctx); }
    uint64_t* r() { return &ctx.r0; }
};

// Compiles every function (or the listed ones) in one batch.
LiveGeneratorOutput compile(const Context& context, const LiveGeneratorInputs& inputs,
                            std::vector<size_t> which = {}) {
    if (which.empty()) {
        for (size_t i = 0; i < context.functions.size(); i++) which.push_back(i);
    }
    LiveGenerator generator(context.functions.size(), inputs);
    std::vector<std::vector<uint32_t>> statics(context.sections.size());
    std::ostringstream text;
    for (size_t i : which) {
        if (!D64Ovodir::recompile_function_live(generator, context, i, text, statics, false)) {
            return {};
        }
    }
    return generator.finish();
}

// Runtime services of these tests.
std::vector<D64Ovodir::HostFunction*> g_lookup; // by (vram - kBase) / 0x20
D64Ovodir::HostFunction* lookup(int32_t vram) {
    const size_t i = (static_cast<uint32_t>(vram) - kBase) / 0x20;
    return i < g_lookup.size() ? g_lookup[i] : nullptr;
}
std::vector<std::pair<uint64_t, uint64_t>> g_hooks; // (slot, a0 at the call)
void count_hook(uint8_t*, recomp_context* ctx, uint64_t slot) { g_hooks.push_back({slot, ctx->r4}); }
struct SwitchReport {
    std::string function;
    uint32_t vram = 0, table = 0;
};
SwitchReport g_switch;
void record_switch_error(const char* function, uint32_t vram, uint32_t table) { g_switch = {function, vram, table}; }
std::vector<int32_t> g_syscalls;
void record_syscall(uint8_t*, recomp_context*, int32_t vram) { g_syscalls.push_back(vram); }
std::vector<uint32_t> g_status_writes;
uint64_t g_status = 0;
void record_status_write(recomp_context*, uint32_t value) { g_status_writes.push_back(value); }
uint64_t read_status(recomp_context*) { return g_status; }

LiveGeneratorInputs inputs() {
    LiveGeneratorInputs in;
    in.cop0_status_write = &record_status_write;
    in.cop0_status_read = &read_status;
    in.get_function = &lookup;
    in.run_hook = &count_hook;
    in.switch_error = &record_switch_error;
    in.syscall_handler = &record_syscall;
    return in;
}

// f0: if a0 > 0 { a0--; call f1 with v0 += 1 in the delay slot }; return.
// f1: the same with v0 += 100, calling f0: mutual recursion, f0's call
// forward, f1's backward.
std::vector<Source> ping_pong() {
    auto body = [](uint32_t callee, int16_t add) {
        return std::vector<uint32_t>{blez(A0, 4), kNop, addiu(A0, A0, -1), jal(callee), addiu(V0, V0, add),
                                     jr(RA), kNop};
    };
    return {{kBase, body(kBase + 0x20, 1)}, {kBase + 0x20, body(kBase, 100)}};
}

TEST(LiveLinking, MutualAndForwardRecursionLinkEveryCall) {
    Context context;
    build(context, ping_pong());
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    struct Row {
        uint64_t a0;
        size_t entry;
        uint64_t v0;
    };
    // f0 at 5: f0 f1 f0 f1 f0 add 1, 100, 1, 100, 1; f1 at 0 returns at once.
    for (Row row : {Row{5, 0, 203}, Row{0, 0, 0}, Row{1, 1, 100}, Row{4, 1, 202}}) {
        Machine m;
        m.r()[A0] = row.a0;
        m.run(out.functions[row.entry]);
        EXPECT_EQ(m.r()[V0], row.v0) << row.a0 << " from f" << row.entry;
    }
}

TEST(LiveLinking, BatchFailuresNameTheirCause) {
    // A relocated import call whose symbol the Context does not have (an
    // import index past the imports).
    struct MissingSymbol {
        D64Ovodir::Reloc reloc;
        std::string message;
    };
    const std::vector<MissingSymbol> missing_symbols = {
        {{kBase, 0, 1, D64Ovodir::import_section_index, 4, true},
         fmt::format("no symbol for the call to section {} at offset 0x0 (symbol index 1)",
                     D64Ovodir::import_section_index)},
    };
    for (const MissingSymbol& row : missing_symbols) {
        Context context;
        build(context, {{kBase, {jal(0), kNop, jr(RA), kNop}}});
        D64Ovodir::ReferenceSection base_section;
        base_section.ram_addr = 0x80100000u;
        base_section.size = 0x1000;
        context.reference_sections.push_back(base_section);
        context.reference_symbols.push_back({"base_func", 0, 0x80, true});
        D64Ovodir::ImportSymbol import;
        import.base.name = "imported";
        context.import_symbols.push_back(import);
        context.sections[0].relocs.push_back(row.reloc);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile(context, inputs()).good);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(row.message), std::string::npos) << row.message;
    }
    // A call into a game section needs no symbol (a mod's symbol file names
    // none): it is recorded by section and offset, to be bound later.
    {
        Context context;
        build(context, {{kBase, {jal(0), kNop, jr(RA), kNop}}});
        D64Ovodir::ReferenceSection base_section;
        base_section.ram_addr = 0x80100000u;
        base_section.size = 0x1000;
        context.reference_sections.push_back(base_section);
        context.sections[0].relocs.push_back({kBase, 0x40, 1, 0, 4, true});
        const auto out = compile(context, inputs());
        ASSERT_TRUE(out.good);
        ASSERT_EQ(out.num_reference_symbol_jumps(), 1u);
        EXPECT_EQ(out.get_reference_symbol_jump_details(0).section, 0);
        EXPECT_EQ(out.get_reference_symbol_jump_details(0).section_offset, 0x40u);
    }
    // A call to a function of the batch that was never translated.
    {
        Context context;
        build(context, ping_pong());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile(context, inputs(), {0}).good);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("function 1, which was never translated"),
                  std::string::npos);
    }
    // A goto to a label of another function, even one that function defines.
    {
        LiveGenerator generator(2, inputs());
        Context context;
        generator.emit_function_start("first", 0);
        generator.emit_label("L_80000500");
        generator.emit_return(context, 0);
        generator.emit_function_end();
        generator.emit_function_start("second", 1);
        generator.emit_goto("L_80000500");
        testing::internal::CaptureStderr();
        generator.emit_function_end();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("second jumps to label L_80000500"), std::string::npos);
        EXPECT_FALSE(generator.finish().good);
    }
    // A second conditional block while the first is open.
    {
        LiveGenerator generator(1, inputs());
        const D64Ovodir::ConditionalBranchOp& beq =
            D64Ovodir::conditional_branch_ops.at(D64Ovodir::InstrId::cpu_beq);
        D64Ovodir::InstructionContext instr;
        instr.rs = A0;
        generator.emit_function_start("nested", 0);
        generator.emit_branch_condition(beq, instr);
        testing::internal::CaptureStderr();
        generator.emit_branch_condition(beq, instr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("nested opens a conditional block while another"),
                  std::string::npos);
        EXPECT_FALSE(generator.finish().good);
    }
}

TEST(LiveLinking, GotoBindsToALaterLabelAndTheFirstOfTwoNames) {
    LiveGenerator generator(1, inputs());
    Context context;
    const D64Ovodir::BinaryOp& addiu_op = D64Ovodir::binary_ops.at(D64Ovodir::InstrId::cpu_addiu);
    D64Ovodir::InstructionContext add1;
    add1.rt = V0;
    add1.rs = V0;
    add1.imm16 = 1;
    generator.emit_function_start("labels", 0);
    generator.emit_goto("L_target");          // forward: skips the first add
    generator.process_binary_op(addiu_op, add1);
    generator.emit_label("L_target");
    generator.process_binary_op(addiu_op, add1);
    generator.emit_label("L_target");          // a second label of the name
    generator.process_binary_op(addiu_op, add1);
    generator.emit_return(context, 0);
    generator.emit_function_end();
    LiveGeneratorOutput out = generator.finish();
    ASSERT_TRUE(out.good);
    Machine m;
    m.run(out.functions[0]);
    EXPECT_EQ(m.r()[V0], 2u);
}

TEST(LiveLinking, HooksRunOnEntryAndBeforeEveryReturn) {
    // if (a0 <= 0) return 2; return 1; two return paths.
    Context context;
    build(context, {{kBase, {blez(A0, 3), kNop, jr(RA), addiu(V0, 0, 1), jr(RA), addiu(V0, 0, 2)}}});
    LiveGeneratorInputs in = inputs();
    in.entry_hooks[0] = 11;
    in.return_hooks[0] = 22;
    LiveGeneratorOutput out = compile(context, in);
    ASSERT_TRUE(out.good);
    for (uint64_t a0 : {1, 0}) {
        g_hooks.clear();
        Machine m;
        m.r()[A0] = a0;
        m.run(out.functions[0]);
        ASSERT_EQ(g_hooks.size(), 2u) << a0;
        EXPECT_EQ(g_hooks[0].first, 11u);
        EXPECT_EQ(g_hooks[1].first, 22u);
        EXPECT_EQ(m.r()[V0], a0 == 1 ? 1u : 2u);
    }
}

int g_import_calls = 0;
void import_target(uint8_t*, recomp_context* ctx) {
    g_import_calls++;
    ctx->r2 += 10;
}
void reference_target(uint8_t*, recomp_context* ctx) { ctx->r2 += 1000; }

// Three jal of import 0 and one of a base-game function, each relocated.
void build_linked_calls(Context& context) {
    build(context, {{kBase, {jal(0), kNop, jal(0), kNop, jal(0), kNop, jal(0), kNop, jr(RA), kNop}}});
    D64Ovodir::ImportSymbol import;
    import.base.name = "imported";
    context.import_symbols.push_back(import);
    D64Ovodir::ReferenceSection base_section;
    base_section.ram_addr = 0x80100000u;
    base_section.size = 0x1000;
    context.reference_sections.push_back(base_section);
    D64Ovodir::ReferenceSymbol symbol{"base_func", 0, 0x40, true};
    context.reference_symbols.push_back(symbol);
    for (uint32_t i = 0; i < 3; i++) {
        context.sections[0].relocs.push_back(
            {kBase + 8 * i, 0, 0, D64Ovodir::import_section_index, 4, true});
    }
    context.sections[0].relocs.push_back({kBase + 24, 0x40, 0, 0, 4, true});
}

TEST(LiveLinking, ImportAndReferenceCallsArePatchedThroughTheirSlots) {
    Context context;
    build_linked_calls(context);
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    ASSERT_EQ(out.num_reference_symbol_jumps(), 1u);
    EXPECT_EQ(out.get_reference_symbol_jump_details(0).section, 0u);
    EXPECT_EQ(out.get_reference_symbol_jump_details(0).section_offset, 0x40u);
    EXPECT_EQ(out.import_symbol_jumps.count(0), 3u);
    out.populate_import_symbol_jumps(0, &import_target);
    out.populate_import_symbol_jumps(5, &reference_target); // no calls: ignored
    out.set_reference_symbol_jump(0, &reference_target);
    g_import_calls = 0;
    Machine m;
    m.run(out.functions[0]);
    EXPECT_EQ(g_import_calls, 3);
    EXPECT_EQ(m.r()[V0], 1030u);
    // Patching again retargets the same calls.
    out.set_reference_symbol_jump(0, &import_target);
    Machine again;
    again.run(out.functions[0]);
    EXPECT_EQ(again.r()[V0], 40u);
}

TEST(LiveLinkingDeathTest, AnUnpatchedCallFailsCleanly) {
    Context context;
    build_linked_calls(context);
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    out.set_reference_symbol_jump(0, &reference_target); // the import stays unbound
    EXPECT_EXIT(
        {
            Machine m;
            m.run(out.functions[0]);
        },
        testing::ExitedWithCode(1), "never linked");
}

uint8_t* g_shim_rdram = nullptr;
recomp_context* g_shim_ctx = nullptr;
uint64_t g_shim_value = 0;
void shim_target(uint8_t* rdram, recomp_context* ctx, uint64_t value) {
    g_shim_rdram = rdram;
    g_shim_ctx = ctx;
    g_shim_value = value;
}

TEST(LiveLinking, ShimPassesItsBoundValue) {
    for (uint64_t value : {uint64_t{7}, uint64_t{0xFEDCBA9876543210ull}}) {
        D64Ovodir::ShimFunction shim(&shim_target, value);
        ASSERT_NE(shim.get_func(), nullptr);
        Machine m;
        m.run(shim.get_func());
        EXPECT_EQ(g_shim_value, value);
        EXPECT_EQ(g_shim_rdram, m.rdram.data());
        EXPECT_EQ(g_shim_ctx, &m.ctx);
    }
}

TEST(LiveLinking, FreedCodeMemoryIsReused) {
    Context context;
    build(context, ping_pong());
    const void* freed = nullptr;
    {
        LiveGeneratorOutput out = compile(context, inputs());
        ASSERT_TRUE(out.good);
        freed = out.code;
    }
    // A later batch of the same size gets the freed memory back.
    std::vector<LiveGeneratorOutput> later;
    bool reused = false;
    for (int i = 0; i < 8 && !reused; i++) {
        later.push_back(compile(context, inputs()));
        ASSERT_TRUE(later.back().good);
        reused = later.back().code == freed;
    }
    EXPECT_TRUE(reused);
    Machine m;
    m.r()[A0] = 2;
    m.run(later.back().functions[0]);
    EXPECT_EQ(m.r()[V0], 101u);
}

// Generated code and shims run from pages that are executable and never
// writable, through every batch compiled and freed and the next one placed
// where the last one was; the view the code is written through is writable
// and never executable.
TEST(LiveLinking, CodeRunsFromPagesThatAreNotWritable) {
    Context context;
    build(context, ping_pong());
    for (int round = 0; round < 3; round++) {
        LiveGeneratorOutput out = compile(context, inputs());
        ASSERT_TRUE(out.good);
        EXPECT_EQ(translate_test::page_protection(out.code), "r-x") << round;
        ASSERT_NE(out.code_block->writable(), out.code_block->code());
        EXPECT_EQ(translate_test::page_protection(out.code_block->writable()), "rw-") << round;
        EXPECT_EQ(translate_test::page_protection(reinterpret_cast<const void*>(out.functions[1])), "r-x");
        D64Ovodir::ShimFunction shim(&shim_target, 7);
        EXPECT_EQ(translate_test::page_protection(reinterpret_cast<const void*>(shim.get_func())), "r-x");
    }
}

// A jalr or jr whose delay slot changes the target register jumps to the
// value the register held before the delay slot.
TEST(LiveRuntime, RegisterJumpsReadTheirTargetBeforeTheDelaySlot) {
    Context context;
    build(context, {{kBase, {jalr(T9), addiu(T9, T9, 0x20), jr(RA), kNop}},
                    {kBase + 0x20, {jr(T9), addiu(T9, T9, 0x20), kNop}},
                    {kBase + 0x40, {jr(RA), addiu(V0, 0, 1)}},
                    {kBase + 0x60, {jr(RA), addiu(V0, 0, 2)}}});
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    g_lookup = out.functions;
    for (size_t entry : {0, 1}) {
        Machine m;
        m.r()[T9] = static_cast<uint64_t>(int64_t{int32_t(kBase + 0x40)});
        m.run(out.functions[entry]);
        EXPECT_EQ(m.r()[V0], 1u) << "through f" << entry;
        EXPECT_EQ(static_cast<uint32_t>(m.r()[T9]), kBase + 0x60);
    }
    g_lookup.clear();
}

// A jr through a table of function pointers is an indirect tail call, its
// target read before the delay slot as for any register jump.
TEST(LiveRuntime, TableOfFunctionPointersIsAnIndirectTailCall) {
    constexpr uint32_t table = 0x80000800u;
    const std::vector<uint32_t> entries = {kBase + 0x40, kBase + 0x60, kBase + 0x60, kBase + 0x40};
    Context context;
    build(context, {{kBase, {lui(V0, 0x8000), addiu(V0, V0, 0x800), andi(A0, A0, 3), sll(A0, A0, 2),
                             addu(V0, A0, V0), lw(T9, 0, V0), jr(T9), addiu(T9, T9, 0x20)}},
                    {kBase + 0x20, {jr(RA), kNop}},
                    {kBase + 0x40, {jr(RA), addiu(V0, 0, 1)}},
                    {kBase + 0x60, {jr(RA), addiu(V0, 0, 2)}}});
    for (size_t i = 0; i < entries.size(); i++) {
        const uint32_t big_endian = __builtin_bswap32(entries[i]);
        std::memcpy(&context.rom[table - 0x80000000u + 4 * i], &big_endian, 4);
    }
    testing::internal::CaptureStdout();
    LiveGeneratorOutput out = compile(context, inputs());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Info] Indirect tail call in func_0\n"),
              std::string::npos);
    ASSERT_TRUE(out.good);
    g_lookup = out.functions;
    for (uint64_t a0 : {0, 1, 2, 3, 7}) {
        Machine m;
        std::memcpy(&m.rdram[table - 0x80000000u], entries.data(), 4 * entries.size());
        m.r()[A0] = a0;
        m.run(out.functions[0]);
        const uint32_t callee = entries[a0 & 3];
        EXPECT_EQ(m.r()[V0], callee == kBase + 0x40 ? 1u : 2u) << a0;
        EXPECT_EQ(static_cast<uint32_t>(m.r()[T9]), callee + 0x20) << a0;
    }
    g_lookup.clear();
}

// Register 0 shifted left by 32 or more, by an immediate or a register,
// stays 0.
TEST(LiveRuntime, ZeroRegisterShiftedLeftIsZero) {
    Context context;
    build(context, {{kBase, {dsll32(V0, 0, 4), jr(RA), kNop}},
                    {kBase + 0x20, {dsllv(V0, 0, A0), jr(RA), kNop}}});
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    for (size_t f : {0, 1}) {
        for (uint64_t shift : {0, 31, 36, 63}) {
            Machine m;
            m.r()[V0] = ~uint64_t{0};
            m.r()[A0] = shift;
            m.run(out.functions[f]);
            EXPECT_EQ(m.r()[V0], 0u) << "f" << f << " by " << shift;
        }
    }
}

TEST(LiveRuntime, SyscallCallsTheHandlerOrFailsTheBatch) {
    Context context;
    build(context, {{kBase, {addiu(V0, 0, 5), kSyscall, jr(RA), kNop}}});
    g_syscalls.clear();
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    Machine m;
    m.run(out.functions[0]);
    EXPECT_EQ(g_syscalls, std::vector<int32_t>{int32_t(kBase + 4)});

    LiveGeneratorInputs without = inputs();
    without.syscall_handler = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(compile(context, without).good);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("syscall handler, which was not provided"),
              std::string::npos);
}

// cvt.w.s (a helper call) into an odd register writes that register's word,
// found through f_odd after the call, in both FR modes; mov.s copies the 4
// bytes of a single and mov.d the 8 of a double, as the C path does.
TEST(LiveRuntime, FloatMovesAndConversionsIntoOddRegisters) {
    Context context;
    build(context, {{kBase, {cop1(kFmtS, 0, 2, 1, 0x24), jr(RA), kNop}},            // cvt.w.s f1, f2
                    {kBase + 0x20, {cop1(kFmtS, 0, 4, 6, 0x06), jr(RA), kNop}},     // mov.s f6, f4
                    {kBase + 0x40, {cop1(kFmtD, 0, 4, 6, 0x06), jr(RA), kNop}}});   // mov.d f6, f4
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    for (bool fr : {true, false}) {
        Machine m(fr);
        m.ctx.f2.fl = 41.75f;
        m.ctx.f0.u64 = 0x1111111122222222ull;
        m.ctx.f1.u64 = 0x3333333344444444ull;
        m.run(out.functions[0]);
        if (fr) {
            EXPECT_EQ(m.ctx.f1.u64, 0x333333330000002Aull);
            EXPECT_EQ(m.ctx.f0.u64, 0x1111111122222222ull);
        } else {
            EXPECT_EQ(m.ctx.f0.u64, 0x0000002A22222222ull);
            EXPECT_EQ(m.ctx.f1.u64, 0x3333333344444444ull);
        }
    }
    Machine m;
    m.ctx.f4.u64 = 0xAAAAAAAA3F800000ull;
    m.ctx.f6.u64 = 0x5555555500000000ull;
    m.run(out.functions[1]);
    EXPECT_EQ(m.ctx.f6.u64, 0x555555553F800000ull);
    m.run(out.functions[2]);
    EXPECT_EQ(m.ctx.f6.u64, 0xAAAAAAAA3F800000ull);
}

// A loop body repeated a0 times (a0 >= 1): `body`, then a0 -= 1 and a
// branch back while a0 > 0. Registers used in a loop are the ones a
// function keeps in host registers.
std::vector<uint32_t> loop(std::vector<uint32_t> body) {
    const auto back = static_cast<int16_t>(-static_cast<int>(body.size()) - 2);
    body.push_back(addiu(A0, A0, -1));
    body.push_back(bgtz(A0, back));
    body.push_back(kNop);
    return body;
}

// What the runtime saw of t0..s3 (registers 8 to 19) when it was called.
std::vector<std::vector<uint64_t>> g_seen;
void record_registers(recomp_context* ctx) {
    const uint64_t* r = &ctx->r0;
    g_seen.emplace_back(r + T0, r + T0 + 12);
}
void callee_changing_registers(uint8_t*, recomp_context* ctx) {
    record_registers(ctx);
    ctx->r8 += 1000;
    ctx->r16 += 20000;
}
void syscall_seeing_registers(uint8_t*, recomp_context* ctx, int32_t) { record_registers(ctx); }
void hook_adding_to_v0(uint8_t*, recomp_context* ctx, uint64_t slot) {
    g_hooks.push_back({slot, ctx->r4});
    ctx->r2 += 5;
}

// Twelve registers counted up in a loop (more than there are host registers
// to hold them), then a call through a register, a sum of two registers the
// callee changed, and a syscall (which returns): the callee, the runtime and
// the hooks see every register's current value, and what they change is what
// the function goes on with and leaves in the context.
TEST(LiveRegisters, HeldRegistersMeetCallsAndHooksInTheContext) {
    std::vector<uint32_t> body;
    for (int k = 0; k < 12; k++) {
        body.push_back(addiu(T0 + k, T0 + k, static_cast<int16_t>(k + 1)));
    }
    std::vector<uint32_t> words = loop(body);
    for (uint32_t w : {jalr(T9), kNop, addu(V0, T0, S0), kSyscall}) {
        words.push_back(w);
    }
    Context context;
    build(context, {{kBase, words}});
    LiveGeneratorInputs in = inputs();
    in.syscall_handler = &syscall_seeing_registers;
    in.run_hook = &hook_adding_to_v0;
    in.entry_hooks[0] = 11;
    in.return_hooks[0] = 22;
    LiveGeneratorOutput out = compile(context, in);
    ASSERT_TRUE(out.good);
    g_lookup = {nullptr, &callee_changing_registers};
    for (uint64_t n : {1, 7}) {
        g_seen.clear();
        g_hooks.clear();
        Machine m;
        m.r()[A0] = n;
        m.r()[T9] = kBase + 0x20;
        m.run(out.functions[0]);
        std::vector<uint64_t> counted;
        for (uint64_t k = 1; k <= 12; k++) counted.push_back(k * n);
        ASSERT_EQ(g_seen.size(), 2u);
        EXPECT_EQ(g_seen[0], counted) << "at the call, n = " << n;
        counted[0] += 1000;
        counted[S0 - T0] += 20000;
        EXPECT_EQ(g_seen[1], counted) << "at the syscall, n = " << n;
        const std::vector<std::pair<uint64_t, uint64_t>> hooks{{11, n}, {22, 0}};
        EXPECT_EQ(g_hooks, hooks);
        EXPECT_EQ(m.r()[V0], (n + 1000) + (9 * n + 20000) + 5);
        EXPECT_EQ(std::vector<uint64_t>(m.r() + T0, m.r() + T0 + 12), counted);
        EXPECT_EQ(m.r()[A0], 0u);
    }
    g_lookup.clear();
}

// FPR slots a function keeps in xmm registers: a single result or a loaded
// word leaves the slot's high word alone, whether the function views the
// slot as 32 bits only or as a doubleword too, and a stored word is the low
// one; a slot whose odd partner the function names is left in the context,
// where that partner's word (FR=0) lands.
TEST(LiveRegisters, HeldFloatSlotsKeepWhatTheirViewsDoNotWrite) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        bool fr;
        uint64_t f2_after;
        uint64_t stored; // the guest words at a1 (0x80000100) and a1 + 4
    };
    const uint64_t high = 0xDEADBEEFull << 32;
    const uint64_t one = 0x3F800000, two = 0x40000000, three = 0x40400000;
    auto with_return = [](std::vector<uint32_t> words) {
        words.push_back(jr(RA));
        words.push_back(kNop);
        return words;
    };
    const std::vector<Case> cases{
        {"single views only", with_return(loop({cop1(kFmtS, 4, 2, 2, 0)})), true, high | three, two << 32},
        {"single results and a doubleword view",
         with_return(loop({cop1(kFmtS, 4, 2, 2, 0), sdc1(2, 0, A1)})), true, high | three, high | three},
        {"odd partner named, FR=0",
         with_return([&] {
             std::vector<uint32_t> w = loop({cop1(kFmtS, 4, 2, 2, 0), sdc1(2, 0, A1)});
             w.push_back(mtc1(T0, 3));
             return w;
         }()),
         false, (uint64_t{0x12345678} << 32) | three, high | three},
        {"loaded and stored words, 32-bit views only",
         with_return(loop({lwc1(2, 0, A1), cop1(kFmtS, 4, 2, 2, 0), swc1(2, 4, A1)})), true, high | three,
         (two << 32) | three},
        {"loaded and stored words and a doubleword view",
         with_return(loop({lwc1(2, 0, A1), cop1(kFmtS, 4, 2, 2, 0), swc1(2, 4, A1), sdc1(2, 8, A1)})), true,
         high | three, (two << 32) | three},
    };
    for (const Case& c : cases) {
        Context context;
        build(context, {{kBase, c.words}});
        LiveGeneratorOutput out = compile(context, inputs());
        ASSERT_TRUE(out.good) << c.name;
        Machine m(c.fr);
        m.r()[A0] = 4;
        m.r()[A1] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(0x80000100u)));
        m.r()[T0] = 0x12345678;
        m.ctx.f2.u64 = high | 0xBF800000; // -1.0f: four additions of 1.0f give 3.0f
        m.ctx.f4.u64 = (0x0BADF00Dull << 32) | one;
        const uint32_t two_word = static_cast<uint32_t>(two);
        std::memcpy(&m.rdram[0x100], &two_word, 4);
        m.run(out.functions[0]);
        EXPECT_EQ(m.ctx.f2.u64, c.f2_after) << c.name;
        EXPECT_EQ(m.ctx.f4.u64, (0x0BADF00Dull << 32) | one) << c.name;
        uint32_t words[2];
        std::memcpy(words, &m.rdram[0x100], 8);
        EXPECT_EQ((uint64_t{words[0]} << 32) | words[1], c.stored) << c.name;
    }
}

// lwl/lwr call a helper with the merged register's value as an argument.
// Here that register is the fourth most used, held in r8, which is also the
// third argument register of Win64: its value must be read before the
// arguments are placed.
TEST(LiveRegisters, UnalignedLoadsMergeIntoAHeldRegister) {
    constexpr int T1 = 9, T2 = 10;
    std::vector<uint32_t> body;
    for (int k = 0; k < 4; k++) {
        body.push_back(addiu(T1, T1, 1));
        body.push_back(addiu(T2, T2, 1));
    }
    body.push_back(lwl(T0, 0, A1));
    body.push_back(lwr(T0, 3, A1));
    body.push_back(addu(V0, V0, T0));
    std::vector<uint32_t> words = loop(body);
    words.push_back(jr(RA));
    words.push_back(kNop);
    Context context;
    build(context, {{kBase, words}});
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    Machine m;
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44};
    for (uint32_t i = 0; i < 4; i++) {
        m.rdram[(0x101 + i) ^ 3] = bytes[i]; // guest 0x80000101, host-order words
    }
    m.r()[A0] = 3;
    m.r()[A1] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(0x80000101u)));
    m.r()[T0] = 0xFFFFFFFFAAAAAAAAull;
    m.run(out.functions[0]);
    EXPECT_EQ(m.r()[T0], 0x11223344u);
    EXPECT_EQ(m.r()[V0], 3u * 0x11223344u);
    EXPECT_EQ(m.r()[T1], 12u);
}

// What a host function throws through generated code.
struct ThrownThroughLiveCode {
    uint64_t a0;
};
void throw_from_host(uint8_t*, recomp_context* ctx) { throw ThrownThroughLiveCode{ctx->r4}; }

uint64_t mix(uint64_t k1, uint64_t k2, uint64_t k3, uint64_t k4, uint64_t k5, uint64_t k6) {
    return k1 + 2 * k2 + 3 * k3 + 5 * k4 + 7 * k5 + 11 * k6;
}

// Six values live across the call and into the handler: the compiler keeps
// them in callee-saved registers, which generated code uses too, so they
// survive only when the unwinder restores what the generated frames saved.
[[gnu::noinline]] std::string call_catching(D64Ovodir::HostFunction* f, uint64_t a0, uint64_t salt) {
    volatile uint64_t seed = salt;
    const uint64_t k1 = seed * 3, k2 = seed ^ 0x5555, k3 = seed + 0x1234567, k4 = seed * seed, k5 = ~seed,
                   k6 = seed << 7;
    const std::string label = "caught " + std::to_string(salt);
    Machine m;
    m.r()[A0] = a0;
    m.r()[T9] = static_cast<uint64_t>(int64_t{int32_t(kBase + 0x80)}); // throw_from_host
    try {
        m.run(f);
    } catch (const ThrownThroughLiveCode& e) {
        return fmt::format("{} a0={} mix={:x}", label, e.a0, mix(k1, k2, k3, k4, k5, k6));
    }
    return "returned";
}

// An exception thrown by a host function passes through two generated
// frames (f0 calls f1, which calls the host function through a register)
// to the C++ frame that called them, whose locals are intact. The same
// code throws again and again: every unwind leaves the next one sound.
TEST(LiveUnwinding, AnExceptionPassesThroughGeneratedCode) {
    Context context;
    // f0: a loop keeps a0 and a1 in host registers; then jal f1.
    std::vector<uint32_t> f0 = loop({addiu(A1, A1, 1)});
    for (uint32_t w : {jal(kBase + 0x40), addiu(A0, 0, 77), jr(RA), kNop}) {
        f0.push_back(w);
    }
    build(context, {{kBase, f0}, {kBase + 0x40, {jalr(T9), kNop, jr(RA), kNop}}});
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    g_lookup = {nullptr, nullptr, nullptr, nullptr, &throw_from_host};
    for (uint64_t salt : {uint64_t{1}, uint64_t{2}, uint64_t{0xFFFF}, uint64_t{0x123456789}}) {
        const uint64_t k1 = salt * 3, k2 = salt ^ 0x5555, k3 = salt + 0x1234567, k4 = salt * salt, k5 = ~salt,
                       k6 = salt << 7;
        const std::string expected = fmt::format("caught {} a0=77 mix={:x}", salt, mix(k1, k2, k3, k4, k5, k6));
        EXPECT_EQ(call_catching(out.functions[0], 3, salt), expected);
    }
    g_lookup.clear();
}

// round.w: halves away from zero in every rounding mode; out of range,
// infinite or NaN, the largest word (as trunc, cvt, ceil and floor give),
// on both targets.
TEST(LiveRuntime, RoundingToWordsHasOneResultForEveryValue) {
    constexpr uint32_t kRound = 0x0C;
    constexpr int32_t kWordMax = std::numeric_limits<int32_t>::max();
    Context context;
    build(context, {{kBase, {cop1(kFmtS, 0, 2, 4, kRound), jr(RA), kNop}},
                    {kBase + 0x20, {cop1(kFmtD, 0, 2, 4, kRound), jr(RA), kNop}}});
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double value;
        int32_t word;
        bool single = true; // the value is a float as well
    };
    const std::vector<Row> rows = {
        {2.5, 3},
        {-2.5, -3},
        {0.49999997, 0},
        {-0.5, -1},
        {3e9, kWordMax},
        {-3e9, kWordMax},
        {2147483646.5, 2147483647, false},
        {2147483647.5, kWordMax, false},
        {-2147483647.5, std::numeric_limits<int32_t>::min(), false},
        {-2147483648.5, kWordMax, false},
        {1e19, kWordMax},
        {inf, kWordMax},
        {-inf, kWordMax},
        {std::numeric_limits<double>::quiet_NaN(), kWordMax},
    };
    for (const Row& row : rows) {
        for (bool single : {true, false}) {
            if (single && !row.single) {
                continue;
            }
            Machine m;
            if (single) {
                m.ctx.f2.fl = static_cast<float>(row.value);
            } else {
                m.ctx.f2.d = row.value;
            }
            m.run(out.functions[single ? 0 : 1]);
            EXPECT_EQ(static_cast<int32_t>(m.ctx.f4.u32l), row.word) << row.value << (single ? " single" : " double");
        }
    }
}

// A function that reaches its end without a return (one stubbed, one whose
// last instruction is a call) returns there, as the C text does, instead of
// running into the next function of the batch.
TEST(LiveRuntime, AFunctionWithoutAReturnAtItsEndReturns) {
    Context context;
    build(context, {{kBase, {jr(RA), addiu(V0, 0, 99)}},
                    {kBase + 0x20, {addiu(V0, V0, 1), jr(RA), kNop}},
                    {kBase + 0x40, {jal(kBase + 0x20), kNop}},
                    {kBase + 0x60, {addiu(V0, V0, 100), jr(RA), kNop}}});
    context.functions[0].stubbed = true;
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    Machine stub;
    stub.run(out.functions[0]);
    EXPECT_EQ(stub.r()[V0], 0u) << "the stubbed function ran code";
    Machine call;
    call.run(out.functions[2]);
    EXPECT_EQ(call.r()[V0], 1u);
}

// A call to a static function (an address of the section where no function
// of the batch starts) cannot be made by live code: the batch fails and says
// why.
TEST(LiveLinking, ACallToAStaticFunctionFailsTheBatchWithItsReason) {
    Context context;
    build(context, {{kBase, {jal(kBase + 0x10), kNop, jr(RA), kNop, addiu(V0, 0, 1), jr(RA), kNop}}});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(compile(context, inputs()).good);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Live code in func_0 calls static_0_80000410, a static function, which live code cannot call"),
              std::string::npos)
        << err;
}

// A switch's jr takes its target before the delay slot runs, as a jalr
// does: a delay slot that changes the register does not move the switch.
TEST(LiveRuntime, ASwitchReadsItsRegisterBeforeTheDelaySlot) {
    constexpr uint32_t table = 0x80000800u;
    Context context;
    build(context, {{kBase, {lui(V0, 0x8000), addiu(V0, V0, 0x800), andi(A0, A0, 3), sll(A0, A0, 2),
                             addu(V0, A0, V0), lw(T9, 0, V0), jr(T9), addiu(T9, T9, 8),
                             jr(RA), addiu(V0, 0, 10), jr(RA), addiu(V0, 0, 11),
                             jr(RA), addiu(V0, 0, 12), jr(RA), addiu(V0, 0, 13)}}});
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t big_endian = __builtin_bswap32(kBase + 0x20 + 8 * i);
        std::memcpy(&context.rom[table - 0x80000000u + 4 * i], &big_endian, 4);
    }
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    for (uint64_t a0 : {0, 1, 2, 3}) {
        g_switch = {};
        Machine m;
        m.r()[A0] = a0;
        m.run(out.functions[0]);
        EXPECT_EQ(m.r()[V0], 10 + a0) << "case " << a0;
        EXPECT_EQ(g_switch.function, "") << "case " << a0;
    }
}

// The FCSR and COP0 Status moves, with $zero as source and destination: a
// read into $zero writes nothing, a write from $zero writes 0.
TEST(LiveRuntime, ControlRegisterMovesIncludingZero) {
    Context context;
    build(context, {{kBase, {ctc1(A0, kFcsr), cfc1(V0, kFcsr), cfc1(0, kFcsr), jr(RA), kNop}},
                    {kBase + 0x20, {ctc1(0, kFcsr), cfc1(V0, kFcsr), jr(RA), kNop}},
                    {kBase + 0x40, {mfc0(V0, kCop0Status), mfc0(0, kCop0Status), mtc0(A0, kCop0Status),
                                    mtc0(0, kCop0Status), jr(RA), kNop}}});
    LiveGeneratorOutput out = compile(context, inputs());
    ASSERT_TRUE(out.good);
    for (uint64_t mode : {0x01000003ull, 0xFFFFFFFFFFFFFFFEull}) {
        Machine m;
        m.r()[A0] = mode;
        m.run(out.functions[0]);
        EXPECT_EQ(m.r()[V0], mode & 3) << mode;
        EXPECT_EQ(m.r()[0], 0u);
        m.run(out.functions[1]);
        EXPECT_EQ(m.r()[V0], 0u) << "ctc1 from $zero sets mode 0";
    }
    g_status = 0xFFFFFFFF24000001ull;
    g_status_writes.clear();
    Machine m;
    m.r()[A0] = 0x123456789ull;
    m.run(out.functions[2]);
    EXPECT_EQ(m.r()[V0], g_status);
    EXPECT_EQ(m.r()[0], 0u);
    EXPECT_EQ(g_status_writes, (std::vector<uint32_t>{0x23456789u, 0u}));
}

} // namespace
