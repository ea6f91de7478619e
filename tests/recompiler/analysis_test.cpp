// Jump-table analysis on hand-assembled sequences and on a switch compiled by
// gcc (with -fno-jump-tables as the negative control).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "D64Ovodir/analysis.hpp"
#include "D64Ovodir/mod_symbols.hpp"
#include "modsyms_fixture.hpp"

using namespace D64Ovodir;

namespace {

// Register numbers and encoders for the few instructions the sequences use.
enum : uint32_t { zero = 0, t0 = 8, t1 = 9, t2 = 10, gp = 28, sp = 29, ra = 31 };
// Packs an I-type word with the opcode in bits 31-26, rs in 25-21, rt in 20-16 and the immediate
// in the low 16 bits. A negative immediate is cut to its 16-bit two's-complement form, so -4
// becomes 0xFFFC.
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
// SPECIAL-opcode word: the opcode and shift-amount fields stay zero, and only the function code in
// the low 6 bits picks the operation.
uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | funct;
}
// The upper half goes in unsigned; the cast to int32_t only matches i_type's signature, and i_type
// masks it back to 16 bits.
uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(15, 0, rt, static_cast<int32_t>(imm)); }
uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(9, rs, rt, imm); }
uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return i_type(35, base, rt, off); }
uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return i_type(43, base, rt, off); }
uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 33); }
uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 37); }
uint32_t jr(uint32_t rs) { return r_type(rs, 0, 0, 8); }
// The all-zero word, which is sll $zero, $zero, 0.
constexpr uint32_t nop = 0;

constexpr uint32_t func_vram = 0x80400000;
constexpr uint32_t func_rom = 0x100; // the image starts with 0x100 bytes of other code

// A function made of `code` followed by `data` words (the table), in an image
// mapped at func_vram - func_rom.
struct Built {
    // Holds the single section, the single function and the ROM bytes that build fills in.
    Context ctx;
    // Decoded code words with their vram, which analyze passes to the analysis next to the
    // function.
    std::vector<Instruction> instructions;
};

// Maps ROM offset 0 to func_vram - func_rom, so the function at ROM 0x100 lands at vram
// 0x80400000. Code and data words go into the ROM big-endian after 0x100 zero bytes. Only the code
// becomes instructions, so table words can be read only from ctx.rom. gp_value, when given,
// becomes the section's gp address.
Built build(const std::vector<uint32_t>& code, const std::vector<uint32_t>& data,
            std::optional<uint32_t> gp_value = std::nullopt) {
    Built b;
    Section s;
    s.rom_addr = 0;
    s.ram_addr = func_vram - func_rom;
    s.gp_ram_addr = gp_value;
    b.ctx.sections.push_back(s);
    Function f;
    f.vram = func_vram;
    f.rom = func_rom;
    // Zero-fills the bytes before the function, so the function's first word sits at ROM offset
    // func_rom.
    b.ctx.rom.assign(func_rom, 0);
    std::vector<uint32_t> all = code;
    all.insert(all.end(), data.begin(), data.end());
    for (uint32_t w : all) {
        // Writes the most significant byte first (shift 24, 16, 8, 0).
        for (int shift = 24; shift >= 0; shift -= 8) b.ctx.rom.push_back(static_cast<uint8_t>(w >> shift));
    }
    for (size_t i = 0; i < code.size(); i++) {
        f.words.push_back(code[i]); // the analysis reads only the decoded form
        b.instructions.emplace_back(code[i], func_vram + 4 * static_cast<uint32_t>(i));
    }
    b.ctx.functions.push_back(f);
    return b;
}

// Vram of the word at that index in the function; for example, addr_of(16) is 0x80400040, the
// first word after 16 code words.
uint32_t addr_of(size_t index) { return func_vram + 4 * static_cast<uint32_t>(index); }

// Eight uppercase hex digits with no prefix, matching the text the messages print after "0x". The
// 16-byte buffer fits those eight digits and the terminator.
std::string fmt_hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08X", v);
    return buf;
}

