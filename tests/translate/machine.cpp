/*
 * Sets up a guest MIPS machine state, runs translated C code on it, and diffs two final states.
 * make_state builds a seeded random state with the code image loaded. run_translated converts that
 * state into the translated code's RDRAM layout and a recomp_context, calls the function with
 * current_program set so get_function can resolve calls, then copies registers and memory back.
 * compare_states lists register and RAM differences, leaving out the dead stack window. The extern
 * "C" functions at the end are runtime services the translated code calls; several of them turn
 * guest faults into exceptions, which run_translated rethrows after restoring its thread state.
 */
#include "machine.hpp"

#include <algorithm>
#include <cfenv>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace translate_test {

namespace {

// Thread-local, so each test thread resolves calls against its own program; it is non-null only
// while run_translated is inside the translated function.
thread_local const TranslatedProgram* current_program = nullptr;

// Copies `size` bytes (whole words) between the state's big-endian order and
// the translated code's RDRAM order (each byte at its address ^ 3).
void swap_word_bytes(const uint8_t* from, uint8_t* to, size_t size) {
    for (size_t i = 0; i < size; i++) {
        // i ^ 3 reverses each aligned group of four bytes (offsets 0..3 read 3,2,1,0), so size
        // must be a multiple of 4.
        to[i] = from[i ^ 3];
    }
}

} // namespace

uint32_t return_address() {
    // The slot two instructions past the trampoline's jalr, which skips the call and its delay
    // slot: 0x800FF000 + 4 * 38 = 0x800FF098.
    return kOracleTrampoline + 4 * (kOracleJalrIndex + 2);
}

void MachineState::write_word(uint32_t addr, uint32_t value) {
    const uint32_t off = addr - kRamBase;
    // Bounds-checks the last byte with at(), so an out-of-range word throws std::out_of_range
    // before anything is written.
    ram.at(off + 3);
    ram[off] = static_cast<uint8_t>(value >> 24);
    ram[off + 1] = static_cast<uint8_t>(value >> 16);
    ram[off + 2] = static_cast<uint8_t>(value >> 8);
    ram[off + 3] = static_cast<uint8_t>(value);
}

uint32_t MachineState::read_word(uint32_t addr) const {
    const uint32_t off = addr - kRamBase;
    ram.at(off + 3);
    return (uint32_t{ram[off]} << 24) | (uint32_t{ram[off + 1]} << 16) | (uint32_t{ram[off + 2]} << 8) | ram[off + 3];
}

void MachineState::write_bytes(uint32_t addr, const void* data, size_t size) {
    const uint32_t off = addr - kRamBase;
    ram.at(off + size - 1);
    std::memcpy(ram.data() + off, data, size);
}

void MachineState::set_float(int reg, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // Only the low word changes; under FR=1 the upper half of the 64-bit register is kept.
    fpr[reg] = (fpr[reg] & ~uint64_t{0xFFFFFFFF}) | bits;
}

void MachineState::set_double(int reg, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    if (fr) {
        // Code built for FR clear reads the high half from the odd register:
        // put it there as well.
        fpr[reg] = bits;
        fpr[reg + 1] = (fpr[reg + 1] & ~uint64_t{0xFFFFFFFF}) | (bits >> 32);
    } else {
        // Under FR clear, 1.0 (0x3FF0000000000000) puts 0 in the even register and 0x3FF00000 in
        // the odd one.
        fpr[reg] = static_cast<uint32_t>(bits);
        fpr[reg + 1] = bits >> 32;
    }
}

