// The corpus through the live generator against the same C functions
// compiled for the host: integer, memory, call and floating-point kernels
// called with the o32 conventions (arguments in a0 to a3, f12 and f14;
// results in v0 and f0, FR clear). No emulator is involved, so the Windows
// build runs it under wine, on the Win64 calling convention.
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "D64Ovodir/live_generator.hpp"
#include "elf_context.hpp"
#include "recomp.h"

extern "C" {
// The host-compiled corpus functions with C linkage. fsqrt appears under its renamed name.
typedef unsigned int u32;
typedef int s32;
typedef unsigned char u8;
s32 sum_loop(s32 n);
u32 crc32_words(const u8* p, u32 n);
s32 collatz(u32 n);
void sort_words(s32* a, s32 n);
s32 dispatch(s32 op, s32 a, s32 b);
s32 interp(const u8* code, s32 n, s32 x);
s32 calls(s32 a, s32 b);
s32 tail_call(s32 a);
s32 call_pointer(u32 i, s32 a);
s32 recursive_fib(s32 n);
u32 mulhi(u32 a, u32 b);
s32 mulhi_signed(s32 a, s32 b);
s32 divide(s32 a, s32 b, s32* rem);
u32 divide_unsigned(u32 a, u32 b, u32* rem);
float fpoly(float x);
double dpoly(double x);
s32 float_to_int(float x);
s32 double_to_int(double x);
float int_to_float(s32 x);
double int_to_double(s32 x);
s32 fcompare(float a, float b);
s32 dcompare(double a, double b);
float corpus_fsqrt(float a);
double dsqrt(double a);
s32 find_byte(const u8* p, s32 n, u8 value);
}

namespace {

// Guest RAM is 1 MiB from kRamBase. The stack top is 960 KiB in and the scratch area 512 KiB in,
// both inside it.
constexpr uint32_t kRamBase = 0x80000000u;
constexpr uint32_t kRamSize = 1u << 20;
constexpr uint32_t kStackTop = 0x800F0000u;
constexpr uint32_t kScratch = 0x80080000u;
constexpr int A0 = 4, V0 = 2, SP = 29;

// output.functions is indexed like elf.functions; lookup and call rely on that.
struct LiveCorpus {
    translate_test::LoadedElf elf;
    D64Ovodir::LiveGeneratorOutput output;
};

// Set by corpus(), so lookup, a plain function pointer with no context argument, can reach the
// corpus.
const LiveCorpus* g_corpus = nullptr;

// Given to the generator as get_function. It maps a guest address to the host function at the same
// index and aborts on an address where no corpus function starts.
D64Ovodir::HostFunction* lookup(int32_t vram) {
    const auto& functions = g_corpus->elf.functions;
    for (size_t i = 0; i < functions.size(); i++) {
        if (functions[i].vram == static_cast<uint32_t>(vram)) return g_corpus->output.functions[i];
    }
    std::abort();
}

const LiveCorpus& corpus() {
    // Built once, on first use. If the ELF does not load, a failure is recorded and an empty
    // corpus is returned, so each later call fails with "no function".
    static std::unique_ptr<LiveCorpus> built = [] {
        auto c = std::make_unique<LiveCorpus>();
        std::string error;
        if (!translate_test::load_elf(KRVL_LIVE_CORPUS_ELF, c->elf, error)) {
            ADD_FAILURE() << error;
            return c;
        }
        const D64Ovodir::Context context = translate_test::build_context(c->elf, "corpus_");
        D64Ovodir::LiveGeneratorInputs inputs;
        inputs.get_function = &lookup;
        // Any switch error ends the test process.
        inputs.switch_error = [](const char*, uint32_t, uint32_t) { std::abort(); };
        D64Ovodir::LiveGenerator generator(context.functions.size(), inputs);
        std::vector<std::vector<uint32_t>> statics(1);
        std::ostringstream text;
        for (size_t i = 0; i < context.functions.size(); i++) {
            EXPECT_TRUE(D64Ovodir::recompile_function_live(generator, context, i, text, statics, false))
                << context.functions[i].name;
        }
        // Called after every function has been recompiled; its output holds the host functions.
        c->output = generator.finish();
        EXPECT_TRUE(c->output.good);
        return c;
    }();
    // Set on every call; the pointer stays valid because the static owns the corpus.
    g_corpus = built.get();
    return *built;
}

// Guest memory and registers for one call.
struct Guest {
    // Each Guest has its own zeroed RAM and context, so calls share no state.
    std::vector<uint8_t> rdram = std::vector<uint8_t>(kRamSize);
    recomp_context ctx{};
    Guest() {
        const LiveCorpus& c = corpus();
        for (size_t i = 0; i < c.elf.image.size(); i++) {
            // XOR 3 reverses the bytes within each word, so word() can read an aligned guest word
            // with a plain memcpy on a little-endian host.
            rdram[(c.elf.base - kRamBase + i) ^ 3] = c.elf.image[i];
        }
        ctx.f_odd = &ctx.f0.u32h;
        // sp is sign-extended: 0x800F0000 becomes 0xFFFFFFFF800F0000.
        reg(SP) = static_cast<uint64_t>(int64_t{int32_t(kStackTop)});
    }
    // Indexes from r0, so it needs r0 to r31 laid out one after another.
    uint64_t& reg(int n) { return (&ctx.r0)[n]; }
    // Fills registers from a0 upward, each word sign-extended; values beyond four go on into the
    // registers after a3.
    void args(const std::vector<uint32_t>& values) {
        int n = A0;
        for (uint32_t v : values) reg(n++) = static_cast<uint64_t>(int64_t{static_cast<int32_t>(v)});
    }
    // Uses the same XOR 3 as the image load, so guest byte order matches the data given.
    void bytes(uint32_t addr, const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++) rdram[(addr - kRamBase + i) ^ 3] = p[i];
    }
    // Reads without reordering, since aligned words are kept in host order; addr must be a
    // multiple of 4.
    uint32_t word(uint32_t addr) const {
        uint32_t v;
        std::memcpy(&v, &rdram[addr - kRamBase], 4);
        return v;
    }
    void word(uint32_t addr, uint32_t v) { std::memcpy(&rdram[addr - kRamBase], &v, 4); }
    // Finds the symbol, runs its host function on this guest's memory and context, and returns the
    // low 32 bits of v0.
    uint32_t call(const char* symbol) {
        const LiveCorpus& c = corpus();
        for (size_t i = 0; i < c.elf.functions.size(); i++) {
            if (c.elf.functions[i].symbol == symbol) {
                c.output.functions[i](rdram.data(), &ctx);
                return static_cast<uint32_t>(reg(V0));
            }
        }
        ADD_FAILURE() << "no function " << symbol;
        return 0;
    }
};

