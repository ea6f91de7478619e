// The C text of the translator: every operation-table row, the driver's
// edge cases, call binding and every message, matched exactly.
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "D64Ovodir/c_generator.hpp"
#include "D64Ovodir/generator.hpp"

namespace {

using namespace D64Ovodir;

// --- MIPS encoders ---------------------------------------------------------
constexpr uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    // Packs an R-type word with opcode 0: rs, rt, rd and the shift amount go at bits 21, 16, 11
    // and 6, and funct in the low six bits.
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The immediate is cut to 16 bits, so a negative value passed as 0xFFFFFFFC becomes 0xFFFC.
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// Only bits 27 to 2 of the target are kept as the 26-bit word index; the top four bits are not
// encoded.
constexpr uint32_t J(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x03FFFFFF); }
// Offset in words from the delay slot at pc + 4, cut to 16 bits: pc 0x80000100 to target
// 0x800000F8 gives -12, which shifts to 0x3FFFFFFD and masks to 0xFFFD, that is -3.
constexpr uint32_t off(uint32_t pc, uint32_t target) { return ((target - (pc + 4)) >> 2) & 0xFFFF; }

constexpr uint32_t nop = 0;
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return I(9, rs, rt, imm); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return R(33, rs, rt, rd); }
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, 0, rt, rd, sa); }
constexpr uint32_t lw(uint32_t rt, uint32_t imm, uint32_t rs) { return I(35, rs, rt, imm); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return I(15, 0, rt, imm); }
constexpr uint32_t jr(uint32_t rs) { return R(8, rs, 0, 0); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return R(9, rs, 0, rd); }
constexpr uint32_t j(uint32_t target) { return J(2, target); }
constexpr uint32_t jal(uint32_t target) { return J(3, target); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t t) { return I(4, rs, rt, off(pc, t)); }
constexpr uint32_t beql(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t t) { return I(20, rs, rt, off(pc, t)); }
// REGIMM opcode 1 with rt 17 selects bgezal; with rs 0 the condition always holds, which is the
// bal form used in MessagesAndFailures.
constexpr uint32_t bgezal(uint32_t rs, uint32_t pc, uint32_t t) { return I(1, rs, 17, off(pc, t)); }
// COP0 is opcode 16; an rs field of 0 selects mfc0 and 4 selects mtc0.
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return (16u << 26) | (rt << 16) | (rd << 11); }
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return (16u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
// COP1 is opcode 17; an rs field of 2 selects cfc1 and 6 selects ctc1.
constexpr uint32_t cfc1(uint32_t rt, uint32_t rd) { return (17u << 26) | (2u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t ctc1(uint32_t rt, uint32_t rd) { return (17u << 26) | (6u << 21) | (rt << 16) | (rd << 11); }
// The cache operation is carried in the rt field.
constexpr uint32_t cache(uint32_t op, uint32_t imm, uint32_t rs) { return I(47, rs, op, imm); }
// SPECIAL funct 12 and 13 with every other field zero.
constexpr uint32_t syscall_insn = 12;
constexpr uint32_t break_insn = 13;

constexpr uint32_t kBase = 0x80000000u;

// Gives back the word as its big-endian bytes would read in host order, which is the form
// Function::words holds; on a little-endian host 0x11223344 becomes 0x44332211.
uint32_t stored(uint32_t word) {
    const uint8_t b[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                          static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    uint32_t out;
    std::memcpy(&out, b, 4);
    return out;
}

// A Context with one section at kBase whose code image holds the functions.
struct Code {
    // One section of 0x10000 bytes at kBase, fixed unless relocatable is set, plus a zeroed code
    // image of the same size that put_word writes into.
    Context ctx;

    explicit Code(bool relocatable = false) {
        Section s;
        s.ram_addr = kBase;
        s.size = 0x10000;
        s.relocatable = relocatable;
        ctx.sections.push_back(s);
        ctx.rom.resize(0x10000);
    }

    // The words are stored twice: in f.words in stored() form, and big-endian in the rom image at
    // their address. The function is then indexed by vram, appended to any function already listed
    // there, and the returned index is what translate takes. vram must lie in the image, with room
    // for every word.
    size_t add(const std::string& name, uint32_t vram, const std::vector<uint32_t>& words, uint16_t section = 0) {
        Function f;
        f.vram = vram;
        f.rom = vram - kBase;
        f.name = name;
        f.section_index = section;
        for (size_t i = 0; i < words.size(); i++) {
            f.words.push_back(stored(words[i]));
            put_word(vram + 4 * static_cast<uint32_t>(i), words[i]);
        }
        ctx.functions_by_vram[vram].push_back(ctx.functions.size());
        ctx.functions.push_back(std::move(f));
        return ctx.functions.size() - 1;
    }

    // Writes one word big-endian at vram - kBase in the image; tests also call it on its own to
    // place jump-table entries.
    void put_word(uint32_t vram, uint32_t word) {
        const uint32_t at = vram - kBase;
        ctx.rom[at] = static_cast<uint8_t>(word >> 24);
        ctx.rom[at + 1] = static_cast<uint8_t>(word >> 16);
        ctx.rom[at + 2] = static_cast<uint8_t>(word >> 8);
        ctx.rom[at + 3] = static_cast<uint8_t>(word);
    }
};

// ok is the return value of recompile_function, text the generated C, and out and err whatever it
// printed to stdout and stderr.
struct Result {
    bool ok = false;
    std::string text;
    std::string out;
    std::string err;
};

// Both output streams are captured around recompile_function. Without statics, a fresh
// static-function list per section of ctx is used and then discarded; mark is passed straight
// through.
Result translate(const Context& ctx, size_t index, std::vector<std::vector<uint32_t>>* statics = nullptr,
                 bool mark = false) {
    std::vector<std::vector<uint32_t>> local(ctx.sections.size());
    std::vector<std::vector<uint32_t>>& lists = statics != nullptr ? *statics : local;
    std::ostringstream text;
    Result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = recompile_function(ctx, index, text, lists, mark);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    r.text = text.str();
    return r;
}

// The local declarations that every translated function opens with, right after its signature.
const std::string kStart = "    uint64_t hi = 0, lo = 0, result = 0;\n    int c1cs = 0;\n";

std::string header(const std::string& name) {
    return "RECOMP_FUNC void " + name + "(uint8_t* rdram, recomp_context* ctx) {\n" + kStart;
}

// --- every operation-table row ----------------------------------------------
TEST(CText, EveryTableRow) {
    // rd 2, rs 4, rt 5, sa 3, fd 0, fs 12, ft 14, immediate 0xFFF0.
    const std::map<std::string, std::string> expected = {
        {"abs.d", "ctx->f0.d = fabs(ctx->f12.d);\n"},
        {"abs.s", "ctx->f0.fl = fabsf(ctx->f12.fl);\n"},
        {"add", "ctx->r2 = ADD32(ctx->r4, ctx->r5);\n"},
        {"add.d", "ctx->f0.d = ctx->f12.d + ctx->f14.d;\n"},
        {"add.s", "ctx->f0.fl = ctx->f12.fl + ctx->f14.fl;\n"},
        {"addi", "ctx->r5 = ADD32(ctx->r4, -0X10);\n"},
        {"addiu", "ctx->r5 = ADD32(ctx->r4, -0X10);\n"},
        {"addu", "ctx->r2 = ADD32(ctx->r4, ctx->r5);\n"},
        {"and", "ctx->r2 = ctx->r4 & ctx->r5;\n"},
        {"andi", "ctx->r5 = ctx->r4 & 0XFFF0;\n"},
        {"bc1f", "if (!c1cs) {\n"},
        {"bc1fl", "if (!c1cs) {\n"},
        {"bc1t", "if (c1cs) {\n"},
        {"bc1tl", "if (c1cs) {\n"},
        {"beq", "if (ctx->r4 == ctx->r5) {\n"},
        {"beql", "if (ctx->r4 == ctx->r5) {\n"},
        {"bgez", "if (SIGNED(ctx->r4) >= 0) {\n"},
        {"bgezal", "if (SIGNED(ctx->r4) >= 0) {\n"},
        {"bgezall", "if (SIGNED(ctx->r4) >= 0) {\n"},
        {"bgezl", "if (SIGNED(ctx->r4) >= 0) {\n"},
        {"bgtz", "if (SIGNED(ctx->r4) > 0) {\n"},
        {"bgtzl", "if (SIGNED(ctx->r4) > 0) {\n"},
        {"blez", "if (SIGNED(ctx->r4) <= 0) {\n"},
        {"blezl", "if (SIGNED(ctx->r4) <= 0) {\n"},
        {"bltz", "if (SIGNED(ctx->r4) < 0) {\n"},
        {"bltzal", "if (SIGNED(ctx->r4) < 0) {\n"},
        {"bltzall", "if (SIGNED(ctx->r4) < 0) {\n"},
        {"bltzl", "if (SIGNED(ctx->r4) < 0) {\n"},
        {"bne", "if (ctx->r4 != ctx->r5) {\n"},
        {"bnel", "if (ctx->r4 != ctx->r5) {\n"},
        {"c.eq.d", "c1cs = ctx->f12.d == ctx->f14.d;\n"},
        {"c.eq.s", "c1cs = ctx->f12.fl == ctx->f14.fl;\n"},
        {"c.f.d", "c1cs = 0;\n"},
        {"c.f.s", "c1cs = 0;\n"},
        {"c.le.d", "c1cs = ctx->f12.d <= ctx->f14.d;\n"},
        {"c.le.s", "c1cs = ctx->f12.fl <= ctx->f14.fl;\n"},
        {"c.lt.d", "c1cs = ctx->f12.d < ctx->f14.d;\n"},
        {"c.lt.s", "c1cs = ctx->f12.fl < ctx->f14.fl;\n"},
        {"c.nge.d", "c1cs = ctx->f12.d < ctx->f14.d;\n"},
        {"c.nge.s", "c1cs = ctx->f12.fl < ctx->f14.fl;\n"},
        {"c.ngl.d", "c1cs = ctx->f12.d == ctx->f14.d;\n"},
        {"c.ngl.s", "c1cs = ctx->f12.fl == ctx->f14.fl;\n"},
        {"c.ngle.d", "c1cs = 0;\n"},
        {"c.ngle.s", "c1cs = 0;\n"},
        {"c.ngt.d", "c1cs = ctx->f12.d <= ctx->f14.d;\n"},
        {"c.ngt.s", "c1cs = ctx->f12.fl <= ctx->f14.fl;\n"},
        {"c.ole.d", "c1cs = ctx->f12.d <= ctx->f14.d;\n"},
        {"c.ole.s", "c1cs = ctx->f12.fl <= ctx->f14.fl;\n"},
        {"c.olt.d", "c1cs = ctx->f12.d < ctx->f14.d;\n"},
        {"c.olt.s", "c1cs = ctx->f12.fl < ctx->f14.fl;\n"},
        {"c.seq.d", "c1cs = ctx->f12.d == ctx->f14.d;\n"},
        {"c.seq.s", "c1cs = ctx->f12.fl == ctx->f14.fl;\n"},
        {"c.sf.d", "c1cs = 0;\n"},
        {"c.sf.s", "c1cs = 0;\n"},
        {"c.ueq.d", "c1cs = ctx->f12.d == ctx->f14.d;\n"},
        {"c.ueq.s", "c1cs = ctx->f12.fl == ctx->f14.fl;\n"},
        {"c.ule.d", "c1cs = ctx->f12.d <= ctx->f14.d;\n"},
        {"c.ule.s", "c1cs = ctx->f12.fl <= ctx->f14.fl;\n"},
        {"c.ult.d", "c1cs = ctx->f12.d < ctx->f14.d;\n"},
        {"c.ult.s", "c1cs = ctx->f12.fl < ctx->f14.fl;\n"},
        {"c.un.d", "c1cs = 0;\n"},
        {"c.un.s", "c1cs = 0;\n"},
        {"ceil.w.d", "ctx->f0.u32l = CEIL_W_D(ctx->f12.d);\n"},
        {"ceil.w.s", "ctx->f0.u32l = CEIL_W_S(ctx->f12.fl);\n"},
        {"cvt.d.l", "ctx->f0.d = CVT_D_L(ctx->f12.u64);\n"},
        {"cvt.d.s", "ctx->f0.d = CVT_D_S(ctx->f12.fl);\n"},
        {"cvt.d.w", "ctx->f0.d = CVT_D_W(ctx->f12.u32l);\n"},
        {"cvt.l.d", "ctx->f0.u64 = CVT_L_D(ctx->f12.d);\n"},
        {"cvt.l.s", "ctx->f0.u64 = CVT_L_S(ctx->f12.fl);\n"},
        {"cvt.s.d", "ctx->f0.fl = CVT_S_D(ctx->f12.d);\n"},
        {"cvt.s.l", "ctx->f0.fl = CVT_S_L(ctx->f12.u64);\n"},
        {"cvt.s.w", "ctx->f0.fl = CVT_S_W(ctx->f12.u32l);\n"},
        {"cvt.w.d", "ctx->f0.u32l = CVT_W_D(ctx->f12.d);\n"},
        {"cvt.w.s", "ctx->f0.u32l = CVT_W_S(ctx->f12.fl);\n"},
        {"dadd", "ctx->r2 = ctx->r4 + ctx->r5;\n"},
        {"daddi", "ctx->r5 = ctx->r4 + -0X10;\n"},
        {"daddiu", "ctx->r5 = ctx->r4 + -0X10;\n"},
        {"daddu", "ctx->r2 = ctx->r4 + ctx->r5;\n"},
        {"div.d", "ctx->f0.d = DIV_D(ctx->f12.d, ctx->f14.d);\n"},
        {"div.s", "ctx->f0.fl = DIV_S(ctx->f12.fl, ctx->f14.fl);\n"},
        {"dmfc1", "ctx->r5 = ctx->f12.u64;\n"},
        {"dmtc1", "ctx->f12.u64 = ctx->r5;\n"},
        {"dsll", "ctx->r2 = ctx->r5 << 3;\n"},
        {"dsll32", "ctx->r2 = ctx->r5 << (3 + 32);\n"},
        {"dsllv", "ctx->r2 = ctx->r5 << (ctx->r4 & 63);\n"},
        {"dsra", "ctx->r2 = SIGNED(ctx->r5) >> 3;\n"},
        {"dsra32", "ctx->r2 = SIGNED(ctx->r5) >> (3 + 32);\n"},
        {"dsrav", "ctx->r2 = SIGNED(ctx->r5) >> (ctx->r4 & 63);\n"},
        {"dsrl", "ctx->r2 = ctx->r5 >> 3;\n"},
        {"dsrl32", "ctx->r2 = ctx->r5 >> (3 + 32);\n"},
        {"dsrlv", "ctx->r2 = ctx->r5 >> (ctx->r4 & 63);\n"},
        {"dsub", "ctx->r2 = ctx->r4 - ctx->r5;\n"},
        {"dsubu", "ctx->r2 = ctx->r4 - ctx->r5;\n"},
        {"floor.w.d", "ctx->f0.u32l = FLOOR_W_D(ctx->f12.d);\n"},
        {"floor.w.s", "ctx->f0.u32l = FLOOR_W_S(ctx->f12.fl);\n"},
        {"lb", "ctx->r5 = MEM_B(ctx->r4, -0X10);\n"},
        {"lbu", "ctx->r5 = MEM_BU(ctx->r4, -0X10);\n"},
        {"ld", "ctx->r5 = LD(ctx->r4, -0X10);\n"},
        {"ldc1", "ctx->f14.u64 = LD(ctx->r4, -0X10);\n"},
        {"ldl", "ctx->r5 = do_ldl(rdram, ctx->r5, ctx->r4, -0X10);\n"},
        {"ldr", "ctx->r5 = do_ldr(rdram, ctx->r5, ctx->r4, -0X10);\n"},
        {"lh", "ctx->r5 = MEM_H(ctx->r4, -0X10);\n"},
        {"lhu", "ctx->r5 = MEM_HU(ctx->r4, -0X10);\n"},
        {"lui", "ctx->r5 = S32(0XFFF0 << 16);\n"},
        {"lw", "ctx->r5 = MEM_W(ctx->r4, -0X10);\n"},
        {"lwc1", "ctx->f14.u32l = MEM_W(ctx->r4, -0X10);\n"},
        {"lwl", "ctx->r5 = do_lwl(rdram, ctx->r5, ctx->r4, -0X10);\n"},
        {"lwr", "ctx->r5 = do_lwr(rdram, ctx->r5, ctx->r4, -0X10);\n"},
        {"lwu", "ctx->r5 = MEM_WU(ctx->r4, -0X10);\n"},
        {"mfc1", "ctx->r5 = (int32_t)ctx->f12.u32l;\n"},
        {"mfhi", "ctx->r2 = hi;\n"},
        {"mflo", "ctx->r2 = lo;\n"},
        {"mov.d", "ctx->f0.d = ctx->f12.d;\n"},
        {"mov.s", "ctx->f0.fl = ctx->f12.fl;\n"},
        {"mtc1", "ctx->f12.u32l = ctx->r5;\n"},
        {"mthi", "hi = ctx->r4;\n"},
        {"mtlo", "lo = ctx->r4;\n"},
        {"mul.d", "ctx->f0.d = MUL_D(ctx->f12.d, ctx->f14.d);\n"},
        {"mul.s", "ctx->f0.fl = MUL_S(ctx->f12.fl, ctx->f14.fl);\n"},
        {"neg.d", "ctx->f0.d = -ctx->f12.d;\n"},
        {"neg.s", "ctx->f0.fl = -ctx->f12.fl;\n"},
        {"negu", "ctx->r2 = SUB32(ctx->r4, ctx->r5);\n"},
        {"nor", "ctx->r2 = ~(ctx->r4 | ctx->r5);\n"},
        {"or", "ctx->r2 = ctx->r4 | ctx->r5;\n"},
        {"ori", "ctx->r5 = ctx->r4 | 0XFFF0;\n"},
        {"round.w.d", "ctx->f0.u32l = ROUND_W_D(ctx->f12.d);\n"},
        {"round.w.s", "ctx->f0.u32l = ROUND_W_S(ctx->f12.fl);\n"},
        {"sb", "MEM_B(-0X10, ctx->r4) = ctx->r5;\n"},
        {"sd", "SD(ctx->r5, -0X10, ctx->r4);\n"},
        {"sdc1", "SD(ctx->f14.u64, -0X10, ctx->r4);\n"},
        {"sdl", "do_sdl(rdram, -0X10, ctx->r4, ctx->r5);\n"},
        {"sdr", "do_sdr(rdram, -0X10, ctx->r4, ctx->r5);\n"},
        {"sh", "MEM_H(-0X10, ctx->r4) = ctx->r5;\n"},
        {"sll", "ctx->r2 = S32(ctx->r5 << 3);\n"},
        {"sllv", "ctx->r2 = S32(ctx->r5 << (ctx->r4 & 31));\n"},
        {"slt", "ctx->r2 = SIGNED(ctx->r4) < SIGNED(ctx->r5) ? 1 : 0;\n"},
        {"slti", "ctx->r5 = SIGNED(ctx->r4) < -0X10 ? 1 : 0;\n"},
        {"sltiu", "ctx->r5 = ctx->r4 < -0X10 ? 1 : 0;\n"},
        {"sltu", "ctx->r2 = ctx->r4 < ctx->r5 ? 1 : 0;\n"},
        {"sqrt.d", "ctx->f0.d = sqrt(ctx->f12.d);\n"},
        {"sqrt.s", "ctx->f0.fl = sqrtf(ctx->f12.fl);\n"},
        {"sra", "ctx->r2 = S32(SIGNED(ctx->r5) >> 3);\n"},
        {"srav", "ctx->r2 = S32(SIGNED(ctx->r5) >> (ctx->r4 & 31));\n"},
        {"srl", "ctx->r2 = S32(U32(ctx->r5) >> 3);\n"},
        {"srlv", "ctx->r2 = S32(U32(ctx->r5) >> (ctx->r4 & 31));\n"},
        {"sub", "ctx->r2 = SUB32(ctx->r4, ctx->r5);\n"},
        {"sub.d", "ctx->f0.d = ctx->f12.d - ctx->f14.d;\n"},
        {"sub.s", "ctx->f0.fl = ctx->f12.fl - ctx->f14.fl;\n"},
        {"subu", "ctx->r2 = SUB32(ctx->r4, ctx->r5);\n"},
        {"sw", "MEM_W(-0X10, ctx->r4) = ctx->r5;\n"},
        {"swc1", "MEM_W(-0X10, ctx->r4) = ctx->f14.u32l;\n"},
        {"swl", "do_swl(rdram, -0X10, ctx->r4, ctx->r5);\n"},
        {"swr", "do_swr(rdram, -0X10, ctx->r4, ctx->r5);\n"},
        {"trunc.w.d", "ctx->f0.u32l = TRUNC_W_D(ctx->f12.d);\n"},
        {"trunc.w.s", "ctx->f0.u32l = TRUNC_W_S(ctx->f12.fl);\n"},
        {"xor", "ctx->r2 = ctx->r4 ^ ctx->r5;\n"},
        {"xori", "ctx->r5 = ctx->r4 ^ 0XFFF0;\n"},
    };
    // These are the fixed operands behind every expected string above; imm16 0xFFF0 prints as
    // -0X10 wherever it is sign-extended and as 0XFFF0 where it is zero-extended, as in andi, ori,
    // xori and lui.
    InstructionContext ic;
    ic.rd = 2;
    ic.rs = 4;
    ic.rt = 5;
    ic.sa = 3;
    ic.fd = 0;
    ic.fs = 12;
    ic.ft = 14;
    ic.imm16 = 0xFFF0;
    // Counts the rows checked; compared with the map's size at the end, together with the
    // ASSERT_NE it shows that the four tables and the map hold the same names, given that no name
    // appears in two tables.
    size_t rows = 0;
    // Each row is emitted into a fresh generator and looked up by its printed name. An ASSERT
    // inside the lambda returns only from the lambda, so a missing name is reported and the loop
    // goes on to the next row.
    auto check = [&](InstrId id, auto&& emit) {
        std::ostringstream s;
        CGenerator g(s);
        emit(g);
        const std::string name(instr_id_name(id));
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << name;
        EXPECT_EQ(s.str(), it->second) << name;
        rows++;
    };
    // Each row's op is captured by name: clang before 16 cannot capture a
    // structured binding.
    for (const auto& row : binary_ops) {
        check(row.first, [&, &op = row.second](CGenerator& g) { g.process_binary_op(op, ic); });
    }
    for (const auto& row : unary_ops) {
        check(row.first, [&, &op = row.second](CGenerator& g) { g.process_unary_op(op, ic); });
    }
    for (const auto& row : store_ops) {
        check(row.first, [&, &op = row.second](CGenerator& g) { g.process_store_op(op, ic); });
    }
    for (const auto& row : conditional_branch_ops) {
        // Branch rows emit only the opening condition; the block body and the closing brace come
        // from the driver.
        check(row.first, [&, &op = row.second](CGenerator& g) { g.emit_branch_condition(op, ic); });
    }
    EXPECT_EQ(rows, expected.size());
}

// Operand details the table above does not reach: register 0, odd FPRs,
// relocations and the generator's own statements.
TEST(CText, OperandsRelocationsAndStatements) {
    // Runs one emit call on a fresh generator and returns the text it wrote.
    auto text = [](auto&& emit) {
        std::ostringstream s;
        CGenerator g(s);
        emit(g);
        return s.str();
    };
    InstructionContext ic;
    ic.rs = 4;
    ic.rt = 0;
    ic.imm16 = 0x10;
    // beq r4, r0 compares with the text "0".
    EXPECT_EQ(text([&](CGenerator& g) { g.emit_branch_condition(conditional_branch_ops.at(InstrId::cpu_beq), ic); }),
              "if (ctx->r4 == 0) {\n");
    // Writes to r0 produce nothing.
    EXPECT_EQ(text([&](CGenerator& g) { g.process_binary_op(binary_ops.at(InstrId::cpu_lw), ic); }), "");
    // With rd 0 the addu writes to register 0, and the register 0 reads below target it as well,
    // so all three must emit nothing.
    ic.rd = 0;
    EXPECT_EQ(text([&](CGenerator& g) { g.process_binary_op(binary_ops.at(InstrId::cpu_addu), ic); }), "");
    EXPECT_EQ(text([&](CGenerator& g) { g.emit_cop0_status_read(0); }), "");
    EXPECT_EQ(text([&](CGenerator& g) { g.emit_cop1_cs_read(0); }), "");
    // An unsigned comparison of register 0 with a negative immediate stays
    // unsigned (the bare literal 0 would compare as a signed int).
    InstructionContext sltiu_ic;
    sltiu_ic.rt = 30;
    // 0xEC44 sign-extends to -0x13BC, because 0x10000 - 0xEC44 = 0x13BC, which is the literal in
    // the expected text.
    sltiu_ic.imm16 = 0xEC44;
    EXPECT_EQ(text([&](CGenerator& g) { g.process_binary_op(binary_ops.at(InstrId::cpu_sltiu), sltiu_ic); }),
              "ctx->r30 = U64(0) < -0X13BC ? 1 : 0;\n");
    // lui of 0x8000; mfc1 from an odd register; lwl merges into its output.
    InstructionContext lui_ic;
    lui_ic.rt = 4;
    // 0x8000 is printed as it is, with no sign extension of the immediate, unlike the -0X10 that
    // addiu gives in the table test.
    lui_ic.imm16 = 0x8000;
    EXPECT_EQ(text([&](CGenerator& g) { g.process_unary_op(unary_ops.at(InstrId::cpu_lui), lui_ic); }),
              "ctx->r4 = S32(0X8000 << 16);\n");
    InstructionContext mfc1_ic;
    mfc1_ic.rt = 2;
    // An odd FPR is not read as ctx->f13 but through f_odd at index (13 - 1) * 2.
    mfc1_ic.fs = 13;
    EXPECT_EQ(text([&](CGenerator& g) { g.process_unary_op(unary_ops.at(InstrId::cpu_mfc1), mfc1_ic); }),
              "ctx->r2 = (int32_t)ctx->f_odd[(13 - 1) * 2];\n");
    InstructionContext lwl_ic;
    lwl_ic.rt = 5;
    lwl_ic.rs = 4;
    // A positive immediate prints as 0X3, and rt appears both as the output and as an argument,
    // since the loaded bytes merge into its old value.
    lwl_ic.imm16 = 3;
    EXPECT_EQ(text([&](CGenerator& g) { g.process_binary_op(binary_ops.at(InstrId::cpu_lwl), lwl_ic); }),
              "ctx->r5 = do_lwl(rdram, ctx->r5, ctx->r4, 0X3);\n");
    // Relocated immediates, local and reference.
    InstructionContext sw_ic;
    sw_ic.rs = 4;
    sw_ic.rt = 5;
    // These are the ELF MIPS relocation numbers: 6 is LO16, which with is_reference prints as
    // REF_RELOC_LO16 cast to int16_t; 5 below is HI16, printed inside the lui shift; and 4,
    // R_MIPS_26, makes a lui throw.
    sw_ic.reloc_type = 6;
    sw_ic.reloc_section_index = 2;
    sw_ic.reloc_target_offset = 0x10;
    sw_ic.reloc_is_reference = true;
    EXPECT_EQ(text([&](CGenerator& g) { g.process_store_op(store_ops.at(InstrId::cpu_sw), sw_ic); }),
              "MEM_W((int16_t)REF_RELOC_LO16(2, 0X10), ctx->r4) = ctx->r5;\n");
    InstructionContext hi_ic;
    hi_ic.rt = 4;
    hi_ic.reloc_type = 5;
    hi_ic.reloc_section_index = 1;
    // reloc_target_offset is left at its default, which prints as 0X0.
    EXPECT_EQ(text([&](CGenerator& g) { g.process_unary_op(unary_ops.at(InstrId::cpu_lui), hi_ic); }),
              "ctx->r4 = S32(RELOC_HI16(1, 0X0) << 16);\n");
    hi_ic.reloc_type = 4;
    try {
        text([&](CGenerator& g) { g.process_unary_op(unary_ops.at(InstrId::cpu_lui), hi_ic); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // This message ends in a newline, unlike the store-op message below.
        EXPECT_STREQ(e.what(), "Unexpected reloc type 4\n");
    }
    try {
        // A StoreOpType value that the generator does not handle, used to reach its error path.
        text([&](CGenerator& g) { g.process_store_op(StoreOp{static_cast<StoreOpType>(10), Operand::Rt}, sw_ic); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unhandled store op");
    }

    // The exact text of each statement, oddities included: cop0_status_write ends with no newline,
    // check_fr ends with an indent, check_nan with a space, emit_goto starts with four spaces,
    // do_break prints its address in decimal (0x80000400 is 2147484672), register 0 prints as
    // U32(0) in divu, and cpu_div_rd emits nothing.
    const std::vector<std::pair<std::string, std::string>> statements = {
        {text([](CGenerator& g) { g.emit_do_break(0x80000400); }), "do_break(2147484672);\n"},
        {text([](CGenerator& g) { g.emit_cop0_status_write(4); }), "cop0_status_write(ctx, ctx->r4);"},
        {text([](CGenerator& g) { g.emit_cop0_status_read(2); }), "ctx->r2 = cop0_status_read(ctx);\n"},
        {text([](CGenerator& g) { g.emit_cop1_cs_read(2); }), "ctx->r2 = get_cop1_cs();\n"},
        {text([](CGenerator& g) { g.emit_cop1_cs_write(3); }), "set_cop1_cs(ctx->r3);\n"},
        {text([](CGenerator& g) { g.emit_function_call_lookup(0x80001234); }), "LOOKUP_FUNC(0x80001234)(rdram, ctx);\n"},
        {text([](CGenerator& g) { g.emit_function_call_by_register(25); }), "LOOKUP_FUNC(ctx->r25)(rdram, ctx);\n"},
        {text([](CGenerator& g) { g.emit_named_function_call("static_0_80000010"); }), "static_0_80000010(rdram, ctx);\n"},
        {text([](CGenerator& g) { g.emit_goto("L_80000010"); }), "    goto L_80000010;\n"},
        {text([](CGenerator& g) { g.emit_label("after_0"); }), "after_0:\n"},
        {text([](CGenerator& g) { g.emit_case(3, "L_80000010"); }), "case 3: goto L_80000010; break;\n"},
        {text([](CGenerator& g) { g.emit_switch_error(0x80000020, 0x80000100); }),
         "default: switch_error(__func__, 0x80000020, 0x80000100);\n"},
        {text([](CGenerator& g) { g.emit_switch_close(); }), "}\n"},
        {text([](CGenerator& g) { g.emit_branch_close(); }), "}\n"},
        {text([](CGenerator& g) { g.emit_check_fr(13); }), "CHECK_FR(ctx, 13);\n    "},
        {text([](CGenerator& g) { g.emit_check_nan(12, true); }), "NAN_CHECK(ctx->f12.d); "},
        {text([](CGenerator& g) { g.emit_check_nan(2, false); }), "NAN_CHECK(ctx->f2.fl); "},
        {text([](CGenerator& g) { g.emit_syscall(0x80000040); }), "recomp_syscall_handler(rdram, ctx, 0x80000040);\n"},
        {text([](CGenerator& g) { g.emit_pause_self(); }), "pause_self(rdram);\n"},
        {text([](CGenerator& g) { g.emit_trigger_event(7); }),
         "recomp_trigger_event(rdram, ctx, base_event_index + 7);\n"},
        {text([](CGenerator& g) { g.emit_comment("x"); }), "// x\n"},
        {text([](CGenerator& g) { g.emit_function_end(); }), ";}\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_div, 4, 5); }), "DIV32(S32(ctx->r4), S32(ctx->r5), &lo, &hi);\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_divu, 4, 0); }), "DIVU32(U32(ctx->r4), U32(0), &lo, &hi);\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_ddiv, 4, 5); }), "DDIV(S64(ctx->r4), S64(ctx->r5), &lo, &hi);\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_ddivu, 4, 5); }), "DDIVU(U64(ctx->r4), U64(ctx->r5), &lo, &hi);\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_mult, 4, 5); }),
         "result = S64(S32(ctx->r4)) * S64(S32(ctx->r5)); lo = S32(result >> 0); hi = S32(result >> 32);\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_multu, 4, 5); }),
         "result = U64(U32(ctx->r4)) * U64(U32(ctx->r5)); lo = S32(result >> 0); hi = S32(result >> 32);\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_dmult, 4, 5); }), "DMULT(S64(ctx->r4), S64(ctx->r5), &lo, &hi);\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_dmultu, 4, 5); }), "DMULTU(U64(ctx->r4), U64(ctx->r5), &lo, &hi);\n"},
        {text([](CGenerator& g) { g.emit_muldiv(InstrId::cpu_div_rd, 4, 5); }), ""},
    };
    for (const auto& [actual, wanted] : statements) {
        EXPECT_EQ(actual, wanted);
    }
    // Register 0 has no prefix, so its number alone prints as the literal 0.
    EXPECT_EQ(ctx_gpr_prefix(0), "");
    EXPECT_EQ(ctx_gpr_prefix(7), "ctx->r");
}

