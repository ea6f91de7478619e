// The translation speed suite through the live generator, beside the same
// kernels compiled natively, translated to C and run by unicorn (no hooks,
// so its own code translation runs at full speed); and the live generator's
// compile throughput in MIPS instructions per second, `finish` included.
// Compare in one run: live/native and live/C-path ratios per kernel.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include "D64Ovodir/live_generator.hpp"
#include "elf_context.hpp"
#include "recomp.h"
#include "translated_table.hpp"

// The C-path functions, which func() searches by vram for every path except Live.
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
    // Each runtime stub reports and exits with status 1, so a kernel that strays into runtime
    // services ends the run instead of timing a wrong result.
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
// The status register lives only in the context, so each call() starts from zero.
extern "C" void cop0_status_write(recomp_context* ctx, uint32_t value) { ctx->cop0_status = value; }
extern "C" gpr cop0_status_read(recomp_context* ctx) { return ctx->cop0_status; }
extern "C" void pause_self(uint8_t*) { std::exit(1); }
extern "C" void recomp_syscall_handler(uint8_t*, recomp_context*, int32_t) { std::exit(1); }

namespace {

constexpr uint32_t kBase = 0x80000000u;
constexpr uint32_t kSize = 8u << 20;
constexpr uint32_t kStack = 0x80700000u;
constexpr uint32_t kReturn = 0x807FFF00u;
constexpr uint32_t kTable = 0x80100000u, kData = 0x80200000u, kSort = 0x80400000u, kMat = 0x80500000u,
                   kCode = 0x80600000u;
constexpr uint32_t kCrcBytes = 1u << 20;
constexpr int kSortWords = 100000;
constexpr int kProgramLength = 256, kRounds = 2000;

enum class Path { Native, CText, Live, Unicorn };

// The live generator gets the same stubs the C path links against, so both translated paths reach
// identical services.
D64Ovodir::LiveGeneratorInputs runtime_inputs() {
    D64Ovodir::LiveGeneratorInputs inputs;
    inputs.cop0_status_write = &cop0_status_write;
    inputs.cop0_status_read = &cop0_status_read;
    inputs.switch_error = &switch_error;
    inputs.do_break = &do_break;
    inputs.get_function = &get_function;
    inputs.syscall_handler = &recomp_syscall_handler;
    inputs.pause_self = &pause_self;
    return inputs;
}

// Functions are translated in context order, so live.functions[i] belongs to context.functions[i].
// The text stream and statics are collected but not read here. Any failure exits.
D64Ovodir::LiveGeneratorOutput compile_live(const D64Ovodir::Context& context) {
    D64Ovodir::LiveGenerator generator(context.functions.size(), runtime_inputs());
    std::vector<std::vector<uint32_t>> statics(context.sections.size());
    std::ostringstream text;
    for (size_t i = 0; i < context.functions.size(); i++) {
        if (!D64Ovodir::recompile_function_live(generator, context, i, text, statics, false)) {
            std::fprintf(stderr, "live translation of %s failed\n", context.functions[i].name.c_str());
            std::exit(1);
        }
    }
    return generator.finish();
}

// Built once by suite(): the loaded ELF, both translations, the host inputs, guest memory in two
// byte orders, and the emulator.
struct Suite {
    translate_test::LoadedElf elf;
    D64Ovodir::Context context;
    D64Ovodir::LiveGeneratorOutput live;
    std::vector<uint8_t> crc_data = std::vector<uint8_t>(kCrcBytes);
    std::vector<int> sort_data = std::vector<int>(kSortWords);
    std::vector<float> mat = std::vector<float>(2 * 64 * 64);
    std::vector<uint8_t> program = std::vector<uint8_t>(kProgramLength);
    std::vector<unsigned> table = std::vector<unsigned>(256);
    std::vector<uint8_t> rdram = std::vector<uint8_t>(kSize); // swizzled guest memory
    // A copy of rdram taken after setup; the C and live quicksort runs restore their input region
    // from it.
    std::vector<uint8_t> rdram_start;
    std::vector<uint8_t> guest_bytes;  // the start state as the console sees it
    uc_engine* emulator = nullptr;

