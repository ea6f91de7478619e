// The helpers of recomp.h that the C text calls: the console's results for
// division by zero and overflow, conversions, the FCSR rounding mode and
// relocated immediates.
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "recomp.h"

int32_t* section_addresses = nullptr;
int32_t* reference_section_addresses = nullptr;

namespace {

struct RoundingGuard {
    ~RoundingGuard() { std::fesetround(FE_TONEAREST); }
};

TEST(RecompHelpers, DivisionGivesTheConsoleResults) {
    struct Row {
        int32_t a, b;
        uint64_t lo, hi;
    };
    const Row rows[] = {
        {5, 0, ~0ull, 5},
        {-5, 0, 1, static_cast<uint64_t>(-5ll)},
        {INT32_MIN, -1, static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN)), 0},
        {-7, 2, static_cast<uint64_t>(-3ll), static_cast<uint64_t>(-1ll)},
    };
    for (const Row& r : rows) {
        uint64_t lo = 0, hi = 0;
        DIV32(r.a, r.b, &lo, &hi);
        EXPECT_EQ(lo, r.lo) << r.a << "/" << r.b;
        EXPECT_EQ(hi, r.hi) << r.a << "/" << r.b;
    }
    uint64_t lo = 0, hi = 0;
    DIVU32(0x80000005u, 0, &lo, &hi);
    EXPECT_EQ(lo, ~0ull);
    EXPECT_EQ(hi, 0xFFFFFFFF80000005ull);
    DIVU32(0xFFFFFFFFu, 2, &lo, &hi);
    EXPECT_EQ(lo, 0x7FFFFFFFull);
    EXPECT_EQ(hi, 1u);
    DDIV(INT64_MIN, -1, &lo, &hi);
    EXPECT_EQ(lo, static_cast<uint64_t>(INT64_MIN));
    EXPECT_EQ(hi, 0u);
    DDIV(-9, 0, &lo, &hi);
    EXPECT_EQ(lo, 1u);
    EXPECT_EQ(hi, static_cast<uint64_t>(-9ll));
    DDIVU(9, 0, &lo, &hi);
    EXPECT_EQ(lo, ~0ull);
    EXPECT_EQ(hi, 9u);
}

TEST(RecompHelpers, Multiplication) {
    uint64_t lo = 0, hi = 0;
    DMULT(-3, INT64_MAX, &lo, &hi);
    EXPECT_EQ(lo, static_cast<uint64_t>(INT64_MAX) * static_cast<uint64_t>(-3ll));
    EXPECT_EQ(hi, ~0ull - 1); // -3 * (2^63 - 1) = -(3 * 2^63) + 3: high word -2
    DMULTU(~0ull, ~0ull, &lo, &hi);
    EXPECT_EQ(lo, 1u);
    EXPECT_EQ(hi, ~0ull - 1);
    // The text of mult: the largest positive word by 2 gives lo = -2, hi = 0.
    gpr a = 0x7FFFFFFF, b = 2;
    uint64_t result = S64(S32(a)) * S64(S32(b));
    lo = S32(result >> 0);
    hi = S32(result >> 32);
    EXPECT_EQ(lo, static_cast<uint64_t>(-2ll));
    EXPECT_EQ(hi, 0u);
}

// round.w and round.l out of range, infinite or NaN: the largest value of
// the width, as every other conversion gives, whatever the width of the
// host's long (32 bits on Windows).
TEST(RecompHelpers, RoundingToIntegersOutOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double value;
        int32_t word;
        int64_t doubleword;
    };
    const Row rows[] = {
        {3e9, INT32_MAX, 3000000000ll},
        {-3e9, INT32_MAX, -3000000000ll},
        {2147483646.5, 2147483647, 2147483647ll},
        {2147483647.5, INT32_MAX, 2147483648ll},
        {-2147483647.5, INT32_MIN, -2147483648ll},
        {-2147483648.5, INT32_MAX, -2147483649ll},
        {9223372036854774784.0, INT32_MAX, 9223372036854774784ll},
        {9223372036854775808.0, INT32_MAX, INT64_MAX},
        {-9223372036854775808.0, INT32_MAX, INT64_MIN},
        {-1e19, INT32_MAX, INT64_MAX},
        {inf, INT32_MAX, INT64_MAX},
        {-inf, INT32_MAX, INT64_MAX},
        {nan, INT32_MAX, INT64_MAX},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ROUND_W_D(r.value), r.word) << r.value;
        EXPECT_EQ(ROUND_L_D(r.value), r.doubleword) << r.value;
        const auto single = static_cast<float>(r.value);
        if (static_cast<double>(single) == r.value || std::isnan(r.value)) {
            EXPECT_EQ(ROUND_W_S(single), r.word) << r.value;
            EXPECT_EQ(ROUND_L_S(single), r.doubleword) << r.value;
        }
    }
}

