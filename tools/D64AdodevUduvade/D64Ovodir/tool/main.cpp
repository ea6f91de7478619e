// krvl_translate: translates a MIPS program ahead of time into the C++
// sources of a game package for the host. `krvl_translate --help` describes
// the inputs and the files it writes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "program.hpp"

namespace {

// The short form, printed after most command-line errors; --help prints it followed by help_text.
constexpr const char* usage =
    "usage: krvl_translate (--elf <program.elf> | --functions <list.json>) --rom <image>\n"
    "                      --config <translation.json> --out <folder> [--func-files K]\n"
    "                      [--section-rom <section>=<offset>]...\n"
    "       krvl_translate --help\n";

// Printed only by --help, after usage; besides the options it describes the two JSON inputs, the
// files written and the exit statuses 0, 1 and 2 that run returns.
constexpr const char* help_text =
    "Translates the MIPS code of an N64 program into the C++ sources of a game\n"
    "package: one host function per MIPS function, the lookup by address, the\n"
    "code-section tables and the SHA-1 of the ROM image they belong to.\n"
    "\n"
    "Options:\n"
    "  --elf <program.elf>     the program as a linked big-endian 32-bit MIPS ELF\n"
    "                          file: its executable sections are the code sections,\n"
    "                          its FUNC symbols (with their sizes) the functions\n"
    "  --functions <list.json> instead of --elf: a list of code sections and\n"
    "                          functions (format below)\n"
    "  --rom <image>           the ROM image the code is taken from (.z64, .v64 or\n"
    "                          .n64 byte order); with --elf it must hold the ELF\n"
    "                          file's code at the sections' ROM offsets\n"
    "  --config <file.json>    the configuration (format below)\n"
    "  --out <folder>          where the package is written (created if needed)\n"
    "  --func-files <K>        write the functions into K files (1 to 100000);\n"
    "                          default: one file for every fifty functions\n"
    "  --section-rom <section>=<offset>\n"
    "                          the ROM offset of an ELF code section (decimal or\n"
    "                          0x...), repeatable. An ELF section's ROM offset is\n"
    "                          otherwise its load address (AT() in a linker\n"
    "                          script); a section loaded at its own address, as a\n"
    "                          plain link does, is found in the ROM image by its\n"
    "                          bytes\n"
    "  --help                  this text\n"
    "\n"
    "The function list (--functions), numbers as JSON numbers or \"0x...\" strings:\n"
    "  {\"sections\": [{\"name\": \".text\", \"rom\": \"0x1000\", \"vram\": \"0x80000400\",\n"
    "                 \"size\": \"0x4000\"}],\n"
    "   \"functions\": [{\"name\": \"main\", \"vram\": \"0x80000400\", \"size\": 64}]}\n"
    "  rom: offset of the section in the ROM image; vram: its address in the\n"
    "  console's memory; size: in bytes. Every function lies inside a section and\n"
    "  is made of whole 32-bit words.\n"
    "\n"
    "The configuration (--config):\n"
    "  {\"entry\": \"<symbol>\", \"replace\": {\"<symbol>\": \"<C function name>\"}}\n"
    "  entry: the function the host boots (written as recomp_entrypoint); replace\n"
    "  (optional): functions the host supplies itself, called by that name and\n"
    "  not translated.\n"
    "\n"
    "Written to the output folder (only the files whose content changed):\n"
    "  funcs.h                 declarations of every function of the package\n"
    "  funcs_0.cpp ...         the translated functions, func_XXXXXXXX by address\n"
    "  lookup.cpp              every function by address\n"
    "  sections.cpp            the code-section tables\n"
    "  game_package.cpp        the package the host boots, with the ROM's SHA-1\n"
    "Compile them with the runtime's headers (recomp.h, recomp/sections.h,\n"
    "host/game_package.hpp) on the include path.\n"
    "\n"
    "Exit status: 0 on success, 1 when an input is wrong or a function cannot be\n"
    "translated (every such function is named), 2 for a wrong command line.\n";

// Reads a whole regular file; false for anything else or on a read error.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    // The error_code overload keeps a missing or inaccessible path from throwing and just makes
    // is_regular_file false, so directories and absent files both fail here.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // Cleared only once the file is open, so a failed open leaves out untouched; after a read
    // error out keeps the bytes read so far.
    out.clear();
    // Reads in 64 KiB chunks on the stack and appends each one; fread returns 0 both at end of
    // file and on an error, so the loop alone cannot tell them apart.
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    // ferror separates a read error from a normal end of file, the two ways the loop above can
    // end.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Prints the message under the tool's name and returns exit status 1, so callers can write return
// fail(...).
int fail(const std::string& message) {
    fmt::print(stderr, "krvl_translate: error: {}\n", message);
    return 1;
}

} // namespace

