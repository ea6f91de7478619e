// Loads fuzzed code mods into a small game: each input describes a mod's
// code (sections with their sizes, addresses and relocations, functions,
// dependencies, imports, events, callbacks, replacements, hooks and exports),
// written as a symbol file and code image, and goes through the whole load
// (placement, relocation, recompilation, linking, hook regeneration) and
// unload. A few inputs hand their bytes over as the symbol file unchanged.
//
// Nothing may read or write outside guest memory, the code image or the
// tables, whatever the symbol file declares.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/mod_symbols.hpp"
#include "recomp/guest_heap.h"
#include "recomp/guest_memory.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"
#include "recomp/pi.hpp"
#include "recomp/sections.h"

namespace recomp::internal {
// Declared here so that setup can set the project version to 1.0.0 before any mod is scanned or
// loaded.
void set_project_version(const recomp::Version& version);
}

namespace {

namespace fs = std::filesystem;

// The game's one section starts at ROM 0x1000 and VRAM 0x80000400 and holds four functions of 0x20
// bytes, so it spans 0x80 bytes, the size used in game_sections and in the reference section the
// entry point adds.
constexpr uint32_t game_section_rom = 0x1000;
constexpr uint32_t game_section_vram = 0x80000400u;
constexpr uint32_t game_function_size = 0x20;
// One past the last usable guest address; the entry point requires the heap's minimum arena to end
// at or before it.
constexpr uint32_t guest_end = 0x80000000u + static_cast<uint32_t>(recomp::guest_memory_usable_size);
constexpr uint32_t mips_jr_ra = 0x03E00008u;
constexpr uint32_t mips_nop = 0;
// The jal opcode with a zero target; function_words ORs a 26-bit target into it.
constexpr uint32_t mips_jal = 0x0C000000u;

// Each instantiation writes n, n + 1 and n + 2 to r2, r3 and r4, so the four entries below are
// four different host functions.
template <int n>
__attribute__((noinline)) void game_function(uint8_t*, recomp_context* ctx) {
    ctx->r2 = n;
    ctx->r3 = n + 1;
    ctx->r4 = n + 2;
}

// Offsets 0x00 to 0x60 within the section, each 0x20 long, the same layout game_rom writes into
// the ROM.
FuncEntry game_functions[] = {
    {game_function<1>, 0x00, game_function_size},
    {game_function<2>, 0x20, game_function_size},
    {game_function<3>, 0x40, game_function_size},
    {game_function<4>, 0x60, game_function_size},
};
// One section at ROM 0x1000 and VRAM 0x80000400, 0x80 bytes long, holding the four functions
// above.
SectionTableEntry game_sections[] = {{game_section_rom, game_section_vram, 0x80, game_functions, 4, nullptr, 0, 0}};

// Each game function is "return n" in the ROM image, for hook regeneration.
recomp::RomBytes game_rom() {
    recomp::RomBytes rom(0x2000, 0);
    for (uint32_t f = 0; f < 4; f++) {
        // Function f starts with jr ra and, in its delay slot, addiu v0, zero, f + 1, so function
        // 0 returns 1 and function 3 returns 4.
        const uint32_t words[] = {mips_jr_ra, 0x24020000u + f + 1};
        for (uint32_t w = 0; w < 2; w++) {
            for (int b = 0; b < 4; b++) {
                // Words are stored big-endian: byte b takes bits 31 - 8b down, so 0x03E00008
                // becomes 03 E0 00 08; function 2 starts at 0x1000 + 2 * 0x20 = 0x1040.
                rom[game_section_rom + f * game_function_size + 4 * w + b] =
                    static_cast<uint8_t>(words[w] >> (24 - 8 * b));
            }
        }
    }
    return rom;
}

// State built once per process and shared by every run: the reserved guest memory and the folder
// that holds the mod.
struct Setup {
    uint8_t* rdram = nullptr;
    fs::path mods;
};

const Setup& setup() {
    // The static initialiser runs the registrations below once, on the first run, before any mod
    // folder is scanned.
    static const Setup instance = [] {
        // The loader's progress lines are not wanted here.
        std::freopen("/dev/null", "w", stdout);
        recomp::overlays::register_overlays({game_sections, 1, 1}, {nullptr, 0});
        recomp::overlays::init_overlays();
        // The ROM holds the game functions' code from game_rom, so the bytes behind the game
        // section match the functions in game_functions.
        recomp::set_rom_contents(game_rom());
        recomp::mods::register_mod_exports();
        recomp::internal::set_project_version(recomp::Version{1, 0, 0, ""});
        // The manifest written below names this game id, so the fuzzed mod belongs to the
        // registered game.
        recomp::get_mod_context().register_game("fuzzgame");
        Setup s;
        // Reserved once and reused by every load, so each run's mod placement writes into the same
        // guest memory.
        s.rdram = recomp::reserve_guest_memory();
        // The process id keeps parallel fuzzing processes from sharing one mod folder.
        s.mods = fs::temp_directory_path() / ("krvl_mod_code_fuzz_" + std::to_string(getpid()));
        fs::create_directories(s.mods / "fuzzed");
        // The manifest is fixed, so only mod_syms.bin and mod_binary.bin change between runs; it
        // lists other as an optional dependency, one of the ids add_links can draw.
        std::ofstream(s.mods / "fuzzed" / "mod.json")
            << R"({"game_id": "fuzzgame", "id": "fuzzed", "display_name": "Fuzzed", "version": "1.0.0",)"
               R"( "authors": [], "minimum_recomp_version": "0.0.0", "optional_dependencies": ["other"]})";
        return s;
    }();
    return instance;
}

// Only other is declared by the manifest; undeclared is not, and the two single-character ids are
// used as they stand.
const char* const dependency_names[] = {"*", ".", "other", "undeclared"};
// f0 is the name add_sections gives the mod's first function when it draws a name;
// no_such_function is never defined in this file.
const char* const import_names[] = {"recomp_alloc", "recomp_get_config_u32", "recomphook_get_return_s32", "f0",
                                    "no_such_function"};
// add_links declares e0 and e1 as the mod's own events, in that order; no_such_event is never
// declared.
const char* const event_names[] = {"e0", "e1", "no_such_event"};

// Addresses are drawn from a few edges rather than from all of them: every
// function a load places stays in the runtime's function lookup, which would
// otherwise grow with every run.
const uint32_t edge_addresses[] = {0x00000000u, 0x7FFFFFF0u, 0x80000000u, 0x80600000u, 0x9FFFF000u,
                                   0x9FFFFFF0u, 0xA0000000u, 0xFFFFFFF0u};

uint32_t edge_address(FuzzedDataProvider& in) {
    // An edge plus 0, 4, 8 or 12: 0x9FFFFFF0 + 12 = 0x9FFFFFFC, and 0xFFFFFFF0 + 12 stays below
    // 2^32.
    return in.PickValueInArray(edge_addresses) + 4 * in.ConsumeIntegralInRange<uint32_t>(0, 3);
}

uint32_t small_or_any(FuzzedDataProvider& in, uint32_t small_limit) {
    // One input bit chooses between a value in [0, small_limit] and any 32-bit value, so both
    // near-valid and wild sizes occur.
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, small_limit) : in.ConsumeIntegral<uint32_t>();
}