// --- the driver ---------------------------------------------------------------
TEST(Driver, StraightLineFunctionAndTrace) {
    Code code;
    code.add("leaf", kBase, {addiu(2, 0, 5), jr(31), nop});
    // The delay-slot nop appears twice: once before the return, as the slot that runs with the jr,
    // and again in its own place after it.
    Result r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.text, header("leaf") +
                          "    // 0x80000000: addiu       $v0, $zero, 0x5\n"
                          "    ctx->r2 = ADD32(0, 0X5);\n"
                          "    // 0x80000004: jr          $ra\n"
                          "    // 0x80000008: nop\n"
                          "\n"
                          "    return;\n"
                          "    // 0x80000008: nop\n"
                          "\n"
                          ";}\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Trace mode adds TRACE_ENTRY at the start and TRACE_RETURN before the return; hook -1 goes
    // ahead of the first instruction and hook 1 ahead of instruction 1, the jr at 0x80000004.
    code.ctx.trace_mode = true;
    code.ctx.functions[0].function_hooks[-1] = "hook_start();";
    code.ctx.functions[0].function_hooks[1] = "hook_one();";
    r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, header("leaf") +
                          "    TRACE_ENTRY()\n"
                          "    hook_start();\n"
                          "    // 0x80000000: addiu       $v0, $zero, 0x5\n"
                          "    ctx->r2 = ADD32(0, 0X5);\n"
                          "    hook_one();\n"
                          "    // 0x80000004: jr          $ra\n"
                          "    // 0x80000008: nop\n"
                          "\n"
                          "    TRACE_RETURN()\n"
                          "    return;\n"
                          "    // 0x80000008: nop\n"
                          "\n"
                          ";}\n");
}

