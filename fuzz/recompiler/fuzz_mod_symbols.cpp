// Fuzzes the mod symbol file reader. The first four bytes of an input choose
// where the symbol data ends and the code image begins. Every file the reader
// accepts is written back by the writer and must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "D64Ovodir/mod_symbols.hpp"

using namespace D64Ovodir;

namespace {

// Section indexes keyed by VROM; the reference sections set up below give indexes 0 and 2 the same
// ROM addresses, and index 1 keeps its default.
const std::unordered_map<uint32_t, uint16_t> sections_by_vrom = {{0x1000, 0}, {0x2000, 2}};

// Aborts so the fuzzing engine records the input as a crash.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "round trip mismatch: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    uint32_t split = 0;
    // memcpy reads the four bytes in host byte order, whatever their alignment.
    std::memcpy(&split, data, 4);
    const std::span<const uint8_t> rest(data + 4, size - 4);
    // The split lands anywhere from 0 to rest.size(), so all of rest may be symbols; e.g. 10 bytes
    // left and split 25 give 25 % 11 = 3 symbol bytes and a 7-byte image.
    const size_t syms_size = rest.empty() ? 0 : split % (rest.size() + 1);
    const auto syms = rest.subspan(0, syms_size);
    const auto image = rest.subspan(syms_size);

    // The reader's messages are not wanted here.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    Context ctx;
    if (parse_mod_symbols(syms, image, sections_by_vrom, ctx) != ModSymbolsError::Ok) {
        return 0;
    }

    // assign empties any old lists; indexing relies on each function's section_index being below
    // sections.size().
    ctx.section_functions.assign(ctx.sections.size(), {});
    for (size_t i = 0; i < ctx.functions.size(); i++) {
        ctx.section_functions[ctx.functions[i].section_index].push_back(i);
    }
    ctx.reference_sections.resize(3);
    ctx.reference_sections[0].rom_addr = 0x1000;
    ctx.reference_sections[2].rom_addr = 0x2000;
    // An empty result counts as a writer failure.
    const std::vector<uint8_t> written = symbols_to_bin_v1(ctx);
    check(!written.empty(), "writer failed");

    // The same image is passed again, so the function words read back can be compared with the
    // first read.
    Context back;
    check(parse_mod_symbols(std::span<const uint8_t>(written), image, sections_by_vrom, back) == ModSymbolsError::Ok,
          "reread failed");
    // For most tables only the counts are compared; words, names, dependencies and exports are
    // compared in full.
    check(back.sections.size() == ctx.sections.size(), "sections");
    check(back.functions.size() == ctx.functions.size(), "functions");
    for (size_t n = 0; n < ctx.sections.size(); n++) {
        check(back.sections[n].relocs.size() == ctx.sections[n].relocs.size(), "relocs");
    }
    for (size_t i = 0; i < ctx.functions.size(); i++) {
        check(back.functions[i].words == ctx.functions[i].words, "words");
        check(back.functions[i].name == ctx.functions[i].name, "names");
    }
    check(back.dependencies == ctx.dependencies, "dependencies");
    check(back.import_symbols.size() == ctx.import_symbols.size(), "imports");
    check(back.dependency_events.size() == ctx.dependency_events.size(), "dependency events");
    check(back.callbacks.size() == ctx.callbacks.size(), "callbacks");
    check(back.event_symbols.size() == ctx.event_symbols.size(), "events");
    check(back.hooks.size() == ctx.hooks.size(), "hooks");
    check(back.replacements.size() == ctx.replacements.size(), "replacements");
    check(back.exported_funcs == ctx.exported_funcs, "exports");
    return 0;
}
