// Where the code sections of an ELF file lie in the ROM image: given on the
// command line, taken from the ELF file's load addresses, or found in the
// ROM image by the sections' bytes when a plain link left no ROM addresses.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "program.hpp"

namespace krvl_translate {

namespace {

// True when at least one function lies wholly inside the section; the end is summed in 64 bits, so
// vram 0xFFFFF000 with size 0x1000 gives 0x100000000 instead of wrapping to 0.
bool holds_a_function(const CodeSection& section, const std::vector<FunctionSymbol>& functions) {
    return std::any_of(functions.begin(), functions.end(), [&](const FunctionSymbol& f) {
        return f.vram >= section.vram && uint64_t{f.vram} + f.size <= uint64_t{section.vram} + section.size;
    });
}

// Word-aligned offsets at which `bytes` occur in `rom`, at most two.
std::vector<uint32_t> find_in_rom(const std::vector<uint8_t>& rom, const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> found;
    // An empty or oversized pattern yields no offsets, which resolve_rom_offsets reports as not
    // found in the image.
    if (bytes.empty() || bytes.size() > rom.size()) return found;
    // The searcher preprocesses the pattern once and is reused for every search below.
    const std::boyer_moore_horspool_searcher searcher(bytes.begin(), bytes.end());
    auto from = rom.begin();
    // Two matches are enough to tell a unique section from an ambiguous one, so the scan stops
    // there.
    while (found.size() < 2) {
        const auto at = std::search(from, rom.end(), searcher);
        if (at == rom.end()) break;
        const auto offset = static_cast<uint32_t>(at - rom.begin());
        // Matches off a 4-byte boundary are skipped, not counted; restarting one byte after each
        // match also finds overlapping occurrences.
        if (offset % 4 == 0) found.push_back(offset);
        from = at + 1;
    }
    return found;
}

std::string ask_for_offset(const CodeSection& section) {
    return fmt::format("give its ROM offset with --section-rom {}=<offset>", section.name);
}

} // namespace

std::optional<SectionRomOffset> parse_section_rom(const std::string& text) {
    // rfind splits at the last '=', so a section name may itself contain '='; an empty name or an
    // empty offset is rejected.
    const size_t eq = text.rfind('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return std::nullopt;
    const std::string number = text.substr(eq + 1);
    // At least one digit must follow 0x; a bare '0x' falls through to decimal parsing and fails at
    // the 'x'.
    const bool hex = number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
    // strtoull would accept a leading sign or spaces and negate a '-', so these are refused; e.g.
    // '.text=-4' is rejected instead of wrapping to a huge value.
    if (number.find_first_of("+- ") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(number.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // Trailing characters or a value above 32 bits are refused; e.g. '.text=0x1000' gives section
    // '.text' with rom 4096.
    if (*end != '\0' || value > 0xFFFFFFFFull) return std::nullopt;
    return SectionRomOffset{text.substr(0, eq), static_cast<uint32_t>(value)};
}

std::optional<Error> resolve_rom_offsets(ProgramInput& input, const std::vector<SectionRomOffset>& given,
                                         const std::vector<uint8_t>& rom) {
    // Given offsets are applied first, so they override the ELF load address and spare the section
    // the search; for a repeated name the later entry wins.
    for (const SectionRomOffset& g : given) {
        const auto it = std::find_if(input.sections.begin(), input.sections.end(),
                                     [&](const CodeSection& s) { return s.name == g.section; });
        if (it == input.sections.end()) {
            return Error{fmt::format("--section-rom names '{}', which is no code section of the ELF file", g.section)};
        }
        it->rom = g.rom;
        it->has_rom_address = true;
    }
    for (CodeSection& section : input.sections) {
        // Sections with a known ROM address, or with no function in them, are left as they are;
        // the latter need no offset at all.
        if (section.has_rom_address || !holds_a_function(section, input.functions)) continue;
        const std::vector<uint32_t> found = find_in_rom(rom, section.bytes);
        const std::string what =
            fmt::format("code section '{}' (0x{:08X}, 0x{:X} bytes) has no ROM address in the ELF file (it is loaded "
                        "at its own address, as a plain link does)",
                        section.name, section.vram, section.size);
        if (found.empty()) {
            return Error{fmt::format("{} and its bytes are not in the ROM image: {}", what, ask_for_offset(section))};
        }
        // An ambiguous match is refused rather than guessed, and the first two offsets found are
        // named in the message.
        if (found.size() > 1) {
            return Error{fmt::format("{} and its bytes are in the ROM image more than once (at 0x{:X} and 0x{:X}): {}",
                                     what, found[0], found[1], ask_for_offset(section))};
        }
        // Exactly one aligned match, which becomes the section's ROM offset.
        section.rom = found[0];
        section.has_rom_address = true;
    }
    return std::nullopt;
}

} // namespace krvl_translate