TEST(Driver, StubbedAndEmptyFunctions) {
    Code code;
    // A stubbed function gives only its header and closing line, whatever its words and hooks
    // hold; in trace mode TRACE_ENTRY is still added.
    code.add("stubbed", kBase, {0xFFFFFFFFu, jr(31), nop});
    code.ctx.functions[0].stubbed = true;
    code.ctx.functions[0].function_hooks[-1] = "never();";
    // A function with no words at all, at index 1, gives the same shape as a stubbed one.
    code.add("empty", kBase + 0x100, {});
    Result r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, header("stubbed") + ";}\n");
    code.ctx.trace_mode = true;
    r = translate(code.ctx, 0);
    EXPECT_EQ(r.text, header("stubbed") + "    TRACE_ENTRY()\n;}\n");
    r = translate(code.ctx, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, header("empty") + "    TRACE_ENTRY()\n;}\n");
}

// Prints a translation as C++ literal lines (used to review new cases).
[[maybe_unused]] std::string literal(const std::string& text) {
    // Each line of the text becomes a quoted string with its quotes escaped, so the result can be
    // pasted as adjacent string literals.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n\"\n\"";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

TEST(Driver, LabelsBelowTheStartAndLikelyBranches) {
    Code code;
    const uint32_t f = kBase + 0x100;
    // beq at f to f - 8 and beq at f + 8 to f - 4 aim below the function's start, so both warn,
    // yet their labels are still emitted ahead of L_80000100. The beql at f + 16 runs its delay
    // slot only inside the taken block and jumps over it with skip_0 otherwise. The last beql sits
    // in the jr's delay slot as the final word, so it has no slot of its own and appears both
    // before the return and in its own place.
    code.add("branches", f,
             {beq(4, 0, f, f - 8), nop, beq(4, 0, f + 8, f - 4), nop, beql(5, 0, f + 16, f), addiu(2, 2, 1),
              jr(31), beql(6, 0, f + 28, f + 24)});
    Result r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err,
              "[Warn] Function branches is branching outside of the function (to 0x800000F8)\n"
              "[Warn] Function branches is branching outside of the function (to 0x800000FC)\n");
    EXPECT_EQ(r.text,
              "RECOMP_FUNC void branches(uint8_t* rdram, recomp_context* ctx) {\n"
              "    uint64_t hi = 0, lo = 0, result = 0;\n"
              "    int c1cs = 0;\n"
              "L_800000F8:\n"
              "L_800000FC:\n"
              "L_80000100:\n"
              "    // 0x80000100: beq         $a0, $zero, L_800000F8\n"
              "    if (ctx->r4 == 0) {\n"
              "        // 0x80000104: nop\n"
              "    \n"
              "            goto L_800000F8;\n"
              "    }\n"
              "    // 0x80000104: nop\n"
              "\n"
              "    // 0x80000108: beq         $a0, $zero, L_800000FC\n"
              "    if (ctx->r4 == 0) {\n"
              "        // 0x8000010C: nop\n"
              "    \n"
              "            goto L_800000FC;\n"
              "    }\n"
              "    // 0x8000010C: nop\n"
              "\n"
              "    // 0x80000110: beql        $a1, $zero, L_80000100\n"
              "    if (ctx->r5 == 0) {\n"
              "        // 0x80000114: addiu       $v0, $v0, 0x1\n"
              "        ctx->r2 = ADD32(ctx->r2, 0X1);\n"
              "            goto L_80000100;\n"
              "    }\n"
              "    goto skip_0;\n"
              "    // 0x80000114: addiu       $v0, $v0, 0x1\n"
              "    ctx->r2 = ADD32(ctx->r2, 0X1);\n"
              "    skip_0:\n"
              "L_80000118:\n"
              "    // 0x80000118: jr          $ra\n"
              "    // 0x8000011C: beql        $a2, $zero, L_80000118\n"
              "    if (ctx->r6 == 0) {\n"
              "                goto L_80000118;\n"
              "    }\n"
              "    return;\n"
              "    // 0x8000011C: beql        $a2, $zero, L_80000118\n"
              "    if (ctx->r6 == 0) {\n"
              "                goto L_80000118;\n"
              "    }\n"
              ";}\n");
}

