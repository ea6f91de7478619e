// The game package that krvl_translate wrote for the fixture program at
// build time, compiled and linked into this test: its tables, and its
// translated code run on a console memory loaded from the fixture ROM.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "funcs.h"
#include "host/game_package.hpp"

// The host function the configuration puts in place of stub_double.
extern "C" void tool_test_double(uint8_t*, recomp_context* ctx) {
    ctx->r2 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(ctx->r4) * 2));
}

namespace {

std::map<std::string, uint32_t> fixture_symbols() {
    std::map<std::string, uint32_t> out;
    const std::string cmd = std::string(KRVL_MIPS_NM) + " --defined-only '" + KRVL_FIXTURE_ELF + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    const std::regex pattern("^(?:ffffffff)?([0-9a-f]{8}) [Tt] (\\S+)\\s*$");
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::cmatch m;
        if (std::regex_match(line, m, pattern)) out[m[2]] = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    }
    pclose(p);
    return out;
}

recomp_func_t* function_at(uint32_t vram) {
    for (size_t i = 0; i < krvl_generated::num_functions; i++) {
        if (krvl_generated::functions_by_vram[i].vram == vram) return krvl_generated::functions_by_vram[i].func;
    }
    return nullptr;
}

// 8 MiB of console memory with the ROM's resident image at 0x80000400, in
// the word-swizzled layout the translated code expects.
struct Console {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x800000, 0);
    Console() {
        const std::vector<uint8_t> rom = krvl_test::read_bytes(KRVL_FIXTURE_ROM);
        for (size_t i = 0; i < 0x10000 && 0x1000 + i < rom.size(); i++) memory[(0x400 + i) ^ 3] = rom[0x1000 + i];
    }
    uint8_t* rdram() { return memory.data(); }
};

int32_t call(Console& console, recomp_func_t* f, int32_t a0) {
    auto ctx = std::make_unique<recomp_context>();
    ctx->f_odd = &ctx->f0.u32h;
    ctx->r4 = static_cast<gpr>(static_cast<int64_t>(a0));
    ctx->r29 = 0xFFFFFFFF80100000ull;
    ctx->r31 = 0xFFFFFFFF80000000ull;
    f(console.rdram(), ctx.get());
    return static_cast<int32_t>(ctx->r2);
}

} // namespace

TEST(TranslatedPackage, TablesDescribeTheProgram) {
    const auto symbols = fixture_symbols();
    ASSERT_TRUE(symbols.contains("boot"));
    const krvl::GamePackage* package = krvl::game_package();
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->entrypoint, &recomp_entrypoint);
    ASSERT_EQ(package->num_code_sections, 2u);
    EXPECT_EQ(package->total_sections, 2u);
    EXPECT_EQ(package->sections[0].ram_addr, symbols.at("boot"));
    EXPECT_EQ(package->sections[0].funcs[0].func, &recomp_entrypoint);
    EXPECT_EQ(package->sections[1].rom_addr, 0x1000u);
    EXPECT_EQ(package->sections[1].ram_addr, 0x80000400u);
    for (size_t s = 0; s < package->num_code_sections; s++) EXPECT_EQ(package->sections[s].index, s);
    ASSERT_EQ(package->num_overlay_sections, 1u);
    EXPECT_EQ(package->overlay_sections_by_index[0], -1);
    EXPECT_EQ(std::strlen(package->rom_sha1), 40u);

    // Every function symbol is in the lookup under its own address, and the
    // replaced ones point at their host functions.
    for (const auto& [name, vram] : symbols) EXPECT_NE(function_at(vram), nullptr) << name;
    EXPECT_EQ(function_at(symbols.at("stub_double")), &tool_test_double);
    EXPECT_EQ(function_at(symbols.at("osGetCount")), &osGetCount_recomp);
}

TEST(TranslatedPackage, TranslatedCodeComputesWhatTheMipsCodeDoes) {
    const auto symbols = fixture_symbols();
    Console console;
    struct Case {
        const char* function;
        int32_t arg;
        int32_t result;
    };
    // classify dispatches through a jump table in .rodata.
    const Case cases[] = {
        {"classify", 0, 11}, {"classify", 1, 21},  {"classify", 2, 3},  {"classify", 3, 44},
        {"classify", 4, 5},  {"classify", 5, 66},  {"classify", 6, 92}, {"classify", 7, -1},
        {"classify", -3, -1}, {"sum_to", 10, 45},  {"sum_to", 0, 0},    {"call_replaced", 20, 41},
        {"leaf_37", 3, 3 * 37 + 44}, {"leaf_chain", 2, (2 * 10 + 3) + (2 * 69 + 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + "(" + std::to_string(c.arg) + ")");
        recomp_func_t* f = function_at(symbols.at(c.function));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(call(console, f, c.arg), c.result);
    }
}
