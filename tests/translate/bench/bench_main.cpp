// Speed of translated code: the same kernels natively, as MIPS code
// translated to C, and as MIPS code run by unicorn (no hooks, so its code
// translation runs at full speed).
//   translate_bench [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "elf_context.hpp"
#include "recomp.h"
#include "translated_table.hpp"

extern const translate_test::TranslatedProgram bench_program;

extern "C" {
void native_crc32_table(unsigned* table);
unsigned native_crc32_buffer(const unsigned char* p, unsigned n, const unsigned* table);
void native_quicksort(int* a, int lo, int hi);
void native_matmul64(const float* a, const float* b, float* c);
int native_interpret(const unsigned char* code, int n, int rounds);
}

// Runtime services of translated code (none is reached by the kernels).
extern "C" recomp_func_t* get_function(int32_t vram) {
    std::fprintf(stderr, "no function at 0x%08X\n", static_cast<uint32_t>(vram));
    std::exit(1);
}
extern "C" void switch_error(const char* func, uint32_t vram, uint32_t jtbl) {
    std::fprintf(stderr, "switch error in %s at 0x%08X (table 0x%08X)\n", func, vram, jtbl);
    std::exit(1);
}
extern "C" void do_break(uint32_t vram) {
    std::fprintf(stderr, "break at 0x%08X\n", vram);
    std::exit(1);
}
extern "C" void cop0_status_write(recomp_context* ctx, uint32_t value) { ctx->cop0_status = value; }
extern "C" gpr cop0_status_read(recomp_context* ctx) { return ctx->cop0_status; }
extern "C" void pause_self(uint8_t*) { std::exit(1); }
extern "C" void recomp_syscall_handler(uint8_t*, recomp_context*, int32_t) { std::exit(1); }

namespace {

// Guest addresses map to be[addr - kBase], and kSize is 8 << 20 = 8 MiB, so every address the
// benchmark uses must lie in 0x80000000..0x807FFFFF.
constexpr uint32_t kBase = 0x80000000u;
constexpr uint32_t kSize = 8u << 20;
// Stack pointer handed to both runners; the stack grows down from here into memory that no input
// region uses.
constexpr uint32_t kStack = 0x80700000u;
// Return address given to both runners; unicorn's emulation ends when the pc reaches this address.
constexpr uint32_t kStop = 0x807FFF00u;
// Input regions sit 1 MiB apart: the CRC data fills kData up to 0x80300000, the sort words use
// 400,000 bytes, and the matrices use 3 × 4096 × 4 = 49,152 bytes.
constexpr uint32_t kTable = 0x80100000u, kData = 0x80200000u, kSort = 0x80400000u, kMat = 0x80500000u,
                   kCode = 0x80600000u;
constexpr uint32_t kCrcBytes = 1u << 20;
constexpr int kSortWords = 100000;
constexpr int kProgramLength = 256, kRounds = 2000;

// Guest memory as the console sees it (big-endian bytes).
struct Guest {
    // Guest image in the console's byte order; unicorn gets it as is, and the translated code gets
    // the swizzled() copy.
    std::vector<uint8_t> be = std::vector<uint8_t>(kSize);
    // Stores v most significant byte first: v = 0x11223344 becomes the bytes 11 22 33 44 at addr.
    void word(uint32_t addr, uint32_t v) {
        uint8_t* p = &be[addr - kBase];
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }
    uint32_t word(uint32_t addr) const {
        const uint8_t* p = &be[addr - kBase];
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    // Reverses each aligned group of four bytes (i ^ 3 maps 0↔3 and 1↔2), so 11 22 33 44 becomes
    // 44 33 22 11 and a little-endian host load of an aligned word yields the guest value, as the
    // comparisons in main expect.
    std::vector<uint8_t> swizzled() const {
        std::vector<uint8_t> out(kSize);
        for (size_t i = 0; i < kSize; i++) {
            out[i] = be[i ^ 3];
        }
        return out;
    }
};

// Seconds per call of `fn`, the best of `repeats` samples. The first call is a
// warm-up (caches, the emulator's code translation); each sample then runs
// enough calls to last about 20 ms so that short kernels are not lost in the
// clock's resolution. `setup` (when given) runs before every call, untimed.
double seconds_per_call(const std::function<void()>& fn, int repeats, const std::function<void()>& setup = {}) {
    using clock = std::chrono::steady_clock;
    // Times one call only; setup, when given, runs before the clock starts.
    auto timed_call = [&] {
        if (setup) {
            setup();
        }
        const auto t0 = clock::now();
        fn();
        return std::chrono::duration<double>(clock::now() - t0).count();
    };
    const double first = timed_call();
    // Calls per sample target 20 ms: a first call of 0.5 ms gives 40 calls, and a call of 20 ms or
    // more gives 1. The 1e-7 floor keeps a zero first time from dividing by zero; 0.02 / 1e-7 =
    // 200,000 is then clamped to 100,000.
    const int calls = std::clamp(static_cast<int>(0.02 / std::max(first, 1e-7)), 1, 100000);
    // Starts far above any real time so the first sample always replaces it.
    double best = 1e9;
    for (int r = 0; r < repeats; r++) {
        double total = 0;
        // With a setup, each call is timed alone so the setup stays out of the total; without one,
        // the whole batch is timed once to keep clock reads out of short kernels.
        if (setup) {
            for (int i = 0; i < calls; i++) {
                total += timed_call();
            }
        } else {
            const auto t0 = clock::now();
            for (int i = 0; i < calls; i++) {
                fn();
            }
            total = std::chrono::duration<double>(clock::now() - t0).count();
        }
        best = std::min(best, total / calls);
    }
    return best;
}

// Builds a fresh zeroed context on every call, so no register state carries over between calls.
// Arguments go to r4 onward (at most four are passed here), sign-extended to 64 bits: 0x80100000
// becomes 0xFFFFFFFF80100000.
uint32_t call_translated(recomp_func_t* func, uint8_t* rdram, std::initializer_list<uint32_t> args) {
    recomp_context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // Indexes the context's registers as an array starting at r0, which relies on r0..r31 being
    // laid out consecutively.
    gpr* regs = &ctx.r0;
    int r = 4;
    for (uint32_t a : args) {
        regs[r++] = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(a)));
    }
    ctx.r29 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(kStack)));
    ctx.r31 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(kStop)));
    ctx.f_odd = &ctx.f0.u32h;
    func(rdram, &ctx);
    // The result is the low 32 bits of r2.
    return static_cast<uint32_t>(ctx.r2);
}