TEST(Driver, CallsReturnLabelsAndPause) {
    Code code;
    const uint32_t f = kBase + 0x100;
    code.add("callee", kBase + 0x400, {jr(31), nop});
    // Each jal is followed by an after_N label past its delay slot: the slot is emitted before the
    // call and again before the label. The j at 0x80000110 targets itself and becomes pause_self.
    // jalr saves r25 into indirect_target. The last jal is the final word, so it has no delay slot
    // and no after_3 label follows its goto.
    code.add("caller", f,
             {jal(kBase + 0x400), addiu(4, 0, 1), jal(kBase + 0x400), nop, j(f + 16), jalr(31, 25), nop,
              jal(kBase + 0x400)});
    // The caller was added second, so its index is 1.
    Result r = translate(code.ctx, 1);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.text,
              "RECOMP_FUNC void caller(uint8_t* rdram, recomp_context* ctx) {\n"
              "    uint64_t hi = 0, lo = 0, result = 0;\n"
              "    int c1cs = 0;\n"
              "    // 0x80000100: jal         0x80000400\n"
              "    // 0x80000104: addiu       $a0, $zero, 0x1\n"
              "    ctx->r4 = ADD32(0, 0X1);\n"
              "    callee(rdram, ctx);\n"
              "        goto after_0;\n"
              "    // 0x80000104: addiu       $a0, $zero, 0x1\n"
              "    ctx->r4 = ADD32(0, 0X1);\n"
              "    after_0:\n"
              "    // 0x80000108: jal         0x80000400\n"
              "    // 0x8000010C: nop\n"
              "\n"
              "    callee(rdram, ctx);\n"
              "        goto after_1;\n"
              "    // 0x8000010C: nop\n"
              "\n"
              "    after_1:\n"
              "L_80000110:\n"
              "    // 0x80000110: j           L_80000110\n"
              "    pause_self(rdram);\n"
              "    // 0x80000114: jalr        $t9\n"
              "    gpr indirect_target; indirect_target = ctx->r25;\n"
              "    // 0x80000118: nop\n"
              "\n"
              "    LOOKUP_FUNC(indirect_target)(rdram, ctx);\n"
              "        goto after_2;\n"
              "    // 0x80000118: nop\n"
              "\n"
              "    after_2:\n"
              "    // 0x8000011C: jal         0x80000400\n"
              "    callee(rdram, ctx);\n"
              "        goto after_3;\n"
              ";}\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Driver, JumpTableWithRelocations) {
    // The section is relocatable, so the relocations below reach the immediates.
    Code code(true);
    const uint32_t f = kBase + 0x200;
    // sltiu at, a0, 3 bounds the index and branches to f + 0x38 when it is out of range; sll
    // scales it by 4, lui and addu add the table base, and lw fetches the entry from 0x300 past
    // it. The three table words written below point at the case blocks at f + 0x20, f + 0x28 and f
    // + 0x30.
    code.add("table", f,
             {I(11, 4, 1, 3), beq(1, 0, f + 4, f + 0x38), sll(8, 4, 2), lui(9, 0x8000), addu(8, 8, 9),
              lw(10, 0x300, 8), jr(10), nop, jr(31), addiu(2, 0, 10), jr(31), addiu(2, 0, 11), jr(31),
              addiu(2, 0, 12), jr(31), addiu(2, 0, 0xFFFF)});
    code.put_word(kBase + 0x300, f + 0x20);
    code.put_word(kBase + 0x304, f + 0x28);
    code.put_word(kBase + 0x308, f + 0x30);
    // Builds a relocation into section 0 at the given address, type and offset.
    auto reloc = [](uint32_t address, uint8_t type, uint32_t offset) {
        Reloc r;
        r.address = address;
        r.type = type;
        r.target_section = 0;
        r.target_section_offset = offset;
        return r;
    };
    // The second relocation at 0x80000214 is never applied, nor is the one
    // listed after a relocation with a higher address.
    code.ctx.sections[0].relocs = {reloc(f + 0x0C, 5, 0x300), reloc(f + 0x14, 6, 0x300), reloc(f + 0x14, 6, 0x999),
                                   reloc(f + 0x24, 6, 0x40),  reloc(f + 0x34, 6, 0x50),  reloc(f + 0x2C, 6, 0x60)};
    // The lw comes out as an address sum rather than a load, and the switch on the saved addend
    // (index * 4 >> 2) replaces the jump. Its default names the jr at 0x80000218 and the table at
    // 0x80000300. The addiu at 0x80000224 and 0x80000234 take RELOC_LO16 of 0x40 and 0x50, while
    // 0x8000022C keeps its plain 0XB.
    Result r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.text,
              "RECOMP_FUNC void table(uint8_t* rdram, recomp_context* ctx) {\n"
              "    uint64_t hi = 0, lo = 0, result = 0;\n"
              "    int c1cs = 0;\n"
              "    // 0x80000200: sltiu       $at, $a0, 0x3\n"
              "    ctx->r1 = ctx->r4 < 0X3 ? 1 : 0;\n"
              "    // 0x80000204: beq         $at, $zero, L_80000238\n"
              "    if (ctx->r1 == 0) {\n"
              "        // 0x80000208: sll         $t0, $a0, 2\n"
              "        ctx->r8 = S32(ctx->r4 << 2);\n"
              "            goto L_80000238;\n"
              "    }\n"
              "    // 0x80000208: sll         $t0, $a0, 2\n"
              "    ctx->r8 = S32(ctx->r4 << 2);\n"
              "    // 0x8000020C: lui         $t1, 0x8000\n"
              "    ctx->r9 = S32(RELOC_HI16(0, 0X300) << 16);\n"
              "    // 0x80000210: addu        $t0, $t0, $t1\n"
              "    gpr jr_addend_80000218; jr_addend_80000218 = ctx->r8;\n"
              "    ctx->r8 = ADD32(ctx->r8, ctx->r9);\n"
              "    // 0x80000214: lw          $t2, 0x300($t0)\n"
              "    ctx->r10 = ADD32(ctx->r8, (int16_t)RELOC_LO16(0, 0X300));\n"
              "    // 0x80000218: jr          $t2\n"
              "    // 0x8000021C: nop\n"
              "\n"
              "    switch (jr_addend_80000218 >> 2) {\n"
              "        case 0: goto L_80000220; break;\n"
              "        case 1: goto L_80000228; break;\n"
              "        case 2: goto L_80000230; break;\n"
              "        default: switch_error(__func__, 0x80000218, 0x80000300);\n"
              "    }\n"
              "    // 0x8000021C: nop\n"
              "\n"
              "L_80000220:\n"
              "    // 0x80000220: jr          $ra\n"
              "    // 0x80000224: addiu       $v0, $zero, 0xa\n"
              "    ctx->r2 = ADD32(0, (int16_t)RELOC_LO16(0, 0X40));\n"
              "    return;\n"
              "    // 0x80000224: addiu       $v0, $zero, 0xa\n"
              "    ctx->r2 = ADD32(0, (int16_t)RELOC_LO16(0, 0X40));\n"
              "L_80000228:\n"
              "    // 0x80000228: jr          $ra\n"
              "    // 0x8000022C: addiu       $v0, $zero, 0xb\n"
              "    ctx->r2 = ADD32(0, 0XB);\n"
              "    return;\n"
              "    // 0x8000022C: addiu       $v0, $zero, 0xb\n"
              "    ctx->r2 = ADD32(0, 0XB);\n"
              "L_80000230:\n"
              "    // 0x80000230: jr          $ra\n"
              "    // 0x80000234: addiu       $v0, $zero, 0xc\n"
              "    ctx->r2 = ADD32(0, (int16_t)RELOC_LO16(0, 0X50));\n"
              "    return;\n"
              "    // 0x80000234: addiu       $v0, $zero, 0xc\n"
              "    ctx->r2 = ADD32(0, (int16_t)RELOC_LO16(0, 0X50));\n"
              "L_80000238:\n"
              "    // 0x80000238: jr          $ra\n"
              "    // 0x8000023C: addiu       $v0, $zero, -0x1\n"
              "    ctx->r2 = ADD32(0, -0X1);\n"
              "    return;\n"
              "    // 0x8000023C: addiu       $v0, $zero, -0x1\n"
              "    ctx->r2 = ADD32(0, -0X1);\n"
              ";}\n");
}

