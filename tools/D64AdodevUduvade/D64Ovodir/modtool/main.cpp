// krvl_modsyms: turns a mod's linked MIPS code (an ELF file linked with
// ld --emit-relocs) into the mod symbol file and code image that a mod
// carries ("mod_syms.bin" and "mod_binary.bin").
//
// The mod's code is one section, loaded at the addresses it was linked at.
// Every global function is listed; what the mod does with them comes from
// the command line. Calls to functions the mod does not define are bound by
// name: to an import, to an event the mod raises, or to a base-game
// function named in the base symbol file.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/mod_symbols.hpp"
#include "elf_reader.hpp"
#include "recomp/mod_export_names.hpp"

namespace krvl_modsyms {
namespace {

// Printed alone for --help, and by main after the message of any failure. The JSON sample's
// numbers are decimal, so that section loads at 0x80000400 from ROM offset 0x1000 and spans 0x400
// bytes.
constexpr const char* usage =
    "usage: krvl_modsyms --elf <mod.elf> --base <base_symbols.json> --syms <mod_syms.bin> --binary <mod_binary.bin>\n"
    "                    [options]\n"
    "\n"
    "Turns a mod's MIPS code, linked with ld --emit-relocs (see modtool/mod.ld), into the symbol file and\n"
    "code image that the mod carries.\n"
    "  --elf FILE                       the mod's linked code\n"
    "  --base FILE                      the game's code sections and functions:\n"
    "      {\"sections\": [{\"rom\": 4096, \"vram\": 2147484672, \"size\": 1024}], \"functions\": {\"name\": vram}}\n"
    "  --syms FILE, --binary FILE       the symbol file and code image to write\n"
    "  --import DEPENDENCY:FUNCTION     a function the mod calls in another mod, or in the runtime\n"
    "                                   (dependency \"*\": recomp_get_config_u32, recomp_alloc, ...)\n"
    "  --event NAME                     an event the mod raises by calling NAME\n"
    "  --export FUNCTION                a function other mods may import\n"
    "  --replace FUNCTION[=BASE]        FUNCTION replaces the game's function BASE (by default the same name)\n"
    "  --force-replace FUNCTION[=BASE]  the same, also for a function the runtime patches itself\n"
    "  --hook FUNCTION=BASE             FUNCTION runs whenever the game's BASE is entered\n"
    "  --return-hook FUNCTION=BASE      FUNCTION runs whenever BASE returns\n"
    "  --callback FUNCTION=DEPENDENCY:EVENT  FUNCTION runs whenever that event is raised\n"
    "  --help, -h                       this text\n"
    "Every option but the first four may be given any number of times. A dependency is a mod id,\n"
    "\"*\" for the game and the runtime, or \".\" for the mod itself.\n";

constexpr uint8_t r_mips_32 = 2;
constexpr uint8_t r_mips_26 = 4;
constexpr uint8_t r_mips_hi16 = 5;
constexpr uint8_t r_mips_lo16 = 6;

// One entry of the base file's "sections" array: where a game section sits in ROM and in memory.
// It is used to find the ROM address of a base function and the reference section of a call.
struct BaseSection {
    uint32_t rom;
    uint32_t vram;
    uint32_t size;
};

// Filled by parse_options. The position of an entry in imports and in events becomes the symbol
// index that convert_reloc writes for calls to it. The third field of a replacement holds
// ReplacementFlags::Force or 0, and that of a hook holds HookFlags::AtReturn or 0.
struct Options {
    bool help = false;
    std::string elf, base, syms, binary;
    std::vector<std::pair<std::string, std::string>> imports; // dependency, name
    std::vector<std::string> events, exports;
    std::vector<std::tuple<std::string, std::string, uint32_t>> replacements; // function, base, flags
    std::vector<std::tuple<std::string, std::string, uint32_t>> hooks;
    std::vector<std::tuple<std::string, std::string, std::string>> callbacks; // function, dependency, event
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Splits at the first separator, so "a:b:c" gives "a" and "b:c". When the separator is absent and
// not required, both halves are the whole text, which is how "--replace f" means f replaces the
// base function f.
std::pair<std::string, std::string> split(const std::string& text, char separator, bool required) {
    const size_t at = text.find(separator);
    if (at == std::string::npos) {
        if (required) fail("expected '" + std::string(1, separator) + "' in " + text);
        return {text, text};
    }
    return {text.substr(0, at), text.substr(at + 1)};
}

// Every flag but --help takes the next argument as its value, and a repeated path flag keeps its
// last value. --help returns at once, skipping the check for the four required paths, even when
// other options come before it.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            o.help = true;
            return o;
        }
        if (i + 1 >= argc) fail("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--elf") o.elf = value;
        else if (flag == "--base") o.base = value;
        else if (flag == "--syms") o.syms = value;
        else if (flag == "--binary") o.binary = value;
        else if (flag == "--import") o.imports.push_back(split(value, ':', true));
        else if (flag == "--event") o.events.push_back(value);
        else if (flag == "--export") o.exports.push_back(value);
        else if (flag == "--replace" || flag == "--force-replace") {
            auto [function, base] = split(value, '=', false);
            o.replacements.emplace_back(function, base, flag == "--force-replace" ? D64Ovodir::ReplacementFlags::Force : 0u);
        } else if (flag == "--hook" || flag == "--return-hook") {
            auto [function, base] = split(value, '=', true);
            o.hooks.emplace_back(function, base, flag == "--return-hook" ? D64Ovodir::HookFlags::AtReturn : 0u);
        } else if (flag == "--callback") {
            // For "f=mod:ev" the text is split first at '=' and the rest at its first ':', giving
            // function f, dependency mod and event ev. A later ':' stays in the event name.
            auto [function, event] = split(value, '=', true);
            auto [dependency, name] = split(event, ':', true);
            o.callbacks.emplace_back(function, dependency, name);
        } else fail("unknown option " + flag);
    }
    if (o.elf.empty() || o.base.empty() || o.syms.empty() || o.binary.empty()) fail("missing a required option");
    return o;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) fail("cannot write " + path);
}