// Twenty rounds of random arguments; every row is checked against the host compilation of the same
// function.
TEST(LiveCorpus, IntegerAndCallKernelsMatchTheHostCompiler) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 20; round++) {
        const auto a = static_cast<int32_t>(rng()), b = static_cast<int32_t>(rng());
        const auto small = static_cast<int32_t>(rng() % 300);
        struct Row {
            const char* symbol;
            std::vector<uint32_t> args;
            uint32_t expected;
        };
        // A zero divisor is replaced by 7, since the host's division by zero is undefined.
        const int32_t divisor = b == 0 ? 7 : b;
        const std::vector<Row> rows = {
            {"sum_loop", {uint32_t(small)}, uint32_t(sum_loop(small))},
            {"collatz", {uint32_t(small + 1)}, uint32_t(collatz(uint32_t(small + 1)))},
            {"dispatch", {uint32_t(round % 12), uint32_t(a), uint32_t(b)}, uint32_t(dispatch(round % 12, a, b))},
            {"calls", {uint32_t(small), uint32_t(b % 1000)}, uint32_t(calls(small, b % 1000))},
            {"tail_call", {uint32_t(a)}, uint32_t(tail_call(a))},
            {"call_pointer", {uint32_t(round % 8), uint32_t(a)}, uint32_t(call_pointer(round % 8, a))},
            {"recursive_fib", {uint32_t(round % 15)}, uint32_t(recursive_fib(round % 15))},
            {"mulhi", {uint32_t(a), uint32_t(b)}, mulhi(a, b)},
            {"mulhi_signed", {uint32_t(a), uint32_t(b)}, uint32_t(mulhi_signed(a, b))},
        };
        for (const Row& row : rows) {
            Guest g;
            g.args(row.args);
            EXPECT_EQ(g.call(row.symbol), row.expected) << row.symbol << " round " << round;
        }
        // Division with the remainder stored through a pointer.
        s32 rem = 0;
        // The host computes its own quotient and remainder. The guest stores its remainder at
        // kScratch, which word() reads back.
        const s32 quotient = divide(a, divisor, &rem);
        Guest g;
        g.args({uint32_t(a), uint32_t(divisor), kScratch});
        EXPECT_EQ(g.call("divide"), uint32_t(quotient));
        EXPECT_EQ(g.word(kScratch), uint32_t(rem));
        u32 urem = 0;
        const u32 uquotient = divide_unsigned(uint32_t(a), uint32_t(divisor), &urem);
        Guest u;
        u.args({uint32_t(a), uint32_t(divisor), kScratch});
        EXPECT_EQ(u.call("divide_unsigned"), uquotient);
        EXPECT_EQ(u.word(kScratch), urem);
    }
}

