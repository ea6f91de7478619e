// The RSP task runner: its lookup tables, and microcode functions run on
// non-graphics tasks through the OS layer's RSP table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recomp/rsp.hpp"
#include "zaziridured/callbacks.hpp"

namespace {

using recomp::rsp::OSTask;

// An independent form of the inverse square root entry: the largest b with
// a * b^2 < 2^44 (b at least 2^17), halved.
uint16_t inverse_sqrt_oracle(uint64_t i) {
    uint64_t a = (i % 2 == 1) ? (i + 512) / 2 : i + 512;
    auto b = static_cast<uint64_t>(std::sqrt(std::ldexp(1.0, 44) / static_cast<double>(a)));
    while (a * b * b >= (1ull << 44)) b--;
    while (a * (b + 1) * (b + 1) < (1ull << 44)) b++;
    return static_cast<uint16_t>(b >> 1);
}

TEST(RspTables, SpotValues) {
    recomp::rsp::constants_init();
    EXPECT_EQ(rspReciprocals[0], 0xFFFF);
    EXPECT_EQ(rspReciprocals[1], static_cast<uint16_t>((((1ull << 34) / 513) + 1) >> 8));
    EXPECT_EQ(rspReciprocals[1], 0xFF00);
    EXPECT_EQ(rspReciprocals[2], 0xFE01);
    EXPECT_EQ(rspReciprocals[256], static_cast<uint16_t>((((1ull << 34) / 768) + 1) >> 8));
    EXPECT_EQ(rspReciprocals[511], static_cast<uint16_t>((((1ull << 34) / 1023) + 1) >> 8));
    // Entry 0 from a = 512, entry 1 from a = 256: sqrt(2) - 1 and sqrt(2) in 1.16.
    EXPECT_EQ(rspInverseSquareRoots[0], 0x6A09);
    EXPECT_EQ(rspInverseSquareRoots[1], 0xFFFF);
    for (uint64_t i : {2ull, 3ull, 255ull, 256ull, 510ull, 511ull}) {
        EXPECT_EQ(rspInverseSquareRoots[i], inverse_sqrt_oracle(i)) << i;
    }
}

// What the microcode function saw.
struct Seen {
    uint8_t* rdram = nullptr;
    uint32_t ucode_addr = 0;
    std::vector<uint8_t> dmem;
    int calls = 0;
};
Seen seen;
int32_t next_exit = recomp::rsp::exit_done;

int32_t audio_ucode(uint8_t* rdram, uint32_t ucode_addr) {
    seen.rdram = rdram;
    seen.ucode_addr = ucode_addr;
    seen.dmem.assign(dmem, dmem + sizeof(dmem));
    seen.calls++;
    return next_exit;
}

constexpr uint32_t audio_task_type = 2;
recomp::rsp::ucode_func_t lookup_ucode(const OSTask* task) {
    return task->type() == audio_task_type ? &audio_ucode : nullptr;
}

class RspRunner : public testing::Test {
protected:
    void SetUp() override {
        recomp::rsp::set_callbacks({&lookup_ucode});
        zaziridured::rsp::set_callbacks({&recomp::rsp::constants_init, &recomp::rsp::run_task});
        seen = Seen{};
        next_exit = recomp::rsp::exit_done;
        // 16 MiB plus a page: every masked data address and its 0xF80 bytes.
        memory.assign((16u << 20) + 0x1000, 0);
        rdram = memory.data();
    }

    OSTask make_task(uint32_t type, uint32_t data_address) {
        OSTask task{};
        for (uint32_t w = 0; w < 16; w++) task.words[w] = 0xA0000000u + w;
        task.words[0] = type;
        task.words[4] = 0x80012340u; // microcode
        task.words[6] = data_address;
        task.words[7] = 0x10;        // data size: not looked at
        return task;
    }

    std::vector<uint8_t> memory;
    uint8_t* rdram = nullptr;
};

TEST_F(RspRunner, LoadsTaskAndDataIntoDmemAndRunsTheMicrocode) {
    struct Case {
        uint32_t data_address;
        uint32_t source_offset; // host offset the data comes from
    };
    const Case cases[] = {
        {0x00100000u, 0x100000u},
        {0x80100000u, 0x100000u}, // top byte dropped
        {0x00100007u, 0x100000u}, // low three bits dropped
        {0xFFFFFFFFu, 0xFFFFF8u}, // only bits 3 to 23 remain
        {0x00000000u, 0x0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.data_address);
        std::fill(memory.begin(), memory.end(), 0);
        // Game words at the source, one per DMEM word, the last one at 0xF7C.
        for (uint32_t w = 0; w < 0xF80 / 4; w++) {
            uint32_t word = 0x5A000000u | (w << 8) | (c.source_offset & 0xFF);
            std::memcpy(rdram + c.source_offset + w * 4, &word, 4);
        }
        std::memset(rdram + c.source_offset + 0xF80, 0xEE, 4); // just past what is loaded
        OSTask task = make_task(audio_task_type, c.data_address);
        int calls = seen.calls;
        ASSERT_TRUE(zaziridured::rsp::run_task(rdram, &task));
        ASSERT_EQ(seen.calls, calls + 1);
        EXPECT_EQ(seen.rdram, rdram);
        EXPECT_EQ(seen.ucode_addr, 0x80012340u);
        for (uint32_t w : {0u, 1u, 0xF7Cu / 4}) {
            uint32_t word;
            std::memcpy(&word, seen.dmem.data() + w * 4, 4);
            EXPECT_EQ(word, 0x5A000000u | (w << 8) | (c.source_offset & 0xFF)) << w;
        }
        // Single bytes follow the XOR-3 rule on both sides.
        EXPECT_EQ(seen.dmem[0 ^ 3], 0x5A);
        // The task record fills the top 64 bytes, words in host order.
        for (uint32_t w = 0; w < 16; w++) {
            uint32_t word;
            std::memcpy(&word, seen.dmem.data() + 0xFC0 + w * 4, 4);
            EXPECT_EQ(word, task.words[w]) << w;
        }
    }
}

TEST_F(RspRunner, MissingMicrocodeAndAbnormalExitsFailWithTheirMessage) {
    OSTask unknown = make_task(7, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zaziridured::rsp::run_task(rdram, &unknown));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No registered RSP ucode for 7 (returned `nullptr`)\n");
    EXPECT_EQ(seen.calls, 0);

    OSTask audio = make_task(audio_task_type, 0);
    for (int32_t code : {0, 2, -1}) {
        next_exit = code;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(zaziridured::rsp::run_task(rdram, &audio));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "RSP ucode 2 exited unexpectedly. exit_reason: " + std::to_string(code) + "\n");
    }

    recomp::rsp::set_callbacks({});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(recomp::rsp::run_task(rdram, &audio));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No registered RSP ucode for 2 (returned `nullptr`)\n");
}

} // namespace
