// The random MIPS programs of the fuzzer: straight-line code over the rows
// of the operation tables that a MIPS32 CPU also runs, with short forward
// branches. The same seed gives the same program on every host.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "fuzz_program.hpp"

namespace translate_test::fuzz_generator {


constexpr uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t F(uint32_t fmt, uint32_t ft, uint32_t fs, uint32_t fd, uint32_t funct) {
    return (17u << 26) | (fmt << 21) | (ft << 16) | (fs << 11) | (fd << 6) | funct;
}
constexpr uint32_t kS = 16, kD = 17, kW = 20;
constexpr uint32_t kBaseReg = 16; // s0

class Generator {
public:
    Generator(uint32_t seed, bool fr) : rng_(seed), fr_(fr) {}

    std::vector<uint32_t> program() {
        const int items = 8 + static_cast<int>(rng_() % 18);
        for (int i = 0; i < items; i++) {
            if (pick(6) == 0) {
                branch();
            } else {
                instruction(true);
            }
        }
        out_.push_back(R(8, 31, 0, 0)); // jr ra
        out_.push_back(0);
        return out_;
    }

private:
    uint32_t pick(uint32_t n) { return rng_() % n; }
    uint32_t dest() {
        static constexpr uint32_t regs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 30};
        return regs[pick(sizeof regs / sizeof regs[0])];
    }
    uint32_t src() {
        const uint32_t r = pick(32);
        return (r == 26 || r == 27) ? 0 : r;
    }
    // FPRs that arithmetic may use: every register with FR set, even ones without.
    uint32_t fpr() { return fr_ ? pick(32) : 2 * pick(16); }
    uint32_t any_fpr() { return pick(32); }
    uint32_t imm() { return rng_() & 0xFFFF; }
    // Half of the accesses go to a few hot doublewords, so that loads meet
    // earlier stores of other widths to the same bytes.
    static constexpr uint32_t kHot[] = {0x0000, 0x0008, 0x7FF8, 0x8000};
    uint32_t offset(uint32_t align) {
        const uint32_t raw = pick(2) == 0 ? kHot[pick(4)] + pick(8) : pick(0x10000);
        return (raw & ~(align - 1)) & 0xFFFF;
    }

    void emit(uint32_t w) { out_.push_back(w); }

    // One instruction (or a short fixed sequence) that is not a branch.
    // `allow_sequences` is false in delay slots, which take one instruction.
    void instruction(bool allow_sequences) {
        for (;;) {
            switch (pick(allow_sequences ? 13 : 9)) {
            case 0: { // three-register ALU
                static constexpr uint32_t functs[] = {33, 35, 36, 37, 38, 39, 42, 43};
                const uint32_t rs = pick(8) == 0 ? 0 : src();
                emit(R(functs[pick(8)], rs, src(), dest()));
                return;
            }
            case 1: { // shifts
                static constexpr uint32_t functs[] = {0, 2, 3, 4, 6, 7};
                const uint32_t f = functs[pick(6)];
                emit(f < 4 ? R(f, 0, src(), dest(), pick(32)) : R(f, src(), src(), dest()));
                return;
            }
            case 2: { // immediates
                static constexpr uint32_t ops[] = {9, 10, 11, 12, 13, 14, 15};
                const uint32_t op = ops[pick(7)];
                emit(I(op, op == 15 ? 0 : src(), dest(), imm()));
                return;
            }
            case 3: { // loads
                static constexpr uint32_t ops[] = {32, 33, 34, 35, 36, 37, 38};
                static constexpr uint32_t align[] = {1, 2, 1, 4, 1, 2, 1};
                const uint32_t k = pick(7);
                emit(I(ops[k], kBaseReg, dest(), offset(align[k])));
                return;
            }
            case 4: { // stores
                static constexpr uint32_t ops[] = {40, 41, 42, 43, 46};
                static constexpr uint32_t align[] = {1, 2, 1, 4, 1};
                const uint32_t k = pick(5);
                emit(I(ops[k], kBaseReg, src(), offset(align[k])));
                return;
            }
            case 5: { // hi and lo: read only once the executed path wrote them
                const bool want_hi = pick(2) != 0;
                if ((want_hi ? hi_valid_ : lo_valid_) && pick(3) != 0) {
                    emit(R(want_hi ? 16 : 18, 0, 0, dest())); // mfhi / mflo
                    return;
                }
                emit(R(want_hi ? 17 : 19, src(), 0, 0)); // mthi / mtlo
                if (allow_sequences) {
                    (want_hi ? hi_valid_ : lo_valid_) = true;
                }
                return;
            }
            case 6: { // FPU arithmetic
                fp_arith();
                return;
            }
            case 7: { // FPU moves and memory
                switch (pick(6)) {
                case 0: emit((17u << 26) | (4u << 21) | (src() << 16) | (any_fpr() << 11)); return; // mtc1
                case 1: emit((17u << 26) | (dest() << 16) | (any_fpr() << 11)); return;              // mfc1
                case 2: emit(I(49, kBaseReg, any_fpr(), offset(4))); return;                       // lwc1
                case 3: emit(I(57, kBaseReg, any_fpr(), offset(4))); return;                       // swc1
                case 4: emit(I(53, kBaseReg, fpr(), offset(8))); return;                           // ldc1
                default: emit(I(61, kBaseReg, fpr(), offset(8))); return;                          // sdc1
                }
            }
            case 8: { // compares
                emit(F(pick(2) ? kS : kD, fpr(), fpr(), 0, 48 + pick(16)));
                compared_ = true;
                return;
            }
            case 9: { // multiply and divide; a divisor is made non-zero first
                const uint32_t rs = src();
                const uint32_t funct = 24 + pick(4);
                uint32_t rt = src();
                if (funct >= 26) {
                    rt = dest();
                    emit(I(13, rt, rt, 1)); // ori rt, rt, 1
                }
                emit(R(funct, rs, rt, 0));
                hi_valid_ = lo_valid_ = true;
                return;
            }
            case 10: { // rounding mode
                // ctc1 also clears the condition bit on the console, which the
                // translation keeps apart: only before the first compare.
                if (compared_) {
                    continue;
                }
                const uint32_t r = dest();
                emit(I(13, 0, r, pick(4)));                              // ori r, zero, mode
                emit((17u << 26) | (6u << 21) | (r << 16) | (31u << 11)); // ctc1 r, $31
                return;
            }
            case 11: { // a load, a store of another width into the same doubleword, the load again
                static constexpr uint32_t loads[] = {32, 33, 34, 35, 36, 37, 38};
                static constexpr uint32_t load_align[] = {1, 2, 1, 4, 1, 2, 1};
                static constexpr uint32_t stores[] = {40, 41, 42, 43, 46};
                static constexpr uint32_t store_align[] = {1, 2, 1, 4, 1};
                const uint32_t hot = kHot[pick(4)];
                const uint32_t l = pick(7);
                const uint32_t at = (hot + pick(8)) & ~(load_align[l] - 1);
                emit(I(loads[l], kBaseReg, dest(), at));
                if (pick(6) == 0) {
                    emit(I(61, kBaseReg, fpr(), hot)); // sdc1
                } else {
                    const uint32_t k = pick(5);
                    emit(I(stores[k], kBaseReg, src(), (hot + pick(8)) & ~(store_align[k] - 1)));
                }
                emit(I(loads[l], kBaseReg, dest(), at));
                return;
            }
            default: { // square roots of absolute values
                const uint32_t fmt = pick(2) ? kS : kD;
                const uint32_t f = fpr();
                emit(F(fmt, 0, f, f, 5));
                emit(F(fmt, 0, f, fpr(), 4));
                return;
            }
            }
        }
    }