// Instructions that fail or report, with every line they print.
TEST(Driver, MessagesAndFailures) {
    // ok, out and err must match exactly; text_part only has to occur somewhere in the text.
    struct Row {
        std::vector<uint32_t> words;
        bool ok;
        std::string out;
        std::string err;
        std::string text_part; // must appear in the text ("" for no check)
    };
    const uint32_t f = kBase + 0x100;
    // The last line of every failure except the stack-offset row, which is an analysis failure and
    // ends with "Failed to analyze f" instead.
    const std::string fail = "Error in recompiling f, clearing output file\n";
    // Rows cover cop0 register 13 against the handled register 12, FP control register 0 against
    // 31, jalr linking to a register other than ra, a jump outside the function, a jal with no
    // function, a negative stack offset and an undecodable word. The tail call through a branch
    // prints its Info line without the [Info] prefix; break prints 0x80000104 as 2147483908.
    const std::vector<Row> rows = {
        {{mfc0(2, 13), jr(31), nop}, false, "", "Unhandled cop0 register in mfc0: 13\n" + fail, ""},
        {{mtc0(2, 13), jr(31), nop}, false, "", "Unhandled cop0 register in mtc0: 13\n" + fail, ""},
        {{cfc1(2, 0), jr(31), nop}, false, "", "Invalid FP control register for cfc1: 0\n" + fail, ""},
        {{ctc1(2, 0), jr(31), nop}, false, "", "Invalid FP control register for ctc1: 0\n" + fail, ""},
        {{jalr(5, 25), nop, jr(31), nop}, false, "", "Invalid return address reg for jalr: f5\n" + fail, ""},
        {{j(kBase + 0x900), nop}, false, "", "Unhandled branch in f at 0x80000100 to 0x80000900\n" + fail, ""},
        {{jal(0x80F00000), nop}, false, "", "No function found for jal target: 0x80F00000\n" + fail, ""},
        {{lw(2, 0xFFFC, 29), jr(31), nop}, false, "", "Negative offset for lw from stack: -4\nFailed to analyze f\n",
         ""},
        {{0x4C000000u, jr(31), nop}, false, "", "Unhandled instruction: invalid\n" + fail, ""},
        {{mfc0(2, 12), mtc0(3, 12), cfc1(4, 31), ctc1(5, 31), jr(31), nop}, true, "", "",
         "    ctx->r2 = cop0_status_read(ctx);\n"
         "    // 0x80000104: mtc0        $v1, $12\n"
         "    cop0_status_write(ctx, ctx->r3);    // 0x80000108: cfc1        $a0, $31\n"
         "    ctx->r4 = get_cop1_cs();\n"
         "    // 0x8000010C: ctc1        $a1, $31\n"
         "    set_cop1_cs(ctx->r5);\n"},
        {{syscall_insn, break_insn, jr(31), nop}, true, "", "",
         "    recomp_syscall_handler(rdram, ctx, 0x80000100);\n    return;\n"
         "    // 0x80000104: break\n    do_break(2147483908);\n"},
        {{j(kBase + 0x400), addiu(4, 0, 1)}, true, "[Info] Tail call in f to 0x80000400\n", "",
         "    // 0x80000100: j           L_80000400\n"
         "    // 0x80000104: addiu       $a0, $zero, 0x1\n"
         "    ctx->r4 = ADD32(0, 0X1);\n"
         "    callee(rdram, ctx);\n"
         "    return;\n"},
        {{beq(4, 0, f, kBase + 0x400), nop, jr(31), nop}, true, "Tail call in f to 0x80000400\n", "",
         "    if (ctx->r4 == 0) {\n"
         "            // 0x80000104: nop\n"
         "\n"
         "    callee(rdram, ctx);\n"
         "    return;\n"
         "    }\n"},
        {{jr(25), nop}, true, "[Info] Indirect tail call in f\n", "",
         "    gpr indirect_target; indirect_target = ctx->r25;\n"
         "    // 0x80000104: nop\n"
         "\n"
         "    LOOKUP_FUNC(indirect_target)(rdram, ctx);\n    return;\n"},
        // A bal (bgezal on r0) to code of the same function: a static call
        // inside the block, its return label after the in-sequence delay slot.
        {{bgezal(0, f, f + 12), nop, jr(31), addiu(2, 0, 1)}, true, "", "",
         "    if (SIGNED(0) >= 0) {\n"
         "        // 0x80000104: nop\n"
         "\n"
         "    static_0_8000010C(rdram, ctx);\n"
         "        goto after_0;\n"
         "    }\n"
         "    // 0x80000104: nop\n"
         "\n"
         "    after_0:\n"},
        // jr ra with cache in its delay slot: the return is left out and the
        // function then fails on the cache instruction.
        {{jr(31), cache(0x19, 0, 4)}, false, "", "Unhandled instruction: cache\nUnhandled instruction: cache\n" + fail,
         "    // 0x80000100: jr          $ra\n"
         "    // 0x80000104: cache       0x19, 0x0($a0)\n"
         "    // 0x80000104: cache       0x19, 0x0($a0)\n"},
    };
    // Every row gets a fresh Code with f at kBase + 0x100 and a callee at kBase + 0x400 for the
    // tail-call rows to reach; on a missing text part the whole text is printed as literals.
    for (size_t i = 0; i < rows.size(); i++) {
        Code code;
        code.add("f", f, rows[i].words);
        code.add("callee", kBase + 0x400, {jr(31), nop});
        Result r = translate(code.ctx, 0);
        EXPECT_EQ(r.ok, rows[i].ok) << i;
        EXPECT_EQ(r.out, rows[i].out) << i;
        EXPECT_EQ(r.err, rows[i].err) << i;
        if (!rows[i].text_part.empty()) {
            EXPECT_NE(r.text.find(rows[i].text_part), std::string::npos) << i << "\n" << literal(r.text);
        }
        // The last row, jr ra with cache in its delay slot, must have no return at all.
        if (i == rows.size() - 1) {
            EXPECT_EQ(r.text.find("return;"), std::string::npos);
        }
    }
}