// A game function's address, or any address.
uint32_t game_target(FuzzedDataProvider& in) {
    // Index 4 gives 0x80000480, just past the fourth function at 0x80000460, so targets one
    // function beyond the section also occur.
    return in.ConsumeBool() ? game_section_vram + game_function_size * in.ConsumeIntegralInRange<uint32_t>(0, 4)
                            : in.ConsumeIntegral<uint32_t>();
}

// Up to six drawn words and then jr ra with a nop delay slot, so each function has 2 to 8 words (8
// to 32 bytes) and ends in a return.
std::vector<uint32_t> function_words(FuzzedDataProvider& in) {
    std::vector<uint32_t> words;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < count; i++) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: words.push_back(mips_nop); break;
        case 1: words.push_back(mips_jal | in.ConsumeIntegralInRange<uint32_t>(0, 0x3FFFFFF)); break;
        case 2: words.push_back(0x24020000u | in.ConsumeIntegral<uint16_t>()); break; // addiu v0, zero, imm
        default: words.push_back(in.ConsumeIntegral<uint32_t>()); break;
        }
    }
    words.push_back(mips_jr_ra);
    words.push_back(mips_nop);
    return words;
}

// One to three sections; with the first choices each begins in ROM where the previous ended and in
// RAM at 0x00800000 + 0x10000 * n, the others give arbitrary or edge addresses.
void add_sections(FuzzedDataProvider& in, D64Ovodir::Context& context) {
    const size_t count = in.ConsumeIntegralInRange<size_t>(1, 3);
    uint32_t rom = 0;
    for (size_t n = 0; n < count; n++) {
        D64Ovodir::Section section;
        section.rom_addr = in.ConsumeBool() ? rom : small_or_any(in, 0x400);
        section.ram_addr = in.ConsumeBool() ? 0x00800000u + 0x10000u * static_cast<uint32_t>(n) : edge_address(in);
        // The second choice is masked to 24 bits, so a drawn 0x12345678 becomes 0x345678.
        section.bss_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 0x100) : small_or_any(in, 0x100000) & 0xFFFFFF;
        // About one section in eight is fixed and globally loaded; both flags always take the same
        // value.
        section.fixed_address = section.globally_loaded = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        section.relocatable = true;
        context.sections.push_back(section);
        // One list per section, kept in step with sections, so index n names section n's functions
        // by their index in context.functions.
        context.section_functions.emplace_back();
        const size_t functions = in.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t f = 0; f < functions; f++) {
            D64Ovodir::Section& s = context.sections.back();
            D64Ovodir::Function function;
            // Functions are laid out back to back, the size accumulated so far serving as the
            // offset into both the RAM and the ROM range.
            function.vram = s.ram_addr + s.size;
            function.rom = s.rom_addr + s.size;
            function.section_index = static_cast<uint16_t>(n);
            function.words = function_words(in);
            if (in.ConsumeBool()) {
                // The name follows the function's index across the whole mod, so only the very
                // first function can be f0.
                function.name = "f" + std::to_string(context.functions.size());
            }
            s.size += static_cast<uint32_t>(function.words.size() * 4);
            context.section_functions.back().push_back(context.functions.size());
            context.functions.push_back(std::move(function));
        }
        D64Ovodir::Section& s = context.sections.back();
        // Zero to three padding words after the functions; the next section's default ROM start is
        // this section's end.
        s.size += in.ConsumeIntegralInRange<uint32_t>(0, 3) * 4;
        rom = s.rom_addr + s.size;
    }
}

