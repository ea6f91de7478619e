/*
 * Writes the C text of recompiled MIPS code to output_stream, one statement per analysed
 * operation. Operand texts name fields of ctx or immediates, with HI16 and LO16 relocations as
 * macros; wrap applies a unary operation, and binary operations take their form from c_op_fields
 * after a few special forms. Writes to register 0 are dropped, since reads of it print the literal
 * 0. declared_locals is a stack of scopes: emit_function_start resets it, each branch condition
 * opens one and its close pops it, and assign_local declares a local only where no open scope has
 * it.
 */
#include "D64Ovodir/c_generator.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace D64Ovodir {

namespace {

// The variable that keeps the target of an indirect call or jump.
constexpr std::string_view indirect_target = "indirect_target";

// An operation with only func_string becomes f(a, b), with only infix_string a op b, and with both
// f(a op b). With neither, it becomes the constant of True or False.
struct COpFields {
    std::string_view func_string;
    std::string_view infix_string;
};

// One row per BinaryOpType value, in value order.
constexpr std::array<COpFields, 47> c_op_fields = {{
    {"ADD32", ""},  {"SUB32", ""},  {"", "+"},      {"", "-"},      {"", "+"},      {"", "+"},
    {"", "-"},      {"", "-"},      {"MUL_S", ""},  {"MUL_D", ""},  {"DIV_S", ""},  {"DIV_D", ""},
    {"", "&"},      {"", "|"},      {"~", "|"},     {"", "^"},      {"S32", "<<"},  {"", "<<"},
    {"S32", ">>"},  {"", ">>"},     {"S32", ">>"},  {"", ">>"},     {"", "=="},     {"", "!="},
    {"", "<"},      {"", "<="},     {"", ">"},      {"", ">="},     {"", "=="},     {"", "<"},
    {"", "<="},     {"", "=="},     {"", "<"},      {"", "<="},     {"LD", ""},     {"MEM_W", ""},
    {"MEM_WU", ""}, {"MEM_H", ""},  {"MEM_HU", ""}, {"MEM_B", ""},  {"MEM_BU", ""}, {"do_ldl", ""},
    {"do_ldr", ""}, {"do_lwl", ""}, {"do_lwr", ""}, {"", ""},       {"", ""},
}};
static_assert(static_cast<size_t>(BinaryOpType::False) + 1 == c_op_fields.size());

// Register 0 prints as the literal 0, so it is never read from ctx; other registers print as
// ctx->rN.
std::string gpr_to_string(int reg) {
    if (reg == 0) {
        return "0";
    }
    return fmt::format("ctx->r{}", reg);
}

// An odd register's low word is text for the C compiler to index: f3 gives ctx->f_odd[(3 - 1) *
// 2]. An even register reads the u32l field of its own register.
std::string fpr_word_low(int reg) {
    if (reg & 1) {
        return fmt::format("ctx->f_odd[({} - 1) * 2]", reg);
    }
    return fmt::format("ctx->f{}.u32l", reg);
}

// Types 5 and 6 are R_MIPS_HI16 and R_MIPS_LO16, and the REF_ prefix marks a target in a reference
// section. HI16 into section 0 at offset 0x120 prints RELOC_HI16(0, 0X120), since {:#X} writes an
// upper-case prefix. Any other type throws.
std::string unsigned_reloc(const InstructionContext& instr) {
    const char* prefix = instr.reloc_is_reference ? "REF_" : "";
    switch (instr.reloc_type) {
    case 5:
        return fmt::format("{}RELOC_HI16({}, {:#X})", prefix, instr.reloc_section_index, instr.reloc_target_offset);
    case 6:
        return fmt::format("{}RELOC_LO16({}, {:#X})", prefix, instr.reloc_section_index, instr.reloc_target_offset);
    default:
        throw std::runtime_error(fmt::format("Unexpected reloc type {}\n", instr.reloc_type));
    }
}

bool is_gpr_operand(Operand op) {
    return op == Operand::Rd || op == Operand::Rs || op == Operand::Rt;
}

// Returns -1 for any operand that is not a general register, so writes_zero_register never matches
// it.
int gpr_of(Operand op, const InstructionContext& instr) {
    switch (op) {
    case Operand::Rd: return instr.rd;
    case Operand::Rs: return instr.rs;
    case Operand::Rt: return instr.rt;
    default: return -1;
    }
}

// The operand's own text, without any operation applied.
std::string operand_text(Operand operand, const InstructionContext& instr) {
    switch (operand) {
    case Operand::Rd: return gpr_to_string(instr.rd);
    case Operand::Rs: return gpr_to_string(instr.rs);
    case Operand::Rt: return gpr_to_string(instr.rt);
    case Operand::FdSingle: return fmt::format("ctx->f{}.fl", instr.fd);
    case Operand::FsSingle: return fmt::format("ctx->f{}.fl", instr.fs);
    case Operand::FtSingle: return fmt::format("ctx->f{}.fl", instr.ft);
    case Operand::FdDouble: return fmt::format("ctx->f{}.d", instr.fd);
    case Operand::FsDouble: return fmt::format("ctx->f{}.d", instr.fs);
    case Operand::FtDouble: return fmt::format("ctx->f{}.d", instr.ft);
    case Operand::FdWordLow: return fpr_word_low(instr.fd);
    case Operand::FsWordLow: return fpr_word_low(instr.fs);
    case Operand::FtWordLow: return fpr_word_low(instr.ft);
    case Operand::FdWordHigh:
    case Operand::FsWordHigh:
    // The high-word operands have no text of their own.
    case Operand::FtWordHigh: return {};
    case Operand::FdDoubleword: return fmt::format("ctx->f{}.u64", instr.fd);
    case Operand::FsDoubleword: return fmt::format("ctx->f{}.u64", instr.fs);
    case Operand::FtDoubleword: return fmt::format("ctx->f{}.u64", instr.ft);
    case Operand::ImmUnsigned16:
        // A reloc_type of 0 means no relocation, and the immediate itself is printed. A signed
        // immediate prints its sign-extended value, so 0xFFF0 gives -0X10.
        if (instr.reloc_type == 0) {
            return fmt::format("{:#X}", instr.imm16);
        }
        return unsigned_reloc(instr);
    case Operand::ImmSigned16:
        if (instr.reloc_type == 0) {
            return fmt::format("{:#X}", static_cast<int16_t>(instr.imm16));
        }
        // The relocation macro's value is cast so it is used as a signed 16-bit immediate.
        return "(int16_t)" + unsigned_reloc(instr);
    case Operand::ShiftAmount: return fmt::format("{}", instr.sa);
    case Operand::ShiftAmountPlus32: return fmt::format("({} + 32)", instr.sa);
    case Operand::Cop1Condition: return "c1cs";
    case Operand::Hi: return "hi";
    case Operand::Lo: return "lo";
    case Operand::Zero: return "0";
    }
    return {};
}

std::string wrap(UnaryOpType operation, const std::string& x) {
    using U = UnaryOpType;
    static constexpr std::array<std::string_view, 14> conversions = {
        "CVT_S_W", "CVT_W_S", "CVT_D_W", "CVT_W_D", "CVT_D_S", "CVT_S_D", "CVT_D_L",
        "CVT_L_D", "CVT_S_L", "CVT_L_S", "TRUNC_W_S", "TRUNC_W_D", "TRUNC_L_S", "TRUNC_L_D"};
    // Rounding, ceiling and floor go through helpers of recomp.h: a plain
    // cast of an out-of-range or NaN value would be undefined in C and C++,
    // and lround's width is the host's long.
    static constexpr std::array<std::string_view, 4> rounds = {"ROUND_W_S", "ROUND_W_D", "ROUND_L_S", "ROUND_L_D"};
    static constexpr std::array<std::string_view, 8> ceil_floor = {
        "CEIL_W_S", "CEIL_W_D", "CEIL_L_S", "CEIL_L_D", "FLOOR_W_S", "FLOOR_W_D", "FLOOR_L_S", "FLOOR_L_D"};
    // The conversion, round and ceil/floor tables are indexed by the value's offset from the first
    // member of each group. This needs those UnaryOpType members to be contiguous and in table
    // order: CvtSingleFromWord + 3 gives CVT_W_D. A value outside every group returns x unchanged.
    const auto value = static_cast<uint32_t>(operation);
    switch (operation) {
    case U::None: return x;
    case U::AsUnsigned64:
        // Register 0 reads as the literal 0, an int: compared with a negative
        // immediate it must still compare as unsigned (sltiu rt, $zero, -1).
        return x == "0" ? "U64(0)" : x;
    case U::SignExtend32: return "S32(" + x + ")";
    case U::ZeroExtend32: return "U32(" + x + ")";
    case U::AsSigned64: return "SIGNED(" + x + ")";
    // The shifted value is taken as signed 32 bits, so a set top bit makes the 64-bit register
    // negative.
    case U::LoadUpper: return "S32(" + x + " << 16)";
    case U::Mask5: return "(" + x + " & 31)";
    case U::Mask6: return "(" + x + " & 63)";
    case U::TruncateToInt32: return "(int32_t)" + x;
    case U::NegateSingle:
    case U::NegateDouble: return "-" + x;
    case U::AbsSingle: return "fabsf(" + x + ")";
    case U::AbsDouble: return "fabs(" + x + ")";
    case U::SqrtSingle: return "sqrtf(" + x + ")";
    case U::SqrtDouble: return "sqrt(" + x + ")";
    default: break;
    }
    const auto first_conversion = static_cast<uint32_t>(U::CvtSingleFromWord);
    const auto first_round = static_cast<uint32_t>(U::RoundWordFromSingle);
    const auto first_ceil = static_cast<uint32_t>(U::CeilWordFromSingle);
    if (value >= first_conversion && value < first_round) {
        return fmt::format("{}({})", conversions[value - first_conversion], x);
    }
    if (value >= first_round && value < first_ceil) {
        return fmt::format("{}({})", rounds[value - first_round], x);
    }
    if (value >= first_ceil && value <= static_cast<uint32_t>(U::FloorLongFromDouble)) {
        return fmt::format("{}({})", ceil_floor[value - first_ceil], x);
    }
    return x;
}

std::string operand_string(Operand operand, UnaryOpType operation, const InstructionContext& instr) {
    return wrap(operation, operand_text(operand, instr));
}

// The special forms are tried first, in order. A Less on non-float operands with a non-zero second
// operand becomes a < b ? 1 : 0, and a test for equal or not equal to zero becomes !a or a alone.
// output is used only by the left and right loads.
std::string binary_expr_string(BinaryOpType type, const BinaryOperands& operands, const InstructionContext& instr,
                               const std::string& output) {
    const std::string a = operand_string(operands.operands[0], operands.operand_operations[0], instr);
    const std::string b = operand_string(operands.operands[1], operands.operand_operations[1], instr);
    const COpFields& fields = c_op_fields[static_cast<size_t>(type)];
    const bool second_is_zero =
        operands.operands[1] == Operand::Zero && operands.operand_operations[1] == UnaryOpType::None;

    if (type == BinaryOpType::Less && !second_is_zero && operands.operands[0] != Operand::FsSingle &&
        operands.operands[0] != Operand::FsDouble) {
        return fmt::format("{} {} {} ? 1 : 0", a, fields.infix_string, b);
    }
    if (type == BinaryOpType::Equal && second_is_zero) {
        return "!" + a;
    }
    if (type == BinaryOpType::NotEqual && second_is_zero) {
        return a;
    }
    switch (type) {
    case BinaryOpType::LoadDoublewordLeft:
    case BinaryOpType::LoadDoublewordRight:
    case BinaryOpType::LoadWordLeft:
    case BinaryOpType::LoadWordRight:
        // These merge memory into the register's old value, so the current output is passed in as
        // well as rdram.
        return fmt::format("{}(rdram, {}, {}, {})", fields.func_string, output, a, b);
    default:
        break;
    }
    if (type == BinaryOpType::ShiftLeft64 && a == "0") {
        // Register 0 reads as the literal 0, an int: shifted by 32 or more
        // it must still be a 64-bit value (dsll32 rd, $zero, sa).
        return fmt::format("U64(0) {} {}", fields.infix_string, b);
    }
    if (!fields.func_string.empty() && !fields.infix_string.empty()) {
        return fmt::format("{}({} {} {})", fields.func_string, a, fields.infix_string, b);
    }
    if (!fields.func_string.empty()) {
        return fmt::format("{}({}, {})", fields.func_string, a, b);
    }
    if (!fields.infix_string.empty()) {
        return fmt::format("{} {} {}", a, fields.infix_string, b);
    }
    return type == BinaryOpType::True ? "1" : "0";
}

bool writes_zero_register(Operand output, const InstructionContext& instr) {
    return is_gpr_operand(output) && gpr_of(output, instr) == 0;
}

} // namespace