    Suite() {
        std::string error;
        if (!translate_test::load_elf(KRVL_BENCH_ELF, elf, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        // The "bench_" prefix must match the one func() passes to function_name.
        context = translate_test::build_context(elf, "bench_");
        live = compile_live(context);
        if (!live.good) {
            std::fprintf(stderr, "live batch failed\n");
            std::exit(1);
        }
        // A fixed seed and a fixed fill order give the same inputs on every run.
        std::mt19937 rng(12345);
        for (auto& b : crc_data) b = static_cast<uint8_t>(rng());
        for (auto& v : sort_data) v = static_cast<int>(rng());
        for (auto& v : mat) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        // Opcodes 0..10 reach cases 0..9 of the interpreter and its default.
        for (auto& b : program) b = static_cast<uint8_t>(rng() % 11);
        native_crc32_table(table.data());
        // Host-order words: bytes at XOR 3 of their guest offsets.
        auto put_bytes = [&](uint32_t addr, const uint8_t* bytes, size_t n) {
            // Within each 4-byte word the bytes are reversed: guest offset 0 lands at index 3,
            // offset 5 at index 6.
            for (size_t i = 0; i < n; i++) rdram[(addr - kBase + i) ^ 3] = bytes[i];
        };
        // A whole word goes in with memcpy in host order, the layout put_bytes produces byte by
        // byte.
        auto put_word = [&](uint32_t addr, uint32_t v) { std::memcpy(&rdram[addr - kBase], &v, 4); };
        put_bytes(elf.base, elf.image.data(), elf.image.size());
        for (int i = 0; i < 256; i++) put_word(kTable + 4 * i, table[i]);
        put_bytes(kData, crc_data.data(), crc_data.size());
        for (int i = 0; i < kSortWords; i++) put_word(kSort + 4 * i, static_cast<uint32_t>(sort_data[i]));
        for (size_t i = 0; i < mat.size(); i++) {
            uint32_t bits;
            std::memcpy(&bits, &mat[i], 4);
            put_word(kMat + 4 * static_cast<uint32_t>(i), bits);
        }
        put_bytes(kCode, program.data(), program.size());
        // Snapshot taken after all inputs are placed, before any kernel runs.
        rdram_start = rdram;
        guest_bytes.resize(kSize);
        // Undoes the swizzle: guest byte i is rdram[i ^ 3], giving the big-endian image unicorn
        // expects.
        for (size_t i = 0; i < kSize; i++) guest_bytes[i] = rdram[i ^ 3];
        start_emulator();
    }

    void start_emulator() {
        // 8 MiB of memory is mapped at kBase for a big-endian MIPS32 core; a failure of either
        // call exits.
        if (uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &emulator) != UC_ERR_OK ||
            uc_mem_map(emulator, kBase, kSize, UC_PROT_ALL) != UC_ERR_OK) {
            std::fprintf(stderr, "unicorn could not be started\n");
            std::exit(1);
        }
        uc_mem_write(emulator, kBase, guest_bytes.data(), guest_bytes.size());
    }

    // Finds the kernel's index by the name build_context gave its vram. An unknown name leaves
    // index equal to the function count, so at() throws. Any path other than Live is looked up by
    // vram in bench_program, and exits if the vram is absent.
    recomp_func_t* func(Path path, const char* symbol) const {
        size_t index = 0;
        for (const D64Ovodir::Function& f : context.functions) {
            if (f.name == translate_test::function_name("bench_", symbol_vram(symbol))) break;
            index++;
        }
        if (path == Path::Live) return live.functions.at(index);
        for (size_t i = 0; i < bench_program.count; i++) {
            if (bench_program.functions[i].vram == symbol_vram(symbol)) return bench_program.functions[i].func;
        }
        std::exit(1);
    }
    uint32_t symbol_vram(const char* symbol) const {
        for (const auto& f : elf.functions) {
            if (f.symbol == symbol) return f.vram;
        }
        std::fprintf(stderr, "no symbol %s\n", symbol);
        std::exit(1);
    }
    // Runs a translated function on a zeroed context. Arguments go to r4 upward, with each
    // sign-extended to 64 bits. sp and ra get fixed addresses. The result is r2 truncated to 32
    // bits. The kernels pass at most three arguments.
    uint32_t call(recomp_func_t* f, std::initializer_list<uint32_t> args) {
        recomp_context ctx;
        std::memset(&ctx, 0, sizeof ctx);
        gpr* regs = &ctx.r0;
        int r = 4;
        for (uint32_t a : args) regs[r++] = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(a)));
        ctx.r29 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(kStack)));
        ctx.r31 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(kReturn)));
        // f_odd must point into this context before the call; here it is the upper half of f0.
        ctx.f_odd = &ctx.f0.u32h;
        f(rdram.data(), &ctx);
        return static_cast<uint32_t>(ctx.r2);
    }
    uint32_t emulate(const char* symbol, std::initializer_list<uint32_t> args) {
        static const int argument_registers[] = {UC_MIPS_REG_A0, UC_MIPS_REG_A1, UC_MIPS_REG_A2, UC_MIPS_REG_A3};
        int next = 0;
        for (uint32_t a : args) {
            const int32_t value = static_cast<int32_t>(a);
            uc_reg_write(emulator, argument_registers[next++], &value);
        }
        const int32_t stack = static_cast<int32_t>(kStack), return_address = static_cast<int32_t>(kReturn);
        uc_reg_write(emulator, UC_MIPS_REG_SP, &stack);
        uc_reg_write(emulator, UC_MIPS_REG_RA, &return_address);
        // Execution starts at the symbol's vram and stops when the pc reaches kReturn, the address
        // ra holds, with no timeout and no instruction limit.
        if (const uc_err err = uc_emu_start(emulator, symbol_vram(symbol), kReturn, 0, 0); err != UC_ERR_OK) {
            std::fprintf(stderr, "unicorn stopped in %s: %s\n", symbol, uc_strerror(err));
            std::exit(1);
        }
        int32_t result = 0;
        uc_reg_read(emulator, UC_MIPS_REG_V0, &result);
        return static_cast<uint32_t>(result);
    }
    // A word of guest memory after a run on the given path.
    uint32_t guest_word(Path path, uint32_t address) const {
        uint32_t value = 0;
        if (path == Path::Unicorn) {
            uint8_t bytes[4];
            uc_mem_read(emulator, address, bytes, 4);
            return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
        }
        std::memcpy(&value, &rdram[address - kBase], 4);
        return value;
    }
};

