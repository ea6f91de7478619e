// The decoder against GNU as (every form, with known fields) and GNU objdump
// (a sweep of pseudo-random words over every opcode slot), and the operation
// tables against the assembler's operand order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "D64Ovodir/decoder.hpp"
#include "D64Ovodir/operations.hpp"
#include "decoder_fixture.hpp"

using namespace D64Ovodir;

namespace {

// Keeps empty fields: "a,,b" gives {"a", "", "b"} and "a," gives {"a", ""}. An empty string gives
// no fields at all.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty() || !out.empty()) {
        out.push_back(cur);
    }
    return out;
}

std::string trim(const std::string& s) {
    // Only spaces and tabs are stripped; a string of nothing but those gives an empty string.
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Takes an optional leading '-', then a body that must start with a digit, so register names such
// as "a0" are not numbers. strtoull with base 0 accepts 0x hex and leading-zero octal, and it must
// consume the whole body. For example, "-0x10" gives -16.
std::optional<long long> parse_number(const std::string& t) {
    if (t.empty()) {
        return std::nullopt;
    }
    bool neg = t[0] == '-';
    std::string body = neg ? t.substr(1) : t;
    if (body.empty() || !isdigit(static_cast<unsigned char>(body[0]))) {
        return std::nullopt;
    }
    char* end = nullptr;
    unsigned long long v = std::strtoull(body.c_str(), &end, 0);
    if (*end != '\0') {
        return std::nullopt;
    }
    long long value = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
    // A sign-extended 64-bit address keeps its low 32 bits: 0xffffffff80000010 becomes 0x80000010.
    if (v > 0xFFFFFFFFull) {
        value = static_cast<long long>(v & 0xFFFFFFFFull); // objdump's 64-bit addresses
    }
    return value;
}

// Breaks "offset(base)" into the offset and then the base, so "16($sp)" gives "16" and "sp".
// Numbers are turned into decimal text and '$' is removed. s8 and the two FPU control-register
// names are mapped to the names this decoder prints, fp and the register numbers.
void push_token(std::vector<std::string>& out, std::string t) {
    t = trim(t);
    size_t open = t.find('(');
    if (open != std::string::npos && t.back() == ')') {
        push_token(out, t.substr(0, open));
        push_token(out, t.substr(open + 1, t.size() - open - 2));
        return;
    }
    if (auto n = parse_number(t)) {
        out.push_back(std::to_string(*n));
        return;
    }
    if (!t.empty() && t[0] == '$') {
        t = t.substr(1);
    }
    if (t == "s8") t = "fp";
    if (t == "c1_fir") t = "0";
    if (t == "c1_fcsr") t = "31";
    out.push_back(t);
}

struct Normalized {
    std::string mnemonic;
    std::vector<std::string> operands;
    // The defaulted comparison needs both the mnemonic and every operand, in order, to match.
    bool operator==(const Normalized&) const = default;
};

std::string to_string(const Normalized& n) {
    std::string s = n.mnemonic;
    for (size_t i = 0; i < n.operands.size(); i++) {
        s += (i ? "," : " ") + n.operands[i];
    }
    return s;
}

Normalized normalize(const std::string& mnemonic, const std::string& operands) {
    Normalized n{mnemonic, {}};
    // Operand text that is blank gives an empty operand list, not a single empty token.
    if (!trim(operands).empty()) {
        for (const auto& t : split(operands, ',')) {
            push_token(n.operands, t);
        }
    }
    return n;
}

Normalized normalize_ours(const std::string& text) {
    // The mnemonic ends at the first space; the padding after it is trimmed token by token. For
    // example, "sll         $zero, $zero, 1" gives sll with {zero, zero, 1}.
    size_t sp = text.find(' ');
    if (sp == std::string::npos) {
        return normalize(text, "");
    }
    return normalize(text.substr(0, sp), text.substr(sp));
}

// objdump's text, with the forms that this decoder writes differently turned
// into this decoder's forms.
Normalized normalize_objdump(const std::string& text) {
    // objdump puts a tab between the mnemonic and its operands.
    size_t tab = text.find('\t');
    Normalized n = tab == std::string::npos ? normalize(text, "") : normalize(text.substr(0, tab), text.substr(tab + 1));
    // Encodings the VR4300 does not have: objdump's generic coprocessor
    // operations, the MIPS16 mode jump and the MIPS32 wait.
    static const std::set<std::string> not_vr4300 = {".word", "c0", "c1", "c2", "jalx", "wait"};
    if (not_vr4300.count(n.mnemonic)) {
        // Mapped to this decoder's invalid form, with no operands.
        return {"invalid", {}};
    }
    using V = std::vector<std::string>;
    if (n.mnemonic == "sll" && n.operands == V{"zero", "zero", "0"}) {
        return {"nop", {}};
    }
    // beq with $zero for both registers always branches, so it is compared as b with only the
    // target.
    if (n.mnemonic == "beq" && n.operands.size() == 3 && n.operands[0] == "zero" && n.operands[1] == "zero") {
        return {"b", {n.operands[2]}};
    }
    // objdump names these even with no-aliases; they are sub/dsub/dsubu/ori.
    static const std::map<std::string, std::string> negations = {{"neg", "sub"}, {"dneg", "dsub"}, {"dnegu", "dsubu"}};
    // neg rd, rt becomes sub rd, zero, rt, the three-operand form this decoder prints.
    if (auto it = negations.find(n.mnemonic); it != negations.end() && n.operands.size() == 2) {
        return {it->second, {n.operands[0], "zero", n.operands[1]}};
    }
    if (n.mnemonic == "dli" && n.operands.size() == 2) {
        // dli rd, imm becomes ori rd, zero, imm.
        return {"ori", {n.operands[0], "zero", n.operands[1]}};
    }
    return n;
}

TEST(DecoderOracle, SweepAgreesWithObjdump) {
    size_t mismatches = 0;
    size_t index = 0;
    std::set<std::string> mnemonics;
    for (const auto& row : decoder_fixture::sweep) {
        // Each word gets its own address, sweep_base + 4 * index, because branch and jump targets
        // depend on it.
        const uint32_t vram = decoder_fixture::sweep_base + static_cast<uint32_t>(index++) * 4;
        Instruction instr(row.word, vram);
        Normalized ours = normalize_ours(instr.disassemble());
        Normalized theirs = normalize_objdump(row.objdump);
        mnemonics.insert(ours.mnemonic);
        if (!(ours == theirs)) {
            // Every mismatch is counted, but only the first 25 are reported individually.
            if (++mismatches <= 25) {
                ADD_FAILURE() << std::hex << "word 0x" << row.word << ": ours \"" << to_string(ours)
                              << "\", objdump \"" << row.objdump << "\" (" << to_string(theirs) << ")";
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << index << " words";
    // The sweep must actually reach the bulk of the instruction set.
    EXPECT_GT(mnemonics.size(), 200u);
}

struct Field {
    // True when the fixture marks the field with '>', that is, when the instruction writes it.
    bool output;
    std::string name;
    long long value;
};

// Reads fixture text such as ">rd=2,rs=4,imms=-24": the '>' marks an output, and each value is
// parsed as a signed decimal number. Empty parts are skipped, and the order of the text is kept.
std::vector<Field> parse_fields(const std::string& s) {
    std::vector<Field> out;
    for (auto part : split(s, ',')) {
        if (part.empty()) continue;
        Field f{};
        f.output = part[0] == '>';
        if (f.output) part = part.substr(1);
        size_t eq = part.find('=');
        f.name = part.substr(0, eq);
        f.value = std::stoll(part.substr(eq + 1));
        out.push_back(f);
    }
    return out;
}

long long field_value(const Instruction& in, const std::string& name) {
    if (name == "rd") return in.rd();
    if (name == "rs") return in.rs();
    if (name == "rt") return in.rt();
    if (name == "fd") return in.fd();
    if (name == "fs") return in.fs();
    if (name == "ft") return in.ft();
    if (name == "sa") return in.sa();
    // The imms and off fields read imm16 sign-extended; immu reads it unsigned.
    if (name == "imms") return static_cast<int16_t>(in.imm16());
    if (name == "immu") return in.imm16();
    if (name == "off") return static_cast<int16_t>(in.imm16());
    if (name == "target") return in.instr_index();
    if (name == "c0") return in.cop0d();
    if (name == "cs") return in.cop1cs();
    if (name == "c2r") return in.rd();
    if (name == "c2t" || name == "op") return in.rt();
    if (name == "code") {
        // break keeps its 10-bit code in bits 16 to 25; the other code-carrying instructions use
        // the 20 bits from bit 6.
        return in.id() == InstrId::cpu_break ? (in.word() >> 16) & 0x3FF : (in.word() >> 6) & 0xFFFFF;
    }
    // Field names the fixture uses but this switch does not know fail the test, and they return
    // -1, which no field here can hold.
    ADD_FAILURE() << "unknown field " << name;
    return -1;
}

// The instruction field an operand kind reads, or "" for operands that are
// not fields (hi, lo, the condition flag, zero).
std::string operand_field(Operand op) {
    switch (op) {
    case Operand::Rd: return "rd";
    case Operand::Rs: return "rs";
    case Operand::Rt: return "rt";
    case Operand::FdSingle: case Operand::FdDouble: case Operand::FdWordLow: case Operand::FdWordHigh:
    case Operand::FdDoubleword: return "fd";
    case Operand::FsSingle: case Operand::FsDouble: case Operand::FsWordLow: case Operand::FsWordHigh:
    case Operand::FsDoubleword: return "fs";
    case Operand::FtSingle: case Operand::FtDouble: case Operand::FtWordLow: case Operand::FtWordHigh:
    case Operand::FtDoubleword: return "ft";
    case Operand::ImmUnsigned16: return "immu";
    case Operand::ImmSigned16: return "imms";
    case Operand::ShiftAmount: case Operand::ShiftAmountPlus32: return "sa";
    default: return "";
    }
}

// Keeps the fixture's order, which is the assembler's operand order.
std::vector<std::string> names_of(const std::vector<Field>& fields, bool outputs) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
        if (f.output == outputs) out.push_back(f.name);
    }
    return out;
}

std::vector<std::string> operand_names(std::initializer_list<Operand> ops) {
    std::vector<std::string> out;
    for (Operand op : ops) {
        // Operands that are not instruction fields drop out, so only field names are compared.
        if (auto n = operand_field(op); !n.empty()) out.push_back(n);
    }
    return out;
}

TEST(DecoderOracle, EveryAssembledFormDecodesToItsIdFieldsAndRow) {
    std::set<InstrId> handled_ids;
    for (const auto& row : decoder_fixture::forms) {
        // Each check below reports under the form's assembly text.
        SCOPED_TRACE(row.source);
        Instruction in(row.word, 0x80001000);
        ASSERT_EQ(in.opcode_name(), row.name);
        const auto fields = parse_fields(row.fields);
        for (const auto& f : fields) {
            EXPECT_EQ(field_value(in, f.name), f.value) << f.name;
        }
        const std::string table = row.table;
        // The four tables must be mutually exclusive: an id sits in exactly the table the row
        // names, or in none.
        const bool in_unary = unary_ops.count(in.id()) != 0;
        const bool in_binary = binary_ops.count(in.id()) != 0;
        const bool in_branch = conditional_branch_ops.count(in.id()) != 0;
        const bool in_store = store_ops.count(in.id()) != 0;
        EXPECT_EQ(in_unary, table == "unary");
        EXPECT_EQ(in_binary, table == "binary");
        EXPECT_EQ(in_branch, table == "branch");
        EXPECT_EQ(in_store, table == "store");
        if (table != "none") {
            handled_ids.insert(in.id());
        }
        // The row reads and writes the fields that the assembly names, in the
        // assembler's operand order.
        if (in_binary) {
            const auto& op = binary_ops.at(in.id());
            EXPECT_EQ(operand_names({op.output}), names_of(fields, true));
            auto inputs = names_of(fields, false);
            if (in.id() == InstrId::cpu_negu) {
                // The assembly names only rt for negu, so rs is put first and must be encoded as
                // zero.
                inputs.insert(inputs.begin(), "rs");
                EXPECT_EQ(in.rs(), 0);
            }
            if (inputs.size() == 2 && inputs[0] == "imms" && inputs[1] == "rs") {
                std::swap(inputs[0], inputs[1]); // offset(base): base first
            }
            EXPECT_EQ(operand_names({op.operands.operands[0], op.operands.operands[1]}), inputs);
        }
        if (in_unary) {
            const auto& op = unary_ops.at(in.id());
            EXPECT_EQ(operand_names({op.output}), names_of(fields, true));
            EXPECT_EQ(operand_names({op.input}), names_of(fields, false));
        }
        if (in_branch) {
            const auto& op = conditional_branch_ops.at(in.id());
            auto inputs = names_of(fields, false);
            // The target offset is not one of the operand pair, so it is dropped before comparing.
            inputs.erase(std::remove(inputs.begin(), inputs.end(), "off"), inputs.end());
            EXPECT_EQ(operand_names({op.operands.operands[0], op.operands.operands[1]}), inputs);
            EXPECT_EQ(op.likely, in.is_branch_likely());
            EXPECT_EQ(op.link, in.does_link());
            EXPECT_TRUE(in.is_branch());
        }
        if (in_store) {
            const auto& op = store_ops.at(in.id());
            // The first input field in the fixture is the stored value; the base and the offset
            // follow it.
            EXPECT_EQ(operand_names({op.value_input}), std::vector<std::string>{names_of(fields, false)[0]});
            EXPECT_TRUE(in.is_store());
        }
        // The analysis relies on these two flags for integer registers.
        const auto outputs = names_of(fields, true);
        // modifies_rd must hold exactly when rd is the only output field.
        EXPECT_EQ(in.modifies_rd(), outputs == std::vector<std::string>{"rd"}) << "modifies_rd";
        // sc and scd also count as writing rt, because on MIPS they overwrite rt with the success
        // flag.
        EXPECT_EQ(in.modifies_rt(), outputs == std::vector<std::string>{"rt"} ||
                                        in.id() == InstrId::cpu_sc || in.id() == InstrId::cpu_scd)
            << "modifies_rt";
    }
    EXPECT_EQ(handled_ids.size(), 177u);
    EXPECT_EQ(unary_ops.size(), 35u);
    EXPECT_EQ(binary_ops.size(), 92u);
    EXPECT_EQ(conditional_branch_ops.size(), 20u);
    EXPECT_EQ(store_ops.size(), 10u);
}

TEST(Decoder, PseudoFormsAreLimitedToBNopAndNegu) {
    struct Case {
        uint32_t word;
        InstrId id;
        const char* text;
    };
    // The zero word is the only sll shown as nop, beq on two $zero registers is the only one shown
    // as b, and negu is the one two-operand arithmetic form. Every other alias keeps its full
    // form, and div names $zero as its destination.
    const Case cases[] = {
        {0x00000000, InstrId::cpu_nop, "nop"},
        {0x00000040, InstrId::cpu_sll, "sll         $zero, $zero, 1"},
        {0x10000003, InstrId::cpu_b, "b           0x80000010"},
        {0x10800003, InstrId::cpu_beq, "beq         $a0, $zero, 0x80000010"},   // not beqz
        {0x14800003, InstrId::cpu_bne, "bne         $a0, $zero, 0x80000010"},   // not bnez
        {0x04110003, InstrId::cpu_bgezal, "bgezal      $zero, 0x80000010"},     // not bal
        {0x00801025, InstrId::cpu_or, "or          $v0, $a0, $zero"},           // not move
        {0x00801027, InstrId::cpu_nor, "nor         $v0, $a0, $zero"},          // not not
        {0x00041023, InstrId::cpu_negu, "negu        $v0, $a0"},
        {0x00041022, InstrId::cpu_sub, "sub         $v0, $zero, $a0"},           // no neg
        {0x0085001A, InstrId::cpu_div, "div         $zero, $a0, $a1"},
    };
    for (const auto& c : cases) {
        Instruction in(c.word, 0x80000000);
        EXPECT_EQ(in.id(), c.id) << std::hex << c.word;
        EXPECT_EQ(in.disassemble(), c.text);
    }
}

TEST(Decoder, TargetsAndFlags) {
    // Backward branch, jump into the delay slot's 256 MiB region, jal text.
    Instruction back(0x1000FFFF, 0x80000100); // b .-0 (offset -1)
    // The target is the delay slot plus the offset times 4: 0x80000104 - 4 = 0x80000100.
    EXPECT_EQ(back.branch_target(), 0x80000100u);
    Instruction j(0x0BFFFFFF, 0x8FFFFFFC); // delay slot at 0x90000000
    // The region comes from the delay slot's address, not the jump's: 0x90000000 | (0x3FFFFFF <<
    // 2) = 0x9FFFFFFC.
    EXPECT_EQ(j.branch_target(), 0x9FFFFFFCu);
    Instruction jal(0x0C000100, 0x80000000);
    // Index 0x100 shifted left by 2 is 0x400, placed in the 0x80000000 region.
    EXPECT_EQ(jal.branch_target(), 0x80000400u);
    EXPECT_EQ(jal.disassemble(), "jal         0x80000400");
    // A given label replaces the numeric target in the text.
    EXPECT_EQ(jal.disassemble("func_80000400"), "jal         func_80000400");
    Instruction beq(0x10850002, 0x80000000);
    EXPECT_EQ(beq.disassemble("L_8000000C"), "beq         $a0, $a1, L_8000000C");

    EXPECT_TRUE(back.is_branch());
    EXPECT_FALSE(j.is_branch());
    EXPECT_TRUE(j.is_jump());
    EXPECT_TRUE(Instruction(0x03E00008, 0).is_jump()); // jr ra
    EXPECT_FALSE(Instruction(0x03E00008, 0).is_branch());
    // jr has no target fixed in the word, so the target reads as 0.
    EXPECT_EQ(Instruction(0x03E00008, 0).branch_target(), 0u);

    // Immediates as the instructions use them.
    EXPECT_EQ(Instruction(0x27BDFFE8, 0).immediate(), -24);     // addiu sp, sp, -24
    // ori zero-extends, so 0xFFFF stays 65535, while addiu and sltiu sign-extend their immediates.
    EXPECT_EQ(Instruction(0x3484FFFF, 0).immediate(), 0xFFFF);  // ori a0, a0, 0xffff
    EXPECT_EQ(Instruction(0x2C83FFFB, 0).immediate(), -5);      // sltiu

    // Words no VR4300 instruction has.
    for (uint32_t w : {0x4C000000u, 0x7C000000u, 0x46001820u /* cvt.s.s */, 0x00000005u, 0x3C23FFFFu}) {
        Instruction in(w, 0);
        EXPECT_EQ(in.id(), InstrId::cpu_invalid) << std::hex << w;
        EXPECT_EQ(in.opcode_name(), "invalid");
        EXPECT_FALSE(in.modifies_rd());
        EXPECT_FALSE(in.modifies_rt());
    }
    // An id outside the enumeration is named "invalid", not left undefined.
    EXPECT_EQ(instr_id_name(static_cast<InstrId>(100000)), "invalid");
}

} // namespace