// A write to register 0 is dropped, since reads of it already print the literal 0.
void CGenerator::process_binary_op(const BinaryOp& op, const InstructionContext& instr) const {
    if (writes_zero_register(op.output, instr)) {
        return;
    }
    const std::string output = operand_text(op.output, instr);
    const std::string expr = binary_expr_string(op.type, op.operands, instr, output);
    output_stream << fmt::format("{} = {};\n", output, expr);
}

void CGenerator::process_unary_op(const UnaryOp& op, const InstructionContext& instr) const {
    if (writes_zero_register(op.output, instr)) {
        return;
    }
    const std::string output = operand_text(op.output, instr);
    const std::string input = operand_string(op.input, op.type, instr);
    output_stream << fmt::format("{} = {};\n", output, input);
}

// The address is always rs plus the signed immediate, which may be a LO16 relocation. Doubleword
// stores and the left and right forms go through helpers, while the others assign to a memory
// macro. Any other store type throws.
void CGenerator::process_store_op(const StoreOp& op, const InstructionContext& instr) const {
    const std::string base = operand_text(Operand::Rs, instr);
    const std::string offset = operand_text(Operand::ImmSigned16, instr);
    const std::string value = operand_text(op.value_input, instr);
    using S = StoreOpType;
    switch (op.type) {
    case S::StoreDoubleword:
    case S::StoreDoublewordCop1:
        output_stream << fmt::format("{}({}, {}, {});\n", "SD", value, offset, base);
        return;
    case S::StoreWord:
    case S::StoreWordCop1:
        output_stream << fmt::format("{}({}, {}) = {};\n", "MEM_W", offset, base, value);
        return;
    case S::StoreHalf:
        output_stream << fmt::format("{}({}, {}) = {};\n", "MEM_H", offset, base, value);
        return;
    case S::StoreByte:
        output_stream << fmt::format("{}({}, {}) = {};\n", "MEM_B", offset, base, value);
        return;
    case S::StoreDoublewordLeft:
        output_stream << fmt::format("{}(rdram, {}, {}, {});\n", "do_sdl", offset, base, value);
        return;
    case S::StoreDoublewordRight:
        output_stream << fmt::format("{}(rdram, {}, {}, {});\n", "do_sdr", offset, base, value);
        return;
    case S::StoreWordLeft:
        output_stream << fmt::format("{}(rdram, {}, {}, {});\n", "do_swl", offset, base, value);
        return;
    case S::StoreWordRight:
        output_stream << fmt::format("{}(rdram, {}, {}, {});\n", "do_swr", offset, base, value);
        return;
    }
    throw std::runtime_error("Unhandled store op");
}

