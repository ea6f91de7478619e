// 64-bit differential test: the kernels of wide/wide_kernels.c (MIPS III,
// n32) run under qemu-mipsn32, which prints every run's inputs, scratch
// memory and results; each run is replayed here through the same kernel
// translated to C and compiled by the live generator, and the results and
// the scratch memory must agree.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_context.hpp"
#include "live_party.hpp"
#include "recomp.h"
#include "translated_table.hpp"

// The C-text translation, generated at build time; its entries are matched to ELF functions by
// vram.
extern const translate_test::TranslatedProgram wide_program;

namespace {

// The host side of guest RAM is a 1 MiB vector indexed by addr - kRamBase. The in slots, out slots
// (at 0x10) and the 32-byte scratch block (at 0x40) are fixed addresses with 8-byte alignment, and
// the stack pointer sits below the end of RAM at 0x80100000.
constexpr uint32_t kRamBase = 0x80000000u;
constexpr uint32_t kRamSize = 1u << 20;
constexpr uint32_t kIn = 0x80080000u, kOut = 0x80080010u, kMem = 0x80080040u, kStack = 0x800F0000u;

// One oracle line, with the fields in the order put_hex prints them.
struct OracleRun {
    std::string kernel;
    uint64_t in[2];
    uint64_t mem_before[4];
    uint64_t out[2];
    uint64_t mem_after[4];
};

// The oracle's output: every run, and whether the program finished cleanly.
struct OracleOutput {
    std::vector<OracleRun> runs;
    std::string error;
};

// Function-local static: qemu runs once per test process, when first asked, and every later call
// returns the same parsed result.
const OracleOutput& oracle_output() {
    static const OracleOutput output = [] {
        OracleOutput o;
        const std::string command = std::string(KRVL_QEMU_MIPSN32) + " " + KRVL_WIDE_PROGRAM;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            o.error = "cannot start " + command;
            return o;
        }
        std::string text;
        char chunk[65536];
        size_t n;
        // All output is read before pclose, so the child never waits on a full pipe.
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            text.append(chunk, n);
        }
        const int status = pclose(pipe);
        std::istringstream lines(text);
        std::string line;
        bool ended = false;
        // Parsing stops at "end"; anything after it is ignored.
        while (std::getline(lines, line)) {
            if (line == "end") {
                ended = true;
                break;
            }
            std::istringstream fields(line);
            OracleRun r;
            // The name is read as a word; the 14 numbers follow as hex without a 0x prefix, in the
            // uppercase form put_hex writes.
            fields >> r.kernel >> std::hex;
            for (uint64_t& v : r.in) fields >> v;
            for (uint64_t& v : r.mem_before) fields >> v;
            for (uint64_t& v : r.out) fields >> v;
            for (uint64_t& v : r.mem_after) fields >> v;
            // A short or malformed line sets failbit, and the whole oracle is then reported as
            // failed.
            if (!fields) {
                o.error = "unreadable line from the oracle: " + line;
                return o;
            }
            o.runs.push_back(r);
        }
        // Either a nonzero wait status (such as exit 2 after a failed write) or a missing "end"
        // line counts as failure.
        if (status != 0 || !ended) {
            o.error = command + " failed (status " + std::to_string(status) + ")";
        }
        return o;
    }();
    return output;
}

// Game memory as the translated code sees it: words in host order.
void write_doubleword(std::vector<uint8_t>& rdram, uint32_t addr, uint64_t v) {
    const auto hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
    std::memcpy(&rdram[addr - kRamBase], &hi, 4);
    std::memcpy(&rdram[addr + 4 - kRamBase], &lo, 4);
}

// The inverse of write_doubleword, rebuilding the value from the high word at addr and the low
// word at addr + 4.
uint64_t read_doubleword(const std::vector<uint8_t>& rdram, uint32_t addr) {
    uint32_t hi, lo;
    std::memcpy(&hi, &rdram[addr - kRamBase], 4);
    std::memcpy(&lo, &rdram[addr + 4 - kRamBase], 4);
    return (uint64_t{hi} << 32) | lo;
}

// n32 code holds pointers sign-extended in 64-bit registers: 0x80080000 becomes
// 0xFFFFFFFF80080000.
gpr guest_pointer(uint32_t addr) {
    return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(addr)));
}

// The same 16-digit uppercase format as the oracle, so the messages line up with its output.
std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
    return text;
}

// Each kernel by its symbol, translated to C and compiled live.
struct Kernel {
    // c_text is set only for symbols found in wide_program; live can still be null, which the test
    // asserts against.
    recomp_func_t* c_text = nullptr;
    recomp_func_t* live = nullptr;
};