float MachineState::get_float(int reg) const {
    const auto bits = static_cast<uint32_t>(fpr[reg]);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

double MachineState::get_double(int reg) const {
    const uint64_t bits = fr ? fpr[reg] : ((fpr[reg + 1] << 32) | static_cast<uint32_t>(fpr[reg]));
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

MachineState make_state(const std::vector<uint8_t>& image, uint32_t image_base, bool fr, uint32_t seed) {
    MachineState state;
    state.fr = fr;
    // Covers only up to kCompareEnd; the emulator's trampoline and FPR block above it are not part
    // of the state.
    state.ram.assign(kCompareEnd - kRamBase, 0);
    std::mt19937 rng(seed);
    // Through a pointer: this loop walks a megabyte for every run, and an
    // unoptimised (sanitizer) build would call the vector's operator[] for
    // each byte.
    uint8_t* const ram = state.ram.data();
    // Bytes below kScratch stay zero. The random region includes the stack, and the image written
    // afterwards overwrites any part of it that it covers.
    for (size_t i = kScratch - kRamBase; i < kCompareEnd - kRamBase; i += 4) {
        const uint32_t v = rng();
        ram[i] = static_cast<uint8_t>(v >> 24);
        ram[i + 1] = static_cast<uint8_t>(v >> 16);
        ram[i + 2] = static_cast<uint8_t>(v >> 8);
        ram[i + 3] = static_cast<uint8_t>(v);
    }
    // write_bytes checks the last byte, so it is only called with a nonempty image.
    if (!image.empty()) {
        state.write_bytes(image_base, image.data(), image.size());
    }
    for (int i = 1; i < 32; i++) {
        state.gpr[i] = rng();
    }
    for (int i = 0; i < 32; i++) {
        // Random but finite values: a small exponent range keeps them normal.
        const uint32_t lo = (rng() & 0x807FFFFFu) | 0x3F000000u;
        const uint32_t hi = (rng() & 0x800FFFFFu) | 0x3FE00000u;
        // Under FR clear each register holds one single, and its upper half stays zero.
        state.fpr[i] = fr ? ((uint64_t{hi} << 32) | lo) : lo;
    }
    state.gpr[0] = 0;
    state.gpr[29] = kStackTop;
    state.gpr[31] = return_address();
    // The trampoline uses k0 and k1, so compare_states skips them.
    state.gpr[kK0] = kOracleFprBlock;
    state.gpr[kK1] = kStatusBase | (fr ? RECOMP_STATUS_FR : 0);
    return state;
}

bool run_translated(const TranslatedProgram& program, recomp_func_t* func, MachineState& state, std::string& error) {
    // The full kRamSize; memory past state.ram stays zero and is dropped after the run.
    std::vector<uint8_t> rdram(kRamSize);
    swap_word_bytes(state.ram.data(), rdram.data(), state.ram.size());
    recomp_context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    gpr* regs = &ctx.r0;
    fpr* fprs = &ctx.f0;
    for (int i = 0; i < 32; i++) {
        // Sign-extends each 32-bit value; for example, 0x80000000 becomes 0xFFFFFFFF80000000.
        regs[i] = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(state.gpr[i])));
    }
    for (int i = 0; i < 32; i++) {
        if (state.fr) {
            fprs[i].u64 = state.fpr[i];
        } else if ((i & 1) == 0) {
            // Under FR clear the even/odd pair forms one 64-bit register: the odd register's value
            // goes in the high word, and odd entries are left zero.
            fprs[i].u64 = (state.fpr[i + 1] << 32) | static_cast<uint32_t>(state.fpr[i]);
        }
    }
    ctx.fr_mode = state.fr ? 1 : 0;
    ctx.f_odd = state.fr ? &ctx.f1.u32l : &ctx.f0.u32h;
    ctx.cop0_status = kStatusBase | (state.fr ? RECOMP_STATUS_FR : 0);

    // Saved and restored so that a nested call leaves the outer program in place.
    const TranslatedProgram* saved = current_program;
    current_program = &program;
    try {
        func(rdram.data(), &ctx);
    } catch (...) {
        current_program = saved;
        fesetround(FE_TONEAREST);
        throw;
    }
    current_program = saved;
    // A translated ctc1 changes this thread's rounding mode.
    fesetround(FE_TONEAREST);

    error.clear();
    for (int i = 0; i < 32; i++) {
        const auto low = static_cast<uint32_t>(regs[i]);
        // A value that differs from its own sign-extended low word is reported, but the low word
        // is still copied back and the remaining registers are still checked.
        if (regs[i] != static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(low)))) {
            error += fmt::format("r{} = 0x{:016X} is not a sign-extended word\n", i, regs[i]);
        }
        state.gpr[i] = low;
    }
    for (int i = 0; i < 32; i++) {
        if (state.fr) {
            state.fpr[i] = fprs[i].u64;
        } else {
            // Under FR clear an odd register is read back from the high word of its even partner.
            state.fpr[i] = (i & 1) ? fprs[i - 1].u32h : fprs[i].u32l;
        }
    }
    swap_word_bytes(rdram.data(), state.ram.data(), state.ram.size());
    return error.empty();
}