// Resets the scopes to the function's own and declares hi, lo, result and c1cs, the names the
// other emitters write to.
void CGenerator::emit_function_start(const std::string& name, uint64_t) const {
    declared_locals.assign(1, {});
    output_stream << fmt::format(
        "RECOMP_FUNC void {}(uint8_t* rdram, recomp_context* ctx) {{\n"
        "    uint64_t hi = 0, lo = 0, result = 0;\n"
        "    int c1cs = 0;\n",
        name);
}

void CGenerator::emit_function_end() const {
    // A label may not end a block in C, so the empty statement before the brace keeps a closing
    // label valid.
    output_stream << ";}\n";
}

// A call to a constant address is looked up by vram when the generated code runs.
void CGenerator::emit_function_call_lookup(uint32_t vram) const {
    output_stream << fmt::format("LOOKUP_FUNC(0x{:08X})(rdram, ctx);\n", vram);
}

void CGenerator::emit_function_call_by_register(int gpr) const {
    output_stream << fmt::format("LOOKUP_FUNC({})(rdram, ctx);\n", gpr_to_string(gpr));
}

// The target is kept in a local, so emit_function_call_by_saved_target calls what the register
// held at this point, whatever is written to the register in between.
void CGenerator::emit_indirect_target_save(int gpr) const {
    assign_local(std::string(indirect_target), gpr_to_string(gpr));
}

