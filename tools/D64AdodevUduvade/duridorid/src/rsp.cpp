// The runtime's RSP task runner and the RSP's lookup tables.
#include "recomp/rsp.hpp"

#include <cstdio>
#include <cstring>

extern "C" {
// Task words and the ucode data block are copied in here by run_task before each microcode runs.
uint8_t dmem[recomp::rsp::dmem_size];
// Filled only by constants_init; entry 0 is fixed at 0xFFFF.
uint16_t rspReciprocals[512];
uint16_t rspInverseSquareRoots[512];
}

namespace {

// Indices into task->words, not byte offsets.
constexpr uint32_t task_word_type = 0;
constexpr uint32_t task_word_ucode = 4;
constexpr uint32_t task_word_ucode_data = 6;

recomp::rsp::callbacks_t rsp_callbacks{};

} // namespace

namespace recomp::rsp {

void set_callbacks(const callbacks_t& callbacks) { rsp_callbacks = callbacks; }

// Reciprocal entry i is ((2^34 / (i + 512)) + 1) >> 8, cut to 16 bits; i = 1 gives 0x1FF00, which
// is stored as 0xFF00. Inverse-square-root entries take the smallest b >= 2^17 with a(b+1)^2 >=
// 2^44 and store b >> 1.
void constants_init() {
    rspReciprocals[0] = 0xFFFF;
    for (uint64_t i = 1; i < 512; i++) {
        rspReciprocals[i] = static_cast<uint16_t>((((1ull << 34) / (i + 512)) + 1) >> 8);
    }
    for (uint64_t i = 0; i < 512; i++) {
        const uint64_t a = (i % 2 == 1) ? (i + 512) >> 1 : i + 512;
        uint64_t b = 1ull << 17;
        while (a * (b + 1) * (b + 1) < (1ull << 44)) {
            b++;
        }
        rspInverseSquareRoots[i] = static_cast<uint16_t>(b >> 1);
    }
}

// Returns false when no callback is set, when the callback returns null, or when the ucode exits
// with anything other than exit_done.
bool run_task(uint8_t* rdram, const OSTask* task) {
    const uint32_t type = task->words[task_word_type];
    ucode_func_t ucode = rsp_callbacks.get_rsp_microcode != nullptr ? rsp_callbacks.get_rsp_microcode(task) : nullptr;
    if (ucode == nullptr) {
        std::fprintf(stderr, "No registered RSP ucode for %u (returned `nullptr`)\n", type);
        return false;
    }

    std::memcpy(dmem + dmem_task_offset, task->words, sizeof(task->words));
    // Byte i of the data goes to DMEM byte i ^ 3 from its host location
    // (source + i) ^ 3.
    const uint32_t source = task->words[task_word_ucode_data] & ucode_data_address_mask;
    for (uint32_t i = 0; i < dmem_data_size; i++) {
        dmem[i ^ 3] = rdram[(source + i) ^ 3];
    }

    int32_t exit_reason = ucode(rdram, task->words[task_word_ucode]);
    if (exit_reason == exit_done) {
        return true;
    }
    std::fprintf(stderr, "RSP ucode %u exited unexpectedly. exit_reason: %i\n", type, exit_reason);
    return false;
}

} // namespace recomp::rsp