std::string compare_states(const MachineState& expected, const MachineState& actual, uint32_t compare_from) {
    std::string out;
    // r0 is skipped along with k0 and k1.
    for (int i = 1; i < 32; i++) {
        if (i == kK0 || i == kK1) {
            continue;
        }
        if (expected.gpr[i] != actual.gpr[i]) {
            out += fmt::format("r{}: expected 0x{:08X}, got 0x{:08X}\n", i, expected.gpr[i], actual.gpr[i]);
        }
    }
    for (int i = 0; i < 32; i++) {
        if (expected.fpr[i] != actual.fpr[i]) {
            out += fmt::format("f{}: expected 0x{:X}, got 0x{:X}\n", i, expected.fpr[i], actual.fpr[i]);
        }
    }
    // The stack below the caller's sp is dead once the function returned. It
    // differs on purpose: a translated call does not write ra, so the return
    // addresses that callees save there are the caller's own.
    const size_t end = std::min(expected.ram.size(), actual.ram.size());
    // Offsets 0xE0000 to 0xF0000, that is, 0x800E0000 up to kStackTop.
    const size_t dead_from = kStackTop - kDeadStack - kRamBase, dead_to = kStackTop - kRamBase;
    int shown = 0;
    // memcmp is a quick check for an equal range. shown counts every differing byte across both
    // calls but only the first 8 are printed.
    const auto compare_bytes = [&](size_t from, size_t to) {
        to = std::min(to, end);
        if (from >= to || std::memcmp(expected.ram.data() + from, actual.ram.data() + from, to - from) == 0) {
            return;
        }
        for (size_t off = from; off < to; off++) {
            if (expected.ram[off] != actual.ram[off] && shown++ < 8) {
                out += fmt::format("byte 0x{:08X}: expected 0x{:02X}, got 0x{:02X}\n", kRamBase + off,
                                   expected.ram[off], actual.ram[off]);
            }
        }
    };
    const size_t from = compare_from - kRamBase;
    // The comparison is split around the dead window. For compare_from = kScratch it covers
    // offsets 0x80000–0xE0000 and then 0xF0000–end.
    compare_bytes(from, std::max(from, dead_from));
    compare_bytes(std::max(from, dead_to), end);
    return out;
}

} // namespace translate_test

// Runtime services the translated code calls, bound to the program under test.
extern "C" recomp_func_t* get_function(int32_t vram) {
    using translate_test::current_program;
    // Linear search of the program's table; with no program set, or no match, it throws.
    if (current_program != nullptr) {
        for (size_t i = 0; i < current_program->count; i++) {
            if (current_program->functions[i].vram == static_cast<uint32_t>(vram)) {
                return current_program->functions[i].func;
            }
        }
    }
    throw std::runtime_error(fmt::format("Failed to find function at 0x{:08X}", static_cast<uint32_t>(vram)));
}

extern "C" void switch_error(const char* func, uint32_t vram, uint32_t jtbl) {
    throw std::runtime_error(fmt::format("Switch-case out of bounds in {} at 0x{:08X} for jump table at 0x{:08X}",
                                         func, vram, jtbl));
}

extern "C" void do_break(uint32_t vram) {
    throw std::runtime_error(fmt::format("Encountered break at original vram 0x{:08X}", vram));
}

extern "C" void cop0_status_write(recomp_context* ctx, uint32_t value) {
    ctx->cop0_status = value;
}

extern "C" gpr cop0_status_read(recomp_context* ctx) {
    // Sign-extends Status like any 32-bit register read.
    return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(ctx->cop0_status)));
}

extern "C" void pause_self(uint8_t*) {
    throw std::runtime_error("pause_self");
}

extern "C" void recomp_syscall_handler(uint8_t*, recomp_context*, int32_t vram) {
    throw std::runtime_error(fmt::format("syscall at 0x{:08X}", static_cast<uint32_t>(vram)));
}
