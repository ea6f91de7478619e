#include "register_plan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "emitter.hpp"

namespace D64Ovodir::live {

namespace x86 = asmjit::x86;

namespace {

// Major opcodes (bits 31 to 26) that matter to the plan.
constexpr uint32_t kSpecial = 0x00, kRegimm = 0x01, kJump = 0x02, kJumpAndLink = 0x03;
constexpr uint32_t kBeq = 0x04, kBgtz = 0x07, kBeql = 0x14, kBgtzl = 0x17;
constexpr uint32_t kCop0 = 0x10, kCop1 = 0x11, kCop3 = 0x13;
// rs field of bc1f/bc1t; the fields below it move a GPR to or from the
// coprocessor.
constexpr int kCopBranch = 0x08;
// SPECIAL function fields: mfhi to mtlo, then mult to ddivu.
constexpr uint32_t kFirstHiLo = 0x10, kLastHiLo = 0x1F, kFirstMultiply = 0x18;
// COP1: lwc1/swc1 and their doubleword forms, the rs fields of the moves,
// the formats and the functions whose result format is not their own.
constexpr uint32_t kLdc1 = 0x35, kSdc1 = 0x3D;
constexpr int kDmfc1 = 1, kCfc1 = 2, kDmtc1 = 5, kCtc1 = 6;
constexpr int kFormatDouble = 17, kFormatLong = 21;
constexpr uint32_t kFirstToLong = 0x08, kLastToLong = 0x0B, kFirstToWord = 0x0C, kLastToWord = 0x0F;
constexpr uint32_t kCvtS = 0x20, kCvtD = 0x21, kCvtW = 0x24, kCvtL = 0x25, kFirstCompare = 0x30;
// A use weighs 8 times more per loop around it, up to three loops deep.
constexpr int kLoopWeightShift = 3;
constexpr int kDeepestWeightedLoop = 3;
constexpr int kWorthAHostRegister = 2;

uint32_t host_order(uint32_t stored) {
    uint8_t b[4];
    std::memcpy(b, &stored, 4);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool is_coprocessor_memory(uint32_t opcode) {
    // lwc1, lwc2, ldc1, ldc2, swc1, swc2, sdc1, sdc2: the base is the only GPR.
    return (opcode & 0x33) == 0x31 || (opcode & 0x33) == 0x32;
}

// The branch offset of a conditional branch, in instructions; 0 for others.
int branch_offset(uint32_t word) {
    const uint32_t opcode = word >> 26;
    const int rs_field = static_cast<int>((word >> 21) & 31);
    const bool branch = (opcode >= kBeq && opcode <= kBgtz) || (opcode >= kBeql && opcode <= kBgtzl) ||
                        opcode == kRegimm || (opcode == kCop1 && rs_field == kCopBranch);
    return branch ? static_cast<int16_t>(word & 0xFFFF) : 0;
}

// How a function names its FPRs: weighted uses, and whether any use views
// the register as 64 bits (double or doubleword).
struct FloatUses {
    std::array<int64_t, 32> weight{};
    std::array<bool, 32> wide{};

    void add(uint32_t n, int64_t w, bool is_wide) {
        weight[n & 31] += w;
        wide[n & 31] = wide[n & 31] || is_wide;
    }
};

// The width of the result of a COP1 operation on format `format`.
bool result_is_wide(int format, uint32_t function) {
    if (function >= kFirstToLong && function <= kLastToLong) return true;
    if (function >= kFirstToWord && function <= kLastToWord) return false;
    switch (function) {
    case kCvtS:
    case kCvtW: return false;
    case kCvtD:
    case kCvtL: return true;
    default: return format == kFormatDouble || format == kFormatLong;
    }
}

void count_float_fields(uint32_t word, int64_t weight, FloatUses& uses) {
    const uint32_t opcode = word >> 26;
    const int rs = static_cast<int>((word >> 21) & 31);
    const uint32_t ft = (word >> 16) & 31, fs = (word >> 11) & 31, fd = (word >> 6) & 31;
    if (is_coprocessor_memory(opcode) && (opcode & 3) == 1) {
        uses.add(ft, weight, opcode == kLdc1 || opcode == kSdc1);
        return;
    }
    if (opcode != kCop1) {
        return;
    }
    if (rs < kCopBranch) {
        if (rs != kCfc1 && rs != kCtc1) {
            uses.add(fs, weight, rs == kDmfc1 || rs == kDmtc1);
        }
        return;
    }
    if (rs == kCopBranch) {
        return;
    }
    const bool wide = rs == kFormatDouble || rs == kFormatLong;
    const uint32_t function = word & 0x3F;
    uses.add(fs, weight, wide);
    uses.add(ft, weight, wide);
    if (function < kFirstCompare) {
        uses.add(fd, weight, result_is_wide(rs, function));
    }
}

// Adds `weight` to each GPR field the instruction reads or writes.
void count_fields(uint32_t word, int64_t weight, std::array<int64_t, 32>& uses) {
    const uint32_t opcode = word >> 26;
    const int rs = static_cast<int>((word >> 21) & 31);
    const int rt = static_cast<int>((word >> 16) & 31);
    const int rd = static_cast<int>((word >> 11) & 31);
    if (opcode == kJump || opcode == kJumpAndLink) {
        return;
    }
    if (opcode >= kCop0 && opcode <= kCop3) {
        if (rs < kCopBranch) {
            uses[rt] += weight;
        }
        return;
    }
    uses[rs] += weight;
    if (opcode == kRegimm || is_coprocessor_memory(opcode)) {
        return;
    }
    uses[rt] += weight;
    if (opcode == kSpecial) {
        uses[rd] += weight;
    }
}

// The host registers guest registers may use in a function with these stored
// words.
std::vector<x86::Gp> free_homes(const std::vector<uint32_t>& stored_words) {
    bool hi_lo = false, multiply = false, float_unit = false;
    for (uint32_t stored : stored_words) {
        const uint32_t word = host_order(stored);
        const uint32_t opcode = word >> 26;
        const uint32_t function = word & 0x3F;
        if (opcode == kSpecial && function >= kFirstHiLo && function <= kLastHiLo) {
            hi_lo = true;
            multiply |= function >= kFirstMultiply;
        }
        float_unit |= opcode == kCop1 || is_coprocessor_memory(opcode);
    }
    std::vector<x86::Gp> homes(reg::gpr_homes.begin(), reg::gpr_homes.end());
    if (!hi_lo) {
        homes.push_back(reg::hi);
        homes.push_back(reg::lo);
    }
    if (!float_unit) {
        homes.push_back(reg::cop1_condition);
        homes.push_back(reg::odd_fpr_scratch);
    }
    if (!multiply) {
        homes.push_back(reg::divider);
    }
    return homes;
}

} // namespace

RegisterPlan plan_registers(const std::vector<uint32_t>& stored_words) {
    const size_t count = stored_words.size();
    // Loop depth changes: +1 at a backward branch's target, -1 after the branch.
    std::vector<int> depth_change(count + 1, 0);
    for (size_t i = 0; i < count; i++) {
        const int offset = branch_offset(host_order(stored_words[i]));
        const long target = static_cast<long>(i) + 1 + offset;
        if (offset < 0 && target >= 0) {
            depth_change[static_cast<size_t>(target)]++;
            depth_change[i + 1]--;
        }
    }
    std::array<int64_t, 32> uses{};
    FloatUses float_uses;
    int depth = 0;
    for (size_t i = 0; i < count; i++) {
        depth += depth_change[i];
        const int64_t weight = int64_t{1} << (kLoopWeightShift * std::min(depth, kDeepestWeightedLoop));
        const uint32_t word = host_order(stored_words[i]);
        count_fields(word, weight, uses);
        count_float_fields(word, weight, float_uses);
    }
    RegisterPlan plan;
    for (int n = 1; n < 32; n++) {
        if (uses[n] >= kWorthAHostRegister) {
            plan.guest.push_back(n);
        }
    }
    std::stable_sort(plan.guest.begin(), plan.guest.end(), [&](int x, int y) { return uses[x] > uses[y]; });
    plan.homes = free_homes(stored_words);
    plan.guest.resize(std::min(plan.guest.size(), plan.homes.size()));
    plan.homes.resize(plan.guest.size());
    for (int n = 0; n < 32; n += 2) {
        if (float_uses.weight[n] >= kWorthAHostRegister && float_uses.weight[n + 1] == 0) {
            plan.fpr_slots.push_back({n, !float_uses.wide[n]});
        }
    }
    std::stable_sort(plan.fpr_slots.begin(), plan.fpr_slots.end(), [&](const FprPin& x, const FprPin& y) {
        return float_uses.weight[x.slot] > float_uses.weight[y.slot];
    });
    plan.fpr_slots.resize(std::min(plan.fpr_slots.size(), reg::fpr_homes.size()));
    return plan;
}

} // namespace D64Ovodir::live
