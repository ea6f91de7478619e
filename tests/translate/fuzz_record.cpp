/*
 * Writes and reads one hexadecimal line per fuzzer run. Each line holds the program words, the
 * final FCSR and registers, and the RAM bytes that changed. write_recorded_run compares final RAM
 * with the start state byte by byte and stores only the offsets that differ. read_recorded_run
 * rebuilds the full final state: it starts from fuzz_state for the same seed and words, then
 * applies those bytes. Both sides must therefore get the same start state from the seed.
 */
#include "fuzz_record.hpp"

#include <sstream>
#include <string>

#include "fuzz_state.hpp"

namespace translate_test {

void write_recorded_run(std::ostream& out, uint32_t seed, bool fr, const std::vector<uint32_t>& words,
                        const MachineState& start, const MachineState& expected) {
    // std::hex stays on the stream until the std::dec at the end, so every number on the line is
    // hexadecimal.
    out << std::hex << seed << ' ' << (fr ? 1 : 0) << ' ' << expected.fcsr << ' ' << words.size();
    for (uint32_t w : words) {
        out << ' ' << w;
    }
    // gpr0 is not written; the reader leaves it as fuzz_state set it.
    for (int i = 1; i < 32; i++) {
        out << ' ' << expected.gpr[i];
    }
    for (int i = 0; i < 32; i++) {
        out << ' ' << expected.fpr[i];
    }
    std::vector<uint32_t> changed;
    for (uint32_t off = 0; off < expected.ram.size(); off++) {
        if (expected.ram[off] != start.ram.at(off)) {
            changed.push_back(off);
        }
    }
    out << ' ' << changed.size();
    for (uint32_t off : changed) {
        out << ' ' << off << ' ' << uint32_t{expected.ram[off]};
    }
    out << std::dec << '\n';
}

std::optional<RecordedRun> read_recorded_run(std::istream& in, std::string& error) {
    std::string line;
    // Skips blank lines; if input ends first, line stays empty and the function returns end of
    // input without setting error.
    while (std::getline(in, line) && line.empty()) {
    }
    if (line.empty()) {
        return std::nullopt;
    }
    std::istringstream fields(line);
    fields >> std::hex;
    RecordedRun run;
    uint32_t fr = 0, fcsr = 0;
    size_t count = 0;
    fields >> run.seed >> fr >> fcsr >> count;
    // Word counts of 0 or above 4096 are rejected before the resize.
    if (!fields || count == 0 || count > 4096) {
        error = "malformed run header: " + line.substr(0, 40);
        return std::nullopt;
    }
    run.fr = fr != 0;
    run.words.resize(count);
    for (uint32_t& w : run.words) {
        fields >> w;
    }
    // The start state built from the same seed and words, without a function, is then overwritten
    // by the recorded values.
    run.expected = fuzz_state(FuzzProgram{run.words.data(), run.words.size(), nullptr, run.fr, run.seed});
    run.expected.fcsr = fcsr;
    for (int i = 1; i < 32; i++) {
        fields >> run.expected.gpr[i];
    }
    for (int i = 0; i < 32; i++) {
        fields >> run.expected.fpr[i];
    }
    size_t changed = 0;
    fields >> changed;
    // The loop stops at the first failed extraction, which the check after it reports.
    for (size_t i = 0; fields && i < changed; i++) {
        uint32_t off = 0, byte = 0;
        fields >> off >> byte;
        if (off >= run.expected.ram.size() || byte > 0xFF) {
            error = "byte outside the data window in the run of seed " + std::to_string(run.seed);
            return std::nullopt;
        }
        run.expected.ram[off] = static_cast<uint8_t>(byte);
    }
    // A failed extraction of any earlier field, such as a word or a register, also lands here as
    // truncated.
    if (!fields) {
        error = "truncated run of seed " + std::to_string(run.seed);
        return std::nullopt;
    }
    return run;
}

} // namespace translate_test