struct Outcome {
    bool ok;
    FunctionStats stats;
    std::string out, err;
};

// Captures stdout and stderr around the call, so tests can compare the analysis's messages
// exactly. Only the first function is analysed.
Outcome analyze(Built& b) {
    Outcome r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = analyze_function(b.ctx, b.ctx.functions[0], b.instructions, r.stats);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Code of a switch: the jr at index 4 and eight case bodies after it; the
// table follows the code and points at the case bodies.
std::vector<uint32_t> cases_code(std::vector<uint32_t> head) {
    while (head.size() < 6) head.push_back(nop);
    // The head is padded to six words, so the eight case bodies sit at indices 6 to 13. The jr ra
    // at 14 and its delay slot at 15 make the code 16 words long, which the tests take as
    // code_size.
    for (int i = 0; i < 8; i++) head.push_back(addiu(2, 0, i));
    head.push_back(jr(ra));
    head.push_back(nop);
    return head;
}
std::vector<uint32_t> table_for(size_t code_size, size_t entries = 3) {
    std::vector<uint32_t> t;
    // Each entry points at a case body, starting at index 6, the first case.
    for (size_t i = 0; i < entries; i++) t.push_back(addr_of(6 + i));
    t.push_back(0x12345678); // not in the function: the table ends
    return t;
}

TEST(JumpTables, LuiAdduLwWithOffsetReadsBaseBeforeReplacingIt) {
    // lw t0, lo(t0): the load's destination is its own base register.
    const size_t code_size = 16;
    const uint32_t table = addr_of(code_size);
    // Adding 0x8000 before the shift makes up for lw sign-extending its offset. Here the table is
    // at 0x80400040, so hi is 0x8040 and lo is 0x0040. With a low half of 0x8000 or more, hi would
    // round up by one and lo would be negative.
    const uint32_t hi = (table + 0x8000) >> 16;
    const int32_t lo = static_cast<int16_t>(table & 0xFFFF);
    // The head is lui t0, hi; addu t0, t0, t1; lw t0, lo(t0); nop; jr t0. The jr lands at index 4.
    Built b = build(cases_code({lui(t0, hi), addu(t0, t0, t1), lw(t0, lo, t0), nop, jr(t0)}), table_for(code_size));
    Outcome r = analyze(b);
    ASSERT_TRUE(r.ok) << r.out << r.err;
    ASSERT_EQ(r.stats.jump_tables.size(), 1u);
    const JumpTable& jt = r.stats.jump_tables[0];
    EXPECT_EQ(jt.vram, table);
    // t1 is the register added to the table base, the one that indexes the table.
    EXPECT_EQ(jt.addend_reg, t1);
    // The section maps ROM 0 to func_vram - func_rom, so the table's ROM offset is 0x100 + 16 * 4
    // = 0x140.
    EXPECT_EQ(jt.rom, func_rom + code_size * 4);
    EXPECT_EQ(jt.add_vram, addr_of(1));
    EXPECT_EQ(jt.load_vram, addr_of(2));
    EXPECT_EQ(jt.jump_vram, addr_of(4));
    EXPECT_FALSE(jt.gp_offset.has_value());
    // The fourth word, 0x12345678, is outside the function, so only the three case addresses are
    // entries.
    EXPECT_EQ(jt.entries, (std::vector<uint32_t>{addr_of(6), addr_of(7), addr_of(8)}));
}

// A table ends at the first word that is not an address inside the
// function: the function's end address is the first one outside it.
TEST(JumpTables, TableEndsAtTheFunctionsEndAddress) {
    const size_t code_size = 16;
    const uint32_t table = addr_of(code_size);
    const uint32_t hi = (table + 0x8000) >> 16;
    const int32_t lo = static_cast<int16_t>(table & 0xFFFF);
    const std::vector<uint32_t> code = cases_code({lui(t0, hi), addu(t0, t0, t1), lw(t0, lo, t0), nop, jr(t0)});
    ASSERT_EQ(code.size(), code_size);
    struct Row {
        const char* what;
        uint32_t last_word;
        size_t entries;
    };
    // addr_of(15) lies inside the function and counts as a fourth entry. addr_of(16), the end
    // address, and func_vram - 4, just before the start, both stop the table at three.
    const Row rows[] = {
        {"the function's last word", addr_of(code_size - 1), 4},
        {"the function's end address", addr_of(code_size), 3},
        {"the word before the function", func_vram - 4, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Three case addresses, then the row's word, then a terminator in case the row's word is
        // accepted.
        Built b = build(code, {addr_of(6), addr_of(7), addr_of(8), row.last_word, 0x12345678});
        Outcome r = analyze(b);
        ASSERT_TRUE(r.ok) << r.out << r.err;
        ASSERT_EQ(r.stats.jump_tables.size(), 1u);
        EXPECT_EQ(r.stats.jump_tables[0].entries.size(), row.entries);
    }
}

TEST(JumpTables, OffsetFromAddiuWhenLoadOffsetIsZero) {
    const size_t code_size = 16;
    const uint32_t table = addr_of(code_size);
    const uint32_t hi = (table + 0x8000) >> 16;
    const int32_t lo = static_cast<int16_t>(table & 0xFFFF);
    // Here lo comes from the addiu, and the lw's offset is zero; the same table address must come
    // out.
    Built b = build(cases_code({lui(t0, hi), addiu(t0, t0, lo), addu(t0, t0, t1), lw(t0, 0, t0), jr(t0)}),
                    table_for(code_size));
    Outcome r = analyze(b);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.stats.jump_tables.size(), 1u);
    EXPECT_EQ(r.stats.jump_tables[0].vram, table);
    EXPECT_EQ(r.stats.jump_tables[0].entries.size(), 3u);
}

TEST(JumpTables, SequencesThatRecordNothing) {
    const size_t code_size = 16;
    const uint32_t table = addr_of(code_size);
    const uint32_t hi = (table + 0x8000) >> 16;
    const int32_t lo = static_cast<int16_t>(table & 0xFFFF);
    // Each of these heads must still analyse successfully, but none of them may record a table.
    const std::vector<std::vector<uint32_t>> heads = {
        // A second addiu on a register that already carries one clears it.
        {lui(t0, hi), addiu(t0, t0, lo), addiu(t0, t0, 4), addu(t0, t0, t1), lw(t0, 0, t0), jr(t0)},
        // jr ra is a return.
        {lui(t0, hi), addu(t0, t0, t1), lw(ra, lo, t0), jr(ra)},
        // A register loaded from an untracked address.
        {lw(t0, 0, t1), jr(t0)},
        // A stack slot never written reads as cleared.
        {lw(t0, 16, sp), jr(t0)},
    };
    for (const auto& head : heads) {
        Built b = build(cases_code(head), table_for(code_size));
        Outcome r = analyze(b);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.stats.jump_tables.empty());
    }
}