// The low 16 bits are taken as signed, as the CPU uses a LO16 immediate: 0x8010 gives -0x7FF0.
int16_t low_half(uint32_t word) { return static_cast<int16_t>(word & 0xFFFF); }

// Holds the state of one conversion and keeps references to the ELF file and options, which must
// outlive it. The constructor already reads and parses the base symbol file, and convert moves the
// built context out at its end.
class Converter {
public:
    Converter(const ElfFile& elf, const Options& options) : elf(elf), options(options) { read_base(); }

    D64Ovodir::Context convert(std::vector<uint8_t>& image);

private:
    void read_base();
    size_t dependency(const std::string& id);
    size_t function_named(const std::string& name) const;
    std::pair<uint32_t, uint32_t> base_function(const std::string& name) const; // section rom, vram
    uint16_t reference_section(uint32_t vram);
    D64Ovodir::Reloc convert_reloc(const ElfReloc& reloc, size_t position, const std::vector<ElfReloc>& all);

    const ElfFile& elf;
    const Options& options;
    std::vector<BaseSection> base_sections;
    std::map<std::string, uint32_t> base_functions;
    D64Ovodir::Context context;
    // Lowest address of any sized allocated section, set by convert before any relocation is read.
    // bss_end is one past the highest allocated byte, NOBITS sections included.
    uint32_t base = 0;
    uint32_t bss_end = 0;
    // Holds, for each symbol index, the upper half of the last HI16 read; the LO16 relocations
    // after it in address order add to it. A LO16 seen before any HI16 of its symbol reads 0, the
    // map's default.
    std::map<uint32_t, uint32_t> last_hi;
};

void Converter::read_base() {
    const std::vector<uint8_t> bytes = read_file(options.base);
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    for (const auto& s : json.at("sections")) {
        base_sections.push_back({s.at("rom").get<uint32_t>(), s.at("vram").get<uint32_t>(), s.at("size").get<uint32_t>()});
    }
    for (const auto& [name, vram] : json.at("functions").items()) {
        base_functions[name] = vram.get<uint32_t>();
    }
}

// Returns the index of a dependency id, appending it the first time it is seen. Each id is
// therefore listed once, and indices follow first use: imports first, then callbacks, in option
// order.
size_t Converter::dependency(const std::string& id) {
    auto it = context.dependencies_by_name.find(id);
    if (it != context.dependencies_by_name.end()) return it->second;
    context.dependencies.push_back(id);
    context.dependencies_by_name[id] = context.dependencies.size() - 1;
    return context.dependencies.size() - 1;
}

// A linear search over the listed functions, which are in address order. The first function with
// the name wins, and a name the ELF does not list as a sized function fails.
size_t Converter::function_named(const std::string& name) const {
    for (size_t i = 0; i < context.functions.size(); i++) {
        if (context.functions[i].name == name) return i;
    }
    fail("the mod has no function " + name);
}

// Returns the ROM address of the base section holding the named function, together with the
// function's vram. With the usage's sample section, a function at 0x80000500 gives {0x1000,
// 0x80000500}. A missing name fails, with a hint to import it instead when it is a runtime export.
std::pair<uint32_t, uint32_t> Converter::base_function(const std::string& name) const {
    auto it = base_functions.find(name);
    if (it == base_functions.end()) {
        const auto& exports = recomp::mods::runtime_export_names;
        if (std::find(exports.begin(), exports.end(), name) != exports.end()) {
            fail(name + " is a runtime export: import it with --import '*:" + name + "'");
        }
        fail("the base symbol file has no function " + name);
    }
    for (const BaseSection& s : base_sections) {
        if (it->second >= s.vram && it->second - s.vram < s.size) return {s.rom, it->second};
    }
    fail("base function " + name + " lies in no base section");
}