void CGenerator::emit_function_call_by_saved_target() const {
    output_stream << fmt::format("LOOKUP_FUNC({})(rdram, ctx);\n", indirect_target);
}

// The switch dispatches on the addend kept at the table's addu, which ran
// before the delay slot: nothing to keep here.
void CGenerator::emit_switch_target_save(int) const {}

// The first assignment seen in the open scopes declares the name as a gpr in the innermost scope,
// as in "gpr indirect_target; indirect_target = ctx->r25;". Later assignments in that scope or one
// inside it only assign. Once the scope closes, the name is declared again on its next use. An
// empty stack first gets one scope.
void CGenerator::assign_local(const std::string& name, const std::string& value) const {
    if (declared_locals.empty()) {
        declared_locals.emplace_back();
    }
    const bool declared = std::any_of(declared_locals.begin(), declared_locals.end(),
                                      [&](const std::set<std::string>& scope) { return scope.contains(name); });
    if (declared) {
        output_stream << fmt::format("{} = {};\n", name, value);
        return;
    }
    declared_locals.back().insert(name);
    output_stream << fmt::format("gpr {0}; {0} = {1};\n", name, value);
}

// A call that names no symbol would be no statement at all: the function
// fails instead, as for a relocation the text cannot express.
void CGenerator::emit_function_call_reference_symbol(const Context& context, uint16_t section_index,
                                                     uint64_t symbol_index, uint32_t target_offset) const {
    const std::string* name = reference_call_symbol_name(context, section_index, symbol_index, target_offset);
    if (name == nullptr) {
        throw std::runtime_error(fmt::format(
            "No symbol for the call to section {} at offset 0x{:X} (symbol index {})\n", section_index,
            target_offset, symbol_index));
    }
    output_stream << fmt::format("{}(rdram, ctx);\n", *name);
}