// The LiveProgram is handed back through live rather than destroyed here, so it outlives the loop
// that calls the live pointers taken from it. Any failure adds a test failure and returns an empty
// map.
std::map<std::string, Kernel> translated_kernels(std::unique_ptr<translate_test::LiveProgram>& live) {
    translate_test::LoadedElf elf;
    std::string error;
    std::map<std::string, Kernel> kernels;
    if (!translate_test::load_elf(KRVL_WIDE_ELF, elf, error)) {
        ADD_FAILURE() << error;
        return kernels;
    }
    live = translate_test::compile_live(translate_test::build_context(elf, "wide_"), error);
    if (!live) {
        ADD_FAILURE() << "live: " << error;
        return kernels;
    }
    for (const translate_test::ElfFunction& f : elf.functions) {
        // Map keys are ELF symbols, which are the names the oracle prints; an ELF function with no
        // vram match in wide_program gets no entry.
        for (size_t i = 0; i < wide_program.count; i++) {
            if (wide_program.functions[i].vram == f.vram) {
                kernels[f.symbol] = {wide_program.functions[i].func, live->func(f.vram)};
            }
        }
    }
    return kernels;
}

// Replays one run; returns the differences ("" when none).
std::string replay(recomp_func_t* func, const OracleRun& run, std::vector<uint8_t>& rdram) {
    // rdram is shared by all replays, so the inputs, zeroed outputs and scratch memory are
    // rewritten before each call; the C-text and live replays of a run therefore start from the
    // same state.
    write_doubleword(rdram, kIn, run.in[0]);
    write_doubleword(rdram, kIn + 8, run.in[1]);
    write_doubleword(rdram, kOut, 0);
    write_doubleword(rdram, kOut + 8, 0);
    for (int i = 0; i < 4; i++) {
        write_doubleword(rdram, kMem + 8 * i, run.mem_before[i]);
    }
    recomp_context ctx;
    // Zeroing the context starts every register the kernel does not receive at 0.
    std::memset(&ctx, 0, sizeof ctx);
    // The n32 arguments go in $a0 to $a2, matching in, out and mem; r29 is the stack pointer.
    ctx.r4 = guest_pointer(kIn);
    ctx.r5 = guest_pointer(kOut);
    ctx.r6 = guest_pointer(kMem);
    ctx.r29 = guest_pointer(kStack);
    // n32 code runs with 64-bit FPRs (Status.FR set).
    ctx.fr_mode = 1;
    ctx.f_odd = &ctx.f1.u32l;
    ctx.cop0_status = RECOMP_STATUS_FR;
    func(rdram.data(), &ctx);

    std::string diff;
    // Only the output slots and the scratch block are compared; other guest memory is not checked.
    for (int i = 0; i < 2; i++) {
        const uint64_t got = read_doubleword(rdram, kOut + 8 * i);
        if (got != run.out[i]) {
            diff += " out" + std::to_string(i) + ": qemu " + hex(run.out[i]) + ", translated " + hex(got) + ";";
        }
    }
    for (int i = 0; i < 4; i++) {
        const uint64_t got = read_doubleword(rdram, kMem + 8 * i);
        if (got != run.mem_after[i]) {
            diff += " mem+" + std::to_string(8 * i) + ": qemu " + hex(run.mem_after[i]) + ", translated " + hex(got) +
                    ";";
        }
    }
    return diff;
}

TEST(WideInstructions, TranslationMatchesQemu) {
    const OracleOutput& oracle = oracle_output();
    ASSERT_TRUE(oracle.error.empty()) << oracle.error;
    std::unique_ptr<translate_test::LiveProgram> live;
    const std::map<std::string, Kernel> kernels = translated_kernels(live);
    ASSERT_FALSE(kernels.empty());

    std::vector<uint8_t> rdram(kRamSize);
    std::map<std::string, size_t> runs_per_kernel;
    size_t mismatches = 0, live_mismatches = 0;
    for (const OracleRun& run : oracle.runs) {
        const auto it = kernels.find(run.kernel);
        // Every kernel the oracle ran must have a translation; otherwise the test stops here.
        ASSERT_NE(it, kernels.end()) << "no translated kernel " << run.kernel;
        ASSERT_NE(it->second.live, nullptr) << run.kernel;
        runs_per_kernel[run.kernel]++;
        const std::string diff = replay(it->second.c_text, run, rdram);
        if (!diff.empty()) {
            mismatches++;
            // Only the first 10 mismatches are reported, but all of them are counted for the
            // totals below.
            if (mismatches <= 10) {
                ADD_FAILURE() << run.kernel << "(" << hex(run.in[0]) << ", " << hex(run.in[1]) << "):" << diff;
            }
        }
        // The live replay runs after the C-text replay; replay rewrites all of its inputs first,
        // so the order does not matter.
        const std::string live_diff = replay(it->second.live, run, rdram);
        if (!live_diff.empty()) {
            live_mismatches++;
            if (live_mismatches <= 10) {
                ADD_FAILURE() << "live " << run.kernel << "(" << hex(run.in[0]) << ", " << hex(run.in[1])
                              << "):" << live_diff;
            }
        }
    }
    std::printf("[64-bit oracle] runs: %zu over %zu kernels, mismatches: %zu (C text), %zu (live)\n",
                oracle.runs.size(), runs_per_kernel.size(), mismatches, live_mismatches);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(live_mismatches, 0u);
    // Every kernel of the object ran (the oracle program lists them all).
    for (const auto& [name, kernel] : kernels) {
        // Each kernel gets 140 edge runs plus 400 random runs from the oracle; a kernel in the map
        // that no line named gets 0 from operator[] and fails.
        EXPECT_GT(runs_per_kernel[name], 100u) << name;
    }
}

} // namespace