TEST(LiveCorpus, MemoryKernelsMatchTheHostCompiler) {
    std::mt19937 rng(77);
    for (int round = 0; round < 10; round++) {
        std::vector<uint8_t> data(200);
        for (auto& v : data) v = static_cast<uint8_t>(rng() % 11);
        // Offsets 0 to 3 place the data at every byte alignment.
        const uint32_t offset = round % 4;
        {
            Guest g;
            g.bytes(kScratch + offset, data.data(), data.size());
            g.args({kScratch + offset, 150});
            EXPECT_EQ(g.call("crc32_words"), crc32_words(data.data(), 150));
        }
        {
            Guest g;
            g.bytes(kScratch + offset, data.data(), data.size());
            // round * 7 reaches at most 63, inside the 200 bytes.
            g.args({kScratch + offset, 150, data[round * 7]});
            EXPECT_EQ(g.call("find_byte"), uint32_t(find_byte(data.data(), 150, data[round * 7])));
        }
        {
            Guest g;
            // interp reads 120 bytes of values 0 to 10 as its code.
            g.bytes(kScratch, data.data(), data.size());
            const uint32_t x = uint32_t(rng());
            g.args({kScratch, 120, x});
            EXPECT_EQ(g.call("interp"), uint32_t(interp(data.data(), 120, s32(x))));
        }
        {
            std::vector<s32> words(40);
            for (auto& w : words) w = static_cast<s32>(rng());
            Guest g;
            // Stored as native words, which is how the guest's aligned loads see them.
            for (size_t i = 0; i < words.size(); i++) g.word(kScratch + 4 * uint32_t(i), uint32_t(words[i]));
            g.args({kScratch, uint32_t(words.size())});
            g.call("sort_words");
            sort_words(words.data(), s32(words.size()));
            for (size_t i = 0; i < words.size(); i++) {
                EXPECT_EQ(g.word(kScratch + 4 * uint32_t(i)), uint32_t(words[i])) << i;
            }
        }
    }
}

TEST(LiveCorpus, FloatKernelsMatchTheHostCompiler) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    // Copies the value's bits into a uint64, so results are compared bit for bit; -0 differs from
    // 0.
    auto bits = [](auto v) {
        uint64_t out = 0;
        std::memcpy(&out, &v, sizeof v);
        return out;
    };
    for (int round = 0; round < 30; round++) {
        // Every third round y equals x, and dy equals dx, so the comparisons also cover equal
        // operands.
        const float x = dist(rng), y = (round % 3 == 0) ? x : dist(rng);
        const double dx = x * 1.000001, dy = (round % 3 == 0) ? dx : y * 0.999;
        Guest g;
        g.ctx.f12.fl = x;
        g.call("fpoly");
        EXPECT_EQ(bits(g.ctx.f0.fl), bits(fpoly(x))) << x;
        g.ctx.f12.fl = std::fabs(x);
        g.call("fsqrt");
        EXPECT_EQ(bits(g.ctx.f0.fl), bits(corpus_fsqrt(std::fabs(x))));
        g.ctx.f12.fl = x * 1000.0f;
        EXPECT_EQ(g.call("float_to_int"), uint32_t(float_to_int(x * 1000.0f)));
        g.ctx.f12.fl = x;
        g.ctx.f14.fl = y;
        EXPECT_EQ(g.call("fcompare"), uint32_t(fcompare(x, y)));
        g.ctx.f12.d = dx;
        g.call("dpoly");
        EXPECT_EQ(bits(g.ctx.f0.d), bits(dpoly(dx))) << dx;
        g.ctx.f12.d = std::fabs(dx);
        g.call("dsqrt");
        EXPECT_EQ(bits(g.ctx.f0.d), bits(dsqrt(std::fabs(dx))));
        g.ctx.f12.d = dx * 1e6;
        EXPECT_EQ(g.call("double_to_int"), uint32_t(double_to_int(dx * 1e6)));
        g.ctx.f12.d = dx;
        g.ctx.f14.d = dy;
        EXPECT_EQ(g.call("dcompare"), uint32_t(dcompare(dx, dy)));
        // The integer conversions take their argument in a0 and return in f0.
        const auto n = static_cast<int32_t>(rng());
        g.args({uint32_t(n)});
        g.call("int_to_float");
        EXPECT_EQ(bits(g.ctx.f0.fl), bits(int_to_float(n)));
        g.args({uint32_t(n)});
        g.call("int_to_double");
        EXPECT_EQ(bits(g.ctx.f0.d), bits(int_to_double(n)));
    }
}

} // namespace