// Maps a base-game address to its index among the reference sections, adding the holding base
// section on first use. Indices follow the order in which calls are met, and each base section,
// told apart by ROM address, appears once.
uint16_t Converter::reference_section(uint32_t vram) {
    for (const BaseSection& s : base_sections) {
        if (vram < s.vram || vram - s.vram >= s.size) continue;
        for (size_t i = 0; i < context.reference_sections.size(); i++) {
            if (context.reference_sections[i].rom_addr == s.rom) return static_cast<uint16_t>(i);
        }
        context.reference_sections.push_back({s.rom, s.vram, s.size, false});
        return static_cast<uint16_t>(context.reference_sections.size() - 1);
    }
    fail("a call leaves the mod for an address in no base section");
}

// Turns one ELF relocation into the mod's form; position is its index in all. The list must be in
// address order so that a HI16 can look ahead for its LO16 and a LO16 can use the HI16 before it.
// Undefined and absolute symbols must be calls and are bound by name, tried as an import, then an
// event, then a base function; a name given as both import and event binds to the import.
D64Ovodir::Reloc Converter::convert_reloc(const ElfReloc& reloc, size_t position, const std::vector<ElfReloc>& all) {
    if (reloc.symbol >= elf.symbols().size()) fail("relocation names no symbol");
    const ElfSymbol& symbol = elf.symbols()[reloc.symbol];
    const uint32_t word = elf.word_at(reloc.address);
    D64Ovodir::Reloc out;
    out.address = reloc.address;
    out.type = reloc.type;
    const bool defined = symbol.section_index != shn_undef && symbol.section_index != shn_abs;
    if (!defined) {
        if (reloc.type != r_mips_26) fail("only calls may leave the mod (symbol " + symbol.name + ")");
        for (size_t i = 0; i < options.imports.size(); i++) {
            if (options.imports[i].second == symbol.name) {
                out.target_section = D64Ovodir::import_section_index;
                out.symbol_index = static_cast<uint32_t>(i);
                out.reference_symbol = true;
                return out;
            }
        }
        for (size_t i = 0; i < options.events.size(); i++) {
            if (options.events[i] == symbol.name) {
                out.target_section = D64Ovodir::event_section_index;
                out.symbol_index = static_cast<uint32_t>(i);
                out.reference_symbol = true;
                return out;
            }
        }
        const uint32_t vram = base_function(symbol.name).second;
        out.target_section = reference_section(vram);
        out.target_section_offset = vram - context.reference_sections[out.target_section].ram_addr;
        out.reference_symbol = true;
        return out;
    }
    uint32_t target = 0;
    switch (reloc.type) {
    case r_mips_32: target = word; break;
    // The jal target keeps the top four bits of the delay slot's address and adds the 26-bit index
    // times four. A jal at 0x80400010 with word 0x0C100020 gives 0x80000000 | 0x400080 =
    // 0x80400080.
    case r_mips_26: target = ((reloc.address + 4) & 0xF0000000u) | ((word & 0x3FFFFFFu) << 2); break;
    case r_mips_hi16: {
        size_t lo = position + 1;
        while (lo < all.size() && !(all[lo].type == r_mips_lo16 && all[lo].symbol == reloc.symbol)) lo++;
        if (lo == all.size()) fail("a HI16 relocation without its LO16");
        last_hi[reloc.symbol] = (word & 0xFFFF) << 16;
        // The low half is added signed, which is why a HI16 is one higher when its LO16 is 0x8000
        // or more. For example, hi 0x8041 with lo 0x8010 gives 0x80410000 - 0x7FF0 = 0x80408010.
        target = last_hi[reloc.symbol] + static_cast<uint32_t>(static_cast<int32_t>(low_half(elf.word_at(all[lo].address))));
        break;
    }
    case r_mips_lo16: target = last_hi[reloc.symbol] + static_cast<uint32_t>(static_cast<int32_t>(low_half(word))); break;
    default: fail("unsupported relocation type " + std::to_string(reloc.type));
    }
    // The upper end is inclusive, so a reference to the address just past the mod's space still
    // passes. The offset is then taken from base into section 0.
    if (target < base || target > bss_end) fail("a relocation points outside the mod");
    out.target_section = 0;
    out.target_section_offset = target - base;
    return out;
}

