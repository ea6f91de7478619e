// Build-time tool: writes random MIPS programs over the rows of the operation
// tables that a MIPS32 CPU also runs, with their C translations.
//   translate_gen_fuzz <output prefix> <files> <programs per file> <seed>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "D64Ovodir/generator.hpp"
#include "fuzz_generator.hpp"
#include "fuzz_program.hpp"

namespace {

// Puts the word's bytes in memory high byte first; on a little-endian host 0x11223344 reads back
// as 0x44332211. func.words gets this form, while the words_ arrays in the text keep the plain
// values.
uint32_t stored(uint32_t word) {
    const uint8_t b[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                          static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    uint32_t out;
    std::memcpy(&out, b, 4);
    return out;
}

} // namespace

// For each file, it generates per_file programs and gives each its own one-section, one-function
// context at kFuzzCode. It appends the program's words array and C translation. The file ends with
// a program table and a static that registers it.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <output prefix> <files> <programs per file> <seed>\n", argv[0]);
        return 2;
    }
    const std::string prefix = argv[1];
    const int files = std::atoi(argv[2]);
    const int per_file = std::atoi(argv[3]);
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    for (int file = 0; file < files; file++) {
        std::ostringstream text;
        text << "#include \"recomp.h\"\n#include \"fuzz_program.hpp\"\n\n";
        std::ostringstream table;
        for (int p = 0; p < per_file; p++) {
            // Seeds run on across files. With seed 100 and 4 per file, file 1 holds 104 to 107.
            const uint32_t program_seed = seed + static_cast<uint32_t>(file * per_file + p);
            const bool fr = translate_test::fuzz_program_fr(program_seed);
            const std::vector<uint32_t> words = translate_test::fuzz_program_words(program_seed);

            // Each program gets a fresh context: one 64 KiB section at 0x80000000 and a zeroed
            // ROM. The function's rom offset is its vram minus that base.
            D64Ovodir::Context context;
            D64Ovodir::Section section;
            section.ram_addr = 0x80000000u;
            section.size = 0x10000;
            context.sections.push_back(section);
            context.rom.assign(0x10000, 0);
            D64Ovodir::Function func;
            func.vram = translate_test::kFuzzCode;
            func.rom = translate_test::kFuzzCode - 0x80000000u;
            func.name = fmt::format("fuzz_{}", program_seed);
            for (uint32_t w : words) {
                func.words.push_back(stored(w));
            }
            // The function is index 0, the only entry.
            context.functions_by_vram[func.vram].push_back(0);
            context.functions.push_back(func);

            text << "static const uint32_t words_" << program_seed << "[] = {";
            for (uint32_t w : words) {
                text << fmt::format("0x{:08X}u,", w);
            }
            text << "};\n";
            std::vector<std::vector<uint32_t>> statics(1);
            if (!D64Ovodir::recompile_function(context, 0, text, statics, false)) {
                std::fprintf(stderr, "program %u did not translate\n", program_seed);
                return 1;
            }
            // The fields are words, count, function, FR and seed, the order FuzzProgram is built
            // in elsewhere. Doubled braces are literal braces for fmt.
            table << fmt::format("    {{words_{0}, {1}, fuzz_{0}, {2}, {0}u}},\n", program_seed, words.size(),
                                 fr ? "true" : "false");
        }
        // The initialiser of registered calls register_fuzz_programs during static initialisation,
        // so the tests find every program without naming each file.
        text << "\nstatic const translate_test::FuzzProgram programs[] = {\n" << table.str() << "};\n"
             << "static const bool registered = (translate_test::register_fuzz_programs(programs, "
             << per_file << "), true);\n";
        std::ofstream out(fmt::format("{}_{}.cpp", prefix, file), std::ios::binary);
        out << text.str();
        // A failed write exits 1; files already written stay.
        if (!out) {
            return 1;
        }
    }
    return 0;
}