// Function-local static: the ELF load, live compile and data setup happen on first use.
Suite& suite() {
    static Suite s;
    return s;
}

uint32_t run_crc(Path path) {
    Suite& s = suite();
    // The native path reads host copies of the data; the guest paths pass the addresses where the
    // Suite placed the same data.
    if (path == Path::Native) return native_crc32_buffer(s.crc_data.data(), kCrcBytes, s.table.data());
    if (path == Path::Unicorn) return s.emulate("crc32_buffer", {kData, kCrcBytes, kTable});
    return s.call(s.func(path, "crc32_buffer"), {kData, kCrcBytes, kTable});
}

uint32_t run_interpret(Path path) {
    Suite& s = suite();
    if (path == Path::Native) return static_cast<uint32_t>(native_interpret(s.program.data(), kProgramLength, kRounds));
    if (path == Path::Unicorn) return s.emulate("interpret", {kCode, kProgramLength, kRounds});
    return s.call(s.func(path, "interpret"), {kCode, kProgramLength, kRounds});
}

void run_matmul(Path path, std::vector<float>& out) {
    Suite& s = suite();
    if (path == Path::Native) {
        native_matmul64(s.mat.data(), s.mat.data() + 4096, out.data());
        return;
    }
    if (path == Path::Unicorn) {
        // Matrix a sits at kMat, b 4096 floats (16384 bytes) later and c after b. Guest paths
        // leave their result there, not in out.
        s.emulate("matmul64", {kMat, kMat + 4096 * 4, kMat + 2 * 4096 * 4});
        return;
    }
    s.call(s.func(path, "matmul64"), {kMat, kMat + 4096 * 4, kMat + 2 * 4096 * 4});
}

// The sorted words after a quicksort of the start data on one path.
std::vector<int> run_quicksort(Path path) {
    Suite& s = suite();
    if (path == Path::Native) {
        std::vector<int> work = s.sort_data;
        native_quicksort(work.data(), 0, kSortWords - 1);
        return work;
    }
    if (path == Path::Unicorn) {
        // The unsorted words are written back first, since an earlier run left this region sorted.
        uc_mem_write(s.emulator, kSort, &s.guest_bytes[kSort - kBase], 4 * kSortWords);
        s.emulate("quicksort", {kSort, 0, kSortWords - 1});
    } else {
        std::memcpy(&s.rdram[kSort - kBase], &s.rdram_start[kSort - kBase], 4 * kSortWords);
        s.call(s.func(path, "quicksort"), {kSort, 0, kSortWords - 1});
    }
    std::vector<int> sorted(kSortWords);
    for (int i = 0; i < kSortWords; i++) {
        // Reading through guest_word gives the same ints from either memory layout.
        sorted[i] = static_cast<int>(s.guest_word(path, kSort + 4 * static_cast<uint32_t>(i)));
    }
    return sorted;
}

// Results of the four paths must agree before anything is timed.
void check_agreement() {
    // Runs once per process, on the first BM_Crc32 call, the only caller.
    static bool checked = false;
    if (checked) {
        return;
    }
    checked = true;
    Suite& s = suite();
    const std::vector<int> sorted = run_quicksort(Path::Native);
    for (Path p : {Path::CText, Path::Live, Path::Unicorn}) {
        // Any mismatch on any non-native path exits before timing.
        if (run_crc(p) != run_crc(Path::Native) || run_interpret(p) != run_interpret(Path::Native) ||
            run_quicksort(p) != sorted) {
            std::fprintf(stderr, "kernel results differ between paths\n");
            std::exit(1);
        }
    }
    std::vector<float> native(4096);
    run_matmul(Path::Native, native);
    for (Path p : {Path::CText, Path::Live, Path::Unicorn}) {
        std::vector<float> unused;
        run_matmul(p, unused);
        for (int i = 0; i < 4096; i++) {
            // The guest result c starts two matrices past kMat.
            const uint32_t guest = s.guest_word(p, kMat + 2 * 4096 * 4 + 4 * i);
            uint32_t host;
            std::memcpy(&host, &native[i], 4);
            // Bitwise comparison: every path must round the floats identically, not just closely.
            if (guest != host) {
                std::fprintf(stderr, "matrix results differ between paths\n");
                std::exit(1);
            }
        }
    }
}

