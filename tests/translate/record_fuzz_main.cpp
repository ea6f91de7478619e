// Build-time tool: runs fuzzer programs in the emulator and records their
// final states, for the test builds that have no emulator.
//   translate_record_fuzz <output file> <first seed> <programs>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_generator.hpp"
#include "fuzz_record.hpp"
#include "fuzz_state.hpp"
#include "machine.hpp"

int main(int argc, char** argv) {
    using namespace translate_test;
    // Exit status 2 means wrong usage; 1 means a program failed in the emulator or the output
    // could not be written.
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <output file> <first seed> <programs>\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    // Both numbers are read as decimal; strtoul gives 0 when the text is not a number.
    const auto first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto programs = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    // Output goes to a .tmp file that is renamed to the real name only after every program has run
    // and the stream has closed cleanly, so a failed run never leaves a partial file under that
    // name.
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    Oracle oracle;
    // The != test with unsigned wrap-around lets a seed range cross 2^32: first = 0xFFFFFFFF with
    // 2 programs runs seeds 0xFFFFFFFF and 0.
    for (uint32_t seed = first; seed != first + programs; seed++) {
        const bool fr = fuzz_program_fr(seed);
        const std::vector<uint32_t> words = fuzz_program_words(seed);
        const MachineState start = fuzz_state(FuzzProgram{words.data(), words.size(), nullptr, fr, seed});
        // start is kept as it was for the record, while expected is run in place by the oracle.
        MachineState expected = start;
        std::string error;
        // The first emulator failure ends the tool at once, before anything is renamed to the
        // output path.
        if (!oracle.run(kFuzzCode, expected, error)) {
            std::fprintf(stderr, "program %u: %s\n", seed, error.c_str());
            return 1;
        }
        write_recorded_run(out, seed, fr, words, start, expected);
    }
    out.close();
    if (!out || std::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