// The image spans from base to the end of the last PROGBITS section, with gaps left zero; NOBITS
// sections only raise bss_end. For example, a 0x100-byte .text at 0x80400000 followed by 0x40
// bytes of .bss gives a 0x100-byte image and a bss size of 0x40.
D64Ovodir::Context Converter::convert(std::vector<uint8_t>& image) {
    uint32_t end = 0;
    base = UINT32_MAX;
    for (const ElfSection& s : elf.sections()) {
        if (!(s.flags & shf_alloc) || s.size == 0) continue;
        base = std::min(base, s.addr);
        bss_end = std::max(bss_end, s.addr + s.size);
        if (s.type == sht_progbits) end = std::max(end, s.addr + s.size);
    }
    if (base == UINT32_MAX || end == 0) fail("the ELF file holds no code");
    image.assign(end - base, 0);
    for (const ElfSection& s : elf.sections()) {
        if (s.type == sht_progbits && (s.flags & shf_alloc) && s.size != 0) {
            if (size_t{s.offset} + s.size > elf.bytes().size()) fail("a section lies outside the ELF file");
            std::copy_n(elf.bytes().begin() + s.offset, s.size, image.begin() + (s.addr - base));
        }
    }

    // The mod is one relocatable section, index 0 for every function and for relocations into the
    // mod. rom_addr 0 makes each function's rom an offset into the image.
    D64Ovodir::Section section;
    section.rom_addr = 0;
    section.ram_addr = base;
    section.size = end - base;
    section.bss_size = bss_end - end;
    section.name = ".text";
    section.relocatable = true;
    context.section_functions.emplace_back();
    std::vector<ElfSymbol> functions;
    // Only sized functions that the ELF places in a section are listed. Sorting by address makes
    // function indices, and so function_named's search, follow address order.
    for (const ElfSymbol& symbol : elf.symbols()) {
        if (symbol.type == stt_func && symbol.section_index != shn_undef && symbol.size != 0) functions.push_back(symbol);
    }
    std::sort(functions.begin(), functions.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
    for (const ElfSymbol& symbol : functions) {
        D64Ovodir::Function f;
        f.vram = symbol.value;
        f.rom = symbol.value - base;
        f.name = symbol.name;
        f.section_index = 0;
        for (uint32_t at = 0; at + 4 <= symbol.size; at += 4) f.words.push_back(elf.word_at(symbol.value + at));
        context.section_functions[0].push_back(context.functions.size());
        context.functions_by_vram[f.vram].push_back(context.functions.size());
        context.functions.push_back(std::move(f));
    }
    // Listed in option order, so import i here is the symbol index i that convert_reloc gives a
    // call to it. Events below keep their order for the same reason.
    for (const auto& [dep, name] : options.imports) {
        context.import_symbols.push_back({{name, D64Ovodir::import_section_index, 0, true}, dependency(dep)});
    }
    for (const std::string& event : options.events) context.add_event_symbol(event);
    const std::vector<ElfReloc> relocs = elf.relocations();
    // Runs only after base, bss_end and the symbol lists are set, and in the order that
    // relocations() returns them, which the HI16 and LO16 pairing depends on.
    for (size_t i = 0; i < relocs.size(); i++) section.relocs.push_back(convert_reloc(relocs[i], i, relocs));
    context.sections.push_back(std::move(section));

    for (const std::string& name : options.exports) context.exported_funcs.push_back(function_named(name));
    for (const auto& [function, base_name, flags] : options.replacements) {
        const auto [rom, vram] = base_function(base_name);
        context.replacements.push_back({static_cast<uint32_t>(function_named(function)), rom, vram, flags});
    }
    for (const auto& [function, base_name, flags] : options.hooks) {
        const auto [rom, vram] = base_function(base_name);
        context.hooks.push_back({static_cast<uint32_t>(function_named(function)), rom, vram, flags});
    }
    for (const auto& [function, dep, event] : options.callbacks) {
        context.dependency_events.push_back({dependency(dep), event});
        context.callbacks.push_back({function_named(function), context.dependency_events.size() - 1});
    }
    return std::move(context);
}

} // namespace
} // namespace krvl_modsyms

// Returns 0 on success or --help, 1 when symbols_to_bin_v1 returns nothing (no file is written
// then), and 2 on any thrown failure. The symbol file is built before either file is written.
int main(int argc, char** argv) {
    try {
        const krvl_modsyms::Options options = krvl_modsyms::parse_options(argc, argv);
        if (options.help) {
            std::fputs(krvl_modsyms::usage, stdout);
            return 0;
        }
        const krvl_modsyms::ElfFile elf(krvl_modsyms::read_file(options.elf));
        std::vector<uint8_t> image;
        krvl_modsyms::Converter converter(elf, options);
        const D64Ovodir::Context context = converter.convert(image);
        const std::vector<uint8_t> syms = D64Ovodir::symbols_to_bin_v1(context);
        if (syms.empty()) return 1;
        krvl_modsyms::write_file(options.syms, syms);
        krvl_modsyms::write_file(options.binary, image);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krvl_modsyms: %s\n%s", e.what(), krvl_modsyms::usage);
        return 2;
    }
}
