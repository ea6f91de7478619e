// The emulator side of the differential tests: unicorn runs the original
// MIPS code from a state, through a trampoline that loads the FPRs, calls the
// function and stores the FPRs and FCSR back.
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "machine.hpp"

namespace translate_test {

namespace {

constexpr uint32_t kFprBlock = kOracleFprBlock;
constexpr uint32_t kTrampoline = kOracleTrampoline;
// The trampoline ends by jumping here, uc_emu_start is told to stop on reaching it, and run treats
// any other final PC as a failure.
constexpr uint32_t kStopAddress = 0x800FFF00u;
// Passed to uc_emu_start as the instruction count, so a program that never reaches the stop
// address ends the run instead of hanging; the PC comparison in run then reports it.
constexpr uint32_t kInstructionLimit = 50'000'000;

// Maps a GPR index n to unicorn's register id, so run can copy state.gpr[n] in and out by index.
const int uc_gpr_ids[32] = {
    UC_MIPS_REG_0,  UC_MIPS_REG_1,  UC_MIPS_REG_2,  UC_MIPS_REG_3,  UC_MIPS_REG_4,  UC_MIPS_REG_5,  UC_MIPS_REG_6,
    UC_MIPS_REG_7,  UC_MIPS_REG_8,  UC_MIPS_REG_9,  UC_MIPS_REG_10, UC_MIPS_REG_11, UC_MIPS_REG_12, UC_MIPS_REG_13,
    UC_MIPS_REG_14, UC_MIPS_REG_15, UC_MIPS_REG_16, UC_MIPS_REG_17, UC_MIPS_REG_18, UC_MIPS_REG_19, UC_MIPS_REG_20,
    UC_MIPS_REG_21, UC_MIPS_REG_22, UC_MIPS_REG_23, UC_MIPS_REG_24, UC_MIPS_REG_25, UC_MIPS_REG_26, UC_MIPS_REG_27,
    UC_MIPS_REG_28, UC_MIPS_REG_29, UC_MIPS_REG_30, UC_MIPS_REG_31};

// mtc0 k1, Status; nop; 32 FPR loads from k0; lw k1, 256(k0); jalr k1; nop;
// 32 FPR stores to k0; then a jump to the stop address.
std::vector<uint32_t> trampoline(bool fr) {
    // The load and store words depend on fr: with fr, FPR n uses an 8-byte slot at block offset
    // 8*n, otherwise a 4-byte slot at 4*n, and n goes into the field at bit 16; for n = 3 that is
    // offset 24 with fr and 12 without. The entry word at 256 and the FCSR word at 260 lie past
    // the 256-byte FPR area in both layouts.
    std::vector<uint32_t> code;
    code.push_back(0x409B6000u);
    code.push_back(0);
    // FCSR is cleared before the FPRs are loaded, so every run starts from the same control and
    // status bits whatever an earlier run on this instance left there.
    code.push_back(0x44C0F800u); // ctc1 zero, $31
    for (uint32_t n = 0; n < 32; n++) {
        code.push_back(fr ? (0xD7400000u | (n << 16) | (8 * n)) : (0xC7400000u | (n << 16) | (4 * n)));
    }
    // This picks up the entry address that run writes big-endian at block offset 256.
    code.push_back(0x8F5B0100u);
    code.push_back(0x0360F809u);
    code.push_back(0);
    for (uint32_t n = 0; n < 32; n++) {
        code.push_back(fr ? (0xF7400000u | (n << 16) | (8 * n)) : (0xE7400000u | (n << 16) | (4 * n)));
    }
    // After the call returns, the FCSR is saved into the block, where run reads it back from bytes
    // 260 to 263.
    code.push_back(0x445BF800u); // cfc1 k1, $31
    code.push_back(0xAF5B0104u); // sw k1, 260(k0)
    // lui k1, 0x800F; ori k1, k1, 0xFF00; jr k1; nop
    code.push_back(0x3C1B800Fu);
    code.push_back(0x377BFF00u);
    code.push_back(0x03600008u);
    code.push_back(0);
    return code;
}

} // namespace

// Opens one unicorn instance in 32-bit big-endian MIPS mode and maps the RAM window with all
// permissions; a failure in either step throws, so a constructed Oracle always has a usable
// instance.
Oracle::Oracle() {
    if (uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc_) != UC_ERR_OK ||
        uc_mem_map(uc_, kRamBase, kRamSize, UC_PROT_ALL) != UC_ERR_OK) {
        throw std::runtime_error("unicorn set-up failed");
    }
}