// Up to six relocations per section, each at a word inside it; a section under 4 bytes gets none,
// which keeps size / 4 - 1 from wrapping.
void add_relocations(FuzzedDataProvider& in, D64Ovodir::Context& context) {
    const uint8_t types[] = {2, 4, 5, 6};
    for (D64Ovodir::Section& section : context.sections) {
        const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
        for (size_t r = 0; r < count && section.size >= 4; r++) {
            D64Ovodir::Reloc reloc;
            reloc.address = section.ram_addr + 4 * in.ConsumeIntegralInRange<uint32_t>(0, section.size / 4 - 1);
            // One of the four listed types half the time, otherwise any byte value, including ones
            // outside the list.
            reloc.type = in.ConsumeBool() ? types[in.ConsumeIntegralInRange<size_t>(0, 3)] : in.ConsumeIntegral<uint8_t>();
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: // another section of the mod
                // The range includes sections.size(), one past the last section, so targets
                // outside the mod occur too.
                reloc.target_section = in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(context.sections.size()));
                reloc.target_section_offset = small_or_any(in, 0x100);
                break;
            case 1: // the game
                reloc.reference_symbol = true;
                // Section 0 on the game side is the one reference section the entry point adds,
                // 0x80 bytes long, so offsets up to 0x80 reach its end.
                reloc.target_section = 0;
                reloc.target_section_offset = small_or_any(in, 0x80);
                break;
            case 2: // an import
                reloc.reference_symbol = true;
                reloc.target_section = D64Ovodir::import_section_index;
                // Indices 0 to 3 may exceed what add_links declares (at most three imports and two
                // events), so dangling symbol indices occur too.
                reloc.symbol_index = in.ConsumeIntegralInRange<uint32_t>(0, 3);
                break;
            default: // an event
                reloc.reference_symbol = true;
                reloc.target_section = D64Ovodir::event_section_index;
                reloc.symbol_index = in.ConsumeIntegralInRange<uint32_t>(0, 3);
                break;
            }
            section.relocs.push_back(reloc);
        }
    }
}