// Unlike call_translated, this reuses one engine whose memory and other registers persist between
// calls; only a0..a3 (at most four arguments), sp and ra are set.
uint32_t call_unicorn(uc_engine* uc, uint32_t entry, std::initializer_list<uint32_t> args) {
    static const int ids[] = {UC_MIPS_REG_A0, UC_MIPS_REG_A1, UC_MIPS_REG_A2, UC_MIPS_REG_A3};
    int i = 0;
    for (uint32_t a : args) {
        int32_t v = static_cast<int32_t>(a);
        uc_reg_write(uc, ids[i++], &v);
    }
    int32_t sp = static_cast<int32_t>(kStack), ra = static_cast<int32_t>(kStop);
    uc_reg_write(uc, UC_MIPS_REG_SP, &sp);
    uc_reg_write(uc, UC_MIPS_REG_RA, &ra);
    // Runs from entry until the pc reaches kStop, with no time or instruction limit; any engine
    // error prints the stopping pc and ends the process.
    if (uc_err err = uc_emu_start(uc, entry, kStop, 0, 0); err != UC_ERR_OK) {
        std::fprintf(stderr, "entry 0x%08X: ", entry);
        int32_t pc = 0;
        uc_reg_read(uc, UC_MIPS_REG_PC, &pc);
        std::fprintf(stderr, "unicorn stopped at 0x%08X: %s\n", static_cast<uint32_t>(pc), uc_strerror(err));
        std::exit(1);
    }
    int32_t v0 = 0;
    uc_reg_read(uc, UC_MIPS_REG_V0, &v0);
    return static_cast<uint32_t>(v0);
}

} // namespace