static int run(int argc, char** argv) {
    using namespace krvl_translate;
    std::string elf_path, functions_path, rom_path, config_path, out_dir;
    // -1 means --func-files was not given; the file count is then derived from the number of
    // translated functions.
    long long func_files = -1;
    std::vector<SectionRomOffset> section_roms;
    // Every option other than --help takes exactly one value, so the loop consumes option/value
    // pairs; arguments after --help are ignored because it returns at once.
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}\n{}", usage, help_text);
            return 0;
        }
        // Checked before the option is recognised, so an unknown option given as the last argument
        // is reported as needing a value.
        if (i + 1 >= argc) {
            fmt::print(stderr, "krvl_translate: error: '{}' needs a value\n{}", arg, usage);
            return 2;
        }
        // Pre-increment moves i past the value so the next iteration reads the next option; a
        // repeated path option keeps its last value.
        const std::string value = argv[++i];
        if (arg == "--elf") elf_path = value;
        else if (arg == "--functions") functions_path = value;
        else if (arg == "--rom") rom_path = value;
        else if (arg == "--config") config_path = value;
        else if (arg == "--out") out_dir = value;
        else if (arg == "--func-files") {
            char* end = nullptr;
            // Base 10 only; end points at the first unparsed character, so '12x' fails the *end
            // check, and the range check turns 0 or a negative count into exit status 2.
            func_files = std::strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || func_files < 1 || func_files > 100000) {
                fmt::print(stderr, "krvl_translate: error: --func-files expects a number from 1 to 100000\n");
                return 2;
            }
        } else if (arg == "--section-rom") {
            const auto given = parse_section_rom(value);
            if (!given) {
                fmt::print(stderr, "krvl_translate: error: --section-rom expects <section>=<offset>, not '{}'\n",
                           value);
                return 2;
            }
            // Kept in command-line order; resolve_rom_offsets applies them in that order, so a
            // section named twice gets the later offset.
            section_roms.push_back(*given);
        } else {
            fmt::print(stderr, "krvl_translate: error: unknown option '{}'\n{}", arg, usage);
            return 2;
        }
    }
    // Comparing the two empty() results requires exactly one of --elf and --functions: both or
    // neither prints the usage with status 2, as does a missing --rom, --config or --out.
    if (elf_path.empty() == functions_path.empty() || rom_path.empty() || config_path.empty() || out_dir.empty()) {
        fmt::print(stderr, "{}", usage);
        return 2;
    }
    // A function list carries each section's ROM offset itself, so an override would have nothing
    // to apply to.
    if (!section_roms.empty() && elf_path.empty()) {
        fmt::print(stderr, "krvl_translate: error: --section-rom applies to --elf; a function list gives each "
                           "section's \"rom\"\n");
        return 2;
    }

    // Inputs are read and checked in a fixed order (program, configuration, ROM), each failure
    // naming its file and returning 1.
    ProgramInput input;
    if (!elf_path.empty()) {
        std::vector<uint8_t> elf;
        if (!read_file(elf_path, elf)) return fail(fmt::format("cannot read {}", elf_path));
        if (auto e = read_elf(elf, input)) return fail(fmt::format("{}: {}", elf_path, e->message));
    } else {
        std::vector<uint8_t> list;
        if (!read_file(functions_path, list)) return fail(fmt::format("cannot read {}", functions_path));
        // The JSON readers take text, so the file's bytes are copied into a string.
        if (auto e = read_function_list(std::string(list.begin(), list.end()), input)) {
            return fail(fmt::format("{}: {}", functions_path, e->message));
        }
    }
    std::vector<uint8_t> config_bytes;
    if (!read_file(config_path, config_bytes)) return fail(fmt::format("cannot read {}", config_path));
    Config config;
    if (auto e = read_config(std::string(config_bytes.begin(), config_bytes.end()), config)) {
        return fail(fmt::format("{}: {}", config_path, e->message));
    }
    std::vector<uint8_t> rom;
    if (!read_file(rom_path, rom)) return fail(fmt::format("cannot read {}", rom_path));
    // Must run before resolve_rom_offsets: the ELF section bytes are big-endian and are searched
    // for byte for byte in the image, so a .v64 or .n64 image would not match until reordered.
    if (auto e = normalize_rom(rom)) return fail(fmt::format("{}: {}", rom_path, e->message));
    // Only ELF input needs this step; afterwards every section that holds a function has a known
    // ROM offset.
    if (!elf_path.empty()) {
        if (auto e = resolve_rom_offsets(input, section_roms, rom)) return fail(fmt::format("{}: {}", elf_path, e->message));
    }

    Plan plan;
    if (auto e = make_plan(input, config, rom, plan)) return fail(e->message);
    size_t translated = 0;
    // Replaced functions are supplied by the host and are not translated, so only the others count
    // toward splitting the output.
    for (const PlannedFunction& f : plan.functions) translated += f.replaced ? 0 : 1;
    // Without --func-files: one file per functions_per_file (50) translated functions, rounded up,
    // and at least one; e.g. 120 translated give (120 + 49) / 50 = 3 files, and 0 give 1.
    const size_t files = func_files > 0 ? static_cast<size_t>(func_files)
                                        : std::max<size_t>(1, (translated + functions_per_file - 1) / functions_per_file);
    Output output;
    if (auto e = generate(plan, rom, files, output)) return fail(e->message);
    size_t written = 0;
    // written counts only the files whose content changed; unchanged files are left as they are on
    // disk.
    if (auto e = write_output(output, out_dir, written)) return fail(e->message);
    // The replaced count is whatever remains of plan.functions after the translated ones.
    fmt::print("krvl_translate: {} functions translated, {} replaced, {} sections; {} of {} files updated\n",
               translated, plan.functions.size() - translated, plan.sections.size(), written, output.files.size());
    return 0;
}

int main(int argc, char** argv) {
    // Turns any exception escaping run, such as std::bad_alloc or a throwing filesystem call, into
    // a message and exit status 1 instead of an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