    void fp_arith() {
        const uint32_t fmt = pick(2) ? kS : kD;
        switch (pick(5)) {
        case 0: emit(F(fmt, fpr(), fpr(), fpr(), pick(4))); return;        // add sub mul div
        case 1: {                                                          // abs mov neg
            static constexpr uint32_t functs[] = {5, 6, 7};
            emit(F(fmt, 0, fpr(), fpr(), functs[pick(3)]));
            return;
        }
        case 2: emit(F(fmt, 0, fpr(), fpr(), 12 + pick(4))); return;       // round trunc ceil floor .w
        case 3: emit(F(fmt, 0, fpr(), fpr(), fmt == kS ? 33 : 32)); return; // cvt.d.s / cvt.s.d
        default:
            if (pick(2)) {
                emit(F(fmt, 0, fpr(), fpr(), 36)); // cvt.w.fmt
            } else {
                emit(F(kW, 0, fpr(), fpr(), fmt == kS ? 32 : 33)); // cvt.s.w / cvt.d.w
            }
            return;
        }
    }

    // A forward branch over its delay slot and one or two instructions.
    void branch() {
        const size_t at = out_.size();
        emit(0);
        instruction(false);
        const uint32_t skipped = 1 + pick(2);
        for (uint32_t i = 0; i < skipped; i++) {
            instruction(false);
        }
        const uint32_t offset = static_cast<uint32_t>(out_.size() - at - 1);
        uint32_t word;
        switch (pick(4)) {
        case 0: { // two registers
            static constexpr uint32_t ops[] = {4, 5, 20, 21};
            word = I(ops[pick(4)], src(), pick(3) == 0 ? 0 : src(), offset);
            break;
        }
        case 1: { // against zero
            static constexpr uint32_t ops[] = {6, 7, 22, 23};
            word = I(ops[pick(4)], src(), 0, offset);
            break;
        }
        case 2: // bltz bgez bltzl bgezl
            word = I(1, src(), pick(4), offset);
            break;
        default: // bc1f bc1t bc1fl bc1tl
            word = (17u << 26) | (8u << 21) | (pick(4) << 16) | offset;
            break;
        }
        out_[at] = word;
    }

    std::mt19937 rng_;
    bool fr_;
    bool hi_valid_ = false;
    bool lo_valid_ = false;
    bool compared_ = false;
    std::vector<uint32_t> out_;
};

} // namespace translate_test::fuzz_generator

namespace translate_test {

// The program of `program_seed` as the build's generator makes it; odd seeds
// run with Status.FR set.
inline bool fuzz_program_fr(uint32_t program_seed) { return (program_seed & 1) != 0; }
inline std::vector<uint32_t> fuzz_program_words(uint32_t program_seed) {
    fuzz_generator::Generator gen(program_seed * 2654435761u, fuzz_program_fr(program_seed));
    return gen.program();
}

} // namespace translate_test