int main(int argc, char** argv) {
    // Repeat count comes from the first argument, at least 1, or 5 when none is given.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    translate_test::LoadedElf elf;
    std::string error;
    if (!translate_test::load_elf(KRVL_BENCH_ELF, elf, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Looks up a symbol's address in the ELF's function list and ends the process if the symbol is
    // absent.
    auto entry = [&](const char* symbol) {
        for (const auto& f : elf.functions) {
            if (f.symbol == symbol) {
                return f.vram;
            }
        }
        std::fprintf(stderr, "no symbol %s\n", symbol);
        std::exit(1);
    };
    // Maps a symbol to its address and then to the translated host function with that address; if
    // no entry matches, it exits with status 1 and prints nothing.
    auto translated = [&](const char* symbol) {
        const uint32_t vram = entry(symbol);
        for (size_t i = 0; i < bench_program.count; i++) {
            if (bench_program.functions[i].vram == vram) {
                return bench_program.functions[i].func;
            }
        }
        std::exit(1);
    };

    // Fixed seed, so every run benchmarks the same inputs.
    std::mt19937 rng(12345);
    std::vector<uint8_t> crc_data(kCrcBytes);
    for (auto& b : crc_data) b = static_cast<uint8_t>(rng());
    std::vector<int> sort_data(kSortWords);
    for (auto& v : sort_data) v = static_cast<int>(rng());
    std::vector<float> mat(2 * 64 * 64);
    for (auto& v : mat) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    std::vector<uint8_t> program(kProgramLength);
    // Bytecode values are limited to 0..10.
    for (auto& b : program) b = static_cast<uint8_t>(rng() % 11);
    std::vector<unsigned> table(256);
    // The table is computed natively and then copied into guest memory, so all three runners use
    // identical table contents.
    native_crc32_table(table.data());

    Guest guest;
    // The ELF image is placed at its own load address; the input regions below are then written at
    // their fixed addresses.
    std::memcpy(&guest.be[elf.base - kBase], elf.image.data(), elf.image.size());
    for (int i = 0; i < 256; i++) guest.word(kTable + 4 * i, table[i]);
    std::memcpy(&guest.be[kData - kBase], crc_data.data(), crc_data.size());
    for (int i = 0; i < kSortWords; i++) guest.word(kSort + 4 * i, static_cast<uint32_t>(sort_data[i]));
    for (size_t i = 0; i < mat.size(); i++) {
        uint32_t bits;
        // Each float's bit pattern is stored as a big-endian word: matrix a starts at kMat, b at
        // kMat + 16,384, and the product c after both.
        std::memcpy(&bits, &mat[i], 4);
        guest.word(kMat + 4 * static_cast<uint32_t>(i), bits);
    }
    std::memcpy(&guest.be[kCode - kBase], program.data(), program.size());

    // Translated memory is snapshotted once here; later writes to guest.be do not reach rdram.
    std::vector<uint8_t> rdram = guest.swizzled();
    uc_engine* uc = nullptr;
    uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc);
    uc_mem_map(uc, kBase, kSize, UC_PROT_ALL);
    // Unicorn gets the big-endian image, so both runners start from the same contents.
    uc_mem_write(uc, kBase, guest.be.data(), guest.be.size());

    struct Row {
        const char* name;
        double native, translated, unicorn;
        bool agree;
    };
    std::vector<Row> rows;

    { // CRC-32 over 1 MiB
        // Each timed call overwrites these, so the agree check uses the results of the last call.
        unsigned n = 0, t = 0, u = 0;
        recomp_func_t* const func = translated("crc32_buffer");
        const uint32_t start = entry("crc32_buffer");
        // Translated and emulated calls read the same data from the guest region at kData.
        const double tn = seconds_per_call([&] { n = native_crc32_buffer(crc_data.data(), kCrcBytes, table.data()); }, repeats);
        const double tt = seconds_per_call([&] { t = call_translated(func, rdram.data(), {kData, kCrcBytes, kTable}); }, repeats);
        const double tu = seconds_per_call([&] { u = call_unicorn(uc, start, {kData, kCrcBytes, kTable}); }, repeats);
        // The row agrees only if all three CRCs are equal.
        rows.push_back({"CRC-32 over 1 MiB", tn, tt, tu, n == t && t == u});
    }
    { // quicksort of 100,000 words (each call sorts a fresh copy, copied untimed)
        // Empty until the setup copies sort_data into it before each native call.
        std::vector<int> work;
        recomp_func_t* const func = translated("quicksort");
        const uint32_t start = entry("quicksort");
        // Unsorted translated memory, used to restore only the 400,000 sort bytes before each
        // translated call.
        const std::vector<uint8_t> sort_rdram = rdram;
        const double tn = seconds_per_call([&] { native_quicksort(work.data(), 0, kSortWords - 1); }, repeats,
                                           [&] { work = sort_data; });
        const double tt = seconds_per_call([&] { call_translated(func, rdram.data(), {kSort, 0, kSortWords - 1}); },
                                           repeats, [&] {
                                               std::memcpy(&rdram[kSort - kBase], &sort_rdram[kSort - kBase],
                                                           4 * kSortWords);
                                           });
        const double tu = seconds_per_call([&] { call_unicorn(uc, start, {kSort, 0, kSortWords - 1}); }, repeats,
                                           [&] { uc_mem_write(uc, kSort, &guest.be[kSort - kBase], 4 * kSortWords); });
        bool agree = true;
        // Checks every 997th word, i = 0, 997, ..., 99,700, which is 101 samples.
        for (int i = 0; i < kSortWords; i += 997) {
            uint8_t b[4];
            uc_mem_read(uc, kSort + 4 * i, b, 4);
            // Unicorn memory is decoded as big-endian, translated memory is read as a host word,
            // and the native value comes from work.
            const uint32_t uv = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
            uint32_t tv;
            std::memcpy(&tv, &rdram[kSort - kBase + 4 * i], 4);
            agree = agree && uv == tv && tv == static_cast<uint32_t>(work[i]);
        }
        rows.push_back({"quicksort of 100,000 words", tn, tt, tu, agree});
    }
    { // 64x64 single-precision matrix multiply
        std::vector<float> out(64 * 64);
        recomp_func_t* const func = translated("matmul64");
        const uint32_t start = entry("matmul64");
        // c = kMat + 32,768, just past a's and b's 4096 floats each.
        const uint32_t c = kMat + 2 * 4096 * 4;
        const double tn = seconds_per_call([&] { native_matmul64(mat.data(), mat.data() + 4096, out.data()); }, repeats);
        const double tt = seconds_per_call([&] { call_translated(func, rdram.data(), {kMat, kMat + 4096 * 4, c}); }, repeats);
        const double tu = seconds_per_call([&] { call_unicorn(uc, start, {kMat, kMat + 4096 * 4, c}); }, repeats);
        bool agree = true;
        // Every 37th element (0..4070, 111 checks) is compared by bit pattern, so any rounding
        // difference marks the row DIFFER.
        for (int i = 0; i < 4096; i += 37) {
            uint8_t b[4];
            uc_mem_read(uc, c + 4 * i, b, 4);
            const uint32_t uv = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
            uint32_t tv, nv;
            std::memcpy(&tv, &rdram[c - kBase + 4 * i], 4);
            std::memcpy(&nv, &out[i], 4);
            agree = agree && uv == tv && tv == nv;
        }
        rows.push_back({"64x64 float matrix multiply", tn, tt, tu, agree});
    }
    { // bytecode interpreter
        int n = 0;
        uint32_t t = 0, u = 0;
        recomp_func_t* const func = translated("interpret");
        const uint32_t start = entry("interpret");
        const double tn = seconds_per_call([&] { n = native_interpret(program.data(), kProgramLength, kRounds); }, repeats);
        const double tt = seconds_per_call([&] { t = call_translated(func, rdram.data(), {kCode, kProgramLength, kRounds}); }, repeats);
        const double tu = seconds_per_call([&] { u = call_unicorn(uc, start, {kCode, kProgramLength, kRounds}); }, repeats);
        // The native result is an int and is converted to uint32_t before comparing.
        rows.push_back({"bytecode interpreter (switch)", tn, tt, tu, static_cast<uint32_t>(n) == t && t == u});
    }
    uc_close(uc);

    std::printf("%-32s %12s %12s %12s %12s %14s %s\n", "kernel", "native ms", "translated", "unicorn ms",
                "transl/native", "unicorn/transl", "results");
    bool all_agree = true;
    for (const Row& r : rows) {
        // Times are printed in milliseconds; the two ratio columns are translated over native and
        // unicorn over translated.
        std::printf("%-32s %12.3f %12.3f %12.3f %12.2fx %13.1fx %s\n", r.name, r.native * 1e3, r.translated * 1e3,
                    r.unicorn * 1e3, r.translated / r.native, r.unicorn / r.translated, r.agree ? "agree" : "DIFFER");
        all_agree = all_agree && r.agree;
    }
    // Exits with status 1 when any row's results differ.
    return all_agree ? 0 : 1;
}