void add_links(FuzzedDataProvider& in, D64Ovodir::Context& context) {
    const size_t functions = context.functions.size();
    // Draws 0 to functions inclusive; every use takes it modulo functions, keeping the index
    // within the mod's functions.
    auto any_function = [&] { return in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(functions)); };
    const size_t dependencies = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t d = 0; d < dependencies; d++) {
        const std::string id = dependency_names[in.ConsumeIntegralInRange<size_t>(0, 3)];
        // Repeated ids are kept once; dependencies_by_name maps each id to its position in
        // dependencies.
        if (!context.dependencies_by_name.contains(id)) {
            context.dependencies_by_name[id] = context.dependencies.size();
            context.dependencies.push_back(id);
        }
    }
    const size_t events = in.ConsumeIntegralInRange<size_t>(0, 2);
    for (size_t e = 0; e < events; e++) {
        context.add_event_symbol(event_names[e]);
    }
    // Imports and callbacks name a dependency by index, so they are drawn only when one exists,
    // keeping size() - 1 from wrapping to the largest size_t.
    if (!context.dependencies.empty()) {
        const size_t imports = in.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t i = 0; i < imports; i++) {
            context.import_symbols.push_back(
                {{import_names[in.ConsumeIntegralInRange<size_t>(0, 4)], D64Ovodir::import_section_index, 0, true},
                 in.ConsumeIntegralInRange<size_t>(0, context.dependencies.size() - 1)});
        }
        // With no functions, any_function() % functions would divide by zero, so no callbacks are
        // drawn.
        const size_t callbacks = functions == 0 ? 0 : in.ConsumeIntegralInRange<size_t>(0, 2);
        for (size_t c = 0; c < callbacks; c++) {
            context.dependency_events.push_back({in.ConsumeIntegralInRange<size_t>(0, context.dependencies.size() - 1),
                                                 event_names[in.ConsumeIntegralInRange<size_t>(0, 2)]});
            // Each callback points at the dependency event pushed just before it.
            context.callbacks.push_back({any_function() % functions, context.dependency_events.size() - 1});
        }
    }
    // The same zero divisor ends the function before replacements, hooks and exports are drawn.
    if (functions == 0) {
        return;
    }
    const size_t links = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t l = 0; l < links; l++) {
        // One link in eight names an arbitrary section ROM address instead of the game section's.
        const uint32_t section_rom = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegral<uint32_t>()
                                                                               : game_section_rom;
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            context.replacements.push_back(
                {any_function() % static_cast<uint32_t>(functions), section_rom, game_target(in), in.ConsumeBool() ? 1u : 0u});
            break;
        case 1:
            context.hooks.push_back(
                {any_function() % static_cast<uint32_t>(functions), section_rom, game_target(in), in.ConsumeBool() ? 1u : 0u});
            break;
        default: {
            const size_t exported = any_function() % functions;
            // A function drawn more than once is still exported once.
            if (std::find(context.exported_funcs.begin(), context.exported_funcs.end(), exported) ==
                context.exported_funcs.end()) {
                context.exported_funcs.push_back(exported);
            }
            break;
        }
        }
    }
}