// --- call binding -------------------------------------------------------------
TEST(CallBinding, ResolveJal) {
    Code code;
    Section fixed;
    fixed.ram_addr = 0x90000000u;
    fixed.size = 0x1000;
    Section relocatable = fixed;
    relocatable.relocatable = true;
    code.ctx.sections.push_back(fixed);       // 1
    code.ctx.sections.push_back(fixed);       // 2
    code.ctx.sections.push_back(relocatable); // 3
    // Like Code::add but with no name or image bytes: one placeholder word unless with_words is
    // false, indexed by vram.
    auto add = [&](uint32_t vram, uint16_t section, bool with_words = true) {
        Function f;
        f.vram = vram;
        f.section_index = section;
        if (with_words) {
            f.words = {0};
        }
        code.ctx.functions_by_vram[vram].push_back(code.ctx.functions.size());
        code.ctx.functions.push_back(f);
        return code.ctx.functions.size() - 1;
    };
    const size_t other_first = add(0x80000100, 1);
    const size_t own = add(0x80000100, 0);
    add(0x80002000, 1);
    add(0x80002000, 2);
    add(0x80003000, 3);
    const size_t single_fixed = add(0x80004000, 1);
    add(0x8F000000, 1, false);
    add(0x80005000, 1, false);
    add(0xA0000000, 1);
    add(0xA0000000, 0); // outside section 0: another section is asked below

    // 999 marks an index that was never written: the LocalStatic results below must leave it
    // untouched, while Unique sets it.
    uint64_t index = 999;
    EXPECT_EQ(resolve_jal(code.ctx, 0, 0x80000100, index), JalTarget::Unique);
    EXPECT_EQ(index, own);
    index = 999;
    // Inside section 0, nothing of section 0 starts there: a static function,
    // even though a function of section 1 starts there.
    EXPECT_EQ(resolve_jal(code.ctx, 0, 0x80004000, index), JalTarget::LocalStatic);
    EXPECT_EQ(resolve_jal(code.ctx, 0, 0x80000200, index), JalTarget::LocalStatic);
    EXPECT_EQ(index, 999u);
    // Asked from a section that does not hold the target.
    EXPECT_EQ(resolve_jal(code.ctx, 1, 0x80004000, index), JalTarget::Unique);
    EXPECT_EQ(index, single_fixed);
    EXPECT_EQ(resolve_jal(code.ctx, 3, 0x80000100, index), JalTarget::ByLookup); // two fixed candidates
    EXPECT_EQ(resolve_jal(code.ctx, 3, 0x80002000, index), JalTarget::ByLookup);
    EXPECT_EQ(resolve_jal(code.ctx, 1, 0x80003000, index), JalTarget::NotFound); // only a relocatable one
    EXPECT_EQ(resolve_jal(code.ctx, 1, 0x80009000, index), JalTarget::NotFound);
    index = 999;
    EXPECT_EQ(resolve_jal(code.ctx, 3, 0x8F000000, index), JalTarget::Unique); // empty, top byte 0x8F
    EXPECT_EQ(resolve_jal(code.ctx, 3, 0x80005000, index), JalTarget::NotFound); // empty, top byte 0x80
    (void)other_first;
    code.ctx.lookup_all_jals = true;
    // With lookup_all_jals set, even the unique function of the caller's own section is reached by
    // lookup.
    EXPECT_EQ(resolve_jal(code.ctx, 0, 0x80000100, index), JalTarget::ByLookup);
}

TEST(CallBinding, CallForms) {
    const uint32_t f = kBase + 0x100;
    const std::string after = "        goto after_0;\n";
    // Builds two extra fixed sections at 0x90000000 (indices 1 and 2) and f, which makes two jal
    // to kBase + 0x200 before jr ra; configure may change the Code before translating.
    auto run = [&](auto&& configure, std::vector<std::vector<uint32_t>>* lists = nullptr, bool mark = false) {
        Code code;
        Section fixed;
        fixed.ram_addr = 0x90000000u;
        fixed.size = 0x1000;
        code.ctx.sections.push_back(fixed);
        code.ctx.sections.push_back(fixed);
        code.add("f", f, {jal(kBase + 0x200), nop, jal(kBase + 0x200), nop, jr(31), nop});
        configure(code);
        return translate(code.ctx, 0, lists, mark);
    };
    // A static function: named by the caller's section, listed once per call.
    std::vector<std::vector<uint32_t>> lists(3);
    Result r = run([](Code&) {}, &lists);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.text.find("    static_0_80000200(rdram, ctx);\n" + after), std::string::npos);
    EXPECT_EQ(lists[0], (std::vector<uint32_t>{kBase + 0x200, kBase + 0x200}));
    // Two candidates in fixed sections outside the caller's section.
    r = run([](Code& c) {
        // Shrinking section 0 to 0x200 bytes puts kBase + 0x200 outside it, leaving two fixed
        // candidates in sections 1 and 2; each call then prints its own Info line.
        c.ctx.sections[0].size = 0x200;
        c.add("a", kBase + 0x200, {jr(31), nop}, 1);
        c.add("b", kBase + 0x200, {jr(31), nop}, 2);
    });
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.text.find("    LOOKUP_FUNC(0x80000200)(rdram, ctx);\n" + after), std::string::npos);
    EXPECT_EQ(r.err, "[Info] Ambiguous jal target 0x80000200 in function f, falling back to function lookup\n"
                     "[Info] Ambiguous jal target 0x80000200 in function f, falling back to function lookup\n");
    // lookup_all_jals: lookups without the line.
    r = run([](Code& c) { c.ctx.lookup_all_jals = true; });
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("    LOOKUP_FUNC(0x80000200)(rdram, ctx);\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
    // A function of the caller's section wins over others listed before it.
    r = run([](Code& c) {
        c.add("other", kBase + 0x200, {jr(31), nop}, 1);
        c.add("mine", kBase + 0x200, {jr(31), nop}, 0);
    });
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.text.find("    mine(rdram, ctx);\n" + after), std::string::npos);
    // No static-function list for the caller's section: a clear failure.
    std::vector<std::vector<uint32_t>> no_lists;
    r = run([](Code&) {}, &no_lists);
    EXPECT_FALSE(r.ok);
}