TEST(JumpTables, TrackingThroughStackSlotsAndCopies) {
    const size_t code_size = 16;
    const uint32_t table = addr_of(code_size);
    const uint32_t hi = (table + 0x8000) >> 16;
    const int32_t lo = static_cast<int16_t>(table & 0xFFFF);
    // The table base reaches t2 in three ways: a store to and load from stack slot 16; a copy
    // through addu with $zero; and a copy through or with $zero. The third also adds t1 as the
    // first operand, and t1 must still be taken as the addend.
    const std::vector<std::vector<uint32_t>> heads = {
        {lui(t0, hi), sw(t0, 16, sp), lw(t2, 16, sp), addu(t2, t2, t1), lw(t2, lo, t2), jr(t2)},
        {lui(t0, hi), addu(t2, t0, zero), addu(t2, t2, t1), lw(t2, lo, t2), jr(t2)},
        {lui(t0, hi), or_(t2, zero, t0), addu(t2, t1, t2), lw(t2, lo, t2), jr(t2)},
    };
    for (const auto& head : heads) {
        Built b = build(cases_code(head), table_for(code_size));
        Outcome r = analyze(b);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.stats.jump_tables.size(), 1u);
        EXPECT_EQ(r.stats.jump_tables[0].vram, table);
        EXPECT_EQ(r.stats.jump_tables[0].addend_reg, t1);
    }
}