// The code image: the functions' words where the symbol file puts them, then
// whatever bytes the input has left.
std::vector<uint8_t> code_image(FuzzedDataProvider& in, const D64Ovodir::Context& context) {
    uint64_t size = 0;
    for (const D64Ovodir::Function& f : context.functions) {
        // 64-bit arithmetic keeps rom + 4 * words from wrapping: rom 0xFFFFFFF0 with 8 words gives
        // 0x100000010, which the check below rejects.
        size = std::max<uint64_t>(size, uint64_t{f.rom} + 4 * f.words.size());
    }
    // An image over 1 MiB is left empty, so the symbol file then points past the end of its image.
    if (size > (1u << 20)) {
        return {};
    }
    // Bytes no function covers stay zero; with arbitrary ROM addresses functions may overlap, and
    // later ones overwrite earlier ones.
    std::vector<uint8_t> image(static_cast<size_t>(size), 0);
    for (const D64Ovodir::Function& f : context.functions) {
        for (size_t w = 0; w < f.words.size(); w++) {
            for (int b = 0; b < 4; b++) image[f.rom + 4 * w + b] = static_cast<uint8_t>(f.words[w] >> (24 - 8 * b));
        }
    }
    if (in.ConsumeBool()) {
        // Optionally cuts 0 to 8 bytes off the end, cutting the last function short; min keeps the
        // cut within the image.
        image.resize(image.size() - std::min(image.size(), in.ConsumeIntegralInRange<size_t>(0, 8)));
    }
    // Takes all the input that is left, so it must come after every other draw.
    const std::vector<uint8_t> tail = in.ConsumeRemainingBytes<uint8_t>();
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t load_address(FuzzedDataProvider& in) {
    // Half the choices use 0x81000000; the rest place the mods within 0x2000 bytes of guest_end or
    // at an edge address.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return guest_end - in.ConsumeIntegralInRange<uint32_t>(0, 0x2000);
    case 1: return edge_address(in);
    default: return 0x81000000u;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& s = setup();
    FuzzedDataProvider in(data, size);
    // One input in sixteen hands its bytes to the loader unchanged as the symbol file.
    const bool raw_symbol_file = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const uint32_t address = load_address(in);
    std::vector<uint8_t> syms, image;
    if (raw_symbol_file) {
        // The rest is split at a drawn point: the front is the symbol file, the back the code
        // image.
        syms = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, in.remaining_bytes()));
        image = in.ConsumeRemainingBytes<uint8_t>();
    } else {
        D64Ovodir::Context context;
        context.reference_sections.push_back({game_section_rom, game_section_vram, 0x80, false});
        // The order matters: relocations need the sections' sizes, links need the function count,
        // and code_image takes all remaining input.
        add_sections(in, context);
        add_relocations(in, context);
        add_links(in, context);
        image = code_image(in, context);
        syms = D64Ovodir::symbols_to_bin_v1(context);
        // An empty symbol file ends the run before any file is written or loaded.
        if (syms.empty()) {
            return 0;
        }
    }
    // Both files overwrite the previous run's, in the folder scan_mod_folder reads below.
    write(s.mods / "fuzzed" / "mod_syms.bin", syms);
    write(s.mods / "fuzzed" / "mod_binary.bin", image);

    // The mod context is shared, so the lock is held across the scan, the load and the unload.
    std::lock_guard lock{recomp::mod_context_mutex};
    recomp::mods::ModContext& context = recomp::get_mod_context();
    context.scan_mod_folder(s.mods);
    context.enable_mod("fuzzed", true, false);
    recomp::GameEntry game{};
    game.mod_game_id = "fuzzgame";
    uint32_t ram_used = 0;
    // The mods are placed from address on; ram_used receives the number of bytes they took.
    const auto errors = context.load_mods(game, "", s.rdram, static_cast<int32_t>(address), ram_used);
    // A load that succeeds leaves room for the guest heap after the mods (the
    // heap rounds its start up to 16).
    const uint64_t heap_start = (uint64_t{address} + ram_used + 15) / 16 * 16;
    // Only a successful load is checked: address 0x81000000 with ram_used 0x105 gives heap_start
    // 0x81000110, which must be at least 0x80000000 and leave GUEST_HEAP_MIN_ARENA bytes before
    // guest_end.
    if (errors.empty() && (heap_start < 0x80000000u || heap_start + GUEST_HEAP_MIN_ARENA > guest_end)) {
        std::fprintf(stderr, "a load at 0x%08X took 0x%X bytes, leaving no room for the heap\n", address, ram_used);
        __builtin_trap();
    }
    // Runs after every load, failed or not, while the lock is still held.
    context.unload_mods();
    context.discard_regenerated_code();
    return 0;
}