TEST(RecompHelpers, ConversionsAndRoundingModes) {
    RoundingGuard guard;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(CVT_W_S(nan), INT32_MAX);
    EXPECT_EQ(CVT_W_D(3e10), INT32_MAX);
    EXPECT_EQ(CVT_W_D(-3e10), INT32_MAX);
    EXPECT_EQ(TRUNC_W_S(-2147483904.0f), INT32_MAX);
    EXPECT_EQ(TRUNC_W_S(-2147483648.0f), INT32_MIN);
    EXPECT_EQ(TRUNC_L_D(1e30), INT64_MAX);
    EXPECT_EQ(CVT_L_D(static_cast<double>(nan)), INT64_MAX);
    EXPECT_EQ(CEIL_W_S(nan), INT32_MAX);
    EXPECT_EQ(FLOOR_W_D(-1e12), INT32_MAX);
    EXPECT_EQ(CEIL_W_D(-1.5), -1);
    EXPECT_EQ(FLOOR_W_S(-1.5f), -2);
    EXPECT_EQ(TRUNC_W_D(-1.9), -1);

    // cvt follows the mode; round is halves away from zero in every mode.
    EXPECT_EQ(get_cop1_cs(), 0u);
    EXPECT_EQ(CVT_W_S(2.5f), 2);
    for (uint32_t mode = 0; mode < 4; mode++) {
        set_cop1_cs(mode);
        EXPECT_EQ(get_cop1_cs(), mode);
        EXPECT_EQ(ROUND_W_S(2.5f), 3);
        EXPECT_EQ(ROUND_W_S(-2.5f), -3);
        EXPECT_EQ(ROUND_W_D(-2.5), -3);
        EXPECT_EQ(ROUND_L_D(2.5), 3);
        EXPECT_EQ(ROUND_L_S(-0.5f), -1);
        EXPECT_EQ(ROUND_W_D(0.49999999999999994), 0);
        EXPECT_EQ(ROUND_W_S(0.49999997f), 0);
        EXPECT_EQ(ROUND_W_S(-0.49999997f), 0);
        EXPECT_EQ(ROUND_L_S(8388607.5f), 8388608);
    }
    set_cop1_cs(2);
    EXPECT_EQ(CVT_W_S(2.5f), 3);
    EXPECT_EQ(CVT_W_D(-0.25), 0);
    set_cop1_cs(3);
    EXPECT_EQ(CVT_W_D(-0.25), -1);
    EXPECT_EQ(CVT_L_S(-0.25f), -1);
    set_cop1_cs(0xFFFFFFFFu);
    EXPECT_EQ(get_cop1_cs(), 3u);
    set_cop1_cs(0x01000001u); // bit 24 and mode 1: only the mode is kept
    EXPECT_EQ(get_cop1_cs(), 1u);
    set_cop1_cs(0);
    EXPECT_EQ(get_cop1_cs(), 0u);
}

// Translated text of: lw v0,0(a0); sh a1,0(a0); lw v1,0(a0); sb a1,3(a0);
// lw a2,0(a0); sd a2,8(a0); lhu a3,12(a0); swl a1,17(a0); lwu t0,16(a0).
// Every later load must see the stores before it, whatever their widths.
[[gnu::noinline]] void mixed_width_accesses(uint8_t* rdram, recomp_context* ctx) {
    ctx->r2 = MEM_W(ctx->r4, 0X0);
    MEM_H(0X0, ctx->r4) = ctx->r5;
    ctx->r3 = MEM_W(ctx->r4, 0X0);
    MEM_B(0X3, ctx->r4) = ctx->r5;
    ctx->r6 = MEM_W(ctx->r4, 0X0);
    SD(ctx->r6, 0X8, ctx->r4);
    ctx->r7 = MEM_HU(ctx->r4, 0XC);
    do_swl(rdram, 0X11, ctx->r4, ctx->r5);
    ctx->r8 = MEM_WU(ctx->r4, 0X10);
}

TEST(RecompHelpers, MemoryAccessesOfDifferentWidthsSeeEachOther) {
    std::vector<uint8_t> rdram(64);
    const uint32_t words[5] = {0x11223344u, 0, 0, 0, 0xA1B2C3D4u};
    std::memcpy(rdram.data(), words, sizeof words);
    recomp_context ctx{};
    ctx.r4 = 0xFFFFFFFF80000000ull;
    ctx.r5 = 0xFFFFFFFFCAFEBABEull;
    mixed_width_accesses(rdram.data(), &ctx);
    EXPECT_EQ(ctx.r2, 0x11223344u);
    EXPECT_EQ(ctx.r3, 0xFFFFFFFFBABE3344ull);
    EXPECT_EQ(ctx.r6, 0xFFFFFFFFBABE33BEull);
    EXPECT_EQ(ctx.r7, 0xBABEu); // the upper half of the doubleword's low word
    EXPECT_EQ(ctx.r8, 0xA1CAFEBAu);
}

TEST(RecompHelpers, RelocatedImmediatesAndChecks) {
    int32_t locals[2] = {static_cast<int32_t>(0x80048000u), 0};
    int32_t refs[3] = {0, 0, static_cast<int32_t>(0x80001230u)};
    section_addresses = locals;
    reference_section_addresses = refs;
    // Bit 15 of the address set: the upper half is one more, so that adding
    // the sign-extended lower half lands on the address.
    const uint32_t upper = static_cast<uint32_t>(S32(RELOC_HI16(0, 0x10) << 16));
    const int32_t lower = (int16_t)RELOC_LO16(0, 0x10);
    EXPECT_EQ(upper, 0x80050000u);
    EXPECT_EQ(upper + static_cast<uint32_t>(lower), 0x80048010u);
    EXPECT_EQ(REF_RELOC_HI16(2, 0x20), 0x8000u);
    EXPECT_EQ(REF_RELOC_LO16(2, 0x20), 0x1250u);
    section_addresses = nullptr;
    reference_section_addresses = nullptr;

    recomp_context ctx{};
    ctx.fr_mode = 1;
    CHECK_FR(&ctx, 13); // allowed with FR set
    ctx.fr_mode = 0;
    CHECK_FR(&ctx, 12);
    EXPECT_EXIT(CHECK_FR(&ctx, 13), ::testing::ExitedWithCode(1),
                "Odd floating-point register f13 used with the FR bit clear");
}

} // namespace