void BM_Crc32(benchmark::State& state, Path path) {
    check_agreement();
    for (auto _ : state) benchmark::DoNotOptimize(run_crc(path));
}

void BM_Quicksort(benchmark::State& state, Path path) {
    Suite& s = suite();
    std::vector<int> work;
    for (auto _ : state) {
        // Restoring the unsorted input stays outside the timed region.
        state.PauseTiming();
        if (path == Path::Native) {
            work = s.sort_data;
        } else if (path == Path::Unicorn) {
            uc_mem_write(s.emulator, kSort, &s.guest_bytes[kSort - kBase], 4 * kSortWords);
        } else {
            std::memcpy(&s.rdram[kSort - kBase], &s.rdram_start[kSort - kBase], 4 * kSortWords);
        }
        state.ResumeTiming();
        if (path == Path::Native) {
            native_quicksort(work.data(), 0, kSortWords - 1);
        } else if (path == Path::Unicorn) {
            s.emulate("quicksort", {kSort, 0, kSortWords - 1});
        } else {
            s.call(s.func(path, "quicksort"), {kSort, 0, kSortWords - 1});
        }
    }
}

void BM_MatrixMultiply(benchmark::State& state, Path path) {
    std::vector<float> out(4096);
    for (auto _ : state) {
        run_matmul(path, out);
        // Keeps the stores into out from being optimised away.
        benchmark::ClobberMemory();
    }
}

void BM_Interpreter(benchmark::State& state, Path path) {
    for (auto _ : state) benchmark::DoNotOptimize(run_interpret(path));
}

// The kernel program's functions `copies` times over, as one batch (a copy
// calls the first copy's functions).
D64Ovodir::Context replicated(int copies) {
    // Each copy keeps its vram and gets a name suffix. With 4 copies of N functions the batch
    // holds 4N functions named f, f_1, f_2, f_3, and functions_by_vram lists four indices per
    // vram.
    D64Ovodir::Context batch = translate_test::build_context(suite().elf, "bench_");
    const size_t count = batch.functions.size();
    for (int copy = 1; copy < copies; copy++) {
        for (size_t i = 0; i < count; i++) {
            D64Ovodir::Function again = batch.functions[i];
            again.name += '_';
            again.name += std::to_string(copy);
            batch.functions_by_vram[again.vram].push_back(batch.functions.size());
            batch.functions.push_back(std::move(again));
        }
    }
    return batch;
}

// A batch of the kernel program's functions compiled by the live generator
// per iteration: translation of every function, then `finish`. The argument
// is the number of copies of the program in the batch.
void BM_LiveCompileThroughput(benchmark::State& state) {
    const D64Ovodir::Context batch = replicated(static_cast<int>(state.range(0)));
    size_t instructions = 0;
    // The instruction count covers every copy, so it scales with the argument.
    for (const D64Ovodir::Function& f : batch.functions) instructions += f.words.size();
    for (auto _ : state) {
        D64Ovodir::LiveGeneratorOutput out = compile_live(batch);
        benchmark::DoNotOptimize(out.code);
    }
    // Items are MIPS instructions, so items per second is compile throughput.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * instructions));
    state.counters["instructions"] = static_cast<double>(instructions);
}

BENCHMARK_CAPTURE(BM_Crc32, native, Path::Native)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc32, c_path, Path::CText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc32, live, Path::Live)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc32, unicorn, Path::Unicorn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Quicksort, native, Path::Native)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Quicksort, c_path, Path::CText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Quicksort, live, Path::Live)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Quicksort, unicorn, Path::Unicorn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatrixMultiply, native, Path::Native)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatrixMultiply, c_path, Path::CText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatrixMultiply, live, Path::Live)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatrixMultiply, unicorn, Path::Unicorn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Interpreter, native, Path::Native)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Interpreter, c_path, Path::CText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Interpreter, live, Path::Live)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Interpreter, unicorn, Path::Unicorn)->Unit(benchmark::kMillisecond);
// One copy and four copies show how batch size changes per-instruction cost.
BENCHMARK(BM_LiveCompileThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