// Calls a function of the context directly by its name; function_index must index
// context.functions.
void CGenerator::emit_function_call(const Context& context, uint64_t function_index) const {
    output_stream << fmt::format("{}(rdram, ctx);\n", context.functions[function_index].name);
}

void CGenerator::emit_named_function_call(const std::string& name) const {
    output_stream << fmt::format("{}(rdram, ctx);\n", name);
}

void CGenerator::emit_goto(const std::string& label) const {
    output_stream << fmt::format("    goto {};\n", label);
}

void CGenerator::emit_label(const std::string& label) const {
    output_stream << fmt::format("{}:\n", label);
}

// The kept offset is declared without an initialiser and assigned at once:
// code translated as C++ may then jump over the declaration.
void CGenerator::emit_jtbl_addend_declaration(const JumpTable& table, int gpr) const {
    assign_local(fmt::format("jr_addend_{:08X}", table.jump_vram), gpr_to_string(gpr));
}

// Opens a scope before the if, so locals first assigned inside are declared inside;
// emit_branch_close pops it. The comparison has no output operand.
void CGenerator::emit_branch_condition(const ConditionalBranchOp& op, const InstructionContext& instr) const {
    declared_locals.emplace_back();
    output_stream << fmt::format("if ({}) {{\n", binary_expr_string(op.comparison, op.operands, instr, {}));
}

void CGenerator::emit_branch_close() const {
    // The function's outer scope is never popped, so the stack never becomes empty here.
    if (declared_locals.size() > 1) {
        declared_locals.pop_back();
    }
    output_stream << "}\n";
}

void CGenerator::emit_switch(const Context&, const JumpTable& table, int) const {
    // The addend is a byte offset into 4-byte entries, so 12 selects case 3. jr_addend_ must
    // already have been assigned by emit_jtbl_addend_declaration under the same jump_vram.
    output_stream << fmt::format("switch (jr_addend_{:08X} >> 2) {{\n", table.jump_vram);
}

void CGenerator::emit_case(int index, const std::string& label) const {
    // The goto leaves the case, so the break is never reached.
    output_stream << fmt::format("case {}: goto {}; break;\n", index, label);
}

void CGenerator::emit_switch_error(uint32_t jr_address, uint32_t table_address) const {
    // Any index without a case reports the jr and table addresses through switch_error.
    output_stream << fmt::format("default: switch_error(__func__, 0x{:08X}, 0x{:08X});\n", jr_address, table_address);
}