// Relocated calls: reference symbols, imports, events and the checks on them.
TEST(CallBinding, RelocatedCalls) {
    const uint32_t f = kBase + 0x100;
    // The Context has two reference sections, ref_a at section 0 offset 0 and ref_b at section 1
    // offset 0x20, two imports and three events; the row's relocation is placed on the jal at f as
    // a reference relocation.
    auto run = [&](Reloc reloc, auto&& configure) {
        Code code;
        code.ctx.reference_sections.resize(2);
        code.ctx.reference_symbols = {{"ref_a", 0, 0x0, true}, {"ref_b", 1, 0x20, true}};
        ImportSymbol imp0;
        imp0.base = {"imp0", import_section_index, 0, true};
        ImportSymbol imp1;
        imp1.base = {"imp1", import_section_index, 0, true};
        code.ctx.import_symbols = {imp0, imp1};
        code.ctx.add_event_symbol("ev0");
        code.ctx.add_event_symbol("ev1");
        code.ctx.add_event_symbol("ev2");
        code.add("f", f, {jal(0x80F00000), addiu(4, 0, 3), jr(31), nop});
        reloc.address = f;
        reloc.reference_symbol = true;
        code.ctx.sections[0].relocs = {reloc};
        configure(code.ctx);
        return translate(code.ctx, 0);
    };
    // Type 4 is the default, the jump relocation that the checks below expect on a jal.
    auto make = [](uint16_t section, uint32_t symbol, uint32_t offset, uint8_t type = 4) {
        Reloc r;
        r.target_section = section;
        r.symbol_index = symbol;
        r.target_section_offset = offset;
        r.type = type;
        return r;
    };
    const std::string delay = "    // 0x80000104: addiu       $a0, $zero, 0x3\n    ctx->r4 = ADD32(0, 0X3);\n";
    // A call into a base-game section is named by the symbol at its target,
    // not by the relocation's symbol index (0 for all such relocations).
    Result r = run(make(1, 0, 0x20), [](Context&) {});
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.text.find(delay + "    ref_b(rdram, ctx);\n        goto after_0;\n"), std::string::npos);
    r = run(make(import_section_index, 1, 0), [](Context&) {});
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.text.find(delay + "    imp1(rdram, ctx);\n        goto after_0;\n"), std::string::npos);
    r = run(make(event_section_index, 2, 0), [](Context&) {});
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.text.find(delay + "    recomp_trigger_event(rdram, ctx, base_event_index + 2);\n        goto after_0;\n"),
              std::string::npos);
    // The addend check, off by default.
    r = run(make(import_section_index, 1, 0x10), [](Context&) {});
    EXPECT_TRUE(r.ok);
    r = run(make(import_section_index, 1, 0x10), [](Context& c) { c.skip_jal_addend_check = false; });
    // With the check on, the nonzero offset 0x10 fails the whole function with the R_26 message.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Function f uses a MIPS_R_26 addend, which is not supported yet\n"
                     "Error in recompiling f, clearing output file\n");
    // A symbol relocation that is not a jump target.
    r = run(make(1, 0, 0x20, 6), [](Context& c) { c.keep_all_reference_relocs = true; });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Unsupported reloc type 6 on jal instruction in f\nError in recompiling f, clearing output file\n");
    // Without keep_all_reference_relocs a LO16 reference to a fixed section is
    // dropped; the call is then resolved in the relocation's section, which
    // this Context does not have: a clear failure, no read past `sections`.
    r = run(make(1, 0, 0x20, 6), [](Context&) {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Call at 0x80000100 in f is relocated to unknown section 1\n"
                     "Error in recompiling f, clearing output file\n");
}

// How relocations reach the immediates of lui and addiu.
TEST(Relocations, ImmediateChoices) {
    const uint32_t f = kBase + 0x100;
    struct Row {
        Reloc reloc;
        bool relocatable_section;
        bool keep_all;
        bool mark;
        std::string text;
    };
    auto make = [](uint16_t section, uint8_t type, uint32_t offset, bool reference) {
        Reloc r;
        r.address = kBase + 0x100;
        r.target_section = section;
        r.type = type;
        r.target_section_offset = offset;
        r.reference_symbol = reference;
        return r;
    };
    // The lui immediate 0x1234 is relocated only when its section is relocatable, and never for
    // the absolute section. A reference to fixed reference section 1 is kept only with
    // keep_all_reference_relocs and prints as REF_ only with mark; relocatable reference section 2
    // prints REF_ even without keep_all.
    const std::vector<Row> rows = {
        {make(0, 5, 0x40, false), true, false, false, "ctx->r4 = S32(RELOC_HI16(0, 0X40) << 16);"},
        {make(0, 5, 0x40, false), false, false, false, "ctx->r4 = S32(0X1234 << 16);"},
        {make(absolute_section_index, 5, 0x40, false), true, false, false, "ctx->r4 = S32(0X1234 << 16);"},
        {make(1, 5, 0x20, true), true, false, true, "ctx->r4 = S32(0X1234 << 16);"},
        {make(1, 5, 0x20, true), true, true, true, "ctx->r4 = S32(REF_RELOC_HI16(1, 0X20) << 16);"},
        {make(1, 5, 0x20, true), true, true, false, "ctx->r4 = S32(RELOC_HI16(1, 0X20) << 16);"},
        {make(2, 5, 0x20, true), true, false, true, "ctx->r4 = S32(REF_RELOC_HI16(2, 0X20) << 16);"},
        {make(absolute_section_index, 5, 0x20, true), true, false, true, "ctx->r4 = S32(0X1234 << 16);"},
    };
    for (size_t i = 0; i < rows.size(); i++) {
        Code code(rows[i].relocatable_section);
        // Three reference sections, of which only section 2 is relocatable, for the reference rows
        // above.
        code.ctx.reference_sections.resize(3);
        code.ctx.reference_sections[2].relocatable = true;
        code.ctx.keep_all_reference_relocs = rows[i].keep_all;
        code.add("f", f, {lui(4, 0x1234), jr(31), nop});
        code.ctx.sections[0].relocs = {rows[i].reloc};
        Result r = translate(code.ctx, 0, nullptr, rows[i].mark);
        ASSERT_TRUE(r.ok) << i << r.err;
        EXPECT_NE(r.text.find("    " + rows[i].text + "\n"), std::string::npos) << i << "\n" << r.text;
    }
    // A section redirect applies to relocations of relocatable sections.
    Code code(true);
    // The printed section number becomes 7, the redirect's target, instead of 0.
    code.ctx.section_redirects[0] = 7;
    code.add("f", f, {lui(4, 0x1234), jr(31), nop});
    code.ctx.sections[0].relocs = {make(0, 5, 0x40, false)};
    Result r = translate(code.ctx, 0);
    EXPECT_NE(r.text.find("ctx->r4 = S32(RELOC_HI16(7, 0X40) << 16);"), std::string::npos);
    // A relocation to a section the Context does not have fails the instruction.
    code.ctx.sections[0].relocs = {make(5, 5, 0x40, false)};
    r = translate(code.ctx, 0);
    EXPECT_FALSE(r.ok);
}

TEST(Driver, LikelyBranchSecondToLast) {
    Code code;
    // The beql at kBase + 4 branches back to the start, and its delay slot is the final word: the
    // slot appears inside the block and again after goto skip_0, and L_80000000 opens the
    // function.
    code.add("f", kBase, {addiu(2, 0, 1), beql(4, 0, kBase + 4, kBase), addiu(2, 2, 1)});
    Result r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.text, header("f") +
                          "L_80000000:\n"
                          "    // 0x80000000: addiu       $v0, $zero, 0x1\n"
                          "    ctx->r2 = ADD32(0, 0X1);\n"
                          "    // 0x80000004: beql        $a0, $zero, L_80000000\n"
                          "    if (ctx->r4 == 0) {\n"
                          "        // 0x80000008: addiu       $v0, $v0, 0x1\n"
                          "        ctx->r2 = ADD32(ctx->r2, 0X1);\n"
                          "            goto L_80000000;\n"
                          "    }\n"
                          "    goto skip_0;\n"
                          "    // 0x80000008: addiu       $v0, $v0, 0x1\n"
                          "    ctx->r2 = ADD32(ctx->r2, 0X1);\n"
                          "    skip_0:\n"
                          ";}\n");
}

// The search steps one past each match's start, so overlapping matches are counted too.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// SPECIAL funct 37 is or; opcode 12 is andi.
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return R(37, rs, rt, rd); }
constexpr uint32_t andi(uint32_t rt, uint32_t rs, uint32_t imm) { return I(12, rs, rt, imm); }

