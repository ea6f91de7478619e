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
constexpr int kLoopWeight = 8;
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

// Adds `weight` to each GPR field the instruction reads or writes.
void count_fields(uint32_t word, int weight, std::array<int, 32>& uses) {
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

// The host registers guest registers may use in a function with these words.
std::vector<x86::Gp> free_homes(const std::vector<uint32_t>& words) {
    bool hi_lo = false, multiply = false, float_unit = false;
    for (uint32_t word : words) {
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
    std::vector<uint32_t> words(count);
    // Loop depth changes: +1 at a backward branch's target, -1 after the branch.
    std::vector<int> depth_change(count + 1, 0);
    for (size_t i = 0; i < count; i++) {
        words[i] = host_order(stored_words[i]);
        const int offset = branch_offset(words[i]);
        const long target = static_cast<long>(i) + 1 + offset;
        if (offset < 0 && target >= 0) {
            depth_change[static_cast<size_t>(target)]++;
            depth_change[i + 1]--;
        }
    }
    std::array<int, 32> uses{};
    int depth = 0;
    for (size_t i = 0; i < count; i++) {
        depth += depth_change[i];
        count_fields(words[i], depth > 0 ? kLoopWeight : 1, uses);
    }
    RegisterPlan plan;
    for (int n = 1; n < 32; n++) {
        if (uses[n] >= kWorthAHostRegister) {
            plan.guest.push_back(n);
        }
    }
    std::stable_sort(plan.guest.begin(), plan.guest.end(), [&](int x, int y) { return uses[x] > uses[y]; });
    plan.homes = free_homes(words);
    plan.guest.resize(std::min(plan.guest.size(), plan.homes.size()));
    plan.homes.resize(plan.guest.size());
    return plan;
}

} // namespace D64Ovodir::live