void CGenerator::emit_switch_close() const {
    output_stream << "}\n";
}

void CGenerator::emit_return(const Context& context, uint64_t) const {
    if (context.trace_mode) {
        output_stream << "TRACE_RETURN()\n    ";
    }
    output_stream << "return;\n";
}

void CGenerator::emit_check_fr(int fpr) const {
    output_stream << fmt::format("CHECK_FR(ctx, {});\n    ", fpr);
}

void CGenerator::emit_check_nan(int fpr, bool is_double) const {
    output_stream << fmt::format("NAN_CHECK(ctx->f{}.{}); ", fpr, is_double ? "d" : "fl");
}

void CGenerator::emit_cop0_status_read(int gpr) const {
    // A read into register 0 writes nothing.
    if (gpr == 0) {
        return;
    }
    output_stream << fmt::format("{} = cop0_status_read(ctx);\n", gpr_to_string(gpr));
}

void CGenerator::emit_cop0_status_write(int gpr) const {
    output_stream << fmt::format("cop0_status_write(ctx, {});", gpr_to_string(gpr));
}

void CGenerator::emit_cop1_cs_read(int gpr) const {
    if (gpr == 0) {
        return;
    }
    output_stream << fmt::format("{} = get_cop1_cs();\n", gpr_to_string(gpr));
}

void CGenerator::emit_cop1_cs_write(int gpr) const {
    output_stream << fmt::format("set_cop1_cs({});\n", gpr_to_string(gpr));
}

// Division goes through helpers of recomp.h that give the console's results
// for a zero divisor and for the one overflowing quotient, where a host
// division would trap.
void CGenerator::emit_muldiv(InstrId id, int rs, int rt) const {
    const std::string a = gpr_to_string(rs);
    const std::string b = gpr_to_string(rt);
    switch (id) {
    case InstrId::cpu_div:
        output_stream << fmt::format("DIV32(S32({}), S32({}), &lo, &hi);\n", a, b);
        break;
    case InstrId::cpu_divu:
        output_stream << fmt::format("DIVU32(U32({}), U32({}), &lo, &hi);\n", a, b);
        break;
    case InstrId::cpu_ddiv:
        output_stream << fmt::format("DDIV(S64({}), S64({}), &lo, &hi);\n", a, b);
        break;
    case InstrId::cpu_ddivu:
        output_stream << fmt::format("DDIVU(U64({}), U64({}), &lo, &hi);\n", a, b);
        break;
    // The 64-bit product is split into sign-extended 32-bit halves: 0x10000 times 0x10000 gives
    // 0x100000000, so lo is 0 and hi is 1. The 64-bit forms go through helpers.
    case InstrId::cpu_mult:
        output_stream << fmt::format(
            "result = S64(S32({})) * S64(S32({})); lo = S32(result >> 0); hi = S32(result >> 32);\n", a, b);
        break;
    case InstrId::cpu_multu:
        output_stream << fmt::format(
            "result = U64(U32({})) * U64(U32({})); lo = S32(result >> 0); hi = S32(result >> 32);\n", a, b);
        break;
    case InstrId::cpu_dmult:
        output_stream << fmt::format("DMULT(S64({}), S64({}), &lo, &hi);\n", a, b);
        break;
    case InstrId::cpu_dmultu:
        output_stream << fmt::format("DMULTU(U64({}), U64({}), &lo, &hi);\n", a, b);
        break;
    // Any other id writes nothing.
    default:
        break;
    }
}

void CGenerator::emit_syscall(uint32_t vram) const {
    output_stream << fmt::format("recomp_syscall_handler(rdram, ctx, 0x{:08X});\n", vram);
}

void CGenerator::emit_do_break(uint32_t vram) const {
    output_stream << fmt::format("do_break({});\n", vram);
}

void CGenerator::emit_pause_self() const {
    output_stream << "pause_self(rdram);\n";
}

void CGenerator::emit_trigger_event(uint32_t event_index) const {
    // The index is written as an offset, with base_event_index added in the generated code.
    output_stream << fmt::format("recomp_trigger_event(rdram, ctx, base_event_index + {});\n", event_index);
}

void CGenerator::emit_comment(const std::string& text) const {
    output_stream << fmt::format("// {}\n", text);
}

} // namespace D64Ovodir
