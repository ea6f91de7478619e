// krvl_translate: the static translation of a MIPS program into the C++
// sources of a game package. This header holds the tool's model of its
// inputs (code sections, functions, the configuration) and the steps that
// build and write the package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krvl_translate {

// A failure with a message for the user; the tool prints it and exits 1.
struct Error {
    std::string message;
};
inline Error err(std::string text) { return Error{std::move(text)}; }

struct CodeSection {
    std::string name;
    uint32_t rom = 0;  // offset in the ROM image
    uint32_t vram = 0; // game address
    uint32_t size = 0;
    // False for an ELF section whose load address is its own address (a
    // plain link): `rom` is then not known until resolve_rom_offsets.
    bool has_rom_address = true;
    // The section's bytes from the ELF file; empty for a function list.
    std::vector<uint8_t> bytes;
};

struct FunctionSymbol {
    std::string symbol;
    uint32_t vram = 0;
    uint32_t size = 0;
    // Bytes from the ELF file (big-endian), compared with the ROM image;
    // empty when the input is a function list.
    std::vector<uint8_t> elf_bytes;
};

struct ProgramInput {
    std::vector<CodeSection> sections;
    std::vector<FunctionSymbol> functions;
};

struct Config {
    std::string entry;
    std::map<std::string, std::string> replace; // symbol -> C function name
};

// Input readers. Each returns the Error on bad input and never reads
// outside the bytes it was given.
std::optional<Error> read_elf(const std::vector<uint8_t>& file, ProgramInput& out);
std::optional<Error> read_function_list(const std::string& json_text, ProgramInput& out);
std::optional<Error> read_config(const std::string& json_text, Config& out);

// A ROM offset given on the command line for a code section of an ELF file
// (--section-rom NAME=OFFSET).
struct SectionRomOffset {
    std::string section;
    uint32_t rom = 0;
};

// Parses "NAME=OFFSET", the offset in decimal or as "0x..."; nothing for
// anything else.
std::optional<SectionRomOffset> parse_section_rom(const std::string& text);

// Settles the ROM offset of every code section of an ELF file that holds
// functions: an offset given for the section wins; a section without a ROM
// address is looked up in the (big-endian) ROM image by its bytes, which must
// be there exactly once.
std::optional<Error> resolve_rom_offsets(ProgramInput& input, const std::vector<SectionRomOffset>& given,
                                         const std::vector<uint8_t>& rom);

// Converts a ROM image to big-endian order in place (.z64, .v64, .n64).
std::optional<Error> normalize_rom(std::vector<uint8_t>& rom);

// Upper-case hexadecimal SHA-1 of the bytes (40 digits).
std::string sha1_hex(const std::vector<uint8_t>& bytes);

// One function of the package, after checking the input against the
// configuration and the ROM.
struct PlannedFunction {
    std::string symbol;
    std::string c_name; // func_XXXXXXXX, recomp_entrypoint, or the replacement
    uint32_t vram = 0;
    uint32_t size = 0;
    uint32_t rom = 0;
    size_t section = 0; // index into Plan::sections
    bool replaced = false;
};

struct Plan {
    std::vector<CodeSection> sections;     // entry section first, then by address
    std::vector<PlannedFunction> functions; // by section, then by address
    size_t entry_function = 0;
};

std::optional<Error> make_plan(const ProgramInput& input, const Config& config, const std::vector<uint8_t>& rom,
                               Plan& out);

inline constexpr size_t functions_per_file = 50;

// The generated files by name, in memory.
struct Output {
    std::vector<std::pair<std::string, std::string>> files;
};

std::optional<Error> generate(const Plan& plan, const std::vector<uint8_t>& rom, size_t func_files, Output& out);

// Writes every file whose content differs from what is on disk, each through
// a complete, flushed temporary file renamed over the target.
std::optional<Error> write_output(const Output& output, const std::filesystem::path& dir, size_t& written);

} // namespace krvl_translate