// jalr and an indirect jr take their target before the delay slot runs: the
// register is kept before the delay slot, which here overwrites it.
TEST(Driver, IndirectTargetIsReadBeforeTheDelaySlot) {
    const uint32_t f = kBase + 0x100;
    const std::string save = "    gpr indirect_target; indirect_target = ctx->r25;\n";
    const std::string delay = "    // 0x80000104: or          $t9, $t8, $zero\n    ctx->r25 = ctx->r24 | 0;\n";
    struct Row {
        std::vector<uint32_t> words;
        std::string after_delay;
    };
    // In both rows the delay slot copies r24 into r25, so the call must use the value saved before
    // it: after a jalr the code goes on to after_0, while a final jr r25 ends as a tail call with
    // a return.
    const std::vector<Row> rows = {
        {{jalr(31, 25), or_(25, 24, 0), jr(31), nop},
         "    LOOKUP_FUNC(indirect_target)(rdram, ctx);\n        goto after_0;\n"},
        {{jr(25), or_(25, 24, 0)}, "    LOOKUP_FUNC(indirect_target)(rdram, ctx);\n    return;\n"},
    };
    for (const Row& row : rows) {
        Code code;
        code.add("f", f, row.words);
        Result r = translate(code.ctx, 0);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_NE(r.text.find(save + delay + row.after_delay), std::string::npos) << literal(r.text);
    }
    // Two indirect calls in one function: one declaration, then assignments.
    Code code;
    // jalr through r25, then through r8: the second use finds the variable already declared and
    // only assigns it.
    code.add("f", f, {jalr(31, 25), nop, jalr(31, 8), nop, jr(31), nop});
    Result r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(count_of(r.text, "gpr indirect_target;"), 1u) << literal(r.text);
    EXPECT_NE(r.text.find("    indirect_target = ctx->r8;\n"), std::string::npos) << literal(r.text);
}

// A jump-table addu in the delay slot of an unconditional transfer is
// translated twice in the same scope: its variable is declared only once.
TEST(Driver, JumpTableAddendIsDeclaredOncePerScope) {
    const uint32_t f = kBase + 0x100;
    // Each transfer goes at f + 8, with the jump-table addu in its delay slot at f + 0xC and the
    // table's jr t2 at f + 0x14, which names jr_addend_80000114.
    const uint32_t transfer_at = f + 8;
    const std::vector<std::pair<std::string, uint32_t>> transfers = {
        {"jal", jal(kBase + 0x400)},
        {"j", j(f + 0x10)},
        {"b", beq(0, 0, transfer_at, f + 0x10)},
        {"jalr", jalr(31, 25)},
        {"jr ra", jr(31)},
    };
    for (const auto& [name, transfer] : transfers) {
        SCOPED_TRACE(name);
        Code code;
        code.add("f", f,
                 {sll(8, 4, 2), lui(9, 0x8000), transfer, addu(8, 8, 9), lw(10, 0x300, 8), jr(10), nop, jr(31),
                  nop});
        code.add("callee", kBase + 0x400, {jr(31), nop});
        // Both table entries point at the final jr ra at f + 0x1C, inside the function.
        code.put_word(kBase + 0x300, f + 0x1C);
        code.put_word(kBase + 0x304, f + 0x1C);
        Result r = translate(code.ctx, 0);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(count_of(r.text, "gpr jr_addend_80000114;"), 1u) << literal(r.text);
        // The delay slot is emitted twice, once with the transfer and once in its own place, so
        // the assignment appears twice under one declaration.
        EXPECT_EQ(count_of(r.text, "jr_addend_80000114 = ctx->r8;\n"), 2u) << literal(r.text);
        EXPECT_NE(r.text.find("switch (jr_addend_80000114 >> 2) {"), std::string::npos);
    }
    // In the delay slot of a conditional branch, the copy inside the block
    // has a scope of its own.
    Code code;
    code.add("f", f,
             {sll(8, 4, 2), lui(9, 0x8000), beq(4, 5, transfer_at, f + 0x10), addu(8, 8, 9), lw(10, 0x300, 8),
              jr(10), nop, jr(31), nop});
    code.put_word(kBase + 0x300, f + 0x1C);
    Result r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.text.find("    if (ctx->r4 == ctx->r5) {\n"
                          "        // 0x8000010C: addu        $t0, $t0, $t1\n"
                          "        gpr jr_addend_80000114; jr_addend_80000114 = ctx->r8;\n"),
              std::string::npos)
        << literal(r.text);
    // One declaration is inside the if block and one is in the function's own scope.
    EXPECT_EQ(count_of(r.text, "gpr jr_addend_80000114;"), 2u) << literal(r.text);
}

// gcc -O2 turns `return table[i & 3](x, y);` into a load from a table of
// function pointers and a jr: no switch, an indirect tail call. A table whose
// first word points into the function stays a switch.
TEST(Driver, TableOfFunctionPointersIsAnIndirectTailCall) {
    const uint32_t f = kBase + 0x100;
    // f holds 8 words, so end = f + 0x20 is one past its last word.
    const uint32_t end = f + 0x20;
    struct Row {
        uint32_t first_word;
        bool switch_expected;
    };
    // A first word inside [f, end) makes a switch, both f and end - 4; the callee's address, end
    // and f - 4 lie outside and make a pointer table.
    for (const Row row : {Row{kBase + 0x400, false}, Row{end, false}, Row{f - 4, false}, Row{end - 4, true},
                          Row{f, true}}) {
        SCOPED_TRACE(row.first_word);
        Code code;
        // lui and addiu build the table base kBase + 0x300, andi and sll turn a0 into a byte
        // offset, and the load through v0 feeds jr r25 at f + 0x18, whose addend would be named
        // jr_addend_80000118.
        code.add("f", f,
                 {lui(2, 0x8000), addiu(2, 2, 0x300), andi(4, 4, 3), sll(4, 4, 2), addu(2, 4, 2), lw(25, 0, 2),
                  jr(25), nop});
        code.add("callee", kBase + 0x400, {jr(31), nop});
        code.put_word(kBase + 0x300, row.first_word);
        Result r = translate(code.ctx, 0);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.err, "");
        if (row.switch_expected) {
            EXPECT_NE(r.text.find("switch (jr_addend_80000118 >> 2) {"), std::string::npos) << literal(r.text);
            EXPECT_EQ(r.out, "");
            continue;
        }
        EXPECT_EQ(r.out, "[Info] Indirect tail call in f\n");
        // In this case the lw stays a real load, unlike the switch form where it becomes an
        // address sum.
        EXPECT_NE(r.text.find("    ctx->r25 = MEM_W(ctx->r2, 0X0);\n"), std::string::npos) << literal(r.text);
        EXPECT_NE(r.text.find("    gpr indirect_target; indirect_target = ctx->r25;\n"
                              "    // 0x8000011C: nop\n"
                              "\n"
                              "    LOOKUP_FUNC(indirect_target)(rdram, ctx);\n"
                              "    return;\n"),
                  std::string::npos)
            << literal(r.text);
        EXPECT_EQ(r.text.find("switch"), std::string::npos);
        EXPECT_EQ(r.text.find("jr_addend"), std::string::npos);
    }
    // A table that cannot be read from the code image still fails.
    Code code;
    // lui 0x8001 with 0x300 puts the table at 0x80010300, past the end of the 0x10000-byte image
    // at 0x80010000, so no entry can be read; the failure message goes to stdout.
    code.add("f", f, {lui(2, 0x8001), addiu(2, 2, 0x300), addu(2, 4, 2), lw(25, 0, 2), jr(25), nop});
    Result r = translate(code.ctx, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "Failed to determine size of jump table at 0x80010300 for instruction at 0x80000110\n");
}

// A call relocated to a reference symbol that the Context does not have
// would be no statement ("(rdram, ctx);"): the translation fails instead.
TEST(CallBinding, ReferenceCallWithoutSymbolFails) {
    const uint32_t f = kBase + 0x100;
    Code code;
    code.ctx.reference_sections.resize(2);
    // The only symbol is at section 0, while the relocation aims at section 1 offset 0x40 with
    // symbol index 3, beyond the one-entry list.
    code.ctx.reference_symbols = {{"ref_a", 0, 0x0, true}};
    code.add("f", f, {jal(0x80F00000), nop, jr(31), nop});
    Reloc reloc;
    reloc.address = f;
    reloc.reference_symbol = true;
    reloc.target_section = 1;
    reloc.symbol_index = 3;
    reloc.target_section_offset = 0x40;
    reloc.type = 4;
    code.ctx.sections[0].relocs = {reloc};
    std::ostringstream text;
    std::vector<std::vector<uint32_t>> lists(1);
    try {
        // Called directly rather than through translate, so the exception reaches this catch and
        // the partial text can be checked afterwards.
        recompile_function(code.ctx, 0, text, lists, false);
        ADD_FAILURE() << "no error for the call\n" << literal(text.str());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No symbol for the call to section 1 at offset 0x40 (symbol index 3)\n");
    }
    EXPECT_EQ(text.str().find("    (rdram, ctx);"), std::string::npos);
    // The symbol at the relocation's index is taken when none sits at the target.
    code.ctx.reference_symbols = {{"ref_a", 0, 0x0, true}, {"", 0, 0, true}, {"", 0, 0, true}, {"ref_d", 0, 0, true}};
    Result r = translate(code.ctx, 0);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_NE(r.text.find("    ref_d(rdram, ctx);\n"), std::string::npos) << literal(r.text);
}

// Register 0 shifted left as a 64-bit value: the literal 0 is an int, so it
// is written as a 64-bit zero (0 << 36 would be undefined).
TEST(CText, ZeroRegisterShiftedLeftIsA64BitZero) {
    InstructionContext ic;
    ic.rd = 2;
    ic.rs = 4;
    ic.rt = 0;
    ic.sa = 4;
    // The 64-bit shifts, dsrl32 included, write register 0 as U64(0); sll keeps a plain 0 inside
    // S32, since shifting int 0 by 4 is well defined.
    const std::map<InstrId, std::string> expected = {
        {InstrId::cpu_dsll, "ctx->r2 = U64(0) << 4;\n"},
        {InstrId::cpu_dsll32, "ctx->r2 = U64(0) << (4 + 32);\n"},
        {InstrId::cpu_dsllv, "ctx->r2 = U64(0) << (ctx->r4 & 63);\n"},
        {InstrId::cpu_dsrl32, "ctx->r2 = U64(0) >> (4 + 32);\n"},
        {InstrId::cpu_sll, "ctx->r2 = S32(0 << 4);\n"},
    };
    for (const auto& [id, text] : expected) {
        std::ostringstream s;
        CGenerator g(s);
        g.process_binary_op(binary_ops.at(id), ic);
        EXPECT_EQ(s.str(), text) << instr_id_name(id);
    }
}

} // namespace
