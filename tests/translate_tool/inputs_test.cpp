// The tool's input readers on damaged input, in process so that the
// sanitizer builds see every read: each truncation of the fixture ELF and
// of the JSON files, and random byte changes, give a result or an error,
// never a read outside the bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "program.hpp"

using krvl_test::read_bytes;

TEST(TranslateToolInputs, DamagedElfFilesGiveErrorsNotCrashes) {
    const std::vector<uint8_t> elf = read_bytes(KRVL_FIXTURE_ELF);
    ASSERT_GT(elf.size(), 1000u);
    krvl_translate::ProgramInput input;
    ASSERT_FALSE(krvl_translate::read_elf(elf, input).has_value());
    const size_t functions = input.functions.size();
    ASSERT_GT(functions, 60u);

    // Every proper prefix: the tables lie at the end of the file, so each is
    // refused.
    for (size_t n = 0; n < elf.size(); n++) {
        const std::vector<uint8_t> cut(elf.begin(), elf.begin() + static_cast<ptrdiff_t>(n));
        const auto e = krvl_translate::read_elf(cut, input);
        ASSERT_TRUE(e.has_value()) << n;
        EXPECT_FALSE(e->message.empty());
    }

    // Random changes of one to four bytes, often in the headers and tables.
    std::mt19937 rng(1234);
    for (int round = 0; round < 20000; round++) {
        std::vector<uint8_t> bad = elf;
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int c = 0; c < changes; c++) {
            const size_t at = (rng() % 2) ? rng() % 64 : rng() % bad.size();
            bad[at] = static_cast<uint8_t>(rng());
        }
        const auto e = krvl_translate::read_elf(bad, input);
        if (!e) {
            for (const auto& f : input.functions) {
                ASSERT_EQ(f.elf_bytes.size(), f.size);
            }
        }
    }
}

TEST(TranslateToolInputs, TruncatedJsonGivesErrors) {
    const std::string config = R"({"entry": "boot", "replace": {"a": "a_recomp", "b": "krvl_poll_si"}})";
    const std::string list =
        R"({"sections": [{"name": "code", "rom": 4096, "vram": "0x80000400", "size": 256}],
            "functions": [{"name": "boot", "vram": "0x80000400", "size": 16}]})";
    krvl_translate::Config c;
    ASSERT_FALSE(krvl_translate::read_config(config, c).has_value());
    EXPECT_EQ(c.entry, "boot");
    EXPECT_EQ(c.replace.at("b"), "krvl_poll_si");
    krvl_translate::ProgramInput p;
    ASSERT_FALSE(krvl_translate::read_function_list(list, p).has_value());
    ASSERT_EQ(p.functions.size(), 1u);
    EXPECT_EQ(p.sections.at(0).vram, 0x80000400u);
    for (size_t n = 0; n < config.size(); n++) EXPECT_TRUE(krvl_translate::read_config(config.substr(0, n), c)) << n;
    for (size_t n = 0; n < list.size(); n++) {
        EXPECT_TRUE(krvl_translate::read_function_list(list.substr(0, n), p)) << n;
    }

    struct Case {
        const char* text;
        const char* message;
    };
    const Case lists[] = {
        {R"({"sections": [{"name": "c", "rom": 0, "vram": "0x8000040", "size": -4}],
             "functions": [{"name": "f", "vram": 0, "size": 4}]})",
         "needs \"size\" as a 32-bit number"},
        {R"({"sections": [{"name": "c", "rom": 0, "vram": "0x80000400", "size": 16}],
             "functions": [{"name": "f", "vram": "0x80000402", "size": 8}]})",
         "is not made of aligned 32-bit words"},
        {R"({"sections": [{"name": "c", "rom": 0, "vram": "0xFFFFFFF0", "size": 32}],
             "functions": [{"name": "f", "vram": "0xFFFFFFF0", "size": 8}]})",
         "out-of-range address range"},
        {R"({"sections": [{"name": "c", "rom": "0x1g", "vram": 0, "size": 16}],
             "functions": [{"name": "f", "vram": 0, "size": 4}]})",
         "needs \"rom\""},
    };
    for (const Case& k : lists) {
        const auto e = krvl_translate::read_function_list(k.text, p);
        ASSERT_TRUE(e.has_value()) << k.text;
        EXPECT_NE(e->message.find(k.message), std::string::npos) << e->message;
    }
}