TEST(JumpTables, Failures) {
    const size_t code_size = 16;
    const uint32_t table = addr_of(code_size);
    const uint32_t hi = (table + 0x8000) >> 16;
    const int32_t lo = static_cast<int16_t>(table & 0xFFFF);
    // The shared prefix; each case appends the jr's address and a newline.
    const std::string size_message = "Failed to determine size of jump table at 0x" +
                                     std::string(fmt_hex(table)) + " for instruction at 0x";
    struct Case {
        const char* what;
        std::vector<uint32_t> head;
        std::vector<uint32_t> data;
        bool empty_rom;
        std::string out, err;
    };
    // The four stack-offset cases report on stderr with nothing on stdout. They build with no
    // table data at all.
    const std::vector<Case> cases = {
        {"negative lw offset", {lw(t0, -4, sp)}, {}, false, "", "Negative offset for lw from stack: -4\n"},
        {"misaligned lw offset", {lw(t0, 6, sp)}, {}, false, "", "Invalid alignment on offset for lw from stack: 6\n"},
        {"misaligned sw offset", {sw(t0, 6, sp)}, {}, false, "", "Invalid alignment on offset for sw to stack: 6\n"},
        {"negative sw offset", {sw(t0, -8, sp)}, {}, false, "", "Negative offset for sw to stack: -8\n"},
        {"two jr on one table",
         {lui(t0, hi), addu(t0, t0, t1), lw(t0, lo, t0), jr(t0), jr(t0)},
         table_for(code_size), false, size_message + fmt_hex(addr_of(3)) + "\n", ""},
        {"empty rom", {lui(t0, hi), addu(t0, t0, t1), lw(t0, lo, t0), jr(t0)}, table_for(code_size), true,
         size_message + fmt_hex(addr_of(3)) + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Built b = build(cases_code(c.head), c.data);
        // The ROM is emptied after building, so the instructions remain but the table words can no
        // longer be read.
        if (c.empty_rom) b.ctx.rom.clear();
        Outcome r = analyze(b);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A table whose first word points outside the function holds function
// pointers: no switch is recorded, and the jr is left to be an indirect
// tail call.
TEST(JumpTables, TableOfFunctionPointersIsNoSwitch) {
    const size_t code_size = 16;
    const uint32_t table = addr_of(code_size);
    const uint32_t hi = (table + 0x8000) >> 16;
    const int32_t lo = static_cast<int16_t>(table & 0xFFFF);
    // The one table word, 0x80000000, lies below the function's start at 0x80400000.
    Built b = build(cases_code({lui(t0, hi), addu(t0, t0, t1), lw(t0, lo, t0), jr(t0)}), {0x80000000});
    Outcome r = analyze(b);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.stats.jump_tables.empty());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(JumpTables, GotBasedTable) {
    // gp-relative code: the GOT word holds the table's offset from the
    // section start, and the entries are offsets from gp.
    const size_t code_size = 18;
    // gp is 0x803FF000, so the GOT word at addr_of(18) = 0x80400048 is reached with offset 0x1048.
    const uint32_t gp_value = func_vram - 0x1000;
    const uint32_t table = addr_of(code_size + 1); // after the GOT word
    const uint32_t section_ram = func_vram - func_rom;
    const uint32_t got_addr = addr_of(code_size);
    // The head is lw t0, got(gp); addu t0, t0, t1; lw t0, 0(t0); addu t0, t0, gp; jr t0. It loads
    // the table's offset, indexes it, loads an entry and adds gp to the entry.
    std::vector<uint32_t> head = {lw(t0, static_cast<int32_t>(got_addr - gp_value), gp), addu(t0, t0, t1),
                                  lw(t0, 0, t0), addu(t0, t0, gp), jr(t0)};
    std::vector<uint32_t> code = cases_code(head);
    // Pads the 16 words from cases_code with nops to 18, so the GOT word is the first data word.
    code.resize(code_size, nop);
    // The GOT word holds 0x8040004C - 0x803FFF00 = 0x14C, the table's offset from the section's
    // ram start.
    std::vector<uint32_t> data = {table - section_ram};
    // addr_of(6) - gp gives 0x80400018 - 0x803FF000 = 0x1018.
    for (int i = 0; i < 2; i++) data.push_back(addr_of(6 + i) - gp_value);
    // As a gp offset this word gives 0x803FF000 + 0xF0000000, which wraps to 0x703FF000. That is
    // outside the function, so the table ends here.
    data.push_back(0xF0000000);
    Built b = build(code, data, gp_value);
    Outcome r = analyze(b);
    ASSERT_TRUE(r.ok) << r.out << r.err;
    ASSERT_EQ(r.stats.jump_tables.size(), 1u);
    const JumpTable& jt = r.stats.jump_tables[0];
    EXPECT_EQ(jt.gp_offset, got_addr - gp_value);
    EXPECT_EQ(jt.vram, table);
    EXPECT_EQ(jt.entries, (std::vector<uint32_t>{addr_of(6), addr_of(7)}));
}

// gcc's switch: the table the compiler emitted is found with its entries;
// compiled with -fno-jump-tables, nothing is found.
void check_compiled(const std::vector<uint8_t>& syms, const std::vector<uint8_t>& image,
                    const std::vector<modsyms_fixture::Table>& expected) {
    // Parses the symbol file against the image, with one game section mapped from its vrom to its
    // index. Each function's stored words are decoded at its vram and analysed, and every analysis
    // must succeed. The tables found are collected in function order and compared in that order
    // with the expected ones.
    Context ctx;
    ASSERT_EQ(parse_mod_symbols(std::span<const uint8_t>(syms), std::span<const uint8_t>(image),
                                {{modsyms_fixture::game_section_vrom, modsyms_fixture::game_section_index}}, ctx),
              ModSymbolsError::Ok);
    // Set after parsing, because the analysis reads table words from ctx.rom.
    ctx.rom = image;
    std::vector<JumpTable> found;
    for (const Function& f : ctx.functions) {
        const std::vector<Instruction> instructions = decode_stored_words(f.words, f.vram);
        FunctionStats stats;
        ASSERT_TRUE(analyze_function(ctx, f, instructions, stats)) << f.name;
        for (const auto& t : stats.jump_tables) {
            EXPECT_EQ(t.section_index, 0u);
            // The jr that dispatches, and the lw before it, are in the function.
            const Instruction& jump = instructions[(t.jump_vram - f.vram) / 4];
            EXPECT_EQ(jump.id(), InstrId::cpu_jr);
            EXPECT_EQ(instructions[(t.load_vram - f.vram) / 4].id(), InstrId::cpu_lw);
            EXPECT_EQ(instructions[(t.add_vram - f.vram) / 4].id(), InstrId::cpu_addu);
            found.push_back(t);
        }
    }
    // The extra tables, or the missing ones, fail here before any entries are compared.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); i++) {
        EXPECT_EQ(found[i].vram, expected[i].vram);
        EXPECT_EQ(found[i].entries, expected[i].entries);
    }
}

TEST(JumpTables, GccSwitch) {
    namespace fx = modsyms_fixture::jump_tables;
    // Checked first, so that the fixture itself has the shape of one eight-case switch.
    ASSERT_EQ(fx::tables.size(), 1u);
    EXPECT_EQ(fx::tables[0].entries.size(), 8u);
    check_compiled(fx::syms, fx::image, fx::tables);
}

TEST(JumpTables, GccSwitchWithoutJumpTables) {
    namespace fx = modsyms_fixture::no_jump_tables;
    // With no tables expected, any table the analysis records fails the size check in
    // check_compiled.
    EXPECT_TRUE(fx::tables.empty());
    check_compiled(fx::syms, fx::image, fx::tables);
}

} // namespace