Oracle::~Oracle() {
    if (uc_ != nullptr) {
        uc_close(uc_);
    }
}

bool Oracle::run(uint32_t entry, MachineState& state, std::string& error) {
    // The whole RAM image goes in first, so the FPR block and the trampoline written after it win
    // wherever they fall inside it. Removing the cache drops code translated during an earlier run
    // on the same instance, which would otherwise run in place of the newly written code.
    uc_mem_write(uc_, kRamBase, state.ram.data(), state.ram.size());
    uc_ctl_remove_cache(uc_, kRamBase, kRamBase + kRamSize);
    // 264 bytes: 256 for FPR slots, 4 for the entry address, 4 for the FCSR. Each value is stored
    // most significant byte first to match big-endian mode; in the 4-byte layout only the low word
    // of each fpr is kept, so 0x1122334455667788 becomes bytes 55 66 77 88 at offset 4*n.
    std::vector<uint8_t> block(264, 0);
    for (int n = 0; n < 32; n++) {
        if (state.fr) {
            for (int b = 0; b < 8; b++) {
                block[8 * n + b] = static_cast<uint8_t>(state.fpr[n] >> (56 - 8 * b));
            }
        } else {
            for (int b = 0; b < 4; b++) {
                block[4 * n + b] = static_cast<uint8_t>(state.fpr[n] >> (24 - 8 * b));
            }
        }
    }
    for (int b = 0; b < 4; b++) {
        block[256 + b] = static_cast<uint8_t>(entry >> (24 - 8 * b));
    }
    uc_mem_write(uc_, kFprBlock, block.data(), block.size());
    std::vector<uint8_t> code_bytes;
    for (uint32_t word : trampoline(state.fr)) {
        for (int b = 0; b < 4; b++) {
            code_bytes.push_back(static_cast<uint8_t>(word >> (24 - 8 * b)));
        }
    }
    uc_mem_write(uc_, kTrampoline, code_bytes.data(), code_bytes.size());
    const uint32_t stop = kStopAddress;
    // Register 0 is skipped because it always reads as zero. k0 and k1 are also taken from
    // state.gpr, and the trampoline uses them as the block base and the value it moves into
    // Status, so the state must already hold them.
    for (int i = 1; i < 32; i++) {
        int32_t v = static_cast<int32_t>(state.gpr[i]);
        uc_reg_write(uc_, uc_gpr_ids[i], &v);
    }
    // A timeout of 0 sets no time limit, so only the instruction count bounds the run.
    uc_err err = uc_emu_start(uc_, kTrampoline, stop, 0, kInstructionLimit);
    int32_t pc = 0;
    uc_reg_read(uc_, UC_MIPS_REG_PC, &pc);
    // On failure the state is left exactly as it was passed in; only error is set.
    if (err != UC_ERR_OK || static_cast<uint32_t>(pc) != stop) {
        error = fmt::format("emulation stopped at 0x{:08X}: {}", static_cast<uint32_t>(pc), uc_strerror(err));
        return false;
    }
    for (int i = 1; i < 32; i++) {
        int32_t v = 0;
        uc_reg_read(uc_, uc_gpr_ids[i], &v);
        state.gpr[i] = static_cast<uint32_t>(v);
    }
    uc_mem_read(uc_, kFprBlock, block.data(), 264);
    state.fcsr = (uint32_t{block[260]} << 24) | (uint32_t{block[261]} << 16) | (uint32_t{block[262]} << 8) |
                 block[263];
    // Each FPR is rebuilt from its big-endian slot; without fr only 4 bytes are read, so the upper
    // 32 bits come back as zero.
    for (int n = 0; n < 32; n++) {
        uint64_t v = 0;
        const int width = state.fr ? 8 : 4;
        for (int b = 0; b < width; b++) {
            v = (v << 8) | block[width * n + b];
        }
        state.fpr[n] = v;
    }
    // The RAM read back includes every store the function made during the run.
    uc_mem_read(uc_, kRamBase, state.ram.data(), state.ram.size());
    return true;
}

} // namespace translate_test
